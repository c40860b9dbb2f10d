/*
 * Checks the camera against the global modelview stack: locate() multiplies the top matrix by the
 * camera's look-at matrix, and the tests read that top back. The setters only store values and
 * mark the camera dirty; the matrix is rebuilt at the next locate() and cached until another
 * change. Each test starts from an identity matrix, so what it reads is the camera's own
 * contribution unless it multiplies something in first.
 */
#include "knot2d/KNCamera.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "mxmath/matrix.h"
#include "platform/foundation/Object.h"

namespace kn_camera_test_cpp {

using platform::Ref;

namespace {

Ref<KNCamera> makeCamera() { return platform::make<KNCamera>(&KNCamera::init); }

class KNCameraTest : public testing::Test {
protected:
    void SetUp() override {
        // The matrix stacks are global, so what an earlier test left there has to go before the
        // identity is loaded.
        mxGLFreeStacks();
        mxGLMatrixMode(MX_GL_MODELVIEW);
        mxGLLoadIdentity();
    }
    void TearDown() override { mxGLFreeStacks(); }

    static mxMat4 top() {
        mxMat4 m;
        mxGLReadMatrix(MX_GL_MODELVIEW, &m);
        return m;
    }
};

TEST_F(KNCameraTest, AFreshCameraLooksDownZFromJustAboveTheOrigin) {
    Ref<KNCamera> camera = makeCamera();
    float x, y, z;
    camera->eyeX(&x, &y, &z);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    // The eye sits a tiny step off the centre, since two equal points would give no direction to
    // look in.
    EXPECT_EQ(z, FLT_EPSILON);
    EXPECT_EQ(KNCamera::getZEye(), FLT_EPSILON);
    camera->centerX(&x, &y, &z);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_EQ(z, 0.0f);
    camera->upX(&x, &y, &z);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 1.0f);
    EXPECT_EQ(z, 0.0f);
    EXPECT_FALSE(camera->dirty());
}

TEST_F(KNCameraTest, LocateOnAFreshCameraMultipliesByTheIdentity) {
    Ref<KNCamera> camera = makeCamera();
    // A starting matrix other than the identity tells multiplying from loading: a locate() that
    // replaced the top would lose this translation.
    mxGLTranslatef(1, 2, 3);
    const mxMat4 before = top();
    camera->locate();
    const mxMat4 after = top();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(after.mat[i], before.mat[i]) << i;
}

TEST_F(KNCameraTest, LocateRebuildsTheLookAtOnlyWhenDirty) {
    Ref<KNCamera> camera = makeCamera();
    // Looking straight down -z with y up leaves the axes as they are, so only the translation by
    // -10 in element 14 remains.
    camera->setEyeX(0, 0, 10);
    EXPECT_TRUE(camera->dirty());
    camera->locate();
    EXPECT_FALSE(camera->dirty());
    mxMat4 m = top();
    const float translation[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -10, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.mat[i], translation[i], 1e-6) << i;

    // A second locate multiplies again by the cached matrix.
    camera->locate();
    m = top();
    EXPECT_NEAR(m.mat[14], -20, 1e-5);
}

TEST_F(KNCameraTest, EverySetterMarksDirtyAndTheGettersReadBack) {
    struct Case {
        void (*set)(KNCamera*);
        void (KNCamera::*get)(float*, float*, float*) const;
        float x, y, z;
    };
    const Case cases[] = {
        {[](KNCamera* c) { c->setEyeX(1, 2, 3); }, &KNCamera::eyeX, 1, 2, 3},
        {[](KNCamera* c) { c->setCenterX(4, 5, 6); }, &KNCamera::centerX, 4, 5, 6},
        {[](KNCamera* c) { c->setUpX(0, 0, 1); }, &KNCamera::upX, 0, 0, 1},
    };
    for (const Case& c : cases) {
        // A new camera for each row, so that the dirty flag can come only from the setter under
        // test.
        Ref<KNCamera> camera = makeCamera();
        c.set(camera);
        EXPECT_TRUE(camera->dirty());
        float x, y, z;
        ((*camera).*c.get)(&x, &y, &z);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(z, c.z);
    }
}

TEST_F(KNCameraTest, LookAtFromAPointAboveAndBesideTheCentre) {
    Ref<KNCamera> camera = makeCamera();
    camera->setEyeX(3, 4, 5);
    camera->setCenterX(1, -1, 0);
    camera->setUpX(0, 1, 0);
    camera->locate();

    // Worked out by hand. Forward f = centre - eye = (-2, -5, -5) / sqrt(54);
    // side s = f x up = (5, 0, -2) / sqrt(29); true up u = s x f
    // = (-10, 29, -25) / sqrt(1566). The rows of the rotation are s, u and -f,
    // and the translation is (-s.eye, -u.eye, f.eye) = (-5 / sqrt(29),
    // 39 / sqrt(1566), -51 / sqrt(54)). Column-major, as GL reads it:
    const double r29 = std::sqrt(29.0), r54 = std::sqrt(54.0), r1566 = std::sqrt(1566.0);
    const double expected[16] = {
        5 / r29,  -10 / r1566, 2 / r54,   0,  //
        0,        29 / r1566,  5 / r54,   0,  //
        -2 / r29, -25 / r1566, 5 / r54,   0,  //
        -5 / r29, 39 / r1566,  -51 / r54, 1,
    };
    const mxMat4 m = top();
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.mat[i], expected[i], 1e-5) << i;

