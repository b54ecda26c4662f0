/*
 * Parses a Content-Range value strictly from left to right. Small helpers each consume what they
 * recognise from the front of a shared view, so each step starts where the last one stopped, and
 * the first mismatch rejects the whole value.
 */
#include "updates/service/content_range.h"

#include <limits>

namespace velto::updates::service {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Reads the digits at the front of `text`, at least one, and drops them.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    std::size_t used = 0;
    constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
    while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[used] - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still
        // fits and gives the 64-bit maximum, while a digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (k_max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++used;
    }
    if (used == 0) return std::nullopt;
    text.remove_prefix(used);
    return value;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    std::string_view text = trimmed(value);
    constexpr std::string_view k_unit = "bytes";
    if (!text.starts_with(k_unit)) return std::nullopt;
    text.remove_prefix(k_unit.size());
    // At least one blank must follow the unit, so "bytes0-9/10" is refused.
    if (text.empty() || !is_blank(text.front())) return std::nullopt;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);

    ContentRange range;
    const auto first = take_number(text);
    if (!first || !take(text, '-')) return std::nullopt;
    const auto last = take_number(text);
    if (!last || !take(text, '/')) return std::nullopt;
    range.first = *first;
    range.last = *last;
    if (range.first > range.last) return std::nullopt;
    if (take(text, '*')) {
        if (!text.empty()) return std::nullopt;
        return range;
    }
    const auto total = take_number(text);
    // Positions count from zero, so "bytes 100-199/200" is accepted and "bytes 100-200/200" is
    // not.
    if (!total || !text.empty() || range.last >= *total) return std::nullopt;
    range.total = *total;
    return range;
}

}  // namespace velto::updates::service
