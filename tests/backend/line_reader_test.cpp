/*
 * Feeds fixed byte strings to LineReader and is_valid_utf8() and checks the lines, the memory kept
 * and the sizes of the reads. A source is a function that fills the buffer it is given and returns
 * the number of bytes, 0 at the end of the stream or -1 for an error; the reader calls it whenever
 * it needs more input. Most tests build one with chunked(), which controls where reads break. The
 * framing table runs with several read sizes, because the lines must not depend on how the bytes
 * arrive.
 */
#include "backend/line_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace velto::backend {
namespace {

// Serves `bytes` in pieces of at most `chunk` bytes, then the end of the
// stream, or a read error when `fail_at_end` is set.
LineReader::Source chunked(std::string bytes, std::size_t chunk, bool fail_at_end = false) {
    // The position lives behind a pointer because the lambda is not mutable; copies of the source
    // therefore share one position and continue where another stopped.
    auto offset = std::make_shared<std::size_t>(0);
    return [bytes = std::move(bytes), chunk, fail_at_end, offset](std::span<char> buffer) {
        // A count of 0 has to mean that the bytes are used up, so chunk must be above 0. With 5
        // bytes and a chunk of 3 the calls return 3, 2 and then 0, or -1 when failing.
        const std::size_t count = std::min({chunk, buffer.size(), bytes.size() - *offset});
        if (count == 0) return fail_at_end ? std::ptrdiff_t{-1} : std::ptrdiff_t{0};
        std::memcpy(buffer.data(), bytes.data() + *offset, count);
        *offset += count;
        return static_cast<std::ptrdiff_t>(count);
    };
}

std::vector<std::string> all_lines(LineReader& reader) {
    // Lines are copied as they come, so the result does not depend on how long the reader keeps
    // one.
    std::vector<std::string> lines;
    while (auto line = reader.next_line()) lines.emplace_back(*line);
    return lines;
}

struct FramingCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

// Several buffers long, so the line has to be pieced together from more than one read. Both
// strings must be defined before the table, which copies them during start-up.
const std::string k_long(20000, 'x');
// One byte short of the buffer, so the line feed after it is the buffer's last byte and the next
// line starts with a fresh read.
const std::string k_at_boundary(LineReader::k_buffer_size - 1, 'b');

// A carriage return goes only when it stands directly before a line feed. Invalid UTF-8 ends
// reading for good: the valid "b" after it is not delivered, while lines before it are.
const FramingCase k_framing_cases[] = {
    {"line feeds", "a\nb\n", {"a", "b"}},
    {"carriage return before line feed", "a\r\nb\r\n", {"a", "b"}},
    {"only one carriage return removed", "a\r\r\n", {"a\r"}},
    {"carriage return inside a line", "a\rb\n", {"a\rb"}},
    {"last line without line feed", "a\nb", {"a", "b"}},
    {"last line keeps its carriage return", "a\nb\r", {"a", "b\r"}},
    {"empty stream", "", {}},
    {"empty lines", "\n\r\n", {"", ""}},
    {"multi-byte characters",
     "\xc3\xa9t\xc3\xa9\n\xf0\x9f\x98\x80\n",
     {"\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}},
    {"invalid UTF-8 ends reading", "a\n\xff\nb\n", {"a"}},
    {"a character cut off by the end", "a\n\xe2\x82", {"a"}},
    {"a line longer than the buffer", k_long + "\ny", {k_long, "y"}},
    {"line feed at the buffer's end",
     k_at_boundary + "\n" + k_long + "\n",
     {k_at_boundary, k_long}},
};

// Found by googletest through the type's namespace; without it a failure would show the raw bytes
// of the object.
void PrintTo(const FramingCase& c, std::ostream* out) {
    *out << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsLinesTheSameWayForEveryReadSize) {
    const FramingCase& c = GetParam();
    // Size 1 splits each multi-byte character and each carriage return from its line feed, 3 and
    // 8191 move the breaks elsewhere, and the last size fills the whole buffer.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{8191}, std::size_t{1} << 20}) {
        LineReader reader(chunked(c.input, chunk));
        EXPECT_EQ(all_lines(reader), c.lines) << "read size " << chunk;
        EXPECT_FALSE(reader.next_line()) << "a finished reader stays finished";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing, ::testing::ValuesIn(k_framing_cases), [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique, so case
        // names must still differ after this: "line feeds" becomes "line_feeds".
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(LineReader, ReadErrorEndsReadingAndDropsThePartialLine) {
    // Unlike the plain end of the stream, which still delivers a last line without line feed, an
    // error discards it.
    LineReader reader(chunked("a\nb\npartial", 2, true));
    EXPECT_EQ(all_lines(reader), (std::vector<std::string>{"a", "b"}));
}

TEST(LineReader, GivesBackTheMemoryOfAHugeLine) {
    const std::string huge(4 * 1024 * 1024, 'h');
    const std::string stream = huge + "\nshort\nnext\n";
    std::size_t offset = 0;
    LineReader reader([&](std::span<char> buffer) -> std::ptrdiff_t {
        const std::size_t count = std::min(buffer.size(), stream.size() - offset);
        std::memcpy(buffer.data(), stream.data() + offset, count);
        offset += count;
        return static_cast<std::ptrdiff_t>(count);
    });
    ASSERT_EQ(reader.next_line(), huge);
    EXPECT_GE(reader.line_capacity(), huge.size());
    ASSERT_EQ(reader.next_line(), "short");
    // Memory is measured after the following short line, since the huge line needs its capacity
    // while it is current.
    EXPECT_LE(reader.line_capacity(), LineReader::k_kept_capacity);
    ASSERT_EQ(reader.next_line(), "next");
}

TEST(LineReader, ReadsThroughABufferOfFixedSize) {
    std::vector<std::size_t> request_sizes;
    // The chunk is larger than the buffer, so each read is limited by the buffer alone.
    auto source = chunked(std::string(30000, 'x') + "\n", 1 << 20);
    LineReader reader([&](std::span<char> buffer) {
        request_sizes.push_back(buffer.size());
        return source(buffer);
    });
    ASSERT_TRUE(reader.next_line());
    EXPECT_TRUE(std::all_of(request_sizes.begin(), request_sizes.end(),
                            [](std::size_t size) { return size == 8192; }));
    // Three reads bring 24576 bytes and the fourth the remaining 5425 with the line feed, so the
    // line is complete without a further read.
    EXPECT_EQ(request_sizes.size(), 4U) << "30001 bytes are four reads of 8192 bytes";
}

TEST(Utf8, AcceptsExactlyWellFormedSequences) {
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"plain ASCII", true},
        {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},
        {"\xed\x9f\xbf \xee\x80\x80", true},  // either side of the surrogates
        {"\xc0\x80", false},                  // overlong NUL
        {"\xc1\xbf", false},                  // overlong
        {"\xe0\x9f\xbf", false},              // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},          // overlong four-byte form
        {"\xed\xa0\x80", false},              // a surrogate
        {"\xf4\x90\x80\x80", false},          // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},          // a lone continuation byte
        {"\xc3", false},          // cut off
        {"\xe2\x28\xa1", false},  // bad continuation
        {"\xff", false},
    };
    for (const auto& c : cases) {
        // The bytes are passed as a C string, so a case cannot contain a NUL byte itself.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid)
            << ::testing::PrintToString(std::string(c.bytes));
    }
}

}  // namespace
}  // namespace velto::backend
