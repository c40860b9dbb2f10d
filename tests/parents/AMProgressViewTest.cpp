// The progress bar: where the white view lies for a value, clamping, the
// animation after the first layout, the gradient's colours, an empty scale,
// and pictures of the bar per device profile.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "golden/Golden.h"
#include "parents/AMProgressView.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/ViewAnimation.h"
#include "support/platform/UITestSupport.h"

namespace am_progress_view_test_cpp {

using platform::Color;
using platform::Rect;
using platform::Ref;

namespace {

// Leaving colors out passes nullopt, and the bar then carries defaultGradientColors(), as the
// build test checks. An explicit list replaces that default.
Ref<AMProgressView> makeBar(Rect frame, bool border, bool vertical,
                            std::optional<std::vector<Color>> colors = std::nullopt) {
    return platform::make<AMProgressView>(
        [&](AMProgressView& v) { return v.initWithFrame(frame, colors, border, vertical); });
}

// Advances the main display's clock step by step until the given time has gone by, so animations
// run without real waiting. It may overshoot by part of a step. The 1e-9 slack keeps rounding in
// the summed times from costing one step more.
void play(double seconds) {
    const double end = platform::Display::main().now() + seconds;
    while (platform::Display::main().now() < end - 1e-9) platform::Display::main().step();
}

// Each row gives the ends, the value asked for, the value kept after clamping and the white frame.
// The white view covers the unfilled rest: at the right of a horizontal bar, at the top of a
// vertical one. A border takes 1 from each side first. For "vertical border quarter", 10 by 70
// leaves 8 by 68; a quarter of 68 is 17, so the white part is 51 high and starts at y 1.
TEST(AMProgressViewTest, TheWhiteViewCoversWhatTheValueHasNotFilled) {
    struct Case {
        const char* name;
        Rect frame;
        bool border, vertical;
        float minimum, maximum, value;
        float stored;
        Rect white;
    } cases[] = {
        {"horizontal half", {{0, 0}, {100, 10}}, false, false, 0, 1, 0.5f, 0.5f, {{50, 0}, {50, 10}}},
        {"vertical border quarter", {{0, 0}, {10, 70}}, true, true, 0, 1, 0.25f, 0.25f, {{1, 1}, {8, 51}}},
        {"horizontal border full", {{0, 0}, {100, 10}}, true, false, 0, 1, 1, 1, {{100, 1}, {0, 8}}},
        {"below the minimum", {{0, 0}, {100, 10}}, false, false, 0, 1, -3, 0, {{0, 0}, {100, 10}}},
        {"above the maximum", {{0, 0}, {8, 90}}, false, true, 0, 1, 7, 1, {{0, 0}, {8, 0}}},
        {"vertical empty", {{0, 0}, {4, 70}}, false, true, 0, 1, 0, 0, {{0, 0}, {4, 70}}},
        // Equal ends: the value sits on them and the bar shows empty instead
        // of a frame made of a division by zero.
        {"equal ends", {{0, 0}, {100, 10}}, false, false, 2, 2, 5, 2, {{0, 0}, {100, 10}}},
        {"equal ends vertical", {{0, 0}, {10, 70}}, true, true, 0, 0, 0.5f, 0, {{1, 1}, {8, 68}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<AMProgressView> bar = makeBar(c.frame, c.border, c.vertical);
        // With no duration the white view takes its final frame at once, so it can be read without
        // stepping the clock.
        bar->setProgressAnimationDuration(0);
        bar->setMinimumValue(c.minimum);
        bar->setMaximumValue(c.maximum);
        // The value goes in last, because changing the ends alone does not move the white view. It
        // is then clamped to the row's own ends: 5 on a scale from 2 to 2 is kept as 2.
        bar->setProgress(c.value);
        EXPECT_EQ(bar->progress(), c.stored);
        EXPECT_TRUE(std::isfinite(bar->fillFraction()));
        EXPECT_EQ(bar->whiteView()->frame(), c.white);
    }
}

TEST(AMProgressViewTest, BuildsItsViewsAndAnimatesEveryChangeButTheFirst) {
    Ref<AMProgressView> bar = makeBar({{5, 5}, {100, 12}}, true, false);
    // The order matters as later subviews lie on top: border at the back, then gradient, then the
    // translucent white that dims the unfilled part.
    ASSERT_EQ(bar->subviews().size(), 3u);
    EXPECT_EQ(bar->subviews()[0].get(), bar->borderView());
    EXPECT_EQ(bar->subviews()[1].get(), bar->gradientView());
    EXPECT_EQ(bar->subviews()[2].get(), bar->whiteView());
    EXPECT_EQ(bar->borderView()->frame(), (Rect{{0, 0}, {100, 12}}));
    EXPECT_EQ(bar->borderView()->backgroundColor(), (Color{0, 0, 0, 1}));
    EXPECT_EQ(bar->gradientView()->frame(), (Rect{{1, 1}, {98, 10}}));
    EXPECT_EQ(bar->gradientColors(), AMProgressView::defaultGradientColors());
    EXPECT_EQ(bar->whiteView()->alpha(), 0.75);
    EXPECT_EQ(bar->whiteView()->frame(), (Rect{{1, 1}, {98, 10}})) << "laid out at once when built";
    EXPECT_FALSE(bar->firstTimeProgressValueIsSet());
    // The layout made while building counts as the first one and starts no animation, so the next
    // setProgress is already animated.
    EXPECT_EQ(platform::ViewAnimation::runningCount(), 0u);

    bar->setEmptyPartAlpha(0.4f);
    // 0.4f is not exactly 0.4 once widened to double, hence the tolerance. The 0.75 above is exact
    // in binary and can be compared directly.
    EXPECT_NEAR(bar->whiteView()->alpha(), 0.4, 1e-6);
    bar->setOutsideBorderColor({0, 0, 1, 1});
    EXPECT_EQ(bar->borderView()->backgroundColor(), (Color{0, 0, 1, 1}));

    // Borderless, 100 wide: half-way moves the white view to x 50 over 0.2 s.
    Ref<AMProgressView> plain = makeBar({{0, 0}, {100, 10}}, false, false);
    EXPECT_EQ(plain->borderView(), nullptr);
    plain->setProgress(0.5f);
    EXPECT_EQ(platform::ViewAnimation::runningCount(), 1u);
    // Halfway through the 0.2 s the edge must lie strictly between its ends. The exact spot is
    // left open, so the test does not depend on the easing curve.
    play(0.1);
    const double x = plain->whiteView()->frame().minX();
    EXPECT_GT(x, 0);
    EXPECT_LT(x, 50);
    // This brings the total to 0.25 s, past the end of the animation, so the frame must be exact
    // and nothing may still be running.
    play(0.15);
    EXPECT_EQ(plain->whiteView()->frame(), (Rect{{50, 0}, {50, 10}}));
    EXPECT_EQ(platform::ViewAnimation::runningCount(), 0u);

    // Changing the ends alone leaves the white view where it is.
    plain->setMaximumValue(2);
    // A fresh layout would put 0.5 on a scale of 0 to 2 at a quarter, with the white view starting
    // at x 25.
    EXPECT_EQ(plain->whiteView()->frame(), (Rect{{50, 0}, {50, 10}}));
}

TEST(AMProgressViewTest, OneColourIsABackgroundAndSeveralAreAGradient) {
    auto one = platform::make<AMProgressViewGradient>([](AMProgressViewGradient& g) {
        return g.initWithFrame({{0, 0}, {10, 10}});
    });
    EXPECT_EQ(one->gradientColors(), (std::vector<Color>{{1, 0, 0, 1}}));
    EXPECT_EQ(one->backgroundColor(), (Color{1, 0, 0, 1}));
    EXPECT_FALSE(one->vertical());
    // Nothing drawn over the background.
    const platform::Picture& drawn = one->render();
    // Pixels are four bytes each with alpha last, so starting at 3 and stepping by 4 visits only
    // the alpha bytes.
    for (std::size_t i = 3; i < drawn.pixels.size(); i += 4) ASSERT_EQ(drawn.pixels[i], 0);

    one->setGradientColors({{0, 0, 0, 1}, {1, 1, 1, 1}});
    EXPECT_EQ(one->backgroundColor(), std::nullopt);
    one->setVertical(true);
    const platform::Picture& gradient = one->render();
    // Vertical: dark at the bottom, light at the top.
    const auto at = [&](int x, int y) {
        // Reads the first channel only, which is enough because a blend from black to white is
        // grey. Row 0 is the top of the picture.
        return gradient.pixels[(static_cast<std::size_t>(y) * gradient.width + x) * 4];
    };
    // The limits leave room because pixel centres fall just inside the gradient's ends and never
    // quite reach pure black or white.
    EXPECT_LT(at(5, gradient.height - 1), 30);
    EXPECT_GT(at(5, 0), 225);
    EXPECT_EQ(gradient.pixels[3], 255);

    // An empty list is accepted and leaves the picture fully transparent.
    one->setGradientColors({});
    const platform::Picture& empty = one->render();
    for (std::size_t i = 3; i < empty.pixels.size(); i += 4) ASSERT_EQ(empty.pixels[i], 0);
}

TEST(AMProgressViewTest, Pictures) {
    for (const char* profile : {"ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        // Declared before the views, so the profile outlives them in each round and is dropped
        // before the next one begins.
        ui_test::ProfileScope scope(profile);
        auto root = ui_test::makeView({{0, 0}, {240, 120}});
        root->setBackgroundColor(Color{0.2, 0.22, 0.28, 1});
        Ref<AMProgressView> horizontal = makeBar({{10, 10}, {160, 14}}, true, false);
        horizontal->setProgressAnimationDuration(0);
        horizontal->setProgress(0.6f);
        Ref<AMProgressView> rainbow =
            makeBar({{10, 34}, {160, 14}}, false, false,
                    std::vector<Color>{{0, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}});
        rainbow->setProgressAnimationDuration(0);
        rainbow->setProgress(0.3f);
        // A single colour goes through the same bar as a plain fill, here in a narrow vertical bar
        // without a border.
        Ref<AMProgressView> lock =
            makeBar({{190, 10}, {8, 90}}, false, true, std::vector<Color>{{66 / 255.0, 173 / 255.0, 245 / 255.0, 1}});
        lock->setProgressAnimationDuration(0);
        lock->setProgress(0.5f);
        Ref<AMProgressView> vertical = makeBar({{210, 10}, {14, 90}}, true, true);
        vertical->setProgressAnimationDuration(0);
        vertical->setProgress(0.8f);
        for (AMProgressView* bar : {horizontal.get(), rainbow.get(), lock.get(), vertical.get()}) root->addSubview(bar);
        platform::Compositor compositor;
        // The profile is part of the picture's name, for example progress_bar_ipad, so each device
        // is compared with its own golden.
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), std::string("progress_bar_") + profile));
    }
}

}  // namespace

}  // namespace am_progress_view_test_cpp
