/*
 * Sends touches through a window to a button and checks which control events follow, in what order
 * and with what highlight. The fixture sets up a fresh application, a visible window and a button
 * at (100, 100) of 100 x 40 points. The button reports in two ways: a closure that records its
 * highlight for several events, and a target that counts taps.
 */
#include "platform/widgets/Control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/widgets/Button.h"

namespace control_test_cpp {

using namespace platform;
using widget_test::makeView;

namespace {

// The sender stays null until tapped() runs, which lets a test tell a call with the control from a
// call to plain().
struct Receiver : Object {
    int taps = 0;
    Control* sender = nullptr;
    void tapped(Control* c) {
        ++taps;
        sender = c;
    }
    void plain() { ++taps; }
};

struct ControlTest : ::testing::Test {
    ControlTest() {
        // The application is shared between tests, so it is purged before and after each one to
        // keep windows and touches from carrying over.
        Application::purgeSharedApplication();
        window = makeView<Window>({{0, 0}, {768, 1024}});
        button = Ref<Button>(Button::buttonWithType(Button::Type::RoundedRect));
        button->setFrame({{100, 100}, {100, 40}});
        window->addSubview(button);
        window->makeKeyAndVisible();
        const ControlEvent all = ControlEvent::TouchDown | ControlEvent::TouchUpInside | ControlEvent::TouchUpOutside |
                                 ControlEvent::TouchCancel | ControlEvent::TouchDragExit | ControlEvent::TouchDragEnter;
        button->addAction(all, [this](Control* c) { events.push_back(name(c)); });
        // The receiver is declared further down but already exists here, since member initializers
        // run before the constructor's body.
        button->addTarget(receiver.get(), PF_SEL(Receiver::tapped), ControlEvent::TouchUpInside);
    }
    ~ControlTest() override {
        window->setHidden(true);
        Application::purgeSharedApplication();
    }
    // The state the control shows when its action runs.
    std::string name(Control* c) { return c->isHighlighted() ? "on" : "off"; }

    Ref<Window> window;
    Ref<Button> button;
    Ref<Receiver> receiver = make<Receiver>();
    std::vector<std::string> events;
};

TEST_F(ControlTest, ATapCallsTheTargetOnce) {
    window->beginTouch(1, {150, 120});
    EXPECT_TRUE(button->isHighlighted());
    window->moveTouch(1, {155, 122});
    window->endTouch(1, {155, 122});
    EXPECT_EQ(receiver->taps, 1);
    EXPECT_EQ(receiver->sender, button.get());
    EXPECT_FALSE(button->isHighlighted());
    // The highlight is set before the touch-down action runs and cleared before the touch-up one,
    // so actions see the state that follows the event. The small move within the button adds no
    // entry.
    EXPECT_EQ(events, (std::vector<std::string>{"on", "off"}));  // down, up inside
}

TEST_F(ControlTest, MovingOffTakesTheHighlightAndTheTapAway) {
    int outside = 0;
    button->addAction(ControlEvent::TouchUpOutside, [&](Control*) { ++outside; });
    window->beginTouch(1, {150, 120});
    window->moveTouch(1, {150, 400});  // far below the button
    EXPECT_FALSE(button->isHighlighted());
    window->moveTouch(1, {150, 130});  // back on: highlighted again
    EXPECT_TRUE(button->isHighlighted());
    window->moveTouch(1, {600, 900});
    window->endTouch(1, {600, 900});
    // Where the finger lifts decides: coming back on in between does not count as a tap.
    EXPECT_EQ(receiver->taps, 0);
    EXPECT_EQ(outside, 1);
    // Close by (within the margin) still counts as on the button.
    window->beginTouch(2, {150, 120});
    // The button ends at y 140, so this is 30 points below it and still a tap, while y 400 above
    // was 260 points away and took the highlight off.
    window->endTouch(2, {150, 170});
    EXPECT_EQ(receiver->taps, 1);
}

TEST_F(ControlTest, CancelledAndDisabledTouchesSendNoTap) {
    int cancels = 0;
    button->addAction(ControlEvent::TouchCancel, [&](Control*) { ++cancels; });
    window->beginTouch(1, {150, 120});
    window->cancelTouch(1);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(button->isHighlighted());
    button->setEnabled(false);
    window->beginTouch(2, {150, 120});
    window->endTouch(2, {150, 120});
    // Neither the cancelled touch nor the one on the disabled button reached the target.
    EXPECT_EQ(receiver->taps, 0);
    // A second finger on the same control is not tracked.
    button->setEnabled(true);
    button->setMultipleTouchEnabled(true);
    window->sendTouches({{3, TouchPhase::Began, {150, 120}}, {4, TouchPhase::Began, {160, 120}}});
    window->sendTouches({{3, TouchPhase::Ended, {150, 120}}, {4, TouchPhase::Ended, {160, 120}}});
    // Both fingers lift on the button, yet only the one being tracked gives a tap; with both
    // tracked the count would be 2.
    EXPECT_EQ(receiver->taps, 1);
}

TEST_F(ControlTest, TargetsCanBeRemovedAndTakeNoArgument) {
    button->removeTarget(receiver.get());
    button->addTarget(receiver.get(), PF_SEL(Receiver::plain), ControlEvent::TouchUpInside);
    button->sendActionsForControlEvents(ControlEvent::TouchUpInside);
    // The events are sent without any touch. Had the removal failed, tapped() would have run as
    // well, making the count 2 and setting the sender.
    EXPECT_EQ(receiver->taps, 1);
    EXPECT_EQ(receiver->sender, nullptr);
}

}  // namespace

}  // namespace control_test_cpp
