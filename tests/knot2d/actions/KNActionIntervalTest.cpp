// Timing and composites: sequences, spawns, repeats, reverse time, targeted
// actions and the repeat-forever wrapper over them, driven by hand and through
// the action manager.
#include "knot2d/KNActionInterval.h"

#include <gtest/gtest.h>

#include "ActionTestSupport.h"
#include "knot2d/KNActionInstant.h"
#include "support/TestSupport.h"

namespace kn_action_interval_test_cpp {

using knaction_test::InstantProbe;
using knaction_test::Log;
using knaction_test::Probe;
using platform::Point;
using platform::Ref;

namespace {

using knot_test::assertionReason;

// A bare object is enough as a target here, because the probes log their calls instead of changing
// a node.
struct Target : platform::Object {};

Ref<Target> newTarget() { return platform::make<Target>(); }

// For the tests that need a real node and the manager's frames; the others call start, step and
// update by hand.
class KNCompositeTest : public knaction_test::ManagerTest {};

// --- Sequence -----------------------------------------------------------------------------

TEST(KNSequence, SplitsTimeAtTheFirstActionsShareOfTheDuration) {
    platform::AutoreleasePool pool;
    Log log;
    KNSequence* seq = KNSequence::actionOne(Probe::make("a", 1, &log), Probe::make("b", 3, &log));
    EXPECT_EQ(seq->duration(), 4.0);
    auto t = newTarget();
    seq->startWithTarget(t);
    EXPECT_EQ(seq->split(), 0.25);
    // Each child gets the progress within its own share: 0.125 / 0.25 = 0.5 for the first, (0.625
    // - 0.25) / 0.75 = 0.5 for the second. Exactly 0.25 already belongs to the second.
    for (double p : {0.0, 0.125, 0.25, 0.625, 1.0}) seq->update(p);
    // At the split the first ends and the second starts in the same update.
    EXPECT_EQ(log, (Log{"a start", "a 0", "a 0.5", "a 1", "a stop", "b start", "b 0", "b 0.5", "b 1"}));
    // Only the child that is running is stopped; the first had its stop at the split and must not
    // get another.
    seq->stop();
    EXPECT_EQ(log.back(), "b stop");
}

TEST(KNSequence, AFrameThatJumpsOverTheSplitEndsTheFirstThenRunsTheSecond) {
    platform::AutoreleasePool pool;
    Log log;
    KNSequence* seq = KNSequence::actionOne(Probe::make("a", 1, &log), Probe::make("b", 1, &log));
    auto t = newTarget();
    seq->startWithTarget(t);
    seq->update(0.25);
    // The first child is still taken to 1 before it stops, so its effect is complete although no
    // frame fell on its end. The second begins at (0.75 - 0.5) / 0.5 = 0.5, with no update at 0.
    seq->update(0.75);
    EXPECT_EQ(log, (Log{"a start", "a 0.5", "a 1", "a stop", "b start", "b 0.5"}));

    // Never updated before: the first action still runs, at once.
    log.clear();
    // Starting again must forget which child ran last. Otherwise the sequence would take the
    // second for the running one and leave the first out. The progress of the second is (0.9 -
    // 0.5) / 0.5 = 0.8.
    seq->startWithTarget(t);
    seq->update(0.9);
    EXPECT_EQ(log, (Log{"a start", "a 1", "a stop", "b start", "b 0.8"}));
}

TEST(KNSequence, AnInstantFirstActionRunsInTheFirstFrame) {
    platform::AutoreleasePool pool;
    Log log;
    KNSequence* seq = KNSequence::actionOne(InstantProbe::make("i", &log), Probe::make("b", 1, &log));
    EXPECT_EQ(seq->duration(), 1.0);
    auto t = newTarget();
    seq->startWithTarget(t);
    EXPECT_EQ(seq->split(), 0.0);
    seq->step(0.5);  // the first tick: t = 0, not below the split 0
    // The second child is at 0 and not at 0.5, because the first step only starts the clock and
    // its delta is not counted.
    EXPECT_EQ(log, (Log{"i start", "i do", "i stop", "b start", "b 0"}));
}

TEST(KNSequence, TwoZeroDurationsTakeTheSmallestDurationEachAndSplitInTheMiddle) {
    platform::AutoreleasePool pool;
    Log log;
    // A duration of 0 is replaced by the smallest duration, which keeps the division by the total,
    // here and in the split, away from zero.
    KNSequence* seq = KNSequence::actionOne(Probe::make("a", 0, &log), Probe::make("b", 0, &log));
    EXPECT_EQ(seq->duration(), 2 * kKNActionIntervalMinDuration);
    auto t = newTarget();
    seq->startWithTarget(t);
    EXPECT_EQ(seq->split(), 0.5);
    seq->step(0.016);  // first tick
    EXPECT_EQ(log, (Log{"a start", "a 0"}));
    EXPECT_FALSE(seq->isDone());
    // This step is longer than the whole sequence, so its progress is held at 1. The first child
    // is finished and the second goes straight to 1 in the same update.
    seq->step(0.016);
    EXPECT_EQ(log, (Log{"a start", "a 0", "a 1", "a stop", "b start", "b 1"}));
    EXPECT_TRUE(seq->isDone());
}

TEST(KNSequence, TimeGoingBackOverTheSplitUndoesTheSecondAndRestartsTheFirst) {
    platform::AutoreleasePool pool;
    Log log;
    // Wrapping the sequence in a reversed clock is what makes its progress fall: 1 - 0 = 1 first,
    // then 1 - 0.75 = 0.25.
    KNReverseTime* back =
        KNReverseTime::actionWithAction(KNSequence::actionOne(Probe::make("a", 1, &log), Probe::make("b", 1, &log)));
    auto t = newTarget();
    back->startWithTarget(t);
    back->update(0);     // the sequence at 1
    back->update(0.75);  // the sequence at 0.25
    // Going back, the second child is set to 0 before it stops, which takes its effect away before
    // the first starts again. The first then stands at 0.25 / 0.5 = 0.5.
    EXPECT_EQ(log, (Log{"a start", "a 1", "a stop", "b start", "b 1", "b 0", "b stop", "a start", "a 0.5"}));
}

TEST(KNSequence, ListsFoldToTheLeftAndStopAtTheFirstNull) {
    platform::AutoreleasePool pool;
    Log log;
    Probe* a = Probe::make("a", 1, &log);
    Probe* b = Probe::make("b", 2, &log);
    Probe* c = Probe::make("c", 3, &log);
    // A null in first place gives null, and a single action comes back itself, without a sequence
    // around it. In the third call b lies behind the null and is dropped.
    EXPECT_EQ(KNSequence::actions(nullptr, a), nullptr);
    EXPECT_EQ(KNSequence::actions(a), a);
    EXPECT_EQ(KNSequence::actions(a, nullptr, b), a);
    EXPECT_EQ(KNSequence::actionWithArray({b}), b);
    // Three actions become a sequence of (a, b) followed by c. The list functions return a general
    // action pointer, so the cast also proves that a sequence was built.
    auto* abc = dynamic_cast<KNSequence*>(KNSequence::actions(a, b, c, nullptr));
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(abc->second(), c);
    auto* ab = dynamic_cast<KNSequence*>(abc->first());
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->first(), a);
    EXPECT_EQ(ab->second(), b);
    EXPECT_EQ(abc->duration(), 6.0);
    // Spawned actions run side by side, so the duration is the longest of 1, 2 and 3 and not their
    // sum.
    auto* spawn = dynamic_cast<KNSpawn*>(KNSpawn::actionWithArray({a, b, c}));
    ASSERT_NE(spawn, nullptr);
    EXPECT_EQ(spawn->duration(), 3.0);
}

TEST(KNSequence, ReverseRunsTheReversesInTheOtherOrder) {
    platform::AutoreleasePool pool;
    Log log;
    KNSequence* rev = KNSequence::actionOne(Probe::make("a", 1, &log), Probe::make("b", 3, &log))->reverse();
    // A probe's reverse carries its name with a mark added, so the names show both the swap and
    // that each child was itself reversed.
    EXPECT_EQ(static_cast<Probe*>(rev->first())->name, "b'");
    EXPECT_EQ(static_cast<Probe*>(rev->second())->name, "a'");
    auto t = newTarget();
    rev->startWithTarget(t);
    // The longer action now comes first, so its share is 3 / 4.
    EXPECT_EQ(rev->split(), 0.75);
}

TEST(KNComposites, BadArgumentsAssert) {
    platform::AutoreleasePool pool;
    Log log;
    Probe* a = Probe::make("a", 1, &log);
    Probe* b = Probe::make("b", 1, &log);
    EXPECT_EQ(assertionReason([&] { KNSequence::actionOne(a, nullptr); }), "Sequence: arguments must be non-nil");
    KNSequence* seq = KNSequence::actionOne(a, b);
    // b is the sequence's second action and is passed as the first, so a match is refused whatever
    // place the action takes. The spawn below is tried the other way, with its first action passed
    // as the second.
    EXPECT_EQ(assertionReason([&] { (void)seq->initOne(b, Probe::make("c", 1, &log)); }),
              "Sequence: re-init using the same parameters is not supported");
    EXPECT_EQ(assertionReason([&] { KNSpawn::actionOne(nullptr, b); }), "Spawn: arguments must be non-nil");
    KNSpawn* spawn = KNSpawn::actionOne(a, b);
    EXPECT_EQ(assertionReason([&] { (void)spawn->initOne(Probe::make("c", 1, &log), a); }),
              "Spawn: reinit using same parameters is not supported");
    EXPECT_EQ(assertionReason([&] { KNReverseTime::actionWithAction(nullptr); }),
              "KNReverseTime: action should not be nil");
    KNReverseTime* back = KNReverseTime::actionWithAction(a);
    EXPECT_EQ(assertionReason([&] { (void)back->initWithAction(a); }),
              "KNReverseTime: re-init doesn't support using the same arguments");
    // An empty array asserts, while an argument list that begins with null quietly returns null.
    EXPECT_EQ(assertionReason([&] { KNSequence::actionWithArray({}); }),
              "KNSequence: the array of actions must not be empty");
    // A targeted action accepts a null target when it is made; the assertion comes from reverse(),
    // which has no version of its own and ends in the base class.
    EXPECT_EQ(assertionReason([&] { (void)KNTargetedAction::actionWithTarget(nullptr, a)->reverse(); }),
              "KNIntervalAction: reverse not implemented.");
}

// --- Spawn ------------------------------------------------------------------------------------

TEST(KNSpawn, PadsTheShorterActionSoThatItStandsStillAfterItsEnd) {
    platform::AutoreleasePool pool;
    Log log;
    Probe* longer = Probe::make("long", 2, &log);
    Probe* shorter = Probe::make("short", 0.5, &log);
    KNSpawn* spawn = KNSpawn::actionOne(longer, shorter);
    EXPECT_EQ(spawn->duration(), 2.0);
    EXPECT_EQ(spawn->one(), longer);
    // The shorter action is wrapped in a sequence with a delay of 2 - 0.5 = 1.5, so both halves
    // last equally long and take the same progress.
    auto* padded = dynamic_cast<KNSequence*>(spawn->two());
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->first(), shorter);
    EXPECT_NE(dynamic_cast<KNDelayTime*>(padded->second()), nullptr);
    EXPECT_EQ(padded->second()->duration(), 1.5);

