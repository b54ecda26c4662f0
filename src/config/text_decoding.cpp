/*
 * Turns percent-escaped or damaged bytes into plain text in a single pass from left to right.
 * Neither function fails: a malformed escape is copied unchanged, and malformed UTF-8 becomes a
 * replacement character.
 */
#include "config/text_decoding.h"

namespace velto::config {
namespace {

// U+FFFD in UTF-8.
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test comes first so that both digits can be read: "%2F" gives 2 * 16 + 15 =
        // 47, a "/", while a final "%4" is copied. Decoded output is not scanned again, so "%2541"
        // becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += bytes[i++];
            continue;
        }
        // The number of continuation bytes and the allowed range of the
        // first one; the narrowed ranges exclude overlong forms, surrogates
        // and code points above U+10FFFF.
        int needed = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            // A stray continuation byte, or a lead that no valid sequence uses, costs one
            // replacement for itself alone.
            out += k_replacement;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        bool complete = true;
        for (int k = 0; k < needed; ++k, ++end) {
            if (end >= bytes.size()) {
                complete = false;
                break;
            }
            auto byte = static_cast<unsigned char>(bytes[end]);
            if (byte < (k == 0 ? lower : 0x80) || byte > (k == 0 ? upper : 0xBF)) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(bytes.substr(i, end - i));
        } else {
            // The byte that broke the sequence starts the next one.
            out += k_replacement;
        }
        // On failure `end` is at the offending byte, not past it: E2 82 41 gives one replacement
        // for the first two bytes, then "A". It is at least i + 1, so the loop advances.
        i = end;
    }
    return out;
}

}  // namespace velto::config
