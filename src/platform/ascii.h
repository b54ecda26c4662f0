// ASCII byte classes, case mapping and percent-decoding. They never consult
// the C locale, so a host, a scheme or a version compares the same
// everywhere.
#pragma once

#include <string>
#include <string_view>

namespace velto::ascii {

// The classes take an int so that a char, an unsigned char and the parser's
// end-of-input marker (-1) can all be asked. Bytes above 0x7F, and chars
// that are negative, belong to no class.
[[nodiscard]] constexpr bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}
[[nodiscard]] constexpr bool is_upper(int c) noexcept {
    return c >= 'A' && c <= 'Z';
}
[[nodiscard]] constexpr bool is_lower(int c) noexcept {
    return c >= 'a' && c <= 'z';
}
[[nodiscard]] constexpr bool is_alpha(int c) noexcept {
    return is_upper(c) || is_lower(c);
}
[[nodiscard]] constexpr bool is_alphanumeric(int c) noexcept {
    return is_alpha(c) || is_digit(c);
}

// The value of a hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hex_value(int c) noexcept {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[nodiscard]] constexpr bool is_hex_digit(int c) noexcept {
    return hex_value(c) >= 0;
}

[[nodiscard]] constexpr char to_lower(char c) noexcept {
    return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c;
}

[[nodiscard]] constexpr char to_upper(char c) noexcept {
    return is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c;
}

inline void lowercase_in_place(std::string& text) noexcept {
    for (char& c : text) {
        if (is_upper(c)) c = static_cast<char>(c + ('a' - 'A'));
    }
}

// Appends `bytes` with every "%" followed by two hex digits replaced by the
// byte they name; any other "%" stays as it is.
inline void append_percent_decoded(std::string& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '%' && i + 2 < bytes.size()) {
            const int high = hex_value(bytes[i + 1]);
            const int low = hex_value(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
}

[[nodiscard]] inline std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_percent_decoded(out, bytes);
    return out;
}

}  // namespace velto::ascii
