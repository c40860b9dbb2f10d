/*
 * Checks the order in which KNActionManager steps actions, what happens when a step changes the
 * manager's lists, and when actions and targets are released. Probe actions append their names to
 * a log shared within a test and can run test code in the middle of a step; a call to update()
 * plays one frame, after which the log is compared with the expected order. Ownership is read from
 * retain counts: the test's own Ref accounts for one, so 2 means the manager holds the object too
 * and 1 means it has let go. The last test drives the manager through a KNScheduler instead of by
 * hand.
 */
#include "knot2d/KNActionManager.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <functional>
#include <string>
#include <vector>

#include "knot2d/KNAction.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNScheduler.h"
#include "platform/foundation/Exception.h"

namespace kn_action_manager_test_cpp {

using platform::Object;
using platform::Ref;

namespace {

using knot_test::assertionReason;

// Adds nothing to Object: the tests need a target only for its identity and its retain count.
struct Target : Object {};

// An action whose step runs a test's code and leaves a line in a shared log.
// It can be told when to report done, and it notes stop() calls and its own
// destruction, so the tests can see exactly what the manager did with it.
struct Probe : KNAction {
    // init() runs inside the constructor, so a probe from make is ready to be added without a
    // further call.
    Probe(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) { init(); }
    ~Probe() override {
        // Writes through a pointer the test supplied, so the flag must outlive the probe.
        if (destroyed) *destroyed = true;
    }

    void step(double dt) override {
        // The count and the log entry come before the callback, so onStep sees steps == 1 during
        // the first step, and anything it triggers is logged after this probe's own name.
        ++steps;
        lastDt = dt;
        if (log) log->push_back(name);
        if (onStep) onStep(this);
        // Touches the object after the callback: the sanitizer build catches
        // a manager that freed it during its own step.
        alive = true;
    }
    // The manager asks this after a step: with doneAfter 2 the probe reports done once its second
    // step has run, while the default of -1 keeps it running until it is removed.
    bool isDone() const override { return doneAfter >= 0 && steps >= doneAfter; }
    void stop() override {
        // The base stop() must still run after the count: a finished action is expected to have a
        // null target() afterwards.
        ++stops;
        KNAction::stop();
    }

    std::string name;
    // Not owned; a null log makes the probe step silently.
    std::vector<std::string>* log;
    std::function<void(Probe*)> onStep;
    int steps = 0;
    int stops = 0;
    int doneAfter = -1;  // never done
    double lastDt = 0;
    bool alive = false;
    bool* destroyed = nullptr;
};

// Made with a count the test owns; the manager's retain comes on top.
Ref<Probe> probe(const std::string& name, std::vector<std::string>* log = nullptr) {
    return platform::make<Probe>(name, log);
}

Ref<Target> target() { return platform::make<Target>(); }

Ref<KNActionManager> manager() { return platform::make<KNActionManager>(); }

}  // namespace

// Targets are ordered by their first addAction, not by creation: t2 arrives with a, then t1 with
// b. The walk finishes one target's list before the next, giving a, c, b, d rather than the order
// of the calls, a, b, c, d.
TEST(KNActionManager, StepsTargetsInArrivalOrderAndActionsInAdditionOrder) {
    std::vector<std::string> log;
    auto m = manager();
    auto t1 = target(), t2 = target();
    auto a = probe("a", &log), b = probe("b", &log), c = probe("c", &log), d = probe("d", &log);
    m->addAction(a, t2, false);
    m->addAction(b, t1, false);
    m->addAction(c, t2, false);
    m->addAction(d, t1, false);

    m->update(0.5);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "b", "d"}));
    EXPECT_DOUBLE_EQ(a->lastDt, 0.5);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t1), 2u);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t2), 2u);
}