    auto t = newTarget();
    spawn->startWithTarget(t);
    // The shorter action owns the first quarter: 0.125 puts it at 0.5, and 0.25 ends and stops it.
    // After that the delay runs, so neither 0.75 nor 1 nor the final stop reaches it.
    for (double p : {0.0, 0.125, 0.25, 0.75, 1.0}) spawn->update(p);
    spawn->stop();
    EXPECT_EQ(log, (Log{"long start", "long 0", "short start", "short 0", "long 0.125", "short 0.5", "long 0.25",
                        "short 1", "short stop", "long 0.75", "long 1", "long stop"}));

    // The reverse puts the padding first: the shorter action ends with the longer one.
    KNSpawn* rev = spawn->reverse();
    // The padded half must be a sequence again, now with the delay of 1.5 first, so the reversed
    // shorter action begins at 1.5 / 2 = 0.75.
    auto* revPadded = dynamic_cast<KNSequence*>(rev->two());
    ASSERT_NE(revPadded, nullptr);
    EXPECT_NE(dynamic_cast<KNDelayTime*>(revPadded->first()), nullptr);
    EXPECT_EQ(static_cast<Probe*>(revPadded->second())->name, "short'");
    EXPECT_EQ(static_cast<Probe*>(rev->one())->name, "long'");
}

