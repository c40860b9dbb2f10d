/*
 * Spreads the six affine values over a 4x4 matrix that leaves z unchanged.
 */
#include "knot2d/support/TransformUtils.h"

void knAffineToGL(const platform::AffineTransform* t, float* m) {
    // All sixteen elements get written, so m may arrive uninitialised.
    m[2] = m[3] = m[6] = m[7] = m[8] = m[9] = m[11] = m[14] = 0.0f;
    m[10] = m[15] = 1.0f;
    m[0] = float(t->a);
    m[4] = float(t->c);
    m[12] = float(t->tx);
    m[1] = float(t->b);
    m[5] = float(t->d);
    m[13] = float(t->ty);
}
