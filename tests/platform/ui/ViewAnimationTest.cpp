/*
 * Checks view animations at exact times on the main display's clock, which the tests step by hand.
 * `animate` runs its block at once, records the property changes made in it and puts the old
 * values back; display steps then set the values for their time and call the completion when the
 * animation is over. A later animation or a direct set takes a property away from a running one,
 * which the completion learns through its flag. Display and running list are shared between tests,
 * so times are offsets from a start read in each test, and the fixture finishes what is still
 * running.
 */
#include "platform/ui/ViewAnimation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/DisplayLink.h"
#include "support/platform/UITestSupport.h"

namespace view_animation_test_cpp {

using namespace platform;
using ui_test::makeView;

namespace {

Display& display() { return Display::main(); }

// Steps the display to `start + offset`.
void stepAt(double start, double offset) { display().stepTo(start + offset); }

class ViewAnimationTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Leave no animation running into the next test.
        ViewAnimation::finishAll();
        // The count is read after one more frame, and an animation still listed fails the test
        // that left it behind.
        display().step();
        ASSERT_EQ(ViewAnimation::runningCount(), 0u);
    }
};

TEST_F(ViewAnimationTest, ValuesAreExactAtKnownVirtualTimes) {
    auto v = makeView({{0, 0}, {100, 50}});
    const double t0 = display().now();
    bool finished = false;
    int completions = 0;
    ViewAnimation::animate(
        {.duration = 1.0, .delay = 0.5, .curve = AnimationCurve::Linear},
        [&] {
            v->setAlpha(0);
            // Set before the transform, so it is read unscaled: the center goes to (100 + 300/2,
            // 200 + 150/2) = (250, 275) and the bounds to 300 by 150.
            v->setFrame({{100, 200}, {300, 150}});
            v->setTransform(AffineTransform::makeScale(2, 2));
        },
        [&](bool f) {
            finished = f;
            ++completions;
        });
    // Taken back at once.
    EXPECT_EQ(v->alpha(), 1);
    EXPECT_EQ(v->center(), (Point{50, 25}));

    stepAt(t0, 0.25);  // inside the delay
    EXPECT_EQ(v->alpha(), 1);
    // Progress counts from the end of the delay: (0.75 - 0.5) / 1.0 = 0.25.
    stepAt(t0, 0.75);  // a quarter of the way
    EXPECT_DOUBLE_EQ(v->alpha(), 0.75);
    EXPECT_DOUBLE_EQ(v->center().x, 50 + (250 - 50) * 0.25);
    EXPECT_DOUBLE_EQ(v->bounds().width(), 100 + 200 * 0.25);
    EXPECT_DOUBLE_EQ(v->transform().a, 1.25);
    EXPECT_EQ(completions, 0);
    stepAt(t0, 1.5);
    EXPECT_EQ(v->alpha(), 0);
    // Doubled, the 300 by 150 bounds measure 600 by 300; around (250, 275) that puts the origin at
    // (250 - 300, 275 - 150).
    EXPECT_EQ(v->frame(), (Rect{{-50, 125}, {600, 300}}));  // the scaled bounds around the center
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(finished);
    // A frame after the end must not call the completion again.
    stepAt(t0, 2);
    EXPECT_EQ(completions, 1);
}

