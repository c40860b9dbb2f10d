// The render texture: sizes, what begin and end leave behind, clearing,
// drawing nodes into it and reading them back upright, PNG and JPEG files in
// the sandbox's Documents folder, and automatic drawing every frame.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNRenderTexture.h"
#include "knot2d/KNSprite.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Image.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_render_texture_test_cpp {

using platform::Point;

namespace {

// Gives every test a sandbox home of its own, so that saveToFile writes its files under a
// temporary folder, and two helpers: `block` makes something to draw, `at` reads a pixel of what
// came back.
class KNRenderTextureTest : public knsprite_test::DirectorTest {
protected:
    // The base class sets up first; the sandbox home is then pointed at the temporary folder
    // before the test body can save anything.
    void SetUp() override {
        DirectorTest::SetUp();
        platform::Sandbox::setHome(home.str());
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the home is replaced while the `home` member still
        // exists, then the director goes.
        platform::Sandbox::setHome("");
        DirectorTest::TearDown();
    }

    // A sprite of one colour, `side` points square, its lower left corner at `at`.
    static KNSprite* block(Point at, int side, std::array<std::uint8_t, 4> rgba) {
        KNSprite* sprite = KNSprite::spriteWithTexture(solidTexture(side, side, rgba));
        // With the anchor at (0, 0) the position names the lower left corner, so a block at (2, 2)
        // of side 8 covers 2 to 9 on both axes. The pixel checks below rest on this.
        sprite->setAnchorPoint(Point{0, 0});
        sprite->setPosition(at);
        return sprite;
    }

    // The image's pixel at (x, y), rows from the top.
    static std::array<std::uint8_t, 4> at(const platform::Image& image, int x, int y) {
        // Rows are packed without padding, four bytes a pixel. In an image 24 wide, pixel (3, 20)
        // starts at byte (20 * 24 + 3) * 4 = 1932. Nothing checks the range here, so callers must
        // keep x and y inside the image.
        const std::uint8_t* p = &image.pixels()[static_cast<std::size_t>((y * image.width() + x) * 4)];
        return {p[0], p[1], p[2], p[3]};
    }

    // GoogleTest builds a new fixture for each test, so the files saved by one test are not
    // counted by another.
    knot_test::TempDir home;
};

using RGBA = std::array<std::uint8_t, 4>;

TEST_F(KNRenderTextureTest, TheTextureHasTheSizeInPixels) {
    KNRenderTexture* rt = KNRenderTexture::renderTextureWithWidth(48, 20);
    ASSERT_NE(rt, nullptr);
    // Without support for other sizes, GL needs sides that are powers of two: 48 grows to 64 and
    // 20 to 32. The content size stays 48 x 20 either way, so what is drawn and read back does not
    // depend on the device.
    const bool npot = KNConfiguration::sharedConfiguration()->supportsNPOT();
    EXPECT_EQ(rt->texture()->pixelsWide(), npot ? 48u : 64u);
    EXPECT_EQ(rt->texture()->pixelsHigh(), npot ? 20u : 32u);
    EXPECT_EQ(rt->texture()->contentSizeInPixels(), (platform::Size{48, 20}));
    EXPECT_EQ(rt->contentSize(), (platform::Size{48, 20}));
    // GL fills the texture from the bottom row up, so the sprite that shows it is mirrored
    // vertically. The last check of the automatic drawing test sees the result upright on screen.
    EXPECT_EQ(rt->sprite()->scaleY(), -1);
    EXPECT_EQ(rt->sprite()->parent(), rt);

    // The size is given in points: at two pixels a point, 48 x 20 becomes 96 x 40 pixels.
    knContentScaleFactor = 2;
    KNRenderTexture* retina = KNRenderTexture::renderTextureWithWidth(48, 20);
    EXPECT_EQ(retina->texture()->contentSizeInPixels(), (platform::Size{96, 40}));
    // The scale factor is a global, so it is put back before more textures are made. The check
    // above is an EXPECT, which does not leave the test, so this line is reached even when it
    // fails.
    knContentScaleFactor = 1;

    EXPECT_EQ(
        knot_test::assertionReason([] { KNRenderTexture::renderTextureWithWidth(8, 8, kKNTexture2DPixelFormat_A8); }),
        "only RGB and RGBA formats are valid for a render texture");
    EXPECT_EQ(knot_test::assertionReason([&] {
                  rt->setContentSize(platform::Size{1, 1});
              }),
              "You cannot change the content size of an already created KNRenderTexture. Recreate it");
    // RGB565 can be drawn into, but reading it back as an image is refused: the two restrictions
    // are separate, and the creation must succeed for the second to be seen.
    KNRenderTexture* rgb565 = KNRenderTexture::renderTextureWithWidth(8, 8, kKNTexture2DPixelFormat_RGB565);
    ASSERT_NE(rgb565, nullptr);
    EXPECT_EQ(knot_test::assertionReason([&] { (void)rgb565->newCGImage(); }), "only RGBA8888 can be saved as image");
}

TEST_F(KNRenderTextureTest, BeginAndEndLeaveMatricesFramebufferAndViewportAsTheyWere) {
    KNRenderTexture* rt = KNRenderTexture::renderTextureWithWidth(16, 16);
    mxMat4 projection{}, modelview{}, projectionAfter{}, modelviewAfter{};
    mxGLReadMatrix(MX_GL_PROJECTION, &projection);
    mxGLReadMatrix(MX_GL_MODELVIEW, &modelview);
    GLint framebuffer = 0, viewport[4] = {};
    // The binding is read rather than taken to be 0, because the display may itself draw into a
    // framebuffer object.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_VIEWPORT, viewport);

    rt->begin();
    GLint inside = 0, insideViewport[4] = {};
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &inside);
    glGetIntegerv(GL_VIEWPORT, insideViewport);
    // Proves that begin really switched targets; without this, a begin and end that did nothing
    // would pass the comparisons below.
    EXPECT_EQ(static_cast<GLuint>(inside), rt->framebuffer());
    EXPECT_EQ(insideViewport[2], 16);
    rt->end();

