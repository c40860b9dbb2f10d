// Conversion of a 2D affine transform into the 4x4 matrix that GL and the
// matrix stack take, for the node transform.
#pragma once

#include "platform/foundation/Geometry.h"

// Column-major, single precision: a, b, c, d, tx, ty land in elements 0, 1,
// 4, 5, 12 and 13; elements 10 and 15 are 1 and the rest 0.
void knAffineToGL(const platform::AffineTransform* t, float* m);
