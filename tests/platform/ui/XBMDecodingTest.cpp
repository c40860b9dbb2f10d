#include "platform/ui/XBMDecoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"
#include "support/TestSupport.h"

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

}  // namespace xbm_decoding_test_cpp
