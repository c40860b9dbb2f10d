/*
 * Checks when timers fire, in which order, and who keeps them alive. A scheduled timer is held by
 * the current thread's loop, fires when that loop turns, and leaves the loop once it is
 * invalidated or, as a one-shot, has fired. The tests steer time by moving fire dates, often into
 * the past, and then turn the loop once with runOnce(0) or until a condition holds. Short bounded
 * runs that must time out show that a timer no longer fires.
 */
#include "platform/foundation/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

namespace timer_test_cpp {

using namespace platform;

namespace {

constexpr double kTimeout = knot_test::kEventWait;

struct Target : Object {
    // Kept to compare identity; the pointers don't keep the timers alive.
    std::vector<Timer*> seen;
    int plain = 0;
    void tick(Timer* t) { seen.push_back(t); }
    void poke() { ++plain; }
};

// Every test leaves the current loop without timers of its own.
class TimerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The loop belongs to the thread, not to the fixture, so a timer left on it could fire
        // during a later test after the locals it captured are gone.
        for (auto& t : RunLoop::current()->timers()) t->invalidate();
    }
    RunLoop* loop = RunLoop::current();
};

}  // namespace

TEST_F(TimerTest, FireInOrderOfFireDateAndTiesInOrderOfScheduling) {
    std::vector<std::string> order;
    auto record = [&](const char* name) { return [&order, name](Timer*) { order.push_back(name); }; };
    // Fire dates from one moment, so that a pause of the test between two
    // timers cannot change their order.
    const double start = RunLoop::now();
    // Scheduled as c, a, b with an interval of 1 s, then moved to dates 0.03, 0.01 and 0.02 s
    // after the start. Changing the date of a timer already on the loop must therefore re-sort it.
    for (auto [name, delay] : {std::pair{"c", 0.03}, std::pair{"a", 0.01}, std::pair{"b", 0.02}})
        Timer::scheduledTimer(1, false, record(name))->setFireDate(start + delay);
    // Three timers with one fire date: the order they were scheduled in,
    // not the order they were made in.
    const double tie = start + 0.04;
    Timer* t3 = Timer::timer(1, false, record("tie3"));
    Timer* t1 = Timer::timer(1, false, record("tie1"));
    Timer* t2 = Timer::timer(1, false, record("tie2"));
    // Made as 3, 1, 2 but added as 1, 2, 3, so the expected order can only come from addTimer().
    for (Timer* t : {t1, t2, t3}) {
        t->setFireDate(tie);
        loop->addTimer(t);
    }
    ASSERT_TRUE(loop->runUntil([&] { return order.size() == 6; }, kTimeout));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "tie1", "tie2", "tie3"}));
    EXPECT_EQ(loop->timerCount(), 0u);
}

TEST_F(TimerTest, DueTimersOfOneTurnAreSortedEvenWhenAllAreLate) {
    std::vector<int> order;
    for (int i : {3, 1, 2}) {
        Timer* t = Timer::timer(1, false, [&order, i](Timer*) { order.push_back(i); });
        // Timers 1, 2 and 3 get dates about 0.9, 0.8 and 0.7 s in the past, though they are added
        // as 3, 1, 2. All are due at once, and a single turn must still run them by date.
        t->setFireDate(RunLoop::now() - 1.0 + i * 0.1);
        loop->addTimer(t);
    }
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TimerTest, RepeatingTimerStopsWhenItInvalidatesItselfWhileFiring) {
    int fired = 0;
    WeakRef<Timer> weak;
    {
        // The pool drains before the loop turns, so the loop's own reference is all that keeps the
        // timer alive afterwards.
        AutoreleasePool pool;
        weak = Timer::scheduledTimer(0.001, true, [&](Timer* t) {
            // On the third firing the timer invalidates itself, and isValid() must turn false
            // right there, inside its own callback.
            if (++fired == 3) t->invalidate();
            EXPECT_EQ(t->isValid(), fired < 3);
        });
    }
    ASSERT_TRUE(weak.get() != nullptr);  // the loop holds it
    ASSERT_TRUE(loop->runUntil([&] { return fired >= 3; }, kTimeout));
    // Waits for about twenty more intervals of 0.001 s, so a timer still on the loop would be
    // noticed.
    EXPECT_FALSE(loop->runUntil([&] { return fired > 3; }, 0.02));
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(loop->timerCount(), 0u);
    EXPECT_EQ(weak.get(), nullptr);  // released by the loop
}

TEST_F(TimerTest, InvalidatedFromOutsideNeverFiresAndReleasesItsTarget) {
    auto target = make<Target>();
    Timer* t = Timer::scheduledTimer(0.001, true, target.get(), PF_SEL(Target::tick));
    EXPECT_EQ(target->retainCount(), 2u);  // the timer retains its target
    t->invalidate();
    EXPECT_FALSE(t->isValid());
    EXPECT_EQ(target->retainCount(), 1u);
    EXPECT_FALSE(loop->runUntil([&] { return !target->seen.empty(); }, 0.02));
    t->invalidate();  // twice is harmless
}

