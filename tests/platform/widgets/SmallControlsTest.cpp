// Page controls, switches, sliders and activity indicators.
#include <gtest/gtest.h>

#include <vector>

#include "WidgetTestSupport.h"
#include "platform/ui/DisplayLink.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/PageControl.h"
#include "platform/widgets/Slider.h"
#include "platform/widgets/Switch.h"

namespace small_controls_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

// Small factory for the tests: the style is handed to initWithStyle while make builds the
// indicator, so callers have just to place and start it.
Ref<ActivityIndicator> indicator(ActivityIndicator::Style style) {
    return make<ActivityIndicator>([&](ActivityIndicator& a) { return a.initWithStyle(style); });
}

TEST(SmallControlsTest, Pictures) {
    EXPECT_TRUE(panelMatches("widgets_small_controls", {320, 150}, [](View* root) {
        auto dark = makeView({{0, 0}, {320, 50}});
        dark->setBackgroundColor(Color{0.15, 0.2, 0.3, 1});
        root->addSubview(dark);
        auto dots = makeView<PageControl>({{0, 0}, {160, 50}});
        dots->setNumberOfPages(5);
        dots->setCurrentPage(2);
        dark->addSubview(dots);
        // The three indicators differ in style and place. The two white ones go on the dark panel
        // and the gray one on the root, each centred by setCenter and not given a frame, so their
        // size stays the one the style gave them.
        auto large = indicator(ActivityIndicator::Style::WhiteLarge);
        large->setCenter({220, 25});
        large->startAnimating();
        dark->addSubview(large);
        auto small = indicator(ActivityIndicator::Style::White);
        small->setCenter({280, 25});
        small->startAnimating();
        dark->addSubview(small);
        auto gray = indicator(ActivityIndicator::Style::Gray);
        gray->setCenter({280, 75});
        gray->startAnimating();
        root->addSubview(gray);
        for (int i = 0; i < 2; ++i) {
            // The frame's size is left empty because a switch takes its own fixed size, whatever
            // the frame says. The two stand at x = 20 and x = 90; the second one, i == 1, is on.
            auto s = makeView<Switch>({{20.0 + i * 70, 60}, {}});
            s->setOn(i == 1);
            root->addSubview(s);
        }
        auto slider = makeView<Slider>({{20, 105}, {280, 34}});
        slider->setValue(0.3);
        root->addSubview(slider);
        // Stopping has to come before setHidden(false): stopAnimating hides the indicator, so in
        // the other order the picture would show none.
        large->stopAnimating();
        small->stopAnimating();
        gray->stopAnimating();
        // Stopped, but kept on screen for the picture.
        large->setHidden(false);
        small->setHidden(false);
        gray->setHidden(false);
    }));
}

// Gives a test a key window to touch. Members are built in the order declared and destroyed in
// reverse, so the app is there before the window is made and outlives it.
struct ControlsInWindow : ::testing::Test {
    ControlsInWindow() {
        window = makeView<Window>({{0, 0}, {768, 1024}});
        window->makeKeyAndVisible();
    }
    ~ControlsInWindow() override { window->setHidden(true); }
    // Begin and end share one touch id and one point, so the window sees a finger that did not
    // move. The point is in window coordinates.
    void tap(const Point& p) {
        window->beginTouch(1, p);
        window->endTouch(1, p);
    }
    FreshApp app;
    Ref<Window> window;
};

TEST_F(ControlsInWindow, PageControlTapsStepOnePage) {
    // The control starts at the window's origin, so tap points are the same in both. It begins on
    // page 0: two taps on the right give 1 and 2, the third changes nothing and sends no action,
    // and the tap on the left goes back to 1.
    auto dots = makeView<PageControl>({{0, 0}, {200, 40}});
    dots->setNumberOfPages(3);
    window->addSubview(dots);
    std::vector<int> pages;
    dots->addAction(ControlEvent::ValueChanged, [&](Control*) { pages.push_back(dots->currentPage()); });
    tap({190, 20});  // right of the current dot
    tap({190, 20});
    tap({190, 20});  // already on the last page
    tap({10, 20});
    EXPECT_EQ(pages, (std::vector<int>{1, 2, 1}));
    // A page past the end is held to the last one, 2 of 0 to 2. Lowering the number of pages to 1
    // then pulls the current page back to 0.
    dots->setCurrentPage(7);
    EXPECT_EQ(dots->currentPage(), 2);
    dots->setNumberOfPages(1);
    EXPECT_EQ(dots->currentPage(), 0);
}

