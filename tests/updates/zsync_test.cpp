// The zsync control file reader, MD4, the block matcher and the range plan,
// against control files written by Debian's zsyncmake.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "service_support.h"
#include "updates/delta/block_match.h"
#include "updates/delta/md4.h"
#include "updates/delta/range_plan.h"
#include "updates/delta/zsync_control.h"
#include "updates/errors.h"

namespace velto::updates::delta {
namespace {

using service::test::random_bytes;
using service::test::read_text;
using service::test::run_program;
using service::test::TempDir;

// 2^30 bytes, far above the largest file built here (3 << 20), so the length limit passed to
// parse_control_file decides nothing except in the one case that sets its own.
constexpr std::uint64_t k_any_length = std::uint64_t{1} << 30;

// Only a view is made and nothing is copied, so the text must stay alive for as long as the span
// is used.
std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower case with the high nibble first, so 0x3F becomes "3f". That is the form of the digests
// listed below and of GLib's checksum strings, so the results can be compared as text.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += k_digits[byte >> 4];
        text += k_digits[byte & 0xF];
    }
    return text;
}

// The control file zsyncmake writes for `bytes` with `block_size`.
std::string zsyncmake(const TempDir& dir, const std::string& bytes, std::uint32_t block_size) {
    // The two names are fixed, so a second call with the same directory overwrites the first
    // call's files. Callers keep the returned text, not the paths.
    const auto file = dir.path() / "file.bin";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // zsyncmake opens the file.
    std::ofstream(file, std::ios::binary) << bytes;
    const auto control = dir.path() / "file.bin.zsync";
    // The value given to -u is what the reader test later expects in control->url.
    run_program({"zsyncmake", "-b", std::to_string(block_size), "-u", "file.bin", "-o",
                 control.string(), file.string()});
    return read_text(control);
}

TEST(Md4, GivesTheDigestsOfRfc1320) {
    // The lengths matter as much as the text. 62 bytes fit in one 64-byte MD4 block, but the
    // padding byte and the 8-byte length do not fit after them and spill into a second block. The
    // 80-byte input itself crosses a block boundary, and the empty one is padding alone.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(hex(md4(span_of(item.input))), item.digest) << item.input;
    }
}

