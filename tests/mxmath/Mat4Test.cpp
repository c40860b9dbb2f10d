#include "mxmath/mat4.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/TestSupport.h"

namespace mat4_test_cpp {

namespace {

mxMat4 make(std::initializer_list<float> columnMajor) {
    mxMat4 m{};
    int i = 0;
    for (float v : columnMajor) m.mat[i++] = v;
    return m;
}

mxMat4 identity() {
    mxMat4 m;
    mxMat4SetIdentity(&m);
    return m;
}

void expectNear(const mxMat4& actual, const mxMat4& expected, float tolerance = 1e-5f) {
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(actual.mat[i], expected.mat[i], tolerance) << "element " << i;
    }
}

mxVec3 transform(const mxMat4& m, float x, float y, float z) {
    mxVec3 in{x, y, z};
    mxVec3 out;
    mxVec3TransformCoord(&out, &in, &m);
    return out;
}

TEST(Mat4Test, IdentityAndTranslationLayout) {
    const mxMat4 id = identity();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(id.mat[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;

    mxMat4 t;
    mxMat4Translation(&t, 3, -4, 5);
    mxMat4 expected = identity();
    expected.mat[12] = 3;
    expected.mat[13] = -4;
    expected.mat[14] = 5;
    expectNear(t, expected, 0);
    const mxVec3 p = transform(t, 1, 1, 1);
    EXPECT_FLOAT_EQ(p.x, 4);
    EXPECT_FLOAT_EQ(p.y, -3);
    EXPECT_FLOAT_EQ(p.z, 6);
}

TEST(Mat4Test, MultiplyIsColumnMajorProduct) {
    // a and b given row by row for readability, stored column-major.
    const float aRows[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    const float bRows[4][4] = {{2, 0, 1, 0}, {0, 1, 0, 3}, {1, 0, 0, 1}, {0, 2, 1, 0}};
    mxMat4 a{}, b{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a.mat[c * 4 + r] = aRows[r][c];
            b.mat[c * 4 + r] = bRows[r][c];
        }
    // a x b computed by hand, row by row.
    const float pRows[4][4] = {{5, 10, 5, 9}, {17, 22, 13, 25}, {29, 34, 21, 41}, {41, 46, 29, 57}};
    mxMat4 expected{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) expected.mat[c * 4 + r] = pRows[r][c];

    mxMat4 out;
    EXPECT_EQ(mxMat4Multiply(&out, &a, &b), &out);
    expectNear(out, expected, 0);

    // In place, on either side, gives the same result.
    mxMat4 left = a;
    mxMat4Multiply(&left, &left, &b);
    expectNear(left, expected, 0);
    mxMat4 right = b;
    mxMat4Multiply(&right, &a, &right);
    expectNear(right, expected, 0);
}

TEST(Mat4Test, AssignCopiesAndRejectsSelfAssignment) {
    mxMat4 a = make({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    mxMat4 b{};
    EXPECT_EQ(mxMat4Assign(&b, &a), &b);
    expectNear(b, a, 0);
    EXPECT_EQ(knot_test::assertionReason([&] { mxMat4Assign(&a, &a); }), "You have tried to self-assign!!");
}

TEST(Mat4Test, OrthographicProjection) {
    mxMat4 m;
    EXPECT_EQ(mxMat4OrthographicProjection(&m, 0, 480, 0, 320, -1024, 1024), &m);
    mxMat4 expected{};
    expected.mat[0] = 2.0f / 480;
    expected.mat[5] = 2.0f / 320;
    expected.mat[10] = -2.0f / 2048;
    expected.mat[12] = -1;
    expected.mat[13] = -1;
    expected.mat[14] = 0;
    expected.mat[15] = 1;
    expectNear(m, expected, 1e-7f);

    struct Case {
        float x, y, z, ex, ey, ez;
    };
    const Case cases[] = {
        {480, 320, 0, 1, 1, 0},
        {0, 0, 0, -1, -1, 0},
        {240, 160, 0, 0, 0, 0},
        {0, 0, 1024, -1, -1, -1},
    };
    for (const auto& c : cases) {
        const mxVec3 p = transform(m, c.x, c.y, c.z);
        EXPECT_NEAR(p.x, c.ex, 1e-6f);
        EXPECT_NEAR(p.y, c.ey, 1e-6f);
        EXPECT_NEAR(p.z, c.ez, 1e-6f);
    }
}

TEST(Mat4Test, PerspectiveProjection) {
    mxMat4 m;
    ASSERT_EQ(mxMat4PerspectiveProjection(&m, 60, 1.5f, 0.5f, 1500), &m);
    // Half the field of view through the short degree constant.
    const float r = 30 * 0.017453f;
    EXPECT_EQ(mxDegreesToRadians(30), r);
    const float c = std::cos(r) / std::sin(r);
    mxMat4 expected{};
    expected.mat[0] = c / 1.5f;
    expected.mat[5] = c;
    expected.mat[10] = -(1500 + 0.5f) / (1500 - 0.5f);
    expected.mat[11] = -1;
    expected.mat[14] = -2 * 0.5f * 1500 / (1500 - 0.5f);
    expectNear(m, expected, 0);
    EXPECT_EQ(m.mat[15], 0.0f);

    // A point on the near plane at the centre maps to depth -1.
    const mxVec3 p = transform(m, 0, 0, -0.5f);
    EXPECT_NEAR(p.z, -1, 1e-5f);
}

TEST(Mat4Test, DegeneratePerspectiveLeavesOutputAlone) {
    struct Case {
        float fov, aspect, zNear, zFar;
    };
    const Case cases[] = {{60, 1.5f, 10, 10}, {0, 1.5f, 1, 100}, {60, 0, 1, 100}};
    for (const auto& c : cases) {
        mxMat4 m = make({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
        EXPECT_EQ(mxMat4PerspectiveProjection(&m, c.fov, c.aspect, c.zNear, c.zFar), nullptr);
        for (float v : m.mat) EXPECT_EQ(v, 7.0f);
    }
}

TEST(Mat4Test, LookAt) {
    // The engine's default camera: eye on +z looking at the origin, y up.
    mxVec3 eye{0, 0, 10}, centre{0, 0, 0}, up{0, 1, 0};
    mxMat4 m;
    EXPECT_EQ(mxMat4LookAt(&m, &eye, &centre, &up), &m);
    mxMat4 expected = identity();
    expected.mat[14] = -10;
    expectNear(m, expected);

    // Looking down -x from (5, 0, 0): world -x becomes view -z, and world +z
    // lies to the left, view -x.
    mxVec3 eye2{5, 0, 0}, centre2{0, 0, 0};
    mxMat4LookAt(&m, &eye2, &centre2, &up);
    const mxVec3 origin = transform(m, 0, 0, 0);
    EXPECT_NEAR(origin.x, 0, 1e-6f);
    EXPECT_NEAR(origin.y, 0, 1e-6f);
    EXPECT_NEAR(origin.z, -5, 1e-6f);
    const mxVec3 side = transform(m, 5, 0, 1);
    EXPECT_NEAR(side.x, -1, 1e-6f);
    EXPECT_NEAR(side.y, 0, 1e-6f);
    EXPECT_NEAR(side.z, 0, 1e-6f);
    const mxVec3 above = transform(m, 5, 2, 0);
    EXPECT_NEAR(above.y, 2, 1e-6f);
}

TEST(Mat4Test, InverseOfKnownMatrices) {
    mxMat4 out;
    const mxMat4 id = identity();
    ASSERT_EQ(mxMat4Inverse(&out, &id), &out);
    expectNear(out, id, 0);

    mxMat4 t;
    mxMat4Translation(&t, 3, 4, 5);
    ASSERT_NE(mxMat4Inverse(&out, &t), nullptr);
    mxMat4 expected;
    mxMat4Translation(&expected, -3, -4, -5);
    expectNear(out, expected);

    mxMat4 scale = identity();
    scale.mat[0] = 2;
    scale.mat[5] = 4;
    scale.mat[10] = 0.5f;
    ASSERT_NE(mxMat4Inverse(&out, &scale), nullptr);
    expected = identity();
    expected.mat[0] = 0.5f;
    expected.mat[5] = 0.25f;
    expected.mat[10] = 2;
    expectNear(out, expected);
}

TEST(Mat4Test, InverseTimesMatrixIsIdentity) {
    const mxMat4 cases[] = {
        // Rotation by 30 degrees about z plus a translation.
        make({0.8660254f, 0.5f, 0, 0, -0.5f, 0.8660254f, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1}),
        // A permutation: the largest entries sit off the diagonal.
        make({0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}),
        // A general matrix.
        make({4, 3, 2, 1, 0, 5, 1, 2, 1, 0, 6, 3, 2, 1, 0, 7}),
        // Small entries only: every magnitude is below 1, so a pivot ranked by
        // whole-number magnitude would see nothing but zeros.
        make({0.5f, 0.1f, 0, 0, 0.2f, 0.6f, 0.1f, 0, 0, 0.3f, 0.7f, 0.2f, 0.1f, 0, 0.4f, 0.9f}),
        // A well-conditioned diagonal of small numbers.
        make({0.01f, 0, 0, 0, 0, 0.02f, 0, 0, 0, 0, 0.05f, 0, 0, 0, 0, 0.25f}),
    };
    for (const auto& m : cases) {
        mxMat4 inv;
        ASSERT_EQ(mxMat4Inverse(&inv, &m), &inv);
        mxMat4 product;
        mxMat4Multiply(&product, &m, &inv);
        expectNear(product, identity(), 1e-4f);
        mxMat4Multiply(&product, &inv, &m);
        expectNear(product, identity(), 1e-4f);
    }
}

TEST(Mat4Test, SmallEntryMatrixWithZeroLastCandidateInverts) {
    // Under whole-number ranking every candidate counts as 0 and the last one
    // in scan order, element (3, 3) = 0, becomes the pivot: a false
    // "singular". The true magnitudes find a proper pivot.
    const mxMat4 m = make({0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0.5f, 0});
    mxMat4 inv;
    ASSERT_EQ(mxMat4Inverse(&inv, &m), &inv);
    mxMat4 product;
    mxMat4Multiply(&product, &m, &inv);
    expectNear(product, identity(), 1e-6f);
}

TEST(Mat4Test, SingularMatricesLeaveOutputAlone) {
    const mxMat4 cases[] = {
        make({1, 2, 3, 4, 0, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16}),  // zero column
        make({1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 0, 0, 0, 1, 0}),         // dependent columns
        mxMat4{},                                                       // all zero
    };
    for (const auto& m : cases) {
        mxMat4 out = make({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
        EXPECT_EQ(mxMat4Inverse(&out, &m), nullptr);
        for (float v : out.mat) EXPECT_EQ(v, 7.0f);
    }
}

TEST(Mat4Test, VectorHelpers) {
    mxVec3 a{3, 0, 4};
    EXPECT_FLOAT_EQ(mxVec3Length(&a), 5);
    mxVec3 n;
    mxVec3Normalize(&n, &a);
    EXPECT_FLOAT_EQ(n.x, 0.6f);
    EXPECT_FLOAT_EQ(n.z, 0.8f);

    mxVec3 x{1, 0, 0}, y{0, 1, 0}, c;
    mxVec3Cross(&c, &x, &y);
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, 0);
    EXPECT_EQ(c.z, 1);
    mxVec3Cross(&x, &x, &y);  // output aliasing an input
    EXPECT_EQ(x.z, 1);

    mxVec3 d;
    mxVec3Subtract(&d, &a, &y);
    EXPECT_EQ(d.y, -1);

    mxVec4 v{1, 2, 3, 1}, r;
    mxMat4 t;
    mxMat4Translation(&t, 10, 20, 30);
    mxVec4Transform(&r, &v, &t);
    EXPECT_EQ(r.x, 11);
    EXPECT_EQ(r.y, 22);
    EXPECT_EQ(r.z, 33);
    EXPECT_EQ(r.w, 1);

    EXPECT_EQ(mxSquare(3), 9);
    EXPECT_EQ(mxMinFloat(2, -1), -1);
    EXPECT_EQ(mxMaxFloat(2, -1), 2);
    EXPECT_EQ(mxDegreesToRadians(180), 180 * 0.017453f);
}

}  // namespace

}  // namespace mat4_test_cpp
