// Scalar helpers shared by the vector and matrix code.
#pragma once

// Degrees to radians with the short constant the engine has always used, so
// angles round the same way everywhere.
inline constexpr float kMxPIOver180 = 0.017453f;

float mxSquare(float s);
float mxDegreesToRadians(float degrees);
float mxMinFloat(float lhs, float rhs);
float mxMaxFloat(float lhs, float rhs);