// --- Repeat -------------------------------------------------------------------------------------

TEST(KNRepeat, CompletesRepetitionsWhereTheProgressPassesThem) {
    platform::AutoreleasePool pool;
    Log log;
    Probe* inner = Probe::make("a", 1, &log);
    KNRepeat* repeat = KNRepeat::actionWithAction(inner, 3);
    EXPECT_EQ(repeat->duration(), 3.0);
    auto t = newTarget();
    repeat->startWithTarget(t);
    std::vector<std::uint64_t> totals;
    while (!repeat->isDone()) {
        repeat->step(0.4);
        totals.push_back(repeat->total());
        // This bounds the loop, so a repeat that never finishes fails the test instead of hanging
        // it.
        ASSERT_LT(totals.size(), 20u);
    }
    // Elapsed 0, 0.4, ... 3.2. A repetition ends in the frame whose progress
    // passes its end: t = 0.4 passes 1/3; t = 2/3 at elapsed 2.0 only reaches
    // the second end (the inner action stands at 1), 0.8 passes it; the last
    // ends at t = 1.
    EXPECT_EQ(totals, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1, 2, 2, 3}));
    // The second repetition logs 1 twice: at elapsed 2.0 it stands at its end without being
    // counted, and at 2.4 it is completed again, stopped and counted before the third starts at
    // 0.4.
    EXPECT_EQ(log, (Log{"a start", "a 0", "a 0.4", "a 0.8", "a 1", "a stop", "a start", "a 0.2", "a 0.6", "a 1", "a 1",
                        "a stop", "a start", "a 0.4", "a 0.8", "a 1", "a stop"}));
}

