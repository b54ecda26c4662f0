#include <cctype>

#include <gtest/gtest.h>

#include "config/asset_table.h"
#include "source_files.h"

namespace velto::config {
namespace {

constexpr std::string_view k_style_sheet =
    "body{background:#10201e;color:#f0f4ed;font:18px system-ui;margin:12vh "
    "auto;max-width:580px;padding:32px}"
    "h1{font-size:36px}p{line-height:1.6;color:#c3d2cd}";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) lines.push_back(text.substr(start));  // an unterminated last line
    return lines;
}

// The served page and the file it comes from are the same bytes.
std::string start_page() {
    auto bytes = AssetTable::builtin().get("/index.html");
    std::string served = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    EXPECT_EQ(served, test::read_source_file("ui/index.html"));
    return served;
}

TEST(StartPage, IsFiveLinesOf384Bytes) {
    const std::string page = start_page();
    EXPECT_EQ(page.size(), 384u);
    EXPECT_EQ(page.find('\r'), std::string::npos);
    ASSERT_TRUE(page.ends_with('\n'));
    EXPECT_EQ(lines_of(page).size(), 5u);
}

TEST(StartPage, LinesHoldTheirElements) {
    const std::vector<std::string> expected = {
        R"(<!doctype html><html lang="en"><meta charset="utf-8"><title>Velto Studio</title>)",
        "<style>" + std::string(k_style_sheet) + "</style>",
        "<h1>Velto Studio</h1><p id=\"status\">Opening your Studio\u2026</p>",
        "<p>Your settings and local records stay on this computer.</p>",
        "</html>",
    };
    EXPECT_EQ(lines_of(start_page()), expected);
}

TEST(StartPage, FollowsTheMarkupRules) {
    const std::string page = start_page();
    // The status text ends in one HORIZONTAL ELLIPSIS, not three full stops.
    EXPECT_NE(page.find("Studio\xE2\x80\xA6</p>"), std::string::npos);
    EXPECT_EQ(page.find("..."), std::string::npos);
    // "status" is the only id.
    int ids = 0;
    for (std::size_t at = page.find(" id="); at != std::string::npos;
         at = page.find(" id=", at + 1))
        ++ids;
    EXPECT_EQ(ids, 1);
    // No implied element written out, nothing that loads or runs anything,
    // and no space between the tags of a line.
    for (std::string_view absent : {"<head", "<body", "</head", "</body", "<script", "<img",
                                    "<link", "src=", "href=", "url(", "@import", "> <", "'"}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
    // Tag and attribute names (and here also the values) are lower case.
    bool in_tag = false;
    for (char c : page) {
        if (c == '<' || c == '>') in_tag = c == '<';
        EXPECT_FALSE(in_tag && std::isupper(static_cast<unsigned char>(c)))
            << "upper case inside a tag: " << c;
    }
}

}  // namespace
}  // namespace velto::config
