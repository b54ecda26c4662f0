/*
 * Puts two versions in a strict order by taking semantic-version precedence first and build
 * metadata as the tie-breaker. Builds are walked in step, one dot-separated identifier at a time,
 * and the first difference decides.
 */
#include "updates/service/version_order.h"

#include <algorithm>
#include <string_view>

namespace velto::updates::service {
namespace {

// An empty identifier is not a number, so it is ordered as a word.
bool is_number(std::string_view identifier) {
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
    const bool left_number = is_number(left);
    const bool right_number = is_number(right);
    if (left_number && right_number) {
        // Build numbers may carry leading zeros and exceed 64 bits: compare
        // the significant digits by length, then text. Equal values with
        // different zero padding still need an order, or two versions that
        // are not equal would compare equivalent.
        const auto significant = [](std::string_view digits) {
            const auto first = digits.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view() : digits.substr(first);
        };
        const std::string_view a = significant(left);
        const std::string_view b = significant(right);
        // Without leading zeros the longer number is the larger: "10" beats "9", though as text it
        // would sort below.
        if (a.size() != b.size()) return a.size() <=> b.size();
        if (const int order = a.compare(b); order != 0) return order <=> 0;
        // "01" orders above "1" here: the significant digits match, and the longer padding
        // decides.
        return left.size() <=> right.size();
    }
    if (left_number != right_number)
        return left_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

std::strong_ordering compare_builds(std::string_view left, std::string_view right) {
    // False orders below true, so an empty build comes before a non-empty one and two empty builds
    // are equal.
    if (left.empty() || right.empty()) return !left.empty() <=> !right.empty();
    for (;;) {
        const auto left_dot = left.find('.');
        const auto right_dot = right.find('.');
        // At the last identifier the dot position is npos, and substr then takes all that is left.
        if (auto order = compare_identifiers(left.substr(0, left_dot), right.substr(0, right_dot));
            order != 0) {
            return order;
        }
        const bool left_more = left_dot != std::string_view::npos;
        const bool right_more = right_dot != std::string_view::npos;
        // All identifiers so far were equal, so the side with more left is greater: "1.2" follows
        // "1". For "2.10" and "2.9" both go on, and 10 against 9 decides in the next round.
        if (!left_more || !right_more) return left_more <=> right_more;
        left.remove_prefix(left_dot + 1);
        right.remove_prefix(right_dot + 1);
    }
}

}  // namespace

std::strong_ordering compare_releases(const SemVer& left, const SemVer& right) {
    // Equivalent here means that precedence sees no difference, which is the one case where the
    // builds are consulted.
    const std::weak_ordering precedence = left <=> right;
    if (precedence < 0) return std::strong_ordering::less;
    if (precedence > 0) return std::strong_ordering::greater;
    return compare_builds(left.build(), right.build());
}

bool is_newer(const SemVer& candidate, const SemVer& current) {
    // Equal versions give false, so the current version is not newer than itself.
    return compare_releases(candidate, current) > 0;
}

}  // namespace velto::updates::service
