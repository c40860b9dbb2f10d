/*
 * Drives the interval, repeat, speed and follow actions by hand with startWithTarget and step, or
 * through a KNActionManager, and compares the effects with worked numbers. Recorder sits inside
 * the wrapping actions and keeps the progress values they pass on, while Node plays both the
 * followed and the moved object. An interval action drops the time of its first step after a
 * start, so the tests begin with a throwaway step before they measure. The follow tests also
 * depend on a window size source shared by the process, which their fixture installs and removes.
 */
#include "knot2d/KNAction.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <string>
#include <vector>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "platform/foundation/Exception.h"

namespace kn_action_test_cpp {

using platform::Object;
using platform::Point;
using platform::Ref;

namespace {

using knot_test::assertionReason;

// A bare object with no position, enough for actions that only hold their target. Because it is no
// KNFollowNode, it also serves as the wrong kind of object for KNFollow.
struct Target : Object {};

// An interval action that records every progress it is given. Its reverse
// is a recorder marked as reversed, so wrappers can be seen to use it.
struct Recorder : KNActionInterval {
    // The result is autoreleased, so tests keep it as a plain pointer and must neither release nor
    // adopt it.
    static Recorder* make(double d) {
        return platform::makeAutoreleased<Recorder>([d](Recorder& r) { return r.initWithDuration(d); });
    }
    // Hands the caller a retained object: leak() gives up the Ref without releasing, so the result
    // has to be adopted. Only the duration is carried over; the copy starts with no recorded
    // updates and with reversed false.
    Recorder* copy() const override {
        return platform::make<Recorder>([this](Recorder& c) { return c.initWithDuration(_duration); }).leak();
    }
    // Flips the mark of this recorder instead of setting it to true, so reversing twice gives a
    // forward one again. This recorder itself stays unchanged and can be wrapped again.
    Recorder* reverse() const override {
        Recorder* r = make(_duration);
        r->reversed = !reversed;
        return r;
    }
    void update(double t) override { updates.push_back(t); }
    std::vector<double> updates;
    bool reversed = false;
};

// A subclass with state that does not say how to copy it.
struct Uncopyable : KNActionInterval {
    int state = 0;
};

// A node as far as the follow action sees one.
struct Node : Object, KNFollowNode {
    Point position() const override { return pos; }
    // Counts calls as well as storing the point, so a test can tell an untouched node from one
    // that was set to the position it already had. Tests write pos directly when a placement must
    // not be counted.
    void setPosition(const Point& p) override {
        pos = p;
        ++moves;
    }
    bool isRunning() const override { return running; }
    Point pos{};
    bool running = true;
    int moves = 0;
};

template <class T>
Ref<T> adopt(T* p) {
    // Takes over the reference that copy() already holds, without a further retain. Retaining here
    // would leak each copy and upset the checks for a retain count of 1.
    return Ref<T>::adopt(p);
}

}  // namespace

TEST(KNActionInterval, MapsElapsedTimeToClampedProgress) {
    const double eps = kKNActionIntervalMinDuration;
    // In the first row 0.3 is dropped and gives progress 0. Elapsed time is then 0.25, 0.75 and
    // 1.25, and the last is clamped to 1, which also ends the action. In the second row 1.0 / 2
    // gives 0.5 and 1.5 / 2 gives 0.75, so it is not done.
    struct Case {
        double duration;
        std::vector<double> dts;
        std::vector<double> updates;
        bool done;
    } cases[] = {
        {1.0, {0.3, 0.25, 0.5, 0.5}, {0, 0.25, 0.75, 1}, true},  // first dt dropped, last update exactly 1
        {2.0, {1.0, 1.0, 0.5}, {0, 0.5, 0.75}, false},
        {0.5, {0.1, 0.25, 0.25}, {0, 0.5, 1}, true},
        {0.0, {0.5, 0.0, 0.016}, {0, 0, 1}, true},  // zero duration: 1 at the next positive dt
        {0.0, {0.5}, {0}, false},
        {1.0, {0.0, -0.5}, {0, 0}, false},  // below 0 clamps to 0
        {eps, {0.1, eps}, {0, 1}, true},
    };
    for (const auto& c : cases) {
        auto* r = Recorder::make(c.duration);
        auto t = platform::make<Target>();
        r->startWithTarget(t);
        for (double dt : c.dts) r->step(dt);
        // A fatal check, since the loop below would read past the end of a shorter list.
        ASSERT_EQ(r->updates.size(), c.updates.size()) << "duration " << c.duration;
        for (std::size_t i = 0; i < c.updates.size(); ++i)
            EXPECT_DOUBLE_EQ(r->updates[i], c.updates[i]) << "duration " << c.duration << " step " << i;
        EXPECT_EQ(r->isDone(), c.done) << "duration " << c.duration;
    }
}

TEST(KNActionInterval, ZeroDurationIsStoredAsTheSmallestOne) {
    // Only an exact zero is replaced, which keeps the division by the duration defined. A negative
    // duration is stored as given.
    EXPECT_EQ(KNActionInterval::actionWithDuration(0)->duration(), 1.1920928955078125e-07);
    EXPECT_EQ(KNActionInterval::actionWithDuration(-1)->duration(), -1.0);
    EXPECT_EQ(KNActionInterval::actionWithDuration(2.5)->duration(), 2.5);
}

TEST(KNActionInterval, StartingAgainRestartsTheTiming) {
    auto* r = Recorder::make(1.0);
    auto t = platform::make<Target>();
    r->startWithTarget(t);
    r->step(0.1);
    r->step(0.6);
    // The 0.1 was the first tick and does not count, so only the 0.6 remains.
    EXPECT_DOUBLE_EQ(r->elapsed(), 0.6);
    // A new start must also arm the first-tick rule again, not just clear the elapsed time.
    // Otherwise the 0.4 below would give progress 0.4 instead of 0.
    r->startWithTarget(t);
    EXPECT_EQ(r->elapsed(), 0.0);
    r->step(0.4);  // a first tick again
    EXPECT_EQ(r->updates.back(), 0.0);
    EXPECT_FALSE(r->isDone());
}

TEST(KNActionInterval, UnsupportedOperationsAssert) {
    // Made without an initialiser, so that the plain init() can be called inside the check.
    auto plain = platform::make<KNActionInterval>();
    EXPECT_EQ(assertionReason([&] { plain->init(); }), "IntervalActionInit: Init not supported. Use InitWithDuration");
    EXPECT_EQ(assertionReason([&] { (void)KNActionInterval::actionWithDuration(1)->reverse(); }),
              "KNIntervalAction: reverse not implemented.");
}

TEST(KNAction, NewActionsHaveNoTagAndNoTarget) {
    KNAction* a = KNAction::action();
    EXPECT_EQ(a->tag(), -1);
    EXPECT_EQ(a->target(), nullptr);
    EXPECT_EQ(a->originalTarget(), nullptr);
    // The root action has no length of its own and counts as done even before it starts.
    EXPECT_TRUE(a->isDone());
    a->setTag(42);
    const std::string d = a->description();
    // The address differs from run to run, so only the text around it is compared. Searching
    // backwards from position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(d.rfind("<KNAction = 0x", 0), 0u) << d;
    EXPECT_NE(d.find(" | Tag = 42>"), std::string::npos) << d;

    auto t = platform::make<Target>();
    a->startWithTarget(t);
    EXPECT_EQ(a->target(), t.get());
    a->stop();
    EXPECT_EQ(a->target(), nullptr);
    // stop() clears the target only; the original target stays readable afterwards.
    EXPECT_EQ(a->originalTarget(), t.get());
}

TEST(KNAction, CopiesKeepTheTagOnlyWhenTheRootMakesThem) {
    auto t = platform::make<Target>();

    KNAction* root = KNAction::action();
    root->setTag(5);
    root->startWithTarget(t);
    auto rootCopy = adopt(root->copy());
    EXPECT_EQ(rootCopy->retainCount(), 1u);  // a retained copy, not autoreleased
    EXPECT_EQ(rootCopy->className(), "KNAction");
    EXPECT_EQ(rootCopy->tag(), 5);
    // The source is running here, yet its copy belongs to no target until it is started itself.
    EXPECT_EQ(rootCopy->target(), nullptr);

    auto finite = platform::make<KNFiniteTimeAction>(&KNFiniteTimeAction::init);
    finite->setTag(6);
    finite->setDuration(2.0);
    auto finiteCopy = adopt(finite->copy());
    EXPECT_EQ(finiteCopy->tag(), 6);
    EXPECT_EQ(finiteCopy->duration(), 2.0);
    EXPECT_EQ(finite->reverse(), nullptr);

    KNActionInterval* interval = KNActionInterval::actionWithDuration(3.0);
    interval->setTag(7);
    interval->startWithTarget(t);
    // Uses up the first tick, so that the next step really brings the source to 1.0 elapsed. The
    // copy's elapsed time of 0 then shows that progress is not copied.
    interval->step(0);
    interval->step(1.0);
    auto intervalCopy = adopt(interval->copy());
    EXPECT_EQ(intervalCopy->className(), "KNActionInterval");
    EXPECT_EQ(intervalCopy->tag(), -1);
    EXPECT_EQ(intervalCopy->duration(), 3.0);
    EXPECT_EQ(intervalCopy->elapsed(), 0.0);
}

TEST(KNAction, CopyOfASubclassThatCannotCopyItselfAsserts) {
    auto u = platform::make<Uncopyable>([&](Uncopyable& o) { return o.initWithDuration(1); });
    // Adopting inside the lambda would release the copy if one were returned after all. The
    // message names the runtime class, and the suffix check leaves room for text in front of it.
    const std::string reason = assertionReason([&] { adopt(u->copy()); });
    EXPECT_TRUE(reason.ends_with("Uncopyable cannot be copied")) << reason;
}

TEST(KNRepeatForever, CarriesTheOvershootIntoTheNextRound) {
    Recorder* inner = Recorder::make(1.0);
    KNRepeatForever* forever = KNRepeatForever::actionWithAction(inner);
    auto t = platform::make<Target>();
    forever->startWithTarget(t);
    EXPECT_EQ(inner->target(), t.get());

    forever->step(0.016);  // only starts the inner timing
    // The round ends with 0.25 left over. The inner action gets progress 1, is started again,
    // takes a step of 0 as its new first tick, and then the remaining 0.25. Without that step of 0
    // the overshoot itself would be dropped as a first tick.
    forever->step(1.25);
    EXPECT_EQ(inner->updates, (std::vector<double>{0, 1, 0, 0.25}));
    EXPECT_DOUBLE_EQ(inner->elapsed(), 0.25);
    EXPECT_FALSE(forever->isDone());

    // Stopping leaves the inner action alone.
    forever->stop();
    EXPECT_EQ(forever->target(), nullptr);
    EXPECT_EQ(inner->target(), t.get());
}

TEST(KNRepeatForever, NeverLeavesTheManager) {
    auto m = platform::make<KNActionManager>();
    auto t = platform::make<Target>();
    Recorder* inner = Recorder::make(0.5);
    m->addAction(KNRepeatForever::actionWithAction(inner), t, false);
    // The first update only starts the timing. The other nine add 3.6 seconds, which is seven full
    // rounds of 0.5 and part of an eighth, so the inner action ends several times while the
    // wrapper stays.
    for (int i = 0; i < 10; ++i) m->update(0.4);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 1u);
    EXPECT_EQ(inner->target(), t.get());
}

