// The stand-alone sprite: texture coordinates, trimmed and flipped quads,
// colours, blending and display frames.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <string>

#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_sprite_test_cpp {

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

using KNSpriteTest = knsprite_test::DirectorTest;

// Checks what a sprite computes for its quad (texture coordinates, vertices and colours) along
// with its blend function and its hold on textures. Tests build a sprite on the director fixture,
// change it, and read the result back from quad(), mostly without comparing drawn pixels. Texture
// coordinates are pixels divided by the texture's size, with v growing downwards, so the bottom
// corners of an unrotated, unflipped sprite have the larger v. Drawing and the content scale
// factor work on global state, so a test that changes the scale must restore it.
struct Corners {
    knTex2F bl, br, tl, tr;
};

// The braces fill Corners by position, so the order here must match its fields: bl, br, tl, tr.
Corners texCoords(const KNSprite* s) {
    const knV3F_C4B_T2F_Quad& q = s->quad();
    return {q.bl.texCoords, q.br.texCoords, q.tl.texCoords, q.tr.texCoords};
}

// Uses EXPECT so that one run reports every wrong corner. Failures point into this helper, so
// callers that loop add a SCOPED_TRACE to tell their cases apart.
void expectCorners(const KNSprite* s, const Corners& e) {
    const Corners c = texCoords(s);
    EXPECT_EQ(c.bl, e.bl);
    EXPECT_EQ(c.br, e.br);
    EXPECT_EQ(c.tl, e.tl);
    EXPECT_EQ(c.tr, e.tr);
}

TEST_F(KNSpriteTest, TextureCoordinatesAddressTheRectInPixels) {
    // With a side of 128 the expected values are exact in binary (32 / 128 = 0.25, 96 / 128 =
    // 0.75), so floats can be compared for equality.
    KNTexture2D* texture = solidTexture(128, 128);
    struct Case {
        float scale;
        Rect rect;  // points
        bool rotated, flipX, flipY;
        Corners expected;
    };
    // The plain rect spans u from 32 / 128 to 96 / 128 and v from 0 to 32 / 128. Rotated, it
    // covers 32 by 64 pixels of the texture, so u runs from 0.25 to 0.5 and v from 0 to 0.5, and
    // the sprite's bottom left takes the region's top left.
    const Case cases[] = {
        {1, {{32, 0}, {64, 32}}, false, false, false, {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0}, {0.75f, 0}}},
        {1, {{32, 0}, {64, 32}}, true, false, false, {{0.25f, 0}, {0.25f, 0.5f}, {0.5f, 0}, {0.5f, 0.5f}}},
        // At scale 2 the same rect in points addresses twice the pixels.
        {2, {{16, 0}, {32, 16}}, false, false, false, {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0}, {0.75f, 0}}},
        // Flips of a plain rect swap u in X and v in Y...
        {1, {{32, 0}, {64, 32}}, false, true, false, {{0.75f, 0.25f}, {0.25f, 0.25f}, {0.75f, 0}, {0.25f, 0}}},
        {1, {{32, 0}, {64, 32}}, false, false, true, {{0.25f, 0}, {0.75f, 0}, {0.25f, 0.25f}, {0.75f, 0.25f}}},
        // ...and of a rotated rect v in X and u in Y.
        {1, {{32, 0}, {64, 32}}, true, true, false, {{0.25f, 0.5f}, {0.25f, 0}, {0.5f, 0.5f}, {0.5f, 0}}},
        {1, {{32, 0}, {64, 32}}, true, false, true, {{0.5f, 0}, {0.5f, 0.5f}, {0.25f, 0}, {0.25f, 0.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " rotated " << c.rotated << " flips " << c.flipX
                                        << c.flipY);
        // Must be set before setTextureRect, which takes points: at scale 2, {16, 0}, {32, 16}
        // addresses the same pixels as the first case.
        knContentScaleFactor = c.scale;
        // Starts from an empty rect so that the flips are already set when the real one arrives;
        // setTextureRect has to apply them itself.
        KNSprite* s = KNSprite::spriteWithTexture(texture, Rect{});
        s->setFlipX(c.flipX);
        s->setFlipY(c.flipY);
        s->setTextureRect(c.rect, c.rotated, c.rect.size);
        expectCorners(s, c.expected);
    }
    knContentScaleFactor = 1;
}

