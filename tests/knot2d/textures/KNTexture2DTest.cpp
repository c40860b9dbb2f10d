// Textures from raw pixels, platform images and text, on Mesa's OpenGL ES.
#include "knot2d/KNTexture2D.h"

#include <gtest/gtest.h>

#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/support/KNPointExtension.h"
#include "support/TestSupport.h"
#include "support/knot2d/TextureTestSupport.h"

namespace kn_texture2_d_test_cpp {

using platform::ImageAlphaInfo;
using platform::Ref;
using texture_test::RGBA;

namespace {

class KNTexture2DTest : public texture_test::TextureTest {};

TEST_F(KNTexture2DTest, RawDataKeepsSizesCoordinatesAndTheTextureProgram) {
    const std::vector<std::uint8_t> pixels(4 * 2 * 4, 0x7F);
    // make runs the initialiser on a new object and gives back an empty reference when it returns
    // false, so the ASSERT below catches a failed initialisation.
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& o) {
        return o.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 4, 2, {3, 2});
    });
    ASSERT_TRUE(texture);
    EXPECT_NE(texture->name(), 0u);
    EXPECT_EQ(texture->pixelsWide(), 4u);
    EXPECT_EQ(texture->pixelsHigh(), 2u);
    // The content is 3 of 4 columns and 2 of 2 rows: 3 / 4 = 0.75 and 2 / 2 = 1.
    EXPECT_FLOAT_EQ(texture->maxS(), 0.75f);
    EXPECT_FLOAT_EQ(texture->maxT(), 1.0f);
    EXPECT_FALSE(texture->hasPremultipliedAlpha());
    EXPECT_FALSE(texture->hasMipmaps());
    EXPECT_EQ(texture->shaderProgram(), KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
    EXPECT_NE(texture->description().find("| Dimensions = 4x2 | Pixel format = RGBA8888 | Coordinates = (0.75, 1.00)>"),
              std::string::npos)
        << texture->description();

    // The factor is global, so it must be put back to 1 before the test ends; the EXPECT in
    // between does not stop the test, so the reset is reached. At 2 pixels to a point the 3 x 2
    // content measures 1.5 x 1 points.
    knContentScaleFactor = 2;
    EXPECT_EQ(texture->contentSize(), (platform::Size{1.5, 1}));
    knContentScaleFactor = 1;

    // Raw data is refused in each of these formats. The cast is needed because a plain integer
    // does not convert to the enumeration.
    for (std::int32_t format : {4, 8, 9, 42}) {
        // The assertion has no message, so only that it is raised can be seen.
        EXPECT_THROW(
            (void)platform::make<KNTexture2D>([&](KNTexture2D& t) {
                return t.initWithData(pixels.data(), static_cast<KNTexture2DPixelFormat>(format), 2, 2, {2, 2});
            }),
            platform::Exception)
            << "format " << format;
    }
}

TEST_F(KNTexture2DTest, SmallRowsUploadTightlyPacked) {
    // A 2 x 2 RGB888 picture has 6-byte rows; read with 4-byte alignment
    // its second row would start two bytes late.
    const std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& o) {
        return o.initWithData(rgb.data(), kKNTexture2DPixelFormat_RGB888, 2, 2, {2, 2});
    });
    ASSERT_TRUE(texture);
    // Bytes 6 to 11 form the second row. Reading it from byte 8 would turn this blue texel white,
    // while the first row starts at byte 0 under either alignment, so only the second row is
    // checked.
    EXPECT_EQ(drawnTexel(texture, 0, 1), (RGBA{0, 0, 255, 255}));
    EXPECT_EQ(drawnTexel(texture, 1, 1), (RGBA{255, 255, 255, 255}));
}

