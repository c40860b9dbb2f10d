/*
 * Builds, combines and inverts 4x4 transforms in column-major storage. The projection and view
 * builders write elements directly, and the view builder then uses the multiplication to add the
 * eye offset. Inversion copies its input and runs an elimination on the copy, so the output is
 * written only on success. Products apply the right-hand matrix to a vector first, which fixes the
 * order in which callers must combine transforms.
 */
#include "mxmath/mat4.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "platform/foundation/Exception.h"

namespace {

// Lets the elimination speak in rows and columns: row 1, column 3 is mat[13].
float& at(mxMat4* m, int row, int col) { return m->mat[col * 4 + row]; }

void swapRows(mxMat4* m, int r1, int r2) {
    for (int c = 0; c < 4; ++c) std::swap(at(m, r1, c), at(m, r2, c));
}

void swapColumns(mxMat4* m, int c1, int c2) {
    for (int r = 0; r < 4; ++r) std::swap(at(m, r, c1), at(m, r, c2));
}

}  // namespace

mxMat4* mxMat4SetIdentity(mxMat4* pOut) {
    std::memset(pOut->mat, 0, sizeof(pOut->mat));
    pOut->mat[0] = pOut->mat[5] = pOut->mat[10] = pOut->mat[15] = 1.0f;
    return pOut;
}

mxMat4* mxMat4Assign(mxMat4* pOut, const mxMat4* pIn) {
    platform::assertion(pOut != pIn, "You have tried to self-assign!!",
                        "mxMat4 *mxMat4Assign(mxMat4 *, const mxMat4 *)");
    std::memcpy(pOut->mat, pIn->mat, sizeof(pOut->mat));
    return pOut;
}

mxMat4* mxMat4Multiply(mxMat4* pOut, const mxMat4* pM1, const mxMat4* pM2) {
    // Into a temporary, so that a stack top can be multiplied in place.
    const float* a = pM1->mat;
    const float* b = pM2->mat;
    float r[16];
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            // Each element is row `row` of pM1 times column `col` of pM2. If pM2 is a pure
            // translation, only column 3 differs from pM1.
            r[col * 4 + row] = a[row] * b[col * 4] + a[4 + row] * b[col * 4 + 1] + a[8 + row] * b[col * 4 + 2] +
                               a[12 + row] * b[col * 4 + 3];
        }
    }
    std::memcpy(pOut->mat, r, sizeof(r));
    return pOut;
}

mxMat4* mxMat4Translation(mxMat4* pOut, float x, float y, float z) {
    mxMat4SetIdentity(pOut);
    pOut->mat[12] = x;
    pOut->mat[13] = y;
    pOut->mat[14] = z;
    return pOut;
}

// Maps the given box to -1..1 on each axis. With left 0 and right 480, mat[0] is 2/480 and mat[12]
// is -1, so x = 0 lands on -1 and x = 480 on 1. The two bounds of each pair must differ, since
// their difference is a divisor.
mxMat4* mxMat4OrthographicProjection(mxMat4* pOut, float left, float right, float bottom, float top, float nearVal,
                                     float farVal) {
    const float tx = -((right + left) / (right - left));
    const float ty = -((top + bottom) / (top - bottom));
    const float tz = -((farVal + nearVal) / (farVal - nearVal));
    std::memset(pOut->mat, 0, sizeof(pOut->mat));
    pOut->mat[0] = 2 / (right - left);
    pOut->mat[5] = 2 / (top - bottom);
    pOut->mat[10] = -2 / (farVal - nearVal);
    pOut->mat[12] = tx;
    pOut->mat[13] = ty;
    pOut->mat[14] = tz;
    pOut->mat[15] = 1;
    return pOut;
}

mxMat4* mxMat4PerspectiveProjection(mxMat4* pOut, float fovY, float aspect, float zNear, float zFar) {
    // fovY is the full vertical angle in degrees; the cotangent below needs half of it in radians.
    const float r = mxDegreesToRadians(fovY / 2);
    const float deltaZ = zFar - zNear;
    const float s = std::sin(r);
    // Checked before the first write, so a null result leaves pOut as it was.
    if (deltaZ == 0 || s == 0 || aspect == 0) return nullptr;
    const float cotangent = std::cos(r) / s;
    std::memset(pOut->mat, 0, sizeof(pOut->mat));
    pOut->mat[0] = cotangent / aspect;
    pOut->mat[5] = cotangent;
    pOut->mat[10] = -(zFar + zNear) / deltaZ;
    // Makes the resulting w equal to -z, so the later division by w shrinks distant points. With
    // zNear 1 and zFar 3, mat[10] is -2 and mat[14] is -3: z = -1 gives -1/1 = -1, and z = -3
    // gives 3/3 = 1.
    pOut->mat[11] = -1;
    pOut->mat[14] = -2 * zNear * zFar / deltaZ;
    pOut->mat[15] = 0;
    return pOut;
}

