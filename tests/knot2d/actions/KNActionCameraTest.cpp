// The orbit camera swings a node camera's eye over a sphere round its centre.
#include "knot2d/KNActionCamera.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ActionTestSupport.h"
#include "knot2d/KNCamera.h"

namespace kn_action_camera_test_cpp {

namespace {

class KNCameraActionTest : public knaction_test::ManagerTest {
protected:
    // The tolerance is a fraction of getZEye because the eye positions are multiples of that
    // distance, so the check stays equally strict whatever its size.
    void expectEye(float x, float y, float z) {
        float ex = 0, ey = 0, ez = 0;
        node->camera()->eyeX(&ex, &ey, &ez);
        const float e = KNCamera::getZEye();
        EXPECT_NEAR(ex, x, e * 1e-5f);
        EXPECT_NEAR(ey, y, e * 1e-5f);
        EXPECT_NEAR(ez, z, e * 1e-5f);
    }
};

TEST_F(KNCameraActionTest, HalfAnOrbitOverTheZenithPassesOverPlusX) {
    const float e = KNCamera::getZEye();
    // Only the zenith angle moves, from 0 by 180 degrees at radius 1. Halfway it is 90, which puts
    // the eye on +x, and at the end 180, which puts it on -z.
    KNOrbitCamera* orbit = KNOrbitCamera::actionWithDuration(1, 1, 0, 0, 180, 0, 0);
    orbit->startWithTarget(node);
    orbit->update(0);
    expectEye(0, 0, e);
    orbit->update(0.5);
    expectEye(e, 0, 0);
    orbit->update(1);
    expectEye(0, 0, -e);
    // The centre and the up vector stay.
    float cx = 1, cy = 1, cz = 1, ux = 0, uy = 0, uz = 0;
    node->camera()->centerX(&cx, &cy, &cz);
    node->camera()->upX(&ux, &uy, &uz);
    // The centre variables start at 1 and uy at 0, so neither check can pass unless the camera
    // writes its own values into them.
    EXPECT_EQ(cx + cy + cz, 0.0f);
    EXPECT_EQ(uy, 1.0f);
}

TEST_F(KNCameraActionTest, OrbitsWithAGrowingRadiusAndReadsBackInSphericalForm) {
    const float e = KNCamera::getZEye();
    KNOrbitCamera* orbit = KNOrbitCamera::actionWithDuration(2, 2, 2, 90, 0, 0, 90);
    orbit->startWithTarget(node);
    // Radius is 2 + 2 x 0.5 and azimuth 0 + 90 x 0.5. The zenith stays at 90 degrees, so z is 0.
    orbit->update(0.5);  // radius 3, azimuth 45
    expectEye(3 * e * std::cos(0.785398f), 3 * e * std::sin(0.785398f), 0);
    float r = 0, zenith = 0, azimuth = 0;
    // The radius comes back in units of getZEye, as 3 and not 3 * e, and the angles in radians.
    orbit->sphericalRadius(&r, &zenith, &azimuth);
    EXPECT_NEAR(r, 3, 1e-4);
    EXPECT_NEAR(zenith, 1.5707964f, 1e-4);
    EXPECT_NEAR(azimuth, 0.785398f, 1e-4);
}

TEST_F(KNCameraActionTest, TheReverseStartsFromTheEndOfTheForwardOrbit) {
    const float e = KNCamera::getZEye();
    KNOrbitCamera* orbit = KNOrbitCamera::actionWithDuration(1, 1, 0, 0, 90, 0, 0);
    KNActionInterval* back = orbit->reverse();
    EXPECT_NE(dynamic_cast<KNReverseTime*>(back), nullptr);
    node->runAction(back);
    // A frame of no length shows the action's first state, here the forward orbit's end at zenith
    // 90.
    frame(0);
    expectEye(e, 0, 0);
    frame(1);
    expectEye(0, 0, e);
    auto copy = platform::Ref<KNOrbitCamera>::adopt(orbit->copy());
    EXPECT_EQ(copy->duration(), 1.0);
}

}  // namespace

}  // namespace kn_action_camera_test_cpp
