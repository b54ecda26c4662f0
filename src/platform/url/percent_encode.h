// Percent-encode sets and the encoder that appends to a buffer. Decoding is
// in platform/ascii.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::url::detail {

// Each set is a bit in a byte-indexed table. Bytes >= 0x80 are in every set,
// so encoding UTF-8 bytes one by one gives the encoding of the code point.
enum class EncodeSet : std::uint8_t {
    C0Control = 1 << 0,
    Fragment = 1 << 1,
    Query = 1 << 2,
    SpecialQuery = 1 << 3,
    Path = 1 << 4,
    Userinfo = 1 << 5,
};

namespace encode_table {

constexpr bool in_c0(unsigned c) {
    return c < 0x20 || c > 0x7E;
}
constexpr bool in_fragment(unsigned c) {
    return in_c0(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
constexpr bool in_query(unsigned c) {
    return in_c0(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
constexpr bool in_special_query(unsigned c) {
    return in_query(c) || c == '\'';
}
constexpr bool in_path(unsigned c) {
    return in_query(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
constexpr bool in_userinfo(unsigned c) {
    return in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

constexpr std::array<std::uint8_t, 256> make() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        if (in_c0(c)) bits |= static_cast<std::uint8_t>(EncodeSet::C0Control);
        if (in_fragment(c)) bits |= static_cast<std::uint8_t>(EncodeSet::Fragment);
        if (in_query(c)) bits |= static_cast<std::uint8_t>(EncodeSet::Query);
        if (in_special_query(c)) bits |= static_cast<std::uint8_t>(EncodeSet::SpecialQuery);
        if (in_path(c)) bits |= static_cast<std::uint8_t>(EncodeSet::Path);
        if (in_userinfo(c)) bits |= static_cast<std::uint8_t>(EncodeSet::Userinfo);
        table[c] = bits;
    }
    return table;
}

inline constexpr std::array<std::uint8_t, 256> k_table = make();

}  // namespace encode_table

[[nodiscard]] inline bool in_set(unsigned char c, EncodeSet set) {
    return (encode_table::k_table[c] & static_cast<std::uint8_t>(set)) != 0;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    const char triple[3] = {'%', k_hex[c >> 4], k_hex[c & 0xF]};
    out.append(triple, 3);
}

// Appends `bytes` to `out`, percent-encoding every byte in `set`. Runs of
// bytes that need no encoding are appended in one piece.
inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    const auto mask = static_cast<std::uint8_t>(set);
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if ((encode_table::k_table[c] & mask) != 0) {
            out.append(bytes.data() + run_start, i - run_start);
            append_percent_encoded_byte(out, c);
            run_start = i + 1;
        }
    }
    out.append(bytes.data() + run_start, bytes.size() - run_start);
}

}  // namespace velto::url::detail
