// Spline actions: the curve through the control points, moves by others kept
// on top, relative paths and their reverses, and a path of a single point.
#include "knot2d/KNActionCatmullRom.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ActionTestSupport.h"

namespace kn_action_catmull_rom_test_cpp {

using platform::Point;
using platform::Ref;

namespace {

// The callers keep no reference to the array, so an autorelease pool must be open: the fixture has
// one, and the plain TESTs open their own.
KNPointArray* pointsOf(std::initializer_list<Point> points) {
    KNPointArray* a = KNPointArray::arrayWithCapacity(points.size());
    for (const Point& p : points) a->addControlPoint(p);
    return a;
}

void expectPoint(const Point& got, const Point& want) {
    EXPECT_NEAR(got.x, want.x, 1e-9);
    EXPECT_NEAR(got.y, want.y, 1e-9);
}

class KNSplineTest : public knaction_test::ManagerTest {};

TEST(KNPointArray, ClampsReadsAndReversesAndCopies) {
    platform::AutoreleasePool pool;
    KNPointArray* a = pointsOf({{1, 1}, {2, 2}, {3, 3}});
    // Reads outside the range give the nearest end: -4 the first point, 9 the last.
    EXPECT_EQ(a->getControlPointAtIndex(-4), (Point{1, 1}));
    EXPECT_EQ(a->getControlPointAtIndex(9), (Point{3, 3}));
    // The insert makes four points, so index 3 is then {3, 3}, which becomes {5, 5}, and index 1
    // is {1, 1}, which is removed.
    a->insertControlPoint({0, 0}, 0);
    a->replaceControlPoint({5, 5}, 3);
    a->removeControlPointAtIndex(1);
    EXPECT_EQ(a->controlPoints(), (std::vector<Point>{{0, 0}, {2, 2}, {5, 5}}));
    // reverse leaves the array itself in its order, while reverseInline below turns it round in
    // place. The copy taken between them keeps the old order, so it has points of its own.
    EXPECT_EQ(a->reverse()->controlPoints(), (std::vector<Point>{{5, 5}, {2, 2}, {0, 0}}));
    auto copy = Ref<KNPointArray>::adopt(a->copy());
    a->reverseInline();
    EXPECT_EQ(a->controlPoints(), (std::vector<Point>{{5, 5}, {2, 2}, {0, 0}}));
    EXPECT_EQ(copy->controlPoints(), (std::vector<Point>{{0, 0}, {2, 2}, {5, 5}}));
    // Three points are left, so index 3 is one past the end. Removal asserts there, where a read
    // would clamp.
    EXPECT_EQ(knot_test::assertionReason([&] { a->removeControlPointAtIndex(3); }), "Invalid index. Out of bounds");
}

// Tension 0.5: s = 0.25. With three points and t = 0.25 the first segment at
// u = 0.5, whose P0 is the first point again: b0 = 0.25 x (-0.125 + 0.5 - 0.5)
// = -0.03125, b1 = 0.25 x 0.125 + 0.5 = 0.53125, b2 = 0.25 x 0.125 + 0.5 =
// 0.53125, b3 = 0.25 x -0.125 = -0.03125.
TEST_F(KNSplineTest, CatmullRomPassesThroughItsPoints) {
    KNCatmullRomTo* spline = KNCatmullRomTo::actionWithDuration(2, pointsOf({{0, 0}, {100, 0}, {100, 100}}));
    EXPECT_EQ(spline->tension(), 0.5);
    spline->startWithTarget(node);
    spline->update(0);
    expectPoint(node->position(), {0, 0});
    spline->update(0.25);
    // This comes to {50, -3.125}: the curve dips below the first segment because the next point
    // pulls its end upwards.
    expectPoint(node->position(), {-0.03125 * 0 + 0.53125 * 0 + 0.53125 * 100 - 0.03125 * 100, -0.03125 * 100});
    // Two segments share the time equally, so t = 0.5 falls exactly on the middle point.
    spline->update(0.5);
    expectPoint(node->position(), {100, 0});
    spline->update(1);
    expectPoint(node->position(), {100, 100});

    // The reverse runs the points backwards; the copy shares them.
    KNCatmullRomTo* back = spline->reverse();
    EXPECT_EQ(back->points()->controlPoints(), (std::vector<Point>{{100, 100}, {100, 0}, {0, 0}}));
    auto copy = Ref<KNCatmullRomTo>::adopt(spline->copy());
    EXPECT_EQ(copy->points(), spline->points());
    EXPECT_EQ(copy->tension(), 0.5);
}

TEST_F(KNSplineTest, ACardinalSplineOfTensionOneRunsStraightBetweenPoints) {
    KNCardinalSplineTo* spline = KNCardinalSplineTo::actionWithDuration(1, pointsOf({{0, 0}, {10, 0}, {10, 20}}), 1);
    spline->startWithTarget(node);
    spline->update(0.25);  // s = 0: the Hermite blend of P1 and P2 alone, 0.5 each
    expectPoint(node->position(), {5, 0});
    // The second segment at u = 0.5, halfway between {10, 0} and {10, 20}.
    spline->update(0.75);
    expectPoint(node->position(), {10, 10});
}

TEST_F(KNSplineTest, MovesByOthersStayOnTopOfTheCurve) {
    node->runAction(KNCatmullRomTo::actionWithDuration(1, pointsOf({{0, 0}, {100, 0}, {100, 100}})));
    frame(0);
    frame(0.5);
    expectPoint(node->position(), {100, 0});
    // Something other than the spline moves the node between two frames. The next frame must keep
    // that offset, ending at 100 + 10 in x instead of snapping back to the curve.
    node->setPosition(node->position() + Point{10, 0});
    frame(0.5);
    expectPoint(node->position(), {110, 100});
}

TEST_F(KNSplineTest, ARelativeSplineStartsWhereTheNodeIsAndItsReverseComesBack) {
    node->setPosition(Point{50, 50});
    // The checks below fall on control points, which the curve meets at any tension, so they don't
    // depend on the 0 given here.
    KNCardinalSplineBy* path = KNCardinalSplineBy::actionWithDuration(1, pointsOf({{0, 0}, {100, 0}, {100, 100}}), 0);
    KNCardinalSplineBy* back = path->reverse();
    // The steps between points are taken backwards and negated, then summed from the origin: {100,
    // 0} and {0, 100} become {0, -100} and {-100, 0}. The result is again relative, so it can
    // start wherever the forward path ended.
    EXPECT_EQ(back->points()->controlPoints(), (std::vector<Point>{{0, 0}, {0, -100}, {-100, -100}}));
    // The sequence lasts two seconds, one for each path, so every frame of 0.5 covers one segment.
    node->runAction(KNSequence::actions(path, back));
    frame(0);
    frame(0.5);
    expectPoint(node->position(), {150, 50});
    frame(0.5);
    expectPoint(node->position(), {150, 150});
    frame(0.5);
    expectPoint(node->position(), {150, 50});
    frame(0.5);
    expectPoint(node->position(), {50, 50});

    KNCatmullRomBy* catmull = KNCatmullRomBy::actionWithDuration(1, pointsOf({{0, 0}, {10, 0}}));
    EXPECT_EQ(catmull->reverse()->points()->controlPoints(), (std::vector<Point>{{0, 0}, {-10, 0}}));
    // copy hands over a reference that the caller owns, so adopt releases it once the expression
    // ends. The cast checks that the copy is still a KNCatmullRomBy and not just its base.
    EXPECT_NE(dynamic_cast<KNCatmullRomBy*>(Ref<KNCatmullRomBy>::adopt(catmull->copy()).get()), nullptr);
}

// One control point is a path that stays on it, not a division by zero.
TEST_F(KNSplineTest, APathOfOnePointHoldsTheNodeOnIt) {
    // The node starts away from the control point, so the checks show that the action moved it
    // there.
    node->setPosition(Point{3, 4});
    node->runAction(KNCatmullRomTo::actionWithDuration(1, pointsOf({{20, 30}})));
    frame(0);
    // Each pass checks before it steps, at 0, 0.25, 0.5, 0.75 and 1 second. The fifth step goes
    // past the duration, and by then the manager must have dropped the action.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(std::isnan(node->position().x));
        expectPoint(node->position(), {20, 30});
        frame(0.25);
    }
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
    expectPoint(node->position(), {20, 30});
}

TEST(KNSpline, AnEmptyPathIsRefused) {
    platform::AutoreleasePool pool;
    // The capacity of 4 only reserves room. The array holds no points, and creating the action
    // already asserts, before any target is involved.
    EXPECT_EQ(knot_test::assertionReason(
                  [] { KNCardinalSplineTo::actionWithDuration(1, KNPointArray::arrayWithCapacity(4), 0.5); }),
              "Invalid configuration. It must at least have one control point");
}

}  // namespace

}  // namespace kn_action_catmull_rom_test_cpp
