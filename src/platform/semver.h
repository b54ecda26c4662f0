// Semantic versions (SemVer 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto {

class SemVer {
public:
    SemVer() = default;
    SemVer(std::uint64_t major, std::uint64_t minor, std::uint64_t patch)
        : m_major(major), m_minor(minor), m_patch(patch) {}

    // Parses "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" exactly; surrounding
    // text such as a leading "v" is the caller's to strip.
    [[nodiscard]] static Result<SemVer> parse(std::string_view text);

    [[nodiscard]] std::uint64_t major() const { return m_major; }
    [[nodiscard]] std::uint64_t minor() const { return m_minor; }
    [[nodiscard]] std::uint64_t patch() const { return m_patch; }
    // Dot-separated identifiers without the leading "-" or "+"; empty when absent.
    [[nodiscard]] const std::string& pre_release() const { return m_pre_release; }
    [[nodiscard]] const std::string& build() const { return m_build; }

    [[nodiscard]] std::string to_string() const;

    // Equality compares every part, build metadata included. Ordering is
    // SemVer precedence, which ignores build metadata, so two versions that
    // differ only in their build are equivalent but not equal.
    friend bool operator==(const SemVer&, const SemVer&) = default;
    friend std::weak_ordering operator<=>(const SemVer& left, const SemVer& right);

private:
    std::uint64_t m_major = 0;
    std::uint64_t m_minor = 0;
    std::uint64_t m_patch = 0;
    std::string m_pre_release;
    std::string m_build;
};

}  // namespace velto
