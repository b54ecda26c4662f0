/*
 * Table tests for the functions that repair text to valid UTF-8 and find a content type from
 * leading bytes or from a file name. The two content type functions give no value for input they
 * do not recognise, which leaves the choice of a default to their caller.
 */
#include <gtest/gtest.h>

#include "config/content_type.h"
#include "platform/utf8.h"

namespace velto::config {
namespace {

constexpr const char* k_fffd = "\xEF\xBF\xBD";

TEST(ValidUtf8, ReplacesEachMaximalIllFormedSubsequence) {
    const std::string r = k_fffd;
    // A start that could still have become a character is replaced as a whole, any other bad byte
    // by itself. E2 82 is such a start and gives one U+FFFD; after E0 an 80 is not allowed, so E0
    // 80 80 gives three. The split literals stop a hex escape from taking in the next characters.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
        {"\x80", r},
        {"\xC0\x80", r + r},                  // overlong lead byte
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", r + r},
        {"\xE2\x82", r},  // truncated at the end
        {"\xE2\x82"
         "A",
         r + "A"},  // cut short by ASCII
        {"\xF0\x9F\x98"
         "\xF0\x9F\x98\x80",
         r + "\xF0\x9F\x98\x80"},
        {"\xFF\xFE", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_valid_utf8(input), expected) << ::testing::PrintToString(input);
    }
}

// The span only borrows the text, which has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ContentType, SniffsUnambiguousSignatures) {
    // Leading white space and letter case do not matter, but a tag name must be complete and
    // followed by something that ends it: "<p id=x>" counts, while "<pre>" and the bare "<p" do
    // not.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<!doctype html><p>x", "text/html"},
        {" \n\t<!DOCTYPE HTML>", "text/html"},
        {"<HTML>", "text/html"},
        {"<p id=x>", "text/html"},
        {"<!-- note -->", "text/html"},
        {"<!doctype htmlx>", std::nullopt},
        {"<pre>", std::nullopt},
        {"<p", std::nullopt},
        {"body{color:red}", std::nullopt},
        {"", std::nullopt},
        {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
        {"GIF89a....", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(sniff_content_type(bytes_of(bytes)), expected) << ::testing::PrintToString(bytes);
    }
}

TEST(ContentType, MapsExtensions) {
    // A dot in a directory name gives no extension, letter case is ignored, and ".css" counts
    // although nothing precedes the dot.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"index.html", "text/html"},
        {"a/b/APP.JS", "text/javascript"},
        {"font.woff2", "font/woff2"},
        {"logo.svg", "image/svg+xml"},
        {"dir.d/README", std::nullopt},
        {"archive.tar.xz", std::nullopt},
        {"settings", std::nullopt},
        {".css", "text/css"},
        {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(content_type_for_extension(path), expected) << path;
    }
}

}  // namespace
}  // namespace velto::config
