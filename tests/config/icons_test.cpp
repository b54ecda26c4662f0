/*
 * Checks the icon files in the source tree and the window icon decoded from one of them. The
 * window icon is compared row by row with what gdk-pixbuf reads from the same PNG, the PNG files
 * are judged by their header bytes, and the icns and ico containers by their signatures, lengths
 * and entries. Size assertions come before the raw indexing that relies on them.
 */
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "config/builtin_context.h"
#include "source_files.h"

namespace velto::config {
namespace {

// Shifts in one byte at a time, most significant first: 00 00 01 00 gives 256. The unsigned cast
// stops bytes from 0x80 up from being sign-extended, and at() throws if the four bytes run past
// the end.
std::uint32_t big_endian_32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

TEST(WindowIcon, IsTheDecodedSmallIcon) {
    auto context = make_builtin_context();
    ASSERT_TRUE(context.has_value());
    const WindowIcon& icon = (*context)->window_icon;
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);

    // An independent decoder reads the same file; the pixels must agree
    // exactly, rows top to bottom, straight (not premultiplied) alpha.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_file(test::source_path("icons/32x32.png").c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int row = 0; row < 32; ++row) {
        // A row is 32 * 4 = 128 bytes. The icon's rows are packed, while the pixbuf may pad its
        // own, so that side advances by the row stride and the padding is left out of the
        // comparison.
        EXPECT_EQ(std::memcmp(icon.rgba.data() + row * 128, pixels + row * stride, 128), 0)
            << "row " << row;
    }

    // The mark is drawn on a transparent corner and an opaque middle; a
    // decode that lost the alpha channel or flipped the image would differ.
    EXPECT_EQ(icon.rgba[3], 0);
    // Alpha of row 16, column 16, at byte (16 * 32 + 16) * 4 + 3 = 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(IconFiles, ArePngImagesOfTheNamedSizes) {
    struct Case {
        const char* path;
        std::uint32_t edge;
    };
    // The @2x name gives the logical size, so its pixel edge is 2 * 128 = 256.
    const Case cases[] = {
        {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
    for (const Case& c : cases) {
        const std::string png = test::read_source_file(c.path);
        // 8 signature bytes and the 25-byte IHDR chunk make 33, which covers the fixed offsets
        // read below.
        ASSERT_GE(png.size(), 33u) << c.path;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8)) << c.path;
        EXPECT_EQ(png.substr(12, 4), "IHDR") << c.path;
        EXPECT_EQ(big_endian_32(png, 16), c.edge) << c.path;
        EXPECT_EQ(big_endian_32(png, 20), c.edge) << c.path;
        EXPECT_EQ(png[24], 8) << c.path << ": bits per channel";
        EXPECT_EQ(png[25], 6) << c.path << ": colour type RGBA";
    }
}

TEST(IconFiles, ContainersHoldTheirImages) {
    const std::string icns = test::read_source_file("icons/icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // The length in the header counts the whole file, these 8 bytes included, so a truncated file
    // fails here.
    EXPECT_EQ(big_endian_32(icns, 4), icns.size());

    // gdk-pixbuf reads the Apple container and picks its largest image.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) largest =
        gdk_pixbuf_new_from_file(test::source_path("icons/icon.icns").c_str(), &error);
    ASSERT_NE(largest, nullptr) << (error ? error->message : "");
    EXPECT_GE(gdk_pixbuf_get_width(largest), 256);

    const std::string ico = test::read_source_file("icons/icon.ico");
    ASSERT_GE(ico.size(), 6u);
    // The length 4 is spelled out because the literal starts with a NUL, where a plain conversion
    // would stop.
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
    const std::size_t count =
        static_cast<unsigned char>(ico[4]) | static_cast<unsigned char>(ico[5]) << 8;
    ASSERT_GE(count, 3u);
    // The directory has 16 bytes per entry after a 6-byte header: 3 entries need 54 bytes.
    ASSERT_GE(ico.size(), 6 + 16 * count);
    bool has_32 = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        auto little = [&](std::size_t at) {
            return std::uint32_t(static_cast<unsigned char>(ico[at])) |
                   std::uint32_t(static_cast<unsigned char>(ico[at + 1])) << 8 |
                   std::uint32_t(static_cast<unsigned char>(ico[at + 2])) << 16 |
                   std::uint32_t(static_cast<unsigned char>(ico[at + 3])) << 24;
        };
        const std::uint32_t size = little(entry + 8);
        const std::uint32_t offset = little(entry + 12);
        // Added in 64 bits, since a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would become 0x10 and
        // pass.
        ASSERT_LE(std::uint64_t(offset) + size, ico.size()) << "entry " << i;
        EXPECT_EQ(ico.substr(offset, 8), std::string("\x89PNG\r\n\x1A\n", 8)) << "entry " << i;
        has_32 = has_32 || static_cast<unsigned char>(ico[entry]) == 32;
    }
    EXPECT_TRUE(has_32);
}

}  // namespace
}  // namespace velto::config
