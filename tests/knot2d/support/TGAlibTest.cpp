/*
 * Builds TGA files byte by byte and checks what the loader makes of them: pixels, sizes, row order
 * and status codes. A case describes a header, tga() turns it and the pixel data into file bytes,
 * and the fixture's load() writes those to disk and returns the loaded image. Loaded pixels are
 * compared through pixels(), which needs an image whose status is TGA_OK. The last test leaves the
 * disk out and runs the header, data and flip steps in order on a memory stream.
 */
#include "knot2d/support/TGAlib.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace tg_alib_test_cpp {

namespace {

using Bytes = std::vector<unsigned char>;

// The constructor is not explicit, so a braced list such as {2, 1, 1, 24} converts to a header
// wherever one is wanted.
struct Header {
    Header(std::uint8_t type, std::uint16_t width, std::uint16_t height, std::uint8_t depth,
           std::uint8_t descriptor = 0, std::string id = "", std::uint16_t colorMapLength = 0)
        : type(type),
          width(width),
          height(height),
          depth(depth),
          descriptor(descriptor),
          id(std::move(id)),
          colorMapLength(colorMapLength) {}
    std::uint8_t type;
    std::uint16_t width;
    std::uint16_t height;
    std::uint8_t depth;
    std::uint8_t descriptor;  // 0x20: rows top-first
    std::string id;
    std::uint16_t colorMapLength;  // entries of 24 bits; a colour map is present when non-zero
};

// The 16-bit fields are split low byte first: a width of 40000 (0x9C40) becomes 0x40, 0x9C. The
// identification field, the colour map and the pixels follow the 18 header bytes in the order the
// format fixes.
Bytes tga(const Header& h, const Bytes& pixels) {
    const unsigned char header[18] = {std::uint8_t(h.id.size()),
                                      std::uint8_t(h.colorMapLength ? 1 : 0),
                                      h.type,
                                      0,
                                      0,
                                      std::uint8_t(h.colorMapLength & 0xFF),
                                      std::uint8_t(h.colorMapLength >> 8),
                                      std::uint8_t(h.colorMapLength ? 24 : 0),
                                      0,
                                      0,
                                      0,
                                      0,
                                      std::uint8_t(h.width & 0xFF),
                                      std::uint8_t(h.width >> 8),
                                      std::uint8_t(h.height & 0xFF),
                                      std::uint8_t(h.height >> 8),
                                      h.depth,
                                      h.descriptor};
    Bytes b(header, header + 18);
    for (char c : h.id) b.push_back(static_cast<unsigned char>(c));
    // Three bytes per entry, so 4 entries make 12. A loader that failed to step over the map would
    // return this filler as colour.
    for (int i = 0; i < h.colorMapLength * 3; ++i) b.push_back(0xEE);
    for (unsigned char p : pixels) b.push_back(p);
    return b;
}

struct Destroy {
    // unique_ptr skips its deleter for a null pointer, so tgaDestroy(nullptr) has to be tested by
    // a direct call.
    void operator()(sImageTGA* p) const { tgaDestroy(p); }
};
using Image = std::unique_ptr<sImageTGA, Destroy>;

class TGAlibTest : public ::testing::Test {
protected:
    // Failed loads are returned too, since callers look at the status. The null check is EXPECT
    // because ASSERT needs a function that returns void.
    Image load(const Bytes& file) {
        const std::string path = dir.file("image.tga");
        // The stream is a temporary that dies at the semicolon, which flushes and closes the file
        // before tgaLoad opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        Image image(tgaLoad(path.c_str()));
        EXPECT_NE(image, nullptr);
        return image;
    }
    static Bytes pixels(const sImageTGA* image) {
        const std::size_t n = std::size_t(image->width) * image->height * (image->pixelDepth / 8);
        return Bytes(image->imageData, image->imageData + n);
    }
    knot_test::TempDir dir;
};

TEST_F(TGAlibTest, RawImagesOfEveryDepth) {
    struct Case {
        const char* name;
        Header header;
        Bytes file;
        Bytes expected;
    };
    const Case cases[] = {
        // Blue-green-red in the file, red first in memory.
        {"24-bit", {2, 2, 1, 24}, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        // Alpha stays in place.
        {"32-bit", {2, 1, 2, 32}, {10, 20, 30, 40, 50, 60, 70, 80}, {30, 20, 10, 40, 70, 60, 50, 80}},
        {"16-bit unswapped", {2, 2, 1, 16}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"8-bit grey", {3, 3, 1, 8}, {7, 8, 9}, {7, 8, 9}},
        // The identification field and a colour map are stepped over.
        {"with id field", {2, 1, 1, 24, 0, "made by a test"}, {1, 2, 3}, {3, 2, 1}},
        {"with colour map", {2, 1, 1, 24, 0, "", 4}, {1, 2, 3}, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        Image image = load(tga(c.header, c.file));
        ASSERT_EQ(image->status, TGA_OK) << c.name;
        EXPECT_EQ(image->type, c.header.type);
        EXPECT_EQ(image->pixelDepth, c.header.depth);
        EXPECT_EQ(image->width, c.header.width);
        EXPECT_EQ(image->height, c.header.height);
        EXPECT_EQ(image->flipped, 0);
        EXPECT_EQ(pixels(image.get()), c.expected) << c.name;
    }
}

// Each pixel repeats one value three times, so the blue-red swap cannot show and only the row
// order is compared.
TEST_F(TGAlibTest, TopFirstRowsAreFlipped) {
    // Two pixels wide, rows 0..2 top-first; the middle row of an odd height stays.
    const Bytes file = {1, 1, 1, 2, 2, 2,  //
                        3, 3, 3, 4, 4, 4,  //
                        5, 5, 5, 6, 6, 6};
    for (std::uint16_t height : {2, 3}) {
        Header h{2, 2, height, 24, 0x20};
        Image image = load(tga(h, Bytes(file.begin(), file.begin() + height * 6)));
        ASSERT_EQ(image->status, TGA_OK);
        // The flag is already back to 0, because tgaLoad turns the rows itself.
        EXPECT_EQ(image->flipped, 0);
        const Bytes expected = height == 3 ? Bytes{5, 5, 5, 6, 6, 6, 3, 3, 3, 4, 4, 4, 1, 1, 1, 2, 2, 2}
                                           : Bytes{3, 3, 3, 4, 4, 4, 1, 1, 1, 2, 2, 2};
        EXPECT_EQ(pixels(image.get()), expected) << height;
    }
}

// A packet byte with its top bit set repeats one pixel, otherwise raw pixels follow; the low seven
// bits hold the count less one. So 0x81 means two copies of the next pixel, 0x01 two raw pixels,
// and 0xFF claims 128 pixels where the 2 x 2 image has room for 4.
TEST_F(TGAlibTest, RunLengthImages) {
    struct Case {
        const char* name;
        Header header;
        Bytes file;
        Bytes expected;
    };
    const Case cases[] = {
        {"run then raw", {10, 4, 1, 24}, {0x81, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9}, {3, 2, 1, 3, 2, 1, 6, 5, 4, 9, 8, 7}},
        {"32-bit run", {10, 3, 1, 32}, {0x82, 1, 2, 3, 4}, {3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1, 4}},
        {"8-bit", {10, 5, 1, 8}, {0x83, 9, 0x00, 7}, {9, 9, 9, 9, 7}},
        // Packets that claim more pixels than the image has left stop at its end.
        {"run past the end", {10, 2, 2, 24}, {0xFF, 1, 2, 3}, {3, 2, 1, 3, 2, 1, 3, 2, 1, 3, 2, 1}},
        {"raw past the end", {10, 2, 1, 8}, {0x05, 1, 2, 3, 4, 5, 6}, {1, 2}},
    };
    for (const auto& c : cases) {
        Image image = load(tga(c.header, c.file));
        ASSERT_EQ(image->status, TGA_OK) << c.name;
        EXPECT_EQ(pixels(image.get()), c.expected) << c.name;
    }
}

// The cases with 64-bit pixels or a width of 40000 carry all the pixel bytes they call for, so
// their status cannot stem from a short file. The short case misses by one: 4 x 4 pixels of 24
// bits need 48 bytes and get 47.
TEST_F(TGAlibTest, UnsupportedAndDamagedFiles) {
    struct Case {
        const char* name;
        Bytes file;
        std::int32_t status;
    };
    const Case cases[] = {
        {"indexed colour", tga({1, 1, 1, 8}, {0}), TGA_ERROR_INDEXED_COLOR},
        {"run-length indexed", tga({9, 1, 1, 8}, {0}), TGA_ERROR_COMPRESSED_FILE},
        {"no image", tga({0, 1, 1, 24}, {}), TGA_ERROR_COMPRESSED_FILE},
        {"12-bit pixels", tga({2, 1, 1, 12}, {0, 0}), TGA_ERROR_COMPRESSED_FILE},
        {"64-bit pixels", tga({2, 1, 1, 64}, Bytes(8, 0)), TGA_ERROR_COMPRESSED_FILE},
        {"zero width", tga({2, 0, 1, 24}, {}), TGA_ERROR_COMPRESSED_FILE},
        {"width past 32767", tga({2, 40000, 1, 8}, Bytes(40000, 0)), TGA_ERROR_COMPRESSED_FILE},
        {"short header", Bytes(10, 0), TGA_ERROR_READING_FILE},
        {"id field past the end",
         [] {
             Bytes b = tga({2, 1, 1, 24}, {});
             // Promises 200 identification bytes in a file that ends after its 18-byte header.
             // Setting the id instead would add the bytes as well.
             b[0] = 200;
             return b;
         }(),
         TGA_ERROR_READING_FILE},
        {"short pixels", tga({2, 4, 4, 24}, Bytes(47, 0)), TGA_ERROR_READING_FILE},
        {"short run-length data", tga({10, 4, 4, 24}, {0x83, 1, 2, 3, 0x02, 1, 2, 3}), TGA_ERROR_READING_FILE},
        // A header asking for a gigabyte with a few bytes behind it.
        {"huge and empty", tga({2, 32767, 32767, 32}, Bytes(16, 0)), TGA_ERROR_READING_FILE},
        {"huge run-length", tga({10, 32767, 32767, 32}, {0xFF, 1, 2, 3, 4}), TGA_ERROR_READING_FILE},
    };
    for (const auto& c : cases) {
        Image image = load(c.file);
        EXPECT_EQ(image->status, c.status) << c.name;
    }
    // Indexed colour comes back without pixels.
    EXPECT_EQ(load(tga({1, 1, 1, 8}, {0}))->imageData, nullptr);

    Image missing(tgaLoad(dir.file("absent.tga").c_str()));
    // Even a file that cannot be opened yields an object, which carries the error.
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->status, TGA_ERROR_FILE_OPEN);
    tgaDestroy(nullptr);
}

TEST_F(TGAlibTest, StepFunctionsOnAStream) {
    // The steps work on any stream, such as one over memory.
    Bytes file = tga({2, 1, 2, 24, 0x20, "id"}, {1, 2, 3, 4, 5, 6});
    // The stream reads straight from the vector's storage, so the vector must stay alive and
    // unresized until fclose.
    std::FILE* stream = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(stream, nullptr);
    sImageTGA info{};
    ASSERT_TRUE(tgaLoadHeader(stream, &info));
    EXPECT_EQ(info.flipped, 1);
    Bytes buffer(6);
    // The caller supplies the memory before the data step: 1 x 2 pixels of 3 bytes make 6. As the
    // vector owns it, info must not go to tgaDestroy.
    info.imageData = buffer.data();
    ASSERT_TRUE(tgaLoadImageData(stream, &info));
    // The channel swap alone gives {3, 2, 1, 6, 5, 4}; exchanging the two rows then gives the
    // bytes expected below.
    tgaFlipImage(&info);
    EXPECT_EQ(info.flipped, 0);
    EXPECT_EQ(buffer, (Bytes{6, 5, 4, 3, 2, 1}));
    std::fclose(stream);
}

}  // namespace

}  // namespace tg_alib_test_cpp
