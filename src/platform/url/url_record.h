// The URL record the parser fills in before it is serialized into a Url.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace velto::url::detail {

// The special schemes, told apart once so that later tests compare a byte.
enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

[[nodiscard]] inline SchemeType classify_scheme(std::string_view scheme) {
    // Schemes are lower case by now; each length has at most two candidates.
    const char* s = scheme.data();
    switch (scheme.size()) {
        case 2:
            return s[0] == 'w' && s[1] == 's' ? SchemeType::Ws : SchemeType::NotSpecial;
        case 3:
            if (s[0] == 'f' && s[1] == 't' && s[2] == 'p') return SchemeType::Ftp;
            if (s[0] == 'w' && s[1] == 's' && s[2] == 's') return SchemeType::Wss;
            return SchemeType::NotSpecial;
        case 4:
            if (s[0] == 'h' && s[1] == 't' && s[2] == 't' && s[3] == 'p') return SchemeType::Http;
            if (s[0] == 'f' && s[1] == 'i' && s[2] == 'l' && s[3] == 'e') return SchemeType::File;
            return SchemeType::NotSpecial;
        case 5:
            return s[0] == 'h' && s[1] == 't' && s[2] == 't' && s[3] == 'p' && s[4] == 's'
                       ? SchemeType::Https
                       : SchemeType::NotSpecial;
        default:
            return SchemeType::NotSpecial;
    }
}

[[nodiscard]] inline bool is_special_scheme(std::string_view scheme) {
    return classify_scheme(scheme) != SchemeType::NotSpecial;
}

// The scheme's default port, or -1 when it has none.
[[nodiscard]] inline int default_port(SchemeType type) {
    switch (type) {
        case SchemeType::Http:
        case SchemeType::Ws:
            return 80;
        case SchemeType::Https:
        case SchemeType::Wss:
            return 443;
        case SchemeType::Ftp:
            return 21;
        default:
            return -1;
    }
}

// Components as the Standard's URL record holds them, each already
// percent-encoded. A list path is kept serialized ("/a/b"; empty for an empty
// list), so shortening it is cutting at the last '/'.
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;  // serialized; IPv6 addresses carry their brackets
    std::string path;
    std::string query;
    std::string fragment;
    HostKind host_kind = HostKind::None;
    SchemeType scheme_type = SchemeType::NotSpecial;
    bool special = false;
    bool opaque_path = false;
    bool has_port = false;
    bool has_query = false;
    bool has_fragment = false;
    std::uint16_t port = 0;

    // Empties every component and keeps the capacity, so that a reused
    // record parses without allocating.
    void clear() {
        scheme.clear();
        username.clear();
        password.clear();
        host.clear();
        path.clear();
        query.clear();
        fragment.clear();
        host_kind = HostKind::None;
        scheme_type = SchemeType::NotSpecial;
        special = opaque_path = has_port = has_query = has_fragment = false;
        port = 0;
    }
};

// The components of a base URL, read once from its serialization.
struct BaseUrl {
    std::string_view scheme;
    std::string_view username;
    std::string_view password;
    std::string_view host;
    std::string_view path;
    std::string_view query;
    HostKind host_kind = HostKind::None;
    SchemeType scheme_type = SchemeType::NotSpecial;
    bool opaque_path = false;
    bool has_port = false;
    bool has_query = false;
    std::uint16_t port = 0;
};

// Runs the basic URL parser over `input` (already trimmed, without tabs and
// newlines, and valid UTF-8). Returns nullptr on success, else why it failed.
[[nodiscard]] const char* parse_record(std::string_view input, const BaseUrl* base, UrlRecord& url);

}  // namespace velto::url::detail
