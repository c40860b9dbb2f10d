// Reading a picture's format and size from its header alone: real files of
// each format, headers that sit behind other segments and blocks, hostile
// headers that declare huge pictures in a few bytes, and headers cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/ImageHeader.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"

namespace image_header_test_cpp {

using platform::ImageFormat;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends the low 16 bits, high byte first; the casts drop anything above them.
void be16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, so 0x01020304 becomes 04 03 02 01.
void le32(Bytes& b, std::uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
void be32(Bytes& b, std::uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}
void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Encodes a flat picture with the platform's own encoder, so the reader also meets real files and
// not just headers built by hand. The cast widens the product before it is multiplied out.
Bytes encoded(int width, int height, bool jpeg) {
    auto image = platform::make<platform::Image>([&](platform::Image& i) {
        return i.initWithRGBA(width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 90),
                              platform::ImageAlphaInfo::None);
    });
    return *(jpeg ? image->jpegData(0.8) : image->pngData());
}

// A JPEG whose frame header comes after an APP1 segment of `appBytes`,
// with the frame of `marker` declaring the sides, and a few bytes of scan.
Bytes jpegHeader(std::uint32_t width, std::uint32_t height, std::uint8_t marker = 0xC0, std::size_t appBytes = 16) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE1};
    // A segment's length counts its own two bytes but not the marker. 60000 bytes of filler give
    // 60002; more than 65533 would no longer fit the field.
    be16(b, static_cast<std::uint32_t>(appBytes + 2));
    b.insert(b.end(), appBytes, 0x41);
    b.push_back(0xFF);  // a fill byte before the marker
    b.push_back(0xFF);
    b.push_back(marker);
    // The 11 bytes are the length itself (2), the precision (1), the two sides (4), the component
    // count (1) and one component (3). Height comes before width.
    be16(b, 11);
    b.push_back(8);
    be16(b, height);
    be16(b, width);
    b.insert(b.end(), {1, 1, 0x11, 0});
    // An empty scan segment and the end marker close the file, which is 26 bytes plus the filler
    // in all.
    b.insert(b.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
    return b;
}

Bytes gif(std::uint32_t screenW, std::uint32_t screenH, std::uint32_t left, std::uint32_t top, std::uint32_t w,
          std::uint32_t h, bool extension) {
    Bytes b;
    append(b, "GIF89a");
    le16(b, screenW);
    le16(b, screenH);
    // The high bit of 0x81 announces the table and its low three bits, 1, give 2 to the power 1 +
    // 1 entries, so 12 bytes of colour must follow.
    b.insert(b.end(), {0x81, 0, 0});  // a global table of 4 colours
    b.insert(b.end(), 12, 0);
    // A graphic control block and a comment, each closed by a zero-length block. A reader has to
    // step over both to reach the frame.
    if (extension) b.insert(b.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0, 0x21, 0xFE, 3, 'h', 'i', '!', 0});
    b.push_back(0x2C);
    le16(b, left);
    le16(b, top);
    le16(b, w);
    le16(b, h);
    // No local table, a code size of 2, one data block of two bytes with its terminator, then the
    // trailer.
    b.insert(b.end(), {0, 2, 2, 0x4C, 0x01, 0, 0x3B});
    return b;
}

Bytes bmp(std::int32_t width, std::int32_t height, std::uint32_t infoSize = 40) {
    Bytes b = {'B', 'M'};
    le32(b, 0);
    le32(b, 0);
    le32(b, 14 + infoSize);
    le32(b, infoSize);
    // The 12-byte header stores its sides in 16 bits, while the longer ones use signed 32-bit
    // values, where a negative height means rows run from the top down. This short form ends right
    // after the sides.
    if (infoSize == 12) {
        le16(b, static_cast<std::uint32_t>(width));
        le16(b, static_cast<std::uint32_t>(height));
        return b;
    }
    le32(b, static_cast<std::uint32_t>(width));
    le32(b, static_cast<std::uint32_t>(height));
    b.resize(14 + infoSize, 0);
    return b;
}

// A TIFF whose first directory holds other tags before the sides.
Bytes tiff(bool little, std::uint32_t width, std::uint32_t height, std::uint16_t type) {
    auto u16 = [little](Bytes& b, std::uint32_t v) { little ? le16(b, v) : be16(b, v); };
    auto u32 = [little](Bytes& b, std::uint32_t v) { little ? le32(b, v) : be32(b, v); };
    Bytes b;
    // The explicit length of 4 keeps the zero byte; built from the literal alone, the string would
    // stop at it.
    append(b, little ? std::string("II*\0", 4) : std::string("MM\0*", 4));
    u32(b, 16);  // the directory, after some padding
    b.resize(16, 0);
    u16(b, 3);
    // Each entry takes 12 bytes: tag, type, a count of 1 and a four-byte value field. Tags rise,
    // as the format requires.
    for (auto [tag, value] : {std::pair{254u, 0u}, {256u, width}, {257u, height}}) {
        u16(b, tag);
        u16(b, type);
        u32(b, 1);
        // A SHORT sits in the first two bytes of the value field in either byte order, so the
        // padding follows it. Written as one big-endian 32-bit number, it would land in the last
        // two.
        if (type == 3) {
            u16(b, value);
            u16(b, 0);
        } else {
            u32(b, value);
        }
    }
    u32(b, 0);
    return b;
}

}  // namespace

