#include "platform/ui/GIFDecoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "support/TestSupport.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace gif_decoding_test_cpp {

using namespace platform;
namespace pf = picture_families;
using pf::Bytes;

namespace {

constexpr std::uint8_t kTableStart = 13;  // the global colour table, after the screen's descriptor

// The colour `index` of a GIF made by pf::gifOf (its global table).
std::uint32_t colourOf(const Bytes& gif, std::uint8_t index) {
    const std::uint8_t* c = gif.data() + kTableStart + 3 * index;
    return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | 0xFF000000u;
}

std::uint32_t pixelAt(const Image& image, int x, int y) {
    const std::uint8_t* p = image.pixels().data() + (static_cast<std::size_t>(y) * image.width() + x) * 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Ref<Image> decode(const Bytes& gif) {
    LogCapture quiet;
    return decodeGIFFirstFrame(gif.data(), gif.size(), 1.0);
}

// Where the frame's descriptor of a pf::gifOf GIF of 2^`bits` colours lies.
std::size_t descriptorOf(int bits) { return kTableStart + 3 * (std::size_t{1} << bits); }

// `gif` with a graphic control extension before its frame, naming
// `transparent` its transparent colour.
Bytes withTransparent(Bytes gif, int bits, std::uint8_t transparent) {
    const Bytes control = {0x21, 0xF9, 4, 1, 0, 0, transparent, 0};
    gif.insert(gif.begin() + static_cast<std::ptrdiff_t>(descriptorOf(bits)), control.begin(), control.end());
    return gif;
}

}  // namespace

// The first frame's pixels come out as its colour table says, however its
// data was written: compressed as an ordinary encoder writes it, or with
// short codes, or interlaced (its rows in four passes).
TEST(GIFDecoding, TheFirstFrameDecodesToItsColours) {
    constexpr int kWidth = 67, kHeight = 45;
    const Bytes noise = pf::noise(kWidth * kHeight, 5);
    Bytes four = noise;
    for (std::uint8_t& i : four) i &= 3;
    // The rows of an interlaced frame, in the order its data holds them.
    Bytes interlaced;
    for (int pass = 0; pass < 4; ++pass) {
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int y = kStart[pass]; y < kHeight; y += kStep[pass])
            interlaced.insert(interlaced.end(), noise.begin() + y * kWidth, noise.begin() + (y + 1) * kWidth);
    }
    Bytes interlacedGif = pf::gifOf(kWidth, kHeight, pf::gifCompressed(interlaced, 8), 8);
    interlacedGif[descriptorOf(8) + 9] |= 0x40;
    struct Case {
        const char* name;
        Bytes gif;
        const Bytes& indices;
    };
    const Case cases[] = {
        {"compressed, 256 colours", pf::gifOf(kWidth, kHeight, pf::gifCompressed(noise, 8), 8), noise},
        {"short codes, 4 colours", pf::gifOf(kWidth, kHeight, pf::gifLiterals(four, 2, 2), 2), four},
        {"compressed, 4 colours", pf::gifOf(kWidth, kHeight, pf::gifCompressed(four, 2), 2), four},
        {"interlaced", interlacedGif, noise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Image> image = decode(c.gif);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width(), kWidth);
        ASSERT_EQ(image->height(), kHeight);
        EXPECT_EQ(image->alphaInfo(), ImageAlphaInfo::None);
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                wrong += pixelAt(*image, x, y) != colourOf(c.gif, c.indices[static_cast<std::size_t>(y) * kWidth + x]);
        EXPECT_EQ(wrong, 0);
    }
}