    GLint after = 0, afterViewport[4] = {};
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &after);
    glGetIntegerv(GL_VIEWPORT, afterViewport);
    mxGLReadMatrix(MX_GL_PROJECTION, &projectionAfter);
    mxGLReadMatrix(MX_GL_MODELVIEW, &modelviewAfter);
    EXPECT_EQ(after, framebuffer);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(afterViewport[i], viewport[i]);
    // Compared exactly, not within a tolerance: the matrices have to come back as they were, and
    // undoing a projection by arithmetic could leave rounding behind.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(projectionAfter.mat[i], projection.mat[i]);
        EXPECT_EQ(modelviewAfter.mat[i], modelview.mat[i]);
    }
}

TEST_F(KNRenderTextureTest, ClearingKeepsGLsClearValues) {
    // The depth and stencil format gives the framebuffer the buffers that clearDepth and
    // clearStencil work on.
    KNRenderTexture* rt =
        KNRenderTexture::renderTextureWithWidth(8, 8, kKNTexture2DPixelFormat_RGBA8888, kKNDepthFormat24Stencil8);
    ASSERT_NE(rt, nullptr);
    // These values differ from those passed to the clears below (depth 0.25 and 0.5, stencil 9 and
    // 4), so one that leaked into GL's state would show.
    glClearColor(0.1f, 0.2f, 0.3f, 0.4f);
    glClearDepthf(0.75f);
    glClearStencil(3);
    rt->clear(1, 0, 0, 1);
    rt->clearDepth(0.25f);
    // The stencil clear is issued between begin and end, while this texture's framebuffer is
    // bound, so it reaches this texture's stencil buffer.
    rt->begin();
    rt->clearStencil(9);
    rt->end();
    rt->beginWithClear(0, 1, 0, 1, 0.5f, 4);
    rt->end();
    GLfloat colour[4] = {};
    GLfloat depth = 0;
    GLint stencil = 0;
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &stencil);
    EXPECT_FLOAT_EQ(colour[0], 0.1f);
    EXPECT_FLOAT_EQ(colour[3], 0.4f);
    EXPECT_FLOAT_EQ(depth, 0.75f);
    EXPECT_EQ(stencil, 3);
    platform::Ref<platform::Image> image = rt->newCGImage();
    ASSERT_TRUE(image);
    // The green of beginWithClear came after the red of clear, so green is what is left. This also
    // shows that the clears took effect, and did not merely leave the state alone.
    EXPECT_EQ(at(*image, 3, 3), (RGBA{0, 255, 0, 255}));
}