// The expected sides are those the picture needs, not always those declared first. For the GIF
// whose frame passes its screen, 60000 + 5000 gives 65000 and 5 + 7000 gives 7005, far beyond the
// 10 x 10 screen. A top-down BMP of height -44 reports 44.
TEST(ImageHeaderTest, FormatAndSizeOfEachKind) {
    struct Case {
        const char* what;
        Bytes bytes;
        ImageFormat format;
        std::uint32_t width, height;
    } cases[] = {
        {"PNG", encoded(37, 21, false), ImageFormat::PNG, 37, 21},
        {"JPEG", encoded(64, 16, true), ImageFormat::JPEG, 64, 16},
        {"JPEG behind a long APP1", jpegHeader(640, 480, 0xC0, 60000), ImageFormat::JPEG, 640, 480},
        {"progressive JPEG", jpegHeader(300, 200, 0xC2), ImageFormat::JPEG, 300, 200},
        {"hostile JPEG", jpegHeader(8192, 8192), ImageFormat::JPEG, 8192, 8192},
        {"GIF", gif(120, 80, 0, 0, 120, 80, false), ImageFormat::GIF, 120, 80},
        {"GIF frame past its screen", gif(10, 10, 60000, 5, 5000, 7000, true), ImageFormat::GIF, 65000, 7005},
        {"BMP", bmp(33, 44), ImageFormat::BMP, 33, 44},
        {"top-down BMP", bmp(33, -44, 124), ImageFormat::BMP, 33, 44},
        {"oldest BMP", bmp(300, 20, 12), ImageFormat::BMP, 300, 20},
        {"TIFF little-endian, SHORT", tiff(true, 50, 70, 3), ImageFormat::TIFF, 50, 70},
        {"TIFF big-endian, LONG", tiff(false, 100000, 3, 4), ImageFormat::TIFF, 100000, 3},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto header = platform::readImageHeader(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(header);
        EXPECT_EQ(header->format, c.format);
        EXPECT_EQ(header->width, c.width);
        EXPECT_EQ(header->height, c.height);
        // From a file, the same.
        const std::string path = dir.file("picture");
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before it is read back. Opening it truncates what the previous case wrote.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        auto fromFile = platform::readImageHeaderOfFile(path);
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(fromFile->format, c.format);
        EXPECT_EQ(fromFile->width, c.width);
        EXPECT_EQ(fromFile->height, c.height);
    }
}

TEST(ImageHeaderTest, NoPictureOrAHeaderCutShortReadsAsNothing) {
    const Bytes png = encoded(4, 4, false);
    const Bytes jpeg = jpegHeader(10, 10);
    const Bytes oneByOne = gif(1, 1, 0, 0, 1, 1, false);
    Bytes jpegNoFrame = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
    Bytes jpegLoop = {0xFF, 0xD8};
    // Each segment here is empty: a marker and a length of 2. One more than the limit comes before
    // a frame that is valid in itself, so only the limit on segments can make this case fail.
    for (int i = 0; i < platform::kImageHeaderMaxSegments + 1; ++i) jpegLoop.insert(jpegLoop.end(), {0xFF, 0xE0, 0, 2});
    jpegLoop.insert(jpegLoop.end(), jpeg.begin() + 2, jpeg.end());
    // The cuts fall at chosen places. 26 bytes of the JPEG end after the first byte of the frame's
    // length, and 25 bytes of the GIF end just before its frame descriptor.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"PNG signature alone", Bytes(png.begin(), png.begin() + 8)},
        {"PNG cut in its IHDR", Bytes(png.begin(), png.begin() + 20)},
        {"JPEG cut in its frame", Bytes(jpeg.begin(), jpeg.begin() + 26)},
        {"JPEG scan before any frame", jpegNoFrame},
        {"JPEG frame past the segments walked", jpegLoop},
        {"JPEG of zero width", jpegHeader(0, 10)},
        {"GIF without a frame", Bytes(oneByOne.begin(), oneByOne.begin() + 25)},
        {"BMP of zero height", bmp(10, 0)},
        {"BMP of negative width", bmp(-10, 10)},
        {"TIFF whose directory lies past the end",
         [] {
             // Twenty bytes keep the entry count at offset 16 and the first tag, but none of the
             // rest of the directory.
             auto t = tiff(true, 5, 5, 3);
             t.resize(20);
             return t;
         }()},
        {"TIFF of an odd type", tiff(true, 5, 5, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(platform::readImageHeader(c.bytes.data(), c.bytes.size()));
    }
    EXPECT_FALSE(platform::readImageHeaderOfFile("/nonexistent/picture.png"));
}

// A picture declaring 8192 x 8192 pixels in 150 bytes is read without
// taking memory in proportion to what it declares.
TEST(ImageHeaderTest, AHostileHeaderIsReadInSmallMemory) {
    Bytes hostile = jpegHeader(8192, 8192, 0xC0, 100);
    ASSERT_LT(hostile.size(), 150u);
    knot_test::TempDir dir;
    const std::string path = dir.file("hostile.jpg");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(hostile.data()), static_cast<std::streamsize>(hostile.size()));
    // Measured after the file is written, so the test's own buffers are already part of the
    // baseline.
    const std::size_t before = knot_test::heapBytesInUse();
    std::size_t most = 0;
    // Repeated reads make memory that is kept from one call to the next add up and show.
    for (int i = 0; i < 12; ++i) {
        auto header = platform::readImageHeaderOfFile(path);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->pixelCount(), 8192ull * 8192);
        most = std::max(most, knot_test::heapBytesInUse());
    }
    // At four bytes a pixel the declared picture would need 256 MiB, so the 64 KiB allowance
    // leaves no room for a pixel buffer.
    EXPECT_LT(most, before + 64 * 1024) << "grew by " << most - before << " bytes";
}

}  // namespace image_header_test_cpp
