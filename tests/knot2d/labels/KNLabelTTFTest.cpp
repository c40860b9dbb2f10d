// TrueType labels: when the texture is rendered again, the settings and the
// font definitions they make, resource fonts, the shadow's opacity, retina
// sizes, and golden images of every alignment and line-break mode with a
// shadow and a stroke.
#include <gtest/gtest.h>

#include <filesystem>

#include "golden/Golden.h"
#include "knot2d/KNLabelTTF.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNTexture2D.h"
#include "platform/foundation/Log.h"
#include "platform/text/Text.h"
#include "platform/ui/Device.h"
#include "support/knot2d/LabelFixtures.h"
#include "support/knot2d/TextureTestSupport.h"

namespace kn_label_ttf_test_cpp {

using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

using KNLabelTTFTest = label_test::LabelTest;

// The sum of a label's texel alphas.
std::uint64_t inkOf(KNLabelTTF* label) {
    KNTexture2D* t = label->texture();
    const auto content = texture_test::readRGBATexture(t->name(), int(t->pixelsWide()), int(t->pixelsHigh()));
    std::uint64_t sum = 0;
    for (std::size_t i = 3; i < content.size(); i += 4) sum += content[i];
    return sum;
}

TEST_F(KNLabelTTFTest, TheTextureIsRenderedOnlyWhenSomethingChanges) {
    KNLabelTTF* label = KNLabelTTF::labelWithString("Balloon", "DejaVu Sans", 20);
    ASSERT_NE(label, nullptr);
    KNTexture2D* first = label->texture();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(label->contentSize(), first->contentSize());
    EXPECT_EQ(label->textureRect().size, first->contentSize());

    label->setString("Balloon");
    label->setFontSize(20);
    label->setFontName("DejaVu Sans");
    label->setDimensions(Size{});
    label->setHorizontalAlignment(kKNTextAlignmentLeft);
    label->setVerticalAlignment(kKNVerticalTextAlignmentTop);
    EXPECT_EQ(label->texture(), first) << "equal values render nothing";

    // Every different text renders, whatever its hash.
    KNTexture2D* previous = first;
    for (const char* text : {"Balloom", "Ballon", "balloon", "Balloon"}) {
        label->setString(text);
        EXPECT_NE(label->texture(), previous) << text;
        EXPECT_EQ(label->string(), text);
        previous = label->texture();
    }
    const double width = label->contentSize().width;
    label->setFontSize(40);
    EXPECT_NE(label->texture(), previous);
    EXPECT_GT(label->contentSize().width, width * 1.8);
    EXPECT_FLOAT_EQ(label->fontSize(), 40);
    EXPECT_EQ(label->description(), platform::format("<KNLabelTTF = %p | FontSize = 40.0>", static_cast<void*>(label)));

    // A label without text holds the empty text: "" renders nothing, and
    // settings wait for a text.
    KNLabelTTF* empty = KNLabelTTF::labelWithString("", "DejaVu Sans", 20);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->texture(), nullptr);
    empty->setFontSize(30);
    empty->enableStrokeWithColor({0, 0, 0}, 2, KNUpdateImage::Yes);
    EXPECT_EQ(empty->texture(), nullptr);
    EXPECT_EQ(empty->string(), "");
    empty->setString("x");
    EXPECT_NE(empty->texture(), nullptr);

    KNLabelTTF* defaults = platform::makeAutoreleased<KNLabelTTF>([](KNLabelTTF& l) { return l.init(); });
    EXPECT_EQ(defaults->fontName(), "Helvetica");
    EXPECT_FLOAT_EQ(defaults->fontSize(), 12);
    EXPECT_EQ(defaults->texture(), nullptr);

    // A renderer that cannot draw keeps the last texture.
    KNTexture2D* kept = label->texture();
    label->setFontName("No Such Font Anywhere");
    EXPECT_EQ(label->texture(), kept);
}