TEST_F(KNTexture2DTest, FormatTables) {
    struct Row {
        KNTexture2DPixelFormat format;
        std::uint32_t bits;
        const char* name;
    };
    // RGB888 counts as 32 bits here, although its source rows are packed at 3 bytes a pixel. Do
    // not use the figure to size RGB888 input.
    const Row rows[] = {{kKNTexture2DPixelFormat_RGBA8888, 32, "RGBA8888"},
                        {kKNTexture2DPixelFormat_RGB888, 32, "RGB888"},
                        {kKNTexture2DPixelFormat_RGB565, 16, "RGB565"},
                        {kKNTexture2DPixelFormat_A8, 8, "A8"},
                        {kKNTexture2DPixelFormat_I8, 8, "I8"},
                        {kKNTexture2DPixelFormat_AI88, 16, "AI88"},
                        {kKNTexture2DPixelFormat_RGBA4444, 16, "RGBA4444"},
                        {kKNTexture2DPixelFormat_RGB5A1, 16, "RGB5A1"},
                        {kKNTexture2DPixelFormat_PVRTC4, 4, "PVRTC4"},
                        {kKNTexture2DPixelFormat_PVRTC2, 2, "PVRTC2"}};
    for (const Row& row : rows) EXPECT_EQ(KNTexture2D::bitsPerPixelForFormat(row.format), row.bits) << row.name;
    EXPECT_EQ(
        knot_test::assertionReason([] { KNTexture2D::bitsPerPixelForFormat(static_cast<KNTexture2DPixelFormat>(12)); }),
        "bitsPerPixelForFormat: 12, unrecognised pixel format");

    const std::uint8_t white[4] = {255, 255, 255, 255};
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& o) {
        return o.initWithData(white, kKNTexture2DPixelFormat_AI88, 1, 1, {1, 1});
    });
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->stringForFormat(), "AI88");
    // Without an argument the texture's own format is looked up, so the answer matches the AI88
    // row above.
    EXPECT_EQ(texture->bitsPerPixelForFormat(), 16u);
}

// The default format is a preference, not a command. An opaque image becomes RGB565 when the
// default is RGBA4444, yet keeps RGBA8888 when that is the default, and in neither case does it
// count as premultiplied.
TEST_F(KNTexture2DTest, ImagesChooseFormatSizeAndPremultiplication) {
    struct Case {
        const char* what;
        int width, height;
        ImageAlphaInfo alpha;
        KNTexture2DPixelFormat defaultFormat;
        KNTexture2DPixelFormat format;
        // Width of the texture, padding included. At 2 bytes a pixel a row of 101 takes 202 bytes,
        // not a multiple of 4; one more column makes 204. The content keeps its 101 pixels, so
        // maxS is 101 / 102.
        std::uint64_t pixelsWide;
        bool premultiplied;
    };
    const Case cases[] = {
        {"alpha, RGBA8888", 100, 50, ImageAlphaInfo::Last, kKNTexture2DPixelFormat_RGBA8888,
         kKNTexture2DPixelFormat_RGBA8888, 100, true},
        {"alpha, RGB565, even", 100, 50, ImageAlphaInfo::Last, kKNTexture2DPixelFormat_RGB565,
         kKNTexture2DPixelFormat_RGB565, 100, true},
        {"alpha, RGB565, odd", 101, 50, ImageAlphaInfo::Last, kKNTexture2DPixelFormat_RGB565,
         kKNTexture2DPixelFormat_RGB565, 102, true},
        {"opaque, RGBA4444", 8, 8, ImageAlphaInfo::None, kKNTexture2DPixelFormat_RGBA4444,
         kKNTexture2DPixelFormat_RGB565, 8, false},
        {"opaque, RGBA8888", 8, 8, ImageAlphaInfo::None, kKNTexture2DPixelFormat_RGBA8888,
         kKNTexture2DPixelFormat_RGBA8888, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A static setting rather than one of the texture, so it has to be made before the texture
        // is.
        KNTexture2D::setDefaultAlphaPixelFormat(c.defaultFormat);
        Ref<platform::Image> image =
            rgbaImage(c.width, c.height, std::vector<std::uint8_t>(c.width * c.height * 4, 200), c.alpha);
        Ref<KNTexture2D> texture = textureOf(image);
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->pixelFormat(), c.format);
        EXPECT_EQ(texture->pixelsWide(), c.pixelsWide);
        EXPECT_EQ(texture->pixelsHigh(), static_cast<std::uint64_t>(c.height));
        EXPECT_EQ(texture->contentSizeInPixels(), (platform::Size{double(c.width), double(c.height)}));
        EXPECT_FLOAT_EQ(texture->maxS(), float(c.width) / float(c.pixelsWide));
        EXPECT_EQ(texture->hasPremultipliedAlpha(), c.premultiplied);
    }

    // A mask becomes an alpha texture; no format stores alpha-with-luminance
    // images.
    auto mask = platform::make<platform::Image>(
        [&](platform::Image& o) { return o.initWithAlphaMask(4, 4, std::vector<std::uint8_t>(16, 90)); });
    ASSERT_TRUE(mask);
    Ref<KNTexture2D> alpha = textureOf(mask);
    ASSERT_TRUE(alpha);
    // The default in force is still RGBA8888 from the last case, and the mask does not follow it.
    EXPECT_EQ(alpha->pixelFormat(), kKNTexture2DPixelFormat_A8);
    EXPECT_FALSE(alpha->hasPremultipliedAlpha());

    KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_AI88);
    Ref<platform::Image> withAlpha = rgbaImage(2, 2, std::vector<std::uint8_t>(16, 1));
    // AI88 is accepted for raw data and used for text, but an image with alpha cannot be converted
    // to it.
    EXPECT_EQ(knot_test::assertionReason([&] { textureOf(withAlpha); }), "Invalid pixel format");
}

