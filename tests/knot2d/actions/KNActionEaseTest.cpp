// Every ease curve at fixed points against values worked out by hand from its
// formula, and what copies and reverses of eases keep.
#include "knot2d/KNActionEase.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "ActionTestSupport.h"

namespace kn_action_ease_test_cpp {

using knaction_test::Log;
using knaction_test::Probe;
using platform::Ref;

namespace {

// An empty object will do as the target, because the tests read the value last passed to the inner
// Probe and not a change in the target.
struct Target : platform::Object {};

// What an ease passes on at t = 0, 0.25, 0.5, 0.75 and 1.
struct EaseRow {
    const char* name;
    // A factory and not a finished ease, so that each row's ease is built inside the loop, over
    // that row's own Probe and within its own pool.
    std::function<KNActionEase*(KNActionInterval*)> make;
    // Matched by index with times[] in the test body; the two arrays must keep the same length and
    // order.
    double at[5];
};

TEST(KNActionEase, EveryCurveAtFixedPoints) {
    // Only the BackIn row is computed from k. The BackOut and BackInOut rows hold finished
    // numbers, so changing k alone would not move them.
    const double k = 1.70158;
    const EaseRow rows[] = {
        {"plain", [](KNActionInterval* a) { return KNActionEase::actionWithAction(a); }, {0, 0.25, 0.5, 0.75, 1}},
        {"In 2", [](KNActionInterval* a) { return KNEaseIn::actionWithAction(a, 2.0f); }, {0, 0.0625, 0.25, 0.5625, 1}},
        {"Out 2",
         [](KNActionInterval* a) { return KNEaseOut::actionWithAction(a, 2.0f); },
         {0, 0.5, 0.70710678, 0.86602540, 1}},
        {"InOut 2",
         [](KNActionInterval* a) { return KNEaseInOut::actionWithAction(a, 2.0f); },
         {0, 0.125, 0.5, 0.875, 1}},
        // 2^(10 (t - 1)): 2^-7.5, 2^-5, 2^-2.5.
        {"ExponentialIn",
         [](KNActionInterval* a) { return KNEaseExponentialIn::actionWithAction(a); },
         {0, 0.0055242717, 0.03125, 0.17677670, 1}},
        {"ExponentialOut",
         [](KNActionInterval* a) { return KNEaseExponentialOut::actionWithAction(a); },
         {0, 0.82322330, 0.96875, 0.99447573, 1}},
        {"ExponentialInOut",
         [](KNActionInterval* a) { return KNEaseExponentialInOut::actionWithAction(a); },
         {0, 0.015625, 0.5, 0.984375, 1}},
        // t^6; 1 - (t - 1)^6; the halves meet at 2 x 0.5^(1/6).
        {"PolynomialIn",
         [](KNActionInterval* a) { return KNEasePolynomialIn::actionWithAction(a); },
         {0, 0.00024414063, 0.015625, 0.17797852, 1}},
        {"PolynomialOut",
         [](KNActionInterval* a) { return KNEasePolynomialOut::actionWithAction(a); },
         {0, 0.82202148, 0.984375, 0.99975586, 1}},
        {"PolynomialInOut",
         [](KNActionInterval* a) { return KNEasePolynomialInOut::actionWithAction(a); },
         {0, 0.0078125, 0.5, 0.9921875, 1}},
        {"PolynomialIn 3",
         [](KNActionInterval* a) {
             // The order is set after creation because the factory takes only the action and
             // starts at order 6. With order 3 the value at 0.25 is 0.25^3 = 0.015625.
             auto* e = KNEasePolynomialIn::actionWithAction(a);
             e->setPolynomialOrder(3);
             return e;
         },
         {0, 0.015625, 0.125, 0.421875, 1}},
        {"PolynomialOut 3",
         [](KNActionInterval* a) {
             // An odd order changes the sign in the formula: (t - 1)^3 is negative, so the curve
             // is 1 + (t - 1)^3. At 0.25 that is 1 - 0.421875 = 0.578125.
             auto* e = KNEasePolynomialOut::actionWithAction(a);
             e->setPolynomialOrder(3);
             return e;
         },
         {0, 0.578125, 0.875, 0.984375, 1}},
        {"PolynomialInOut 3",
         [](KNActionInterval* a) {
             // The first half is 2^(n - 1) t^n, which for order 3 at 0.25 gives 4 x 0.015625 =
             // 0.0625. The second half mirrors it: 1 - 0.0625 = 0.9375 at 0.75.
             auto* e = KNEasePolynomialInOut::actionWithAction(a);
             e->setPolynomialOrder(3);
             return e;
         },
         {0, 0.0625, 0.5, 0.9375, 1}},
        {"SineIn",
         [](KNActionInterval* a) { return KNEaseSineIn::actionWithAction(a); },
         {0, 0.076120467, 0.29289322, 0.61731657, 1}},
        {"SineOut",
         [](KNActionInterval* a) { return KNEaseSineOut::actionWithAction(a); },
         {0, 0.38268343, 0.70710678, 0.92387953, 1}},
        {"SineInOut",
         [](KNActionInterval* a) { return KNEaseSineInOut::actionWithAction(a); },
         {0, 0.14644661, 0.5, 0.85355339, 1}},
        // Period 0.3: -2^(10 u) sin((u - 0.075) 2 pi / 0.3) with u = t - 1.
        {"ElasticIn",
         [](KNActionInterval* a) { return KNEaseElasticIn::actionWithAction(a); },
         {0, -0.0055242717, -0.015625, 0.088388348, 1}},
        {"ElasticOut",
         [](KNActionInterval* a) { return KNEaseElasticOut::actionWithAction(a); },
         {0, 0.91161165, 1.015625, 1.0055242717, 1}},
        {"ElasticInOut",
         [](KNActionInterval* a) { return KNEaseElasticInOut::actionWithAction(a); },
         {0, -0.0078125, 0.5, 1.0078125, 1}},
        {"BounceIn",
         [](KNActionInterval* a) { return KNEaseBounceIn::actionWithAction(a); },
         {0, 0.02734375, 0.234375, 0.52734375, 1}},
        {"BounceOut",
         [](KNActionInterval* a) { return KNEaseBounceOut::actionWithAction(a); },
         {0, 0.47265625, 0.765625, 0.97265625, 1}},
        {"BounceInOut",
         [](KNActionInterval* a) { return KNEaseBounceInOut::actionWithAction(a); },
         {0, 0.1171875, 0.5, 0.8828125, 1}},
        // t^2 ((k + 1) t - k) with k = 1.70158.
        {"BackIn",
         [](KNActionInterval* a) { return KNEaseBackIn::actionWithAction(a); },
         {0, 0.0625 * (0.25 * (k + 1) - k), 0.25 * (0.5 * (k + 1) - k), 0.5625 * (0.75 * (k + 1) - k), 1}},
        {"BackOut",
         [](KNActionInterval* a) { return KNEaseBackOut::actionWithAction(a); },
         {0, 0.81740969, 1.0876975, 1.0641366, 1}},
        {"BackInOut",
         [](KNActionInterval* a) { return KNEaseBackInOut::actionWithAction(a); },
         {0, -0.099681839, 0.5, 1.0996818, 1}},
    };
    const double times[] = {0, 0.25, 0.5, 0.75, 1};
    for (const EaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        // One pool for each row: the raw pointers from the factories are not released by hand and
        // must stay valid until the end of the iteration. The result of copy() is different, as it
        // carries a count that adopt takes over.
        platform::AutoreleasePool pool;
        Log log;
        // The duration is 2 while the times stop at 1, so the row also shows that update takes
        // progress from 0 to 1 and not elapsed time.
        Probe* inner = Probe::make("inner", 2, &log);
        KNActionEase* ease = row.make(inner);
        EXPECT_EQ(ease->duration(), 2.0);
        EXPECT_EQ(ease->inner(), inner);
        auto target = platform::make<Target>();
        ease->startWithTarget(target);
        for (int i = 0; i < 5; ++i) {
            ease->update(times[i]);
            // The tolerance leaves room for expected values that are written with about eight
            // digits.
            EXPECT_NEAR(inner->last, row.at[i], 2e-6) << "t = " << times[i];
        }
        // A copy is the same curve over a copy of the inner action.
        Ref<KNActionEase> copy = Ref<KNActionEase>::adopt(ease->copy());
        // Catches a copy that comes back as another ease class, such as the plain base, before its
        // values are compared.
        EXPECT_EQ(copy->className(), ease->className());
        auto* innerCopy = dynamic_cast<Probe*>(copy->inner());
        ASSERT_NE(innerCopy, nullptr);
        // With a shared inner action, updates of the copy would overwrite what the original last
        // received.
        EXPECT_NE(innerCopy, inner);
        copy->startWithTarget(target);
        for (int i = 0; i < 5; ++i) {
            copy->update(times[i]);
            EXPECT_NEAR(innerCopy->last, row.at[i], 2e-6) << "copy, t = " << times[i];
        }
        // The copy has already run, so the last log entry has to come from this call: stopping the
        // ease must stop its inner action too.
        ease->stop();
        EXPECT_EQ(log.back(), "inner stop");
    }
}

TEST(KNActionEase, LandmarksOfTheCurves) {
    platform::AutoreleasePool pool;
    Log log;
    auto target = platform::make<Target>();
    // Restarts the ease on every call, so one ease can be sampled at several times in any order.
    // The cast is unchecked: each ease given to it must wrap a Probe.
    auto valueAt = [&](KNActionEase* ease, double t) {
        auto* inner = static_cast<Probe*>(ease->inner());
        ease->startWithTarget(target);
        ease->update(t);
        return inner->last;
    };
    // The back curve goes below 0 near t = 0.42 and overshoots on the way out.
    KNEaseBackIn* backIn = KNEaseBackIn::actionWithAction(Probe::make("a", 1, &log));
    const double low = valueAt(backIn, 0.42);
    // 0.1764 is 0.42^2 and 2.70158 is k + 1, so the expected value is about -0.1000.
    EXPECT_NEAR(low, 0.1764 * (0.42 * 2.70158 - 1.70158), 1e-6);
    // The minimum lies at 2k / (3(k + 1)), about 0.4199, so samples on both sides at 0.40 and 0.44
    // must be higher.
    EXPECT_LT(low, valueAt(backIn, 0.40));
    EXPECT_LT(low, valueAt(backIn, 0.44));
    // The out curve is 1 - in(1 - t), so 0.58 mirrors the low point at 0.42 and gives about
    // 1.1000.
    EXPECT_GT(valueAt(KNEaseBackOut::actionWithAction(Probe::make("o", 1, &log)), 0.58), 1.09);
    // The first landing of the bounce.
    KNEaseBounceOut* bounce = KNEaseBounceOut::actionWithAction(Probe::make("b", 1, &log));
    // The first arc is 7.5625 t^2, and 2.75^2 = 7.5625, so it reaches exactly 1 at t = 1 / 2.75.
    EXPECT_NEAR(valueAt(bounce, 1 / 2.75), 1, 1e-6);
    // Just after 0 the curve is already at 2^-10 = 0.0009765625, while the table expects exactly 0
    // at t = 0. The start is therefore a special case with a small jump.
    EXPECT_NEAR(valueAt(KNEaseExponentialIn::actionWithAction(Probe::make("c", 1, &log)), 1e-9), 0.0009765625, 1e-6);
    // A period of 0 becomes 0.45 in the in-out elastic's own field.
    KNEaseElasticInOut* elastic = KNEaseElasticInOut::actionWithAction(Probe::make("d", 1, &log), 0.0f);
    valueAt(elastic, 0.5);
    // An exact comparison: 0.3f * 1.5f gives this float, which is one step above 0.45f, so writing
    // 0.45f here would fail.
    EXPECT_EQ(elastic->period(), 0.45000002f);
}

TEST(KNActionEase, ReversesSwitchCurveAndKeepTheParameter) {
    platform::AutoreleasePool pool;
    Log log;
    auto probe = [&] { return Probe::make("p", 1, &log); };
    struct Case {
        KNActionInterval* reverse;
        // A reference, since type_info cannot be copied; the objects that typeid refers to last
        // for the whole program.
        const std::type_info& type;
    } cases[] = {
        {KNEaseIn::actionWithAction(probe(), 2.0f)->reverse(), typeid(KNEaseIn)},
        {KNEaseOut::actionWithAction(probe(), 2.0f)->reverse(), typeid(KNEaseOut)},
        {KNEaseInOut::actionWithAction(probe(), 2.0f)->reverse(), typeid(KNEaseInOut)},
        {KNEaseExponentialIn::actionWithAction(probe())->reverse(), typeid(KNEaseExponentialOut)},
        {KNEaseExponentialOut::actionWithAction(probe())->reverse(), typeid(KNEaseExponentialIn)},
        {KNEaseExponentialInOut::actionWithAction(probe())->reverse(), typeid(KNEaseExponentialInOut)},
        {KNEaseSineIn::actionWithAction(probe())->reverse(), typeid(KNEaseSineOut)},
        {KNEaseSineOut::actionWithAction(probe())->reverse(), typeid(KNEaseSineIn)},
        {KNEaseSineInOut::actionWithAction(probe())->reverse(), typeid(KNEaseSineInOut)},
        {KNEaseBounceIn::actionWithAction(probe())->reverse(), typeid(KNEaseBounceOut)},
        {KNEaseBounceOut::actionWithAction(probe())->reverse(), typeid(KNEaseBounceIn)},
        {KNEaseBounceInOut::actionWithAction(probe())->reverse(), typeid(KNEaseBounceInOut)},
        {KNEaseBackIn::actionWithAction(probe())->reverse(), typeid(KNEaseBackOut)},
        {KNEaseBackOut::actionWithAction(probe())->reverse(), typeid(KNEaseBackIn)},
        {KNEaseBackInOut::actionWithAction(probe())->reverse(), typeid(KNEaseBackInOut)},
        {KNEaseElasticIn::actionWithAction(probe(), 0.5f)->reverse(), typeid(KNEaseElasticOut)},
        {KNEaseElasticOut::actionWithAction(probe(), 0.5f)->reverse(), typeid(KNEaseElasticIn)},
        {KNEaseElasticInOut::actionWithAction(probe(), 0.5f)->reverse(), typeid(KNEaseElasticInOut)},
        {KNEasePolynomialIn::actionWithAction(probe())->reverse(), typeid(KNEasePolynomialOut)},
        {KNEasePolynomialOut::actionWithAction(probe())->reverse(), typeid(KNEasePolynomialIn)},
        {KNActionEase::actionWithAction(probe())->reverse(), typeid(KNActionEase)},
    };
    for (const Case& c : cases) {
        // Must come before the typeid below, which throws std::bad_typeid when it is given a
        // dereferenced null pointer.
        ASSERT_NE(c.reverse, nullptr);
        // Compares the exact dynamic class. A dynamic_cast would let any ease pass for the plain
        // KNActionEase row.
        EXPECT_EQ(typeid(*c.reverse), c.type) << c.type.name();
        // Over the inner action's reverse.
        EXPECT_EQ(static_cast<Probe*>(static_cast<KNActionEase*>(c.reverse)->inner())->name, "p'");
    }
    // In and Out keep their class and invert the rate, 1 / 2 = 0.5, whereas InOut keeps its rate
    // of 2.
    EXPECT_FLOAT_EQ(static_cast<KNEaseIn*>(cases[0].reverse)->rate(), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<KNEaseOut*>(cases[1].reverse)->rate(), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<KNEaseInOut*>(cases[2].reverse)->rate(), 2.0f);
    // Rows 15 to 17 are the elastic ones. These checks and the rate checks find their rows by
    // position and cast without a check, so a row inserted higher up means renumbering them.
    for (int i = 15; i < 18; ++i) EXPECT_FLOAT_EQ(static_cast<KNEaseElastic*>(cases[i].reverse)->period(), 0.5f);
}

// The order is the curve: copies and reverses of a polynomial ease keep it.
TEST(KNActionEase, PolynomialOrderSurvivesCopiesAndReverses) {
    platform::AutoreleasePool pool;
    Log log;
    KNEasePolynomialIn* in = KNEasePolynomialIn::actionWithAction(Probe::make("p", 1, &log));
    EXPECT_EQ(in->polynomialOrder(), 6u);
    in->setPolynomialOrder(3);
    auto copy = Ref<KNActionEase>::adopt(in->copy());
    EXPECT_EQ(static_cast<KNEasePolynomial*>(copy.get())->polynomialOrder(), 3u);
    auto* out = dynamic_cast<KNEasePolynomialOut*>(in->reverse());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->polynomialOrder(), 3u);
    KNEasePolynomialInOut* inOut = KNEasePolynomialInOut::actionWithAction(Probe::make("q", 1, &log));
    // 5 differs from the initial 6, so a reverse or copy that fell back to the initial order would
    // be noticed.
    inOut->setPolynomialOrder(5);
    EXPECT_EQ(static_cast<KNEasePolynomial*>(inOut->reverse())->polynomialOrder(), 5u);
    // The temporary Ref owns the copy until the end of the full expression, which keeps the
    // pointer from get() valid for the call.
    EXPECT_EQ(static_cast<KNEasePolynomial*>(Ref<KNActionEase>::adopt(inOut->copy()).get())->polynomialOrder(), 5u);