TEST_F(ControlsInWindow, SwitchFlipsOnATapOnly) {
    // The 300 x 300 size asked for is replaced by kSize; only the origin counts.
    auto s = makeView<Switch>({{100, 100}, {300, 300}});
    EXPECT_EQ(s->bounds().size, Switch::kSize);
    window->addSubview(s);
    int changes = 0;
    s->addAction(ControlEvent::ValueChanged, [&](Control*) { ++changes; });
    tap({120, 110});
    EXPECT_TRUE(s->isOn());
    s->setOn(false);  // from the program: no action
    EXPECT_EQ(changes, 1);
    // The finger goes down on the switch but comes up far outside it, which must neither flip it
    // nor send an action. The switch was set off just before, so a flip would show.
    window->beginTouch(2, {120, 110});
    window->moveTouch(2, {600, 900});
    window->endTouch(2, {600, 900});
    EXPECT_FALSE(s->isOn());
    EXPECT_EQ(changes, 1);
}

TEST_F(ControlsInWindow, SliderFollowsTheFinger) {
    // The track leaves 14 points at either end: 228 - 2 * 14 = 200. The value is thus 0 at x = 100
    // + 14 = 114 and 10 at x = 314.
    auto slider = makeView<Slider>({{100, 100}, {228, 30}});  // 200 points of travel
    slider->setRange(0, 10);
    window->addSubview(slider);
    std::vector<double> values;
    slider->addAction(ControlEvent::ValueChanged, [&](Control*) { values.push_back(slider->value()); });
    // 50 of 200 points give 2.5 as soon as the finger lands, and 150 give 7.5. The move that
    // changes y alone sends nothing, x = 900 is held to the maximum of 10, and lifting there adds
    // no fourth value.
    window->beginTouch(1, {114 + 50, 115});
    window->moveTouch(1, {114 + 150, 115});
    window->moveTouch(1, {114 + 150, 300});  // off the track: only x counts
    window->moveTouch(1, {900, 115});
    window->endTouch(1, {900, 115});
    EXPECT_EQ(values, (std::vector<double>{2.5, 7.5, 10}));
    // When not continuous, the slider keeps quiet while the finger moves and sends one action as
    // it lifts: 100 / 200 * 10 = 5.
    slider->setContinuous(false);
    values.clear();
    window->beginTouch(2, {114, 115});
    window->moveTouch(2, {114 + 100, 115});
    EXPECT_TRUE(values.empty());
    window->endTouch(2, {114 + 100, 115});
    EXPECT_EQ(values, (std::vector<double>{5}));
    slider->setValue(-3);
    EXPECT_EQ(slider->value(), 0);
    slider->setRange(5, 1);  // ignored
    EXPECT_EQ(slider->maximumValue(), 10);
}

TEST(ActivityIndicatorTest, TurnsOnTheDisplayClockAndHidesWhenStopped) {
    auto busy = indicator(ActivityIndicator::Style::White);
    EXPECT_TRUE(busy->isHidden());
    busy->startAnimating();
    EXPECT_FALSE(busy->isHidden());
    // Read after the start and compared with later readings, so the test doesn't depend on which
    // step the animation begins with.
    const int first = busy->step();
    for (int i = 0; i < 60; ++i) Display::main().step();  // one second
    EXPECT_EQ(busy->step(), first);                       // twelve steps: round once
    // Sixty display steps make twelve animation steps, so five make one. The modulo covers a first
    // step of 11, which is followed by 0.
    for (int i = 0; i < 5; ++i) Display::main().step();
    EXPECT_EQ(busy->step(), (first + 1) % 12);
    busy->stopAnimating();
    EXPECT_TRUE(busy->isHidden());
    // The display goes on stepping, but a stopped indicator keeps its step.
    for (int i = 0; i < 10; ++i) Display::main().step();
    EXPECT_EQ(busy->step(), (first + 1) % 12);
    // Turning the setting off shows an indicator that is already stopped; no new start is needed.
    busy->setHidesWhenStopped(false);
    EXPECT_FALSE(busy->isHidden());
}

}  // namespace

}  // namespace small_controls_test_cpp
