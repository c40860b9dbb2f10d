// The tween drives a numeric property by name through the property table.
#include "knot2d/KNActionTween.h"

#include <gtest/gtest.h>

#include "ActionTestSupport.h"
#include "knot2d/KNProgressTimer.h"
#include "knot2d/KNPropertyTable.h"

namespace kn_action_tween_test_cpp {

using platform::Ref;

namespace {

class KNTweenTest : public knaction_test::ManagerTest {};

TEST_F(KNTweenTest, SetsTheNamedPropertyAndEndsExactlyOnTheTarget) {
    // Both ends are given, so the tween sets 10 at t = 0 whatever scale the node had before.
    KNActionTween* tween = KNActionTween::actionWithDuration(1, "scaleX", 10, 20);
    tween->startWithTarget(node);
    tween->update(0);
    EXPECT_FLOAT_EQ(node->scaleX(), 10);
    tween->update(0.5);
    EXPECT_FLOAT_EQ(node->scaleX(), 15);
    tween->update(1);
    // The last value is compared exactly: at t = 1 the property must hold the target itself, free
    // of rounding.
    EXPECT_EQ(node->scaleX(), 20.0f);
    EXPECT_FLOAT_EQ(node->scaleY(), 1);

    KNActionTween* back = tween->reverse();
    EXPECT_EQ(back->key(), "scaleX");
    back->startWithTarget(node);
    // The reverse runs from 20 to 10, so a quarter of the way is 17.5.
    back->update(0.25);
    EXPECT_FLOAT_EQ(node->scaleX(), 17.5);
    auto copy = Ref<KNActionTween>::adopt(tween->copy());
    EXPECT_EQ(copy->key(), "scaleX");
}

TEST_F(KNTweenTest, EveryEngineKeyReachesItsProperty) {
    struct Case {
        const char* key;
        float value;
        std::function<double(KNNodeRGBA*)> read;
    } cases[] = {
        {"rotation", 30, [](KNNodeRGBA* n) { return n->rotation(); }},
        {"rotationX", 31, [](KNNodeRGBA* n) { return n->rotationX(); }},
        {"rotationY", 32, [](KNNodeRGBA* n) { return n->rotationY(); }},
        {"scale", 2, [](KNNodeRGBA* n) { return n->scale(); }},
        {"scaleY", 3, [](KNNodeRGBA* n) { return n->scaleY(); }},
        {"skewX", 4, [](KNNodeRGBA* n) { return n->skewX(); }},
        {"skewY", 5, [](KNNodeRGBA* n) { return n->skewY(); }},
        {"vertexZ", 6, [](KNNodeRGBA* n) { return n->vertexZ(); }},
        {"zOrder", 7.9f, [](KNNodeRGBA* n) { return double(n->zOrder()); }},
        {"opacity", 128.6f, [](KNNodeRGBA* n) { return double(n->opacity()); }},
        {"opacity", 300, [](KNNodeRGBA* n) { return double(n->opacity()); }},
    };
    // Paired with the cases by index, so both lists must change together. Fractions are cut off
    // and not rounded for the integer properties, 7.9 to 7 and 128.6 to 128, and an opacity of 300
    // is held at 255.
    const double expected[] = {30, 31, 32, 2, 3, 4, 5, 6, 7, 128, 255};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].key);
        // With a duration of 0 the tween still needs two frames: the first tick at the start
        // value, then one that ends it on the target.
        node->runAction(KNActionTween::actionWithDuration(0, cases[i].key, 0, cases[i].value));
        frame(0);
        frame(0.1);
        EXPECT_DOUBLE_EQ(cases[i].read(node), expected[i]);
        // The value is read back through the table as well, so the getter registered under the key
        // is tested along with the setter.
        EXPECT_DOUBLE_EQ(KNPropertyTable::shared().value(*node, cases[i].key), expected[i]);
    }
    Ref<KNProgressTimer> timer = platform::make<KNProgressTimer>([](KNProgressTimer& t) { return t.init(); });
    KNActionTween* tween = KNActionTween::actionWithDuration(1, "percentage", 0, 80);
    tween->startWithTarget(timer);
    tween->update(0.5);
    EXPECT_FLOAT_EQ(timer->percentage(), 40);
}

TEST_F(KNTweenTest, AnUnknownKeyIsRefusedWithItsName) {
    const std::string reason = knot_test::assertionReason(
        [&] { KNActionTween::actionWithDuration(1, "wobble", 0, 1)->startWithTarget(node); });
    // The message puts the key in quotes, which tells the reader which name was wrong.
    EXPECT_NE(reason.find("'wobble'"), std::string::npos) << reason;
    // A key of another class is unknown here too.
    EXPECT_NE(knot_test::assertionReason(
                  [&] { KNActionTween::actionWithDuration(1, "percentage", 0, 1)->startWithTarget(node); }),
              "");
    struct NotANode : platform::Object {};
    auto thing = platform::make<NotANode>();
    // The table itself refuses an object that is not a node, also when no tween is involved.
    EXPECT_NE(knot_test::assertionReason([&] { KNPropertyTable::shared().setValue(*thing, "opacity", 1); }), "");
}

// A game class adds its own property; the table finds it on that class only.
TEST_F(KNTweenTest, AClassMayAddItsOwnProperty) {
    class Balloon : public KNNodeRGBA {
    public:
        float air() const { return _air; }
        void setAir(float air) { _air = air; }
        float _air = 0;
    };
    // A table of its own keeps the new key out of the shared one, which other tests use.
    KNPropertyTable table;
    // The member pointers name the class the property belongs to, which lets the table tell a
    // Balloon from other nodes.
    table.add("air", &Balloon::air, &Balloon::setAir);
    auto balloon = platform::make<Balloon>([](Balloon& b) { return b.init(); });
    table.setValue(*balloon, "air", 0.75);
    EXPECT_FLOAT_EQ(balloon->air(), 0.75f);
    // Looking up a key that the object's class lacks gives null, while setting such a key asserts.
    EXPECT_EQ(table.find(*node, "air"), nullptr);
}

}  // namespace

}  // namespace kn_action_tween_test_cpp
