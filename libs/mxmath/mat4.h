// 4x4 single-precision matrices, column-major as GL reads them: element
// (row r, column c) is mat[c * 4 + r], and the translation sits in
// mat[12], mat[13], mat[14].
//
// Every function writes its output (the first argument) and returns it; those
// that can fail return null and leave the output untouched.
//
//   mxMat4 projection, view, viewProjection;
//   mxMat4PerspectiveProjection(&projection, 60, 480.0f / 320.0f, 0.1f, 1500);
//   mxMat4LookAt(&view, &eye, &centre, &up);
//   mxMat4Multiply(&viewProjection, &projection, &view);
#pragma once

#include "mxmath/utility.h"
#include "mxmath/vec3.h"
#include "mxmath/vec4.h"

struct mxMat4 {
    float mat[16];
};
static_assert(sizeof(mxMat4) == 16 * sizeof(float), "GL reads the matrix as 16 packed floats");

mxMat4* mxMat4SetIdentity(mxMat4* pOut);
// Asserts that the output is not the input.
mxMat4* mxMat4Assign(mxMat4* pOut, const mxMat4* pIn);
// pOut = pM1 x pM2; pOut may be either input.
mxMat4* mxMat4Multiply(mxMat4* pOut, const mxMat4* pM1, const mxMat4* pM2);
mxMat4* mxMat4Translation(mxMat4* pOut, float x, float y, float z);
mxMat4* mxMat4OrthographicProjection(mxMat4* pOut, float left, float right, float bottom, float top, float nearVal,
                                     float farVal);
// Null for a degenerate frustum: equal near and far, zero field of view or
// zero aspect.
mxMat4* mxMat4PerspectiveProjection(mxMat4* pOut, float fovY, float aspect, float zNear, float zFar);
mxMat4* mxMat4LookAt(mxMat4* pOut, const mxVec3* pEye, const mxVec3* pCenter, const mxVec3* pUp);
// Null when the matrix is singular.
mxMat4* mxMat4Inverse(mxMat4* pOut, const mxMat4* pM);

// Gauss-Jordan elimination with full pivoting: reduces `a` in place to its
// inverse and applies the same row operations to `b`. False when `a` is
// singular (the contents of both are then undefined).
bool mxMat4GaussJordan(mxMat4* a, mxMat4* b);