TEST_F(KNRenderTextureTest, NodesDrawnIntoItReadBackUpright) {
    KNRenderTexture* rt = KNRenderTexture::renderTextureWithWidth(32, 32);
    // The blocks differ in colour, size and distance from the edges, so a picture mirrored on
    // either axis, or turned round, cannot match.
    KNSprite* red = block(Point{2, 2}, 8, {255, 0, 0, 255});
    KNSprite* blue = block(Point{20, 18}, 10, {0, 0, 255, 255});
    // Cleared to transparent black, so each pixel outside the blocks has one exact expected value.
    rt->beginWithClear(0, 0, 0, 0);
    // The sprites belong to no scene. Visiting them between begin and end is enough to draw them,
    // and the bound framebuffer decides where they land.
    red->visit();
    blue->visit();
    rt->end();

    platform::Ref<platform::Image> image = rt->newCGImage();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), 32);
    ASSERT_EQ(image->height(), 32);
    // The top row of the image is the top of the drawing (y 31 in points).
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Turns an image row, counted from the top, into a height in points, counted from the
            // bottom. Red covers heights 2 to 9, so it is found in rows 22 to 29; blue covers 18
            // to 27, rows 4 to 13.
            const int gy = 31 - y;
            RGBA expected{0, 0, 0, 0};
            if (x >= 2 && x < 10 && gy >= 2 && gy < 10) expected = {255, 0, 0, 255};
            if (x >= 20 && x < 30 && gy >= 18 && gy < 28) expected = {0, 0, 255, 255};
            // ASSERT stops at the first wrong pixel; a flipped picture would otherwise report
            // hundreds.
            ASSERT_EQ(at(*image, x, y), expected) << x << "," << y;
        }
    }
    platform::Image* scaled = rt->getUIImage();
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(scaled->scale(), 1);
    EXPECT_EQ(scaled->pixels(), image->pixels());
}

TEST_F(KNRenderTextureTest, PNGAndJPEGFilesDecodeToThePicture) {
    KNRenderTexture* rt = KNRenderTexture::renderTextureWithWidth(40, 30);
    // Opaque, because JPEG stores no alpha: the comparison with the decoded file can then look at
    // the three colour channels alone.
    rt->beginWithClear(0.9f, 0.9f, 0.8f, 1);
    block(Point{4, 4}, 12, {200, 40, 40, 255})->visit();
    block(Point{20, 10}, 14, {40, 90, 200, 255})->visit();
    block(Point{12, 16}, 10, {250, 200, 30, 255})->visit();
    rt->end();
    platform::Ref<platform::Image> drawn = rt->newCGImage();
    ASSERT_TRUE(drawn);

    ASSERT_TRUE(rt->saveToFile("picture.png", kKNImageFormatPNG));
    ASSERT_TRUE(rt->saveToFile("picture.jpg"));  // JPEG by default
    const std::filesystem::path documents = platform::Sandbox::documentsDirectory();
    // Written aside and renamed: only the two files are left.
    std::size_t files = 0;
    // A temporary file left behind by either save would make the count three.
    for (const auto& entry : std::filesystem::directory_iterator(documents)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);
    auto jpegBytes = platform::readFile((documents / "picture.jpg").string());
    ASSERT_TRUE(jpegBytes);
    // FF D8 is the marker that opens every JPEG stream. It shows that the default format was
    // really used, which the file's extension alone would not.
    EXPECT_EQ((*jpegBytes)[0], 0xFF);
    EXPECT_EQ((*jpegBytes)[1], 0xD8);

    platform::Image* png = platform::Image::imageWithContentsOfFile((documents / "picture.png").string());
    platform::Image* jpeg = platform::Image::imageWithContentsOfFile((documents / "picture.jpg").string());
    ASSERT_NE(png, nullptr);
    ASSERT_NE(jpeg, nullptr);
    // PNG is lossless and the picture opaque, so the pixels must match exactly.
    EXPECT_EQ(png->pixels(), drawn->pixels());
    ASSERT_EQ(jpeg->width(), 40);
    ASSERT_EQ(jpeg->height(), 30);
    // JPEG's loss: small inside the areas of one colour; the edges between
    // colours blur (the colour planes are kept at half resolution).
    auto uniformAround = [&](int x, int y) {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                // Clamped to the 40 x 30 picture, so pixels on its border can count as inside too:
                // at x = 39 the neighbour at +2 would be 41 and is read as 39.
                const int nx = std::clamp(x + dx, 0, 39), ny = std::clamp(y + dy, 0, 29);
                // Asks the drawn picture, not the decoded JPEG, so the JPEG's own errors cannot
                // change which pixels are held to the strict limit.
                if (at(*drawn, nx, ny) != at(*drawn, x, y)) return false;
            }
        return true;
    };
    int worstInside = 0, inside = 0;
    double total = 0;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            const RGBA a = at(*jpeg, x, y), b = at(*drawn, x, y);
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(a[c]) - int(b[c]));
                total += d;
                if (uniformAround(x, y)) worstInside = std::max(worstInside, d);
            }
            inside += uniformAround(x, y);
        }
    }
    // Guards the next check: with no pixel counted as inside, worstInside would stay 0 and pass
    // without testing anything.
    EXPECT_GT(inside, 300);
    EXPECT_LE(worstInside, 24);
    // The mean over 3600 channel values, edges included: the differences may add up to just under
    // 28800.
    EXPECT_LT(total / (40 * 30 * 3), 8.0);

    EXPECT_EQ(knot_test::assertionReason([&] { rt->saveToFile("picture.gif", 2); }), "Unsupported format");
    // A Documents folder that cannot be written to fails the save.
    std::filesystem::remove_all(documents);
    // An ordinary file now stands where the folder was, so nothing can be created beneath it.
    // Unlike removed permissions, this also stops a user who may write everywhere.
    std::ofstream(documents.string()) << "not a folder";
    platform::LogCapture log;
    EXPECT_FALSE(rt->saveToFile("again.png", kKNImageFormatPNG));
    EXPECT_TRUE(log.contains("cannot write"));
}

