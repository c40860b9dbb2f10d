// The slide bar: its layout per device, press and hold, sliding to the end,
// the wiggle that never runs under a finger, the shimmering label, enabling,
// and pictures of the bar at rest and being held. Timers are not run: the
// tests call what they would call, and set the hold's start date, so that no
// test depends on how fast the machine is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "game/SliderView.h"
#include "golden/Golden.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/gles/PNG.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/LayerAnimation.h"
#include "platform/widgets/ImageView.h"
#include "support/TestSupport.h"
#include "support/platform/UITestSupport.h"

namespace slider_view_test_cpp {

using platform::Point;
using platform::Rect;
using platform::Ref;

namespace {

// A rounded bar of `rgba` with a lighter top half, `w` x `h` pixels.
void writeImage(const std::string& path, int w, int h, std::array<std::uint8_t, 4> rgba, bool round) {
    // The buffer starts as zeros, so the pixels that the rounding test below skips stay fully
    // transparent.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0);
    const double r = h / 2.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (round) {
                // The distance is measured to the nearest point of the centre line between the two
                // end caps. For the 320 x 21 bar r is 10.5, so at x = 0 cx is clamped from 0.5 to
                // 10.5 and the corner is cut, while mid-bar only the vertical distance counts. For
                // the 44 x 44 thumb both limits are 22, which gives a disc.
                const double cx = std::clamp(x + 0.5, r, w - r), cy = r;
                if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > r) continue;
            }
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            // The division is integral, so 21 rows give 10 light rows and 11 plain ones. The cap
            // below matters for the thumb, whose blue of 230 would become 270 and wrap round in a
            // byte.
            const int lift = y < h / 2 ? 40 : 0;
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255, rgba[c] + lift));
            p[3] = rgba[3];
        }
    ASSERT_TRUE(platform::png::writeRGBA(path, w, h, pixels.data()));
}

// Keeps the delegate calls in the order they arrive, so that comparing the whole list catches a
// missing, a repeated and a misplaced call alike.
class Recorder : public SliderViewDelegate {
public:
    void sliderDown(SliderView*) override { calls.push_back("down"); }
    void sliderChanged(SliderView*) override { calls.push_back("changed"); }
    void sliderDidSlide(SliderView*) override { calls.push_back("slid"); }
    std::vector<std::string> calls;
};

// Gives each test its own bundle with the two images the bar is built from, a delegate that
// records, and helpers that move time by hand. Tests that need real touch delivery use
// barInWindow(); the others call the bar's methods directly.
class SliderViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeImage(bundle.file("slider_bg.png"), 320, 21, {60, 70, 90, 255}, true);
        writeImage(bundle.file("slider_thumb.png"), 44, 44, {40, 150, 230, 255}, true);
        // The files are written first, and images cached by name are dropped after the switch, so
        // that a bar made from here on gets its pictures from this bundle.
        platform::Bundle::setMainBundlePath(bundle.str());
        platform::purgeNamedImages();
        platform::Locale::setPreferredLanguages({"en"});
    }
    void TearDown() override {
        // Only barInWindow() makes a window, so it is null in the tests that use makeBar() alone.
        if (window) window->setHidden(true);
        window = nullptr;
        platform::purgeNamedImages();
        platform::Bundle::setMainBundlePath("");
        platform::Locale::resetPreferredLanguages();
    }

    Ref<SliderView> makeBar(Rect frame = {{40, 100}, {320, 50}}) {
        Ref<SliderView> bar = platform::make<SliderView>(
            [&](SliderView& v) { return v.initWithFrame(frame, "slider_bg", "slider_thumb"); });
        bar->setDelegate(&recorder);
        return bar;
    }
    // A bar in a shown window, so that touches reach its slider.
    Ref<SliderView> barInWindow() {
        window = ui_test::makeWindow();
        window->makeKeyAndVisible();
        Ref<SliderView> bar = makeBar();
        window->addSubview(bar.get());
        return bar;
    }
    // The thumb's centre in the window.
    Point thumbCentre(SliderView* bar) const {
        // The null target view stands for the window, and window coordinates are what beginTouch
        // and moveTouch are given.
        return bar->slider()->convertPointToView(bar->slider()->thumbRect().center(), nullptr);
    }
    // Display frames for `seconds`, which run the view animations.
    static void play(double seconds) {
        // The end is read from the display's own clock, the one that step() advances. The slack of
        // 1e-9 keeps a rounding remainder from adding one more frame.
        const double end = platform::Display::main().now() + seconds;
        while (platform::Display::main().now() < end - 1e-9) platform::Display::main().step();
    }
    // Holds the thumb as if `seconds` had passed since the touch came down.
    static void heldFor(SliderView* bar, double seconds) {
        // Moving the start date back stands in for waiting, and updateProgress() is then called as
        // the hold timer would call it. Call this after the touch has come down, since it replaces
        // the start date of a hold in progress.
        bar->setPressAndHoldStartDate(platform::RunLoop::now() - seconds);
        platform::LogCapture quiet;  // each step logs the bar's frame
        bar->updateProgress();
    }

    ui_test::FreshApplication app;
    knot_test::TempDir bundle;
    // Declared before the window, so it is destroyed after it: the window holds the bar as a
    // subview, and the bar has the recorder as its delegate.
    Recorder recorder;
    Ref<platform::Window> window;
};