TEST(KNActionManager, AddStartsTheActionAtOnceAndRetainsActionAndTargetOnce) {
    auto m = manager();
    auto t = target();
    auto a = probe("a"), b = probe("b");
    m->addAction(a, t, false);
    m->addAction(b, t, false);
    // No update has run yet, so the targets set here come from addAction itself.
    EXPECT_EQ(a->target(), t.get());
    EXPECT_EQ(a->originalTarget(), t.get());
    EXPECT_EQ(a->retainCount(), 2u);
    EXPECT_EQ(t->retainCount(), 2u);  // one entry, one retain

    m->removeAllActionsFromTarget(t);
    EXPECT_EQ(a->retainCount(), 1u);
    EXPECT_EQ(t->retainCount(), 1u);
    EXPECT_EQ(a->stops, 0);  // removals send no stop
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 0u);
}

TEST(KNActionManager, AddAssertsOnBadArguments) {
    auto m = manager();
    auto t = target();
    auto a = probe("a");
    // Already running before the table is walked, which is what makes the "same action twice" case
    // fail.
    m->addAction(a, t, false);
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string reason;
    } cases[] = {
        {"null action", [&] { m->addAction(nullptr, t, false); }, "Argument action must be non-nil"},
        {"null target", [&] { m->addAction(a, nullptr, false); }, "Argument target must be non-nil"},
        {"same action twice", [&] { m->addAction(a, t, false); }, "runAction: Action already running"},
        {"remove by tag -1", [&] { m->removeActionByTag(-1, t); }, "Invalid tag"},
        {"remove by tag, no target", [&] { m->removeActionByTag(3, nullptr); }, "Target should be ! nil"},
        {"get by tag -1", [&] { (void)m->getActionByTag(-1, t); }, "Invalid tag"},
    };
    for (const auto& c : cases) EXPECT_EQ(assertionReason(c.call), c.reason) << c.what;
    // A rejected call must leave no trace: after all the cases the target still has just the one
    // action added at the start.
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 1u);
}

// Frame one finishes a, which is stopped and dropped while b runs on; frame two finishes b, and
// with its last action gone the target's entry goes too. The third frame must then add nothing to
// the log of three steps.
TEST(KNActionManager, DoneActionIsStoppedThenRemovedAndItsTargetLetGo) {
    std::vector<std::string> log;
    auto m = manager();
    auto t = target();
    auto a = probe("a", &log), b = probe("b", &log);
    a->doneAfter = 1;
    b->doneAfter = 2;
    m->addAction(a, t, false);
    m->addAction(b, t, false);

    m->update(0.1);
    EXPECT_EQ(a->stops, 1);
    EXPECT_EQ(a->target(), nullptr);
    // stop() clears the current target but leaves the original one readable.
    EXPECT_EQ(a->originalTarget(), t.get());
    EXPECT_EQ(a->retainCount(), 1u);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 1u);

    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(b->stops, 1);
    // Back to the test's own count, although a and b were never removed by hand: the emptied entry
    // was dropped by update().
    EXPECT_EQ(t->retainCount(), 1u);
    m->update(0.1);
    EXPECT_EQ(log.size(), 3u);
}

