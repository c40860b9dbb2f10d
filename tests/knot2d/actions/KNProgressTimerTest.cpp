// The progress timer: its radial and bar geometry at known percentages, the
// changes that rebuild it and those that wait, and golden pictures of both
// types at 0, 33, 66 and 100 %.
#include "knot2d/KNProgressTimer.h"

#include <gtest/gtest.h>

#include "DirectorTestSupport.h"
#include "golden/Golden.h"
#include "knot2d/KNActionProgressTimer.h"
#include "knot2d/KNSprite.h"

namespace kn_progress_timer_test_cpp {

using platform::Picture;
using platform::Point;

namespace {

class KNProgressTimerTest : public knaction_test::DirectorTest {
protected:
    // A timer over a 24 x 24 sprite of the quadrant texture.
    KNProgressTimer* newTimer() {
        KNSprite* sprite = KNSprite::spriteWithTexture(quadrantTexture(24));
        EXPECT_NE(sprite, nullptr);
        return KNProgressTimer::progressWithSprite(sprite);
    }

    // The vertex positions, in the timer's space.
    static std::vector<Point> positions(const KNProgressTimer* timer) {
        std::vector<Point> out;
        for (std::int32_t i = 0; i < timer->vertexDataCount(); ++i) {
            const knVertex2F v = timer->vertexData()[i].vertices;
            out.push_back(Point{v.x, v.y});
        }
        return out;
    }

    static void expectPositions(const KNProgressTimer* timer, const std::vector<Point>& want) {
        const std::vector<Point> got = positions(timer);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x, want[i].x, 1e-4) << "vertex " << i;
            EXPECT_NEAR(got[i].y, want[i].y, 1e-4) << "vertex " << i;
        }
    }
};

TEST_F(KNProgressTimerTest, StartsRadialAndEmptyWithTheSpritesSize) {
    KNProgressTimer* timer = newTimer();
    EXPECT_EQ(timer->type(), kKNProgressTimerTypeRadial);
    EXPECT_EQ(timer->percentage(), 0);
    EXPECT_EQ(timer->midpoint(), (Point{0.5, 0.5}));
    EXPECT_EQ(timer->barChangeRate(), (Point{1, 1}));
    EXPECT_EQ(timer->anchorPoint(), (Point{0.5, 0.5}));
    EXPECT_EQ(timer->contentSize(), (platform::Size{24, 24}));
    EXPECT_EQ(timer->vertexData(), nullptr);
    EXPECT_NE(timer->shaderProgram(), nullptr);
}

TEST_F(KNProgressTimerTest, RadialFansAtKnownPercentages) {
    KNProgressTimer* timer = newTimer();
    timer->setPercentage(25);  // twelve to three o'clock: the hit on the right edge
    expectPositions(timer, {{12, 12}, {12, 24}, {24, 24}, {24, 12}});
    timer->setPercentage(100);
    expectPositions(timer, {{12, 12}, {12, 24}, {24, 24}, {24, 0}, {0, 0}, {0, 24}, {12, 24}});
    timer->setPercentage(0);
    expectPositions(timer, {{12, 12}, {12, 24}, {12, 24}});
    timer->setPercentage(62.5);  // 225 degrees: the hit is the bottom-left corner
    const std::vector<Point> p = positions(timer);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[3], (Point{24, 0}));
    EXPECT_NEAR(p[4].x, 0, 1e-4);
    EXPECT_NEAR(p[4].y, 0, 1e-4);

    // Reversed, the sector grows counter-clockwise and passes top left first.
    timer->setReverseDirection(true);
    EXPECT_EQ(timer->vertexData(), nullptr);  // waits for the next change
    timer->setPercentage(25);
    expectPositions(timer, {{12, 12}, {12, 24}, {0, 24}, {0, 12}});
    // Texture coordinates follow the alpha points: the centre is the middle of the image.
    const knTex2F centre = timer->vertexData()[0].texCoords;
    const knTex2F corner = timer->vertexData()[2].texCoords;
    EXPECT_NEAR(centre.u, (corner.u + timer->textureCoordFromAlphaPoint({1, 0}).u) / 2, 1e-6);
}

