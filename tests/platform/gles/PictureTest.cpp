/*
 * Checks that Picture's PNG writer and reader agree, that the reader turns the PNG formats tried
 * here into 8-bit RGBA, and that bad input is refused with a log line. Pictures reach the reader
 * by three routes: through writePNG, through libpng directly from a RawPNG description, and as the
 * bytes of a good file damaged on purpose. Tests that touch files make their own TempDir and so
 * share no state. Where a log line is checked, the LogCapture must exist before the call that logs
 * it.
 */
#include "platform/gles/Picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "support/TestSupport.h"

namespace picture_test_cpp {

using platform::Picture;
using RGBA = platform::Picture::RGBA;

namespace {

// A PNG in a given colour type and bit depth, its rows already packed the way
// the format stores them.
struct RawPNG {
    int width = 0;
    int height = 0;
    int bitDepth = 8;
    int colorType = PNG_COLOR_TYPE_RGBA;
    bool interlaced = false;
    std::vector<std::uint8_t> rows;  // height rows of equal length
    std::vector<png_color> palette;
    std::vector<png_byte> transparency;  // palette alpha values
    // Selects the single-colour form of transparency: pixels equal to keyColor become transparent.
    // It is separate from the per-entry alpha values in transparency.
    bool colorKey = false;
    png_color_16 keyColor{};
};

// Sets the fields that the formats have in common; palette, transparency and colour key stay empty
// for the caller to fill in.
RawPNG makeRaw(int width, int height, int bitDepth, int colorType, bool interlaced, std::vector<std::uint8_t> rows) {
    RawPNG raw;
    raw.width = width;
    raw.height = height;
    raw.bitDepth = bitDepth;
    raw.colorType = colorType;
    raw.interlaced = interlaced;
    raw.rows = std::move(rows);
    return raw;
}

// Writes `raw` with libpng directly, so the reader meets files it did not
// write itself. Only trivially destructible state changes after setjmp.
bool writeRaw(const std::string& path, const RawPNG& raw) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Derived rather than computed from the format, so rows must hold whole rows and height must
    // not be 0. The 5 by 5 interlaced case has 100 bytes and gets a stride of 20.
    const std::size_t stride = raw.rows.size() / static_cast<std::size_t>(raw.height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < raw.height; ++y)
        rows.push_back(const_cast<png_bytep>(raw.rows.data()) + stride * static_cast<std::size_t>(y));
    // Returns 0 when first called; a libpng error in any later call jumps back here with a nonzero
    // value. A partly written file stays on disk in that case.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(raw.width), static_cast<png_uint_32>(raw.height), raw.bitDepth,
                 raw.colorType, raw.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency belong to the header chunks, so they have to be set before
    // png_write_info writes those out.
    if (!raw.palette.empty()) png_set_PLTE(png, info, raw.palette.data(), static_cast<int>(raw.palette.size()));
    if (!raw.transparency.empty())
        png_set_tRNS(png, info, raw.transparency.data(), static_cast<int>(raw.transparency.size()), nullptr);
    if (raw.colorKey) png_set_tRNS(png, info, nullptr, 0, &raw.keyColor);
    png_write_info(png, info);
    // Makes the Adam7 passes itself when interlacing is set, so the rows are given whole and in
    // plain top-to-bottom order.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes what is still buffered, so a failure here means an incomplete file and
    // counts as a failed write.
    return std::fclose(file) == 0;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // Truncation matters where a path is reused: a shorter content must not keep the tail of the
    // one before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Channels depend on x and y in different ways, so swapped axes or channels show up. Values wrap
// at 256: x = 16 gives 272, stored as 16. Only the pixel at 0,0 has alpha 255, so a larger frame
// is not opaque.
Picture gradientFrame(int width, int height) {
    Picture frame;
    frame.width = width;
    frame.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            frame.pixels.push_back(static_cast<std::uint8_t>(x * 17));
            frame.pixels.push_back(static_cast<std::uint8_t>(y * 29));
            frame.pixels.push_back(static_cast<std::uint8_t>(x * y));
            frame.pixels.push_back(static_cast<std::uint8_t>(255 - x - y));  // straight alpha, never premultiplied
        }
    return frame;
}

}  // namespace

