/*
 * Turns input text into a Url that holds one serialized string plus offsets into it, and answers
 * component queries by slicing that string. Url::parse cleans the input, hands it to
 * detail::parse_record with a view of any base, and passes the filled record to from_record, which
 * writes the string and notes each boundary as it goes. View accessors cut between those offsets
 * without copying, while accessors that return std::string make copies. The origin of a blob: URL
 * needs its path parsed again as a URL of its own.
 */
#include "platform/url/url.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/url/errors.h"
#include "platform/url/url_record.h"
#include "platform/utf8.h"

namespace velto::url {

namespace {

// True when some byte is below 0x20 or above 0x7F; eight bytes at a time.
bool has_control_or_non_ascii(std::string_view input) {
    constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
    constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    // For example, 0x09 - 0x20 leaves 0xE9, whose high bit is set, while 'A' (0x41) leaves 0x21. A
    // borrow can spill into the next byte only from a byte that is itself below 0x20, so it cannot
    // turn a false answer into a true one.
    for (; i + 8 <= input.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, input.data() + i, 8);
        // A byte below 0x20 borrows into its high bit when 0x20 is taken
        // away; a byte with its high bit set is non-ASCII.
        if ((((word - k_ones * 0x20) & ~word) | word) & k_highs) return true;
    }
    for (; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c < 0x20 || c >= 0x80) return true;
    }
    return false;
}

// Input with tabs or newlines, or with ill-formed UTF-8, is cleaned into this
// per-thread buffer; ordinary input is parsed where it lies.
std::string_view prepare_input(std::string_view input, std::string& scratch) {
    // Trims spaces and C0 controls from both ends; input made only of these becomes empty. The
    // unsigned casts keep bytes from 0x80 up from comparing as negative and being trimmed where
    // char is signed.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    input = input.substr(begin, end - begin);
    if (!has_control_or_non_ascii(input)) return input;

    bool has_tab_or_newline = false, has_non_ascii = false;
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
        has_non_ascii |= c >= 0x80;
    }
    // UTF-8 validation runs only when a byte of 0x80 or more was seen. Other control characters,
    // such as 0x01 in the middle, are left for the parser.
    const bool ill_formed = has_non_ascii && !is_valid_utf8(input);
    if (!has_tab_or_newline && !ill_formed) return input;

    // Decoding comes first: a browser sees the text after UTF-8 decoding, so
    // bytes on either side of a removed tab never join into one code point.
    std::string decoded;
    // The view now points into the local `decoded`, so what is returned must be the copy in
    // `scratch`.
    if (ill_formed) {
        append_utf8_with_replacement(decoded, input);
        input = decoded;
    }
    scratch.clear();
    for (const char ch : input) {
        if (ch != '\t' && ch != '\n' && ch != '\r') scratch.push_back(ch);
    }
    return scratch;
}

// Needs begin <= end: the subtraction is unsigned, so a reversed pair would wrap to a huge length
// and reach to the end of the text instead of giving an empty view.
std::string_view substring(const std::string& text, std::uint32_t begin, std::uint32_t end) {
    return std::string_view(text).substr(begin, end - begin);
}

bool is_tuple_origin_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

// A blob: URL shares the origin of the http(s) URL it wraps; any other blob:
// URL, like every other scheme's (file: included), has an opaque origin.
std::optional<Url> blob_inner_url(const Url& url) {
    if (url.scheme() != "blob") return std::nullopt;
    auto inner = Url::parse(url.pathname_view());
    if (!inner || (inner->scheme() != "http" && inner->scheme() != "https")) return std::nullopt;
    return std::move(inner).value();
}

}  // namespace

// Both thread-local objects are overwritten by the next parse on the thread. That is harmless to
// earlier results, because from_record copies the text into the Url's own buffer.
Result<Url> Url::parse(std::string_view input, const Url* base) {
    thread_local std::string scratch;
    thread_local detail::UrlRecord record;
    const std::string_view prepared = prepare_input(input, scratch);
    const char* error = nullptr;
    if (base != nullptr) {
        const detail::BaseUrl base_view = base->base_view();
        error = detail::parse_record(prepared, &base_view, record);
    } else {
        error = detail::parse_record(prepared, nullptr, record);
    }
    if (error != nullptr) {
        return velto::fail(UrlError::Invalid, std::string("invalid URL: ") + error);
    }
    return from_record(record);
}

