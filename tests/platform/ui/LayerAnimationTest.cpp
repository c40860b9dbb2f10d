/*
 * Checks view animations against a display clock that the tests move by hand. Each test starts
 * animations on a fresh view, steps the clock by a chosen amount, then compares the view's center
 * or alpha, or the finish callbacks, with values worked out from the elapsed fraction.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/DisplayLink.h"
#include "platform/ui/LayerAnimation.h"
#include "platform/ui/View.h"

namespace layer_animation_test_cpp {

namespace {

using platform::Display;
using platform::LayerAnimation;
using platform::Point;
using platform::View;

// The frame puts the center at (50, 25), the starting point for the positions expected below.
platform::Ref<View> makeView() {
    return platform::make<View>([](View& v) { return v.initWithFrame({{0, 0}, {100, 50}}); });
}

// Steps are relative because the tests share one display, whose clock need not stand at zero when
// a test begins.
void stepBy(double seconds) { Display::main().stepTo(Display::main().now() + seconds); }

TEST(LayerAnimationTest, CenterAndAlphaMoveWithTheDisplayClock) {
    auto view = makeView();
    std::vector<bool> ends;
    LayerAnimation::animateCenter(view.get(), {150, 25}, 0.5, [&](bool finished) { ends.push_back(finished); });
    LayerAnimation::animateAlpha(view.get(), 0, 0.25);
    EXPECT_EQ(LayerAnimation::animationCount(view.get()), 2u);
    stepBy(0.125);
    // A quarter of 0.5 s has passed, so x is 50 + 100 * 0.25 = 75; alpha is halfway through its
    // 0.25 s.
    EXPECT_NEAR(view->center().x, 75, 1e-9);
    EXPECT_NEAR(view->alpha(), 0.5, 1e-9);
    stepBy(0.125);
    EXPECT_EQ(view->alpha(), 0);
    EXPECT_TRUE(ends.empty());
    stepBy(0.25);
    EXPECT_EQ(view->center(), (Point{150, 25}));
    EXPECT_EQ(ends, std::vector<bool>{true});
    EXPECT_EQ(LayerAnimation::animationCount(view.get()), 0u);
}

TEST(LayerAnimationTest, PositionSwingsRepeatsAndReturns) {
    auto view = makeView();
    const Point home = view->center();
    std::vector<bool> stops;
    LayerAnimation::addPositionAnimation(view.get(), {.from = {0, 0},
                                                      .to = {10, 0},
                                                      .duration = 0.1,
                                                      .repeatCount = 2,
                                                      .autoreverses = true,
                                                      .didStop = [&](bool f) { stops.push_back(f); }});
    // The start point shows at once, before any step.
    EXPECT_EQ(view->center(), (Point{0, 0}));
    stepBy(0.05);
    EXPECT_NEAR(view->center().x, 5, 1e-6);
    // At 0.15 s the first return leg is half done. Each leg takes 0.1 s, so two round trips end at
    // 0.4 s, which the next step reaches.
    stepBy(0.1);
    EXPECT_NEAR(view->center().x, 5, 1e-6) << "on its way back";
    stepBy(0.25);
    EXPECT_EQ(view->center(), home);
    EXPECT_EQ(stops, std::vector<bool>{true});

    LayerAnimation::addPositionAnimation(view.get(), {.from = {0, 0},
                                                      .to = {10, 0},
                                                      .duration = 0.1,
                                                      .repeatCount = 50,
                                                      .autoreverses = true,
                                                      .didStop = [&](bool f) { stops.push_back(f); }});
    // Both animations would last 10 s (50 round trips of 0.2 s), so removal at 0.03 s interrupts
    // them and didStop gets false.
    LayerAnimation::animateCenter(view.get(), {1, 1}, 10);
    stepBy(0.03);
    LayerAnimation::removeAllAnimations(view.get());
    EXPECT_EQ((std::vector<bool>{true, false}), stops);
    EXPECT_EQ(view->center(), (Point{1, 1})) << "a removed view animation leaves the target value";
    EXPECT_EQ(LayerAnimation::animationCount(view.get()), 0u);
}

TEST(LayerAnimationTest, AViewThatGoesAwayEndsItsAnimationsSilently) {
    bool called = false;
    {
        auto view = makeView();
        LayerAnimation::animateAlpha(view.get(), 0, 0.1, [&](bool) { called = true; });
    }
    // Steps past the 0.1 s duration, when a surviving animation would have called back.
    stepBy(0.2);
    EXPECT_FALSE(called);
}

}  // namespace

}  // namespace layer_animation_test_cpp
