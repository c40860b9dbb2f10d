/*
 * Turns an eye, a centre and an up vector into a look-at matrix, lazily. The setters store floats
 * and raise _dirty; the next locate() rebuilds _lookupMatrix once, however many setters ran before
 * it, and multiplies the current GL matrix by it on every call, rebuilt or not.
 */
#include "knot2d/KNCamera.h"

#include <cfloat>
#include <cstdio>

#include "mxmath/matrix.h"
#include "mxmath/vec3.h"
#include "platform/foundation/Log.h"

bool KNCamera::init() {
    restore();
    return true;
}

std::string KNCamera::description() const {
    return platform::format("<%s = %p | center = (%.2f,%.2f,%.2f)>", className().c_str(),
                            static_cast<const void*>(this), double(_centerX), double(_centerY), double(_centerZ));
}

void KNCamera::restore() {
    _eyeX = _eyeY = 0.0f;
    _eyeZ = getZEye();
    _centerX = _centerY = _centerZ = 0.0f;
    _upX = 0.0f;
    _upY = 1.0f;
    _upZ = 0.0f;
    // With the flag down, a camera nobody has moved multiplies by exact identity. Raising the flag
    // alone would make locate() compute a look-at from the default eye instead.
    mxMat4SetIdentity(&_lookupMatrix);
    _dirty = false;
}

// Above zero, so the default eye and centre differ: a look-at between equal points has no viewing
// direction.
float KNCamera::getZEye() { return FLT_EPSILON; }

void KNCamera::setEyeX(float eyeX, float eyeY, float eyeZ) {
    _eyeX = eyeX;
    _eyeY = eyeY;
    _eyeZ = eyeZ;
    _dirty = true;
}

void KNCamera::setCenterX(float centerX, float centerY, float centerZ) {
    _centerX = centerX;
    _centerY = centerY;
    _centerZ = centerZ;
    _dirty = true;
}

void KNCamera::setUpX(float upX, float upY, float upZ) {
    _upX = upX;
    _upY = upY;
    _upZ = upZ;
    _dirty = true;
}

void KNCamera::eyeX(float* eyeX, float* eyeY, float* eyeZ) const {
    *eyeX = _eyeX;
    *eyeY = _eyeY;
    *eyeZ = _eyeZ;
}

void KNCamera::centerX(float* centerX, float* centerY, float* centerZ) const {
    *centerX = _centerX;
    *centerY = _centerY;
    *centerZ = _centerZ;
}

void KNCamera::upX(float* upX, float* upY, float* upZ) const {
    *upX = _upX;
    *upY = _upY;
    *upZ = _upZ;
}

void KNCamera::locate() {
    if (_dirty) {
        mxVec3 eye, center, up;
        mxVec3Fill(&eye, _eyeX, _eyeY, _eyeZ);
        mxVec3Fill(&center, _centerX, _centerY, _centerZ);
        mxVec3Fill(&up, _upX, _upY, _upZ);
        mxMat4LookAt(&_lookupMatrix, &eye, &center, &up);
        _dirty = false;
    }
    mxGLMultMatrix(&_lookupMatrix);
}
