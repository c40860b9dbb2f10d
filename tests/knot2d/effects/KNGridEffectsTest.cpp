// One frame in the middle of every 3D and tiled grid effect, drawn on a
// patterned sprite and compared with reviewed golden images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "golden/Golden.h"
#include "knot2d/KNActionGrid3D.h"
#include "knot2d/KNActionTiledGrid.h"
#include "knot2d/KNConfiguration.h"
#include "knot2d/KNGrid.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNSprite.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_grid_effects_test_cpp {

using platform::Point;
using platform::Size;

namespace {

// Draws a patterned sprite through grids and judges the pictures, against golden images and by the
// share of pixels that differ from a plain render made earlier in the same test. The fixture
// supplies the sprite and its base class the director, scene, view and render(). In each test the
// sprite sits in a layer, and the layer, not the sprite, takes the grid, either from an action
// started on it or by setGrid followed by setActive(true). Tests that change the device profile,
// retina mode or index support put the old state back at their end.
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
                // Squares of 8 pixels: (0, 0) gives 0 + 0, even and dark; (8, 0) gives 1 + 0, odd
                // and light.
                const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
                // Red rises with x and blue with y, so two squares of the same shade still differ
                // and a swap of tiles shows. The largest value, 63 * 4 = 252, still fits a byte.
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

// A row holds a function rather than an action, because the table is built before any test runs
// and the action must be made inside the test, after the random seed is set.
struct EffectCase {
    const char* name;
    std::function<KNActionInterval*()> make;
    double at = 0.3;  // the moment pictured, where the effect shows
};

const Size kGrid{8, 8};
const Point kCentre{32, 32};

// Each name also forms the name of a golden image, "effect3d_" plus the name, so a renamed row
// needs its image renamed too. Rows without a third value are pictured at 0.3.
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
     },
     0.6},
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

// The share of pixels that differ between two pictures of one size by more
// than a rounding step in some channel.
double differingShare(const platform::Picture& a, const platform::Picture& b) {
    // Both pictures must have the same size: b is read at a's positions without a check. An empty
    // a would give 0 / 0, which is not a number and fails either comparison at the callers.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
        for (std::size_t c = 0; c < 4; ++c) {
            // The bytes are widened to int so that the difference can be negative before abs. A
            // difference of 3 still counts as equal, 4 does not.
            if (std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c])) > 3) {
                ++differing;
                // One differing channel is enough; leaving here keeps a pixel from being counted
                // up to four times.
                break;
            }
        }
    }
    return double(differing) / double(a.pixels.size() / 4);
}

// Every effect in the 3D projection the engine runs with, at a moment where it
// shows: no effect's picture may be the untouched one.
TEST_F(KNGridEffectsTest, EveryEffectShowsInTheThreeDimensionalProjection) {
    // Set before the untouched picture is taken, so that the projection is the same on both sides
    // of every comparison.
    director->setProjection(kKNDirectorProjection3D);
    KNLayer* layer = KNLayer::node();
    layer->addChild(patterned());
    scene->addChild(layer);
    const platform::Picture untouched = render();
    ASSERT_FALSE(untouched.empty());
    EXPECT_TRUE(knot_test::matchesGolden(untouched, "effect3d_none"));
    for (const EffectCase& effect : kEffects) {
        SCOPED_TRACE(effect.name);
        // Seeding again for every row makes an effect that draws on std::rand start from the same
        // state, whatever number of values the rows before it used up.
        std::srand(1);
        // Takes off the grid the previous effect left on the layer, so that no row starts from
        // another row's mesh.
        layer->setGrid(nullptr);
        KNActionInterval* action = effect.make();
        // The action is driven by hand, without a manager: starting it installs the grid, and
        // update takes the fraction of the duration, so no clock affects the picture.
        action->startWithTarget(layer);
        action->update(effect.at);
        const platform::Picture frame = render();
        ASSERT_FALSE(frame.empty());
        // A golden image alone would also pass if it had been recorded without the effect. In a 64
        // x 64 picture at least 82 of the 4,096 pixels must differ.
        EXPECT_GT(differingShare(frame, untouched), 0.02) << "the effect does not show";
        EXPECT_TRUE(knot_test::matchesGolden(frame, std::string("effect3d_") + effect.name));
    }
}

// A grid captures its node where the node shows: with the node's ancestors
// moved, scaled and turned, an untouched grid draws what the node draws.
TEST_F(KNGridEffectsTest, AnUntouchedGridDrawsTheNodeWhereItIs) {
    KNLayer* parent = KNLayer::node();
    parent->setPosition({9, -5});
    parent->setScale(0.75f);
    parent->setRotation(10);
    KNLayer* layer = KNLayer::node();
    layer->setPosition({4, 6});
    layer->addChild(patterned());
    parent->addChild(layer);
    scene->addChild(parent);
    const platform::Picture plain = render();
    // No action is involved here, so the mesh keeps its initial shape. A new grid is inactive and
    // has to be switched on by hand.
    layer->setGrid(KNGrid3D::gridWithSize(kGrid));
    layer->grid()->setActive(true);
    const platform::Picture gridded = render();
    EXPECT_LT(differingShare(gridded, plain), 0.01);
}