TEST_F(KNSpriteTest, ASpriteWithoutTextureKeepsZeroCoordinatesAndDrawsWithTextureZero) {
    KNSprite* s = KNSprite::node();
    EXPECT_EQ(s->texture(), nullptr);
    EXPECT_EQ(s->textureRect(), Rect{});
    // Empty braces make all four corners zero.
    expectCorners(s, {});
    EXPECT_EQ(s->quad().tl.colors, (knColor4B{255, 255, 255, 255}));
    EXPECT_EQ(s->blendFunc(), (knBlendFunc{GL_ONE, GL_ONE_MINUS_SRC_ALPHA}));
    EXPECT_TRUE(s->doesOpacityModifyRGB());
    // The marker for a sprite that has no place in a batch; a description prints it as 4294967295.
    EXPECT_EQ(s->atlasIndex(), kKNSpriteIndexNotInitialized);
    EXPECT_EQ(s->anchorPoint(), (Point{0.5, 0.5}));

    scene->addChild(s);
    render();
    // Counted after the full frame, so the difference is the single draw() below.
    const std::uint64_t before = knDrawCallCount;
    s->draw();
    EXPECT_EQ(knDrawCallCount, before + 1);
    // Starts at a value that is no texture name, so a query that wrote nothing could not pass for
    // texture zero.
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
}

TEST_F(KNSpriteTest, ATrimmedFrameSitsAtItsOffsetInsideTheUntrimmedBox) {
    KNTexture2D* texture = solidTexture(64, 32);
    // The trimmed content, 10 x 14, sits 1 left of and 5 above the centre of a
    // 16 x 24 image.
    KNSpriteFrame* frame =
        KNSpriteFrame::frameWithTexture(texture, Rect{{40, 0}, {10, 14}}, false, Point{-1, 5}, Size{16, 24});
    KNSprite* s = KNSprite::spriteWithSpriteFrame(frame);
    EXPECT_EQ(s->contentSize(), (Size{16, 24}));
    // The centring gap plus the offset: x = (16 - 10) / 2 - 1 = 2 and y = (24 - 14) / 2 + 5 = 10.
    // The top right corner then lies at 2 + 10 = 12 and 10 + 14 = 24.
    EXPECT_EQ(s->offsetPosition(), (Point{2, 10}));
    EXPECT_EQ(s->quad().bl.vertices, (knVertex3F{2, 10, 0}));
    EXPECT_EQ(s->quad().tr.vertices, (knVertex3F{12, 24, 0}));

    s->setFlipX(true);  // the offset's x is negated
    // With x negated, 3 + 1 = 4; the vertical flip below likewise gives 5 - 5 = 0.
    EXPECT_EQ(s->offsetPosition(), (Point{4, 10}));
    s->setFlipY(true);
    EXPECT_EQ(s->offsetPosition(), (Point{4, 0}));
    EXPECT_EQ(s->quad().tr.vertices, (knVertex3F{14, 14, 0}));
    EXPECT_EQ(s->contentSize(), (Size{16, 24})) << "flipping keeps the untrimmed size";

    EXPECT_TRUE(s->isFrameDisplayed(frame));
    KNSpriteFrame* shifted =
        KNSpriteFrame::frameWithTexture(texture, Rect{{40, 0}, {10, 14}}, false, Point{-1, 5.0001}, Size{16, 24});
    EXPECT_FALSE(s->isFrameDisplayed(shifted)) << "offsets compare exactly";

    // Both flips are still on, yet the frame handed back has the original offset {-1, 5}: flips
    // belong to the sprite and are not written into its frame.
    KNSpriteFrame* shown = s->displayFrame();
    EXPECT_EQ(shown->texture(), texture);
    EXPECT_EQ(shown->rectInPixels(), frame->rectInPixels());
    EXPECT_EQ(shown->offsetInPixels(), frame->offsetInPixels());
    EXPECT_EQ(shown->originalSizeInPixels(), frame->originalSizeInPixels());
}

TEST_F(KNSpriteTest, ColoursArePremultipliedByOpacityOnlyWhenAsked) {
    KNSprite* s = KNSprite::node();
    s->setColor(knColor3B{200, 100, 51});
    s->setOpacity(128);
    // 200 x (128 / 255) = 100.39..., truncated.
    EXPECT_EQ(s->quad().br.colors, (knColor4B{100, 50, 25, 128}));
    s->setOpacityModifyRGB(false);
    // The full colour returns at once, so the sprite must keep the unmultiplied colour besides the
    // one in the quad.
    EXPECT_EQ(s->quad().tl.colors, (knColor4B{200, 100, 51, 128}));
    // The argument scales the sprite's own opacity and does not replace it.
    s->updateDisplayedOpacity(127);  // 128 x 127 / 255 = 63.7...
    EXPECT_EQ(s->quad().bl.colors, (knColor4B{200, 100, 51, 63}));
}