TEST(KNSpeed, ScalesTheStepAndFollowsTheInnerAction) {
    Recorder* inner = Recorder::make(1.0);
    KNSpeed* fast = KNSpeed::actionWithAction(inner, 2.0);
    auto t = platform::make<Target>();
    fast->startWithTarget(t);
    fast->step(0.1);
    // Doubled by the speed, 0.25 reaches the inner action as 0.5. The step before it was the
    // dropped first tick.
    fast->step(0.25);
    EXPECT_DOUBLE_EQ(inner->elapsed(), 0.5);
    // The new speed applies to later steps only: 0.5 * 0.5 adds 0.25 to the 0.5 already elapsed,
    // and the next equal step completes the full second.
    fast->setSpeed(0.5);  // may change while running
    fast->step(0.5);
    EXPECT_DOUBLE_EQ(inner->elapsed(), 0.75);
    EXPECT_FALSE(fast->isDone());
    fast->step(0.5);
    EXPECT_TRUE(fast->isDone());
    EXPECT_EQ(inner->updates.back(), 1.0);

    fast->stop();
    EXPECT_EQ(fast->target(), nullptr);
    // Unlike KNRepeatForever, this wrapper passes stop() on to its inner action.
    EXPECT_EQ(inner->target(), nullptr);
}