TEST_F(KNLabelTTFTest, PlainTextIsWhiteAndStyledTextKeepsItsColours) {
    KNLabelTTF* plain = KNLabelTTF::labelWithString("W", "DejaVu Sans", 32);
    EXPECT_EQ(plain->texture()->pixelFormat(), kKNTexture2DPixelFormat_AI88);
    EXPECT_EQ(plain->blendFunc(), kKNBlendFuncStraightAlpha);

    KNLabelTTF* stroked = KNLabelTTF::labelWithString("W", "DejaVu Sans", 32);
    stroked->enableStrokeWithColor({0, 0, 255}, 2, KNUpdateImage::Yes);
    KNTexture2D* t = stroked->texture();
    EXPECT_EQ(t->pixelFormat(), kKNTexture2DPixelFormat_RGBA8888);
    EXPECT_TRUE(t->hasPremultipliedAlpha());
    EXPECT_EQ(stroked->blendFunc(), kKNBlendFuncPremultiplied);
    // No fill colour set: the glyphs' insides are black, their edges blue.
    const auto texels = texture_test::readRGBATexture(t->name(), int(t->pixelsWide()), int(t->pixelsHigh()));
    bool black = false, blue = false;
    for (std::size_t i = 0; i < texels.size(); i += 4) {
        if (texels[i + 3] < 250) continue;
        if (texels[i] < 10 && texels[i + 1] < 10 && texels[i + 2] < 10) black = true;
        if (texels[i + 2] > 240 && texels[i] < 10) blue = true;
    }
    EXPECT_TRUE(black);
    EXPECT_TRUE(blue);

    // The flags let several changes make one rendering.
    KNTexture2D* before = stroked->texture();
    stroked->setFontFillColor({255, 0, 0}, KNUpdateImage::No);
    stroked->enableShadowWithOffset({2, -2}, 0.5f, 1, KNUpdateImage::No);
    EXPECT_EQ(stroked->texture(), before);
    stroked->disableStrokeAndUpdateImage(KNUpdateImage::Yes);
    EXPECT_NE(stroked->texture(), before);
    EXPECT_FALSE(stroked->strokeEnabled());
    before = stroked->texture();
    stroked->disableStrokeAndUpdateImage(KNUpdateImage::Yes);
    EXPECT_EQ(stroked->texture(), before) << "already off";
}

// The label's shadow opacity reaches the renderer: the more opaque the
// shadow, the more ink; at 0 there is exactly the ink of no shadow.
TEST_F(KNLabelTTFTest, TheShadowIsAsOpaqueAsTheLabelSays) {
    auto ink = [&](std::optional<float> opacity) {
        KNLabelTTF* label = KNLabelTTF::labelWithString("Mop", "DejaVu Sans", 28);
        label->enableStrokeWithColor({40, 40, 40}, 1, KNUpdateImage::No);
        label->setFontFillColor({255, 255, 255}, KNUpdateImage::Yes);
        if (opacity) label->enableShadowWithOffset({6, -6}, *opacity, 0, KNUpdateImage::Yes);
        return inkOf(label);
    };
    const std::uint64_t none = ink(std::nullopt), zero = ink(0.0f), quarter = ink(0.25f), full = ink(1.0f);
    EXPECT_GT(full, quarter);
    EXPECT_GT(quarter, zero);
    EXPECT_NEAR(double(zero), double(none), double(none) * 0.001);
    // The shadow adds ink in proportion to its opacity.
    EXPECT_NEAR(double(quarter - zero) / double(full - zero), 0.25, 0.03);

    KNLabelTTF* label = KNLabelTTF::labelWithString("x", "DejaVu Sans", 10);
    label->enableShadowWithOffset({1, 2}, 0.7f, 3, KNUpdateImage::Yes);
    KNFontDefinition* definition = label->getFontDefinition();
    EXPECT_TRUE(definition->shadowEnabled());
    EXPECT_FLOAT_EQ(static_cast<float>(definition->shadowOpacity()), 0.7f);
}