// Removals made by a step, table-driven: who does what to whom while the
// second action "b" of t1 is being stepped. t1 holds a, b, c; t2 holds x.
TEST(KNActionManager, RemovalsDuringAStepKeepTheWalkSound) {
    struct Case {
        const char* what;
        std::function<void(KNActionManager*, Probe* a, Probe* b, Probe* c, Target* t1, Target* t2)> during;
        std::vector<std::string> frame1;  // steps of the frame in which it happens
        std::vector<std::string> frame2;  // steps of the next frame
    } cases[] = {
        {"b removes itself",
         [](auto* m, auto*, auto* b, auto*, auto*, auto*) { m->removeAction(b); },
         {"a", "b", "c", "x"},
         {"a", "c", "x"}},
        {"b removes a (behind it)",
         [](auto* m, auto* a, auto*, auto*, auto*, auto*) { m->removeAction(a); },
         {"a", "b", "c", "x"},
         {"b", "c", "x"}},
        {"b removes c (ahead of it)",
         [](auto* m, auto*, auto*, auto* c, auto*, auto*) { m->removeAction(c); },
         {"a", "b", "x"},
         {"a", "b", "x"}},
        {"b removes a and itself",
         [](auto* m, auto* a, auto* b, auto*, auto*, auto*) {
             // With a and b both gone, c slides from slot 2 to slot 0 while the walk stands at
             // slot 1. It must still get its one step in this frame, neither skipped nor repeated.
             m->removeAction(a);
             m->removeAction(b);
         },
         {"a", "b", "c", "x"},
         {"c", "x"}},
        {"b removes by tag",
         [](auto* m, auto*, auto*, auto*, auto* t1, auto*) { m->removeActionByTag(7, t1); },
         {"a", "b", "x"},
         {"a", "b", "x"}},
        {"b stops all of its node",
         [](auto* m, auto*, auto*, auto*, auto* t1, auto*) { m->removeAllActionsFromTarget(t1); },
         {"a", "b", "x"},
         {"x"}},
        {"b stops all of the next node",
         [](auto* m, auto*, auto*, auto*, auto*, auto* t2) { m->removeAllActionsFromTarget(t2); },
         {"a", "b", "c"},
         {"a", "b", "c"}},
        {"b removes everything",
         [](auto* m, auto*, auto*, auto*, auto*, auto*) { m->removeAllActions(); },
         {"a", "b"},
         {}},
    };
    // Each case gets a fresh manager, targets and probes, so no removal carries over into the next
    // one.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> log;
        auto m = manager();
        auto t1 = target(), t2 = target();
        auto a = probe("a", &log), b = probe("b", &log), c = probe("c", &log), x = probe("x", &log);
        // Lets the removal by tag find c; the other cases do not use the tag.
        c->setTag(7);
        bool bGone = false;
        b->destroyed = &bGone;
        m->addAction(a, t1, false);
        m->addAction(b, t1, false);
        m->addAction(c, t1, false);
        m->addAction(x, t2, false);
        // Taken now because the callback clears b before it calls the case, which still needs the
        // address to name the action.
        Probe* bRaw = b.get();
        bool once = true;
        b->onStep = [&](Probe*) {
            // In cases where b survives, it is stepped again in the second frame; without this
            // guard the removal would be repeated there.
            if (!once) return;
            once = false;
            // Only the manager holds b now: a removal that released it at
            // once would free it inside its own step.
            b = nullptr;
            k.during(m.get(), a.get(), bRaw, c.get(), t1.get(), t2.get());
            // Holds also for the cases that have just removed b: the manager has to keep the
            // action alive until its step has returned.
            EXPECT_FALSE(bGone);
        };

        m->update(0.1);
        EXPECT_EQ(log, k.frame1);
        log.clear();
        m->update(0.1);
        EXPECT_EQ(log, k.frame2);
        // Removed or still running, none of these was finished by the manager, so none may have
        // received a stop.
        for (Probe* p : {a.get(), c.get(), x.get()}) EXPECT_EQ(p->stops, 0);
        m = nullptr;  // the manager releases what it still holds
        // Where b was left running, the manager's end is what frees it; where it was removed, this
        // shows that the reference kept for the step was given back.
        EXPECT_TRUE(bGone);
        EXPECT_EQ(t1->retainCount(), 1u);
        EXPECT_EQ(t2->retainCount(), 1u);
    }
}

// Slot 0 is the edge of stepping back after a removal: b moves into the slot that was just
// stepped, so the walk has to visit that slot again. Skipping b or running it twice would both
// show in the log.
TEST(KNActionManager, RemovingSlotZeroWhileSteppingItStepsTheNextOneOnce) {
    std::vector<std::string> log;
    auto m = manager();
    auto t = target();
    auto a = probe("a", &log), b = probe("b", &log), c = probe("c", &log);
    m->addAction(a, t, false);
    m->addAction(b, t, false);
    m->addAction(c, t, false);
    a->onStep = [&](Probe* self) { m->removeAction(self); };
    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 2u);
    EXPECT_EQ(a->retainCount(), 1u);  // the salvage retain was given back
}

