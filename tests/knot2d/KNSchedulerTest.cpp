/*
 * Drives KNScheduler through real update calls and checks who was called, in which order, with
 * what time and with which retain counts. Probes schedule themselves as targets and write each
 * call into the Journal shared through the fixture, and the tests compare that journal after a
 * number of ticks. An action planted in a probe runs inside its callback, which is how the tests
 * change the scheduler in the middle of a tick. A new timer spends its first tick arming, so a
 * test that wants a firing ticks at least twice or arms first and clears the journal. Retain
 * counts are read as one for the test's own Ref plus one for each scheduler entry that holds the
 * target.
 */
#include "knot2d/KNScheduler.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "knot2d/knMacros.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

namespace kn_scheduler_test_cpp {

namespace {

using platform::Object;
using platform::Ref;

// Everything the probes were called with, in call order.
struct Journal {
    // The two vectors run in parallel: add() pushes to both, so calls[i] was made with times[i].
    // Anything that writes to one alone breaks the tests that read times by index.
    std::vector<std::string> calls;
    std::vector<double> times;
    void add(const std::string& what, double t) {
        calls.push_back(what);
        times.push_back(t);
    }
};

// A scheduling target: records its updates and timer calls, and runs an
// optional action from inside them so tests can change the scheduler while
// it ticks.
class Probe : public Object, public KNUpdatable {
public:
    // The journal is borrowed, not owned, so it has to outlive every call made to the probe.
    Probe(std::string name, Journal* journal) : _name(std::move(name)), _journal(journal) {}

    void update(double dt) override { call("update", dt); }
    void tick(double elapsed) { call("tick", elapsed); }
    void tock(double elapsed) { call("tock", elapsed); }
    void tack(double elapsed) { call("tack", elapsed); }
    void ping() { call("ping", 0); }
    // Takes float where the timers pass double. PreconditionsRaiseTheirMessages uses it as a
    // selector that must be refused.
    void wrongArgument(float) {}

    // Runs once, from the next call named `what`.
    void onNext(const std::string& what, std::function<void()> action) { _actions[what] = std::move(action); }

private:
    // Writes the journal line before running the action, so a call is on record even when its
    // action throws or removes the probe from the scheduler.
    void call(const std::string& what, double t) {
        _journal->add(_name + "." + what, t);
        auto it = _actions.find(what);
        if (it != _actions.end()) {
            // The action is moved out and its map slot erased before it runs. That makes it run
            // once even if it throws, and lets it plant a new action under the same name without
            // touching the one being executed.
            auto action = std::move(it->second);
            _actions.erase(it);
            action();
        }
    }

    std::string _name;
    Journal* _journal;
    std::map<std::string, std::function<void()>> _actions;
};

// A target without a per-frame update.
class Plain : public Object {
public:
    // Has the same name as Probe::tick but belongs to an unrelated class, so a selector made from
    // Probe::tick does not fit this target.
    void tick(double) {}
};

class KNSchedulerTest : public ::testing::Test {
protected:
    // The member initializer below has already built the scheduler when this body runs, so init()
    // is called on a live object before any test code.
    KNSchedulerTest() { scheduler->init(); }

    Ref<Probe> probe(const std::string& name) { return platform::make<Probe>(name, &journal); }

    // Makes one scheduler update per round, each with the same dt. tick(0.1, 3) is three frames of
    // 0.1, not one of 0.3, which matters because arming takes a whole frame.
    void tick(double dt, int times = 1) {
        for (int i = 0; i < times; ++i) scheduler->update(dt);
    }

    template <class F>
    std::string assertionReason(F&& f) {
        return knot_test::assertionReason(std::forward<F>(f));
    }

