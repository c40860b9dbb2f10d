// The stencil clipping node on a view with a depth-and-stencil buffer: what
// is drawn inside, outside and inverted, nesting up to the stencil's bits,
// the alpha threshold, the stencil state afterwards, a view without a
// stencil buffer, and a golden frame of a clipped sprite.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include "golden/Golden.h"
#include "knot2d/KNClippingNode.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSprite.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_clipping_node_test_cpp {

using platform::Picture;
using platform::Point;

namespace {

// Each test builds a clipping node, hangs it with its content in the inherited `scene`, calls
// `render()` and reads single pixels of the returned frame through `at()`. Sprites from `block()`
// serve both as stencils and as content. The view must have stencil bits for clipping to happen,
// so the buffer format is chosen through the virtual `depthFormat()`, which the subclass for the
// unclipped case overrides again.
class KNClippingNodeTest : public knsprite_test::DirectorTest {
protected:
    GLenum depthFormat() const override { return kKNDepthFormat24Stencil8; }

    // A sprite of one colour, `w` x `h` points, centred at `at`.
    static KNSprite* block(Point at, int w, int h, std::array<std::uint8_t, 4> rgba) {
        KNSprite* sprite = KNSprite::spriteWithTexture(solidTexture(w, h, rgba));
        sprite->setPosition(at);
        return sprite;
    }

    // Frame rows run top down; node y runs bottom up.
    static Picture::RGBA at(const Picture& frame, int x, int y) { return frame.pixel(x, frame.height - 1 - y); }

