// The ASCII bytes a domain may hold, with their lower case.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace velto::url::detail {

// The bytes no host may hold, opaque hosts included.
[[nodiscard]] constexpr bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// A domain holds none of those, no C0 control, no '%' and no DEL.
[[nodiscard]] constexpr bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

namespace domain_table {

constexpr std::array<char, 256> make() {
    std::array<char, 256> table{};
    for (unsigned c = 0; c < 0x80; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        table[c] = is_forbidden_domain_byte(byte) ? 0 : ascii::to_lower(static_cast<char>(byte));
    }
    return table;
}

}  // namespace domain_table

// For each byte: its ASCII lower case, or 0 for a forbidden domain code point
// and for every non-ASCII byte.
inline constexpr std::array<char, 256> k_domain_byte = domain_table::make();

// Lowercases `input` onto `out` when it is non-empty ASCII with no '%' and no
// forbidden domain code point, which is all that domain to ASCII does with
// such input. Otherwise leaves `out` alone and returns false.
inline bool append_plain_ascii_domain(std::string_view input, std::string& out) {
    if (input.empty()) return false;
    const std::size_t start = out.size();
    out.resize(start + input.size());
    char* target = out.data() + start;
    for (const char ch : input) {
        const char mapped = k_domain_byte[static_cast<unsigned char>(ch)];
        if (mapped == 0) {
            out.resize(start);
            return false;
        }
        *target++ = mapped;
    }
    return true;
}

}  // namespace velto::url::detail