TEST_F(SliderViewTest, LayoutPerDevice) {
    struct Case {
        const char* profile;
        double maskY;
        double maxProgress;
    } cases[] = {{"ipad", -4, 312}, {"iphone-retina", 5, 248}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // The profile has to be in force before the bar is made, because the frames are checked
        // straight after construction with no layout pass in between.
        ui_test::ProfileScope profile(c.profile);
        Ref<SliderView> bar = makeBar({{0, 0}, {320, 50}});
        // The mask is as large as the thumb image and starts at x = -2 like the slider, so it
        // lines up with the left edge of the thumb at rest.
        EXPECT_EQ(bar->maskView()->frame(), (Rect{{-2, c.maskY}, {44, 44}}));
        EXPECT_EQ(SliderView::maxProgressWidth(), c.maxProgress);
        EXPECT_EQ(bar->bgView()->frame(), (Rect{{0, 15}, {320, 21}}));
        EXPECT_EQ(bar->bgView()->alpha(), 0);
        EXPECT_EQ(bar->label()->frame(), (Rect{{85, 3}, {230, 48}}));
        EXPECT_EQ(bar->label()->superview(), bar->bgView());
        EXPECT_EQ(bar->slider()->frame(), (Rect{{-2, 0}, {324, 50}}));
        EXPECT_EQ(bar->progressIndicatorView()->frame(), bar->bgView()->bounds());
        // The progress bar lies under the label.
        EXPECT_EQ(bar->bgView()->subviews().front().get(), bar->progressIndicatorView());
        // Subviews are ordered from the lowest to the topmost, so back() shows that the mask is
        // drawn over everything else in the bar.
        EXPECT_EQ(bar->subviews().back().get(), bar->maskView());
        EXPECT_NE(bar->shakeTimer(), nullptr);
        EXPECT_TRUE(bar->label()->isAnimated());
        EXPECT_TRUE(bar->enabled());
    }
}