// The views point into m_buffer, so this Url must outlive the use of the result. The fragment is
// not passed on.
detail::BaseUrl Url::base_view() const {
    return detail::BaseUrl{
        .scheme = scheme(),
        .username = username_view(),
        .password = password_view(),
        .host = hostname_view(),
        .path = pathname_view(),
        .query = query_view(),
        .host_kind = m_host_kind,
        .scheme_type = static_cast<detail::SchemeType>(m_scheme_type),
        .opaque_path = m_has_opaque_path,
        .has_port = m_has_port,
        .has_query = m_has_search,
        .port = static_cast<std::uint16_t>(m_port_value),
    };
}

Result<Url> Url::from_record(const detail::UrlRecord& record) {
    const bool has_host = record.host_kind != HostKind::None;
    const bool has_credentials = !record.username.empty() || !record.password.empty();
    const bool needs_path_guard =
        !has_host && !record.opaque_path && record.path.size() > 1 && record.path[1] == '/';
    char port_digits[8];
    std::size_t port_length = 0;
    if (record.has_port) {
        port_length = static_cast<std::size_t>(
            std::to_chars(port_digits, port_digits + sizeof port_digits, record.port).ptr -
            port_digits);
    }

    // The exact length first, so that the buffer is allocated once and then
    // filled by plain copies.
    std::size_t size = record.scheme.size() + 1 + record.path.size();
    if (has_host) {
        size += 2 + record.host.size();
        if (has_credentials) {
            size += record.username.size() + 1;
            if (!record.password.empty()) size += 1 + record.password.size();
        }
        if (record.has_port) size += 1 + port_length;
    } else if (needs_path_guard) {
        size += 2;
    }
    if (record.has_query) size += 1 + record.query.size();
    if (record.has_fragment) size += 1 + record.fragment.size();
    // Offsets are stored in 32 bits, so this check has to come before any of them is taken.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        return velto::fail(UrlError::Invalid, "URL too long");
    }

    Url url;
    url.m_buffer.resize(size);
    char* const begin = url.m_buffer.data();
    char* out = begin;
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    const auto offset = [&out, begin] { return static_cast<std::uint32_t>(out - begin); };

    put(record.scheme);
    url.m_scheme_end = offset();
    *out++ = ':';
    if (has_host) {
        *out++ = '/';
        *out++ = '/';
        if (has_credentials) {
            put(record.username);
            url.m_username_end = offset();
            if (!record.password.empty()) {
                *out++ = ':';
                put(record.password);
            }
            *out++ = '@';
        } else {
            // Equal to m_host_start, which is how origin_ascii and password_view recognise that
            // there are no credentials.
            url.m_username_end = offset();
        }
        url.m_host_start = offset();
        put(record.host);
        url.m_host_end = offset();
        if (record.has_port) {
            *out++ = ':';
            put(std::string_view(port_digits, port_length));
        }
    } else {
        // All three collapse to the position just after the scheme's ':', so the host and password
        // views come out empty.
        url.m_username_end = url.m_host_start = url.m_host_end = offset();
        if (needs_path_guard) put("/.");
    }
    url.m_pathname_start = offset();
    put(record.path);
    // Set even without a query, as is m_hash_start below without a fragment, because each also
    // marks where the preceding component ends.
    url.m_search_start = offset();
    if (record.has_query) {
        *out++ = '?';
        put(record.query);
    }
    url.m_hash_start = offset();
    if (record.has_fragment) {
        *out++ = '#';
        put(record.fragment);
    }
    url.m_host_kind = record.host_kind;
    url.m_scheme_type = static_cast<std::uint8_t>(record.scheme_type);
    url.m_has_port = record.has_port;
    url.m_port_value = record.port;
    url.m_has_search = record.has_query;
    url.m_has_hash = record.has_fragment;
    url.m_has_opaque_path = record.opaque_path;
    return url;
}

