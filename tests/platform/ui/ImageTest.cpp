// Decoding PNG and JPEG images and drawing them into bitmaps.
#include "platform/ui/Image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/jpeg/JPEGEncoder.h"
#include "support/TestSupport.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace image_test_cpp {

using platform::BitmapLayout;
using platform::Image;
using platform::ImageAlphaInfo;
using platform::ImageColorSpace;
using platform::Ref;

namespace {

// A PNG in memory of the given simplified-API format (PNG_FORMAT_RGBA, _GA, ...).
std::vector<std::uint8_t> encodePNG(int width, int height, png_uint_32 format,
                                    const std::vector<std::uint8_t>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// A JPEG of grey (one component) or RGB (three) pixels, at quality 100.
std::vector<std::uint8_t> encodeJPEG(int width, int height, int components, const std::vector<std::uint8_t>& pixels) {
    platform::Result<std::vector<std::uint8_t>> bytes =
        platform::encodeJPEG({.width = width,
                              .height = height,
                              .layout = components == 1 ? platform::JPEGLayout::Gray : platform::JPEGLayout::RGB,
                              .pixels = pixels.data(),
                              .stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components)},
                             100);
    EXPECT_TRUE(bytes);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

Ref<Image> decode(const std::vector<std::uint8_t>& bytes) {
    platform::LogCapture quiet;
    return platform::make<Image>([&](Image& image) { return image.initWithData(bytes.data(), bytes.size()); });
}

// A 2 x 2 RGBA picture: red, green (half transparent) / blue, clear white.
const std::vector<std::uint8_t> kQuad = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0};

}  // namespace

TEST(ImageTest, DecodesPNGFilesAndDataWithTheirAlpha) {
    knot_test::TempDir dir;
    const std::string path = dir.file("quad@2x.png");
    ASSERT_TRUE(platform::writeFile(path, encodePNG(2, 2, PNG_FORMAT_RGBA, kQuad)));

    Ref<Image> image = Image::imageWithContentsOfFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 2);
    EXPECT_EQ(image->height(), 2);
    EXPECT_EQ(image->scale(), 2.0);
    EXPECT_EQ(image->size(), (platform::Size{1, 1}));
    EXPECT_EQ(image->colorSpace(), ImageColorSpace::RGB);
    EXPECT_EQ(image->alphaInfo(), ImageAlphaInfo::Last);
    EXPECT_EQ(image->pixels(), kQuad);

    Ref<Image> opaque = decode(encodePNG(1, 1, PNG_FORMAT_RGB, {10, 20, 30}));
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->alphaInfo(), ImageAlphaInfo::None);
    EXPECT_EQ(opaque->scale(), 1.0);
    EXPECT_EQ(opaque->pixels(), (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST(ImageTest, GreyPNGsKeepAGreyColourSpaceAndWidenToRGB) {
    Ref<Image> image = decode(encodePNG(2, 1, PNG_FORMAT_GA, {100, 255, 200, 50}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->colorSpace(), ImageColorSpace::Gray);
    EXPECT_TRUE(image->hasColorSpace());
    EXPECT_EQ(image->alphaInfo(), ImageAlphaInfo::Last);
    EXPECT_EQ(image->pixels(), (std::vector<std::uint8_t>{100, 100, 100, 255, 200, 200, 200, 50}));
}

TEST(ImageTest, DecodesJPEGColourAndGrey) {
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 40, 90});
    Ref<Image> image = decode(encodeJPEG(16, 8, 3, rgb));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 16);
    EXPECT_EQ(image->height(), 8);
    EXPECT_EQ(image->colorSpace(), ImageColorSpace::RGB);
    EXPECT_EQ(image->alphaInfo(), ImageAlphaInfo::None);
    const auto& p = image->pixels();
    EXPECT_NEAR(p[0], 200, 3);
    EXPECT_NEAR(p[1], 40, 3);
    EXPECT_NEAR(p[2], 90, 3);
    EXPECT_EQ(p[3], 255);

    Ref<Image> grey = decode(encodeJPEG(8, 8, 1, std::vector<std::uint8_t>(64, 77)));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->colorSpace(), ImageColorSpace::Gray);
    EXPECT_NEAR(grey->pixels()[0], 77, 2);
    EXPECT_EQ(grey->pixels()[0], grey->pixels()[2]);
}

