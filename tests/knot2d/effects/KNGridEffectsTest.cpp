// One frame in the middle of every 3D and tiled grid effect, drawn on a
// patterned sprite and compared with reviewed golden images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "golden/Golden.h"
#include "knot2d/KNActionGrid3D.h"
#include "knot2d/KNActionTiledGrid.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNSprite.h"
#include "knot2d/sprites/SpriteTestSupport.h"

using platform::Point;
using platform::Size;

namespace {

class KNGridEffectsTest : public knsprite_test::DirectorTest {
protected:
    // A 64 x 64 picture of coloured squares with a light frame, so that every
    // move of the mesh shows.
    KNSprite* patterned() {
        std::vector<std::uint8_t> pixels(kSize * kSize * 4);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                std::uint8_t* p = &pixels[(y * kSize + x) * 4];
                const bool frame = x < 2 || y < 2 || x >= kSize - 2 || y >= kSize - 2;
                const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
                p[0] = frame ? 255 : std::uint8_t(x * 4);
                p[1] = frame ? 255 : std::uint8_t(dark ? 40 : 200);
                p[2] = frame ? 255 : std::uint8_t(y * 4);
                p[3] = 255;
            }
        }
        auto texture = platform::makeAutoreleased<KNTexture2D>([&](KNTexture2D& t) {
            return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, kSize, kSize,
                                  Size{double(kSize), double(kSize)});
        });
        KNSprite* sprite = KNSprite::spriteWithTexture(texture);
        sprite->setPosition({kSize / 2.0, kSize / 2.0});
        return sprite;
    }
};

struct EffectCase {
    const char* name;
    std::function<KNActionInterval*()> make;
};

const Size kGrid{8, 8};
const Point kCentre{32, 32};

const EffectCase kEffects[] = {
    {"waves3d", [] { return KNWaves3D::actionWithDuration(1, kGrid, 2, 20); }},
    {"flipx3d", [] { return KNFlipX3D::actionWithDuration(1); }},
    {"flipy3d", [] { return KNFlipY3D::actionWithDuration(1); }},
    {"lens3d", [] { return KNLens3D::actionWithDuration(1, kGrid, kCentre, 24); }},
    {"ripple3d", [] { return KNRipple3D::actionWithDuration(1, kGrid, kCentre, 40, 2, 30); }},
    {"shaky3d", [] { return KNShaky3D::actionWithDuration(1, kGrid, 3, false); }},
    {"liquid", [] { return KNLiquid::actionWithDuration(1, kGrid, 1, 4); }},
    {"waves", [] { return KNWaves::actionWithDuration(1, kGrid, 1, 3, true, true); }},
    {"twirl", [] { return KNTwirl::actionWithDuration(1, kGrid, kCentre, 1, 1); }},
    {"pageturn3d",
     [] {
         return KNPageTurn3D::actionWithDuration(1, {16, 16});
     }},
    {"shakytiles3d", [] { return KNShakyTiles3D::actionWithDuration(1, kGrid, 2, false); }},
    {"shatteredtiles3d", [] { return KNShatteredTiles3D::actionWithDuration(1, kGrid, 3, false); }},
    {"shuffletiles",
     [] {
         return KNShuffleTiles::actionWithDuration(1, {4, 4}, 3);
     }},
    {"fadeouttrtiles", [] { return KNFadeOutTRTiles::actionWithDuration(1, kGrid); }},
    {"fadeoutbltiles", [] { return KNFadeOutBLTiles::actionWithDuration(1, kGrid); }},
    {"fadeoutuptiles", [] { return KNFadeOutUpTiles::actionWithDuration(1, kGrid); }},
    {"fadeoutdowntiles", [] { return KNFadeOutDownTiles::actionWithDuration(1, kGrid); }},
    {"turnofftiles", [] { return KNTurnOffTiles::actionWithDuration(1, kGrid, 11); }},
    {"wavestiles3d", [] { return KNWavesTiles3D::actionWithDuration(1, kGrid, 1, 20); }},
    {"jumptiles3d", [] { return KNJumpTiles3D::actionWithDuration(1, kGrid, 1, 20); }},
    {"splitrows", [] { return KNSplitRows::actionWithDuration(1, 4); }},
    {"splitcols", [] { return KNSplitCols::actionWithDuration(1, 4); }},
};

TEST_F(KNGridEffectsTest, EveryEffectHalfWay) {
    KNLayer* layer = KNLayer::node();
    layer->addChild(patterned());
    scene->addChild(layer);
    render();
    for (const EffectCase& effect : kEffects) {
        SCOPED_TRACE(effect.name);
        std::srand(1);
        layer->setGrid(nullptr);
        KNActionInterval* action = effect.make();
        action->startWithTarget(layer);
        action->update(0.5);
        const platform::Picture& frame = render();
        ASSERT_FALSE(frame.empty());
        EXPECT_TRUE(knot_test::matchesGolden(frame, std::string("effect_") + effect.name));
    }
}

TEST_F(KNGridEffectsTest, AStoppedGridDrawsTheNodeAsItIs) {
    KNLayer* layer = KNLayer::node();
    layer->addChild(patterned());
    scene->addChild(layer);
    const platform::Picture plain = render();
    KNActionInterval* action = KNWaves3D::actionWithDuration(1, kGrid, 2, 20);
    action->startWithTarget(layer);
    action->update(0.5);
    render();
    KNStopGrid::action()->startWithTarget(layer);
    EXPECT_TRUE(knot_test::matchesGolden(render(), "effect_none"));
    EXPECT_TRUE(knot_test::matchesGolden(plain, "effect_none"));
}

}  // namespace