TEST_F(KNLabelTTFTest, FontDefinitionsBothWays) {
    KNFontDefinition* in = KNFontDefinition::definitionWithFontName("DejaVu Serif", 18);
    in->setAlignment(kKNTextAlignmentRight);
    in->setVertAlignment(kKNVerticalTextAlignmentBottom);
    in->setLineBreakMode(kKNLineBreakModeCharacterWrap);
    in->setDimensions({120, 60});
    in->setFontFillColor({10, 20, 30});
    in->enableShadow(true);
    in->setShadowOffset({3, -4});
    in->setShadowBlur(2.5);
    in->setShadowOpacity(0.9);
    in->enableStroke(true);
    in->setStrokeColor({200, 0, 0});
    in->setStrokeSize(1.5);

    KNLabelTTF* label = KNLabelTTF::labelWithString("Hello", in);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->fontName(), "DejaVu Serif");
    EXPECT_FLOAT_EQ(label->fontSize(), 18);
    EXPECT_EQ(label->horizontalAlignment(), kKNTextAlignmentRight);
    EXPECT_EQ(label->verticalAlignment(), kKNVerticalTextAlignmentBottom);
    EXPECT_EQ(label->lineBreakMode(), kKNLineBreakModeCharacterWrap);
    EXPECT_EQ(label->dimensions(), (Size{120, 60}));
    EXPECT_EQ(label->fontFillColor(), (knColor3B{10, 20, 30}));
    EXPECT_TRUE(label->shadowEnabled());
    EXPECT_EQ(label->shadowOffset(), (Size{3, -4}));
    EXPECT_FLOAT_EQ(label->shadowBlur(), 2.5f);
    EXPECT_FLOAT_EQ(label->shadowOpacity(), 0.5f) << "a definition's shadow shows at half opacity";
    EXPECT_EQ(label->strokeColor(), (knColor3B{200, 0, 0}));
    EXPECT_FLOAT_EQ(label->strokeSize(), 1.5f);
    // The box with its shadow and stroke margins.
    EXPECT_EQ(label->contentSize(), (Size{128 + 3, 64 + 4}));

    // At a content scale of 2 the renderer gets pixels: sizes, box, stroke
    // and offset doubled, the blur as it is.
    knContentScaleFactor = 2.0f;
    KNFontDefinition* pixels = label->prepareFontDefinitionAndAdjustForResolution(true);
    KNFontDefinition* points = label->getFontDefinition();
    knContentScaleFactor = 1.0f;
    EXPECT_EQ(pixels->fontSize(), 36);
    EXPECT_EQ(pixels->dimensions(), (Size{240, 120}));
    EXPECT_DOUBLE_EQ(pixels->strokeSize(), 3.0);
    EXPECT_EQ(pixels->shadowOffset(), (Size{6, -8}));
    EXPECT_DOUBLE_EQ(pixels->shadowBlur(), 2.5);
    EXPECT_EQ(points->fontSize(), 18);
    EXPECT_EQ(points->dimensions(), (Size{120, 60}));
    EXPECT_EQ(points->fontName(), "DejaVu Serif");
    EXPECT_EQ(points->fontFillColor(), (knColor3B{10, 20, 30}));

    // Taking a definition renders at once; switched-off parts come off.
    KNFontDefinition* plain = KNFontDefinition::definitionWithFontName("DejaVu Sans", 12);
    KNTexture2D* before = label->texture();
    label->setFontDefinition(plain);
    EXPECT_NE(label->texture(), before);
    EXPECT_FALSE(label->shadowEnabled());
    EXPECT_FALSE(label->strokeEnabled());
    EXPECT_EQ(label->texture()->pixelFormat(), kKNTexture2DPixelFormat_AI88);
}

