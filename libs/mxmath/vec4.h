// Four-component single-precision vectors.
#pragma once

struct mxMat4;

struct mxVec4 {
    float x;
    float y;
    float z;
    float w;
};
static_assert(sizeof(mxVec4) == 4 * sizeof(float));

mxVec4* mxVec4Fill(mxVec4* pOut, float x, float y, float z, float w);
// pOut = pM x pV, the matrix being column-major.
mxVec4* mxVec4Transform(mxVec4* pOut, const mxVec4* pV, const mxMat4* pM);