// On a retina view the grid captures its node at the view's pixels: a
// one-pixel checkerboard comes through the grid as sharp as without it.
TEST_F(KNGridEffectsTest, OnARetinaViewTheGridKeepsEveryPixel) {
    const platform::DeviceProfile saved = platform::Device::currentProfile();
    // The profile is chosen before retina display is asked for, and the test stops if either is
    // refused. The layout and the projection follow, so that they are set up for the new scale.
    ASSERT_TRUE(platform::Device::setCurrentProfile("ipad-retina"));
    ASSERT_TRUE(director->enableRetinaDisplay(true));
    view->layoutIfNeeded();
    director->setProjection(kKNDirectorProjection2D);
    constexpr int kPixels = 2 * kSize;
    std::vector<std::uint8_t> pixels(kPixels * kPixels * 4);
    for (int y = 0; y < kPixels; ++y) {
        for (int x = 0; x < kPixels; ++x) {
            std::uint8_t* p = &pixels[(y * kPixels + x) * 4];
            // A capture at half the resolution would blend light and dark neighbours: red 250 and
            // 10 would become about 130, far beyond the tolerance of 3.
            const bool light = (x + y) % 2 == 0;
            p[0] = light ? 250 : 10;
            p[1] = light ? 240 : 30;
            p[2] = std::uint8_t(x * 2);
            p[3] = 255;
        }
    }
    auto texture = platform::makeAutoreleased<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, kPixels, kPixels,
                              Size{double(kPixels), double(kPixels)});
    });
    KNSprite* sprite = KNSprite::spriteWithTexture(texture);
    sprite->setPosition({kSize / 2.0, kSize / 2.0});
    KNLayer* layer = KNLayer::node();
    layer->addChild(sprite);
    scene->addChild(layer);
    const platform::Picture plain = render();
    // Guards the test itself: the plain picture must be 128 pixels wide for 64 points, or there
    // would be no fine detail for the grid to lose.
    EXPECT_EQ(plain.width, kPixels);
    layer->setGrid(KNGrid3D::gridWithSize(kGrid));
    layer->grid()->setActive(true);
    const platform::Picture gridded = render();
    EXPECT_LT(differingShare(gridded, plain), 0.01);
    layer->setGrid(nullptr);
    director->enableRetinaDisplay(false);
    platform::Device::setCurrentProfile(saved);
}

// Beyond 65,536 vertices the grid draws with 32-bit indices; a context
// without them refuses such a grid with a log line instead of drawing garbage.
TEST_F(KNGridEffectsTest, LargeGridsUseLongIndicesOrAreRefused) {
    KNLayer* layer = KNLayer::node();
    layer->addChild(patterned());
    scene->addChild(layer);
    const platform::Picture plain = render();
    KNGrid3D* large = KNGrid3D::gridWithSize({300, 300});  // 90,601 vertices
    ASSERT_NE(large, nullptr);
    // Vertices are stored column by column, 301 to a column, so the last index is 299 * 301 + 300
    // = 90,299. Cut to 16 bits it would wrap to 24,763 and name a vertex in another part of the
    // mesh.
    EXPECT_EQ(large->indices().back(), 299u * 301 + 300) << "beyond 16 bits";
    layer->setGrid(large);
    large->setActive(true);
    EXPECT_LT(differingShare(render(), plain), 0.01) << "the whole node, through every cell";
    layer->setGrid(nullptr);

    KNConfiguration* configuration = KNConfiguration::sharedConfiguration();
    // The configuration is a shared object, so the old value is kept and set again at the end for
    // the tests that follow.
    const bool had = configuration->supportsElementIndexUint();
    configuration->setSupportsElementIndexUint(false);
    {
        platform::LogCapture log;
        EXPECT_EQ(KNGrid3D::gridWithSize({300, 300}), nullptr);
        // Tiles share no corners: 200 * 100 * 4 = 80,000 vertices. A joined mesh of the same size
        // would need only 201 * 101 = 20,301 and would fit.
        EXPECT_EQ(KNTiledGrid3D::gridWithSize({200, 100}), nullptr);  // 80,000 vertices
        EXPECT_TRUE(log.contains("more than 16-bit indices reach"));
        // Within 16-bit indices, the grid still draws.
        KNGrid3D* small = KNGrid3D::gridWithSize(kGrid);
        ASSERT_NE(small, nullptr);
        layer->setGrid(small);
        small->setActive(true);
        EXPECT_LT(differingShare(render(), plain), 0.01);
        layer->setGrid(nullptr);
    }
    configuration->setSupportsElementIndexUint(had);
}

TEST_F(KNGridEffectsTest, AStoppedGridDrawsTheNodeAsItIs) {
    KNLayer* layer = KNLayer::node();
    layer->addChild(patterned());
    scene->addChild(layer);
    const platform::Picture plain = render();
    KNActionInterval* action = KNWaves3D::actionWithDuration(1, kGrid, 2, 20);
    action->startWithTarget(layer);
    action->update(0.5);
    // Draws once with the grid active, so that the stop below acts on a grid that has already been
    // used for drawing.
    render();
    KNStopGrid::action()->startWithTarget(layer);
    // Stopping leaves the grid on the layer but inactive, so drawing has to pass it by. Both
    // pictures are held against one golden image, which ties the stopped state to the plain one.
    EXPECT_TRUE(knot_test::matchesGolden(render(), "effect_none"));
    EXPECT_TRUE(knot_test::matchesGolden(plain, "effect_none"));
}

}  // namespace

}  // namespace kn_grid_effects_test_cpp
