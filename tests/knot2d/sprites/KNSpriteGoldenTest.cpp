// Sprites drawn on Mesa's headless OpenGL ES and compared with reviewed
// reference pictures: a PNG sprite, sprite-sheet frames of every format
// (rotated, trimmed, flipped, tinted), a batch of 1,000 sprites, and a frame
// animation at known times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "golden/Golden.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_sprite_golden_test_cpp {

using platform::Picture;
using platform::Point;

namespace {

using KNSpriteGoldenTest = knsprite_test::DirectorTest;

// Picture rows run top down; node y runs bottom up.
Picture::RGBA at(const Picture& frame, int x, int y) { return frame.pixel(x, frame.height - 1 - y); }

TEST_F(KNSpriteGoldenTest, ASpriteFromAPNG) {
    const std::string file = knsprite_test::fixture("quadrants.png");
    KNSprite* plain = KNSprite::spriteWithFile(file);
    ASSERT_NE(plain, nullptr);
    plain->setPosition(Point{18, 46});
    scene->addChild(plain);
    // Turned a quarter turn clockwise and half transparent.
    KNSprite* turned = KNSprite::spriteWithFile(file);
    turned->setPosition(Point{46, 18});
    turned->setRotation(90);
    turned->setOpacity(128);
    scene->addChild(turned);

    const Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    // The plain sprite covers (2..33, 30..61): the marker sits top left.
    EXPECT_EQ(at(frame, 3, 60), (Picture::RGBA{255, 255, 255, 255}));
    EXPECT_EQ(at(frame, 10, 50), (Picture::RGBA{220, 40, 40, 255}));
    EXPECT_EQ(at(frame, 30, 34), (Picture::RGBA{240, 220, 40, 255}));
    EXPECT_TRUE(knot_test::matchesGolden(frame, "sprite_png"));
}

// The scene of sheet frames: each placement shows the same picture whether it
// comes from a plain, trimmed or rotated frame.
void addSheetScene(KNScene* scene, bool rotatedFrames) {
    KNSpriteFrameCache* frames = KNSpriteFrameCache::sharedSpriteFrameCache();
    auto add = [&](const char* plain, const char* rotated, Point at) {
        KNSprite* s = KNSprite::spriteWithSpriteFrame(frames->spriteFrameByName(rotatedFrames ? rotated : plain));
        s->setPosition(at);
        scene->addChild(s);
        return s;
    };
    add("glyph.png", "glyph_rot.png", {12, 44});
    add("glyph_trim.png", "glyph_rot_trim.png", {30, 44});
    add("glyph_trim.png", "glyph_rot.png", {48, 44})->setFlipX(true);
    add("glyph.png", "glyph_rot_trim.png", {12, 16})->setFlipY(true);
    KNSprite* both = add("glyph_trim.png", "glyph_rot_trim.png", {30, 16});
    both->setFlipX(true);
    both->setFlipY(true);
    add("glyph.png", "glyph_rot.png", {48, 16})->setColor(knColor3B{255, 160, 0});
    KNSprite* cell = KNSprite::spriteWithSpriteFrameName("cell2.png");
    cell->setPosition(Point{58, 58});
    scene->addChild(cell);
}

TEST_F(KNSpriteGoldenTest, SheetFramesOfEveryFormatDrawAlike) {
    struct Case {
        int format;
        bool rotatedFrames;
    };
    for (Case c : {Case{0, false}, {1, false}, {2, false}, {3, false}, {2, true}, {3, true}}) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << (c.rotatedFrames ? " rotated" : ""));
        KNSpriteFrameCache::sharedSpriteFrameCache()->removeSpriteFrames();
        KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(
            knsprite_test::fixture("sheet_format" + std::to_string(c.format) + ".plist"));
        scene->removeAllChildrenWithCleanup(true);
        addSheetScene(scene, c.rotatedFrames);
        const Picture& frame = render();
        ASSERT_FALSE(frame.empty());
        // The plain glyph covers (4..19, 32..55); its red bar's top left is
        // at column 6 of the top row.
        EXPECT_EQ(at(frame, 6, 55), (Picture::RGBA{220, 40, 40, 255}));
        // Trimmed and untrimmed frames put the content in the same place.
        for (int y = 32; y < 56; ++y) {
            for (int x = 4; x < 20; ++x) ASSERT_EQ(at(frame, x, y), at(frame, x + 18, y)) << x << "," << y;
        }
        EXPECT_TRUE(knot_test::matchesGolden(frame, "sprite_sheet"));
    }
}

TEST_F(KNSpriteGoldenTest, ABatchOfAThousandSpritesInOneDrawCall) {
    KNSpriteBatchNode* batch = KNSpriteBatchNode::batchNodeWithFile(knsprite_test::fixture("dot.png"), 1000);
    ASSERT_NE(batch, nullptr);
    scene->addChild(batch);
    const knColor3B palette[] = {{255, 80, 80},  {80, 255, 80},  {80, 80, 255},  {255, 255, 80},
                                 {255, 80, 255}, {80, 255, 255}, {255, 255, 255}};
    for (int i = 0; i < 1000; ++i) {
        KNSprite* s = KNSprite::spriteWithTexture(batch->texture());
        s->setPosition(Point{double((i * 37) % 61) + 2, double((i * 23 + i / 61 * 7) % 61) + 2});
        s->setColor(palette[i % 7]);
        s->setOpacity(static_cast<std::uint8_t>(120 + (i * 13) % 136));
        s->setScale(i % 3 == 0 ? 0.5f : 1.0f);
        batch->addChild(s, (i % 5) - 2);
    }
    render();
    const std::uint64_t before = knDrawCallCount;
    const Picture& frame = render();
    EXPECT_EQ(knDrawCallCount, before + 1);
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 1000u);
    EXPECT_TRUE(knot_test::matchesGolden(frame, "sprite_batch_1000"));
}

