#include "knot2d/KNCamera.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>

#include "mxmath/matrix.h"
#include "platform/foundation/Object.h"

using platform::Ref;

namespace {

Ref<KNCamera> makeCamera() {
    auto camera = Ref<KNCamera>::adopt(new KNCamera());
    camera->init();
    return camera;
}

class KNCameraTest : public testing::Test {
protected:
    void SetUp() override {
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
    mxGLTranslatef(1, 2, 3);
    const mxMat4 before = top();
    camera->locate();
    const mxMat4 after = top();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(after.mat[i], before.mat[i]) << i;
}

TEST_F(KNCameraTest, LocateRebuildsTheLookAtOnlyWhenDirty) {
    Ref<KNCamera> camera = makeCamera();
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

TEST_F(KNCameraTest, LookAtMatchesTheMatrixLibrary) {
    Ref<KNCamera> camera = makeCamera();
    camera->setEyeX(3, 4, 5);
    camera->setCenterX(1, -1, 0);
    camera->setUpX(0, 1, 0);
    camera->locate();
    mxMat4 expected;
    mxVec3 eye{3, 4, 5}, centre{1, -1, 0}, up{0, 1, 0};
    mxMat4LookAt(&expected, &eye, &centre, &up);
    const mxMat4 m = top();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.mat[i], expected.mat[i]) << i;
}

TEST_F(KNCameraTest, RestoreGoesBackToTheIdentityWithoutRebuilding) {
    Ref<KNCamera> camera = makeCamera();
    camera->setEyeX(0, 0, 10);
    camera->locate();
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
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.mat[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;

    // The dirty flag can be set by hand, which rebuilds from the values.
    camera->setDirty(true);
    mxGLLoadIdentity();
    camera->locate();
    EXPECT_NEAR(top().mat[14], -FLT_EPSILON, 1e-9);
}

TEST_F(KNCameraTest, DescriptionShowsTheCentre) {
    Ref<KNCamera> camera = makeCamera();
    camera->setCenterX(1, 2.5f, -3);
    char expected[96];
    std::snprintf(expected, sizeof expected, "<KNCamera = %p | center = (1.00,2.50,-3.00)>",
                  static_cast<void*>(camera.get()));
    EXPECT_EQ(camera->description(), expected);
}

}  // namespace