// Goes through two touches on one bar. The first ends just short of the second that opens it, and
// the test follows the bar until it is back at rest; the second passes the limit and then also
// slides to the end, the two ways of opening that must not both fire.
TEST_F(SliderViewTest, HoldingForASecondOpensOnceAndLettingGoEarlyDoesNot) {
    Ref<SliderView> bar = barInWindow();
    const Point thumb = thumbCentre(bar.get());

    // Released at 0.9 s: nothing, and the bar empties.
    window->beginTouch(1, thumb);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"down"}));
    EXPECT_TRUE(bar->isSliding());
    EXPECT_EQ(bar->shakeTimer(), nullptr);
    ASSERT_NE(bar->pressAndHoldTimer(), nullptr);
    // Long enough for the background, which is transparent at rest, to fade in completely.
    play(0.3);
    EXPECT_EQ(bar->bgView()->alpha(), 1.0);
    heldFor(bar.get(), 0.9);
    // The progress grows linearly with the time held: 0.9 of the iPad's 312 points is 280.8,
    // checked to within 2 points.
    EXPECT_NEAR(bar->progressIndicatorView()->frame().width(), 0.9 * 312, 2);
    window->endTouch(1, thumb);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"down"}));
    EXPECT_EQ(bar->pressAndHoldTimer(), nullptr);
    ASSERT_NE(bar->dimTimer(), nullptr);
    // The progress bar is already empty here, while the background still has its fade to go
    // through.
    play(0.5);
    EXPECT_EQ(bar->progressIndicatorView()->frame().width(), 0);
    // Together with the 0.5 s above this makes 0.85 s, just past the 0.8 s at which the fade is
    // over.
    play(0.35);  // 0.5 s delay and 0.3 s fade
    EXPECT_EQ(bar->bgView()->alpha(), 0);
    EXPECT_NE(bar->shakeTimer(), nullptr) << "the wiggle resumes when the background is gone";

    // Held for 1 s: opens once, the bar is emptied, and letting go at the
    // end of the track does not open a second time.
    recorder.calls.clear();
    window->beginTouch(2, thumb);
    // The update that finds the full second reached reports the slide itself, without waiting for
    // the release, and drops the hold timer so that no later update can report it again.
    heldFor(bar.get(), 1.0);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"down", "slid"}));
    EXPECT_EQ(bar->pressAndHoldTimer(), nullptr);
    EXPECT_EQ(bar->progressIndicatorView()->frame().width(), 0);
    // 400 points is beyond the end of the track, so the value stops at 1.0. A release there would
    // normally open, but this touch has already done so.
    window->moveTouch(2, {thumb.x + 400, thumb.y});
    EXPECT_EQ(bar->slider()->value(), 1.0);
    window->endTouch(2, {thumb.x + 400, thumb.y});
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"down", "slid"}));
}

TEST_F(SliderViewTest, SlidingToTheEndOpensAndTheThumbGoesBack) {
    Ref<SliderView> bar = barInWindow();
    const Point thumb = thumbCentre(bar.get());
    struct Case {
        double reach;  // points to the right of the thumb at rest
        std::vector<std::string> calls;
    } cases[] = {{400, {"down", "slid"}}, {150, {"down"}}};
    std::int64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reach);
        recorder.calls.clear();
        window->beginTouch(id, thumb);
        window->moveTouch(id, {thumb.x + c.reach, thumb.y});
        // The 300 only tells the two cases apart: a reach of 400 ends at exactly 1.0, one of 150
        // stays below it.
        EXPECT_EQ(bar->slider()->value() == 1.0, c.reach > 300);
        // Taken before the release, because the value and the drawn thumb part there: the value
        // drops to 0 at once, while thumbRect() still reports the old place and reaches 0 only
        // when the animation has run.
        const double drawnAt = bar->slider()->thumbRect().minX();
        window->endTouch(id++, {thumb.x + c.reach, thumb.y});
        EXPECT_EQ(recorder.calls, c.calls);
        EXPECT_EQ(bar->slider()->value(), 0);
        EXPECT_EQ(bar->slider()->thumbRect().minX(), drawnAt) << "the thumb glides back";
        play(platform::Slider::kValueAnimationDuration);
        EXPECT_EQ(bar->slider()->thumbRect().minX(), 0);
        EXPECT_EQ(bar->label()->alpha(), 1.0);
        EXPECT_TRUE(bar->label()->isAnimated());
    }
}