TEST_F(KNProgressTimerTest, BarsGrowFromTheirMidpointAtTheirRate) {
    KNProgressTimer* timer = newTimer();
    timer->setType(kKNProgressTimerTypeBar);
    timer->setMidpoint(Point{0, 0});
    timer->setBarChangeRate(Point{1, 0});
    timer->setPercentage(50);  // from the left edge, full height
    expectPositions(timer, {{0, 24}, {0, 0}, {12, 24}, {12, 0}});
    timer->setBarChangeRate(Point{0, 1});
    timer->setPercentage(25);  // from the bottom up
    expectPositions(timer, {{0, 6}, {0, 0}, {24, 6}, {24, 0}});
    timer->setMidpoint(Point{0.5, 0.5});
    timer->setBarChangeRate(Point{1, 1});
    timer->setPercentage(50);
    expectPositions(timer, {{6, 18}, {6, 6}, {18, 18}, {18, 6}});
    // Reversed: the area round the box, as two strips.
    timer->setReverseDirection(true);
    timer->setPercentage(51);
    timer->setPercentage(50);
    EXPECT_EQ(positions(timer),
              (std::vector<Point>{{0, 24}, {0, 0}, {6, 18}, {6, 6}, {18, 18}, {18, 6}, {24, 24}, {24, 0}}));
}

TEST_F(KNProgressTimerTest, PercentagesClampAndAnEqualValueChangesNothing) {
    KNProgressTimer* timer = newTimer();
    timer->setPercentage(150);
    EXPECT_EQ(timer->percentage(), 100);
    timer->setPercentage(-5);
    EXPECT_EQ(timer->percentage(), 0);
    timer->setMidpoint(Point{2, -1});
    EXPECT_EQ(timer->midpoint(), (Point{1, 0}));
    timer->setPercentage(50);
    const std::vector<Point> before = positions(timer);
    timer->setMidpoint(Point{0.5, 0.5});
    timer->setPercentage(50);  // the same value: no rebuild
    EXPECT_EQ(positions(timer), before);
    // The next rebuild moves the whole fan to the new midpoint.
    timer->setPercentage(50.5f);
    EXPECT_EQ(positions(timer)[0], (Point{12, 12}));
    // A timer without a sprite stores percentages and has no geometry.
    KNProgressTimer* empty = KNProgressTimer::progressWithSprite(nullptr);
    empty->setPercentage(40);
    EXPECT_EQ(empty->percentage(), 40);
    EXPECT_EQ(empty->vertexData(), nullptr);
}

TEST_F(KNProgressTimerTest, ColourAndOpacityAreTheSpritesAndReachTheVertices) {
    KNProgressTimer* timer = newTimer();
    timer->setPercentage(30);
    timer->setColor(knColor3B{255, 0, 0});
    timer->setOpacity(255);
    EXPECT_EQ(timer->sprite()->color(), (knColor3B{255, 0, 0}));
    EXPECT_EQ(timer->color(), (knColor3B{255, 0, 0}));
    for (std::int32_t i = 0; i < timer->vertexDataCount(); ++i) {
        EXPECT_EQ(timer->vertexData()[i].colors, (knColor4B{255, 0, 0, 255}));
    }
}

// Rows, top down: radial, radial reversed, bar from the left edge, bar
// reversed round the middle; columns 0, 33, 66 and 100 %.
TEST_F(KNProgressTimerTest, GoldenRadialAndBarAtFourPercentages) {
    const float percentages[] = {0, 33, 66, 100};
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            KNProgressTimer* timer = newTimer();
            timer->setType(row < 2 ? kKNProgressTimerTypeRadial : kKNProgressTimerTypeBar);
            timer->setReverseDirection(row % 2 == 1);
            if (row == 2) {
                timer->setMidpoint(Point{0, 0.5});
                timer->setBarChangeRate(Point{1, 0});
            }
            timer->setPercentage(percentages[column] == 0 ? 1 : 0);
            timer->setPercentage(percentages[column]);
            timer->setPosition(Point{16.0 + 32 * column, 112.0 - 32 * row});
            scene->addChild(timer);
        }
    }
    render();
    const std::uint64_t before = knDrawCallCount;
    const Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    // 8 radial fans, 4 bars, 4 reversed bars of two strips each.
    EXPECT_EQ(knDrawCallCount - before, 8u + 4u + 8u);
    EXPECT_TRUE(knot_test::matchesGolden(frame, "progress_timer"));
}

// Driven by an action over the frames of a running scene.
TEST_F(KNProgressTimerTest, AProgressActionFillsTheTimerFrameByFrame) {
    KNProgressTimer* timer = newTimer();
    timer->setPosition(Point{64, 64});
    scene->addChild(timer);
    render();
    timer->runAction(KNProgressFromTo::actionWithDuration(0.5, 0, 100));
    for (int i = 0; i < 40 && timer->numberOfRunningActions() > 0; ++i) render();
    EXPECT_EQ(timer->numberOfRunningActions(), 0u);
    EXPECT_EQ(timer->percentage(), 100);
    EXPECT_EQ(timer->vertexDataCount(), 7);
}

}  // namespace

}  // namespace kn_progress_timer_test_cpp
