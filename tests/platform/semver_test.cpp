/*
 * Checks how version texts are parsed, printed back and compared. Tables of valid and invalid
 * texts go through SemVer::parse, whose result holds either a version or an error of kind
 * PlatformError::Format. An ascending list is then compared pairwise in both directions. The last
 * test separates ordering, which ignores build metadata, from equality, which takes it into
 * account. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/semver.h"

namespace velto {
namespace {

TEST(SemVer, ParsesValidVersions) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        const char* pre_release;
        const char* build;
    };
    // The rows include hyphens inside identifiers, a number with a leading zero in build metadata
    // ("001"), and 18446744073709551615, the largest value an unsigned 64-bit field can hold.
    const Case cases[] = {
        {"0.3.6", 0, 3, 6, "", ""},
        {"10.20.30", 10, 20, 30, "", ""},
        {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
        {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
        {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
        {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
        {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
        {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
        {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
        {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
        {"1.0.0+001", 1, 0, 0, "", "001"},
        {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        auto version = SemVer::parse(c.text);
        // Stops the test at a text that does not parse, since the checks below dereference the
        // result.
        ASSERT_TRUE(version.has_value()) << c.text;
        EXPECT_EQ(version->major(), c.major) << c.text;
        EXPECT_EQ(version->minor(), c.minor) << c.text;
        EXPECT_EQ(version->patch(), c.patch) << c.text;
        EXPECT_EQ(version->pre_release(), c.pre_release) << c.text;
        EXPECT_EQ(version->build(), c.build) << c.text;
        // Printing must give back the parsed text exactly, so "1.0.0-beta+exp.sha.5114f85" keeps
        // both separators and "0.3.6" gains none.
        EXPECT_EQ(version->to_string(), c.text);
    }
}

// Surrounding white space, a final newline included, is refused and not trimmed. "1.2.3-01" fails
// because a numeric pre-release identifier may not start with zero, and 18446744073709551616 is
// one more than 64 bits hold.
TEST(SemVer, RejectsInvalidVersions) {
    for (const char* text : {"",
                             "v0.3.6",
                             "0.3",
                             "0.3.6.1",
                             "01.2.3",
                             "1.02.3",
                             "1.2.03",
                             "1.2.3-",
                             "1.2.3+",
                             "1.2.3-01",
                             "1.2.3-alpha..1",
                             "1.2.3-alpha.",
                             "1.2.3+build..1",
                             "1.2.3-al_pha",
                             "1.2.3+b\xC3\xA9",
                             " 1.2.3",
                             "1.2.3 ",
                             "1.2.3\n",
                             "-1.2.3",
                             "1.-2.3",
                             "+1.2.3",
                             "1.2.3-+",
                             "1.2.3+a+b",
                             "a.b.c",
                             "1..3",
                             "18446744073709551616.0.0",
                             "1.2.3-beta+"}) {
        auto version = SemVer::parse(text);
        ASSERT_FALSE(version.has_value()) << '"' << text << '"';
        EXPECT_TRUE(version.error().is(PlatformError::Format)) << '"' << text << '"';
    }
}

// Neighbours in the list pin down single rules: 9 before 10 compares by value and not as text, the
// two long identifiers exceed 64 bits yet still order by value, numbers come before words, and a
// release follows its own pre-releases.
TEST(SemVer, OrdersByPrecedence) {
    // Each is lower than every one after it.
    const char* const ascending[] = {
        "0.3.5",
        "0.3.6-0",
        "0.3.6-9",
        "0.3.6-10",
        "0.3.6-99999999999999999999",
        "0.3.6-100000000000000000000",
        "0.3.6-alpha",
        "0.3.6-alpha.1",
        "0.3.6-alpha.beta",
        "0.3.6-beta",
        "0.3.6-beta.2",
        "0.3.6-beta.11",
        "0.3.6-rc.1",
        "0.3.6",
        "0.3.7",
        "0.4.0",
        "0.10.0",
        "1.0.0",
        "2.0.0",
        "10.0.0",
    };
    const std::size_t count = std::size(ascending);
    for (std::size_t i = 0; i < count; ++i) {
        // Starts at 0 and not at i + 1, so that both orders of a pair and each version against
        // itself are compared: 20 texts give 400 pairs.
        for (std::size_t j = 0; j < count; ++j) {
            auto left = SemVer::parse(ascending[i]);
            auto right = SemVer::parse(ascending[j]);
            ASSERT_TRUE(left.has_value() && right.has_value())
                << ascending[i] << " " << ascending[j];
            EXPECT_EQ(*left < *right, i < j) << ascending[i] << " < " << ascending[j];
            EXPECT_EQ(*left > *right, i > j) << ascending[i] << " > " << ascending[j];
            EXPECT_EQ(*left == *right, i == j) << ascending[i] << " == " << ascending[j];
        }
    }
}

// A zero from <=> does not imply == here, so a container ordered by < would treat as duplicates
// two versions that == tells apart.
TEST(SemVer, BuildMetadataDoesNotAffectPrecedence) {
    auto plain = SemVer::parse("0.3.6");
    auto built = SemVer::parse("0.3.6+linux.1");
    auto other = SemVer::parse("0.3.6+linux.2");
    ASSERT_TRUE(plain && built && other);
    EXPECT_TRUE((*built <=> *plain) == 0);
    EXPECT_TRUE((*built <=> *other) == 0);
    EXPECT_FALSE(*built > *plain);
    EXPECT_FALSE(*built < *plain);
    // Equality still sees the whole version.
    EXPECT_NE(*built, *plain);
    EXPECT_EQ(*built, *SemVer::parse("0.3.6+linux.1"));
    // A version made from three numbers equals a parsed one that has neither a pre-release nor
    // build metadata.
    EXPECT_EQ(*plain, SemVer(0, 3, 6));
}

}  // namespace
}  // namespace velto
