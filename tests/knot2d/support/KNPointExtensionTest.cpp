/*
 * Checks the number and geometry helpers for points: rounding up to powers of two, clamping,
 * lengths, blending, rotation, line crossings and turning a polyline into a ribbon of vertices.
 * Tables of inputs and expected outputs drive many of the tests. Results are compared exactly
 * where narrowing to single precision is part of the contract, and with a tolerance where
 * trigonometry or division rounds. Output variables are often filled with odd values such as 99 or
 * -7 first, which shows whether a function wrote to them.
 */
#include "knot2d/support/KNPointExtension.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kn_point_extension_test_cpp {

using platform::Point;

namespace {

TEST(KNPointExtensionTest, NextPowerOfTwo) {
    struct Case {
        std::uint64_t in, out;
    };
    // Zero stays 0 and a power of two is returned unchanged; anything else goes up, as 1025 does
    // to 2048. The last rows need 64-bit arithmetic: 0x80000001 rounds up to 0x100000000, which
    // does not fit in 32 bits.
    const Case cases[] = {{0, 0},
                          {1, 1},
                          {2, 2},
                          {3, 4},
                          {5, 8},
                          {1024, 1024},
                          {1025, 2048},
                          {0x80000000ull, 0x80000000ull},
                          {0x80000001ull, 0x100000000ull},
                          {0x100000000ull, 0x100000000ull},
                          {0x100000001ull, 0x200000000ull}};
    for (const auto& c : cases) EXPECT_EQ(knNextPowerOfTwo(c.in), c.out) << c.in;
}

TEST(KNPointExtensionTest, ClampFloatOrdersItsBounds) {
    struct Case {
        float value, b1, b2, out;
    };
    // The two bounds may come in either order: -1 gives 0 for both (10, 0) and (0, 10).
    const Case cases[] = {{5, 10, 0, 5},  {-1, 10, 0, 0},  {11, 10, 0, 10}, {5, 0, 10, 5},
                          {-1, 0, 10, 0}, {11, 0, 10, 10}, {3, 3, 3, 3}};
    for (const auto& c : cases) EXPECT_EQ(knClampFloat(c.value, c.b1, c.b2), c.out);

    // Each component sorts its own bounds. The x range is 0 to 10 and the y range 0 to 100,
    // although the y bounds are given high first, so -5 becomes 0 and 50.25 passes.
    const Point p = knPointClamp({-5, 50.25}, {0, 100}, {10, 0});
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 50.25);
    // Components pass through single precision.
    EXPECT_EQ(knPointClamp({0.1, 0.2}, {0, 0}, {1, 1}).x, double(0.1f));
}

TEST(KNPointExtensionTest, LengthNormalizeAndLerpNarrowWhereTheySay) {
    EXPECT_EQ(knPointLength({3, 4}), 5.0);
    const Point v{0.1, 0.7};
    // The squares are summed in double, the sum is narrowed to float and the root is taken in
    // float. Another order can change the last digits, which exact equality would notice.
    EXPECT_EQ(knPointLength(v), double(std::sqrt(float(0.1 * 0.1 + 0.7 * 0.7))));

    const Point n = knPointNormalize({3, 4});
    EXPECT_DOUBLE_EQ(n.x, 0.6);
    EXPECT_DOUBLE_EQ(n.y, 0.8);
    const Point nv = knPointNormalize(v);
    // Normalizing multiplies by the reciprocal of the length. Dividing by the length directly may
    // differ in the last bit.
    EXPECT_EQ(nv.x, 0.1 * (1.0 / knPointLength(v)));

    const Point a{10, 20}, b{30, -20};
    // A quarter of the way from a to b: x is 10 * 0.75 + 30 * 0.25 = 15 and y is 20 * 0.75 - 20 *
    // 0.25 = 10.
    const Point mid = knPointLerp(a, b, 0.25f);
    EXPECT_DOUBLE_EQ(mid.x, 15);
    EXPECT_DOUBLE_EQ(mid.y, 10);
    const float t = 0.3f;
    // With b at the origin and a.x equal to 1, the result is the bare weight of a, which shows
    // that 1 - t is computed in float.
    EXPECT_EQ(knPointLerp({1, 0}, {0, 0}, t).x, double(1.0f - t));
}