TEST_F(KNLabelTTFTest, ResourceFontsAreRegisteredAndNamedByTheirStem) {
    const std::string system =
        platform::Font::fontWithName("DejaVu Sans", 12) ? "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" : "";
    ASSERT_TRUE(std::filesystem::exists(system)) << "the system's DejaVu Sans";
    std::filesystem::create_directories(dir.path() / "fonts");
    const std::string file = (dir.path() / "fonts" / "Toyland.TTF").string();
    std::filesystem::copy_file(system, file);

    EXPECT_EQ(KNLabelTTF::getFontName("Marker Felt"), "Marker Felt");
    EXPECT_EQ(KNLabelTTF::getFontName(file), "Toyland");
    EXPECT_NE(platform::Font::fontWithName("Toyland", 12), nullptr) << "registered for this process";

    KNLabelTTF* label = KNLabelTTF::labelWithString("Toys", file, 16);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->fontName(), "Toyland");

    // A file that is not there still names its family; the renderer falls
    // back to the system font.
    EXPECT_EQ(KNLabelTTF::getFontName("missing/Nothing.ttf"), "Nothing");
}

TEST_F(KNLabelTTFTest, RetinaTexturesAreTwiceTheLabelsSize) {
    const platform::DeviceProfile previous = platform::Device::currentProfile();
    ASSERT_TRUE(platform::Device::setCurrentProfile("iphone-retina"));
    knContentScaleFactor = 2.0f;
    KNLabelTTF* label = KNLabelTTF::labelWithString("Pop", "DejaVu Sans", 20);
    knContentScaleFactor = 1.0f;
    platform::Device::setCurrentProfile(previous);
    ASSERT_NE(label, nullptr);
    KNTexture2D* t = label->texture();
    EXPECT_EQ(t->resolutionType(), kKNResolutioniPhoneRetinaDisplay);
    EXPECT_EQ(label->contentSize().width * 2, t->contentSizeInPixels().width);
    EXPECT_EQ(label->contentSize().height * 2, t->contentSizeInPixels().height);

    KNLabelTTF* tablet = KNLabelTTF::labelWithString("Pop", "DejaVu Sans", 20);
    EXPECT_EQ(tablet->texture()->resolutionType(), kKNResolutioniPad);
}

// A text that would need a texture larger than one may be (a long line at a
// large size) is not drawn: a new label stays blank, a label keeps what it
// showed, and each time one log line says why, whichever way it renders.
TEST_F(KNLabelTTFTest, TextTooLargeForATextureIsNotDrawnAndSaysWhy) {
    const std::string wide(1000, 'W');
    platform::LogCapture log;
    auto saidWhy = [&] {
        const std::vector<std::string> lines = log.lines();
        log.clear();
        return lines.size() == 1 && lines[0].rfind("KNTexture2D: the text \"WWWW", 0) == 0 &&
               lines[0].find("...\" needs a texture of ") != std::string::npos &&
               lines[0].find("it is not drawn") != std::string::npos;
    };
    KNLabelTTF* blank = KNLabelTTF::labelWithString(wide, "DejaVu Sans", 40);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->texture(), nullptr);
    EXPECT_TRUE(saidWhy()) << ::testing::PrintToString(log.lines());

    KNLabelTTF* label = KNLabelTTF::labelWithString("Short", "DejaVu Sans", 40);
    KNTexture2D* shown = label->texture();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(log.lines().empty());
    label->setString(wide);
    EXPECT_EQ(label->texture(), shown);
    EXPECT_TRUE(saidWhy()) << ::testing::PrintToString(log.lines());
    label->enableStrokeWithColor({0, 0, 0}, 2, KNUpdateImage::Yes);  // through a font definition
    EXPECT_EQ(label->texture(), shown);
    EXPECT_TRUE(saidWhy()) << ::testing::PrintToString(log.lines());

    KNLabelTTF* tall = KNLabelTTF::labelWithString("WWWW", "DejaVu Sans", 20, {100, 40000}, kKNTextAlignmentLeft);
    ASSERT_NE(tall, nullptr);
    EXPECT_EQ(tall->texture(), nullptr);
    EXPECT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
}

