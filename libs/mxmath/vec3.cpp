/*
 * Three-component vector arithmetic in which inputs are read in full before the output is written,
 * so an output may also be an input.
 */
#include "mxmath/vec3.h"

#include <cmath>

#include "mxmath/mat4.h"
#include "mxmath/vec4.h"

mxVec3* mxVec3Fill(mxVec3* pOut, float x, float y, float z) {
    pOut->x = x;
    pOut->y = y;
    pOut->z = z;
    return pOut;
}

float mxVec3Length(const mxVec3* pIn) { return std::sqrt(pIn->x * pIn->x + pIn->y * pIn->y + pIn->z * pIn->z); }

// Scales by the reciprocal length: (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
mxVec3* mxVec3Normalize(mxVec3* pOut, const mxVec3* pIn) {
    const float l = 1.0f / mxVec3Length(pIn);
    const mxVec3 v{pIn->x * l, pIn->y * l, pIn->z * l};
    *pOut = v;
    return pOut;
}

mxVec3* mxVec3Cross(mxVec3* pOut, const mxVec3* pV1, const mxVec3* pV2) {
    // Through a temporary: the output may be one of the inputs.
    const mxVec3 v{pV1->y * pV2->z - pV1->z * pV2->y, pV1->z * pV2->x - pV1->x * pV2->z,
                   pV1->x * pV2->y - pV1->y * pV2->x};
    *pOut = v;
    return pOut;
}

mxVec3* mxVec3Subtract(mxVec3* pOut, const mxVec3* pV1, const mxVec3* pV2) {
    const mxVec3 v{pV1->x - pV2->x, pV1->y - pV2->y, pV1->z - pV2->z};
    *pOut = v;
    return pOut;
}

mxVec3* mxVec3Assign(mxVec3* pOut, const mxVec3* pIn) {
    if (pOut != pIn) *pOut = *pIn;
    return pOut;
}

// The w of 1 lets the matrix's translation take effect. Dividing by the resulting w matters for
// perspective matrices, and that w must not be zero.
mxVec3* mxVec3TransformCoord(mxVec3* pOut, const mxVec3* pV, const mxMat4* pM) {
    mxVec4 in;
    mxVec4 out;
    mxVec4Fill(&in, pV->x, pV->y, pV->z, 1.0f);
    mxVec4Transform(&out, &in, pM);
    pOut->x = out.x / out.w;
    pOut->y = out.y / out.w;
    pOut->z = out.z / out.w;
    return pOut;
}