// The one encoder: each layout it takes, with rows wider than the picture,
// comes back as the same colours; the image's own JPEG flattens alpha onto
// black; what cannot be encoded is an error, not an exit of the program.
TEST(JPEGEncoder, EncodesEveryLayoutAndRefusesWhatItCannot) {
    constexpr int kWidth = 6, kHeight = 4;
    std::vector<std::uint8_t> gray(8 * kHeight, 60), rgb(20 * kHeight), xrgb(28 * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &rgb[y * 20 + x * 3];
            p[0] = 200, p[1] = 40, p[2] = 90;
            const std::uint32_t word = 0x11000000u | (200u << 16) | (40u << 8) | 90u;
            std::memcpy(&xrgb[y * 28 + x * 4], &word, 4);
        }
    struct Case {
        platform::JPEGLayout layout;
        const std::vector<std::uint8_t>& pixels;
        std::size_t stride;
        std::uint8_t r, g, b;
    };
    const Case cases[] = {
        {platform::JPEGLayout::Gray, gray, 8, 60, 60, 60},
        {platform::JPEGLayout::RGB, rgb, 20, 200, 40, 90},
        {platform::JPEGLayout::XRGB32, xrgb, 28, 200, 40, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        platform::Result<std::vector<std::uint8_t>> bytes = platform::encodeJPEG(
            {.width = kWidth, .height = kHeight, .layout = c.layout, .pixels = c.pixels.data(), .stride = c.stride},
            100);
        ASSERT_TRUE(bytes);
        Ref<Image> image = decode(*bytes);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), kWidth);
        EXPECT_EQ(image->height(), kHeight);
        const std::vector<std::uint8_t>& back = image->pixels();
        EXPECT_NEAR(back[4 * 7], c.r, 3);
        EXPECT_NEAR(back[4 * 7 + 1], c.g, 3);
        EXPECT_NEAR(back[4 * 7 + 2], c.b, 3);
    }

    // The image's JPEG has no alpha: each colour is flattened onto black
    // (multiplied by its alpha). Quarters of 16 x 16 pixels, one block of the
    // encoder each, so that no colour bleeds into the pixel read.
    constexpr int kSide = 32;
    const struct {
        std::uint8_t rgba[4];
        std::uint8_t flattened[3];
    } quarters[] = {
        {{200, 40, 90, 255}, {200, 40, 90}},  // opaque: as it is
        {{200, 40, 90, 128}, {100, 20, 45}},  // half transparent: half as bright
        {{255, 255, 255, 0}, {0, 0, 0}},      // transparent white: black
        {{255, 255, 255, 64}, {64, 64, 64}},  // a quarter of white: dark grey
    };
    std::vector<std::uint8_t> rgba(kSide * kSide * 4);
    auto quarterOf = [](int x, int y) { return (y >= kSide / 2 ? 2 : 0) + (x >= kSide / 2 ? 1 : 0); };
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) std::memcpy(&rgba[(y * kSide + x) * 4], quarters[quarterOf(x, y)].rgba, 4);
    Ref<Image> translucent = decode(encodePNG(kSide, kSide, PNG_FORMAT_RGBA, rgba));
    ASSERT_TRUE(translucent);
    const std::optional<platform::Data> saved = translucent->jpegData(1.0);
    ASSERT_TRUE(saved);
    Ref<Image> flattened = decode(*saved);
    ASSERT_TRUE(flattened);
    EXPECT_EQ(flattened->alphaInfo(), ImageAlphaInfo::None);
    for (const int x : {8, 24})
        for (const int y : {8, 24}) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
            const std::uint8_t* expected = quarters[quarterOf(x, y)].flattened;
            const std::uint8_t* got = &flattened->pixels()[(y * kSide + x) * 4];
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 3) << "channel " << c;
            EXPECT_EQ(got[3], 255);
        }

    for (const platform::JPEGSource& bad : {platform::JPEGSource{.width = 0, .height = 4, .pixels = rgb.data()},
                                            platform::JPEGSource{.width = 70000, .height = 1, .pixels = rgb.data()},
                                            platform::JPEGSource{.width = 6, .height = 4, .pixels = nullptr}}) {
        platform::Result<std::vector<std::uint8_t>> refused = platform::encodeJPEG(bad, 90);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().domain(), platform::kJPEGErrorDomain);
        EXPECT_EQ(refused.error().code(), platform::kJPEGErrorNoPicture);
    }
}

