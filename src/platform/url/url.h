// A URL parsed by the WHATWG URL Standard's basic URL parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto::url {

enum class HostKind : std::uint8_t { None, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
public:
    // Parses `input` against `base` (none: an absolute URL is required).
    // Failure is a value; validation errors that the Standard lets through
    // never fail a parse.
    [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // Serializations.
    [[nodiscard]] std::string_view href() const;                  // with fragment
    [[nodiscard]] std::string_view href_without_fragment() const;
    [[nodiscard]] std::string origin_ascii() const;               // "null" for opaque origins
    [[nodiscard]] bool has_tuple_origin() const;

    // Components.
    [[nodiscard]] std::string_view scheme() const;                // lower case, no ':'
    [[nodiscard]] bool is_special() const;
    [[nodiscard]] std::string_view username_view() const;
    [[nodiscard]] std::string_view password_view() const;
    [[nodiscard]] bool has_credentials() const;
    [[nodiscard]] HostKind host_kind() const;
    [[nodiscard]] std::optional<std::uint16_t> port_number() const;  // none when absent or default

    // The URL API accessors (the strings `new URL(...)` gives in a browser).
    [[nodiscard]] std::string protocol() const;
    [[nodiscard]] std::string username() const;
    [[nodiscard]] std::string password() const;
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::string hostname() const;
    [[nodiscard]] std::string port() const;
    [[nodiscard]] std::string pathname() const;
    [[nodiscard]] std::string search() const;
    [[nodiscard]] std::string hash() const;

private:
    // The implementation keeps one serialized buffer plus component offsets
    // (see url.cpp); the layout is private.
    std::string m_buffer;
    std::uint32_t m_scheme_end = 0, m_username_end = 0, m_host_start = 0, m_host_end = 0,
                  m_port_value = 0, m_pathname_start = 0, m_search_start = 0, m_hash_start = 0;
    HostKind m_host_kind = HostKind::None;
    bool m_has_port = false, m_has_search = false, m_has_hash = false, m_has_opaque_path = false;
};

}  // namespace velto::url