TEST(PictureTest, PNGRoundTripKeepsEveryByte) {
    knot_test::TempDir dir;
    const Picture frame = gradientFrame(13, 7);
    ASSERT_TRUE(frame.writePNG(dir.file("gradient.png")));
    std::optional<Picture> read = Picture::readPNG(dir.file("gradient.png"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 13);
    EXPECT_EQ(read->height, 7);
    EXPECT_EQ(read->pixels, frame.pixels);
    EXPECT_FALSE(read->opaque);
    EXPECT_EQ(read->pixel(12, 6), frame.pixel(12, 6));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PictureTest, WritingReplacesAnExistingFileWhole) {
    knot_test::TempDir dir;
    const std::string path = dir.file("shot.png");
    ASSERT_TRUE(gradientFrame(20, 20).writePNG(path));
    // The second picture has 24 bytes of pixels against 1600 in the first, so reading back the old
    // content would fail the checks below.
    ASSERT_TRUE(gradientFrame(3, 2).writePNG(path));
    std::optional<Picture> read = Picture::readPNG(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 3);
    EXPECT_EQ(read->pixels, gradientFrame(3, 2).pixels);
}

// Two of the cases aim at a file that already exists, so a refused write must also leave that file
// as it was.
TEST(PictureTest, WriteFailuresLeaveNothingBehind) {
    knot_test::TempDir dir;
    const std::string existing = dir.file("keep.png");
    ASSERT_TRUE(gradientFrame(4, 4).writePNG(existing));
    const auto before = fileBytes(existing);

    Picture inconsistent = gradientFrame(4, 4);
    // Leaves 63 bytes where 4 by 4 pixels of 4 bytes need 64.
    inconsistent.pixels.pop_back();
    Picture empty;
    struct Case {
        const char* name;
        const Picture* frame;
        std::string path;
    };
    const Case cases[] = {
        {"pixels do not match the size", &inconsistent, existing},
        {"empty frame", &empty, existing},
        {"missing folder", nullptr, dir.file("no/such/folder/x.png")},  // a good frame
    };
    const Picture good = gradientFrame(2, 2);
    for (const Case& c : cases) {
        platform::LogCapture log;
        // A null frame stands for the good one, so in that case only the path can be the cause of
        // the failure.
        const Picture& frame = c.frame ? *c.frame : good;
        EXPECT_FALSE(frame.writePNG(c.path)) << c.name;
        EXPECT_TRUE(log.contains("PNG: cannot write")) << c.name;
    }
    EXPECT_EQ(fileBytes(existing), before);
    // A count of 1 also shows that the missing folders were not created on the way.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PictureTest, ReadsEveryColourTypeAsRGBA8) {
    struct Case {
        const char* name;
        RawPNG raw;
        std::vector<RGBA> expected;  // row by row
        // True for just those cases whose expected pixels all have alpha 255.
        bool opaque;
    };
    RawPNG grey8 = makeRaw(3, 1, 8, PNG_COLOR_TYPE_GRAY, false, {0, 128, 255});
    // The highest bit is the leftmost pixel, and a set bit widens to 255: white, black, white,
    // then five black.
    RawPNG grey1 = makeRaw(8, 1, 1, PNG_COLOR_TYPE_GRAY, false, {0b10100000});
    RawPNG greyAlpha = makeRaw(2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {100, 50, 7, 255});
    RawPNG palette8 = makeRaw(2, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {0, 1});
    palette8.palette = {{255, 0, 0}, {0, 255, 0}};
    // Alpha by palette index: entry 0 is opaque, entry 1 fully transparent. The transparent pixel
    // must still keep its green.
    palette8.transparency = {255, 0};
    // The high half of a byte comes first, so 0x21 is index 2, then 1. The third pixel is the high
    // half of the second byte, whose low half is padding.
    RawPNG palette4 = makeRaw(3, 1, 4, PNG_COLOR_TYPE_PALETTE, false, {0x21, 0x00});
    palette4.palette = {{1, 2, 3}, {40, 50, 60}, {200, 210, 220}};
    // Samples are two bytes, high byte first. 0x1234 is 4660, and 4660 / 257 is about 18.1, hence
    // the 18 expected below.
    RawPNG rgb16 = makeRaw(2, 1, 16, PNG_COLOR_TYPE_RGB, false,
                           {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00, 0x12, 0x34, 0x00, 0xFF, 0xFF, 0x00});
    RawPNG rgba16 = makeRaw(1, 1, 16, PNG_COLOR_TYPE_RGBA, false, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80});
    RawPNG keyed = makeRaw(2, 1, 8, PNG_COLOR_TYPE_RGB, false, {1, 2, 3, 4, 5, 6});
    keyed.colorKey = true;
    keyed.keyColor.red = 1;
    keyed.keyColor.green = 2;
    keyed.keyColor.blue = 3;
    RawPNG interlaced = makeRaw(5, 5, 8, PNG_COLOR_TYPE_RGBA, true, {});
    std::vector<RGBA> interlacedPixels;
    // Pixels differ from one another, so one put in the wrong place after deinterlacing is
    // noticed. For i = 24 the pixel is 240, 15, 7, 24.
    for (int i = 0; i < 25; ++i) {
        const auto v = static_cast<std::uint8_t>(i * 10);
        interlaced.rows.insert(interlaced.rows.end(),
                               {v, static_cast<std::uint8_t>(255 - v), 7, static_cast<std::uint8_t>(i)});
        interlacedPixels.push_back({v, static_cast<std::uint8_t>(255 - v), 7, static_cast<std::uint8_t>(i)});
    }

    const Case cases[] = {
        {"grey, 8 bits", grey8, {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}}, true},
        {"grey, 1 bit",
         grey1,
         {{255, 255, 255, 255},
          {0, 0, 0, 255},
          {255, 255, 255, 255},
          {0, 0, 0, 255},
          {0, 0, 0, 255},
          {0, 0, 0, 255},
          {0, 0, 0, 255},
          {0, 0, 0, 255}},
         true},
        {"grey and alpha", greyAlpha, {{100, 100, 100, 50}, {7, 7, 7, 255}}, false},
        {"palette with transparency", palette8, {{255, 0, 0, 255}, {0, 255, 0, 0}}, false},
        {"palette, 4 bits", palette4, {{200, 210, 220, 255}, {40, 50, 60, 255}, {1, 2, 3, 255}}, true},
        // Scaled with rounding (v / 257), not truncated: 0x00FF gives 1, 0xFF00 254.
        {"RGB, 16 bits", rgb16, {{255, 128, 0, 255}, {18, 1, 254, 255}}, true},
        {"RGBA, 16 bits", rgba16, {{0, 255, 0, 128}}, false},
        {"RGB with a colour key", keyed, {{1, 2, 3, 0}, {4, 5, 6, 255}}, false},
        {"interlaced", interlaced, interlacedPixels, false},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("case.png");
        ASSERT_TRUE(writeRaw(path, c.raw)) << c.name;
        std::optional<Picture> frame = Picture::readPNG(path);
        ASSERT_TRUE(frame) << c.name;
        // Sizes are asserted before the pixel loop because the loop indexes the expected pixels by
        // the size that was read.
        ASSERT_EQ(frame->width, c.raw.width) << c.name;
        ASSERT_EQ(frame->height, c.raw.height) << c.name;
        EXPECT_EQ(frame->opaque, c.opaque) << c.name;
        for (int i = 0; i < frame->width * frame->height; ++i) {
            // Turns the running index into column and row: in the 5 wide picture, 7 is column 2 of
            // row 1.
            const RGBA got = frame->pixel(i % frame->width, i / frame->width);
            const RGBA& want = c.expected[static_cast<std::size_t>(i)];
            EXPECT_EQ(got, want) << c.name << " pixel " << i << ": got " << int(got.r) << "," << int(got.g) << ","
                                 << int(got.b) << "," << int(got.a);
        }
    }
}

