// Vector operations on points shared across the engine: length, unit vector,
// interpolation, clamping, rotation about a pivot, line intersection, the two
// edges of a stroked polyline (the motion streak's ribbon) and the next power
// of two (texture sizes).
//
// Points are double precision, but several routines narrow intermediate
// values to single precision, as the engine always has; the comments say
// where, since results differ in the last bits otherwise.
#pragma once

#include <cstdint>

#include "platform/foundation/Geometry.h"

// A vertex of a 2D GL vertex array.
struct knVertex2F {
    float x;
    float y;
};
static_assert(sizeof(knVertex2F) == 2 * sizeof(float), "GL reads two packed floats");

// sqrt in single precision of x*x + y*y (summed in double, then narrowed).
double knPointLength(const platform::Point& v);
// v scaled by 1 / knPointLength(v). The zero vector has no direction and must
// not be passed.
platform::Point knPointNormalize(const platform::Point& v);
// a * (1 - alpha) + b * alpha, with 1 - alpha formed in single precision.
platform::Point knPointLerp(const platform::Point& a, const platform::Point& b, float alpha);
// The bounds may come in either order.
float knClampFloat(float value, float minInclusive, float maxInclusive);
// knClampFloat on each component, narrowed to single precision.
platform::Point knPointClamp(const platform::Point& p, const platform::Point& minInclusive,
                             const platform::Point& maxInclusive);
// v turned about the pivot by `angle` radians (counter-clockwise, y up).
platform::Point knPointRotateByAngle(const platform::Point& v, const platform::Point& pivot, float angle);

// Whether line A-B meets line C-D. On YES with a single crossing, that point
// is A + S * (B - A) = C + T * (D - C). Coincident lines give YES with S and
// T undivided (0 for at least one of them); parallel distinct lines and a
// degenerate line (A = B or C = D) give NO.
bool knPointLineIntersect(const platform::Point& A, const platform::Point& B, const platform::Point& C,
                          const platform::Point& D, float* S, float* T);

// Whether segment A-B crosses line C-D, all in single precision; T is the
// crossing's position along A-B as a fraction of its length.
bool knVertexSegmentsCross(float Ax, float Ay, float Bx, float By, float Cx, float Cy, float Dx, float Dy, float* T);

// Writes the two edges of a ribbon of width `stroke` along the polyline
// points[0 .. offset + nuPoints - 1]: for every point i from `offset` on,
// vertices 2i and 2i + 1 lie on either side of it. Vertices before `offset`
// are kept; the one pair just before it is re-checked so the edges of the new
// segment do not cross.
void knPolylineToPolygon(const platform::Point* points, float stroke, knVertex2F* vertices, std::uint64_t offset,
                         std::uint64_t nuPoints);

// The smallest power of two not below x; 0 gives 0.
std::uint64_t knNextPowerOfTwo(std::uint64_t x);