    // Declared before the scheduler and therefore destroyed after it. Targets the scheduler still
    // holds at the end are let go while the journal they point to exists.
    Journal journal;
    Ref<KNScheduler> scheduler = platform::make<KNScheduler>();
};

TEST_F(KNSchedulerTest, RepeatForeverIsOneBelowTheLargestCount) {
    // A repeat of n means n + 1 firings, so this value stands for 4294967295, which still fits in
    // 32 bits. One more, 0xFFFFFFFF, would wrap to 0 when 1 is added.
    static_assert(kKNRepeatForever == 0xFFFFFFFEu);
    EXPECT_EQ(kKNRepeatForever, 4294967294u);
}

// The step numbers (1-based) at which a timer fires, and what it receives.
struct TimerCase {
    // Becomes the last part of the generated test name, so it must be unique among the cases and
    // hold only letters, digits or underscores.
    const char* name;
    double interval;
    std::uint32_t repeat;
    double delay;
    // The dt of each update, in order. Its length also sets how many updates the case makes, so
    // firings expected beyond it can't happen.
    std::vector<double> steps;
    std::vector<int> firingSteps;
    // One value per firing, not per step, so it has the same length as firingSteps.
    std::vector<double> elapsedAtFiring;
};

class KNTimerRulesTest : public KNSchedulerTest, public ::testing::WithParamInterface<TimerCase> {};

// Plays the case's steps one by one and notes a step as firing when the journal grew during it.
// The times come from the journal itself afterwards.
TEST_P(KNTimerRulesTest, FiresOnTheExpectedSteps) {
    const TimerCase& c = GetParam();
    auto p = probe("p");
    scheduler->scheduleSelector(KN_SEL(Probe::tick), p, c.interval, c.repeat, c.delay, false);
    std::vector<int> fired;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        std::size_t before = journal.calls.size();
        scheduler->update(c.steps[i]);
        // A step is noted once however many calls it caused. A double firing in one step would
        // slip through here, but the size check on the journal's times catches it.
        if (journal.calls.size() > before) fired.push_back(static_cast<int>(i + 1));
    }
    EXPECT_EQ(fired, c.firingSteps);
    // ASSERT rather than EXPECT, because the loop below indexes both vectors and a mismatch would
    // read past the end of the shorter one.
    ASSERT_EQ(journal.times.size(), c.elapsedAtFiring.size());
    for (std::size_t i = 0; i < journal.times.size(); ++i)
        EXPECT_DOUBLE_EQ(journal.times[i], c.elapsedAtFiring[i]) << i;
}

// 0.5 and 0.375 are exact in binary, so their sums carry no rounding. 0.3 is not, which is one
// reason the times are compared with EXPECT_DOUBLE_EQ.
const std::vector<double> half(8, 0.5);
const std::vector<double> threeTenths(7, 0.3);
const std::vector<double> threeEighths(9, 0.375);

INSTANTIATE_TEST_SUITE_P(
    Timers, KNTimerRulesTest,
    ::testing::Values(
        // The first step only arms the timer.
        TimerCase{"armingStep", 1.0, kKNRepeatForever, 0, half, {3, 5, 7}, {1.0, 1.0, 1.0}},
        // Each firing restarts at 0: with 0.3 s steps an interval of 0.5 fires every second step.
        TimerCase{"intervalResets", 0.5, kKNRepeatForever, 0, threeTenths, {3, 5, 7}, {0.6, 0.6, 0.6}},
        // The interval's remainder is dropped (0.75 - 0.5 is not carried).
        TimerCase{
            "intervalRemainderDropped", 0.5, kKNRepeatForever, 0, threeEighths, {3, 5, 7, 9}, {0.75, 0.75, 0.75, 0.75}},
        TimerCase{"intervalRemainderDroppedCounted", 0.5, 10, 0, threeEighths, {3, 5, 7, 9}, {0.75, 0.75, 0.75, 0.75}},
        // The delay's remainder is kept: 1.125 - 1.0 carries 0.125 into the next interval.
        TimerCase{"delayRemainderKept", 0.5, 2, 1.0, threeEighths, {4, 5, 7}, {1.125, 0.5, 0.75}},
        // Repeat n fires n + 1 times; the delayed firing counts as one.
        TimerCase{"repeatZeroFiresOnce", 0, 0, 0, half, {2}, {0.5}},
        TimerCase{"repeatThreeFiresFourTimes", 0, 3, 0, half, {2, 3, 4, 5}, {0.5, 0.5, 0.5, 0.5}},
        TimerCase{"repeatTwoWithDelay", 0.5, 2, 1.0, half, {3, 4, 5}, {1.0, 0.5, 0.5}},
        // Interval 0 fires on every tick after arming.
        TimerCase{
            "everyTick", 0, kKNRepeatForever, 0, half, {2, 3, 4, 5, 6, 7, 8}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        // A delayed timer that runs forever: the delay, then the interval.
        TimerCase{"delayThenForever", 1.0, kKNRepeatForever, 1.0, half, {3, 5, 7}, {1.0, 1.0, 1.0}}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

TEST_F(KNSchedulerTest, FinishedTimersLeaveAndReleaseTheirTarget) {
    auto p = probe("p");
    // Interval 0 with repeat 1 fires twice, so the three ticks below are one to arm and two to
    // fire.
    scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 0, 1, 0, false);
    EXPECT_EQ(p->retainCount(), 2u);  // the timer entry's count
    tick(0.1, 3);
    EXPECT_EQ(journal.calls.size(), 2u);
    EXPECT_EQ(p->retainCount(), 1u);
    // Three further ticks show that the finished timer is really gone, not merely out of repeats
    // with its entry still in place.
    tick(0.1, 3);
    EXPECT_EQ(journal.calls.size(), 2u);
}

TEST_F(KNSchedulerTest, ReschedulingASelectorChangesOnlyItsInterval) {
    auto p = probe("p");
    scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 1.0, 0, 0, false);
    tick(0.25, 2);  // armed, 0.25 elapsed
    // The selector is already scheduled on this target, so the new repeat of 5 and delay of 3.0
    // are ignored. Only the interval drops from 1.0 to 0.5, and the 0.25 already elapsed is kept.
    scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 0.5, 5, 3.0, false);
    tick(0.25);  // 0.5 elapsed: fires with the kept time
    ASSERT_EQ(journal.times, (std::vector<double>{0.5}));
    // Eight ticks of 0.25 would give four more firings at interval 0.5 if the repeat of 5 had been
    // taken over.
    tick(0.25, 8);  // repeat stayed 0: it is gone
    EXPECT_EQ(journal.calls.size(), 1u);
    EXPECT_EQ(p->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, BlockTimersAreKeyedWithinTheirOwner) {
    auto owner = probe("o");
    std::vector<std::string> fired;
    // The blocks capture the local vector by reference. The fixture's scheduler outlives that
    // vector, so it must not be ticked after the test body ends.
    scheduler->scheduleBlockForKey("a", owner, 0, kKNRepeatForever, 0, false, [&](double) { fired.push_back("a"); });
    scheduler->scheduleBlockForKey("b", owner, 0, 1, 0, false, [&](double) { fired.push_back("b"); });
    // Same key: only the interval changes, the first block stays.
    scheduler->scheduleBlockForKey("a", owner, 0, kKNRepeatForever, 0, false, [&](double) { fired.push_back("a2"); });
    // Tick 1 arms both timers, ticks 2 and 3 fire a and b, and tick 4 fires a alone because b's
    // two firings are used up.
    tick(0.1, 4);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "a", "b", "a"}));
    // With b finished, this removes the owner's last timer. Its entry goes with it, hence the
    // count of 1 below.
    scheduler->unscheduleBlockForKey("a", owner);
    tick(0.1);
    EXPECT_EQ(fired.size(), 5u);
    EXPECT_EQ(owner->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, UpdatesRunByPriorityThenArrival) {
    std::vector<Ref<Probe>> keep;
    // The arrival order differs from the priority order: INT32_MIN comes in last and must run
    // first. Pairs of equal priority, such as m5 and m5b, show that arrival decides between them.
    const std::pair<const char*, std::int64_t> order[] = {{"m5", -5},  {"m10", -10}, {"z1", 0},
                                                          {"p3", 3},   {"p1", 1},    {"z2", 0},
                                                          {"m5b", -5}, {"p1b", 1},   {"min", INT32_MIN}};
    for (const auto& [name, priority] : order) {
        keep.push_back(probe(name));
        scheduler->scheduleUpdateForTarget(keep.back(), priority, false);
    }
    tick(0.25);
    EXPECT_EQ(journal.calls,
              (std::vector<std::string>{"min.update", "m10.update", "m5.update", "m5b.update", "z1.update", "z2.update",
                                        "p1.update", "p1b.update", "p3.update"}));
    for (double t : journal.times) EXPECT_EQ(t, 0.25);
}