TEST(KNSpeed, RunsToTheEndInTheManager) {
    auto m = platform::make<KNActionManager>();
    auto t = platform::make<Target>();
    Recorder* inner = Recorder::make(1.0);
    m->addAction(KNSpeed::actionWithAction(inner, 4.0), t, false);
    m->update(0.1);
    // At speed 4 this is half of the inner second, and the next equal update is the other half.
    // The manager then finds the wrapper done and removes it.
    m->update(0.125);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 1u);
    m->update(0.125);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(t), 0u);
    EXPECT_EQ(inner->updates.back(), 1.0);
    EXPECT_EQ(inner->target(), nullptr);  // stopped through the wrapper
}

TEST(KNAction, WrapperCopiesAreDeepAndStartWithoutATag) {
    Recorder* inner = Recorder::make(1.5);
    KNRepeatForever* forever = KNRepeatForever::actionWithAction(inner);
    forever->setTag(9);
    auto foreverCopy = adopt(forever->copy());
    EXPECT_EQ(foreverCopy->tag(), -1);
    ASSERT_NE(foreverCopy->innerAction(), nullptr);
    // A shared inner action would mix the timing of two running wrappers, so the copy needs one of
    // its own.
    EXPECT_NE(foreverCopy->innerAction(), inner);
    EXPECT_EQ(foreverCopy->innerAction()->duration(), 1.5);
    EXPECT_EQ(foreverCopy->innerAction()->retainCount(), 1u);  // owned by the copy alone

    KNSpeed* speed = KNSpeed::actionWithAction(inner, 3.0);
    speed->setTag(9);
    auto speedCopy = adopt(speed->copy());
    EXPECT_EQ(speedCopy->tag(), -1);
    EXPECT_EQ(speedCopy->speed(), 3.0);
    EXPECT_NE(speedCopy->innerAction(), inner);
    EXPECT_EQ(speedCopy->innerAction()->duration(), 1.5);
}

