/*
 * Parses, prints and orders semantic versions. Parsing cuts off the build part, then the
 * pre-release, and builds a version only once each piece has passed its check. Ordering leans on
 * those checks: comparing numeric identifiers by length is right only because parsing refuses
 * leading zeros. Build text is kept and printed but takes no part in ordering, so versions that
 * differ only there compare as equivalent.
 */
#include "platform/semver.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/ascii.h"
#include "platform/errors.h"

namespace velto {
namespace {

bool is_identifier_char(char c) {
    return ascii::is_alphanumeric(c) || c == '-';
}

// True for empty text as well, so parse_number and valid_identifiers test for emptiness
// themselves.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), ascii::is_digit);
}

// A numeric part: digits only, no leading zero unless it is "0", and small
// enough for 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || !all_digits(text)) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow is reported through `error`: 18446744073709551615 passes, one more is refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty pieces, so callers can refuse misplaced dots: "1..2" gives "1", "" and "2", and
// empty text gives one empty piece. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Pre-release identifiers must be non-empty and numeric ones carry no
// leading zero; build identifiers only need to be non-empty.
enum class IdentifierRules { PreRelease, Build };

bool valid_identifiers(std::string_view text, IdentifierRules rules) {
    for (std::string_view part : split_dots(text)) {
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return false;
        }
        // As a pre-release "01" is refused while "0" and "0a" pass; as build text "01" passes too.
        if (rules == IdentifierRules::PreRelease && all_digits(part) && part.size() > 1 &&
            part.front() == '0') {
            return false;
        }
    }
    return true;
}

std::weak_ordering compare_identifier(std::string_view left, std::string_view right) {
    bool left_numeric = all_digits(left);
    bool right_numeric = all_digits(right);
    if (left_numeric && right_numeric) {
        // Without leading zeros a longer number is a larger one, so the
        // comparison works for identifiers beyond 64 bits as well.
        if (left.size() != right.size()) return left.size() <=> right.size();
        // Digit strings of equal length sort as text just as they do as numbers.
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric) {
        // A numeric identifier ranks below one with a letter or hyphen: 1.0.0-1 comes before
        // 1.0.0-alpha.
        return left_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return left.compare(right) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto invalid = [&] {
        return fail(PlatformError::Format,
                    "invalid semantic version: \"" + std::string(text) + "\"");
    };

    std::string_view rest = text;
    std::string_view build;
    // The build part goes first because it may hold hyphens: in "1.0.0+a-b" a search for '-' first
    // would find a pre-release that is not there.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (!valid_identifiers(build, IdentifierRules::Build)) return invalid();
    }
    std::string_view pre_release;
    // Only the first hyphen separates, so "1.0.0-x-y" has the pre-release "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (!valid_identifiers(pre_release, IdentifierRules::PreRelease)) return invalid();
    }

    auto core = split_dots(rest);
    if (core.size() != 3) return invalid();
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return invalid();

    SemVer version(*major, *minor, *patch);
    version.m_pre_release = pre_release;
    version.m_build = build;
    return version;
}

std::string SemVer::to_string() const {
    std::string text =
        std::to_string(m_major) + '.' + std::to_string(m_minor) + '.' + std::to_string(m_patch);
    // Empty stands for absent; parsing refuses a bare trailing '-' or '+', so no parsed version
    // loses a marker here.
    if (!m_pre_release.empty()) text += '-' + m_pre_release;
    if (!m_build.empty()) text += '+' + m_build;
    return text;
}

std::weak_ordering operator<=>(const SemVer& left, const SemVer& right) {
    if (auto order = left.m_major <=> right.m_major; order != 0) return order;
    if (auto order = left.m_minor <=> right.m_minor; order != 0) return order;
    if (auto order = left.m_patch <=> right.m_patch; order != 0) return order;

    // A release ranks above every pre-release of the same version.
    bool left_release = left.m_pre_release.empty();
    bool right_release = right.m_pre_release.empty();
    if (left_release && right_release) return std::weak_ordering::equivalent;
    if (left_release) return std::weak_ordering::greater;
    if (right_release) return std::weak_ordering::less;

    auto left_parts = split_dots(left.m_pre_release);
    auto right_parts = split_dots(right.m_pre_release);
    std::size_t shared = std::min(left_parts.size(), right_parts.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (auto order = compare_identifier(left_parts[i], right_parts[i]); order != 0) {
            return order;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    return left_parts.size() <=> right_parts.size();
}

}  // namespace velto