TEST_F(KNSchedulerTest, UpdatesRunBeforeTimers) {
    auto a = probe("a"), b = probe("b");
    // The timer is registered first and the update has a positive priority, so neither arrival nor
    // priority explains why the update comes first in the journal.
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, false);
    scheduler->scheduleUpdateForTarget(b, 5, false);
    // The first tick only arms a's timer, which is why b.update appears twice before the single
    // a.tick.
    tick(0.1, 2);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"b.update", "b.update", "a.tick"}));
}

TEST_F(KNSchedulerTest, SchedulingAnUpdateAgainKeepsThePriority) {
    auto a = probe("a"), b = probe("b");
    scheduler->scheduleUpdateForTarget(a, 5, false);
    scheduler->scheduleUpdateForTarget(b, 0, false);
    // If this call moved the target to -5, a would run before b. The order below and a count of 2
    // show that the one existing entry was left where it was.
    scheduler->scheduleUpdateForTarget(a, -5, false);
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"b.update", "a.update"}));
    EXPECT_EQ(a->retainCount(), 2u);
}

TEST_F(KNSchedulerTest, TimersRunTargetByTargetInArrivalOrder) {
    auto a = probe("a"), b = probe("b");
    scheduler->scheduleSelector(KN_SEL(Probe::tick), b, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, false);
    // Scheduled last, yet it runs before a.tick: timers are grouped under their target, and b's
    // group was opened first.
    scheduler->scheduleSelector(KN_SEL(Probe::tock), b, 0, false);
    tick(0.1, 2);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"b.tick", "b.tock", "a.tick"}));
}

