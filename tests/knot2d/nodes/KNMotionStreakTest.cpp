// The motion streak: room for its samples, when a sample is added and when
// it dies, the ribbon's edges, colours and texture coordinates, the refused
// opacity, and a golden ribbon behind a head that moved along a path.
#include <gtest/gtest.h>

#include <cmath>

#include "golden/Golden.h"
#include "knot2d/KNMotionStreak.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_motion_streak_test_cpp {

using platform::Point;

namespace {

class KNMotionStreakTest : public knsprite_test::DirectorTest {
protected:
    static KNMotionStreak* streak(float fade, float minSeg, float width) {
        return KNMotionStreak::streakWithFade(fade, minSeg, width, knColor3B{255, 128, 0}, solidTexture(4, 4));
    }
};

TEST_F(KNMotionStreakTest, RoomForSixtySamplesASecondOfFadePlusTwo) {
    EXPECT_EQ(streak(0.5f, 3, 10)->maxPoints(), 32u);
    EXPECT_EQ(streak(1, 3, 10)->maxPoints(), 62u);
    // Automatic minimum segment: a fifth of the width, kept squared.
    EXPECT_EQ(streak(1, -1, 10)->minSegSquared(), 4);
    EXPECT_EQ(streak(1, 3, 10)->minSegSquared(), 9);
    EXPECT_EQ(knot_test::assertionReason([] { streak(0, 3, 10); }), "Invalid fade");
    EXPECT_EQ(knot_test::assertionReason([] { streak(-1, 3, 10); }), "Invalid fade");
    EXPECT_EQ(knot_test::assertionReason([] { KNMotionStreak::streakWithFade(1, 3, 10, knColor3B{}, std::string()); }),
              "Invalid filename");
}

TEST_F(KNMotionStreakTest, TheNodeStaysWhileTheHeadMoves) {
    KNMotionStreak* s = streak(1, 1, 4);
    EXPECT_EQ(s->anchorPoint(), (Point{0, 0}));
    EXPECT_TRUE(s->ignoreAnchorPointForPosition());
    s->update(0.1);  // no head yet: nothing happens
    EXPECT_EQ(s->numberOfPoints(), 0u);
    s->setPosition(Point{30, 40});
    EXPECT_EQ(s->position(), (Point{0, 0}));
    s->update(0);
    ASSERT_EQ(s->numberOfPoints(), 1u);
    EXPECT_EQ(s->points()[0], (Point{30, 40}));
}

TEST_F(KNMotionStreakTest, AStillHeadAddsNoSamplesAndItsRibbonFades) {
    KNMotionStreak* s = streak(0.5f, 2, 6);
    s->setPosition(Point{10, 10});
    s->update(1.0 / 60);
    // Closer than the minimum segment: nothing new.
    s->setPosition(Point{11, 10});
    for (int i = 0; i < 10; ++i) s->update(1.0 / 60);
    EXPECT_EQ(s->numberOfPoints(), 1u);
    const float life = s->pointStates()[0];
    EXPECT_NEAR(life, 1 - 10.0 / 30, 1e-4);
    EXPECT_EQ(s->colors()[3], static_cast<GLubyte>(life * 255));
}

TEST_F(KNMotionStreakTest, ASampleDiesWhenItsLifeReachesZero) {
    KNMotionStreak* s = streak(1, 1, 4);
    s->setPosition(Point{0, 0});
    s->update(0);
    s->setPosition(Point{20, 0});
    s->update(0.5);
    ASSERT_EQ(s->numberOfPoints(), 2u);
    EXPECT_EQ(s->pointStates()[0], 0.5f);
    s->update(0.5);  // the first reaches exactly 0
    ASSERT_EQ(s->numberOfPoints(), 1u);
    EXPECT_EQ(s->points()[0], (Point{20, 0}));
    EXPECT_EQ(s->pointStates()[0], 0.5f);
}

TEST_F(KNMotionStreakTest, AMovingHeadBuildsARibbonOfItsWidthUpToItsRoom) {
    KNMotionStreak* s = streak(0.25f, 1, 6);  // room for 17 samples
    for (int i = 0; i < 30; ++i) {
        s->setPosition(Point{10.0 + 2 * i, 20});
        s->update(0.001);
    }
    ASSERT_EQ(s->numberOfPoints(), s->maxPoints());
    const std::uint64_t n = s->numberOfPoints();
    for (std::uint64_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // Both edges 3 points from the sample, across the straight ribbon.
        EXPECT_NEAR(s->vertices()[2 * i].x, s->points()[i].x, 1e-4);
        EXPECT_NEAR(std::fabs(s->vertices()[2 * i].y - 20), 3, 1e-4);
        EXPECT_NEAR(s->vertices()[2 * i].y + s->vertices()[2 * i + 1].y, 40, 1e-4);
        // The texture runs once along the ribbon.
        EXPECT_FLOAT_EQ(s->texCoords()[2 * i].v, static_cast<float>(i) / n);
        EXPECT_EQ(s->texCoords()[2 * i + 1].u, 1);
        EXPECT_EQ(s->colors()[8 * i], 255);
        EXPECT_EQ(s->colors()[8 * i + 1], 128);
    }
    // Tinting changes the colours, never the alphas.
    const GLubyte alpha = s->colors()[3];
    s->tintWithColor(knColor3B{0, 0, 255});
    EXPECT_EQ(s->colors()[0], 0);
    EXPECT_EQ(s->colors()[6], 255);
    EXPECT_EQ(s->colors()[3], alpha);
    EXPECT_EQ(s->color(), (knColor3B{0, 0, 255}));

    s->reset();
    EXPECT_EQ(s->numberOfPoints(), 0u);
}

TEST_F(KNMotionStreakTest, OpacityIsNotSupported) {
    KNMotionStreak* s = streak(1, 1, 4);
    EXPECT_EQ(knot_test::assertionReason([&] { s->setOpacity(10); }), "Set opacity no supported");
    EXPECT_EQ(knot_test::assertionReason([&] { (void)s->opacity(); }), "Opacity no supported");
}

TEST_F(KNMotionStreakTest, OneSampleDrawsNothing) {
    KNMotionStreak* s = streak(1, 1, 4);
    scene->addChild(s);
    s->setPosition(Point{20, 20});
    render();
    const std::uint64_t before = knDrawCallCount;
    render();
    EXPECT_EQ(s->numberOfPoints(), 1u);
    EXPECT_EQ(knDrawCallCount, before);
    s->setPosition(Point{40, 20});
    render();
    EXPECT_EQ(knDrawCallCount, before + 1);
}

TEST_F(KNMotionStreakTest, ARibbonFollowingAPath) {
    // A texture that is light in its middle and dark at its sides.
    std::vector<std::uint8_t> pixels(8 * 2 * 4);
    for (int x = 0; x < 8; ++x) {
        for (int y = 0; y < 2; ++y) {
            std::uint8_t* p = &pixels[static_cast<std::size_t>((y * 8 + x) * 4)];
            const int light = 255 - std::abs(2 * x - 7) * 30;
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(light);
            p[3] = 255;
        }
    }
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 8, 2, platform::Size{8, 2});
    });
    ASSERT_TRUE(texture);
    KNMotionStreak* s = KNMotionStreak::streakWithFade(0.6f, -1, 8, knColor3B{255, 180, 60}, texture.get());
    scene->addChild(s);
    start();
    for (int step = 0; step <= 40; ++step) {
        // A wave from left to right; the older end fades out.
        s->setPosition(Point{6 + 1.3 * step, 32 + 16 * std::sin(step * 0.22)});
        platform::Display::main().step();
    }
    const platform::Picture& frame = presented();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "node_motion_streak"));
}

}  // namespace

}  // namespace kn_motion_streak_test_cpp
