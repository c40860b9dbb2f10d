// Three-component single-precision vectors. Every function writes its result
// to the first argument and returns it, so calls can be chained.
#pragma once

struct mxMat4;

struct mxVec3 {
    float x;
    float y;
    float z;
};
static_assert(sizeof(mxVec3) == 3 * sizeof(float));

mxVec3* mxVec3Fill(mxVec3* pOut, float x, float y, float z);
float mxVec3Length(const mxVec3* pIn);
// No guard for a zero vector: the result is then not finite.
mxVec3* mxVec3Normalize(mxVec3* pOut, const mxVec3* pIn);
mxVec3* mxVec3Cross(mxVec3* pOut, const mxVec3* pV1, const mxVec3* pV2);
mxVec3* mxVec3Subtract(mxVec3* pOut, const mxVec3* pV1, const mxVec3* pV2);
mxVec3* mxVec3Assign(mxVec3* pOut, const mxVec3* pIn);
// (x, y, z, 1) through the matrix, divided by the resulting w.
mxVec3* mxVec3TransformCoord(mxVec3* pOut, const mxVec3* pV, const mxMat4* pM);