TEST_F(KNSchedulerTest, TimeScaleScalesUpdatesAndTimers) {
    struct Case {
        double scale;
        double step;
        double expected;
    };
    const Case cases[] = {{1.0, 0.1, 0.1}, {1.0, 1.0 / 60, 1.0 / 60}, {0.5, 0.25, 0.125}, {2.0, 0.25, 0.5}};
    for (const auto& c : cases) {
        // Every case uses its own scheduler but shares the fixture's journal, so the journal has
        // to be emptied for the fixed indices below to hold.
        journal = {};
        auto s = platform::make<KNScheduler>(&KNScheduler::init);
        s->setTimeScale(c.scale);
        auto p = probe("p");
        s->scheduleUpdateForTarget(p, 0, false);
        s->scheduleSelector(KN_SEL(Probe::tick), p, 0, false);
        s->update(c.step);  // arms the timer
        s->update(c.step);
        // The three entries are the update of the first step, the update of the second, and then
        // the timer, which only armed in the first step.
        ASSERT_EQ(journal.times.size(), 3u);
        // Compared with EXPECT_EQ on purpose of exactness: a trip through float would change 0.1
        // and 1.0 / 60 and fail here.
        EXPECT_EQ(journal.times[0], c.expected) << c.scale;  // bit for bit
        EXPECT_EQ(journal.times[2], c.expected) << c.scale;  // what the timer accumulated
    }
    // The scale belongs to one scheduler, so setting it on the others above leaves the fixture's
    // at 1.
    EXPECT_DOUBLE_EQ(scheduler->timeScale(), 1.0);
}

TEST_F(KNSchedulerTest, ATimerMayUnscheduleItselfWithoutSkippingTheNext) {
    auto p = probe("p");
    scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tock), p, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tack), p, 0, false);
    tick(0.1);  // arm
    // Planted after the arming tick, so it runs at the first firing, while the target's timers are
    // being walked. Taking out the first of three moves tock into its place, and a walk by
    // position would then step over tock.
    p->onNext("tick", [&] { scheduler->unscheduleSelector(KN_SEL(Probe::tick), p); });
    tick(0.1);
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"p.tick", "p.tock", "p.tack", "p.tock", "p.tack"}));
}

TEST_F(KNSchedulerTest, ATimerMayUnscheduleAnEarlierTimerWithoutSkippingTheNext) {
    auto p = probe("p");
    scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tock), p, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tack), p, 0, false);
    tick(0.1);
    // Here the removed timer lies before the running one: tock goes from second place to first and
    // tack from third to second. The tack call in the journal proves that the walk was corrected
    // for the shift.
    p->onNext("tock", [&] { scheduler->unscheduleSelector(KN_SEL(Probe::tick), p); });
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"p.tick", "p.tock", "p.tack"}));
}

TEST_F(KNSchedulerTest, UnschedulingAllOfItsTargetFromACallback) {
    struct Case {
        // Printed with a failed check, since both cases run in the same test body.
        const char* name;
        bool scheduleAgain;
        // Counts the test's own Ref as 1; the second case adds the timer entry that survives.
        std::uint32_t retainAfter;
        bool laterCalls;
    };
    const Case cases[] = {{"entry goes after the tick", false, 1, false},
                          {"a timer scheduled meanwhile keeps it", true, 2, true}};
    for (const auto& c : cases) {
        journal = {};
        auto p = probe("p"), q = probe("q");
        scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 0, false);
        scheduler->scheduleSelector(KN_SEL(Probe::tock), p, 0, false);
        scheduler->scheduleSelector(KN_SEL(Probe::tick), q, 0, false);
        // Gives p an update entry besides its timer entry, so unscheduling everything has to deal
        // with both kinds.
        scheduler->scheduleUpdateForTarget(p, 0, false);
        // Arms the three timers. p.update already runs in this tick, so the journal is emptied
        // before the part under test.
        tick(0.1);
        journal = {};
        p->onNext("tick", [&] {
            scheduler->unscheduleAllForTarget(p);
            // The count is the test's Ref, the update entry and the timer entry. Neither entry may
            // let go of p while p's own callback is still on the stack.
            EXPECT_EQ(p->retainCount(), 3u);  // kept until the tick ends
            // Reuses the timer entry that was about to go, so that entry keeps its place ahead of
            // q. The new timer does not run in the current tick.
            if (c.scheduleAgain) scheduler->scheduleSelector(KN_SEL(Probe::tack), p, 0, false);
        });
        tick(0.1);
        // tock is gone and q still runs.
        EXPECT_EQ(journal.calls, (std::vector<std::string>{"p.update", "p.tick", "q.tick"})) << c.name;
        EXPECT_EQ(p->retainCount(), c.retainAfter) << c.name;
        journal = {};
        // In the second case the first tick arms tack and fires q, and the second fires tack and
        // then q, which gives q, p, q.
        tick(0.1, 2);  // a new timer arms, then fires
        const std::vector<std::string> expected = c.laterCalls ? std::vector<std::string>{"q.tick", "p.tack", "q.tick"}
                                                               : std::vector<std::string>{"q.tick", "q.tick"};
        EXPECT_EQ(journal.calls, expected) << c.name;
        // The cases share one scheduler, and q, or p with its new timer, would otherwise still be
        // called in the next case.
        scheduler->unscheduleAll();
    }
}

