// Progress actions drive a progress timer's percentage.
#include "knot2d/KNActionProgressTimer.h"

#include <gtest/gtest.h>

#include "ActionTestSupport.h"
#include "knot2d/KNProgressTimer.h"

namespace kn_action_progress_timer_test_cpp {

using platform::Ref;

namespace {

class KNProgressActionTest : public knaction_test::ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        timer = platform::make<KNProgressTimer>([](KNProgressTimer& t) { return t.init(); });
        // The timer is created outside the fixture's own node, so it is given the same manager;
        // that is how frame() reaches its actions.
        timer->setActionManager(manager);
        timer->onEnter();
    }
    Ref<KNProgressTimer> timer;
};

TEST_F(KNProgressActionTest, FromToAndItsReverse) {
    KNProgressFromTo* action = KNProgressFromTo::actionWithDuration(1, 20, 80);
    action->startWithTarget(timer);
    // The progress is linear between the two ends: 20 + 0.5 * 60 = 50.
    for (auto [t, want] : {std::pair{0.0, 20.0f}, {0.5, 50.0f}, {1.0, 80.0f}}) {
        action->update(t);
        EXPECT_FLOAT_EQ(timer->percentage(), want) << t;
    }
    KNProgressFromTo* back = action->reverse();
    back->startWithTarget(timer);
    // The reverse swaps the ends and runs from 80 down to 20, so a quarter of the way is 80 - 15 =
    // 65.
    back->update(0.25);
    EXPECT_FLOAT_EQ(timer->percentage(), 65);
    back->update(1);
    EXPECT_FLOAT_EQ(timer->percentage(), 20);
    auto copy = Ref<KNProgressFromTo>::adopt(action->copy());
    copy->startWithTarget(timer);
    copy->update(0.5);
    EXPECT_FLOAT_EQ(timer->percentage(), 50);
}

TEST_F(KNProgressActionTest, ToStartsWhereTheTimerIsAndAFullTimerRunsUpAgain) {
    timer->setPercentage(40);
    // Only the end is given; the start, 40, is read from the timer when the action starts.
    timer->runAction(KNProgressTo::actionWithDuration(1, 60));
    frame(0);
    EXPECT_FLOAT_EQ(timer->percentage(), 40);
    frame(0.5);
    EXPECT_FLOAT_EQ(timer->percentage(), 50);
    frame(0.5);
    EXPECT_FLOAT_EQ(timer->percentage(), 60);

    // A full timer is taken as starting from 0. From 100 to 100 there would be nothing to show.
    timer->setPercentage(100);
    KNProgressTo* again = KNProgressTo::actionWithDuration(1, 100);
    timer->runAction(again);
    frame(0);
    EXPECT_FLOAT_EQ(timer->percentage(), 0);
    frame(0.25);
    EXPECT_FLOAT_EQ(timer->percentage(), 25);
    // This action has no reverse of its own, so the call ends in the base class's assertion.
    EXPECT_EQ(knot_test::assertionReason([&] { (void)again->reverse(); }),
              "KNIntervalAction: reverse not implemented.");
    auto copy = Ref<KNProgressTo>::adopt(again->copy());
    EXPECT_EQ(copy->duration(), 1.0);
}

TEST_F(KNProgressActionTest, ProgressActionsRunOnProgressTimersOnly) {
    // The fixture's plain node is not a timer, and the action refuses it on starting.
    EXPECT_NE(knot_test::assertionReason([&] {
                  KNProgressTo::actionWithDuration(1, 50)->startWithTarget(node);
              }).find("runs on a KNProgressTimer"),
              std::string::npos);
}

}  // namespace

}  // namespace kn_action_progress_timer_test_cpp