// Labels of names whose marks reach beyond the font's line (Thai tone marks
// stacked over vowels and vowels below, Devanagari, Latin letters with two
// marks, emoji) hold all of their ink: their textures are as tall as the
// lines with those marks, and nothing is cut. (White text with a shadow of
// no opacity renders in colour, which can be read back.)
TEST_F(KNLabelTTFTest, MarksBeyondTheLineAreInTheTexture) {
    for (const char* text :
         {"\u0e17\u0e35\u0e48\u0e19\u0e35\u0e48", "\u0e19\u0e49\u0e33\u0e43\u0e08 \u0e0d\u0e39\u0e0e\u0e38",
          "\u0915\u0943\u0937\u094d\u0923", "\u1eaa\u1ec4 Nguy\u1ec5n", "Hi \U0001F388"}) {
        SCOPED_TRACE(text);
        KNLabelTTF* label = KNLabelTTF::labelWithString(text, "DejaVu Sans", 24);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->contentSize(), platform::sizeWithFont(text, platform::Font::fontWithName("DejaVu Sans", 24),
                                                               {1e9, 1e9}, platform::LineBreakMode::WordWrap));
        label->setFontFillColor({255, 255, 255}, KNUpdateImage::No);
        label->enableShadowWithOffset({0, 0}, 0.0f, 0, KNUpdateImage::Yes);
        ASSERT_NE(label->texture(), nullptr);
        std::vector<std::uint8_t> alone(400 * 120 * 4, 0);
        platform::Bitmap bitmap{alone.data(), 400, 120, 400 * 4, platform::Bitmap::RGBA8Premultiplied};
        platform::drawInRect(bitmap, text, {{20, 30}, {360, 60}}, platform::Font::fontWithName("DejaVu Sans", 24),
                             platform::LineBreakMode::Clip, platform::TextAlignment::Left, {});
        std::uint64_t whole = 0;
        for (std::size_t i = 3; i < alone.size(); i += 4) whole += alone[i];
        ASSERT_GT(whole, 0u);
        EXPECT_NEAR(double(inkOf(label)) / double(whole), 1, 0.01);
    }
}

// A label of the golden pictures, styled with a fill, a stroke and a shadow,
// its top left corner at the top left of its box, over a tile that shows
// where the box is.
void placeInBox(KNScene* scene, KNLabelTTF* label, Point origin, Size box) {
    KNLayerColor* tile = KNLayerColor::layerWithColor({40, 70, 110, 255}, float(box.width), float(box.height));
    tile->setPosition(origin);
    scene->addChild(tile, -1);
    label->setFontFillColor({255, 220, 80}, KNUpdateImage::No);
    label->enableStrokeWithColor({120, 20, 20}, 1, KNUpdateImage::No);
    label->enableShadowWithOffset({2, -2}, 0.8f, 1, KNUpdateImage::Yes);
    label->setAnchorPoint({0, 1});
    label->setPosition({origin.x, origin.y + box.height});
    scene->addChild(label);
}

TEST_F(KNLabelTTFTest, GoldenAlignments) {
    const Size box{80, 56};
    for (int v = 0; v < 3; ++v) {
        for (int h = 0; h < 3; ++h) {
            KNLabelTTF* label = KNLabelTTF::labelWithString("Knot\nbeast", "DejaVu Sans Bold", 17, box, h, v);
            ASSERT_NE(label, nullptr);
            placeInBox(scene, label, {4 + h * 84.0, 192 - 62 - v * 62.0}, box);
        }
    }
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "label_ttf_alignments"));
}

TEST_F(KNLabelTTFTest, GoldenLineBreakModes) {
    const Size box{120, 36};
    for (int mode = 0; mode < 6; ++mode) {
        // Longer than two lines hold: the modes differ in what they keep.
        KNLabelTTF* label =
            KNLabelTTF::labelWithString("Balloon giraffes wobble and bounce to the moon", "DejaVu Sans Bold", 13, box,
                                        kKNTextAlignmentCenter, kKNVerticalTextAlignmentTop, mode);
        ASSERT_NE(label, nullptr);
        placeInBox(scene, label, {6 + (mode % 2) * 126.0, 192 - 50 - (mode / 2) * 62.0}, box);
    }
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "label_ttf_line_breaks"));
}

}  // namespace

}  // namespace kn_label_ttf_test_cpp