TEST_F(KNSchedulerTest, ATimerMayUnscheduleAnotherTarget) {
    auto a = probe("a"), b = probe("b"), c = probe("c");
    for (Probe* p : {a.get(), b.get(), c.get()}) scheduler->scheduleSelector(KN_SEL(Probe::tick), p, 0, false);
    tick(0.1);
    // b's entry comes right after the one being walked, so removing it takes away the very next
    // stop. c still has to be reached.
    a->onNext("tick", [&] { scheduler->unscheduleAllForTarget(b); });
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.tick", "c.tick"}));
    EXPECT_EQ(b->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, ATargetReleasedFromTheTickMayUnscheduleTheNextOne) {
    // The last count of `a` is the scheduler's; when its entry goes at the
    // end of its turn, its destruction unschedules `b`, the next entry.
    auto b = probe("b");
    class Owner : public Probe {
    public:
        Owner(Journal* j, KNScheduler* s, Probe* next) : Probe("a", j), _s(s), _next(next) {}
        // Runs from inside the scheduler's tick, when the last count is dropped. Both pointers are
        // plain, so the scheduler and b must still be alive then: the fixture holds one and the
        // test's Ref the other.
        ~Owner() override { _s->unscheduleAllForTarget(_next); }
        KNScheduler* _s;
        Probe* _next;
    };
    // Starts with a count of 1 from new. Scheduling adds the scheduler's count and the release
    // below gives up the first, so the order of these three lines matters: releasing earlier would
    // destroy the object before it is scheduled.
    auto* a = new Owner(&journal, scheduler, b);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, 0, 0, false);
    a->release();
    scheduler->scheduleSelector(KN_SEL(Probe::tick), b, 0, false);
    // Arms both timers. In the next tick a's single firing ends its entry, and b, though armed and
    // due, is gone before its turn.
    tick(0.1);
    tick(0.1);  // a fires once and leaves; b is unscheduled by a's destructor
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.tick"}));
    EXPECT_EQ(b->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, AnUpdateMayUnscheduleAnotherBeforeItRuns) {
    auto a = probe("a"), b = probe("b"), c = probe("c");
    scheduler->scheduleUpdateForTarget(a, -1, false);
    scheduler->scheduleUpdateForTarget(b, 0, false);
    scheduler->scheduleUpdateForTarget(c, 1, false);
    // a has the lowest priority and runs first, so b is unscheduled before its turn and a while
    // its own update is running. The walk has to skip b and go on to c.
    a->onNext("update", [&] {
        scheduler->unscheduleUpdateForTarget(b);
        scheduler->unscheduleUpdateForTarget(a);
        EXPECT_EQ(b->retainCount(), 2u);  // only marked while the tick runs
    });
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.update", "c.update"}));
    EXPECT_EQ(a->retainCount(), 1u);  // purged at the end of the tick
    EXPECT_EQ(b->retainCount(), 1u);
    // Adds a third journal entry, c.update, and nothing from a or b, so the marked entries do not
    // come back.
    tick(0.1);
    EXPECT_EQ(journal.calls.back(), "c.update");
    EXPECT_EQ(journal.calls.size(), 3u);
}

TEST_F(KNSchedulerTest, AnUpdateUnscheduledAndScheduledAgainInOneTickStays) {
    auto a = probe("a"), b = probe("b");
    scheduler->scheduleUpdateForTarget(a, 0, false);
    scheduler->scheduleUpdateForTarget(b, 0, false);
    a->onNext("update", [&] {
        scheduler->unscheduleUpdateForTarget(b);
        // Cancels the removal that was only marked, instead of adding a second entry. b therefore
        // still runs in this tick, and its count stays at 2.
        scheduler->scheduleUpdateForTarget(b, 7, false);
    });
    tick(0.1);
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.update", "b.update", "a.update", "b.update"}));
    EXPECT_EQ(b->retainCount(), 2u);
}

TEST_F(KNSchedulerTest, AnUpdateAddedDuringTheWalkRunsOnlyIfItLandsAhead) {
    auto a = probe("a"), ahead = probe("ahead"), behind = probe("behind");
    scheduler->scheduleUpdateForTarget(a, 0, false);
    // Priorities are walked as negative, zero, then positive, and a sits at zero. That makes 3
    // land ahead of the walk and -3 behind it.
    a->onNext("update", [&] {
        scheduler->scheduleUpdateForTarget(ahead, 3, false);    // the positive list is still to come
        scheduler->scheduleUpdateForTarget(behind, -3, false);  // the negative list is done
    });
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.update", "ahead.update"}));
}

TEST_F(KNSchedulerTest, PauseAndResumeTargets) {
    auto a = probe("a");
    scheduler->scheduleUpdateForTarget(a, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, false);
    tick(0.1);
    journal = {};
    // One call pauses both the update and the timer of the target.
    scheduler->pauseTarget(a);
    EXPECT_TRUE(scheduler->isTargetPaused(a));
    tick(0.1, 3);
    EXPECT_TRUE(journal.calls.empty());
    scheduler->resumeTarget(a);
    EXPECT_FALSE(scheduler->isTargetPaused(a));
    // The timer was armed before the pause, so one tick is enough to fire it. Had the three paused
    // ticks counted, it would report 0.4 instead of 0.1.
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.update", "a.tick"}));
    // The timer's elapsed time did not grow while paused.
    EXPECT_DOUBLE_EQ(journal.times.back(), 0.1);

    // A target the scheduler doesn't know counts as not paused, and pausing it creates no entry,
    // as the unchanged count shows.
    auto idle = probe("idle");
    EXPECT_FALSE(scheduler->isTargetPaused(idle));
    scheduler->pauseTarget(idle);  // not scheduled: nothing happens
    EXPECT_EQ(idle->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, TargetsScheduledPausedWaitForResume) {
    auto a = probe("a");
    scheduler->scheduleUpdateForTarget(a, 0, true);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, true);
    EXPECT_TRUE(scheduler->isTargetPaused(a));
    tick(0.1, 2);
    EXPECT_TRUE(journal.calls.empty());
    // All timers of a target share one paused state, so asking for a running timer on a paused
    // target is an error and not a silent change of state.
    EXPECT_EQ(assertionReason([&] { scheduler->scheduleSelector(KN_SEL(Probe::tock), a, 0, false); }),
              "KNScheduler. Trying to schedule a selector with a pause value different than the target");
    EXPECT_EQ(assertionReason([&] { scheduler->scheduleBlockForKey("k", a, 0, 0, 0, false, [](double) {}); }),
              "KNScheduler. Trying to schedule a block with a pause value different than the target");
    scheduler->resumeTarget(a);
    // The ticks made while paused did not arm the timer. The first tick after the resume does, and
    // a.tick comes with the second.
    tick(0.1, 2);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.update", "a.update", "a.tick"}));
}

TEST_F(KNSchedulerTest, PauseAllTargetsFollowsThePriorityRules) {
    auto timers = probe("timers"), neg = probe("neg"), zero = probe("zero"), pos1 = probe("pos1"), pos5 = probe("pos5");
    // This target has a timer entry as well as an update at -9, so the two kinds can be seen to
    // follow different rules.
    scheduler->scheduleSelector(KN_SEL(Probe::tick), timers, 0, false);
    scheduler->scheduleUpdateForTarget(timers, -9, false);
    scheduler->scheduleUpdateForTarget(neg, -1, false);
    scheduler->scheduleUpdateForTarget(zero, 0, false);
    scheduler->scheduleUpdateForTarget(pos1, 1, false);
    scheduler->scheduleUpdateForTarget(pos5, 5, false);
    tick(0.1);  // arms the timer

    struct Case {
        // The threshold is inclusive: with 0, the update at priority 0 is paused too.
        std::int64_t min;
        std::vector<std::string> running;
    };
    const Case cases[] = {
        // Timer entries are paused whatever the priority; update entries apart.
        {3, {"timers.update", "neg.update", "zero.update", "pos1.update"}},
        {0, {"timers.update", "neg.update"}},
        {-5, {"timers.update"}},
        {INT32_MIN, {}},
    };
    for (const auto& c : cases) {
        // The returned targets are what resumeTargets needs below; without that call, one case's
        // pause would carry over into the next.
        KNTargetVector paused = scheduler->pauseAllTargetsWithMinPriority(c.min);
        std::size_t timersCount = 0;
        // Adds 1 for each match. With INT32_MIN both entries of this target are paused, and it
        // must still be listed once.
        for (auto& t : paused) timersCount += t.get() == timers.get();
        EXPECT_EQ(timersCount, 1u) << c.min;  // each target once
        journal = {};
        tick(0.1);
        EXPECT_EQ(journal.calls, c.running) << c.min;
        scheduler->resumeTargets(paused);
        journal = {};
        tick(0.1);
        EXPECT_EQ(journal.calls.size(), 6u) << c.min;  // all five updates and the timer again
    }
    EXPECT_EQ(scheduler->pauseAllTargets().size(), 5u);
}

TEST_F(KNSchedulerTest, UnscheduleAllFollowsThePriorityRules) {
    struct Case {
        std::int64_t min;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {INT32_MIN, {}},
        {0, {"neg.update"}},  // the target with timers loses its update too
        {2, {"neg.update", "zero.update", "pos1.update"}},
    };
    for (const auto& c : cases) {
        auto timers = probe("timers"), neg = probe("neg"), zero = probe("zero"), pos1 = probe("pos1"),
             pos5 = probe("pos5");
        scheduler->scheduleSelector(KN_SEL(Probe::tick), timers, 0, false);
        scheduler->scheduleUpdateForTarget(timers, -9, false);
        scheduler->scheduleUpdateForTarget(neg, -1, false);
        scheduler->scheduleUpdateForTarget(zero, 0, false);
        scheduler->scheduleUpdateForTarget(pos1, 1, false);
        scheduler->scheduleUpdateForTarget(pos5, 5, false);
        // INT32_MIN selects the call without a threshold; the other cases go through the version
        // that takes one.
        if (c.min == INT32_MIN)
            scheduler->unscheduleAll();
        else
            scheduler->unscheduleAllWithMinPriority(c.min);
        // Count 1 means that both entries are gone, although the update's -9 lies below the
        // thresholds 0 and 2. pos5 lies above every threshold used here.
        EXPECT_EQ(timers->retainCount(), 1u) << c.min;
        EXPECT_EQ(pos5->retainCount(), 1u) << c.min;
        journal = {};
        tick(0.1, 2);
        // Two ticks were made, so a timer left behind would have had time to arm and fire. With
        // only updates left both ticks are alike and the first half is one tick: for threshold 2,
        // six calls give three names.
        std::vector<std::string> once(journal.calls.begin(),
                                      journal.calls.begin() + static_cast<long>(journal.calls.size() / 2));
        EXPECT_EQ(once, c.left) << c.min;
        scheduler->unscheduleAll();
    }
}

TEST_F(KNSchedulerTest, EntriesRetainTheirTargetsUntilUnscheduled) {
    auto a = probe("a");
    scheduler->scheduleUpdateForTarget(a, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tock), a, 0, false);
    EXPECT_EQ(a->retainCount(), 3u);  // one per kind of entry
    // Both selectors share one timer entry, so the count stays at 3 until the last of them is
    // unscheduled.
    scheduler->unscheduleSelector(KN_SEL(Probe::tick), a);
    EXPECT_EQ(a->retainCount(), 3u);
    scheduler->unscheduleSelector(KN_SEL(Probe::tock), a);
    EXPECT_EQ(a->retainCount(), 2u);
    scheduler->unscheduleUpdateForTarget(a);
    EXPECT_EQ(a->retainCount(), 1u);

    scheduler->scheduleUpdateForTarget(a, 0, false);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, false);
    // Drops the fixture's reference while both entries are still in place, so their counts must be
    // given back by the scheduler's destruction.
    scheduler = nullptr;  // the scheduler's end releases everything
    EXPECT_EQ(a->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, UnschedulingWhatIsNotScheduledDoesNothing) {
    auto a = probe("a");
    scheduler->unscheduleSelector(KN_SEL(Probe::tick), a);
    scheduler->unscheduleBlockForKey("k", a);
    scheduler->unscheduleUpdateForTarget(a);
    scheduler->unscheduleUpdateForTarget(nullptr);
    scheduler->unscheduleAllForTarget(a);
    scheduler->unscheduleAllForTarget(nullptr);
    // Selector and target are both absent here, which is accepted. Leaving out just one of them is
    // an error, as PreconditionsRaiseTheirMessages checks.
    scheduler->unscheduleSelector(platform::Selector(), nullptr);
    scheduler->unscheduleBlockForKey("", nullptr);
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, false);
    // The target has a timer entry but not for this selector, and the tick timer beside it must go
    // on.
    scheduler->unscheduleSelector(KN_SEL(Probe::tock), a);
    tick(0.1, 2);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.tick"}));
}