bool Url::has_tuple_origin() const {
    return is_tuple_origin_scheme(scheme()) || blob_inner_url(*this).has_value();
}

std::string Url::origin_ascii() const {
    if (is_tuple_origin_scheme(scheme())) {
        if (m_username_end == m_host_start) {
            // No credentials: "scheme://host[:port]" is already in the href.
            return m_buffer.substr(0, m_pathname_start);
        }
        std::string result(scheme());
        result.append("://");
        result.append(hostname_view());
        result.append(std::string_view(m_buffer).substr(m_host_end, m_pathname_start - m_host_end));
        return result;
    }
    // The inner URL is http or https, so the nested call returns from the branch above and
    // recursion stops there.
    if (const auto inner = blob_inner_url(*this)) return inner->origin_ascii();
    return "null";
}

// This view, like those below, points into m_buffer and is good only while this Url is neither
// destroyed, assigned to nor moved from.
std::string_view Url::href() const {
    return m_buffer;
}

std::string_view Url::href_without_fragment() const {
    return std::string_view(m_buffer).substr(0, m_hash_start);
}

std::string_view Url::scheme() const {
    return substring(m_buffer, 0, m_scheme_end);
}

bool Url::is_special() const {
    return static_cast<detail::SchemeType>(m_scheme_type) != detail::SchemeType::NotSpecial;
}

std::string_view Url::username_view() const {
    // Without a host there is no "//", and m_scheme_end + 3 would lie beyond m_username_end,
    // breaking substring's precondition.
    if (m_host_kind == HostKind::None) return {};
    return substring(m_buffer, m_scheme_end + 3, m_username_end);
}

std::string_view Url::password_view() const {
    // A lone username leaves only the '@' between the two offsets, so the first test fails. With a
    // password, the end at m_host_start - 1 drops the '@'.
    if (m_username_end + 1 < m_host_start && m_buffer[m_username_end] == ':') {
        return substring(m_buffer, m_username_end + 1, m_host_start - 1);
    }
    return {};
}

bool Url::has_credentials() const {
    return !username_view().empty() || !password_view().empty();
}

HostKind Url::host_kind() const {
    return m_host_kind;
}

std::optional<std::uint16_t> Url::port_number() const {
    if (!m_has_port) return std::nullopt;
    return static_cast<std::uint16_t>(m_port_value);
}

std::string_view Url::hostname_view() const {
    return substring(m_buffer, m_host_start, m_host_end);
}

std::string_view Url::pathname_view() const {
    return substring(m_buffer, m_pathname_start, m_search_start);
}

bool Url::has_query() const {
    return m_has_search;
}

std::string_view Url::query_view() const {
    if (!m_has_search) return {};
    return substring(m_buffer, m_search_start + 1, m_hash_start);
}

bool Url::has_fragment() const {
    return m_has_hash;
}

std::string_view Url::fragment_view() const {
    if (!m_has_hash) return {};
    return std::string_view(m_buffer).substr(m_hash_start + 1);
}

bool Url::has_opaque_path() const {
    return m_has_opaque_path;
}

std::string Url::protocol() const {
    std::string result(scheme());
    result.push_back(':');
    return result;
}

std::string Url::username() const {
    return std::string(username_view());
}

std::string Url::password() const {
    return std::string(password_view());
}

std::string Url::host() const {
    if (m_host_kind == HostKind::None) return {};
    std::string result(hostname_view());
    if (m_has_port) {
        result.push_back(':');
        result.append(port());
    }
    return result;
}

std::string Url::hostname() const {
    return std::string(hostname_view());
}

std::string Url::port() const {
    // The flag decides, not the value, so port 0 gives "0" and an absent port gives an empty
    // string.
    if (!m_has_port) return {};
    return std::to_string(m_port_value);
}

std::string Url::pathname() const {
    return std::string(pathname_view());
}

std::string Url::search() const {
    const std::string_view query = query_view();
    if (query.empty()) return {};
    return "?" + std::string(query);
}

std::string Url::hash() const {
    const std::string_view fragment = fragment_view();
    if (fragment.empty()) return {};
    return "#" + std::string(fragment);
}

}  // namespace velto::url