TEST_F(SliderViewTest, TheWiggleNeverRunsUnderAFinger) {
    Ref<SliderView> bar = barInWindow();
    platform::ImageView* mask = bar->maskView();
    bar->shakeAnimation();
    EXPECT_EQ(platform::LayerAnimation::animationCount(mask), 1u);
    // For a rotation, atan2(b, a) gives back the angle in radians. The wiggle starts at 0.1, and a
    // tenth of a second later it is at the other extreme, -0.1.
    EXPECT_NEAR(std::atan2(mask->transform().b, mask->transform().a), 0.1, 1e-9);
    play(0.1);
    EXPECT_NEAR(std::atan2(mask->transform().b, mask->transform().a), -0.1, 1e-6);
    play(1.1);  // six swings there and back: 1.2 s
    EXPECT_EQ(platform::LayerAnimation::animationCount(mask), 0u);
    EXPECT_TRUE(mask->transform().isIdentity());

    // A touch on the bar itself stops a running wiggle.
    bar->shakeAnimation();
    // Called directly, because a touch sent through the window would land on the slider and take
    // the other path, sliderDown().
    bar->touchesBegan({}, nullptr);
    EXPECT_EQ(platform::LayerAnimation::animationCount(mask), 0u);
    EXPECT_TRUE(mask->transform().isIdentity());

    window->beginTouch(1, thumbCentre(bar.get()));
    EXPECT_EQ(bar->shakeTimer(), nullptr);
    // Dropping the timer is not enough on its own: the animation method must also refuse to start
    // while the thumb is held.
    bar->shakeAnimation();  // as a timer left over would
    EXPECT_EQ(platform::LayerAnimation::animationCount(mask), 0u);
    window->endTouch(1, thumbCentre(bar.get()));
}

TEST_F(SliderViewTest, TheShimmerAdvancesATenthEveryStepAndRestartsAfterTwenty) {
    Ref<SliderView> bar = makeBar();
    SliderLabel* label = bar->label();
    ASSERT_NE(label->animationTimer(), nullptr);
    EXPECT_EQ(label->animationTimer()->timeInterval(), 0.1);
    struct Step {
        int fired;
        // The middle stop is the count divided by ten, with the others 0.2 to either side, all
        // limited to 0..1. After 5 steps that is 0.3, 0.5, 0.7; after 9 the last stop would be 1.1
        // and is held at 1.0; from 12 on all three sit at the end until step 20 starts over.
        std::array<double, 3> locations;
    } steps[] = {{0, {0, 0, 0.2}},      {1, {0, 0.1, 0.3}},    {5, {0.3, 0.5, 0.7}}, {9, {0.7, 0.9, 1.0}},
                 {12, {1.0, 1.0, 1.0}}, {19, {1.0, 1.0, 1.0}}, {20, {0, 0, 0.2}}};
    int fired = 0;
    for (const Step& s : steps) {
        // The counts in the table are totals since the start, not increments, so its rows must
        // stay in rising order.
        while (fired < s.fired) {
            label->animationTimerFired(label->animationTimer());
            ++fired;
        }
        SCOPED_TRACE(s.fired);
        EXPECT_EQ(label->animationTimerCount(), s.fired % 20);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(label->gradientLocations()[i], s.locations[i], 1e-12);
    }
    label->setAnimated(false);
    EXPECT_EQ(label->animationTimer(), nullptr);
}

TEST_F(SliderViewTest, ShimmerFontFollowsTheLanguage) {
    struct Case {
        const char* language;
        double size;
    } cases[] = {{"en", 15}, {"fr", 12}, {"de", 12}, {"it", 12}, {"es", 11}, {"ja", 15}, {"ko", 15}};
    // One bar serves all the languages, which shows that the font is chosen on each call and not
    // fixed when the label is made.
    Ref<SliderView> bar = makeBar();
    for (const Case& c : cases) {
        platform::Locale::setPreferredLanguages({c.language});
        EXPECT_EQ(bar->label()->shimmerFont()->pointSize(), c.size) << c.language;
    }
}