TEST_F(KNRenderTextureTest, AutoDrawRendersTheOtherChildrenEveryFrame) {
    KNRenderTexture* rt = KNRenderTexture::renderTextureWithWidth(24, 24);
    rt->setPosition(Point{32, 32});
    rt->setAutoDraw(true);
    rt->setClearFlags(GL_COLOR_BUFFER_BIT);
    rt->setClearColor(knColor4F{0, 0.5f, 0, 1});
    KNSprite* dot = block(Point{2, 2}, 4, {255, 255, 255, 255});
    // Added beside the texture's own sprite; automatic drawing puts this child into the texture.
    rt->addChild(dot);
    scene->addChild(rt);
    render();
    platform::Ref<platform::Image> first = rt->newCGImage();
    // The image is 24 high, so row 20 is height 23 - 20 = 3, inside the dot, which covers 2 to 5
    // on both axes.
    EXPECT_EQ(at(*first, 3, 20), (RGBA{255, 255, 255, 255}));
    // Background, away from the dot: half of 255 is 127.5, stored as 128.
    EXPECT_EQ(at(*first, 12, 12), (RGBA{0, 128, 0, 255}));

    // Without clearing, the frames pile up.
    rt->setClearFlags(0);
    dot->setPosition(Point{14, 14});
    render();
    platform::Ref<platform::Image> piled = rt->newCGImage();
    // The dot has moved away, so the white here can only be left from the frame before.
    EXPECT_EQ(at(*piled, 3, 20), (RGBA{255, 255, 255, 255}));
    // Row 8 is height 15, inside the dot's new place, 14 to 17.
    EXPECT_EQ(at(*piled, 15, 8), (RGBA{255, 255, 255, 255}));
    // The sprite shows the texture on screen, upright.
    const platform::Picture& frame = render();
    // Centred on (32, 32), the 24 point sprite starts at 20, so this is the texture's point (3,
    // 3), where the first dot was. Shown upside down, the pixel would come from height 20, which
    // is green.
    const auto shown = frame.pixel(20 + 3, 63 - (20 + 3));
    EXPECT_EQ(shown, (platform::Picture::RGBA{255, 255, 255, 255}));
}

}  // namespace

}  // namespace kn_render_texture_test_cpp