TEST(KNRepeat, SeveralRepetitionsMayEndInOneFrame) {
    platform::AutoreleasePool pool;
    Log log;
    KNRepeat* repeat = KNRepeat::actionWithAction(Probe::make("a", 1, &log), 4);
    auto t = newTarget();
    repeat->startWithTarget(t);
    // 0.6 * 4 = 2.4, so two whole repetitions are run to 1 and stopped in this one update, and the
    // third starts and is set to 0.4.
    repeat->update(0.6);  // 2.4 repetitions in
    EXPECT_EQ(repeat->total(), 2u);
    EXPECT_EQ(log, (Log{"a start", "a 1", "a stop", "a start", "a 1", "a stop", "a start", "a 0.4"}));
    // The last update closes the third repetition and runs the whole fourth.
    repeat->update(1);
    EXPECT_EQ(repeat->total(), 4u);
    EXPECT_TRUE(repeat->isDone());
}

// The count of a repeat over an instant action is honoured exactly, by the
// repeat, its copies and its reverse.
TEST_F(KNCompositeTest, ARepeatedInstantActionRunsExactlyTheGivenNumberOfTimes) {
    for (std::uint64_t n : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(n);
        // The block holds the counter by reference, so the repeat, its copy and its reverse all
        // count here. It is set back to 0 before each run.
        int calls = 0;
        KNRepeat* repeat = KNRepeat::actionWithAction(KNCallBlock::actionWithBlock([&] { ++calls; }), n);
        Ref<KNRepeat> copy = Ref<KNRepeat>::adopt(repeat->copy());
        KNRepeat* reverse = repeat->reverse();
        EXPECT_EQ(copy->times(), n);
        EXPECT_EQ(reverse->times(), n);
        for (KNRepeat* r : {repeat, copy.get(), reverse}) {
            calls = 0;
            node->runAction(r);
            // Instant actions take no time, so three short frames are enough for any n, and the
            // frames after the last call would show one too many.
            frames(3, 1.0 / 60);
            EXPECT_EQ(calls, int(n));
            EXPECT_EQ(node->numberOfRunningActions(), 0u);
        }
    }
    // Inside a sequence, after a delay: all n once the delay is over, and never again.
    int calls = 0;
    node->runAction(KNSequence::actions(KNDelayTime::actionWithDuration(0.5),
                                        KNRepeat::actionWithAction(KNCallBlock::actionWithBlock([&] { ++calls; }), 3)));
    // The first of the five frames is the tick at 0, so only four tenths have passed and the delay
    // still holds.
    frames(5, 0.1);  // elapsed 0 .. 0.4
    EXPECT_EQ(calls, 0);
    // The frames reach 0.5 and 0.6. The extra one allows for rounding at 0.5 and shows that the
    // block is not called a fourth time.
    frames(2, 0.1);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
}