TEST(ImageTest, RefusesWhatItCannotDecode) {
    const auto png = encodePNG(2, 2, PNG_FORMAT_RGBA, kQuad);
    const auto jpeg = encodeJPEG(8, 8, 1, std::vector<std::uint8_t>(64, 1));

    // A PNG header that claims 100000 x 100000 pixels.
    std::vector<std::uint8_t> huge(png.begin(), png.begin() + 33);
    const std::uint8_t side[4] = {0x00, 0x01, 0x86, 0xA0};
    std::memcpy(&huge[16], side, 4);
    std::memcpy(&huge[20], side, 4);
    const uLong crc = crc32(0, &huge[12], 17);
    huge[29] = static_cast<std::uint8_t>(crc >> 24);
    huge[30] = static_cast<std::uint8_t>(crc >> 16);
    huge[31] = static_cast<std::uint8_t>(crc >> 8);
    huge[32] = static_cast<std::uint8_t>(crc);
    huge.insert(huge.end(), png.begin() + 33, png.end());

    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {'G', 'I', 'F', '8', '9', 'a'},
        std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2),
        std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20),
        huge,
    };
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(decode(bad[i])) << "case " << i;

    platform::LogCapture log;
    EXPECT_EQ(Image::imageWithContentsOfFile("/nonexistent/file.png"), nullptr);
    EXPECT_TRUE(log.contains("cannot read"));
}