// Every field and every block entry read back as zsyncmake meant it: the
// block entries against checksums computed here over the zero-padded blocks.
TEST(ZsyncControl, ReadsWhatZsyncmakeWrites) {
    // The sizes cover the ends of the table: no blocks at all, a single byte padded to a full
    // block, exactly two full blocks, and longer files whose last block is partial, such as 10000
    // bytes in blocks of 1024, which leave 784 bytes for the tenth.
    const struct {
        std::size_t size;
        std::uint32_t block_size;
    } cases[] = {{0, 2048},     {1, 2048},      {4096, 2048},
                 {10000, 1024}, {300001, 4096}, {3 << 20, 2048}};
    TempDir dir;
    for (const auto& item : cases) {
        SCOPED_TRACE(std::to_string(item.size) + " bytes in blocks of " +
                     std::to_string(item.block_size));
        const std::string bytes = random_bytes(item.size, static_cast<unsigned>(item.size));
        const auto control =
            parse_control_file(zsyncmake(dir, bytes, item.block_size), k_any_length);
        // An assertion, not an expectation, because the lines below dereference the result.
        ASSERT_TRUE(control) << control.error().message;
        EXPECT_EQ(control->length, item.size);
        EXPECT_EQ(control->block_size, item.block_size);
        EXPECT_EQ(control->url, "file.bin");
        // GLib allocates this string; g_autofree releases it at the end of each turn of the loop.
        g_autofree char* sha1 = g_compute_checksum_for_data(
            G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        EXPECT_EQ(hex(control->sha1), sha1);
        // The division rounds up: (10000 + 1023) / 1024 gives 10, and an empty file gives 2047 /
        // 2048 = 0.
        ASSERT_EQ(control->blocks.size(), (item.size + item.block_size - 1) / item.block_size);
        for (std::size_t i = 0; i < control->blocks.size(); ++i) {
            std::string block = bytes.substr(i * item.block_size, item.block_size);
            // Changes only a partial last block. The checksums cover whole blocks, so the missing
            // bytes count as zeros.
            block.resize(item.block_size, '\0');
            std::uint32_t a = 0, b = 0;
            // a is the plain sum of the bytes, b weighs each byte by its distance from the block's
            // end, from the block size down to 1. Bytes 1, 2, 3 would give a = 6 and b = 3*1 + 2*2
            // + 1*3 = 10. Only the low 16 bits of each are used, so wrapping at 32 bits would do
            // no harm.
            for (std::size_t k = 0; k < block.size(); ++k) {
                a += static_cast<std::uint8_t>(block[k]);
                b += static_cast<std::uint32_t>(block.size() - k) *
                     static_cast<std::uint8_t>(block[k]);
            }
            // a goes in the high half and b in the low half. The expected value needs the control
            // file's own mask, since an entry may keep fewer than four bytes of the sum.
            const std::uint32_t rsum = ((a & 0xFFFF) << 16 | (b & 0xFFFF)) & control->rsum_mask();
            ASSERT_EQ(control->blocks[i].rsum, rsum) << "block " << i;
            const Md4Digest digest = md4(span_of(block));
            // An entry holds only the first checksum_bytes bytes of the MD4 digest, so both sides
            // are cut to that prefix.
            ASSERT_EQ(hex(std::span(control->blocks[i].checksum).first(control->checksum_bytes)),
                      hex(std::span(digest).first(control->checksum_bytes)))
                << "block " << i;
        }
    }
}

TEST(ZsyncControl, RefusesWhatDoesNotHoldTogether) {
    TempDir dir;
    // 10000 bytes in five blocks of 2048, with Hash-Lengths 2,2,3.
    const std::string valid = zsyncmake(dir, random_bytes(10000, 7), 2048);
    // The unchanged file must parse, or the refusals below would prove nothing about the changes
    // made to it.
    ASSERT_TRUE(parse_control_file(valid, k_any_length));
    // The first empty line ends the text header and the binary table follows it. The header kept
    // here includes both newlines.
    const std::size_t table = valid.find("\n\n") + 2;
    const std::string header = valid.substr(0, table);
    const std::string entries = valid.substr(table);
    // Replaces one header line, or removes it when `line` is empty. The leading newline in the
    // search keeps a name from matching inside another line. When nothing is found, npos + 1 wraps
    // to 0 and the first line is replaced: that is how "zsync" is reached at the top of the
    // header, and why any other name passed must be present.
    const auto with_line = [&](const std::string& name, const std::string& line) {
        std::string text = header;
        const std::size_t at = text.find("\n" + name + ": ") + 1;
        const std::size_t end = text.find('\n', at);
        // The old line's newline goes too. Left behind, it would form an empty line and end the
        // header early.
        text.replace(at, end + 1 - at, line.empty() ? "" : line + "\n");
        return text + entries;
    };
    // Several values are picked to fail for one reason only: 128 and 2097152 are powers of two, so
    // only their size can be refused. A length of 12289 is 6 * 2048 + 1 and needs seven blocks
    // where the table has five, and 17 checksum bytes are one more than an MD4 digest has.
    const struct {
        const char* what;
        std::string text;
        // Cases that leave this out get the wide limit. The one that sets 9999 uses the valid
        // text, whose length is 10000.
        std::uint64_t max_length = k_any_length;
    } cases[] = {
        {"a block size that is no power of two", with_line("Blocksize", "Blocksize: 3000")},
        {"a block size of zero", with_line("Blocksize", "Blocksize: 0")},
        {"a tiny block size", with_line("Blocksize", "Blocksize: 128")},
        {"a huge block size", with_line("Blocksize", "Blocksize: 2097152")},
        {"a number with a leading zero", with_line("Blocksize", "Blocksize: 02048")},
        {"a signed number", with_line("Blocksize", "Blocksize: +2048")},
        {"a length of more blocks than the table", with_line("Length", "Length: 12289")},
        {"a length of fewer blocks than the table", with_line("Length", "Length: 1")},
        {"a length past the package limit", valid, 9999},
        {"a length that overflows", with_line("Length", "Length: 99999999999999999999999")},
        {"three sequential matches", with_line("Hash-Lengths", "Hash-Lengths: 3,2,3")},
        {"five rolling checksum bytes", with_line("Hash-Lengths", "Hash-Lengths: 2,5,3")},
        {"two strong checksum bytes", with_line("Hash-Lengths", "Hash-Lengths: 2,2,2")},
        {"seventeen strong checksum bytes", with_line("Hash-Lengths", "Hash-Lengths: 2,2,17")},
        {"two hash lengths", with_line("Hash-Lengths", "Hash-Lengths: 2,2")},
        {"four hash lengths", with_line("Hash-Lengths", "Hash-Lengths: 2,2,3,4")},
        {"a short SHA-1", with_line("SHA-1", "SHA-1: " + std::string(39, 'a'))},
        {"a SHA-1 that is not hex", with_line("SHA-1", "SHA-1: " + std::string(40, 'g'))},
        {"no SHA-1", with_line("SHA-1", "")},
        {"no version", with_line("zsync", "")},
        {"another major version", with_line("zsync", "zsync: 1.0")},
        {"no length", with_line("Length", "")},
        {"a line without a value", with_line("Filename", "Filename")},
        {"a line with a control character", with_line("Filename", "Filename: a\tb")},
        {"an overlong line", with_line("Filename", "Filename: " + std::string(5000, 'x'))},
        {"a table one byte short", valid.substr(0, valid.size() - 1)},
        {"a table one byte long", valid + "x"},
        {"no end of the header", header.substr(0, header.size() - 1)},
        {"no table at all", header},
    };
    for (const auto& item : cases) {
        const auto control = parse_control_file(item.text, item.max_length);
        ASSERT_FALSE(control) << item.what;
        EXPECT_TRUE(control.error().is(UpdatesError::DeltaSource)) << item.what;
    }
}

// Feeds the seed in pieces that do not line up with blocks, so that the
// look-ahead crosses every piece boundary.
std::vector<std::uint64_t> match(const ControlFile& control, const std::string& seed) {
    BlockMatcher matcher(control);
    // 7777 is odd, so piece ends drift across the block grid. substr shortens the last piece to
    // what is left.
    for (std::size_t at = 0; at < seed.size(); at += 7777) {
        matcher.feed(span_of(std::string_view(seed).substr(at, 7777)));
    }
    // Comes before found() is read, as it tells the matcher that no more seed follows the last
    // piece.
    matcher.finish();
    return matcher.found();
}

// The seed's bytes at every match are the new file's block, and every block
// that no change touched is found.
TEST(BlockMatcher, FindsTheBlocksTheSeedHolds) {
    TempDir dir;
    const std::string old_file = random_bytes(1 << 20, 1);
    std::string new_file = old_file;
    // 100 is not a multiple of either block size, so blocks after this point lie at unaligned
    // offsets in the seed: with blocks of 1024, block 400 starts at 409600 in the new file and at
    // 409500 in the old one.
    new_file.insert(300000, random_bytes(100, 2));  // shifts everything after it
    new_file.replace(700000, 5000, random_bytes(5000, 3));
    // Leaves 1045676 bytes, which neither block size divides, so the last block is partial in both
    // runs.
    new_file.resize(new_file.size() - 3000);
    for (const std::uint32_t block_size : {1024u, 4096u}) {
        SCOPED_TRACE(block_size);
        const auto control = parse_control_file(zsyncmake(dir, new_file, block_size), k_any_length);
        ASSERT_TRUE(control) << control.error().message;
        const auto found = match(*control, old_file);
        std::size_t missing = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // found[i] is an offset in the seed, while i counts blocks of the new file. For the
            // last block substr returns only the real bytes, and the comparison below uses that
            // shorter size, leaving the zero padding out.
            const std::string expected = new_file.substr(i * block_size, block_size);
            if (found[i] == k_not_found) {
                ++missing;
                continue;
            }
            ASSERT_EQ(old_file.substr(found[i], expected.size()), expected) << "block " << i;
        }
        // The insertion and the changed stretch touch at most a block on
        // each side beyond themselves, as does the partial last block.
        const std::size_t touched = 2 + (5000 / block_size + 3) + 1;
        // An upper bound: 2 + (4 + 3) + 1 = 10 blocks of 1024, or 2 + (1 + 3) + 1 = 7 of 4096.
        EXPECT_LE(missing, touched);

        // The file itself holds every block but a partial last one.
        const auto itself = match(*control, new_file);
        // Written as i + 1 < size so that an empty result could not wrap around, as size() - 1
        // would.
        for (std::size_t i = 0; i + 1 < itself.size(); ++i) {
            ASSERT_NE(itself[i], k_not_found) << "block " << i;
        }
    }
}