TEST(KNAction, WrapperReversesWrapTheInnerReverse) {
    Recorder* inner = Recorder::make(1.5);
    KNRepeatForever* back = KNRepeatForever::actionWithAction(inner)->reverse();
    ASSERT_NE(back, nullptr);
    // The cast holds because Recorder's reverse() returns a Recorder.
    EXPECT_TRUE(static_cast<Recorder*>(back->innerAction())->reversed);

    KNSpeed* slowBack = KNSpeed::actionWithAction(inner, 0.5)->reverse();
    EXPECT_EQ(slowBack->speed(), 0.5);
    EXPECT_TRUE(static_cast<Recorder*>(slowBack->innerAction())->reversed);
}

// The follow action -------------------------------------------------------

namespace {
// Half of this size, (240, 160), is the point where the followed node should appear in the tests
// below.
platform::Size screen480x320() { return {480, 320}; }

struct FollowTest : ::testing::Test {
    void SetUp() override { KNFollow::setWindowSizeSource(&screen480x320); }
    // The source is global to KNFollow, so it is taken away again for the test that runs without
    // one.
    void TearDown() override { KNFollow::setWindowSizeSource(nullptr); }
    Ref<Node> layer = platform::make<Node>();
    Ref<Node> hero = platform::make<Node>();
};
}  // namespace

TEST_F(FollowTest, KeepsTheFollowedNodeInTheMiddle) {
    KNFollow* follow = KNFollow::actionWithTarget(hero);
    EXPECT_FALSE(follow->boundarySet());
    hero->pos = {100, 50};
    follow->startWithTarget(layer);
    follow->step(0.016);
    // The layer moves by half the screen minus the followed position: 240 - 100 = 140 and 160 - 50
    // = 110.
    EXPECT_EQ(layer->pos, (Point{140, 110}));
}

