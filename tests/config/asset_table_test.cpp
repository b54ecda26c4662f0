/*
 * Checks lookups in the built-in asset table and in small tables made from hand-built entries. An
 * entry is stored Brotli-compressed and handed out decompressed, and one that does not decompress
 * cleanly is reported as absent, not as partial data.
 */
#include <gtest/gtest.h>

#include "brotli_fixture.h"
#include "config/asset_table.h"
#include "source_files.h"

namespace velto::config {
namespace {

using test::as_text;

TEST(BuiltinAssetTable, HoldsExactlyTheStartPage) {
    const AssetTable& table = AssetTable::builtin();
    EXPECT_EQ(table.keys(), std::vector<std::string>{"/index.html"});
    const std::string page = test::read_source_file("ui/index.html");
    ASSERT_FALSE(page.empty());
    // One leading slash may be left out of a key.
    for (std::string_view key : {"/index.html", "index.html"}) {
        auto bytes = table.get(key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(as_text(*bytes), page) << key;
    }
    // Lookup is otherwise exact: no default page for "" or "/", no folding of case or of double
    // slashes.
    for (std::string_view key :
         {"", "/", "index", "/index.htm", "//index.html", "/INDEX.HTML", "index.html/"}) {
        EXPECT_FALSE(table.get(key).has_value()) << key;
    }
}

TEST(AssetTable, DamagedEntriesCountAsMissing) {
    const std::string text = "<!doctype html><p>fine</p>\n";
    Bytes good = test::brotli_compress(text);
    // Makes sure there is enough data for the cut and the flips below to damage.
    ASSERT_GT(good.size(), 4u);
    Bytes truncated(good.begin(), good.end() - 2);
    // A whole stream followed by one extra byte: the stream must end exactly where the entry does.
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes flipped = good;
    for (std::size_t i = 0; i < flipped.size(); i += 2) flipped[i] ^= 0xA5;

    test::AssetStore store;
    store.add_raw("/good", good)
        .add_raw("/truncated", truncated)
        .add_raw("/trailing", trailing)
        .add_raw("/flipped", flipped)
        .add_raw("/empty", {})
        .add_raw("/plain", Bytes(text.begin(), text.end()));
    // The table refers to the store's keys and bytes, so the store has to outlive it.
    const AssetTable table = store.table();

    auto found = table.get("good");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(as_text(*found), text);
    for (std::string_view key : {"/truncated", "/trailing", "/flipped", "/empty", "/plain"}) {
        EXPECT_FALSE(table.get(key).has_value()) << key;
    }
}

TEST(AssetTable, LargeEntriesDecompressWhole) {
    // Far larger than the decoder's output window, so the output comes out
    // in many pieces.
    std::string text;
    // Grows to at least 6 MiB. The multiplication varies the numbers (0, 7919, 15838), so pieces
    // lost or swapped would show.
    for (std::uint64_t i = 0; text.size() < (6u << 20); ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + "\n";
    test::AssetStore store;
    store.add("/big.txt", text);
    auto found = store.table().get("/big.txt");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(as_text(*found) == text);
}

}  // namespace
}  // namespace velto::config
