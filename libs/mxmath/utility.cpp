/*
 * Stateless scalar arithmetic; for equal arguments the minimum and maximum both return rhs.
 */
#include "mxmath/utility.h"

float mxSquare(float s) { return s * s; }

float mxDegreesToRadians(float degrees) { return degrees * kMxPIOver180; }

float mxMinFloat(float lhs, float rhs) { return lhs < rhs ? lhs : rhs; }

float mxMaxFloat(float lhs, float rhs) { return lhs > rhs ? lhs : rhs; }