TEST_F(SliderViewTest, EnablingResetsTheBar) {
    Ref<SliderView> bar = makeBar();
    bar->setEnabled(false);
    EXPECT_FALSE(bar->enabled());
    EXPECT_FALSE(bar->label()->isEnabled());
    EXPECT_FALSE(bar->label()->isAnimated());
    // Value and alpha are moved off their resting state while the bar is disabled, so that the
    // checks after enabling prove a reset and not just untouched defaults.
    bar->slider()->setValue(0.6);
    bar->label()->setAlpha(0.2);
    bar->setEnabled(true);
    EXPECT_TRUE(bar->enabled());
    EXPECT_EQ(bar->slider()->value(), 0);
    EXPECT_EQ(bar->label()->alpha(), 1.0);
    EXPECT_FALSE(bar->isSliding());
    EXPECT_TRUE(bar->label()->isAnimated());

    // The changed action (which no control event sends) fades the label and
    // hides the resting thumb while the value is off 0.
    bar->slider()->setValue(0.5);
    bar->sliderChanged(bar->slider());
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"changed"}));
    // The label fades faster than the thumb moves: halfway along, 1 - value would still leave 0.5,
    // but only 0.25 is left.
    EXPECT_NEAR(bar->label()->alpha(), 0.25, 1e-12);
    EXPECT_TRUE(bar->maskView()->isHidden());
    bar->slider()->setValue(1.0);
    bar->sliderChanged(bar->slider());
    EXPECT_EQ(bar->label()->alpha(), 0);
}

TEST_F(SliderViewTest, AGoneBarLeavesNoTimerBehind) {
    platform::WeakRef<SliderView> weak;
    platform::Timer* shake = nullptr;
    {
        // The pool is declared before the bar, so it drains after the bar's own reference has gone
        // and releases any autoreleased ones before the weak reference is checked.
        platform::AutoreleasePool pool;
        Ref<SliderView> bar = makeBar();
        weak = bar.get();
        shake = bar->shakeTimer();
        // The extra reference keeps the timer object alive past the bar, so that its validity can
        // still be asked; the release below balances it.
        shake->retain();
        // A press and a release leave the delayed fade pending when the bar is destroyed, which is
        // the state the last line of the test plays out.
        bar->sliderDown(bar->slider());
        bar->sliderUp(bar->slider());
    }
    EXPECT_FALSE(weak.lock());
    EXPECT_FALSE(shake->isValid());
    shake->release();
    play(1.0);  // the fade's completion finds no bar
}

TEST_F(SliderViewTest, Pictures) {
    for (const char* profile : {"ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        ui_test::ProfileScope scope(profile);
        auto root = ui_test::makeView({{0, 0}, {400, 140}});
        root->setBackgroundColor(platform::Color{0.18, 0.2, 0.26, 1});
        Ref<SliderView> resting = makeBar({{40, 10}, {320, 50}});
        resting->setText("slide to open");
        root->addSubview(resting.get());
        Ref<SliderView> held = makeBar({{40, 75}, {320, 50}});
        held->setText("slide to open");
        root->addSubview(held.get());
        held->sliderDown(held->slider());
        play(0.3);
        heldFor(held.get(), 0.5);
        // Puts the light band at a fixed place, so that the picture does not depend on how often
        // the shimmer timer has fired.
        held->label()->setGradientLocations(0.5);
        root->layoutIfNeeded();
        platform::Compositor compositor;
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), std::string("slider_view_") + profile));
        // Ends the hold before the bar goes, which also drops its press-and-hold timer.
        held->sliderUp(held->slider());
    }
}

}  // namespace

}  // namespace slider_view_test_cpp
