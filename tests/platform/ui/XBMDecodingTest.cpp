#include "platform/ui/XBMDecoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/ui/PixbufDecoding.h"
#include "support/TestSupport.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace xbm_decoding_test_cpp {

using namespace platform;

namespace {

constexpr std::uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

std::uint32_t pixelAt(const Image& image, int x, int y) {
    const std::uint8_t* p = image.pixels().data() + (static_cast<std::size_t>(y) * image.width() + x) * 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Ref<Image> decode(const std::string& text, const ImageLimits& limits = {}) {
    LogCapture quiet;
    return decodeXBM(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 1.0, limits);
}

// The picture's rows as text, '#' for black and '.' for white.
std::string rowsOf(const Image& image) {
    std::string rows;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) rows += pixelAt(image, x, y) == kBlack ? '#' : '.';
        rows += '\n';
    }
    return rows;
}

}  // namespace

// Bits are read from the least significant up, left to right, each row
// starting a new value; set bits are black. The same picture written as
// bytes, as the older 16-bit values, with comments, hot spots and decimal
// values, reads the same.
TEST(XBMDecoding, BitsBecomeBlackPixelsLeftToRight) {
    const std::string expected =
        "#.........#\n"
        ".#######...\n"
        "...........\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"bytes",
         "#define a_width 11\n#define a_height 3\nstatic unsigned char a_bits[] = {\n"
         "  0x01, 0x04, 0xfe, 0x00, 0x00, 0x00};\n"},
        {"16-bit values",
         "#define a_width 11\n#define a_height 3\nstatic unsigned short a_bits[] = {\n"
         "  0x0401, 0x00fe, 0x0000};\n"},
        {"comments, a hot spot, decimal values, no line breaks",
         "/* made by hand */ #define a_width 11\n#define a_height 3\n#define a_x_hot 1\n#define a_y_hot 2\n"
         "static char a_bits[] = { 1, 4, /* the second row */ 254, 0x00,0X00,0x0 };"},
        {"more values than pixels",
         "#define a_width 11\n#define a_height 3\nstatic unsigned char a_bits[] = {\n"
         "  0x01, 0x04, 0xfe, 0x00, 0x00, 0x00, 0xff, 0xff};\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<Image> image = decode(c.text);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), 11);
        EXPECT_EQ(image->height(), 3);
        EXPECT_EQ(rowsOf(*image), expected);
        EXPECT_EQ(pixelAt(*image, 1, 0), kWhite);
    }
}

// What is no X bitmap, or one whose bits cannot fill its sides, is refused
// with a line that says why; nothing is sized from a side past the limits.
TEST(XBMDecoding, WhatCannotFillItsSidesIsRefused) {
    const std::string head = "#define a_width 9\n#define a_height 2\nstatic unsigned char a_bits[] = {";
    const struct {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"no sides", "static unsigned char a_bits[] = { 0x00 };", "no sides"},
        {"a side of 0", "#define a_width 0\n#define a_height 2\nstatic char a_bits[] = {0};", "no sides"},
        {"bits short by one value", head + "0x01, 0x00, 0x00 };", "end before its pixels"},
        {"no bits at all", "#define a_width 9\n#define a_height 2\n", "has no bits"},
        {"a byte past 0xff", head + "0x100, 0x00, 0x00, 0x00 };", "no number of its type"},
        {"a word among the bits", head + "0x01, zero, 0x00, 0x00 };", "no number of its type"},
        {"a side past the limits", "#define a_width 70000\n#define a_height 70000\nstatic char a_bits[] = {0};",
         "pass what is taken"},
        {"a side past any number",
         "#define a_width 99999999999999999999\n#define a_height 1\nstatic char a_bits[] = {0};", "no sides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_FALSE(decodeXBM(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size(), 1.0));
        EXPECT_TRUE(log.contains(c.said))
            << (log.lines().empty() ? std::string("(nothing logged)") : log.lines().back());
    }
}

// The sides are read once, one way, as the decoder reads them: by the
// size a picture from outside is checked and fitted with, and by the
// decoder. A side named in a comment, in a definition commented out or
// overridden by a later one, or written in hexadecimal, reads alike for
// both. (The check once took the first "_width" in the first 4 KB, a
// comment's too; the decoder the last definition.)
TEST(XBMDecoding, TheSidesAreReadOnceAsTheDecoderReadsThem) {
    const std::string bits = "static unsigned char a_bits[] = {\n  0x01, 0x04, 0xfe, 0x00, 0x00, 0x00};\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"sides named in a comment first",
         "/* drawn at a_width 4000 by a_height 4000 */\n#define a_width 11\n#define a_height 3\n" + bits},
        {"definitions commented out",
         "/*\n#define a_width 4000\n#define a_height 4000\n*/\n#define a_width 11\n"
         "#define a_height 3\n" +
             bits},
        {"definitions given again",
         "#define a_width 4000\n#define a_height 4000\n#define a_width 11\n"
         "#define a_height 3\n" +
             bits},
        {"sides in hexadecimal", "#define a_width 0xb\n#define a_height 0x3\n" + bits},
        {"a comment after a side", "#define a_width 11 /* a_height 4000 */\n#define a_height 3\n" + bits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
        const std::optional<XBMSides> sides = readXBMSides(bytes, c.text.size());
        ASSERT_TRUE(sides);
        EXPECT_EQ(sides->width, 11u);
        EXPECT_EQ(sides->height, 3u);
        const auto checked = pixbufPictureSize(bytes, c.text.size());
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->first, 11u);
        EXPECT_EQ(checked->second, 3u);
        Ref<Image> image = decode(c.text);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), 11);
        EXPECT_EQ(image->height(), 3);
    }
}

// Sides of 8192 x 8192 (64 MB of pixels) over ten values of bits, behind a
// comment naming a side of 8: refused from the sides and the text's length
// before the pixels are allocated, by the decoder as a picture from outside
// is decoded.
TEST(XBMDecoding, SidesTheTextCannotFillAreRefusedBeforeThePixelsAreAllocated) {
    std::string text =
        "/* a_width 8, a_height 8 */\n#define a_width 8192\n#define a_height 8192\n"
        "static unsigned char a_bits[] = {";
    for (int i = 0; i < 10; ++i) text += "0x55, ";
    text += "};\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const picture_families::Measured d = picture_families::measureInChild([&] {
        LogCapture quiet;
        return static_cast<bool>(decodeImageWithPixbuf(bytes, text.size(), 1.0));
    });
    ASSERT_TRUE(d.ended);
    EXPECT_FALSE(d.decoded);
    EXPECT_LT(d.grownBytes, std::size_t{8} << 20) << d.grownBytes / 1024 << " KB";
    LogCapture log;
    EXPECT_FALSE(decodeXBM(bytes, text.size(), 1.0));
    EXPECT_TRUE(log.contains("its bits end before its pixels do"));
}

}  // namespace xbm_decoding_test_cpp