TEST(PictureTest, MalformedFilesGiveNothingAndALogLine) {
    knot_test::TempDir dir;
    const std::string good = dir.file("good.png");
    ASSERT_TRUE(gradientFrame(40, 40).writePNG(good));
    const std::vector<std::uint8_t> bytes = fileBytes(good);
    // Guarantees that the offsets used below exist: the header edits reach byte 32, and the
    // damaged byte 20 from the end lies beyond them.
    ASSERT_GT(bytes.size(), 60u);

    // IHDR starts at byte 8: length, "IHDR", width, height, ...; its CRC
    // covers the type and data (17 bytes) and follows at byte 29.
    auto withSize = [&](std::uint32_t width, std::uint32_t height) {
        std::vector<std::uint8_t> b = bytes;
        for (int i = 0; i < 4; ++i) {
            // PNG stores numbers high byte first: 100000 is 0x000186A0 and becomes 00 01 86 A0.
            b[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
            b[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
        }
        // Recomputed so that the file is refused for its size and not for a wrong header checksum.
        const uLong crc = crc32(crc32(0, nullptr, 0), b.data() + 12, 17);
        for (int i = 0; i < 4; ++i)
            b[29 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        return b;
    };
    // Half of more than 60 bytes still includes the 8-byte signature, so the failure comes while
    // reading on, not from the signature check.
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    std::vector<std::uint8_t> badCrc = bytes;
    // The file ends in a 4-byte chunk checksum and the 12-byte end chunk, so 20 bytes back is
    // still data.
    badCrc[bytes.size() - 20] ^= 0x5A;  // inside the image data
    std::vector<std::uint8_t> signatureOnly(bytes.begin(), bytes.begin() + 8);
    const std::string text = "this is not an image at all";

    struct Case {
        const char* name;
        std::vector<std::uint8_t> content;
        const char* logged;
    };
    // The two size cases differ on purpose: 100000 by 2 is just 200000 pixels and fails on width,
    // while 10000 by 10000 is 100 million pixels and gets its own message.
    const Case cases[] = {
        {"text", {text.begin(), text.end()}, "not a PNG file"},
        {"empty", {}, "not a PNG file"},
        {"signature only", signatureOnly, "cannot read"},
        {"truncated", truncated, "cannot read"},
        {"damaged image data", badCrc, "cannot read"},
        {"wider than allowed", withSize(100000, 2), "cannot read"},
        {"too many pixels", withSize(10000, 10000), "too large"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("bad.png");
        putBytes(path, c.content);
        platform::LogCapture log;
        EXPECT_FALSE(Picture::readPNG(path)) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << testing::PrintToString(log.lines());
    }
    platform::LogCapture log;
    EXPECT_FALSE(Picture::readPNG(dir.file("missing.png")));
    EXPECT_TRUE(log.contains("missing.png"));
}

TEST(PictureTest, PixelOutsideTheFrameAsserts) {
    const Picture frame = gradientFrame(3, 2);
    // Traced from gradientFrame: 2 * 17, 1 * 29, 2 * 1 and 255 - 2 - 1. It is also the last valid
    // pixel.
    EXPECT_EQ(frame.pixel(2, 1), (RGBA{34, 29, 2, 252}));
    platform::LogCapture log;  // keeps the assertion lines out of the test output
    // One step past each of the four edges. Column 3 of row 0 would be index 3 of the 6 stored
    // pixels, so a check of the index alone would miss it.
    for (auto [x, y] : {std::pair{3, 0}, {0, 2}, {-1, 0}, {0, -1}}) {
        try {
            frame.pixel(x, y);
            ADD_FAILURE() << "no assertion for " << x << "," << y;
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
        }
    }
}

}  // namespace picture_test_cpp