TEST_F(FollowTest, ClampsToTheWorldBoundary) {
    // For the 1000 x 600 world at the origin, x may run from 480 - 1000 = -520 to 0 and y from 320
    // - 600 = -280 to 0. Following (100, 50) would give (140, 110), which clamps to (0, 0). A
    // width of 300 leaves no range, so x stays at (480 - 300) / 2 = 90 wherever the node is; a
    // height of 200 gives y = 60 likewise.
    struct Case {
        platform::Rect world;
        Point followed;
        Point expected;
    } cases[] = {
        {{{0, 0}, {1000, 600}}, {100, 50}, {0, 0}},           // near the origin corner
        {{{0, 0}, {1000, 600}}, {600, 400}, {-360, -240}},    // inside: no clamping
        {{{0, 0}, {1000, 600}}, {2000, 1000}, {-520, -280}},  // beyond the far corner
        {{{0, 0}, {300, 600}}, {100, 400}, {90, -240}},       // narrower than the screen: x fixed at the midpoint
        {{{0, 0}, {300, 600}}, {-900, 400}, {90, -240}},
        {{{0, 0}, {1000, 200}}, {600, 0}, {-360, 60}},  // lower than the screen: y fixed
        {{{-100, -50}, {1000, 600}}, {0, 0}, {100, 50}},
    };
    for (const auto& c : cases) {
        KNFollow* follow = KNFollow::actionWithTarget(hero, c.world);
        EXPECT_TRUE(follow->boundarySet());
        hero->pos = c.followed;
        follow->startWithTarget(layer);
        follow->step(0);
        EXPECT_EQ(layer->pos, c.expected)
            << "world at (" << c.world.origin.x << ", " << c.world.origin.y << ") size (" << c.world.size.width << ", "
            << c.world.size.height << ") following (" << c.followed.x << ", " << c.followed.y << ")";
    }
}

TEST_F(FollowTest, AWorldTheSizeOfTheScreenNeverMovesTheTarget) {
    KNFollow* follow = KNFollow::actionWithTarget(hero, {{0, 0}, {480, 320}});
    layer->pos = {7, 7};
    hero->pos = {300, 300};
    follow->startWithTarget(layer);
    follow->step(0.016);
    // Zero calls shows that the position is not even written back, which comparing positions alone
    // could not prove.
    EXPECT_EQ(layer->moves, 0);
    EXPECT_EQ(layer->pos, (Point{7, 7}));
}

TEST_F(FollowTest, IsDoneWhenTheFollowedNodeStopsRunningAndTheManagerThenRemovesIt) {
    auto m = platform::make<KNActionManager>();
    KNFollow* follow = KNFollow::actionWithTarget(hero);
    m->addAction(follow, layer, false);
    m->update(0.016);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(layer), 1u);
    hero->running = false;
    EXPECT_TRUE(follow->isDone());
    // The manager drops its hold when it removes the action, so this one keeps the action alive
    // for reading its target. The release below balances it.
    follow->retain();
    m->update(0.016);
    EXPECT_EQ(m->numberOfRunningActionsInTarget(layer), 0u);
    EXPECT_EQ(follow->target(), nullptr);
    follow->release();
}

TEST_F(FollowTest, ACopyFollowsTheSameNodeWithinTheSameBounds) {
    KNFollow* follow = KNFollow::actionWithTarget(hero, {{0, 0}, {1000, 600}});
    follow->setTag(3);
    // Read after the first action exists, so the one extra reference found below belongs to the
    // copy.
    const auto before = hero->retainCount();
    auto copy = adopt(follow->copy());
    EXPECT_EQ(copy->followedNode(), hero.get());
    EXPECT_EQ(hero->retainCount(), before + 1);  // the copy holds the node too
    EXPECT_EQ(copy->tag(), -1);
    EXPECT_TRUE(copy->boundarySet());

    hero->pos = {2000, 1000};
    auto other = platform::make<Node>();
    copy->startWithTarget(other);
    copy->step(0.016);
    // The centred position would be (-1760, -840); the copied bounds clamp it to (-520, -280).
    EXPECT_EQ(other->pos, (Point{-520, -280}));
    EXPECT_FALSE(copy->isDone());

    copy = nullptr;
    EXPECT_EQ(hero->retainCount(), before);
}

TEST_F(FollowTest, TheFollowedObjectMustBeANode) {
    auto target = platform::make<Target>();
    EXPECT_EQ(assertionReason([&] { KNFollow::actionWithTarget(target); }),
              "KNFollow: the followed object must be a node");
    // The failed creation leaves no reference behind on the object.
    EXPECT_EQ(target->retainCount(), 1u);
}

// With no size source the half screen is (0, 0), so the layer takes the negated position of the
// followed node.
TEST(KNFollow, WithoutAWindowSizeCentresOnTheOrigin) {
    auto layer = platform::make<Node>();
    auto hero = platform::make<Node>();
    hero->pos = {10, 20};
    KNFollow* follow = KNFollow::actionWithTarget(hero);
    follow->startWithTarget(layer);
    follow->step(0);
    EXPECT_EQ(layer->pos, (Point{-10, -20}));
}

}  // namespace kn_action_test_cpp