// The expected values are the colour multiplied by alpha and then cut to the format's bits. 200 *
// 127 / 255 is about 100; in RGBA4444 its top four bits are 6, which expand to 6 * 17 = 102.
// RGB565 stores no alpha, so alpha reads as 255.
TEST_F(KNTexture2DTest, ImagePixelsArePremultipliedAndRepacked) {
    // Left: alpha 127, right: alpha 128, both the colour (200, 100, 50).
    const std::vector<std::uint8_t> pixels = {200, 100, 50, 127, 200, 100, 50, 128};
    struct Case {
        KNTexture2DPixelFormat format;
        RGBA left, right;
        // For the packed formats this is slightly over half a step of the coarsest colour channel:
        // five bits step by 255 / 31, about 8, and four bits by 17.
        int tolerance;
    };
    const Case cases[] = {
        {kKNTexture2DPixelFormat_RGBA8888, {100, 50, 25, 127}, {100, 50, 25, 128}, 1},
        {kKNTexture2DPixelFormat_RGB5A1, {0, 0, 0, 0}, {99, 49, 24, 255}, 5},
        {kKNTexture2DPixelFormat_RGBA4444, {102, 51, 17, 119}, {102, 51, 17, 136}, 9},
        {kKNTexture2DPixelFormat_RGB565, {99, 49, 24, 255}, {99, 49, 24, 255}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        KNTexture2D::setDefaultAlphaPixelFormat(c.format);
        Ref<platform::Image> image = rgbaImage(2, 1, pixels);
        Ref<KNTexture2D> texture = textureOf(image);
        ASSERT_TRUE(texture);
        // With a single alpha bit, 127 falls to 0 and 128 becomes 1. The source texels differ by
        // one in alpha, yet in RGB5A1 the left one reads as fully transparent and the right one as
        // opaque.
        const RGBA left = drawnTexel(texture, 0, 0);
        const RGBA right = drawnTexel(texture, 1, 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(left[i], c.left[i], c.tolerance) << "channel " << i;
            EXPECT_NEAR(right[i], c.right[i], c.tolerance) << "channel " << i;
        }
    }
}

TEST_F(KNTexture2DTest, ImageRowsRunFromTheTop) {
    Ref<platform::Image> image = rgbaImage(1, 2, {255, 0, 0, 255, 0, 0, 255, 255}, ImageAlphaInfo::None);
    Ref<KNTexture2D> texture = textureOf(image);
    ASSERT_TRUE(texture);
    // Row 0 is the first row of the image data, so red, given first, is the upper texel.
    EXPECT_EQ(drawnTexel(texture, 0, 0), (RGBA{255, 0, 0, 255}));
    EXPECT_EQ(drawnTexel(texture, 0, 1), (RGBA{0, 0, 255, 255}));
    EXPECT_EQ(knDrawCallCount > 0, true);
}

TEST_F(KNTexture2DTest, DrawAtPointCoversTheContentAtItsPixelSize) {
    // 2 x 2 pixels of which the content is the left column: drawn from the
    // target's lower-left corner it covers the left half, top row on top.
    const std::vector<std::uint8_t> pixels = {255, 0,   0, 255, 0,   0,   255, 255,  // top: red, blue
                                              0,   255, 0, 255, 255, 255, 255, 255};
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& o) {
        return o.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 2, 2, {1, 2});
    });
    ASSERT_TRUE(texture);
    // Nearest filtering keeps each sample to one texel; smoothing could blend red with the blue
    // column beside it.
    texture->setAliasTexParameters();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // The counter is global and runs on, so only the difference is compared.
    const std::uint64_t drawsBefore = knDrawCallCount;
    texture->drawAtPoint({-1, -1});
    EXPECT_EQ(knDrawCallCount, drawsBefore + 1);
    // One quarter and three quarters hit the middles of the target's four quadrants. Rows count
    // from the bottom, which is why the red top row is looked for at 3 * quarter.
    const int quarter = kTarget / 4;
    EXPECT_EQ(pixel(quarter, 3 * quarter), (RGBA{255, 0, 0, 255}));
    EXPECT_EQ(pixel(quarter, quarter), (RGBA{0, 255, 0, 255}));
    // The right half keeps the clear colour: the blue and white column lies outside the content
    // and must not be drawn.
    EXPECT_EQ(pixel(3 * quarter, 3 * quarter), (RGBA{0, 0, 0, 0}));
    EXPECT_EQ(pixel(3 * quarter, quarter), (RGBA{0, 0, 0, 0}));
}

