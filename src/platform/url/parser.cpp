// The basic URL parser's state machine. It walks the input once, byte by
// byte; only ASCII bytes steer it, and every other byte of a (valid UTF-8)
// code point is copied or percent-encoded as it comes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/ascii.h"
#include "platform/url/host.h"
#include "platform/url/percent_encode.h"
#include "platform/url/url_record.h"

namespace velto::url::detail {

namespace {

// Lies outside the range of an unsigned byte, so the end of input can't be confused with a byte of
// value 0xFF.
constexpr int k_eof = -1;

// Scheme, Authority, Host, FileHost, Path, OpaquePath, Query and Fragment take a whole span in one
// turn. The others look at one position, with at most one byte of look-ahead.
enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Byte classes for the scanning loops: one table look-up per byte instead of
// a chain of comparisons.
enum ByteClass : std::uint8_t {
    k_slash = 1 << 0,
    k_question = 1 << 1,
    k_hash = 1 << 2,
    k_backslash = 1 << 3,
    k_at = 1 << 4,
    k_colon = 1 << 5,
    k_bracket = 1 << 6,
    // This takes the last bit of the 8-bit mask; a further class needs a wider type in the table
    // and in the functions that return it.
    k_scheme_byte = 1 << 7,
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        if (c == '/') bits |= k_slash;
        if (c == '?') bits |= k_question;
        if (c == '#') bits |= k_hash;
        if (c == '\\') bits |= k_backslash;
        if (c == '@') bits |= k_at;
        if (c == ':') bits |= k_colon;
        if (c == '[' || c == ']') bits |= k_bracket;
        if (ascii::is_alphanumeric(static_cast<int>(c)) || c == '+' || c == '-' || c == '.') {
            bits |= k_scheme_byte;
        }
        table[c] = bits;
    }
    return table;
}

// Built at compile time, so the scanning loops pay for a single array read.
constexpr std::array<std::uint8_t, 256> k_byte_class = make_byte_classes();

std::uint8_t byte_class(char c) {
    return k_byte_class[static_cast<unsigned char>(c)];
}
bool is_scheme_byte(char c) {
    return (byte_class(c) & k_scheme_byte) != 0;
}

// Accepts both "C:" and "C|". close_segment later rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii::is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    // The letter pair must be a whole segment: "C|/x" and "C|" qualify, "C|x" does not.
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// "/X:" alone or as the first segment of a serialized path.
bool starts_with_normalized_drive_segment(std::string_view path) {
    // Only ':' counts here, since a path that has been through close_segment no longer holds the
    // '|' form in its first segment.
    return path.size() >= 3 && path[0] == '/' && ascii::is_alpha(path[1]) && path[2] == ':' &&
           (path.size() == 3 || path[3] == '/');
}

bool is_encoded_dot(std::string_view s) {
    return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_single_dot(std::string_view s) {
    return s == "." || is_encoded_dot(s);
}

bool is_double_dot(std::string_view s) {
    // The length picks the possible spellings: ".." has 2 bytes, ".%2e" and "%2e." have 4, and
    // "%2e%2e" has 6.
    switch (s.size()) {
        case 2:
            return s == "..";
        case 4:
            return (s[0] == '.' && is_encoded_dot(s.substr(1))) ||
                   (is_encoded_dot(s.substr(0, 3)) && s[3] == '.');
        case 6:
            return is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
        default:
            return false;
    }
}

// Holds the position and the notes that one state leaves for a later one. An object serves a
// single run, since run() resets the position but not the port or segment fields.
class Parser {
public:
    // Input and base are held by view and pointer, and the record by reference, so all three must
    // outlive run().
    Parser(std::string_view input, const BaseUrl* base, UrlRecord& url)
        : m_in(input), m_n(static_cast<std::ptrdiff_t>(input.size())), m_base(base), m_url(url) {}

    const char* run();

private:
    // Any index is allowed, so states may look one byte ahead at the end of the input.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < m_n ? static_cast<unsigned char>(m_in[static_cast<std::size_t>(i)])
                                 : k_eof;
    }
    // `from` may equal the length, which gives an empty view, but must not exceed it, or substr
    // throws.
    std::string_view rest(std::ptrdiff_t from) const {
        return m_in.substr(static_cast<std::size_t>(from));
    }
    std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
        return m_in.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
    // Depends on m_url.special, so the scheme must be set before this or segment_end() is asked.
    bool is_slash(int c) const { return c == '/' || (m_url.special && c == '\\'); }
    // The classes that end a path segment, with '\\' only in special URLs.
    std::uint8_t segment_end() const {
        return static_cast<std::uint8_t>(k_slash | k_question | k_hash |
                                         (m_url.special ? k_backslash : 0));
    }

    // Keeps the three scheme fields in step; is_slash, is_file and the choice of encode sets
    // depend on them.
    void set_scheme(std::string_view scheme, SchemeType type) {
        m_url.scheme.assign(scheme);
        m_url.scheme_type = type;
        m_url.special = type != SchemeType::NotSpecial;
    }
    bool is_file() const { return m_url.scheme_type == SchemeType::File; }
    bool base_is_file() const {
        return m_base != nullptr && m_base->scheme_type == SchemeType::File;
    }
    void copy_base_authority();
    void copy_base_path_and_query();
    void start_query() {
        m_url.has_query = true;
        m_url.query.clear();
    }
    void start_fragment() {
        m_url.has_fragment = true;
        m_url.fragment.clear();
    }
    void append_credentials(std::string_view buffer);
    bool finish_host(std::string_view buffer);
    void shorten_path();
    void close_segment(int c);
    void run_path(int& c);
    void run_opaque_path(int& c);

    std::string_view m_in;
    std::ptrdiff_t m_n;
    std::ptrdiff_t m_p = 0;
    const BaseUrl* m_base;
    UrlRecord& m_url;

    // Where the state's buffer starts in the input; -1: not started yet.
    std::ptrdiff_t m_buffer_start = -1;
    // Where the authority (credentials, host and port) ends in the input.
    std::ptrdiff_t m_authority_end = 0;
    // Authority sets this and the bracket flag, and Host relies on both to find where the host
    // ends.
    std::ptrdiff_t m_host_colon = -1;  // the first ':' after the last '@', if any
    bool m_host_has_bracket = false;
    std::uint32_t m_port = 0;
    bool m_port_seen = false;
    // The open path segment starts at m_segment_start in m_url.path.
    bool m_segment_open = false;
    // Index of the byte after the segment's '/', so it is at least 1 while a segment is open and
    // m_segment_start - 1 is that slash.
    std::size_t m_segment_start = 0;
};

void Parser::copy_base_authority() {
    // The record's strings are still empty here, so appending is assigning,
    // minus the aliasing checks of assign().
    m_url.username.append(m_base->username);
    m_url.password.append(m_base->password);
    m_url.host.clear();
    m_url.host.append(m_base->host);
    m_url.host_kind = m_base->host_kind;
    m_url.has_port = m_base->has_port;
    m_url.port = m_base->port;
}

void Parser::copy_base_path_and_query() {
    // Query text and flag travel together. Callers that go on to read a path or a query of their
    // own reset them afterwards.
    m_url.path.clear();
    m_url.path.append(m_base->path);
    m_url.has_query = m_base->has_query;
    m_url.query.clear();
    m_url.query.append(m_base->query);
}

// The credentials are all that precedes the authority's last '@'; the first
// ':' in them starts the password.
void Parser::append_credentials(std::string_view buffer) {
    // Without a colon, substr(0, npos) takes the whole buffer as user name. For "a:b:c" the name
    // is "a" and the password "b:c", its colon going through the encoder.
    const auto colon = buffer.find(':');
    append_encoded(m_url.username, buffer.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
        append_encoded(m_url.password, buffer.substr(colon + 1), EncodeSet::Userinfo);
    }
}

bool Parser::finish_host(std::string_view buffer) {
    // parse_host appends, so any earlier host has to go first.
    m_url.host.clear();
    return parse_host(buffer, m_url.special ? HostSyntax::Special : HostSyntax::Opaque, m_url.host,
                      m_url.host_kind);
}

void Parser::shorten_path() {
    // Keeps the drive of a file URL: from "/C:" a ".." goes no higher, while "/C:/a" still
    // shortens to "/C:".
    if (is_file() && m_url.path.size() == 3 && starts_with_normalized_drive_segment(m_url.path)) {
        return;
    }
    // Cuts the last segment with its slash, "/a/b" becoming "/a". An empty path has no slash and
    // stays empty.
    const auto slash = m_url.path.rfind('/');
    if (slash != std::string::npos) m_url.path.resize(slash);
}

// Ends the open segment at `c` ('/', '\\', '?', '#' or EOF), resolving "."
// and ".." segments against the path before it.
void Parser::close_segment(int c) {
    // A view into the path that is about to be resized, so each branch tests it before changing
    // the string.
    const std::string_view segment = std::string_view(m_url.path).substr(m_segment_start);
    const bool slash = is_slash(c);
    if (is_double_dot(segment)) {
        // Drops the ".." with its slash, then one more segment. "/a/b/.." goes to "/a/b", then
        // "/a", and at the end of the path gets a slash back: "/a/".
        m_url.path.resize(m_segment_start - 1);
        shorten_path();
        if (!slash) m_url.path.push_back('/');
    } else if (is_single_dot(segment)) {
        m_url.path.resize(m_segment_start - 1);
        // When a slash follows, run_path writes it on opening the next segment, so adding one here
        // would double it. Otherwise "/a/." must end as "/a/".
        if (!slash) m_url.path.push_back('/');
    } else if (m_segment_start == 1 && is_file() && is_windows_drive_letter(segment)) {
        m_url.path[2] = ':';
    }
    m_segment_open = false;
}

void Parser::run_path(int& c) {
    // Each segment brings its own leading '/', so the states before Path must not write one.
    // FileHost may hand over a segment that is already open, which must not get a second slash.
    if (!m_segment_open) {
        m_url.path.push_back('/');
        m_segment_start = m_url.path.size();
        m_segment_open = true;
    }
    // Read once before the loop, since the scheme no longer changes while a path is being read.
    const std::uint8_t end = segment_end();
    std::ptrdiff_t run_start = m_p;
    for (; m_p < m_n; ++m_p) {
        const char ch = m_in[static_cast<std::size_t>(m_p)];
        if ((byte_class(ch) & end) != 0) break;
        // Unencoded bytes are gathered into runs and copied together; a byte to be encoded flushes
        // the run before it and starts a new one behind it.
        if (in_set(static_cast<unsigned char>(ch), EncodeSet::Path)) {
            m_url.path.append(slice(run_start, m_p));
            append_percent_encoded_byte(m_url.path, static_cast<unsigned char>(ch));
            run_start = m_p + 1;
        }
    }
    m_url.path.append(slice(run_start, m_p));
    // Hands the terminator back to run(), whose own copy of `c` is still the segment's first byte.
    c = at(m_p);
    close_segment(c);
}

void Parser::run_opaque_path(int& c) {
    std::ptrdiff_t start = m_p;
    while (m_p < m_n) {
        const char ch = m_in[static_cast<std::size_t>(m_p)];
        if (ch == '?' || ch == '#') break;
        // A space right before the query or fragment would be lost when
        // those are removed, so it is encoded to keep the URL round-tripping.
        if (ch == ' ' && (at(m_p + 1) == '?' || at(m_p + 1) == '#')) {
            // The text before the space goes out first to keep the order, and the new start skips
            // the space so that it is not written twice. "x ?q" gives the path "x%20".
            append_encoded(m_url.path, slice(start, m_p), EncodeSet::C0Control);
            m_url.path.append("%20");
            start = m_p + 1;
        }
        ++m_p;
    }
    append_encoded(m_url.path, slice(start, m_p), EncodeSet::C0Control);
    c = at(m_p);
}

const char* Parser::run() {
    State state = State::SchemeStart;
    // Each turn ends with an advance, so a state that wants the next one to see the same byte
    // steps back first. That may take the position to -1 for a moment.
    for (m_p = 0;; ++m_p) {
        int c = at(m_p);
        switch (state) {
            case State::SchemeStart:
                if (ascii::is_alpha(c)) {
                    state = State::Scheme;
                    --m_p;
                } else {
                    state = State::NoScheme;
                    --m_p;
                }
                break;

            case State::Scheme: {
                // The whole scheme is taken in one go; without a ':' after
                // it, the input has no scheme and parsing starts over.
                const std::ptrdiff_t start = m_p;
                while (m_p < m_n && is_scheme_byte(m_in[static_cast<std::size_t>(m_p)])) ++m_p;
                // Nothing has been stored in the record yet, so going back is just a matter of the
                // position: -1 becomes 0 with the loop's advance.
                if (at(m_p) != ':') {
                    state = State::NoScheme;
                    m_p = -1;
                    break;
                }
                m_url.scheme.assign(slice(start, m_p));
                // Lowercased before it is classified and compared, so "HTTP:" is treated like
                // "http:".
                ascii::lowercase_in_place(m_url.scheme);
                m_url.scheme_type = classify_scheme(m_url.scheme);
                m_url.special = m_url.scheme_type != SchemeType::NotSpecial;
                {
                    // The file scheme is tested first because it has states of its own, even when
                    // the base is a file URL as well.
                    if (is_file()) {
                        state = State::File;
                    } else if (m_url.special && m_base != nullptr &&
                               m_base->scheme_type == m_url.scheme_type) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (m_url.special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(m_p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Steps over the slash already seen, so PathOrAuthority judges the byte
                        // after it.
                        ++m_p;
                    } else {
                        // No slash after the colon of a non-special scheme, as in "mailto:x",
                        // means the rest is an opaque path, read without segments.
                        m_url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                }
                break;
            }

            case State::NoScheme:
                // An opaque path offers nothing to resolve against, so a base with one accepts
                // just a fragment. Past this test m_base is not null, which Relative and
                // RelativeSlash depend on.
                if (m_base == nullptr || (m_base->opaque_path && c != '#')) {
                    return "not an absolute URL";
                }
                if (m_base->opaque_path) {
                    set_scheme(m_base->scheme, m_base->scheme_type);
                    // No authority is copied here, as opaque-path URLs are parsed without one.
                    copy_base_path_and_query();
                    m_url.opaque_path = true;
                    start_fragment();
                    state = State::Fragment;
                } else if (!base_is_file()) {
                    state = State::Relative;
                    --m_p;
                } else {
                    state = State::File;
                    --m_p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // With a base of the same scheme, "http:foo" is a relative reference, and two
                // forward slashes are needed to start an authority.
                if (c == '/' && at(m_p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++m_p;
                } else {
                    state = State::Relative;
                    --m_p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    // "foo:/x" has a path but no host. The byte is read again, and run_path puts
                    // back the slash consumed earlier.
                    state = State::Path;
                    --m_p;
                }
                break;

            case State::Relative:
                // Must come before is_slash, because the base's scheme decides whether '\\' counts
                // as a slash.
                set_scheme(m_base->scheme, m_base->scheme_type);
                if (is_slash(c)) {
                    state = State::RelativeSlash;
                } else {
                    // At the end of the input these copies are the whole result: an empty
                    // reference yields the base without its fragment.
                    copy_base_authority();
                    copy_base_path_and_query();
                    if (c == '?') {
                        start_query();
                        state = State::Query;
                    } else if (c == '#') {
                        start_fragment();
                        state = State::Fragment;
                    } else if (c != k_eof) {
                        // A new path drops the base's query and last segment: "c" against "/a/b?q"
                        // leaves "/a", to which run_path adds "/c".
                        m_url.has_query = false;
                        m_url.query.clear();
                        shorten_path();
                        state = State::Path;
                        --m_p;
                    }
                }
                break;

            case State::RelativeSlash:
                // A second slash starts a new authority, so nothing of the base but its scheme is
                // kept. With a single slash the authority is kept and the path starts empty.
                if (m_url.special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_base_authority();
                    state = State::Path;
                    --m_p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                // The next state is the same either way. Missing slashes are tolerated, so
                // "http:/h" and "http:h" both reach the host "h" when no base has the same scheme.
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(m_p + 1) == '/') {
                    ++m_p;
                } else {
                    --m_p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --m_p;
                }
                break;

            case State::Authority: {
                // The authority runs to the first '/', '?' or '#' ('\\' too in
                // special URLs). What precedes its last '@' is the credentials:
                // an earlier '@' ends up as "%40" either way, since the userinfo
                // set encodes it. The same pass notes the host's first ':' and
                // whether the host has brackets.
                const std::ptrdiff_t start = m_p;
                const std::uint8_t end = segment_end();
                std::ptrdiff_t last_at = -1;
                m_host_colon = -1;
                m_host_has_bracket = false;
                for (; m_p < m_n; ++m_p) {
                    const std::uint8_t bits = byte_class(m_in[static_cast<std::size_t>(m_p)]);
                    if ((bits & (end | k_at | k_colon | k_bracket)) == 0) continue;
                    if ((bits & end) != 0) break;
                    if ((bits & k_at) != 0) {
                        last_at = m_p;
                        // What was noted so far belonged to the credentials. In "u:p@h:80" the
                        // first colon is forgotten here and the one before 80 is kept.
                        m_host_colon = -1;
                        m_host_has_bracket = false;
                    } else if ((bits & k_colon) != 0) {
                        if (m_host_colon < 0) m_host_colon = m_p;
                    } else {
                        m_host_has_bracket = true;
                    }
                }
                m_authority_end = m_p;
                if (last_at >= 0) {
                    append_credentials(slice(start, last_at));
                    if (last_at + 1 == m_authority_end) return "credentials without a host";
                    m_p = last_at;
                } else {
                    // The loop's advance puts Host on the first host byte: here the start of the
                    // authority, above the byte after the last '@'.
                    m_p = start - 1;
                }
                state = State::Host;
                break;
            }

            case State::Host: {
                // The host ends at a ':' outside brackets or with the authority.
                const std::ptrdiff_t start = m_p;
                std::ptrdiff_t host_end = m_host_colon >= 0 ? m_host_colon : m_authority_end;
                if (m_host_has_bracket) {
                    bool inside_brackets = false;
                    // The noted colon may lie inside the brackets, so the end is searched again.
                    // In "[::1]:80" the search skips the colons of "::1" and stops at the one
                    // before 80.
                    for (host_end = start; host_end < m_authority_end; ++host_end) {
                        const char ch = m_in[static_cast<std::size_t>(host_end)];
                        if (ch == ':' && !inside_brackets) break;
                        if (ch == '[') inside_brackets = true;
                        if (ch == ']') inside_brackets = false;
                    }
                }
                m_p = host_end;
                const std::string_view buffer = slice(start, m_p);
                // Stopping short of the authority's end means a colon was found. It is consumed,
                // and a host must stand before it even in non-special URLs.
                if (m_p < m_authority_end) {
                    if (buffer.empty()) return "missing host";
                    if (!finish_host(buffer)) return "invalid host";
                    state = State::Port;
                } else {
                    --m_p;
                    if (m_url.special && buffer.empty()) return "missing host";
                    if (!finish_host(buffer)) return "invalid host";
                    state = State::PathStart;
                }
                break;
            }

            case State::Port:
                if (ascii::is_digit(c)) {
                    m_port = m_port * 10 + static_cast<std::uint32_t>(c - '0');
                    m_port_seen = true;
                    // Checking after each digit keeps the sum small: at most 65535 * 10 + 9 before
                    // the test, so 32 bits never overflow, however many digits follow.
                    if (m_port > 65535) return "port out of range";
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                           (c == '\\' && m_url.special)) {
                    if (m_port_seen) {
                        m_url.has_port =
                            static_cast<int>(m_port) != default_port(m_url.scheme_type);
                        m_url.port = m_url.has_port ? static_cast<std::uint16_t>(m_port) : 0;
                    }
                    state = State::PathStart;
                    --m_p;
                } else {
                    return "invalid port";
                }
                break;

            case State::File:
                // Repeats what Scheme stored when the input names the scheme, but is needed when
                // this state is reached from NoScheme, where the record has none.
                set_scheme("file", SchemeType::File);
                m_url.host.clear();
                m_url.host_kind = HostKind::Empty;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_is_file()) {
                    // The base's host and path serve as the starting point; an empty reference
                    // stops with them as they are.
                    m_url.host.assign(m_base->host);
                    m_url.host_kind = m_base->host_kind;
                    copy_base_path_and_query();
                    if (c == '?') {
                        start_query();
                        state = State::Query;
                    } else if (c == '#') {
                        start_fragment();
                        state = State::Fragment;
                    } else if (c != k_eof) {
                        m_url.has_query = false;
                        m_url.query.clear();
                        if (!starts_with_windows_drive_letter(rest(m_p))) {
                            shorten_path();
                        } else {
                            m_url.path.clear();
                        }
                        state = State::Path;
                        --m_p;
                    }
                } else {
                    state = State::Path;
                    --m_p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_is_file()) {
                        m_url.host.assign(m_base->host);
                        m_url.host_kind = m_base->host_kind;
                        const std::string_view base_path = m_base->path;
                        if (!starts_with_windows_drive_letter(rest(m_p)) &&
                            starts_with_normalized_drive_segment(base_path)) {
                            m_url.path.assign(base_path.substr(0, 3));
                        }
                    }
                    state = State::Path;
                    --m_p;
                }
                break;

            case State::FileHost: {
                if (m_buffer_start < 0) m_buffer_start = m_p;
                constexpr auto end =
                    static_cast<std::uint8_t>(k_slash | k_backslash | k_question | k_hash);
                // A file URL has no credentials or port to split off, so the span up to the
                // terminator is the host, and a ':' in it makes parse_host fail.
                while (m_p < m_n && (byte_class(m_in[static_cast<std::size_t>(m_p)]) & end) == 0) {
                    ++m_p;
                }
                const std::string_view buffer = slice(m_buffer_start, m_p);
                m_buffer_start = -1;
                // The terminator is left for the next state, which has to see whether a path,
                // query or fragment follows.
                --m_p;
                if (is_windows_drive_letter(buffer)) {
                    // A drive letter where the host would be is the path's
                    // first segment: "file://C|/x" means "file:///C:/x".
                    m_url.path.assign("/");
                    m_url.path.append(buffer);
                    // Leaves the segment open with "/C|" in the path. run_path then adds no slash,
                    // finds the terminator at once, and closing the segment turns '|' into ':'.
                    m_segment_start = 1;
                    m_segment_open = true;
                    state = State::Path;
                } else if (buffer.empty()) {
                    m_url.host.clear();
                    m_url.host_kind = HostKind::Empty;
                    state = State::PathStart;
                } else {
                    if (!finish_host(buffer)) return "invalid host";
                    // Compared after parsing, so "LOCALHOST" matches as well and is stored as the
                    // empty host.
                    if (m_url.host == "localhost") {
                        m_url.host.clear();
                        m_url.host_kind = HostKind::Empty;
                    }
                    state = State::PathStart;
                }
                break;
            }

            case State::PathStart:
                if (m_url.special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --m_p;
                } else if (c == '?') {
                    start_query();
                    state = State::Query;
                } else if (c == '#') {
                    start_fragment();
                    state = State::Fragment;
                } else if (c != k_eof) {
                    state = State::Path;
                    if (c != '/') --m_p;
                }
                break;

            case State::Path:
                // Reads one segment and stops on its terminator. After a slash the state stays the
                // same, so "/a/" takes one more turn at the end of the input, which adds the final
                // "/".
                run_path(c);
                if (c == '?') {
                    start_query();
                    state = State::Query;
                } else if (c == '#') {
                    start_fragment();
                    state = State::Fragment;
                }
                break;

            case State::OpaquePath:
                run_opaque_path(c);
                if (c == '?') {
                    start_query();
                    state = State::Query;
                } else if (c == '#') {
                    start_fragment();
                    state = State::Fragment;
                }
                break;

            case State::Query: {
                const std::ptrdiff_t start = m_p;
                const std::string_view rest_of_input = rest(m_p);
                // A '?' inside the query is ordinary text; only '#' ends it. The position found is
                // relative to m_p, hence the sum below.
                const auto hash = rest_of_input.find('#');
                m_p =
                    hash == std::string_view::npos ? m_n : m_p + static_cast<std::ptrdiff_t>(hash);
                append_encoded(m_url.query, slice(start, m_p),
                               m_url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                if (m_p < m_n) {
                    start_fragment();
                    state = State::Fragment;
                }
                break;
            }

            case State::Fragment:
                // The fragment takes everything left, further '#' bytes included, so the position
                // moves straight to the end.
                append_encoded(m_url.fragment, rest(m_p), EncodeSet::Fragment);
                m_p = m_n;
                break;
        }
        // A state that still has work for the next one at the end of the input must have stepped
        // back, or parsing stops here. That is how Host passes the end on to PathStart.
        if (m_p >= m_n) break;
    }
    return nullptr;
}

}  // namespace

// Returns null on success, otherwise a message naming the broken rule, with the record possibly
// half filled. The record is cleared before the base is read, so the base must not draw on the
// same record's strings.
const char* parse_record(std::string_view input, const BaseUrl* base, UrlRecord& url) {
    url.clear();
    return Parser(input, base, url).run();
}

}  // namespace velto::url::detail
