/*
 * Moves the eye of a node's camera along a sphere around the camera's centre. On start,
 * KNActionCamera fetches the target's camera and records its centre, eye and up vector;
 * KNOrbitCamera adds its start angles in radians. Each update then turns the progress into a
 * radius and two angles and writes the eye position relative to the recorded centre. The camera
 * pointer is set by the start, so updates and sphericalRadius have to come after it.
 */
#include "knot2d/KNActionCamera.h"

#include <cfloat>
#include <cmath>
#include <typeinfo>

#include "knot2d/KNCamera.h"
#include "knot2d/KNNode.h"
#include "knot2d/knMacros.h"

namespace {

constexpr float kDegreesToRadians = 0.017453292f;  // pi / 180 in single precision
constexpr float kCameraPi = 3.1415927f;

}  // namespace

// --- KNActionCamera -----------------------------------------------------------------------

KNActionCamera* KNActionCamera::actionWithDuration(double d) {
    return platform::makeAutoreleased<KNActionCamera>([&](KNActionCamera& a) { return a.initWithDuration(d); });
}

KNActionCamera* KNActionCamera::copy() const {
    KNAssert(typeid(*this) == typeid(KNActionCamera), className() + " cannot be copied");
    return platform::make<KNActionCamera>([&](KNActionCamera& a) { return a.initWithDuration(_duration); }).leak();
}

void KNActionCamera::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    // The target must be a non-null KNNode, as the cast result is used without a check.
    _camera = targetAs<KNNode>(target)->camera();
    _camera->centerX(&_centerXOrig, &_centerYOrig, &_centerZOrig);
    _camera->eyeX(&_eyeXOrig, &_eyeYOrig, &_eyeZOrig);
    _camera->upX(&_upXOrig, &_upYOrig, &_upZOrig);
}

KNActionInterval* KNActionCamera::reverse() const {
    // A copy, so that the reverse can run while this one still does.
    auto forward = platform::Ref<KNActionInterval>::adopt(copy());
    return KNReverseTime::actionWithAction(forward);
}

// --- KNOrbitCamera ------------------------------------------------------------------------

KNOrbitCamera* KNOrbitCamera::actionWithDuration(float d, float radius, float deltaRadius, float angleZ,
                                                 float deltaAngleZ, float angleX, float deltaAngleX) {
    return platform::makeAutoreleased<KNOrbitCamera>([&](KNOrbitCamera& a) {
        return a.initWithDuration(d, radius, deltaRadius, angleZ, deltaAngleZ, angleX, deltaAngleX);
    });
}

bool KNOrbitCamera::initWithDuration(float d, float radius, float deltaRadius, float angleZ, float deltaAngleZ,
                                     float angleX, float deltaAngleX) {
    if (!KNActionInterval::initWithDuration(double(d))) return false;
    _radius = radius;
    _deltaRadius = deltaRadius;
    _angleZ = angleZ;
    _deltaAngleZ = deltaAngleZ;
    _angleX = angleX;
    _deltaAngleX = deltaAngleX;
    // The sweeps are converted here, the start angles in startWithTarget; update needs both in
    // radians.
    _radDeltaZ = deltaAngleZ * kDegreesToRadians;
    _radDeltaX = deltaAngleX * kDegreesToRadians;
    return true;
}

KNOrbitCamera* KNOrbitCamera::copy() const {
    return platform::make<KNOrbitCamera>([&](KNOrbitCamera& a) {
               return a.initWithDuration(static_cast<float>(_duration), _radius, _deltaRadius, _angleZ, _deltaAngleZ,
                                         _angleX, _deltaAngleX);
           })
        .leak();
}

void KNOrbitCamera::startWithTarget(platform::Object* target) {
    KNActionCamera::startWithTarget(target);
    _radZ = _angleZ * kDegreesToRadians;
    _radX = _angleX * kDegreesToRadians;
}

// With radius 1, zenith 0 and a zenith sweep of 180, t = 0.5 gives za = pi/2 and puts the eye on
// the x side of the centre with k equal to the centre's z. At t = 1 the eye is on the far side, at
// the same distance.
void KNOrbitCamera::update(double t) {
    const double r = (double(_radius) + double(_deltaRadius) * t) * double(KNCamera::getZEye());
    const float za = static_cast<float>(double(_radZ) + double(_radDeltaZ) * t);
    const float xa = static_cast<float>(double(_radX) + double(_radDeltaX) * t);
    const double i = r * std::sin(za) * std::cos(xa) + _centerXOrig;
    const double j = r * std::sin(za) * std::sin(xa) + _centerYOrig;
    const double k = r * std::cos(za) + _centerZOrig;
    _camera->setEyeX(static_cast<float>(i), static_cast<float>(j), static_cast<float>(k));
}

void KNOrbitCamera::sphericalRadius(float* newRadius, float* zenith, float* azimuth) const {
    float ex = 0, ey = 0, ez = 0, cx = 0, cy = 0, cz = 0;
    _camera->eyeX(&ex, &ey, &ez);
    _camera->centerX(&cx, &cy, &cz);
    const float x = ex - cx, y = ey - cy, z = ez - cz;
    float r = std::sqrt(x * x + y * y + z * z);
    float s = std::sqrt(x * x + y * y);
    // On the z axis y and s are both 0; the tiny divisor makes the azimuth 0 instead of NaN. asin
    // covers just -pi/2 to pi/2, so a negative x is mirrored: x = -1, y = 1 gives pi - 0.785 =
    // 2.356, or 135 degrees.
    if (s == 0.0f) s = FLT_EPSILON;
    // With the eye on the centre, z / r becomes 0 and the zenith pi/2.
    if (r == 0.0f) r = FLT_EPSILON;
    *zenith = std::acos(z / r);
    *azimuth = x < 0 ? kCameraPi - std::asin(y / s) : std::asin(y / s);
    *newRadius = r / KNCamera::getZEye();
}