mxMat4* mxMat4LookAt(mxMat4* pOut, const mxVec3* pEye, const mxVec3* pCenter, const mxVec3* pUp) {
    mxVec3 f;
    mxVec3Subtract(&f, pCenter, pEye);
    mxVec3Normalize(&f, &f);
    mxVec3 up;
    mxVec3Normalize(&up, pUp);
    mxVec3 s;
    mxVec3Cross(&s, &f, &up);
    // Needed because f and up are rarely perpendicular, which makes their cross product shorter
    // than 1. The up direction must not be parallel to the view direction, or this length is zero.
    mxVec3Normalize(&s, &s);
    mxVec3 u;
    // Needs no normalising: s and f are already perpendicular unit vectors.
    mxVec3Cross(&u, &s, &f);

    mxMat4SetIdentity(pOut);
    pOut->mat[0] = s.x;
    pOut->mat[4] = s.y;
    pOut->mat[8] = s.z;
    pOut->mat[1] = u.x;
    pOut->mat[5] = u.y;
    pOut->mat[9] = u.z;
    pOut->mat[2] = -f.x;
    pOut->mat[6] = -f.y;
    pOut->mat[10] = -f.z;

    mxMat4 translate;
    mxMat4Translation(&translate, -pEye->x, -pEye->y, -pEye->z);
    // The translation is on the right, so the eye moves to the origin before the axes turn. With
    // the eye at (0, 0, 5) looking at the origin, the origin ends up at z = -5.
    mxMat4Multiply(pOut, pOut, &translate);
    return pOut;
}

bool mxMat4GaussJordan(mxMat4* a, mxMat4* b) {
    int ipiv[4] = {0, 0, 0, 0};
    int indxr[4];
    int indxc[4];
    int irow = 0;
    int icol = 0;

    for (int i = 0; i < 4; ++i) {
        // The pivot is the candidate of largest magnitude. Comparing the full
        // float magnitude matters: whole-number truncation would rank every
        // entry below 1 as 0 and could pick a zero pivot for a matrix with
        // small entries that is perfectly invertible.
        float big = 0.0f;
        for (int j = 0; j < 4; ++j) {
            // ipiv marks the rows and columns that already supplied a pivot; one array serves both
            // because each pivot is swapped onto the diagonal.
            if (ipiv[j] == 1) continue;
            for (int k = 0; k < 4; ++k) {
                if (ipiv[k] != 0) continue;
                const float m = std::fabs(at(a, j, k));
                // With >=, a candidate is chosen even if all that remain are 0, so the zero test
                // below sees that entry and not an index left from the previous pass.
                if (m >= big) {
                    big = m;
                    irow = j;
                    icol = k;
                }
            }
        }
        ++ipiv[icol];
        if (irow != icol) {
            swapRows(a, irow, icol);
            swapRows(b, irow, icol);
        }
        indxr[i] = irow;
        indxc[i] = icol;
        if (at(a, icol, icol) == 0.0f) return false;

        const float pivinv = 1.0f / at(a, icol, icol);
        // Storing 1 before scaling builds the inverse in the same storage: a pivot of 4 leaves
        // 0.25 in its own place. The 0 stored in the other rows below serves the same purpose.
        at(a, icol, icol) = 1.0f;
        for (int l = 0; l < 4; ++l) at(a, icol, l) *= pivinv;
        for (int l = 0; l < 4; ++l) at(b, icol, l) *= pivinv;

        for (int ll = 0; ll < 4; ++ll) {
            if (ll == icol) continue;
            const float dum = at(a, ll, icol);
            at(a, ll, icol) = 0.0f;
            for (int l = 0; l < 4; ++l) at(a, ll, l) -= at(a, icol, l) * dum;
            for (int l = 0; l < 4; ++l) at(b, ll, l) -= at(b, icol, l) * dum;
        }
    }
    // Row swaps made on the input appear as column swaps in its inverse, so they are undone on
    // columns, last swap first.
    for (int l = 3; l >= 0; --l) {
        if (indxr[l] != indxc[l]) swapColumns(a, indxr[l], indxc[l]);
    }
    return true;
}

// Works on copies, so pOut may be pM itself and stays unchanged when the matrix is singular.
mxMat4* mxMat4Inverse(mxMat4* pOut, const mxMat4* pM) {
    mxMat4 inv;
    mxMat4 tmp;
    std::memcpy(inv.mat, pM->mat, sizeof(inv.mat));
    mxMat4SetIdentity(&tmp);
    if (!mxMat4GaussJordan(&inv, &tmp)) return nullptr;
    std::memcpy(pOut->mat, inv.mat, sizeof(inv.mat));
    return pOut;
}
