// A URL parsed by the WHATWG URL Standard's basic URL parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto::url {

namespace detail {
struct UrlRecord;
struct BaseUrl;
}  // namespace detail

enum class HostKind : std::uint8_t { None, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
public:
    // Parses `input` against `base` (none: an absolute URL is required).
    // Failure is a value of a UrlError kind (platform/url/errors.h);
    // validation errors that the Standard lets through never fail a parse.
    [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // Serializations.
    [[nodiscard]] std::string_view href() const;  // with fragment
    [[nodiscard]] std::string_view href_without_fragment() const;
    [[nodiscard]] std::string origin_ascii() const;  // "null" for opaque origins
    [[nodiscard]] bool has_tuple_origin() const;

    // Components.
    [[nodiscard]] std::string_view scheme() const;  // lower case, no ':'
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

    // Views into the serialization, for callers that want no copies.
    [[nodiscard]] std::string_view hostname_view() const;  // serialized host; IPv6 in brackets
    [[nodiscard]] std::string_view pathname_view() const;
    [[nodiscard]] bool has_query() const;                  // a query, possibly empty
    [[nodiscard]] std::string_view query_view() const;     // without the '?'
    [[nodiscard]] bool has_fragment() const;               // a fragment, possibly empty
    [[nodiscard]] std::string_view fragment_view() const;  // without the '#'
    [[nodiscard]] bool has_opaque_path() const;

private:
    [[nodiscard]] static Result<Url> from_record(const detail::UrlRecord& record);
    [[nodiscard]] detail::BaseUrl base_view() const;

    // The href, with offsets of the components in it:
    //   scheme ':' ['//' [username [':' password] '@'] host [':' port]] ['/.'] path
    //   ['?' query] ['#' fragment]
    // m_scheme_end is the ':', m_username_end the end of the username,
    // m_host_start..m_host_end the host, m_pathname_start the path (after any
    // "/." that keeps a path starting with "//" from reading as a host),
    // m_search_start the '?' and m_hash_start the '#' (or where they would be).
    std::string m_buffer;
    std::uint32_t m_scheme_end = 0, m_username_end = 0, m_host_start = 0, m_host_end = 0,
                  m_port_value = 0, m_pathname_start = 0, m_search_start = 0, m_hash_start = 0;
    HostKind m_host_kind = HostKind::None;
    std::uint8_t m_scheme_type = 0;  // detail::SchemeType
    bool m_has_port = false, m_has_search = false, m_has_hash = false, m_has_opaque_path = false;
};

}  // namespace velto::url
