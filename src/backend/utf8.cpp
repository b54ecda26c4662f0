/*
 * Walks the bytes one character at a time: the lead byte gives the length and the range of the
 * second byte, and a mismatch ends the check with false. Empty input is valid.
 */
#include "backend/utf8.h"

#include <cstddef>
#include <cstdint>

namespace velto::backend {

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The allowed range of the first continuation byte excludes overlong
        // forms, surrogates and code points above U+10FFFF (RFC 3629).
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 80 fails because 80 is below A0; ED A0 80, the surrogate U+D800, fails because
            // A0 is above 9F.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A character cut off at the end is invalid; this also keeps the reads below inside the
        // input.
        if (size - i < length) return false;
        if (data[i + 1] < low || data[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace velto::backend