TEST_F(KNSpriteTest, TheBlendFunctionFollowsTheTexturesAlpha) {
    KNTexture2D* straight = solidTexture(4, 4);
    // A precondition: the checks on this texture mean nothing if its alpha is already
    // premultiplied.
    ASSERT_FALSE(straight->hasPremultipliedAlpha());
    KNTexture2D* png = KNTextureCache::sharedTextureCache()->addImage(knsprite_test::fixture("quadrants.png"));
    ASSERT_NE(png, nullptr);

    KNSprite* s = KNSprite::spriteWithTexture(straight);
    EXPECT_EQ(s->blendFunc(), (knBlendFunc{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}));
    EXPECT_FALSE(s->doesOpacityModifyRGB());
    // Taken just before the switch, so references held elsewhere, such as by the texture cache, do
    // not affect the result.
    const std::uint32_t countBefore = png->retainCount();
    s->setTexture(png);
    // Derived from the loaded texture, so the test holds whether or not loading a PNG
    // premultiplies its alpha.
    const knBlendFunc expected = png->hasPremultipliedAlpha() ? knBlendFunc{GL_ONE, GL_ONE_MINUS_SRC_ALPHA}
                                                              : knBlendFunc{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
    EXPECT_EQ(s->blendFunc(), expected);
    EXPECT_EQ(s->doesOpacityModifyRGB(), png->hasPremultipliedAlpha());
    EXPECT_EQ(png->retainCount(), countBefore + 1) << "the sprite holds its texture";
}

TEST_F(KNSpriteTest, FilesAndFrameNamesMakeSpritesOrFailClearly) {
    KNSprite* fromFile = KNSprite::spriteWithFile(knsprite_test::fixture("quadrants.png"));
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->textureRect(), (Rect{{0, 0}, {32, 32}}));
    KNSprite* part = KNSprite::spriteWithFile(knsprite_test::fixture("quadrants.png"), Rect{{16, 0}, {16, 8}});
    ASSERT_NE(part, nullptr);
    // The content size follows the part asked for, not the 32 by 32 file.
    EXPECT_EQ(part->contentSize(), (Size{16, 8}));
    {
        platform::LogCapture quiet;
        // A missing file gives null, unlike the unknown frame name and null arguments below, which
        // raise assertions.
        EXPECT_EQ(KNSprite::spriteWithFile(knsprite_test::fixture("absent.png")), nullptr);
    }
    platform::Image* image = platform::Image::imageWithContentsOfFile(knsprite_test::fixture("dot.png"));
    ASSERT_NE(image, nullptr);
    KNSprite* fromImage = KNSprite::spriteWithCGImage(image, "dot-image");
    ASSERT_NE(fromImage, nullptr);
    // The key given with the image is the one under which the cache stores its texture.
    EXPECT_EQ(fromImage->texture(), KNTextureCache::sharedTextureCache()->textureForKey("dot-image"));
    EXPECT_EQ(fromImage->contentSize(), (Size{8, 8}));

    KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(
        knsprite_test::fixture("sheet_format2.plist"));
    KNSprite* rotated = KNSprite::spriteWithSpriteFrameName("glyph_rot.png");
    ASSERT_NE(rotated, nullptr);
    EXPECT_TRUE(rotated->textureRectRotated());
    // The upright size, although the frame lies on its side in the sheet.
    EXPECT_EQ(rotated->contentSize(), (Size{16, 24}));
    // The sheet gives the frame only a file name, so a width here shows that the picture was
    // loaded for the sprite.
    EXPECT_EQ(rotated->texture()->pixelsWide(), 64u);

    EXPECT_EQ(knot_test::assertionReason([] { KNSprite::spriteWithSpriteFrameName("nope"); }),
              "Invalid spriteFrameName: nope");
    EXPECT_EQ(knot_test::assertionReason([] { KNSprite::spriteWithTexture(nullptr); }), "Invalid texture for sprite");
    EXPECT_EQ(knot_test::assertionReason([] { KNSprite::spriteWithSpriteFrame(nullptr); }),
              "Invalid spriteFrame for sprite");
    EXPECT_NE(rotated->description().find("| Rect = (16.00,0.00,16.00,24.00) | tag = -1 | atlasIndex = 4294967295>"),
              std::string::npos)
        << rotated->description();
}

TEST_F(KNSpriteTest, ShowingAFrameOfAnotherTextureSwitchesTheTexture) {
    KNTexture2D* first = solidTexture(16, 16);
    KNTexture2D* second = solidTexture(32, 32);
    KNSprite* s = KNSprite::spriteWithTexture(first);
    // The new frame is also a smaller part of a larger texture, so old coordinates or an old
    // texture size would both show up below.
    s->setDisplayFrame(KNSpriteFrame::frameWithTexture(second, Rect{{8, 8}, {8, 8}}));
    EXPECT_EQ(s->texture(), second);
    // Divided by the new side of 32: 8 / 32 = 0.25 and 16 / 32 = 0.5. The old side of 16 would
    // give 0.5 and 1.
    expectCorners(s, {{0.25f, 0.5f}, {0.5f, 0.5f}, {0.25f, 0.25f}, {0.5f, 0.25f}});
    EXPECT_EQ(first->retainCount(), 1u) << "released by the sprite";
}

}  // namespace

}  // namespace kn_sprite_test_cpp