// The canvas: a frame that covers part of the screen leaves the rest
// transparent, one that reaches past the screen widens it, and the colour a
// graphic control names transparent is transparent.
TEST(GIFDecoding, TheCanvasIsTheScreenAndTheFrameOverTransparency) {
    const Bytes indices(4 * 3, 1);
    auto placed = [&](int screenWidth, int screenHeight, int left, int top) {
        Bytes gif = pf::gifOf(4, 3, pf::gifCompressed(indices, 2), 2);
        pf::putLittle(gif, 6, static_cast<std::uint32_t>(screenWidth), 2);
        pf::putLittle(gif, 8, static_cast<std::uint32_t>(screenHeight), 2);
        pf::putLittle(gif, descriptorOf(2) + 1, static_cast<std::uint32_t>(left), 2);
        pf::putLittle(gif, descriptorOf(2) + 3, static_cast<std::uint32_t>(top), 2);
        return gif;
    };
    struct Case {
        const char* name;
        Bytes gif;
        int width, height;
        int left, top;  // where the frame's 4 x 3 pixels are
        bool transparentFrame;
    };
    const Case cases[] = {
        {"over its whole screen", placed(4, 3, 0, 0), 4, 3, 0, 0, false},
        {"in a larger screen", placed(10, 8, 5, 4), 10, 8, 5, 4, false},
        {"reaching past its screen", placed(6, 2, 3, 1), 7, 4, 3, 1, false},
        {"its colour transparent", withTransparent(placed(4, 3, 0, 0), 2, 1), 4, 3, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Image> image = decode(c.gif);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width(), c.width);
        ASSERT_EQ(image->height(), c.height);
        const bool covered = c.width == 4 && c.height == 3;
        EXPECT_EQ(image->alphaInfo(), covered && !c.transparentFrame ? ImageAlphaInfo::None : ImageAlphaInfo::Last);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const bool inFrame = x >= c.left && x < c.left + 4 && y >= c.top && y < c.top + 3;
                const std::uint32_t expected = inFrame && !c.transparentFrame ? colourOf(c.gif, 1) : 0;
                EXPECT_EQ(pixelAt(*image, x, y), expected) << x << ", " << y;
            }
    }
}

// Nothing after the first frame is read: a second frame whose codes no
// decoder takes leaves the first one's picture as it is. A first frame
// whose data ends before its pixels, that has no colour table, or whose
// canvas is past the caller's limits is refused, with a log line.
TEST(GIFDecoding, OnlyTheFirstFrameIsReadAndAFrameThatEndsEarlyIsRefused) {
    const Bytes indices = pf::noise(16 * 16, 9);
    const Bytes good = pf::gifOf(16, 16, pf::gifCompressed(indices, 8), 8);
    // A second frame after the first: its codes past any table.
    Bytes twoFrames(good.begin(), good.end() - 1);
    const Bytes second = {0x2C, 0, 0, 0, 0, 16, 0, 16, 0, 0, 8, 3, 0xFF, 0xFF, 0xFF, 0, 0x3B};
    twoFrames.insert(twoFrames.end(), second.begin(), second.end());
    // The end code after a single pixel of 256.
    const Bytes early = pf::gifOf(16, 16, pf::gifLiterals(Bytes(1, 0), 8, 250), 8);
    // No global table, and none of its own.
    Bytes noTable = pf::gifOf(16, 16, pf::gifCompressed(indices, 8), 8);
    noTable[10] &= 0x7F;
    noTable.erase(noTable.begin() + kTableStart, noTable.begin() + kTableStart + 768);
    struct Case {
        const char* name;
        Bytes gif;
        ImageLimits limits;
        bool decodes;
    };
    const Case cases[] = {
        {"one frame", good, {}, true},
        {"a second frame no decoder takes", twoFrames, {}, true},
        {"its data ends at its first pixel", early, {}, false},
        {"without colours", noTable, {}, false},
        {"at the caller's limit", good, {.maxSide = 16}, true},
        {"past the caller's limit", good, {.maxSide = 15}, false},
        {"no GIF at all", Bytes{'G', 'I', 'F', '8'}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Ref<Image> image = decodeGIFFirstFrame(c.gif.data(), c.gif.size(), 1.0, c.limits);
        ASSERT_EQ(image != nullptr, c.decodes);
        if (!image) {
            EXPECT_FALSE(log.lines().empty());
            continue;
        }
        int wrong = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) wrong += pixelAt(*image, x, y) != colourOf(c.gif, indices[y * 16 + x]);
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace gif_decoding_test_cpp