TEST(KNActionManager, StopAllOnOwnNodeKeepsTheElementWhenTheStepAddsANewAction) {
    std::vector<std::string> log;
    auto m = manager();
    auto t = target();
    auto a = probe("a", &log), fresh = probe("fresh", &log);
    m->addAction(a, t, false);
    a->onStep = [&](Probe* self) {
        if (self->steps > 1) return;
        // Empties the list in the middle of the target's turn. Without the addAction that follows,
        // the entry would be deleted when the turn ends, as the next test shows.
        m->removeAllActionsFromTarget(t);
        m->addAction(fresh, t, false);
    };
    m->update(0.1);
    // The new action took slot 0, the one just stepped, so its first step
    // comes with the next frame; the element survived its turn.
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 1u);
    // One count from the test and one from the entry, which was reused and did not retain the
    // target a second time.
    EXPECT_EQ(t->retainCount(), 2u);
    EXPECT_EQ(a->retainCount(), 1u);
    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "fresh"}));
}

// Here nothing refills the emptied list, so the entry goes once a's step is over. b never runs,
// and x on the following target shows that the walk goes on past the deleted entry.
TEST(KNActionManager, StopAllOnOwnNodeDeletesTheElementAfterItsTurn) {
    std::vector<std::string> log;
    auto m = manager();
    auto t = target(), later = target();
    auto a = probe("a", &log), b = probe("b", &log), x = probe("x", &log);
    m->addAction(a, t, false);
    m->addAction(b, t, false);
    m->addAction(x, later, false);
    a->onStep = [&](Probe*) {
        m->removeAllActionsFromTarget(t);
        EXPECT_EQ(t->retainCount(), 2u);  // still held until the turn ends
    };
    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(t->retainCount(), 1u);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 0u);
}

// The list grows from two to three actions while slot 0 is being stepped. c lands in slot 2, which
// the walk has not reached, so it gets its first step in this same update.
TEST(KNActionManager, ActionAddedToTheNodeBeingSteppedRunsInTheSameFrame) {
    std::vector<std::string> log;
    auto m = manager();
    auto t = target();
    auto a = probe("a", &log), b = probe("b", &log), c = probe("c", &log);
    m->addAction(a, t, false);
    m->addAction(b, t, false);
    a->onStep = [&](Probe* self) {
        if (self->steps == 1) m->addAction(c, t, false);  // behind the current index
    };
    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(KNActionManager, ActionsAddedDuringAStepToOtherNodesRunInTheSameFrame) {
    std::vector<std::string> log;
    auto m = manager();
    auto t1 = target(), t2 = target(), t3 = target();
    auto a = probe("a", &log), x = probe("x", &log), y = probe("y", &log), z = probe("z", &log);
    m->addAction(a, t1, false);
    m->addAction(x, t2, false);
    // Unguarded because the test plays a single frame; a second step would add y again while it is
    // running and trip the manager's assertion.
    a->onStep = [&](Probe*) {
        m->addAction(y, t2, false);  // a node not reached yet
        m->addAction(z, t3, false);  // a new node, appended to the walk
    };
    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "x", "y", "z"}));
}

