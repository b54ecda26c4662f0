#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

namespace velto::ascii {
namespace {

// Every value a caller may pass: the end-of-input marker, every char
// (negative ones included) and every unsigned char. The C library in the
// "C" locale is the reference for the ASCII range; outside it no byte
// belongs to a class and case mapping leaves it alone.
TEST(Ascii, ClassesAndCaseAgreeWithTheCLocaleForEveryByte) {
    for (int c = -128; c <= 255; ++c) {
        const bool in_ascii = c >= 0 && c < 0x80;
        SCOPED_TRACE(c);
        EXPECT_EQ(is_digit(c), in_ascii && std::isdigit(c) != 0);
        EXPECT_EQ(is_upper(c), in_ascii && std::isupper(c) != 0);
        EXPECT_EQ(is_lower(c), in_ascii && std::islower(c) != 0);
        EXPECT_EQ(is_alpha(c), in_ascii && std::isalpha(c) != 0);
        EXPECT_EQ(is_alphanumeric(c), in_ascii && std::isalnum(c) != 0);
        EXPECT_EQ(is_hex_digit(c), in_ascii && std::isxdigit(c) != 0);
        if (in_ascii && std::isxdigit(c) != 0) {
            EXPECT_EQ(hex_value(c), std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16));
        } else {
            EXPECT_EQ(hex_value(c), -1);
        }

        const auto byte = static_cast<char>(c);
        const char expected_lower = in_ascii ? static_cast<char>(std::tolower(c)) : byte;
        const char expected_upper = in_ascii ? static_cast<char>(std::toupper(c)) : byte;
        EXPECT_EQ(to_lower(byte), expected_lower);
        EXPECT_EQ(to_upper(byte), expected_upper);
    }
    EXPECT_FALSE(is_digit(-1) || is_alpha(-1) || is_hex_digit(-1));

    std::string text = "MiXeD-Case.\xC3\x89T\xC3\xA9";
    lowercase_in_place(text);
    EXPECT_EQ(text, "mixed-case.\xC3\x89t\xC3\xA9");
}

TEST(Ascii, PercentDecodingTakesOnlyCompleteEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"%41%42c", "ABc"},
        {"%2e%2E", ".."},
        {"%zz%4", "%zz%4"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%41", "A"},
        {"%00", std::string(1, '\0')},
        {"%ff%C3%a9", "\xFF\xC3\xA9"},
        {"%\xC3\xA9", "%\xC3\xA9"},
        {"%4\xC3", "%4\xC3"},
        {"a+b", "a+b"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_decode(input), expected) << input;
        std::string appended = "kept";
        append_percent_decoded(appended, input);
        EXPECT_EQ(appended, "kept" + expected) << input;
    }
}

}  // namespace
}  // namespace velto::ascii
