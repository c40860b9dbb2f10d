/*
 * Fills a vector and multiplies one by a 4x4 matrix; both functions return the output pointer so
 * that calls can be nested.
 */
#include "mxmath/vec4.h"

#include "mxmath/mat4.h"

mxVec4* mxVec4Fill(mxVec4* pOut, float x, float y, float z, float w) {
    pOut->x = x;
    pOut->y = y;
    pOut->z = z;
    pOut->w = w;
    return pOut;
}

mxVec4* mxVec4Transform(mxVec4* pOut, const mxVec4* pV, const mxMat4* pM) {
    const float* m = pM->mat;
    // Collected here first, so pOut may be the same vector as pV.
    float r[4];
    for (int i = 0; i < 4; ++i) {
        r[i] = pV->x * m[i] + pV->y * m[4 + i] + pV->z * m[8 + i] + pV->w * m[12 + i];
    }
    pOut->x = r[0];
    pOut->y = r[1];
    pOut->z = r[2];
    pOut->w = r[3];
    return pOut;
}