    // What the tests expect wherever no content was let through. The solid stencil blocks are
    // black, so a grey pixel also shows that the stencil's own colour never reached the frame.
    static constexpr Picture::RGBA kGrey{51, 51, 51, 255};
    static constexpr Picture::RGBA kRed{255, 0, 0, 255};
};

TEST_F(KNClippingNodeTest, ContentShowsOnlyWhereTheStencilDraws) {
    KNClippingNode* clip = KNClippingNode::clippingNodeWithStencil(block(Point{32, 32}, 20, 20, {0, 0, 0, 255}));
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(KNClippingNode::stencilBits(), 8);
    clip->addChild(block(Point{32, 32}, 60, 60, {255, 0, 0, 255}));
    scene->addChild(clip);
    const Picture& frame = render();
    // The stencil spans 22 to 42 on both axes and the content 2 to 62. So (23, 23) is just inside
    // the stencil, while (20, 32) and (5, 5) would be red if nothing were clipped.
    EXPECT_EQ(at(frame, 32, 32), kRed);
    EXPECT_EQ(at(frame, 23, 23), kRed);
    EXPECT_EQ(at(frame, 20, 32), kGrey);  // outside the stencil
    EXPECT_EQ(at(frame, 5, 5), kGrey);
    // The layer is shared by all clipping nodes, so it has to be back at -1 once drawing is over,
    // or the next frame would start on the wrong stencil bit.
    EXPECT_EQ(KNClippingNode::currentLayer(), -1);

    clip->setInverted(true);
    const Picture& inverted = render();
    EXPECT_EQ(at(inverted, 32, 32), kGrey);
    EXPECT_EQ(at(inverted, 5, 5), kRed);
}

TEST_F(KNClippingNodeTest, WithoutAStencilNodeNothingOrEverythingShows) {
    KNClippingNode* clip = KNClippingNode::clippingNode();
    clip->addChild(block(Point{32, 32}, 60, 60, {255, 0, 0, 255}));
    scene->addChild(clip);
    // No stencil means an empty mask: nothing passes it, and inverting it lets everything pass.
    EXPECT_EQ(at(render(), 32, 32), kGrey);
    clip->setInverted(true);
    EXPECT_EQ(at(render(), 32, 32), kRed);
    // An invisible stencil counts as none.
    clip->setStencil(block(Point{32, 32}, 10, 10, {0, 0, 0, 255}));
    clip->stencil()->setVisible(false);
    EXPECT_EQ(at(render(), 5, 5), kRed);
}

TEST_F(KNClippingNodeTest, NestedNodesUseOneBitEachUntilTheBitsRunOut) {
    // Nine nested nodes, each stencil a little smaller; an 8-bit stencil
    // buffer clips with the first eight and draws the ninth unclipped (its
    // content then shows within the eighth's area).
    KNNode* parent = scene;
    std::vector<std::int32_t> layers;
    for (int i = 0; i < 9; ++i) {
        // The sides run 60, 56, 52 and so on. The eighth node (i = 7) gets 32, covering 16 to 48,
        // and the ninth gets 28, covering 18 to 46.
        KNClippingNode* clip =
            KNClippingNode::clippingNodeWithStencil(block(Point{32, 32}, 60 - 4 * i, 60 - 4 * i, {0, 0, 0, 255}));
        parent->addChild(clip);
        parent = clip;
    }
    // Large enough to reach past every stencil, so only the clipping can limit what is red.
    parent->addChild(block(Point{32, 32}, 64, 64, {255, 0, 0, 255}));
    const Picture& frame = render();
    // Inside the eighth stencil (32 points wide).
    EXPECT_EQ(at(frame, 32, 32), kRed);
    // x 17 lies within the eighth stencil but left of the ninth, which begins at 18. Red here
    // shows that the ninth cut nothing away.
    EXPECT_EQ(at(frame, 17, 32), kRed);
    // Outside it, though inside the ninth's (which was not used).
    EXPECT_EQ(at(frame, 15, 32), kGrey);
    EXPECT_EQ(KNClippingNode::currentLayer(), -1);
}

TEST_F(KNClippingNodeTest, AnAlphaThresholdCutsAwayTransparentTexels) {
    // Left half transparent, right half opaque.
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0);
    // Only the alpha byte is set; the colour stays black in both halves, so alpha alone tells them
    // apart.
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x) pixels[static_cast<std::size_t>((y * 16 + x) * 4 + 3)] = 255;
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 16, 16, platform::Size{16, 16});
    });
    KNSprite* mask = KNSprite::spriteWithTexture(texture.get());
    // The 16 point mask now covers 16 to 48, its opaque half 32 to 48. The pixel at x 25 is inside
    // the sprite's quad, so only the alpha test can keep it grey.
    mask->setScale(2);
    mask->setPosition(Point{32, 32});
    // Draws nothing itself; it is there to show that the alpha test program is handed down to the
    // stencil's children too.
    KNNode* child = KNNode::node();
    mask->addChild(child);
    KNClippingNode* clip = KNClippingNode::clippingNodeWithStencil(mask);
    clip->setAlphaThreshold(0.5f);
    clip->addChild(block(Point{32, 32}, 64, 64, {255, 0, 0, 255}));
    scene->addChild(clip);
    const Picture& frame = render();
    EXPECT_EQ(at(frame, 40, 32), kRed);
    EXPECT_EQ(at(frame, 25, 32), kGrey);

    KNGLProgram* alphaTest = KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColorAlphaTest);
    EXPECT_EQ(mask->shaderProgram(), alphaTest);
    EXPECT_EQ(child->shaderProgram(), alphaTest);
    GLfloat value = 0;
    // Uniform values belong to the program object, so the threshold can still be read after the
    // frame is done.
    glGetUniformfv(alphaTest->program(), alphaTest->uniformLocationForName(kKNUniformAlphaTestValue), &value);
    EXPECT_FLOAT_EQ(value, 0.5f);
}

TEST_F(KNClippingNodeTest, TheStencilStateIsPutBack) {
    // Apart from the GL_KEEP for a failed stencil test, these values differ from GL's defaults, so
    // merely resetting the state to defaults would fail the checks below.
    glStencilFunc(GL_LEQUAL, 3, 0x0F);
    glStencilOp(GL_KEEP, GL_INCR, GL_DECR);
    glStencilMask(0x33);
    glClearStencil(2);
    KNClippingNode* clip = KNClippingNode::clippingNodeWithStencil(block(Point{32, 32}, 20, 20, {0, 0, 0, 255}));
    clip->setInverted(true);
    clip->addChild(block(Point{32, 32}, 60, 60, {255, 0, 0, 255}));
    scene->addChild(clip);
    render();
    GLint func = 0, ref = 0, valueMask = 0, fail = 0, depthFail = 0, pass = 0, writeMask = 0, clearValue = 0;
    glGetIntegerv(GL_STENCIL_FUNC, &func);
    glGetIntegerv(GL_STENCIL_REF, &ref);
    glGetIntegerv(GL_STENCIL_VALUE_MASK, &valueMask);
    glGetIntegerv(GL_STENCIL_FAIL, &fail);
    glGetIntegerv(GL_STENCIL_PASS_DEPTH_FAIL, &depthFail);
    glGetIntegerv(GL_STENCIL_PASS_DEPTH_PASS, &pass);
    glGetIntegerv(GL_STENCIL_WRITEMASK, &writeMask);
    glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &clearValue);
    EXPECT_EQ(func, GL_LEQUAL);
    EXPECT_EQ(ref, 3);
    EXPECT_EQ(valueMask, 0x0F);
    EXPECT_EQ(fail, GL_KEEP);
    EXPECT_EQ(depthFail, GL_INCR);
    EXPECT_EQ(pass, GL_DECR);
    EXPECT_EQ(writeMask, 0x33);
    EXPECT_EQ(clearValue, 2);
    // The test never enabled the stencil test, so it must be off again after drawing.
    EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
}

