// Camera actions move the eye of a node's camera. KNOrbitCamera swings the
// eye over a sphere round the camera's look-at centre (the flip transitions
// turn scenes with it):
//
//   // Half a turn about the y axis, seen from the camera's usual distance.
//   node->runAction(KNOrbitCamera::actionWithDuration(1, 1, 0, 0, 180, 0, 0));
//
// Radii are in units of the camera's eye distance (KNCamera::getZEye());
// angles are in degrees: the zenith from the z axis, the azimuth in the x-y
// plane from the x axis. The centre and the up vector are never changed.
#pragma once

#include "knot2d/KNActionInterval.h"

class KNCamera;

class KNActionCamera : public KNActionInterval {
public:
    static KNActionCamera* actionWithDuration(double d);

    KNActionCamera* copy() const override;
    // Reads the node's camera (made on first use) into the original fields.
    void startWithTarget(platform::Object* target) override;
    // A time-reversed copy: it starts from the end state of this one.
    KNActionInterval* reverse() const override;

protected:
    ~KNActionCamera() override = default;

    KNCamera* _camera = nullptr;  // the target's, which owns it
    float _centerXOrig = 0, _centerYOrig = 0, _centerZOrig = 0;
    float _eyeXOrig = 0, _eyeYOrig = 0, _eyeZOrig = 0;
    float _upXOrig = 0, _upYOrig = 0, _upZOrig = 0;
};

class KNOrbitCamera : public KNActionCamera {
public:
    static KNOrbitCamera* actionWithDuration(float d, float radius, float deltaRadius, float angleZ, float deltaAngleZ,
                                             float angleX, float deltaAngleX);
    bool initWithDuration(float d, float radius, float deltaRadius, float angleZ, float deltaAngleZ, float angleX,
                          float deltaAngleX);

    KNOrbitCamera* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

    // The target camera's eye relative to its centre in spherical form:
    // radius in eye distances, zenith and azimuth in radians.
    void sphericalRadius(float* newRadius, float* zenith, float* azimuth) const;

protected:
    ~KNOrbitCamera() override = default;

private:
    float _radius = 0, _deltaRadius = 0;
    float _angleZ = 0, _deltaAngleZ = 0;
    float _angleX = 0, _deltaAngleX = 0;
    float _radZ = 0, _radDeltaZ = 0, _radX = 0, _radDeltaX = 0;
};