TEST_F(KNSchedulerTest, PreconditionsRaiseTheirMessages) {
    auto a = probe("a");
    auto plain = platform::make<Plain>();
    struct Case {
        const char* name;
        std::function<void()> op;
        std::string reason;
    };
    // The calls are wrapped in functions so that each runs later, inside assertionReason, where
    // its failure becomes a string to compare.
    const std::vector<Case> cases = {
        {"no selector", [&] { scheduler->scheduleSelector(platform::Selector(), a, 0, false); },
         "Argument selector must be non-nil"},
        {"no target", [&] { scheduler->scheduleSelector(KN_SEL(Probe::tick), nullptr, 0, false); },
         "Argument target must be non-nil"},
        {"no block", [&] { scheduler->scheduleBlockForKey("k", a, 0, 0, 0, false, nullptr); },
         "Argument block must be non-nil"},
        {"no owner", [&] { scheduler->scheduleBlockForKey("k", nullptr, 0, 0, 0, false, [](double) {}); },
         "Argument owner must be non-nil"},
        {"unschedule without target", [&] { scheduler->unscheduleSelector(KN_SEL(Probe::tick), nullptr); },
         "Target MUST not be nil"},
        {"unschedule without selector", [&] { scheduler->unscheduleSelector(platform::Selector(), a); },
         "Selector MUST not be NULL"},
        {"unschedule block without target", [&] { scheduler->unscheduleBlockForKey("k", nullptr); },
         "Target MUST not be nil"},
        {"unschedule block without key", [&] { scheduler->unscheduleBlockForKey("", a); }, "key MUST not be NULL"},
        {"pause nil", [&] { scheduler->pauseTarget(nullptr); }, "target must be non nil"},
        {"resume nil", [&] { scheduler->resumeTarget(nullptr); }, "target must be non nil"},
        {"isTargetPaused nil", [&] { scheduler->isTargetPaused(nullptr); }, "target must be non nil"},
    };
    for (const auto& c : cases) EXPECT_EQ(assertionReason(c.op), c.reason) << c.name;

    // Targets that cannot take the call are refused when scheduled.
    EXPECT_NE(assertionReason([&] { scheduler->scheduleUpdateForTarget(plain, 0, false); }), "");
    // Plain has a tick of its own, but the selector was made from Probe::tick, and matching names
    // are not enough.
    EXPECT_NE(assertionReason([&] { scheduler->scheduleSelector(KN_SEL(Probe::tick), plain, 0, false); }), "");
    EXPECT_NE(assertionReason([&] { scheduler->scheduleSelector(KN_SEL(Probe::wrongArgument), a, 0, false); }), "");
    // A refused call must leave no entry behind, so both counts are back to the test's own
    // reference.
    EXPECT_EQ(plain->retainCount(), 1u);
    EXPECT_EQ(a->retainCount(), 1u);
}