// --- Repeat forever -------------------------------------------------------------------------------

TEST(KNRepeatForever, CarriesTheOvershootOfASequenceIntoItsNextRound) {
    platform::AutoreleasePool pool;
    Log log;
    KNRepeatForever* forever =
        KNRepeatForever::actionWithAction(KNSequence::actionOne(Probe::make("a", 1, &log), Probe::make("b", 1, &log)));
    auto t = newTarget();
    forever->startWithTarget(t);
    forever->step(0.1);   // first tick: the sequence at 0
    forever->step(1.5);   // elapsed 1.5: the second at 0.5
    forever->step(0.75);  // elapsed 2.25: the end, and 0.25 into the next round
    // The new round is the same sequence started over without a stop, so no stop of b is logged.
    // It is updated at 0 first and then given the 0.25 left over: 0.25 / 2 = 0.125 of the
    // sequence, which is 0.25 of its first action.
    EXPECT_EQ(log, (Log{"a start", "a 0", "a 1", "a stop", "b start", "b 0.5", "b 1", "a start", "a 0", "a 0.25"}));
    EXPECT_DOUBLE_EQ(forever->innerAction()->elapsed(), 0.25);
    EXPECT_FALSE(forever->isDone());
}

// --- Reverse time, delay, targeted action ------------------------------------------------------------

TEST_F(KNCompositeTest, ReverseTimePlaysAMoveFromItsEndToItsStart) {
    node->setPosition(Point{0, 0});
    KNReverseTime* back = KNReverseTime::actionWithAction(KNMoveBy::actionWithDuration(1, Point{100, 0}));
    node->runAction(back);
    // The very first tick already moves the node, since the inner move is set to its end.
    frame(0);
    EXPECT_EQ(node->position(), (Point{100, 0}));
    frame(0.25);
    EXPECT_DOUBLE_EQ(node->position().x, 75);
    frame(0.75);
    EXPECT_EQ(node->position(), (Point{0, 0}));
    // Its reverse is a copy of the move.
    EXPECT_NE(dynamic_cast<KNMoveBy*>(back->reverse()), nullptr);
}

TEST(KNDelayTime, DoesNothingAndReversesToADelay) {
    platform::AutoreleasePool pool;
    KNDelayTime* delay = KNDelayTime::actionWithDuration(0.5);
    auto t = newTarget();
    delay->startWithTarget(t);
    // This step only starts the clock. Without it the step of 0.5 would be taken as the first tick
    // and the delay would not be done.
    delay->step(0);
    delay->step(0.5);
    EXPECT_TRUE(delay->isDone());
    KNDelayTime* rev = delay->reverse();
    EXPECT_EQ(rev->duration(), 0.5);
    Ref<KNDelayTime> copy = Ref<KNDelayTime>::adopt(delay->copy());
    EXPECT_EQ(copy->duration(), 0.5);
}

