// KNCamera: an eye, a look-at centre and an up vector that a node multiplies
// into the model-view matrix when it transforms itself. A node makes its
// camera on first use of `camera()`; a fresh camera leaves drawing as it is,
// and camera actions orbit nodes by moving the eye and the centre.
//
//   node->camera()->setEyeX(0, 0, 10);   // marks the camera dirty
//   node->visit();                        // locate() rebuilds, then multiplies
#pragma once

#include <string>

#include "mxmath/mat4.h"
#include "platform/foundation/Object.h"

class KNCamera : public platform::Object {
public:
    KNCamera() = default;
    // restore().
    bool init();
    std::string description() const override;

    // Eye (0, 0, getZEye()), centre at the origin, up (0, 1, 0), an identity
    // matrix and not dirty. The matrix is set directly, not rebuilt.
    void restore();
    // The default eye z: the smallest float step above 1 (FLT_EPSILON).
    static float getZEye();

    // Each setter stores the three values and marks the camera dirty.
    void setEyeX(float eyeX, float eyeY, float eyeZ);
    void setCenterX(float centerX, float centerY, float centerZ);
    void setUpX(float upX, float upY, float upZ);
    void eyeX(float* eyeX, float* eyeY, float* eyeZ) const;
    void centerX(float* centerX, float* centerY, float* centerZ) const;
    void upX(float* upX, float* upY, float* upZ) const;

    // Rebuilds the look-at matrix when dirty, then multiplies the current GL
    // matrix by it.
    void locate();

    bool dirty() const { return _dirty; }
    void setDirty(bool dirty) { _dirty = dirty; }

protected:
    ~KNCamera() override = default;

private:
    float _eyeX = 0, _eyeY = 0, _eyeZ = 0;
    float _centerX = 0, _centerY = 0, _centerZ = 0;
    float _upX = 0, _upY = 0, _upZ = 0;
    bool _dirty = false;
    mxMat4 _lookupMatrix{};
};