TEST_F(KNTexture2DTest, PlainTextIsWhiteCoverage) {
    auto empty = platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString("", "DejaVu Sans", 12); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->pixelsWide(), 1u);
    EXPECT_EQ(empty->pixelsHigh(), 1u);

    auto text = platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString("HH", "DejaVu Sans", 24); });
    ASSERT_TRUE(text);
    EXPECT_EQ(text->pixelFormat(), kKNTexture2DPixelFormat_AI88);
    EXPECT_FALSE(text->hasPremultipliedAlpha());
    // Text made by font name is padded to a power of two, so the loops below run over the content
    // size and not the padded one.
    EXPECT_EQ(text->pixelsWide(), knNextPowerOfTwo(static_cast<std::uint64_t>(text->contentSizeInPixels().width)));
    // Somewhere the glyphs cover fully; every pixel is white with coverage alpha.
    int covered = 0;
    const int w = static_cast<int>(text->contentSizeInPixels().width);
    const int h = static_cast<int>(text->contentSizeInPixels().height);
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) {
            const RGBA p = drawnTexel(text, x, y);
            if (p[3] > 250) ++covered;
            // The colour stays 255 even where coverage is partial or zero; with premultiplied
            // alpha it would fall with the coverage.
            EXPECT_EQ(p[0], 255);
        }
    EXPECT_GT(covered, 0);

    // An unknown font makes the initialiser return false, so make gives nothing. A null font
    // definition raises an assertion instead.
    EXPECT_FALSE(
        platform::make<KNTexture2D>([](KNTexture2D& o) { return o.initWithString("x", "No Such Font Anywhere", 12); }));
    EXPECT_EQ(knot_test::assertionReason([] {
                  (void)platform::make<KNTexture2D>([](KNTexture2D& o) {
                      return o.initWithString("x", {8, 8}, 0, 0, 0, nullptr);
                  });
              }),
              "Invalid font");
}

// Emoji in a label keep their own colours: such text makes a premultiplied
// colour texture, whichever way the label is made.
TEST_F(KNTexture2DTest, EmojiMakeAColourTexture) {
    const std::string text = "Hi \U0001F388";
    Ref<KNFontDefinition> plain = KNFontDefinition::definitionWithFontName("DejaVu Sans", 32);
    const std::vector<std::pair<const char*, Ref<KNTexture2D>>> made = {
        {"by name",
         platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString(text, "DejaVu Sans", 32); })},
        {"by definition", platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString(text, plain); })},
    };
    for (const auto& [how, texture] : made) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->pixelFormat(), kKNTexture2DPixelFormat_RGBA8888);
        EXPECT_TRUE(texture->hasPremultipliedAlpha());
        const int w = static_cast<int>(texture->pixelsWide()), h = static_cast<int>(texture->pixelsHigh());
        const auto content = texture_test::readRGBATexture(texture->name(), w, h);
        int white = 0, red = 0;
        for (std::size_t i = 0; i < content.size(); i += 4) {
            // Partly covered pixels are skipped, as premultiplication darkens their colour and
            // would upset the two counts.
            if (content[i + 3] < 250) continue;
            if (content[i] > 240 && content[i + 1] > 240 && content[i + 2] > 240) ++white;  // the letters
            if (content[i] > 150 && content[i + 1] < 80 && content[i + 2] < 80) ++red;      // the balloon
        }
        EXPECT_GT(white, 20);
        EXPECT_GT(red, 20);
    }
}