TEST_F(KNSchedulerTest, SelectorsWithoutArgumentsAreCalled) {
    auto a = probe("a");
    // A method without parameters can be a timer selector; the elapsed time is then not passed.
    // Repeat 1 gives two calls in the four ticks.
    scheduler->scheduleSelector(KN_SEL(Probe::ping), a, 0, 1, 0, false);
    tick(0.1, 4);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.ping", "a.ping"}));
}

TEST_F(KNSchedulerTest, AFinishedTimerCancelsInItsOwnScheduler) {
    auto other = platform::make<KNScheduler>(&KNScheduler::init);
    auto a = probe("a");
    // The same target and selector are registered with two schedulers, so a cancellation sent to
    // the wrong one would stop this endless timer.
    scheduler->scheduleSelector(KN_SEL(Probe::tick), a, 0, kKNRepeatForever, 0, false);
    other->scheduleSelector(KN_SEL(Probe::tick), a, 0, 0, 0, false);
    other->update(0.1);
    other->update(0.1);  // fires and cancels itself in `other` only
    tick(0.1, 2);
    // One call came from `other` and one from the fixture's scheduler, which armed in its first
    // tick and fired in its second.
    EXPECT_EQ(journal.calls.size(), 2u);
    EXPECT_EQ(a->retainCount(), 2u);  // only `scheduler` holds it now
}