TEST_F(TimerTest, OneShotFiresOnceWithItselfAndIsThenInvalid) {
    auto target = make<Target>();
    // The reference keeps the timer object usable after the loop has dropped it, so that its
    // validity can still be asked.
    Ref<Timer> t = Timer::scheduledTimer(0.001, false, target.get(), PF_SEL(Target::tick));
    ASSERT_TRUE(loop->runUntil([&] { return !target->seen.empty(); }, kTimeout));
    EXPECT_EQ(target->seen, std::vector<Timer*>{t.get()});
    EXPECT_FALSE(t->isValid());
    // Back to the local reference alone: firing a one-shot releases its target just as
    // invalidating does.
    EXPECT_EQ(target->retainCount(), 1u);
    EXPECT_EQ(loop->timerCount(), 0u);
}

TEST_F(TimerTest, SelectorWithoutParameterIsCalledWithoutTheTimer) {
    auto target = make<Target>();
    Timer::scheduledTimer(0, false, target.get(), PF_SEL(Target::poke));
    ASSERT_TRUE(loop->runUntil([&] { return target->plain == 1; }, kTimeout));
}

TEST_F(TimerTest, RepeatingTimerThatFellBehindFiresOnceAndKeepsToItsGrid) {
    int fired = 0;
    Timer* t = Timer::scheduledTimer(0.5, true, [&](Timer*) { ++fired; });
    // The date lies 10.25 / 0.5 = 20.5 intervals back. Grid point 20 is about 0.25 s past and
    // point 21 about 0.25 s ahead, so after one firing the next date should be point 21.
    double behind = RunLoop::now() - 10.25;  // twenty intervals and a half missed
    t->setFireDate(behind);
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(fired, 1);
    double next = t->fireDate();
    double now = RunLoop::now();
    EXPECT_GT(next, now - 0.01);
    EXPECT_LE(next, now + 0.5);
    // Counts the intervals from the old date to the new one. A whole number, here about 21, shows
    // that the timer kept its grid instead of restarting from the current time.
    double steps = (next - behind) / 0.5;
    EXPECT_NEAR(steps, std::round(steps), 1e-6);
    // The next date is still ahead, so the missed intervals are not made up one by one.
    EXPECT_FALSE(loop->runOnce(0));
    EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, FireRunsTheActionNowAndEndsOnlyAOneShotTimer) {
    int repeatFired = 0, onceFired = 0;
    Timer* repeating = Timer::scheduledTimer(60, true, [&](Timer*) { ++repeatFired; });
    Timer* once = Timer::scheduledTimer(60, false, [&](Timer*) { ++onceFired; });
    double date = repeating->fireDate();
    // Firing by hand leaves the schedule of a repeating timer as it was. For the one-shot it is
    // the only firing: the second call finds the timer invalid and does nothing.
    repeating->fire();
    once->fire();
    once->fire();
    EXPECT_EQ(repeatFired, 1);
    EXPECT_EQ(onceFired, 1);
    EXPECT_TRUE(repeating->isValid());
    EXPECT_EQ(repeating->fireDate(), date);
    EXPECT_FALSE(once->isValid());
    EXPECT_EQ(loop->timerCount(), 1u);
}

TEST_F(TimerTest, IntervalsAreClampedAndNegativeOneShotFiresAtTheNextTurn) {
    int fired = 0;
    Timer* late = Timer::scheduledTimer(-3, false, [&](Timer*) { ++fired; });
    EXPECT_LE(late->fireDate(), RunLoop::now());
    // The interval of -3 is clamped to 0, which makes the timer due at once.
    EXPECT_EQ(late->timeInterval(), 0);
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(fired, 1);

    Timer* fast = Timer::timer(0, true, [](Timer*) {});
    // A repeating timer can't have an interval of 0, so it is raised to something positive; a
    // one-shot may keep 0, as above.
    EXPECT_GT(fast->timeInterval(), 0);
    // NaN can't be clamped, and the result is a null timer rather than an exception.
    EXPECT_EQ(Timer::timer(std::nan(""), false, [](Timer*) {}), nullptr);
}

TEST_F(TimerTest, ATimerBelongsToOneLoop) {
    Timer* t = Timer::scheduledTimer(60, false, [](Timer*) {});
    loop->addTimer(t);  // again: nothing changes
    EXPECT_EQ(loop->timerCount(), 1u);
    bool threw = false;
    // Holds the timer for as long as the other thread works with it; the release follows the join.
    t->retain();
    std::thread([&] {
        try {
            // The exception has to be caught on this thread, because one that leaves a std::thread
            // function terminates the process.
            RunLoop::current()->addTimer(t);
        } catch (const Exception&) {
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
    t->release();
    EXPECT_THROW(Timer::timer(1, false, nullptr, PF_SEL(Target::tick)), Exception);
}

TEST_F(TimerTest, TimerOnAWorkerThreadFiresThere) {
    std::atomic<bool> onWorker{false};
    std::thread worker([&] {
        RunLoop* own = RunLoop::current();
        std::thread::id id = std::this_thread::get_id();
        // The timer goes to the worker's own loop, and id is captured by value to compare with the
        // thread that runs the callback.
        Timer::scheduledTimer(0.001, false, [&, id](Timer*) { onWorker = std::this_thread::get_id() == id; });
        // Nobody else turns this loop. The time limit lets the join below return even if the timer
        // never fires.
        own->runUntil([&] { return onWorker.load(); }, kTimeout);
    });
    worker.join();
    EXPECT_TRUE(onWorker);
}

}  // namespace timer_test_cpp
