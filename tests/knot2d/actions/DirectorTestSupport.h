// The sprite suites' director fixture with a larger view, for the action
// suites that draw or need textured sprites, and a texture of four coloured
// quadrants that shows which part of an image was drawn.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/knot2d/SpriteTestSupport.h"

namespace knaction_test {

class DirectorTest : public knsprite_test::DirectorTest {
protected:
    platform::Size viewSize() const override { return {128, 128}; }

    // An autoreleased straight-alpha texture, its rows top first, of four
    // quadrants: red top left, green top right, blue bottom left, yellow
    // bottom right.
    static KNTexture2D* quadrantTexture(int size) {
        using RGBA = std::array<std::uint8_t, 4>;
        std::vector<std::uint8_t> pixels(std::size_t(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const bool top = y < size / 2;
                const bool left = x < size / 2;
                const RGBA c = top ? (left ? RGBA{230, 40, 40, 255} : RGBA{40, 200, 60, 255})
                                   : (left ? RGBA{40, 80, 230, 255} : RGBA{240, 220, 40, 255});
                std::copy(c.begin(), c.end(), pixels.begin() + (std::ptrdiff_t(y) * size + x) * 4);
            }
        }
        auto* texture = new KNTexture2D();
        EXPECT_TRUE(texture->initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, size, size,
                                          platform::Size{double(size), double(size)}));
        return platform::autorelease(texture);
    }
};

}  // namespace knaction_test