TEST(ImageTest, DrawsTopLeftIntoClearedBitmaps) {
    Ref<Image> image = decode(encodePNG(2, 2, PNG_FORMAT_RGBA, kQuad));
    ASSERT_TRUE(image);

    struct Case {
        BitmapLayout layout;
        std::size_t bytesPerPixel;
        std::vector<std::uint8_t> topRow;  // the first three pixels of row 0
        std::vector<std::uint8_t> secondRow;
    };
    const Case cases[] = {
        {BitmapLayout::RGBAPremultipliedLast,
         4,
         {255, 0, 0, 255, 0, 128, 0, 128, 0, 0, 0, 0},
         {0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
        {BitmapLayout::RGBANoneSkipLast,
         4,
         {255, 0, 0, 255, 0, 128, 0, 255, 0, 0, 0, 0},
         {0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0}},
        {BitmapLayout::AlphaOnly, 1, {255, 128, 0}, {255, 0, 0}},
    };
    for (const Case& c : cases) {
        // 3 x 3, pre-filled with junk that drawing must clear.
        std::vector<std::uint8_t> bitmap(9 * c.bytesPerPixel, 0xAB);
        ASSERT_TRUE(image->drawIntoBitmap(bitmap.data(), 3, 3, c.layout));
        const std::size_t row = 3 * c.bytesPerPixel;
        EXPECT_EQ(std::vector<std::uint8_t>(bitmap.begin(), bitmap.begin() + row), c.topRow);
        EXPECT_EQ(std::vector<std::uint8_t>(bitmap.begin() + row, bitmap.begin() + 2 * row), c.secondRow);
        EXPECT_EQ(std::vector<std::uint8_t>(bitmap.begin() + 2 * row, bitmap.end()), std::vector<std::uint8_t>(row, 0));
    }

    // A smaller bitmap keeps the image's top left corner.
    std::uint8_t one[4] = {};
    ASSERT_TRUE(image->drawIntoBitmap(one, 1, 1, BitmapLayout::RGBAPremultipliedLast));
    EXPECT_EQ((std::vector<std::uint8_t>(one, one + 4)), (std::vector<std::uint8_t>{255, 0, 0, 255}));
    EXPECT_FALSE(image->drawIntoBitmap(nullptr, 1, 1, BitmapLayout::AlphaOnly));
}

TEST(ImageTest, MasksAndCallerPixels) {
    Ref<Image> mask = platform::make<Image>([](Image& m) { return m.initWithAlphaMask(2, 1, {7, 250}); });
    ASSERT_TRUE(mask);
    EXPECT_FALSE(mask->hasColorSpace());
    EXPECT_EQ(mask->alphaInfo(), ImageAlphaInfo::Only);
    std::vector<std::uint8_t> alpha(2);
    ASSERT_TRUE(mask->drawIntoBitmap(alpha.data(), 2, 1, BitmapLayout::AlphaOnly));
    EXPECT_EQ(alpha, (std::vector<std::uint8_t>{7, 250}));

    // The initialiser is tried again and again on one image: a refusal leaves it usable.
    Ref<Image> rgba = platform::make<Image>();
    EXPECT_FALSE(rgba->initWithRGBA(2, 2, {1, 2, 3}, ImageAlphaInfo::Last));  // too short
    EXPECT_FALSE(rgba->initWithRGBA(0, 2, {}, ImageAlphaInfo::Last));
    EXPECT_FALSE(rgba->initWithRGBA(20000, 1, std::vector<std::uint8_t>(80000), ImageAlphaInfo::Last));
    EXPECT_TRUE(rgba->initWithRGBA(1, 1, {9, 8, 7, 6}, ImageAlphaInfo::Last));
    EXPECT_EQ(rgba->alphaInfo(), ImageAlphaInfo::Last);
}

}  // namespace image_test_cpp

namespace image_test_cpp {
namespace {

using picture_families::Bytes;

bool decodes(const Bytes& bytes, const platform::ImageLimits& limits = {}) {
    platform::LogCapture quiet;
    return platform::make<Image>(
               [&](Image& image) { return image.initWithData(bytes.data(), bytes.size(), 1.0, limits); }) != nullptr;
}

constexpr std::size_t kMB = std::size_t{1} << 20;

}  // namespace

// Every family of picture the platform decodes, at a size n and 10n, each
// decoded in a child of its own: whether it decodes, and its processor time
// and memory growth against the budget beside it. Budgets are for the 10n
// size and leave room for AddressSanitizer's slowdown (several times;
// knot_test::childCpuBudget gives the sanitizer builds more again) and its
// shadow memory (an eighth more); a picture refused before its pixels are
// sized takes a few megabytes at most, whatever it declares.
TEST(ImagePictureFamilies, EachDecodesWithinItsBudgetAtNAndTenN) {
    using namespace picture_families;
    struct Family {
        const char* name;
        std::function<Bytes(int)> make;  // the picture at n (1) or 10n (10)
        bool decodesAtN, decodesAt10N;
        double cpuSeconds;
        std::size_t bytes;
    };
    const Family families[] = {
        // 256 x 2560 pixels at 10n: 2.5 MB of RGBA (up to 20 MB at the peak under
        // ThreadSanitizer).
        {"PNG RGBA", [](int m) { return png(256, 256 * m); }, true, true, 1.0, 32 * kMB},
        {"JPEG baseline", [](int m) { return jpeg(256, 256 * m, false, false); }, true, true, 1.0, 32 * kMB},
        {"JPEG grey", [](int m) { return jpeg(256, 256 * m, true, false); }, true, true, 1.0, 32 * kMB},
        {"JPEG progressive", [](int m) { return jpeg(256, 256 * m, false, true); }, true, true, 1.0, 32 * kMB},
        // 1024 x 4100 pixels at 10n: the coefficients of a progressive
        // colour picture at full chroma resolution take 6 bytes a pixel
        // (25 MB), beside 16 MB of RGBA; 70 MB at the peak in all, 83 MB
        // under AddressSanitizer, 177 MB under ThreadSanitizer.
        {"JPEG progressive at full chroma", [](int m) { return jpeg(1024, 410 * m, false, true, 0, true); }, true, true,
         4.0, 256 * kMB},
        {"TIFF strips", [](int m) { return tiffFile(256, 256 * m, false); }, true, true, 1.0, 32 * kMB},
        {"TIFF deflated tiles", [](int m) { return tiffFile(256, 256 * m, true, COMPRESSION_ADOBE_DEFLATE); }, true,
         true, 1.0, 32 * kMB},
        // 60 scans decode; 600 are refused at the 101st.
        {"JPEG of many scans", [](int m) { return jpeg(512, 512, true, true, 60 * m); }, true, false, 1.0, 32 * kMB},
        // Headers that declare up to the pixel cap (8192 x 8192 at 10n)
        // over a few bytes.
        {"PNG whose image data ends early", [](int m) { return pngDeclaring(8192, 819 * m); }, false, false, 0.2,
         4 * kMB},
        {"JPEG cut 30 bytes into its scan", [](int m) { return jpegDeclaring(8192, 819 * m, false, 30); }, false, false,
         0.2, 4 * kMB},
        // A progressive JPEG's coefficients are reserved for the whole
        // picture before its first scan is read: untouched in a normal
        // build (a megabyte or two), but a sanitizer's shadow of them is
        // written (at 8192 x 8192, 27 MB and half a second of processor time
        // under AddressSanitizer, 67 MB and 1.6 s under ThreadSanitizer).
        {"progressive JPEG cut short", [](int m) { return jpegDeclaring(8192, 819 * m, true, 30); }, false, false, 2.0,
         128 * kMB},
        {"progressive JPEG of 100 and 1000 short scans", [](int m) { return jpegRepeatedScans(8192, 8192, 100 * m); },
         false, false, 2.0, 128 * kMB},
        {"TIFF whose strip lies past the end", [](int m) { return tiffDeclaring(8192, 819 * m, 1u << 30); }, false,
         false, 0.2, 4 * kMB},
        {"TIFF whose strip is too short", [](int m) { return tiffDeclaring(8192, 819 * m, 48); }, false, false, 0.2,
         4 * kMB},
        // A chunk that declares 200 MB and 2 GB in a file of 57 bytes: the
        // reader took a buffer of its length (2 GB resident, 25 s on a busy
        // machine) before it found the bytes missing.
        {"PNG cut in a text chunk", [](int m) { return pngCut("tEXt", 200'000'000u * m, 16); }, false, false, 0.2,
         4 * kMB},
        {"PNG cut in a compressed text chunk", [](int m) { return pngCut("zTXt", 200'000'000u * m, 16); }, false, false,
         0.2, 4 * kMB},
        {"PNG cut in a palette suggestion", [](int m) { return pngCut("sPLT", 200'000'000u * m, 16); }, false, false,
         0.2, 4 * kMB},
    };
    for (const Family& family : families) {
        for (int m : {1, 10}) {
            SCOPED_TRACE(std::string(family.name) + (m == 1 ? " at n" : " at 10n"));
            const Bytes bytes = family.make(m);
            const Measured d = measureInChild([&] { return decodes(bytes); });
            ASSERT_TRUE(d.ended);
            std::printf("%-40s %4s %s %7.3f s %6.1f MB\n", family.name, m == 1 ? "n" : "10n",
                        d.decoded ? "decoded" : "refused", d.cpuSeconds, static_cast<double>(d.grownBytes) / kMB);
            EXPECT_EQ(d.decoded, m == 1 ? family.decodesAtN : family.decodesAt10N);
            const double budget = knot_test::childCpuBudget(family.cpuSeconds);
            EXPECT_LE(d.cpuSeconds, budget) << "over the budget by " << d.cpuSeconds - budget;
            EXPECT_LE(d.grownBytes, family.bytes)
                << "over the budget by " << (d.grownBytes - family.bytes) / kMB << " MB";
        }
    }
}

}  // namespace image_test_cpp

namespace image_test_cpp {

// A PNG whose chunks are each whole up to its end chunk decodes, whatever
// follows that; one whose last chunk runs a byte past its bytes, in its data
// or its checksum, is refused before the reader sees it, with the chunk named.
TEST(ImageTest, APNGWhoseLastChunkIsCutIsRefusedBeforeItIsRead) {
    using picture_families::Bytes;
    const Bytes whole = picture_families::png(16, 16);
    Bytes endDeclaringOneByte = whole;
    picture_families::putBig(endDeclaringOneByte, whole.size() - 12, 1);
    Bytes withTail = whole;
    withTail.insert(withTail.end(), {'t', 'a', 'i', 'l'});
    const Bytes cutInItsChecksum(whole.begin(), whole.end() - 1);
    const Bytes cutInItsHeader(whole.begin(), whole.end() - 5);
    Bytes textChunk = picture_families::pngCut("tEXt", 16, 16);  // the header, and a whole text chunk but its checksum
    Bytes textThenImage = textChunk;
    textThenImage.insert(textThenImage.end(), 4, 0);  // its checksum (text chunks are not checked)
    textThenImage.insert(textThenImage.end(), whole.begin() + 33, whole.end());
    Bytes textOnePast = textThenImage;
    picture_families::putBig(textOnePast, 33, static_cast<std::uint32_t>(textOnePast.size() - 33 - 12 + 1));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* refusal;  // nullptr: decodes
    };
    const Case cases[] = {
        {"whole", whole, nullptr},
        {"whole, bytes after its end chunk", withTail, nullptr},
        {"a whole text chunk before its pixels", textThenImage, nullptr},
        {"its end chunk declaring a byte past its bytes", endDeclaringOneByte, "IEND chunk declares 1 bytes"},
        {"its end chunk cut in its checksum", cutInItsChecksum, "chunk cut short"},
        {"its end chunk cut in its header", cutInItsHeader, "chunk cut short"},
        {"a text chunk running a byte past the file", textOnePast, "tEXt chunk declares"},
        {"a text chunk cut before its checksum", textChunk, "tEXt chunk declares"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::LogCapture log;
        Ref<Image> image =
            platform::make<Image>([&](Image& i) { return i.initWithData(c.bytes.data(), c.bytes.size(), 1.0); });
        EXPECT_EQ(image != nullptr, c.refusal == nullptr);
        if (c.refusal) {
            ASSERT_FALSE(log.lines().empty());
            EXPECT_NE(log.lines()[0].find(c.refusal), std::string::npos) << log.lines()[0];
        }
    }
}

// A caller's limits refuse larger pictures of every format, and a decode
// that runs out of memory fails alone.
TEST(ImagePictureFamilies, ACallersLimitsAndAShortageOfMemoryFailTheDecodeAlone) {
    using namespace picture_families;
    const Bytes pictures[] = {png(300, 200), jpeg(300, 200, false, false), jpeg(300, 200, false, true),
                              tiffFile(300, 200, false)};
    for (const Bytes& bytes : pictures) {
        EXPECT_TRUE(decodes(bytes));
        EXPECT_TRUE(decodes(bytes, {.maxSide = 300, .maxPixels = 60000}));
        EXPECT_FALSE(decodes(bytes, {.maxSide = 299}));
        EXPECT_FALSE(decodes(bytes, {.maxPixels = 59999}));
    }
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
    // 64 MB of pixels with 24 MB to spare: the decode fails, the child goes on.
    const Bytes large[] = {jpeg(4096, 4096, true, false), png(4096, 4096)};
    for (const Bytes& bytes : large) {
        const Measured d = measureInChild([&] { return decodes(bytes); }, 24 * kMB);
        EXPECT_TRUE(d.ended);
        EXPECT_FALSE(d.decoded);
    }
}

}  // namespace image_test_cpp