TEST(BlockMatcher, FindsRepeatedBlocksAndNothingInAnUnrelatedSeed) {
    TempDir dir;
    // Four equal blocks and a fifth: two copies in the seed serve all four
    // (zsyncmake asks for matches in pairs here).
    const std::string block = random_bytes(1024, 4);
    const std::string new_file = block + block + block + block + random_bytes(1024, 5);
    const auto control = parse_control_file(zsyncmake(dir, new_file, 1024), k_any_length);
    ASSERT_TRUE(control) << control.error().message;
    // The copies start at 5000 and 6024, off the block grid. Block 3 is followed by a block the
    // seed lacks, so it can be matched only as the second of a pair.
    const std::string seed = random_bytes(5000, 6) + block + block + random_bytes(5000, 7);
    const auto found = match(*control, seed);
    ASSERT_EQ(found.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(found[i], k_not_found) << "block " << i;
        // Compared as a bool, so a failure does not print a kilobyte of raw bytes.
        EXPECT_TRUE(seed.substr(found[i], 1024) == block) << "block " << i;
    }
    EXPECT_EQ(found[4], k_not_found);

    const auto unrelated = match(*control, random_bytes(200000, 8));
    for (const std::uint64_t offset : unrelated) EXPECT_EQ(offset, k_not_found);
}

