// The statistics digit sheets: exact lengths, PNG structure, sizes, and
// where each digit sits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "knot2d/knFPSImages.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"

namespace kn_fps_images_test_cpp {

namespace {

// The chunk types of a PNG, in order.
std::vector<std::string> chunks(const std::uint8_t* png, std::size_t length) {
    std::vector<std::string> types;
    std::size_t at = 8;
    while (at + 8 <= length) {
        const std::uint32_t size = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(png + at + 4), 4);
        at += 12 + size;
    }
    EXPECT_EQ(at, length) << "nothing follows the last chunk";
    return types;
}

// Whether any pixel of column range [x0, x1) and row range [y0, y1) has ink.
bool inked(const platform::Image* image, int x0, int x1, int y0, int y1) {
    const std::vector<std::uint8_t>& px = image->pixels();
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (px[(static_cast<std::size_t>(y) * image->width() + x) * 4 + 3] > 0) return true;
    return false;
}

TEST(knFPSImagesTest, SheetsOfTheGivenLengthsAndSizes) {
    platform::AutoreleasePool pool;
    struct Case {
        const std::uint8_t* data;
        std::uint32_t length;
        std::uint32_t expectedLength;
        int width, height, cell;
    };
    for (Case c : {Case{knFPSImages(), knFPSImagesLength(), 6953, 256, 32, 12},
                   {knFPSImagesHD(), knFPSImagesHDLength(), 23443, 512, 64, 24},
                   {knFPSImagesIPadHD(), knFPSImagesIPadHDLength(), 23443, 512, 64, 24}}) {
        EXPECT_EQ(c.length, c.expectedLength);
        ASSERT_EQ(std::memcmp(c.data, "\x89PNG\r\n\x1a\n", 8), 0);
        EXPECT_EQ(chunks(c.data, c.length),
                  (std::vector<std::string>{"IHDR", "bKGD", "pHYs", "tIME", "tEXt", "IDAT", "IEND"}));
        platform::Image* image = platform::Image::imageWithData(c.data, c.length);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        // Twelve cells from the left, ".", "/", "0" .. "9", each inked in its
        // lower half only; nothing to their right.
        for (int cell = 0; cell < 12; ++cell) {
            EXPECT_TRUE(inked(image, cell * c.cell, (cell + 1) * c.cell, c.height / 2, c.height)) << cell;
            EXPECT_FALSE(inked(image, cell * c.cell, (cell + 1) * c.cell, 0, c.height / 3)) << cell;
        }
        EXPECT_FALSE(inked(image, 12 * c.cell, c.width, 0, c.height));
    }
    // The tablet sheet is the retina phone's, byte for byte.
    EXPECT_EQ(std::memcmp(knFPSImagesHD(), knFPSImagesIPadHD(), knFPSImagesHDLength()), 0);
}

}  // namespace

}  // namespace kn_fps_images_test_cpp
