// The actions that place their node: every one at t = 0, a middle time and
// t = 1, and its reverse from where it ended, against values worked out by
// hand; then the behaviours that a table cannot show.
#include <gtest/gtest.h>

#include "ActionTestSupport.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"

namespace kn_action_interval_motion_test_cpp {

using knaction_test::ActionRow;
using platform::Point;
using platform::Ref;

namespace {

// The four readers return a property pair as doubles, the x value first, so that one row type can
// compare any of these properties with plain number lists.
std::vector<double> position(KNNodeRGBA* n) { return {n->position().x, n->position().y}; }
std::vector<double> rotation(KNNodeRGBA* n) { return {n->rotationX(), n->rotationY()}; }
std::vector<double> scale(KNNodeRGBA* n) { return {n->scaleX(), n->scaleY()}; }
std::vector<double> skew(KNNodeRGBA* n) { return {n->skewX(), n->skewY()}; }

// The point is captured by value, so the returned setter stays valid after this call has ended.
auto at(Point p) {
    return [p](KNNodeRGBA* n) { n->setPosition(p); };
}

TEST(KNIntervalActions, PlacementAtStartMiddleAndEndAndReversed) {
    // A row gives, in order: the name, the node's setup, a factory for the action, the reader, the
    // middle time, the values at t = 0, at the middle time and at t = 1, and the same three for
    // the reverse. Rows with an empty last list give no values for a reverse. The middle time is a
    // fraction of the duration, not seconds, and the reverse counts it from its own start.
    const std::vector<ActionRow> rows = {
        {"MoveBy",
         at({10, 20}),
         [] {
             // The duration of 2 has no part in the expected values: at t = 0.25 the change is a
             // quarter of (100, -40), so (10, 20) becomes (35, 10).
             return KNMoveBy::actionWithDuration(2, {100, -40});
         },
         position,
         0.25,
         {{10, 20}, {35, 10}, {110, -20}},
         {{110, -20}, {85, -10}, {10, 20}}},
        // The reverse moves back by the change computed at the start.
        {"MoveTo",
         at({10, 20}),
         [] {
             return KNMoveTo::actionWithDuration(1, {50, 60});
         },
         position,
         0.5,
         {{10, 20}, {30, 40}, {50, 60}},
         {{50, 60}, {30, 40}, {10, 20}}},
        {"RotateBy",
         [](KNNodeRGBA* n) { n->setRotation(30); },
         [] { return KNRotateBy::actionWithDuration(1, 90, 45); },
         rotation,
         0.5,
         {{30, 30}, {75, 52.5}, {120, 75}},
         {{120, 75}, {75, 52.5}, {30, 30}}},
        // 350 to 10 turns +20 the short way (and ends at 370, the same angle).
        {"RotateTo short way",
         [](KNNodeRGBA* n) { n->setRotation(350); },
         [] { return KNRotateTo::actionWithDuration(1, 10); },
         rotation,
         0.5,
         {{350, 350}, {360, 360}, {370, 370}},
         {}},
        // -350 is already 10: the difference 360 becomes no turn at all.
        {"RotateTo same angle",
         [](KNNodeRGBA* n) { n->setRotation(-350); },
         [] { return KNRotateTo::actionWithDuration(1, 10); },
         rotation,
         0.5,
         {{-350, -350}, {-350, -350}, {-350, -350}},
         {}},
        {"RotateTo X and Y",
         [](KNNodeRGBA* n) { n->setRotationX(100); },
         [] { return KNRotateTo::actionWithDuration(1, -80, 90); },
         rotation,
         0.25,
         {{100, 0}, {55, 22.5}, {-80, 90}},
         {}},
        {"ScaleTo",
         [](KNNodeRGBA* n) { n->setScaleY(2); },
         [] { return KNScaleTo::actionWithDuration(1, 3, 0.5); },
         scale,
         0.5,
         {{1, 2}, {2, 1.25}, {3, 0.5}},
         {}},
        {"ScaleBy",
         [](KNNodeRGBA* n) {
             // The factors multiply the starting scale, giving 1.5 * 2 = 3 and 0.5 * 4 = 2. The
             // way there is linear, so the middle is the mean of start and end: 2.25 and 1.25. The
             // reverse divides by the same factors and passes the same middle.
             n->setScaleX(1.5f);
             n->setScaleY(0.5f);
         },
         [] { return KNScaleBy::actionWithDuration(1, 2, 4); },
         scale,
         0.5,
         {{1.5, 0.5}, {2.25, 1.25}, {3, 2}},
         {{3, 2}, {2.25, 1.25}, {1.5, 0.5}}},
        // Both axes start reduced modulo 180: 200 is 20, and 20 goes to 10.
        {"SkewTo",
         [](KNNodeRGBA* n) {
             n->setSkewX(200);
             n->setSkewY(200);
         },
         [] { return KNSkewTo::actionWithDuration(1, 10, 10); },
         skew,
         0.5,
         {{20, 20}, {15, 15}, {10, 10}},
         {}},
        // The short way modulo 180: -170 shears as 190 does, 20 away from 170.
        {"SkewTo short way",
         [](KNNodeRGBA* n) {
             n->setSkewX(-170);
             n->setSkewY(-170);
         },
         [] { return KNSkewTo::actionWithDuration(1, 170, 170); },
         skew,
         0.5,
         {{190, 190}, {180, 180}, {170, 170}},
         {}},
        // From 170 to 10 through the flat shear (0, as 180), not through 90.
        {"SkewTo through 180",
         [](KNNodeRGBA* n) {
             // The start is shifted by 180, not the target: 170 becomes -10 and climbs 20 to reach
             // 10, while 10 becomes 190 and falls 20 to reach 170. Shear repeats every 180
             // degrees, so the node looks the same after the shift.
             n->setSkewX(170);
             n->setSkewY(10);
         },
         [] { return KNSkewTo::actionWithDuration(1, 10, 170); },
         skew,
         0.5,
         {{-10, 190}, {0, 180}, {10, 170}},
         {}},
        {"SkewBy",
         [](KNNodeRGBA* n) {
             // The two axes change independently and may differ in sign: halfway, 5 + 10 = 15 and
             // 5 - 5 = 0.
             n->setSkewX(5);
             n->setSkewY(5);
         },
         [] { return KNSkewBy::actionWithDuration(1, 20, -10); },
         skew,
         0.5,
         {{5, 5}, {15, 0}, {25, -5}},
         {{25, -5}, {15, 0}, {5, 5}}},
        // 3 jumps of 50 over a rise of 30: at t = 1/6 the top of the first jump.
        {"JumpBy",
         at({0, 0}),
         [] {
             // At t = 1/6 the height is the full 50 plus a sixth of the rise, 5, which makes 55.
             // The reverse negates the offset but still jumps upwards: 30 - 5 + 50 = 75.
             return KNJumpBy::actionWithDuration(3, {90, 30}, 50, 3);
         },
         position,
         1.0 / 6,
         {{0, 0}, {15, 55}, {90, 30}},
         {{90, 30}, {75, 75}, {0, 0}}},
        {"JumpTo",
         at({40, 10}),
         [] {
             // The offset is (60, -10), worked out from where the node starts. At t = 0.25 the
             // first of two jumps is at its top: y = 10 - 2.5 + 20 = 27.5. On the way back it is 0
             // + 2.5 + 20 = 22.5.
             return KNJumpTo::actionWithDuration(1, {100, 0}, 20, 2);
         },
         position,
         0.25,
         {{40, 10}, {55, 27.5}, {100, 0}},
         {{100, 0}, {85, 22.5}, {40, 10}}},
        {"BezierBy",
         at({10, 10}),
         [] {
             // The first point is the end and the other two are the control points, all relative
             // to the start. At t = 0.5 the weights are 1/8, 3/8, 3/8 and 1/8, so the offset is
             // (37.5 + 12.5, 37.5 + 37.5) = (50, 75).
             return KNBezierBy::actionWithDuration(1, knBezierConfig{{100, 0}, {0, 100}, {100, 100}});
         },
         position,
         0.5,
         {{10, 10}, {60, 85}, {110, 10}},
         {{110, 10}, {60, 85}, {10, 10}}},
        {"BezierTo",
         at({0, 0}),
         [] {
             // Here the points are absolute. The first is again the end, and the control points
             // pull to opposite sides, so the middle falls on the straight line at (50, 50).
             return KNBezierTo::actionWithDuration(1, knBezierConfig{{100, 100}, {0, 100}, {100, 0}});
         },
         position,
         0.5,
         {{0, 0}, {50, 50}, {100, 100}},
         {{100, 100}, {50, 50}, {0, 0}}},
        {"DelayTime",
         at({1, 2}),
         [] { return KNDelayTime::actionWithDuration(1); },
         position,
         0.5,
         {{1, 2}, {1, 2}, {1, 2}},
         {{1, 2}, {1, 2}, {1, 2}}},
        // From the end back to the start; its reverse is the move itself.
        {"ReverseTime",
         at({0, 0}),
         [] {
             // The inner move is driven at 1 - t, so t = 0 puts the node at the far end at once
             // and t = 0.25 puts the move at 0.75.
             return KNReverseTime::actionWithAction(KNMoveBy::actionWithDuration(1, {100, 0}));
         },
         position,
         0.25,
         {{100, 0}, {75, 0}, {0, 0}},
         {{0, 0}, {25, 0}, {100, 0}}},
    };
    knaction_test::runActionTable(rows);
}

class KNMotionTest : public knaction_test::ManagerTest {};

TEST_F(KNMotionTest, MovesOnOneNodeAddUp) {
    node->runAction(KNMoveBy::actionWithDuration(1, {100, 0}));
    node->runAction(KNMoveBy::actionWithDuration(1, {0, 100}));
    // The first tick runs an action at t = 0 whatever its delta, so a zero frame is spent on it.
    // The two frames of 0.5 then make up the whole duration.
    frame(0);
    frame(0.5);
    // Each move adds its own change to what the other has done. If each set the position from its
    // own start, the later one would win and x would stay at 0.
    EXPECT_EQ(node->position(), (Point{50, 50}));
    frame(0.5);
    EXPECT_EQ(node->position(), (Point{100, 100}));
}

TEST_F(KNMotionTest, AMoveToShiftedByTheGameKeepsItsChange) {
    node->runAction(KNMoveTo::actionWithDuration(1, {100, 0}));
    frame(0);
    frame(0.5);
    EXPECT_EQ(node->position(), (Point{50, 0}));
    // The position is changed from outside while the move runs. The move keeps its change of (100,
    // 0) and carries the shift of 30 along, so it ends at (100, 30) and not at its stated
    // destination.
    node->setPosition(Point{50, 30});
    frame(0.5);
    EXPECT_EQ(node->position(), (Point{100, 30}));
}

TEST_F(KNMotionTest, JumpsRiseToTheirHeightInTheMiddleOfEachJump) {
    KNJumpBy* jump = KNJumpBy::actionWithDuration(3, {90, 0}, 50, 3);
    jump->startWithTarget(node);
    // The jumps meet the ground at multiples of 1/3, and with no rise in the offset y is 0 there.
    for (double t : {0.0, 1.0 / 3, 2.0 / 3, 1.0}) {
        jump->update(t);
        EXPECT_NEAR(node->position().y, 0, 1e-4) << t;
    }
    // These are the middles of the three jumps. Sixths have no exact binary value, hence the
    // tolerances.
    for (double t : {1.0 / 6, 0.5, 5.0 / 6}) {
        jump->update(t);
        EXPECT_NEAR(node->position().y, 50, 1e-4) << t;
        EXPECT_NEAR(node->position().x, 90 * t, 1e-9) << t;
    }
}

TEST_F(KNMotionTest, AnAbsoluteJumpRepeatedLandsOnItsDestinationEachTime) {
    // Each round jumps to (60, 0), notes where it landed and starts elsewhere.
    std::vector<Point> landings;
    // The block below captures this pointer and the list by reference, so the frames that call it
    // must run before this function returns.
    KNNode* n = node;
    // KNPlace makes the second round start at (0, 40), so the jump has to work out its offset anew
    // on each start. Reusing the first round's (60, 0) would land it at (60, 40).
    node->runAction(KNRepeat::actionWithAction(
        KNSequence::actions(KNJumpTo::actionWithDuration(0.5, {60, 0}, 10, 1),
                            KNCallBlock::actionWithBlock([&] { landings.push_back(n->position()); }),
                            KNPlace::actionWithPosition({0, 40})),
        2));
    frame(0);
    // Two rounds of 0.5 need 1.0 in all; 1.2 leaves room for the rounding of added tenths.
    frames(12, 0.1);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
    ASSERT_EQ(landings.size(), 2u);
    for (const Point& p : landings) EXPECT_EQ(p, (Point{60, 0}));
}

TEST_F(KNMotionTest, ASkewByCopiedAfterItRanKeepsItsAmounts) {
    node->setSkewX(10);
    KNSkewBy* skew = KNSkewBy::actionWithDuration(1, 20, 30);
    skew->startWithTarget(node);
    skew->update(1);
    // The copy is taken after a start and a full run, when any working values inside the action
    // have been set. It must still carry 20 and 30: the first run leaves the skew at (30, 30), the
    // second at (50, 60).
    Ref<KNSkewBy> copy = Ref<KNSkewBy>::adopt(skew->copy());
    copy->startWithTarget(node);
    copy->update(1);
    EXPECT_FLOAT_EQ(node->skewX(), 50);
    EXPECT_FLOAT_EQ(node->skewY(), 60);
}

TEST(KNMotion, ActionsOnTheWrongKindOfTargetAssert) {
    platform::AutoreleasePool pool;
    // An object that is not a node can still be passed, since startWithTarget accepts it; the kind
    // of target is checked at run time, when the action starts.
    struct NotANode : platform::Object {};
    Ref<NotANode> thing = platform::make<NotANode>();
    const std::string reason = knot_test::assertionReason([&] {
        KNMoveBy::actionWithDuration(1, {1, 1})->startWithTarget(thing);
    });
    EXPECT_NE(reason.find("KNMoveBy runs on a KNNode"), std::string::npos) << reason;
}

}  // namespace

}  // namespace kn_action_interval_motion_test_cpp