TEST(RangePlan, JoinsNeighboursAndBoundsTheRequests) {
    // Built by hand with the block size, length and number of blocks alone; the checksums stay at
    // their defaults.
    ControlFile control;
    control.block_size = 100;
    control.length = 950;  // ten blocks, the last of 50 bytes
    control.blocks.resize(10);
    constexpr std::uint64_t k_x = k_not_found;
    // Ranges are a start and a length. In the narrowest gap case blocks 0, 2, 5 and 9 are missing,
    // which makes four ranges with gaps of 100, 200 and 300 bytes. Three are allowed, so the gap
    // of 100 is bridged and {0, 100} and {200, 100} become {0, 300}, fetching block 1 again
    // although the seed holds it. With equal gaps, going from five ranges to three bridges the
    // first two and gives {0, 500}.
    const struct {
        const char* what;
        // One entry per block. Any value but k_x means found, and 0 is a valid seed offset.
        std::vector<std::uint64_t> found;
        std::size_t max_ranges;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"all found", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, {}},
        {"none found", {k_x, k_x, k_x, k_x, k_x, k_x, k_x, k_x, k_x, k_x}, 4, {{0, 950}}},
        {"neighbours joined, the short last block",
         {k_x, k_x, 0, 0, k_x, 0, 0, 0, k_x, k_x},
         4,
         {{0, 200}, {400, 100}, {800, 150}}},
        {"the narrowest gap bridged first",
         {k_x, 0, k_x, 0, 0, k_x, 0, 0, 0, k_x},
         3,
         {{0, 300}, {500, 100}, {900, 50}}},
        {"down to one request", {k_x, 0, k_x, 0, 0, k_x, 0, 0, 0, k_x}, 1, {{0, 950}}},
        {"equal gaps bridged from the front",
         {k_x, 0, k_x, 0, k_x, 0, k_x, 0, k_x, 0},
         3,
         {{0, 500}, {600, 100}, {800, 100}}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(missing_ranges(control, item.found, item.max_ranges), item.ranges) << item.what;
    }
}

}  // namespace
}  // namespace velto::updates::delta