TEST_F(KNCompositeTest, TargetedActionRunsOnItsOwnNode) {
    Ref<KNNodeRGBA> other = newNode();
    KNTargetedAction* targeted = KNTargetedAction::actionWithTarget(other, KNMoveBy::actionWithDuration(1, {10, 0}));
    EXPECT_EQ(targeted->forcedTarget(), other.get());
    node->runAction(targeted);
    // The frames stand at 0, 0.5 and 1. The action is listed under the node that runs it but moves
    // the other one, so the count is asked of the first.
    frames(3, 0.5);
    EXPECT_EQ(other->position(), (Point{10, 0}));
    EXPECT_EQ(node->position(), (Point{0, 0}));
    EXPECT_EQ(node->numberOfRunningActions(), 0u);

    Ref<KNTargetedAction> copy = Ref<KNTargetedAction>::adopt(targeted->copy());
    // The target is shared and not duplicated: the copy points at the same node.
    EXPECT_EQ(copy->forcedTarget(), other.get());
}

// --- Copies of nested composites ---------------------------------------------------------------------

// A sequence of a spawn, a repeat of a sequence and a reversed move, its copy
// and a copy made while it runs all play the same, on their own nodes.
TEST_F(KNCompositeTest, NestedCompositesKeepWorkingAfterCopy) {
    auto build = [] {
        return KNSequence::actions(
            KNSpawn::actions(KNMoveBy::actionWithDuration(1, {100, 0}), KNRotateBy::actionWithDuration(0.5, 90)),
            KNRepeat::actionWithAction(
                KNSequence::actions(KNScaleBy::actionWithDuration(0.25, 2), KNDelayTime::actionWithDuration(0.25)), 2),
            KNReverseTime::actionWithAction(KNMoveBy::actionWithDuration(1, {0, 50})));
    };
    KNFiniteTimeAction* original = build();
    // The spawn lasts as long as its longer move, 1; the repeat lasts 2 * (0.25 + 0.25) = 1; the
    // reversed move lasts 1.
    EXPECT_DOUBLE_EQ(original->duration(), 3.0);
    Ref<KNFiniteTimeAction> copy = Ref<KNFiniteTimeAction>::adopt(original->copy());
    Ref<KNNodeRGBA> second = newNode();
    Ref<KNNodeRGBA> third = newNode();
    node->runAction(original);
    second->runAction(copy);
    frames(13, 0.1);  // 1.2 s in
    // Copied in the middle of a run, this one must still play from its beginning on a fresh node,
    // with nothing of the original's progress.
    Ref<KNFiniteTimeAction> late = Ref<KNFiniteTimeAction>::adopt(original->copy());
    third->runAction(late);

    struct State {
        Point position;
        float rotation;
        float scale;
    };
    auto state = [](KNNode* n) { return State{n->position(), n->rotationX(), n->scaleX()}; };
    const State mid = state(node);
    // After 1.2 s the spawn is over, so the move and the turn have their full values.
    EXPECT_NEAR(mid.position.x, 100, 1e-9);
    EXPECT_FLOAT_EQ(mid.rotation, 90);
    EXPECT_NEAR(mid.scale, 1.8f, 1e-5);  // 0.2 s into the first doubling
    // Both nodes have had the same frames, so their values are compared exactly and without a
    // tolerance.
    EXPECT_EQ(state(second).position, mid.position);
    EXPECT_EQ(state(second).scale, mid.scale);

    // This brings the first two to 4.2 s, past their end at 3. The late copy spends one frame on
    // its first tick and gets to only 2.9, so it needs the frames further down.
    frames(30, 0.1);
    for (KNNode* n : {node.get(), second.get()}) {
        EXPECT_NEAR(n->position().x, 100, 1e-9);
        // The reversed move throws the node to y = 50 and brings it back to 0, so no trace of it
        // is left.
        EXPECT_NEAR(n->position().y, 0, 1e-9);
        EXPECT_FLOAT_EQ(n->rotationX(), 90);
        // The repeated doubling builds on the scale it finds: 1, then 2, then 4.
        EXPECT_FLOAT_EQ(n->scaleX(), 4);
    }
    frames(13, 0.1);
    EXPECT_NEAR(third->position().x, 100, 1e-9);
    EXPECT_NEAR(third->position().y, 0, 1e-9);
    EXPECT_FLOAT_EQ(third->scaleY(), 4);
    EXPECT_EQ(manager->numberOfRunningActionsInTarget(third), 0u);
}

}  // namespace

}  // namespace kn_action_interval_test_cpp