TEST_F(ViewAnimationTest, CurvesFollowTheirFormulas) {
    struct Case {
        AnimationCurve curve;
        double p, expected;
    };
    // The values fit p² for ease in, 1 - (1 - p)² for ease out and 3p² - 2p³ for both: 0.1875 -
    // 0.03125 = 0.15625 at 0.25. Progress outside 0 to 1 is clamped, so 2 gives 1 and -1 gives 0.
    const Case cases[] = {
        {AnimationCurve::Linear, 0.3, 0.3},   {AnimationCurve::EaseIn, 0.5, 0.25},
        {AnimationCurve::EaseOut, 0.5, 0.75}, {AnimationCurve::EaseInOut, 0.25, 0.15625},
        {AnimationCurve::EaseInOut, 2, 1},    {AnimationCurve::Spring, 1, 1},
        {AnimationCurve::Spring, 0, 0},       {AnimationCurve::Linear, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(ViewAnimation::curveValue(c.curve, c.p), c.expected) << int(c.curve) << " at " << c.p;
    // An underdamped spring overshoots and settles near the end.
    double peak = 0;
    // The last argument is the damping: 0.3 swings past the end value, 1 does not.
    for (int i = 0; i <= 100; ++i)
        peak = std::max(peak, ViewAnimation::curveValue(AnimationCurve::Spring, i / 100.0, 0.3));
    EXPECT_GT(peak, 1.1);
    EXPECT_NEAR(ViewAnimation::curveValue(AnimationCurve::Spring, 0.99, 0.3), 1, 0.01);
    // Critically damped: never past the end.
    for (int i = 0; i <= 100; ++i) EXPECT_LE(ViewAnimation::curveValue(AnimationCurve::Spring, i / 100.0, 1), 1);
}

TEST_F(ViewAnimationTest, ChainedAnimationsCompleteInOrderAndStartAtTheirFrame) {
    auto v = makeView({{0, 0}, {10, 10}});
    std::vector<std::string> order;
    const double t0 = display().now();
    double secondStart = -1;
    ViewAnimation::animate(
        {.duration = 0.5, .curve = AnimationCurve::Linear},
        [&] {
            v->setCenter({100, 0});
        },
        [&](bool) {
            order.push_back("first");
            secondStart = display().now();
            // Started from within a completion, while the display is handling a frame. It counts
            // from that frame's time, 0.6, and not from 0.5, when the first one was due.
            ViewAnimation::animate(
                {.duration = 0.5, .curve = AnimationCurve::Linear},
                [&] {
                    v->setCenter({100, 100});
                },
                [&](bool) { order.push_back("second"); });
        });
    // Started last but over first: completions come by end time, not by the order of the calls. A
    // frame exactly at the end, 0.2, is enough to complete it.
    ViewAnimation::animate(
        {.duration = 0.2}, [&] { v->setAlpha(0.5); }, [&](bool) { order.push_back("fade"); });
    stepAt(t0, 0.2);
    EXPECT_EQ(order, (std::vector<std::string>{"fade"}));
    stepAt(t0, 0.6);
    EXPECT_EQ(order, (std::vector<std::string>{"fade", "first"}));
    EXPECT_DOUBLE_EQ(secondStart, t0 + 0.6);
    stepAt(t0, 0.85);
    // (0.85 - 0.6) / 0.5 is half the way from 0 to 100.
    EXPECT_DOUBLE_EQ(v->center().y, 50);
    stepAt(t0, 1.1);
    EXPECT_EQ(order, (std::vector<std::string>{"fade", "first", "second"}));
    EXPECT_EQ(v->center(), (Point{100, 100}));
}

TEST_F(ViewAnimationTest, ALaterAnimationTakesOverAProperty) {
    auto v = makeView({{0, 0}, {10, 10}});
    const double t0 = display().now();
    std::vector<bool> results;
    ViewAnimation::animate(
        {.duration = 1, .curve = AnimationCurve::Linear}, [&] { v->setAlpha(0); },
        [&](bool f) { results.push_back(f); });
    stepAt(t0, 0.5);
    EXPECT_DOUBLE_EQ(v->alpha(), 0.5);
    // Starts from where the first one had got to.
    ViewAnimation::animate(
        {.duration = 1, .curve = AnimationCurve::Linear}, [&] { v->setAlpha(1); },
        [&](bool f) { results.push_back(f); });
    // The second animation runs from 0.5 to 1 and began at 0.5, so a tenth of the way gives 0.5 +
    // 0.5 * 0.1 = 0.55. The first has lost its only property and completes with false without
    // waiting for its full second.
    stepAt(t0, 0.6);
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_NEAR(v->alpha(), 0.55, 1e-12);
    stepAt(t0, 1.5);
    EXPECT_EQ(results, (std::vector<bool>{false, true}));
    EXPECT_EQ(v->alpha(), 1);
}

// A value set directly stands: the animation of that property ends there,
// whatever else the same block moves goes on, and a block left with nothing
// to move completes unfinished.
TEST_F(ViewAnimationTest, ADirectSetEndsTheRunningAnimationOfThatProperty) {
    struct Case {
        const char* name;
        std::function<void(View*)> set;
        // Has to hold at each later frame, including the one where the animation would have
        // reached its own end value.
        std::function<void(View*)> expectSet;
    };
    const Case cases[] = {
        {"center",
         [](View* v) {
             v->setCenter({7, 8});
         },
         [](View* v) {
             EXPECT_EQ(v->center(), (Point{7, 8}));
         }},
        {"frame",
         [](View* v) {
             v->setFrame({{1, 2}, {30, 40}});
         },
         [](View* v) {
             EXPECT_EQ(v->frame(), (Rect{{1, 2}, {30, 40}}));
         }},
        {"alpha", [](View* v) { v->setAlpha(0.25); }, [](View* v) { EXPECT_EQ(v->alpha(), 0.25); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = makeView({{0, 0}, {10, 10}});
        auto faded = makeView({{0, 0}, {10, 10}});
        // Read anew for each case, as the clock runs on from the one before.
        const double t0 = display().now();
        std::vector<bool> results;
        // The view moves and fades; a second view fades in the same block.
        ViewAnimation::animate(
            {.duration = 1, .curve = AnimationCurve::Linear},
            [&] {
                moved->setCenter({100, 100});
                moved->setAlpha(0);
                faded->setAlpha(0);
            },
            [&](bool f) { results.push_back(f); });
        stepAt(t0, 0.25);
        // Setting the frame also sets the center, so that case ends the center animation too. The
        // alpha case leaves the center moving.
        c.set(moved.get());
        for (double t : {0.5, 0.75}) {
            stepAt(t0, t);
            c.expectSet(moved.get());
        }
        // Linear from 1 to 0, at three quarters of its time.
        EXPECT_DOUBLE_EQ(faded->alpha(), 0.25) << "the other view goes on";
        stepAt(t0, 1.0);
        c.expectSet(moved.get());
        EXPECT_EQ(faded->alpha(), 0);
        // One call for the whole block, with false even though the second view's fade ran to its
        // end.
        EXPECT_EQ(results, (std::vector<bool>{false})) << "taken over in part";
    }

    // Set directly on every property the block moves: it completes
    // unfinished at the next frame, and the value set stays.
    auto v = makeView({{0, 0}, {10, 10}});
    const double t0 = display().now();
    std::vector<bool> results;
    ViewAnimation::animate(
        {.duration = 1.8, .curve = AnimationCurve::Linear},
        [&] {
            v->setCenter({0, 900});
        },
        [&](bool f) { results.push_back(f); });
    stepAt(t0, 0.75);
    v->setCenter({512, 384});
    stepAt(t0, 0.8);
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_EQ(ViewAnimation::runningCount(), 0u);
    // Past the planned end at 1.8, where an animation still alive would have put the center at {0,
    // 900}.
    stepAt(t0, 2);
    EXPECT_EQ(v->center(), (Point{512, 384}));
}

TEST_F(ViewAnimationTest, ABlockWithoutChangesCompletesAtTheNextFrame) {
    int calls = 0;
    // The sum tells flag and number of calls apart: one finished call gives 1, an unfinished one
    // 100, two finished ones 2.
    ViewAnimation::animate(
        {.duration = 5}, [] {}, [&](bool f) { calls += f ? 1 : 100; });
    EXPECT_EQ(calls, 0);
    // With nothing to move the 5 s are not waited for, but the completion still comes from a frame
    // and not from inside `animate`.
    display().step();
    EXPECT_EQ(calls, 1);
}

}  // namespace

}  // namespace view_animation_test_cpp