TEST_F(KNSchedulerTest, AnExceptionFromACallbackLeavesTheSchedulerUsable) {
    auto a = probe("a"), b = probe("b");
    scheduler->scheduleUpdateForTarget(a, 0, false);
    scheduler->scheduleUpdateForTarget(b, 0, false);
    // The probe records its update before this runs, which is why the failed tick still leaves one
    // a.update in the journal. The exception ends the tick before b's turn.
    a->onNext("update", [] { platform::assertionFailure("boom"); });
    {
        platform::LogCapture quiet;
        EXPECT_THROW(tick(0.1), platform::Exception);
    }
    scheduler->unscheduleUpdateForTarget(b);  // unlocked again: removed at once
    EXPECT_EQ(b->retainCount(), 1u);
    // The throwing action was erased before it ran, so a now updates normally. b was removed in
    // between and does not appear at all.
    tick(0.1);
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"a.update", "a.update"}));
}

TEST_F(KNSchedulerTest, Descriptions) {
    char expected[96];
    std::snprintf(expected, sizeof expected, "<KNScheduler = %p | timeScale = 1.00 >",
                  static_cast<void*>(scheduler.get()));
    EXPECT_EQ(scheduler->description(), expected);

    // Opened before the timers are made: their factory functions return plain pointers, and the
    // test does not release them itself.
    platform::AutoreleasePool pool;
    auto a = probe("a");
    KNTimerTargetSelector* t = KNTimerTargetSelector::timerWithTarget(a, KN_SEL(Probe::tick), 2.0);
    EXPECT_DOUBLE_EQ(t->interval(), 2.0);
    // Formats only the start of the text. The rest holds the full class name with its namespaces,
    // so renaming or moving Probe changes the expected string.
    std::snprintf(expected, sizeof expected, "<KNTimerTargetSelector = %p | target:", static_cast<void*>(t));
    EXPECT_EQ(t->description(),
              std::string(expected) + "kn_scheduler_test_cpp::(anonymous namespace)::Probe selector:(tick)>");
    KNTimerBlock* b = KNTimerBlock::timerWithTarget(a, 1.0, "k", [](double) {});
    std::snprintf(expected, sizeof expected, "<KNTimerBlock = %p | block>", static_cast<void*>(b));
    EXPECT_EQ(b->description(), expected);
    EXPECT_EQ(b->key(), "k");
    EXPECT_EQ(b->target(), a.get());
}

}  // namespace

}  // namespace kn_scheduler_test_cpp