TEST_F(KNSpriteGoldenTest, AFrameAnimationAtKnownTimes) {
    KNSpriteFrameCache* frames = KNSpriteFrameCache::sharedSpriteFrameCache();
    frames->addSpriteFramesWithFile(knsprite_test::fixture("sheet_format3.plist"));
    KNSprite* sprite = KNSprite::spriteWithSpriteFrameName("glyph.png");
    sprite->setPosition(Point{32, 32});
    sprite->setScale(4);
    scene->addChild(sprite);
    start();

    KNAnimation* cells = KNAnimation::animation();
    for (const char* name : {"cell0.png", "cell1.png", "cell2.png", "cell3.png"}) {
        cells->addSpriteFrame(frames->spriteFrameByName(name));
    }
    cells->setDelayPerUnit(0.1f);
    cells->setRestoreOriginalFrame(true);
    sprite->runAction(KNAnimate::actionWithAnimation(cells));

    struct Moment {
        double time;
        Picture::RGBA centre;
    };
    // The first frame after the start has a time step of 0.
    const Moment moments[] = {{10.0, {220, 40, 40, 255}},
                              {10.15, {40, 200, 60, 255}},
                              {10.25, {40, 80, 230, 255}},
                              {10.35, {240, 220, 40, 255}}};
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.time);
        const Picture& frame = frameAt(m.time);
        EXPECT_EQ(at(frame, 24, 24), m.centre);
        if (m.time == 10.25) {
            EXPECT_TRUE(knot_test::matchesGolden(frame, "sprite_animation"));
        }
    }
    // Past its end the animation stops and gives the glyph back.
    const Picture& after = frameAt(10.45);
    EXPECT_EQ(sprite->numberOfRunningActions(), 0u);
    EXPECT_TRUE(sprite->isFrameDisplayed(frames->spriteFrameByName("glyph.png")));
    EXPECT_EQ(at(after, 24, 24).a, 255);
}

}  // namespace

namespace {

// A picture that is transparent but for a blob with soft edges, away from
// its middle: what a screen-sized overlay (a title) looks like.
std::string writeOverlay(const knot_test::TempDir& dir) {
    Picture overlay;
    overlay.width = 48;
    overlay.height = 40;
    overlay.pixels.assign(48 * 40 * 4, 0);
    for (int y = 6; y < 15; ++y) {
        for (int x = 27; x < 41; ++x) {
            const bool edge = y == 6 || y == 14 || x == 27 || x == 40;
            const std::uint8_t a = edge ? 90 : 255;
            std::uint8_t* p = &overlay.pixels[static_cast<std::size_t>((y * 48 + x) * 4)];
            p[0] = static_cast<std::uint8_t>(x * 6);
            p[1] = static_cast<std::uint8_t>(200 - y * 5);
            p[2] = 60;
            p[3] = a;
        }
    }
    const std::string path = dir.file("overlay.png");
    EXPECT_TRUE(overlay.writePNG(path));
    return path;
}

}  // namespace

// An overlay trimmed to its visible pixels draws the same picture, turned,
// filtered or placed between pixels, while it blends only its blob; one
// drawn in place of what lies below is left whole.
TEST_F(KNSpriteGoldenTest, AnOverlayTrimmedToItsVisiblePixelsDrawsTheSamePicture) {
    knot_test::TempDir dir;
    const std::string file = writeOverlay(dir);
    struct Placement {
        double rotation;
        Point at;
        bool alias;
    };
    const Placement placements[] = {{0, {32, 32}, true}, {-90, {30, 34}, true}, {25, {31.3, 29.6}, false}};
    KNSprite* sprites[3];
    for (int i = 0; i < 3; ++i) {
        sprites[i] = KNSprite::spriteWithFile(file);
        ASSERT_NE(sprites[i], nullptr);
        sprites[i]->setRotation(placements[i].rotation);
        sprites[i]->setPosition(placements[i].at);
        sprites[i]->setVisible(false);
        scene->addChild(sprites[i]);
    }
    KNTexture2D* texture = sprites[0]->texture();
    EXPECT_EQ(texture->visibleRectInPixels(), (platform::Rect{{27, 6}, {14, 9}}));
    const Picture empty = render();
    auto differing = [](const Picture& a, const Picture& b) {
        int n = 0;
        for (std::size_t p = 0; p < a.pixels.size() && p < b.pixels.size(); ++p)
            n += std::abs(int(a.pixels[p]) - int(b.pixels[p])) > 1;
        return n;
    };

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (placements[i].alias)
            texture->setAliasTexParameters();
        else
            texture->setAntiAliasTexParameters();
        sprites[i]->setVisible(true);
        const Picture whole = render();
        sprites[i]->trimToVisiblePixels();
        EXPECT_EQ(sprites[i]->textureRect(), (platform::Rect{{26, 5}, {16, 11}}));
        EXPECT_EQ(sprites[i]->contentSize(), (platform::Size{48, 40}));
        const Picture trimmed = render();
        ASSERT_EQ(trimmed.pixels.size(), whole.pixels.size());
        EXPECT_GT(differing(whole, empty), 100) << "the blob was drawn";
        EXPECT_EQ(differing(whole, trimmed), 0);
        sprites[i]->setVisible(false);
    }

    // Drawn in place of what lies below, a transparent pixel counts.
    KNSprite* opaque = KNSprite::spriteWithFile(file);
    opaque->setBlendFunc({GL_ONE, GL_ZERO});
    opaque->trimToVisiblePixels();
    EXPECT_EQ(opaque->textureRect(), (platform::Rect{{0, 0}, {48, 40}}));
}

}  // namespace kn_sprite_golden_test_cpp