TEST_F(KNClippingNodeTest, ASpriteClippedByARing) {
    // A striped picture seen through two overlapping discs.
    std::vector<std::uint8_t> stripes(48 * 48 * 4);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            std::uint8_t* p = &stripes[static_cast<std::size_t>((y * 48 + x) * 4)];
            // Diagonal stripes: x + y from 0 to 5 gives the first colour, 6 to 11 the second, and
            // so on.
            const bool band = ((x + y) / 6) % 2 == 0;
            p[0] = band ? 240 : 40;
            p[1] = band ? 200 : 120;
            p[2] = band ? 40 : 220;
            p[3] = 255;
        }
    }
    auto picture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(stripes.data(), kKNTexture2DPixelFormat_RGBA8888, 48, 48, platform::Size{48, 48});
    });
    std::vector<std::uint8_t> disc(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if ((x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) < 15.5 * 15.5)
                disc[static_cast<std::size_t>((y * 32 + x) * 4 + 3)] = 255;
    auto discTexture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(disc.data(), kKNTexture2DPixelFormat_RGBA8888, 32, 32, platform::Size{32, 32});
    });
    // A plain node as the stencil: the mask is the union of what its two children draw, so the
    // alpha threshold has to reach them for the discs to be round and not square.
    KNNode* stencil = KNNode::node();
    KNSprite* left = KNSprite::spriteWithTexture(discTexture.get());
    left->setPosition(Point{24, 34});
    KNSprite* right = KNSprite::spriteWithTexture(discTexture.get());
    right->setPosition(Point{40, 28});
    // Shrinks the right disc to 25.6 points, about 27 to 53 in x, which overlaps the left one's 8
    // to 40.
    right->setScale(0.8f);
    stencil->addChild(left);
    stencil->addChild(right);
    KNClippingNode* clip = KNClippingNode::clippingNodeWithStencil(stencil);
    clip->setAlphaThreshold(0.5f);
    KNSprite* sprite = KNSprite::spriteWithTexture(picture.get());
    sprite->setPosition(Point{32, 32});
    sprite->setRotation(20);
    clip->addChild(sprite);
    scene->addChild(clip);
    const Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    // Outside both discs, so the background must show whatever the golden frame holds.
    EXPECT_EQ(at(frame, 2, 2), kGrey);
    EXPECT_TRUE(knot_test::matchesGolden(frame, "node_clipping_sprite"));
}

// A view without a stencil buffer: nothing can be clipped, so the content
// shows in full.
class KNClippingNodeWithoutStencilTest : public KNClippingNodeTest {
protected:
    // Asks for no depth or stencil buffer, which leaves `stencilBits()` at 0.
    GLenum depthFormat() const override { return 0; }
};

TEST_F(KNClippingNodeWithoutStencilTest, ContentIsDrawnUnclipped) {
    KNClippingNode* clip = KNClippingNode::clippingNodeWithStencil(block(Point{32, 32}, 10, 10, {0, 0, 0, 255}));
    EXPECT_EQ(KNClippingNode::stencilBits(), 0);
    clip->addChild(block(Point{32, 32}, 60, 60, {255, 0, 0, 255}));
    scene->addChild(clip);
    const Picture& frame = render();
    // Far outside the stencil's 27 to 37, so red here means the content was drawn without
    // clipping, not dropped.
    EXPECT_EQ(at(frame, 5, 5), kRed);
    EXPECT_EQ(at(frame, 32, 32), kRed);
}

}  // namespace

}  // namespace kn_clipping_node_test_cpp
