/*
 * Computes an MD4 digest in a single call. md4() feeds the whole 64-byte blocks to transform()
 * straight from the input, then a padded copy of the remainder. The four state words carry the
 * result from one transform() call to the next, so blocks must go in order, and they are written
 * out low byte first at the end.
 */
#include "updates/delta/md4.h"

#include <cstring>

namespace velto::updates::delta {
namespace {

constexpr std::uint32_t rotate(std::uint32_t value, int shift) {
    // The shift must lie between 1 and 31, since at 0 the right shift by 32 would be undefined.
    return (value << shift) | (value >> (32 - shift));
}

void transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Assembling the word byte by byte gives the same result on any host byte order and needs
        // no alignment of the block.
        x[i] = static_cast<std::uint32_t>(block[4 * i]) |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const auto f = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) {
        return (u & v) | (~u & w);
    };
    const auto g = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) {
        return (u & v) | (u & w) | (v & w);
    };
    const auto h = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return u ^ v ^ w; };

    static constexpr int k_shift1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotate(a + f(b, c, d) + x[i], k_shift1[i % 4]);
        // The words change roles after each step. Sixteen steps are four full turns, so each word
        // ends the round in the variable it started in.
        a = d, d = c, c = b, b = t;
    }
    static constexpr int k_shift2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        // Walks the words column by column: i = 0 to 3 reads x[0], x[4], x[8], x[12], and i = 4
        // reads x[1].
        const int k = (i % 4) * 4 + i / 4;
        const std::uint32_t t = rotate(a + g(b, c, d) + x[k] + 0x5A827999u, k_shift2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int k_shift3[4] = {3, 9, 11, 15};
    static constexpr int k_order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t =
            rotate(a + h(b, c, d) + x[k_order3[i]] + 0x6ED9EBA1u, k_shift3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

Md4Digest md4(std::span<const std::uint8_t> bytes) {
    std::array<std::uint32_t, 4> state = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    std::size_t whole = bytes.size() / 64 * 64;
    for (std::size_t offset = 0; offset < whole; offset += 64) {
        transform(state, bytes.data() + offset);
    }
    std::uint8_t tail[128] = {};
    const std::size_t rest = bytes.size() - whole;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (rest > 0) std::memcpy(tail, bytes.data() + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the length take nine bytes. With 55 bytes left they just fill one block;
    // with 56 the length moves to bytes 120 to 127 of a second.
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_size - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    transform(state, tail);
    if (tail_size == 128) transform(state, tail + 64);

    Md4Digest digest{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
        }
    }
    return digest;
}

}  // namespace velto::updates::delta