TEST_F(KNTexture2DTest, FontDefinitionMarginsAndColour) {
    Ref<KNFontDefinition> plain = KNFontDefinition::definitionWithFontName("DejaVu Sans", 48);
    // The plain rendering is the yardstick for the sizes below, so text, font and font size must
    // be the same throughout.
    auto base = platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString("Ag", plain); });
    ASSERT_TRUE(base);
    EXPECT_EQ(base->pixelFormat(), kKNTexture2DPixelFormat_AI88);
    EXPECT_FALSE(base->hasPremultipliedAlpha());

    Ref<KNFontDefinition> stroked = KNFontDefinition::definitionWithFontName("DejaVu Sans", 48);
    stroked->enableStroke(true);
    stroked->setStrokeSize(2.5);
    stroked->setStrokeColor({0, 0, 255});
    stroked->setFontFillColor({255, 0, 0});
    auto stroke = platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString("Ag", stroked); });
    ASSERT_TRUE(stroke);
    EXPECT_EQ(stroke->pixelFormat(), kKNTexture2DPixelFormat_RGBA8888);
    // The stroke size of 2.5 adds a whole 3 pixels each way. Sizes that differ by 3 also show that
    // text made from a definition is not padded to a power of two.
    EXPECT_EQ(stroke->pixelsWide(), base->pixelsWide() + 3);
    EXPECT_EQ(stroke->pixelsHigh(), base->pixelsHigh() + 3);
    // The renderer's colours are premultiplied, and the texture says so.
    EXPECT_TRUE(stroke->hasPremultipliedAlpha());
    bool sawRed = false, sawBlue = false;
    const int w = static_cast<int>(stroke->pixelsWide()), h = static_cast<int>(stroke->pixelsHigh());
    const auto content = texture_test::readRGBATexture(stroke->name(), w, h);
    for (std::size_t i = 0; i < content.size(); i += 4) {
        // A premultiplied channel cannot exceed its alpha; unmultiplied red at half coverage would
        // show 255 against 128 and fail.
        EXPECT_LE(content[i], content[i + 3]);
        EXPECT_LE(content[i + 2], content[i + 3]);
        if (content[i] > 200 && content[i + 3] > 250) sawRed = true;
        if (content[i + 2] > 200 && content[i + 3] > 250) sawBlue = true;
    }
    EXPECT_TRUE(sawRed);
    EXPECT_TRUE(sawBlue);

    Ref<KNFontDefinition> shadowed = KNFontDefinition::definitionWithFontName("DejaVu Sans", 48);
    shadowed->enableShadow(true);
    // Each axis grows by the size of the offset whatever its sign, 4 in width and 6 in height, and
    // the blur of 1 adds nothing.
    shadowed->setShadowOffset({-4, 6});
    shadowed->setShadowBlur(1);
    auto shadow = platform::make<KNTexture2D>([&](KNTexture2D& o) { return o.initWithString("Ag", shadowed); });
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->pixelsWide(), base->pixelsWide() + 4);
    EXPECT_EQ(shadow->pixelsHigh(), base->pixelsHigh() + 6);
    EXPECT_TRUE(shadow->hasPremultipliedAlpha());
}

TEST_F(KNTexture2DTest, FilteringAndMipmaps) {
    const std::vector<std::uint8_t> pixels(16 * 4, 255);
    auto pot = platform::make<KNTexture2D>([&](KNTexture2D& o) {
        return o.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 4, 4, {4, 4});
    });
    ASSERT_TRUE(pot);
    // Has to come before the filter calls, since the filters expected below are the mipmap ones.
    pot->generateMipmap();
    EXPECT_TRUE(pot->hasMipmaps());
    pot->setAliasTexParameters();
    GLint value = 0;
    // Reads from whichever texture is bound, so the test relies on the setter leaving its texture
    // bound.
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_NEAREST_MIPMAP_NEAREST);
    pot->setAntiAliasTexParameters();
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_LINEAR_MIPMAP_NEAREST);
    const knTexParams repeat{GL_LINEAR, GL_LINEAR, GL_REPEAT, GL_REPEAT};
    pot->setTexParameters(&repeat);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(value, GL_REPEAT);

    auto npot = platform::make<KNTexture2D>([&](KNTexture2D& o) {
        return o.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 3, 4, {3, 4});
    });
    ASSERT_TRUE(npot);
    // The text is compared letter by letter with the assertion's own spelling, so both must change
    // together.
    EXPECT_EQ(knot_test::assertionReason([&] { npot->generateMipmap(); }), "Mimpap texture only works in POT textures");
    // The same parameters were accepted for the 4 x 4 texture. Core OpenGL ES 2 allows only
    // clamping for sizes that are not powers of two.
    EXPECT_EQ(knot_test::assertionReason([&] { npot->setTexParameters(&repeat); }),
              "GL_CLAMP_TO_EDGE should be used in NPOT dimensions");
}

}  // namespace

}  // namespace kn_texture2_d_test_cpp