TEST(KNPointExtensionTest, RotateByAngle) {
    struct Case {
        Point v, pivot;
        float angle;
        Point out;
    };
    const float half = float(M_PI / 2);
    // Positive angles turn from the x axis towards the y axis. In the second case the offset from
    // the pivot is (1, 0); half a turn makes it (-1, 0), and adding the pivot (1, 1) gives (0, 1).
    const Case cases[] = {
        {{1, 0}, {0, 0}, half, {0, 1}},
        {{2, 1}, {1, 1}, float(M_PI), {0, 1}},
        {{5, 5}, {5, 5}, 1.0f, {5, 5}},
        {{1, 0}, {0, 0}, -half, {0, -1}},
    };
    for (const auto& c : cases) {
        const Point r = knPointRotateByAngle(c.v, c.pivot, c.angle);
        EXPECT_NEAR(r.x, c.out.x, 1e-6);
        EXPECT_NEAR(r.y, c.out.y, 1e-6);
    }
}

// S is the position along A to B and T along C to D, as fractions of those segments. True means
// that the endless lines meet, not that the segments touch.
TEST(KNPointExtensionTest, LineIntersect) {
    struct Case {
        const char* name;
        Point A, B, C, D;
        bool result;
        float S, T;
    };
    // In the second case the lines meet at (3, 0): three times the length of AB from A, so S is 3,
    // and one length of CD before C, so T is -1.
    const Case cases[] = {
        {"crossing", {0, 0}, {10, 0}, {5, -5}, {5, 5}, true, 0.5f, 0.5f},
        {"crossing outside the segments", {0, 0}, {1, 0}, {3, 1}, {3, 2}, true, 3, -1},
        {"parallel, distinct", {0, 0}, {10, 0}, {0, 1}, {10, 1}, false, 0, 0},
        {"same line", {0, 0}, {10, 0}, {20, 0}, {30, 0}, true, 0, 0},
        {"A equals B", {1, 1}, {1, 1}, {0, 0}, {5, 5}, false, 0, 0},
        {"C equals D", {0, 0}, {5, 5}, {2, 2}, {2, 2}, false, 0, 0},
    };
    for (const auto& c : cases) {
        float S = 99, T = 99;
        EXPECT_EQ(knPointLineIntersect(c.A, c.B, c.C, c.D, &S, &T), c.result) << c.name;
        // The zeros in the "same line" row are not compared, since either of the two results may
        // be nonzero there.
        if (c.result && std::string(c.name) != "same line") {
            EXPECT_FLOAT_EQ(S, c.S) << c.name;
            EXPECT_FLOAT_EQ(T, c.T) << c.name;
        }
        // Picks the two rows in which a segment has no length. The function gives up on those
        // before it writes S or T.
        if (std::string(c.name).find("equals") != std::string::npos) {
            EXPECT_EQ(S, 99);  // untouched
            EXPECT_EQ(T, 99);
        }
    }
    // Coincident lines leave S and T undivided, at least one of them 0.
    float S = 99, T = 99;
    ASSERT_TRUE(knPointLineIntersect({0, 0}, {10, 0}, {20, 0}, {30, 0}, &S, &T));
    EXPECT_TRUE(S == 0 || T == 0);
}

TEST(KNPointExtensionTest, VertexSegmentsCross) {
    struct Case {
        const char* name;
        // Four x, y pairs: the two ends of the segment, then two points on the line.
        float v[8];
        bool result;
        float T;
    };
    // T is the fraction along the segment. The slanted one runs from (0, 0) to (4, 4) and meets
    // the line x + y = 2 at (1, 1), so T is 0.25. A crossing at x = 20 on a segment ending at 10
    // still counts, with T equal to 2.
    const Case cases[] = {
        {"middle", {0, 0, 10, 0, 5, -1, 5, 1}, true, 0.5f},
        {"a quarter along a slanted segment", {0, 0, 4, 4, 0, 2, 2, 0}, true, 0.25f},
        {"beyond the end", {0, 0, 10, 0, 20, -1, 20, 1}, true, 2.0f},
        {"parallel", {0, 0, 10, 0, 0, 1, 10, 1}, false, 0},
        {"degenerate segment", {1, 1, 1, 1, 0, 0, 1, 0}, false, 0},
        {"degenerate line", {0, 0, 1, 0, 2, 2, 2, 2}, false, 0},
    };
    for (const auto& c : cases) {
        float T = 99;
        const auto& v = c.v;
        EXPECT_EQ(knVertexSegmentsCross(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], &T), c.result) << c.name;
        // T is left unchecked when the function reports no crossing.
        if (c.result) {
            EXPECT_NEAR(T, c.T, 1e-6f) << c.name;
        }
    }
}