    // The eye goes to the origin, and the centre straight ahead on -z at its
    // distance from the eye, sqrt(54).
    auto viewed = [&m](float x, float y, float z, int row) {
        // Multiplies the column-major matrix by (x, y, z, 1) and returns one component. Row 2, for
        // example, uses elements 2, 6, 10 and 14.
        return m.mat[row] * x + m.mat[4 + row] * y + m.mat[8 + row] * z + m.mat[12 + row];
    };
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(viewed(3, 4, 5, row), 0, 1e-5) << row;
        EXPECT_NEAR(viewed(1, -1, 0, row), row == 2 ? -r54 : 0, 1e-5) << row;
    }
}

TEST_F(KNCameraTest, RestoreGoesBackToTheIdentityWithoutRebuilding) {
    Ref<KNCamera> camera = makeCamera();
    camera->setEyeX(0, 0, 10);
    camera->locate();
    // Leaves a pending change, so the test shows that restore() discards it along with the matrix
    // already built.
    camera->setCenterX(1, 1, 1);
    camera->restore();
    EXPECT_FALSE(camera->dirty());
    float x, y, z;
    camera->centerX(&x, &y, &z);
    EXPECT_EQ(x, 0.0f);
    camera->eyeX(&x, &y, &z);
    EXPECT_EQ(z, FLT_EPSILON);
    mxGLLoadIdentity();
    camera->locate();
    const mxMat4 m = top();
    // Elements 0, 5, 10 and 15 form the diagonal. An exact identity here means the cached matrix
    // was used, as a rebuild from the restored eye would put -FLT_EPSILON in element 14.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.mat[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;

    // The dirty flag can be set by hand, which rebuilds from the values.
    camera->setDirty(true);
    mxGLLoadIdentity();
    camera->locate();
    // The tolerance is far below FLT_EPSILON, about 1.2e-7, so a plain identity would fail this
    // check.
    EXPECT_NEAR(top().mat[14], -FLT_EPSILON, 1e-9);
}

TEST_F(KNCameraTest, DescriptionShowsTheCentre) {
    Ref<KNCamera> camera = makeCamera();
    camera->setCenterX(1, 2.5f, -3);
    char expected[96];
    // The address is printed from the same pointer with the same format, so the whole text can be
    // compared exactly.
    std::snprintf(expected, sizeof expected, "<KNCamera = %p | center = (1.00,2.50,-3.00)>",
                  static_cast<void*>(camera.get()));
    EXPECT_EQ(camera->description(), expected);
}

}  // namespace

}  // namespace kn_camera_test_cpp