TEST(KNActionManager, PausedTargetsAreStartedButNotStepped) {
    std::vector<std::string> log;
    auto m = manager();
    auto t = target();
    auto a = probe("a", &log), b = probe("b", &log);
    // The first action creates the target's entry, so this paused flag is the one that takes
    // effect.
    m->addAction(a, t, true);
    EXPECT_EQ(a->target(), t.get());  // started at once
    m->update(0.1);
    EXPECT_TRUE(log.empty());

    // The flag counts only for a new element.
    m->addAction(b, t, false);
    m->update(0.1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 2u);  // paused actions count

    m->resumeTarget(t);
    m->update(0.25);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    // Time spent paused is not saved up: after two skipped frames of 0.1 the step receives 0.25,
    // not 0.45.
    EXPECT_DOUBLE_EQ(a->lastDt, 0.25);

    // Passing paused for a node with running actions does not pause them.
    auto c = probe("c", &log);
    m->addAction(c, t, true);
    m->update(0.1);
    // Two steps from the frame before and three from this one, as c runs along with a and b.
    EXPECT_EQ(log.size(), 5u);

    m->pauseTarget(t);
    m->update(0.1);
    EXPECT_EQ(log.size(), 5u);
}

// pauseAllRunningActions returns only the targets it paused itself, t1 and t3 in arrival order. t2
// was paused before and is not in the list, so resuming from that list leaves b asleep.
TEST(KNActionManager, PauseAllAndResumeLeavesEarlierPausedTargetsPaused) {
    std::vector<std::string> log;
    auto m = manager();
    auto t1 = target(), t2 = target(), t3 = target();
    auto a = probe("a", &log), b = probe("b", &log), c = probe("c", &log);
    m->addAction(a, t1, false);
    m->addAction(b, t2, true);
    m->addAction(c, t3, false);

    auto paused = m->pauseAllRunningActions();
    // Fatal on a mismatch, since the next lines index both elements.
    ASSERT_EQ(paused.size(), 2u);
    EXPECT_EQ(paused[0].get(), t1.get());
    EXPECT_EQ(paused[1].get(), t3.get());
    m->update(0.1);
    EXPECT_TRUE(log.empty());

    m->resumeTargets(paused);
    m->update(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
}

TEST(KNActionManager, UnknownTargetsAndActionsAreIgnored) {
    auto m = manager();
    auto known = target(), unknown = target();
    auto a = probe("a"), stray = probe("stray");
    a->setTag(4);
    m->addAction(a, known, false);

    m->pauseTarget(unknown);
    m->resumeTarget(unknown);
    m->removeAllActionsFromTarget(unknown);
    m->removeAllActionsFromTarget(nullptr);
    m->removeAction(nullptr);
    m->removeAction(stray);  // never started
    // Gives the stray an original target without the manager's knowledge, so removeAction finds an
    // entry for known but no such action in its list.
    stray->startWithTarget(known);
    m->removeAction(stray);  // its node is known, but it is not in the list
    m->removeActionByTag(4, unknown);
    EXPECT_EQ(m->getActionByTag(4, unknown), nullptr);
    EXPECT_EQ(m->getActionByTag(4, nullptr), nullptr);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(unknown), 0u);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(nullptr), 0u);
    // The ignored calls must not have touched the one real action, even though one of them asked
    // for its tag on another target.
    EXPECT_EQ(m->numberOfRunningActionsInTarget(known), 1u);
    EXPECT_EQ(unknown->retainCount(), 1u);
}

TEST(KNActionManager, TagsFindAndRemoveTheFirstMatch) {
    auto m = manager();
    auto t = target(), other = target();
    auto a = probe("a"), b = probe("b"), c = probe("c");
    a->setTag(1);
    b->setTag(2);
    c->setTag(2);
    m->addAction(a, t, false);
    m->addAction(b, t, false);
    m->addAction(c, t, false);
    // b and c share tag 2; the one added first is returned.
    EXPECT_EQ(m->getActionByTag(2, t), b.get());
    EXPECT_EQ(m->getActionByTag(3, t), nullptr);

    // Removal by tag also asks for the original target; lookup does not.
    b->startWithTarget(other);
    m->removeActionByTag(2, t);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 2u);
    EXPECT_EQ(m->getActionByTag(2, t), b.get());
    EXPECT_EQ(c->retainCount(), 1u);

    m->removeActionByTag(1, t);
    EXPECT_EQ(m->getActionByTag(1, t), nullptr);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 1u);
}

