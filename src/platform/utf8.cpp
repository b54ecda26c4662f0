/*
 * Steps through byte strings one UTF-8 sequence at a time, to judge them or to copy them with
 * ill-formed parts replaced. Validation and repair share one step, which returns a sequence's
 * length or, as 0, a failure with the number of bytes to skip. Either way the position moves by at
 * least one byte, so the loops end on any input.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace velto {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when the bytes at
// `i` start an ill-formed one; `subpart` then receives the length of its
// maximal subpart (at least 1), which one U+FFFD replaces.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& subpart) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // Only the second byte has a narrowed range: after E0 it starts at A0, which rules out
        // overlongs, and after ED it ends at 9F, which rules out surrogates.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        subpart = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= bytes.size()) {
            subpart = k;
            return 0;
        }
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if (c < lower || c > upper) {
            // The offending byte is left out of the subpart and examined again as a possible lead:
            // E2 82 41 gives a subpart of 2, so one U+FFFD is written and the 'A' survives.
            subpart = k;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
    std::size_t i = 0;
    // Eight bytes at a time: the common input is short ASCII.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // Tests the top bit of all eight bytes at once, so the machine's byte order does not
        // matter.
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t subpart = 0;
        const std::size_t length = sequence_length(bytes, i, subpart);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void append_utf8_with_replacement(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t subpart = 0;
        const std::size_t length = sequence_length(bytes, i, subpart);
        if (length == 0) {
            out.append(k_replacement);
            i += subpart;
        } else {
            out.append(bytes.data() + i, length);
            i += length;
        }
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // Exact for valid input; a lone bad byte grows from one byte to three, so repairs may still
    // reallocate.
    out.reserve(bytes.size());
    append_utf8_with_replacement(out, bytes);
    return out;
}

}  // namespace velto