void expectVertices(const std::vector<knVertex2F>& actual, const std::vector<knVertex2F>& expected) {
    // Stops this helper before the loop can index past the shorter vector. The calling test
    // carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-5f) << "vertex " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-5f) << "vertex " << i;
    }
}

TEST(KNPointExtensionTest, PolylineOfCollinearPoints) {
    const Point points[] = {{0, 0}, {5, 0}, {10, 0}};
    // Two vertices for each point, so three points need room for six.
    std::vector<knVertex2F> v(6);
    knPolylineToPolygon(points, 2, v.data(), 0, 3);
    // One unit on either side, perpendicular, and the edges kept on their sides.
    expectVertices(v, {{0, -1}, {0, 1}, {5, -1}, {5, 1}, {10, -1}, {10, 1}});
}

TEST(KNPointExtensionTest, PolylineRightAngleUsesTheBisector) {
    const Point points[] = {{0, 0}, {10, 0}, {10, 10}};
    std::vector<knVertex2F> v(6);
    knPolylineToPolygon(points, 2, v.data(), 0, 3);
    // The stroke is 2 wide, so each vertex lies 1 from its point. At the corner that unit runs
    // along (-1, 1), giving a step of about 0.707 on each axis. The end points use the
    // perpendicular of their own segment.
    const float h = float(std::sqrt(0.5));
    // The corner's vertices lie on its bisector, (-1, 1) through (10, 0).
    expectVertices(v, {{0, -1}, {0, 1}, {10 + h, -h}, {10 - h, h}, {11, 10}, {9, 10}});
}

TEST(KNPointExtensionTest, PolylineSharpAndIncrementalUpdates) {
    // A sharp corner (below 70 degrees) takes the perpendicular of the bisector.
    const Point sharp[] = {{0, 0}, {10, 0}, {0, 1}};
    std::vector<knVertex2F> v(6, knVertex2F{-7, -7});
    knPolylineToPolygon(sharp, 2, v.data(), 0, 3);
    const Point u = knPointNormalize({-10, 1});
    // Averages the unit vectors from the corner (10, 0) to its two neighbours: (-1, 0) back to the
    // first point and u on to the last. The angle between them is only about 6 degrees.
    const Point bisector = knPointNormalize({(u.x - 1) / 2, u.y / 2});
    const Point along{-bisector.y, bisector.x};
    const float d0 = std::hypot(v[2].x - 10, v[2].y);
    const float d1 = std::hypot(v[3].x - 10, v[3].y);
    EXPECT_NEAR(d0, 1, 1e-5f);
    EXPECT_NEAR(d1, 1, 1e-5f);
    // Perpendicular to the bisector: the offset has no component along it.
    EXPECT_NEAR((v[2].x - 10) * bisector.x + v[2].y * bisector.y, 0, 1e-5f);
    EXPECT_NEAR(std::fabs((v[2].x - 10) * along.x + v[2].y * along.y), 1, 1e-5f);

    // With an offset only the new points are written; earlier vertices stay.
    const Point points[] = {{0, 0}, {5, 0}, {10, 0}, {15, 0}};
    std::vector<knVertex2F> w(8, knVertex2F{-7, -7});
    knPolylineToPolygon(points, 2, w.data(), 0, 2);
    const std::vector<knVertex2F> firstTwo(w.begin(), w.begin() + 4);
    // Starts at point 2 and handles two points, so vertices 4 to 7 are written. The first call
    // wrote 0 to 3.
    knPolylineToPolygon(points, 2, w.data(), 2, 2);
    // A tolerance of 0 demands the very same value.
    EXPECT_NEAR(w[0].x, firstTwo[0].x, 0);
    EXPECT_NEAR(w[1].y, firstTwo[1].y, 0);
    for (int i = 2; i < 4; ++i) {
        // The points lie on the x axis, so the two vertices of a pair must have y values of 1 and
        // -1, in one order or the other.
        EXPECT_NEAR(std::fabs(w[2 * i].y), 1, 1e-6f);
        EXPECT_NEAR(w[2 * i].y, -w[2 * i + 1].y, 1e-6f);
        // Same side as the previous pair: the ribbon does not twist.
        EXPECT_EQ(w[2 * i].y > 0, w[2 * i - 2].y > 0) << i;
    }

    // Fewer than two points: nothing is written.
    std::vector<knVertex2F> one(2, knVertex2F{-7, -7});
    knPolylineToPolygon(points, 2, one.data(), 0, 1);
    EXPECT_EQ(one[0].x, -7);
}

}  // namespace

}  // namespace kn_point_extension_test_cpp