// The first tick only starts the clock, so its 0.3 does not count. Then 0.25 of a 1.0 second
// duration gives 0.25, the 5.0 seconds while paused add nothing, and another 0.25 gives 0.5.
TEST(KNActionManager, ResumedIntervalActionContinuesWithoutThePausedTime) {
    struct Recorder : KNActionInterval {
        void update(double t) override { last = t; }
        // Starts outside the range 0 to 1 of an interval's progress, so a missing update() call
        // cannot pass for a real value.
        double last = -1;
    };
    auto m = manager();
    auto t = target();
    auto move = platform::make<Recorder>([&](Recorder& o) { return o.initWithDuration(1.0); });
    m->addAction(move, t, false);
    m->update(0.3);  // first tick
    m->update(0.25);
    EXPECT_DOUBLE_EQ(move->last, 0.25);
    m->pauseTarget(t);
    m->update(5.0);
    m->resumeTarget(t);
    m->update(0.25);
    EXPECT_DOUBLE_EQ(move->last, 0.5);
}

TEST(KNActionManager, RemoveAllActionsAndTheManagerLetGoOfEveryTarget) {
    auto m = manager();
    std::vector<Ref<Target>> targets;
    std::vector<Ref<Probe>> actions;
    for (int i = 0; i < 40; ++i) {  // more targets than the table's first size
        targets.push_back(target());
        actions.push_back(probe("p"));
        m->addAction(actions.back(), targets.back(), false);
    }
    m->removeAllActions();
    for (auto& t : targets) EXPECT_EQ(t->retainCount(), 1u);
    for (auto& a : actions) EXPECT_EQ(a->retainCount(), 1u);

    // The table is built afresh after it was emptied.
    m->addAction(actions[0], targets[0], false);
    m->addAction(actions[1], targets[1], false);
    // Destroys the manager with actions still running; it must release them and their targets
    // without removeAllActions being called first.
    m = nullptr;
    EXPECT_EQ(targets[0]->retainCount(), 1u);
    EXPECT_EQ(actions[1]->retainCount(), 1u);
}

TEST(KNActionManager, DescriptionNamesClassAndAddress) {
    auto m = manager();
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // address, which varies from run to run, out of it.
    EXPECT_EQ(m->description().rfind("<KNActionManager = 0x", 0), 0u) << m->description();
}

// The director has the scheduler call the manager at the lowest priority, so
// every action steps before any other per-frame update of the tick.
TEST(KNActionManager, AsASchedulerTargetStepsBeforeEveryOtherUpdate) {
    struct Updater : Object, KNUpdatable {
        explicit Updater(std::vector<std::string>* log) : log(log) {}
        void update(double) override { log->push_back("update"); }
        std::vector<std::string>* log;
    };
    std::vector<std::string> log;
    auto scheduler = platform::make<KNScheduler>(&KNScheduler::init);
    ASSERT_TRUE(scheduler);
    auto m = manager();
    auto updater = platform::make<Updater>(&log);
    // Scheduled before the manager, so the expected order can come only from the priorities:
    // -2147483648, the smallest 32-bit value, runs ahead of -1000.
    scheduler->scheduleUpdateForTarget(updater, -1000, false);
    scheduler->scheduleUpdateForTarget(m, -2147483648LL, false);
    auto t = target();
    auto a = probe("action", &log);
    m->addAction(a, t, false);

    scheduler->update(0.25);
    EXPECT_EQ(log, (std::vector<std::string>{"action", "update"}));
    // The tick's time reaches the action unchanged through scheduler and manager.
    EXPECT_DOUBLE_EQ(a->lastDt, 0.25);
    scheduler->unscheduleAll();
}

}  // namespace kn_action_manager_test_cpp