    // The copy draws the order-3 curve: 0.5^3 at the middle.
    auto target = platform::make<Target>();
    copy->startWithTarget(target);
    copy->update(0.5);
    EXPECT_NEAR(static_cast<Probe*>(copy->inner())->last, 0.125, 1e-7);
}

TEST(KNActionEase, BadArgumentsAssert) {
    platform::AutoreleasePool pool;
    Log log;
    EXPECT_EQ(knot_test::assertionReason([] { KNEaseSineIn::actionWithAction(nullptr); }),
              "Ease: arguments must be non-nil");
    KNEasePolynomialIn* poly = KNEasePolynomialIn::actionWithAction(Probe::make("p", 1, &log));
    // Both values below the limit: 0, and 1 as the largest order that is still refused.
    for (std::uint64_t order : {0u, 1u}) {
        EXPECT_EQ(knot_test::assertionReason([&] { poly->setPolynomialOrder(order); }),
                  "Polynomial order must be greater than 1");
    }
}

class KNEaseManagerTest : public knaction_test::ManagerTest {};

TEST_F(KNEaseManagerTest, AnEasedMoveEndsExactlyWhereTheMoveDoes) {
    node->runAction(KNEaseExponentialInOut::actionWithAction(KNMoveBy::actionWithDuration(1, {100, 0})));
    // The first frame only starts the action and adds no time, so the frames after it add up to
    // the progress: 0.25, then 1.
    frame(0);
    frame(0.25);
    // At a quarter of the time the ease passes on 0.5 x 2^-5 = 0.015625, and 100 times that is
    // 1.5625.
    EXPECT_NEAR(node->position().x, 1.5625, 1e-4);
    frame(0.75);
    // Compared exactly, unlike the middle value: the ease must pass on precisely 1 at the end, or
    // the node would stop slightly off its goal.
    EXPECT_EQ(node->position().x, 100);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
}

}  // namespace

}  // namespace kn_action_ease_test_cpp
