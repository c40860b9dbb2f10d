/*
 * Checks rectangles and affine transforms against results worked out by hand. Comparisons are
 * exact where a double can hold the result, as with whole numbers and quarter turns, and carry a
 * tolerance where other angles or square roots bring rounding. The transform cases send points
 * through apply, concat and inverted, so a wrong direction or order shows as a wrong point.
 */
#include "platform/foundation/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace geometry_test_cpp {

using namespace platform;

namespace {

void expectNear(Point a, Point b, double eps = 1e-9) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
}

}  // namespace

TEST(Rect, ContainsIsHalfOpenAndReadsNegativeSizes) {
    struct Case {
        Rect r;
        Point p;
        bool inside;
    };
    const Rect r{{10, 20}, {100, 50}};
    // Spans x from 110 - 100 = 10 to 110 and y from 70 - 50 = 20 to 70, so its origin is the far
    // corner and lies outside.
    const Rect flipped{{110, 70}, {-100, -50}};  // the same area
    const Case cases[] = {
        {r, {10, 20}, true},       {r, {109.999, 69.999}, true}, {r, {110, 20}, false},
        {r, {10, 70}, false},      {r, {9.999, 30}, false},      {r, {50, 19.999}, false},
        {flipped, {10, 20}, true}, {flipped, {110, 70}, false},  {Rect{}, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r.toString() + " (" + std::to_string(c.p.x) + ", " + std::to_string(c.p.y) + ")");
        EXPECT_EQ(c.r.contains(c.p), c.inside);
    }
    EXPECT_EQ(flipped.standardized(), r);
    EXPECT_EQ(flipped.minX(), 10);
    EXPECT_EQ(flipped.maxY(), 70);
    EXPECT_EQ(r.center(), (Point{60, 45}));
}

TEST(Rect, IntersectionUnionAndContainment) {
    const Rect a{{0, 0}, {10, 10}};
    const Rect b{{5, 5}, {10, 10}};
    const Rect touching{{10, 0}, {5, 5}};
    EXPECT_EQ(a.intersection(b), (Rect{{5, 5}, {5, 5}}));
    EXPECT_TRUE(a.intersects(b));
    EXPECT_FALSE(a.intersection(touching).has_value());  // a shared edge is no area
    EXPECT_FALSE(a.intersects(touching));
    EXPECT_EQ(a.unionWith(b), (Rect{{0, 0}, {15, 15}}));
    EXPECT_EQ(a.unionWith(Rect{{100, 100}, {0, 0}}), a);  // empty operands are ignored
    // The inner rectangle ends at 2 + 8 = 10, on the outer edge: a rectangle may reach it, though
    // a point there is outside.
    EXPECT_TRUE(a.contains(Rect{{2, 2}, {8, 8}}));
    EXPECT_FALSE(a.contains(b));
    // The inset is taken from both sides: 10 - 2 * 2 = 6 wide and 10 - 2 * 3 = 4 high.
    EXPECT_EQ(a.insetBy(2, 3), (Rect{{2, 3}, {6, 4}}));
    EXPECT_EQ(a.offsetBy(-1, 4), (Rect{{-1, 4}, {10, 10}}));
    EXPECT_TRUE((Rect{{3, 3}, {0, 5}}).isEmpty());
}

TEST(AffineTransform, QuarterTurnsAreExact) {
    struct Case {
        double angle;
        Point in, out;
    };
    // M_PI / 2 is rounded, so std::cos of it is about 6e-17 and not 0; the exact comparison needs
    // the rotation to hold true zeros and ones.
    const Case cases[] = {
        {M_PI / 2, {1, 0}, {0, 1}},   {M_PI / 2, {0, 1}, {-1, 0}},     {M_PI, {3, 4}, {-3, -4}},
        {-M_PI / 2, {1, 0}, {0, -1}}, {3 * M_PI / 2, {2, 5}, {5, -2}}, {2 * M_PI, {7, 8}, {7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        Point p = AffineTransform::makeRotation(c.angle).apply(c.in);
        EXPECT_EQ(p, c.out);  // exact, not merely close
    }
    // Other angles are left as they are.
    AffineTransform t = AffineTransform::makeRotation(M_PI / 6);
    EXPECT_DOUBLE_EQ(t.a, std::cos(M_PI / 6));
    EXPECT_DOUBLE_EQ(t.b, 0.5);
}

TEST(AffineTransform, ConcatAppliesTheReceiverFirst) {
    auto move = AffineTransform::makeTranslation(10, 0);
    auto turn = AffineTransform::makeRotation(M_PI / 2);
    // Move, then turn: (1, 0) -> (11, 0) -> (0, 11).
    EXPECT_EQ(move.concat(turn).apply(Point{1, 0}), (Point{0, 11}));
    // Turn, then move: (1, 0) -> (0, 1) -> (10, 1).
    EXPECT_EQ(turn.concat(move).apply(Point{1, 0}), (Point{10, 1}));
    EXPECT_TRUE(AffineTransform::identity().concat(AffineTransform::identity()).isIdentity());
}

TEST(AffineTransform, InverseUndoesAndSingularHasNone) {
    auto t = AffineTransform::makeScale(2, 3)
                 .concat(AffineTransform::makeRotation(0.7))
                 .concat(AffineTransform::makeTranslation(-5, 9));
    auto inv = t.inverted();
    ASSERT_TRUE(inv.has_value());
    for (Point p : {Point{0, 0}, Point{1, 2}, Point{-40, 17.5}}) expectNear(inv->apply(t.apply(p)), p);
    // A zero scale flattens every x to 0, so the determinant is 0 * 1 = 0 and nothing can bring x
    // back.
    EXPECT_FALSE(AffineTransform::makeScale(0, 1).inverted().has_value());
}

TEST(AffineTransform, RectsMapToTheBoxAroundTheirCorners) {
    auto turn = AffineTransform::makeRotation(M_PI / 2);
    // The corner (1024, 0) goes to (0, 1024) and (0, 768) to (-768, 0), so the box starts at x =
    // -768.
    EXPECT_EQ(turn.apply(Rect{{0, 0}, {1024, 768}}), (Rect{{-768, 0}, {768, 1024}}));
    // A size is turned as a vector and keeps its signs, so the width is -768 here, where the
    // rectangle above gives 768.
    EXPECT_EQ(turn.apply(Size{1024, 768}), (Size{0 * 1024 - 768, 1024}));
    auto quarterEighth = AffineTransform::makeRotation(M_PI / 4);
    Rect box = quarterEighth.apply(Rect{{-1, -1}, {2, 2}});
    EXPECT_NEAR(box.width(), 2 * std::sqrt(2.0), 1e-12);
}

}  // namespace geometry_test_cpp
