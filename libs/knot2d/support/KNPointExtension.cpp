/*
 * Free functions on double-precision points, with many steps deliberately narrowed to float. Most
 * stand alone; the stroking routine combines several of them. It first places a pair of vertices
 * around each point, using a normalised direction turned by a right angle or a corner bisector. It
 * then walks the pairs in order and uses the crossing test to put both vertices of neighbouring
 * pairs on matching sides. No state is kept between calls.
 */
#include "knot2d/support/KNPointExtension.h"

#include <cmath>

using platform::Point;

namespace {

// 70 and 170 degrees: below the first a corner is sharp, from the second on
// the line is almost straight.
constexpr float kSharpCorner = 1.2217305f;
constexpr float kStraightLine = 2.9670596f;

// A quarter turn counter-clockwise with y up: (1, 0) becomes (0, 1). The length is unchanged.
Point perp(const Point& v) { return {-v.y, v.x}; }

double dot(const Point& a, const Point& b) { return a.x * b.x + a.y * b.y; }

Point midpoint(const Point& a, const Point& b) { return (a + b) * 0.5; }

}  // namespace

double knPointLength(const Point& v) { return double(std::sqrt(float(v.x * v.x + v.y * v.y))); }

Point knPointNormalize(const Point& v) { return v * (1.0 / knPointLength(v)); }

// Alpha is not clamped, so values outside 0..1 extrapolate beyond a or b.
Point knPointLerp(const Point& a, const Point& b, float alpha) {
    const float oneMinus = 1.0f - alpha;
    return a * double(oneMinus) + b * double(alpha);
}

float knClampFloat(float value, float minInclusive, float maxInclusive) {
    if (minInclusive > maxInclusive) {
        const float t = minInclusive;
        minInclusive = maxInclusive;
        maxInclusive = t;
    }
    // A NaN value fails both comparisons and comes out as the upper bound.
    return value < minInclusive ? minInclusive : value < maxInclusive ? value : maxInclusive;
}

Point knPointClamp(const Point& p, const Point& minInclusive, const Point& maxInclusive) {
    return {knClampFloat(float(p.x), float(minInclusive.x), float(maxInclusive.x)),
            knClampFloat(float(p.y), float(minInclusive.y), float(maxInclusive.y))};
}

Point knPointRotateByAngle(const Point& v, const Point& pivot, float angle) {
    const float cosa = std::cos(angle);
    const float sina = std::sin(angle);
    // Only dx is narrowed to float, while dy stays double; making the two alike would change the
    // last bits of the result.
    const float dx = float(v.x - pivot.x);
    const double dy = v.y - pivot.y;
    Point r;
    r.x = dx * cosa - dy * sina + pivot.x;
    r.y = dy * cosa + dx * sina + pivot.y;
    return r;
}

bool knPointLineIntersect(const Point& A, const Point& B, const Point& C, const Point& D, float* S, float* T) {
    if ((A.x == B.x && A.y == B.y) || (C.x == D.x && C.y == D.y)) return false;

    const float BAx = float(B.x - A.x);
    const float BAy = float(B.y - A.y);
    const float DCx = float(D.x - C.x);
    const float DCy = float(D.y - C.y);
    const float ACx = float(A.x - C.x);
    const float ACy = float(A.y - C.y);

    // Cross product of the two directions, zero when they are parallel. For A(0,0), B(4,0),
    // C(1,-1), D(1,1) it is 8, with S = 2/8 = 0.25 and T = 4/8 = 0.5, which meet at (1, 0).
    const float denom = BAx * DCy - BAy * DCx;
    *S = DCx * ACy - DCy * ACx;
    *T = BAx * ACy - BAy * ACx;
    if (denom == 0) {
        // Parallel: the lines meet only when they are the same line.
        return *S == 0 || *T == 0;
    }
    *S = *S / denom;
    *T = *T / denom;
    // S and T are not limited to 0..1, so a caller interested in segments must check the ranges
    // itself.
    return true;
}

bool knVertexSegmentsCross(float Ax, float Ay, float Bx, float By, float Cx, float Cy, float Dx, float Dy, float* T) {
    if ((Ax == Bx && Ay == By) || (Cx == Dx && Cy == Dy)) return false;

    // Into the frame where A is the origin and A-B runs along +x.
    Bx -= Ax;
    By -= Ay;
    Cx -= Ax;
    Cy -= Ay;
    Dx -= Ax;
    Dy -= Ay;
    const float distAB = std::sqrt(Bx * Bx + By * By);
    const float theCos = Bx / distAB;
    const float theSin = By / distAB;
    // Held in a temporary because the next line still needs the unrotated Cx.
    float newX = Cx * theCos + Cy * theSin;
    Cy = Cy * theCos - Cx * theSin;
    Cx = newX;
    newX = Dx * theCos + Dy * theSin;
    Dy = Dy * theCos - Dx * theSin;
    Dx = newX;

    if (Cy == Dy) return false;
    // Where C-D reaches y = 0 in the turned frame. With A-B of length 4, C(1, 2) and D(3, -2),
    // this is 3 + 4 / -4 = 2, so T is 0.5.
    const float ABpos = Dx + Dy * (Cx - Dx) / (Dy - Cy);
    *T = ABpos / distAB;
    return true;
}

void knPolylineToPolygon(const Point* points, float stroke, knVertex2F* vertices, std::uint64_t offset,
                         std::uint64_t nuPoints) {
    // From here on this is the total point count, offset included.
    nuPoints += offset;
    if (nuPoints <= 1) return;

    stroke *= 0.5f;
    const std::uint64_t last = nuPoints - 1;
    for (std::uint64_t i = offset; i < nuPoints; ++i) {
        const Point p1 = points[i];
        Point perpVector;
        // Neighbouring points must differ, since normalising a zero difference divides by zero.
        if (i == 0) {
            perpVector = perp(knPointNormalize(p1 - points[1]));
        } else if (i == last) {
            perpVector = perp(knPointNormalize(points[i - 1] - p1));
        } else {
            const Point p2p1 = knPointNormalize(points[i + 1] - p1);
            const Point p0p1 = knPointNormalize(points[i - 1] - p1);
            // Rounding can push the dot product just past -1, where acos gives NaN; both
            // comparisons then fail and the corner is treated as straight.
            const float angle = std::acos(float(dot(p2p1, p0p1)));
            if (angle < kSharpCorner) {
                perpVector = perp(knPointNormalize(midpoint(p2p1, p0p1)));
            } else if (angle < kStraightLine) {
                // The bisector itself: the corner's vertices lie on it.
                perpVector = knPointNormalize(midpoint(p2p1, p0p1));
            } else {
                perpVector = perp(knPointNormalize(points[i + 1] - points[i - 1]));
            }
        }
        perpVector = perpVector * double(stroke);
        vertices[2 * i] = {float(p1.x + perpVector.x), float(p1.y + perpVector.y)};
        vertices[2 * i + 1] = {float(p1.x - perpVector.x), float(p1.y - perpVector.y)};
    }

    // The two edges must not cross inside a segment: where the line through
    // one pair's vertices does not cut the other diagonal within its length,
    // the next pair is swapped.
    for (std::uint64_t j = offset == 0 ? 0 : offset - 1; j < last; ++j) {
        const knVertex2F p1 = vertices[2 * j];
        const knVertex2F p2 = vertices[2 * j + 1];
        const knVertex2F p3 = vertices[2 * j + 2];
        const knVertex2F p4 = vertices[2 * j + 3];
        // The crossing test leaves s unwritten when it returns false, so s is read only after a
        // true result.
        float s = 0;
        bool fix = !knVertexSegmentsCross(p1.x, p1.y, p4.x, p4.y, p2.x, p2.y, p3.x, p3.y, &s);
        if (!fix && (s < 0.0f || s > 1.0f)) fix = true;
        if (fix) {
            // Only the later pair is swapped, and the next round reads it back, so a correction
            // carries forward along the ribbon.
            vertices[2 * j + 2] = p4;
            vertices[2 * j + 3] = p3;
        }
    }
}

std::uint64_t knNextPowerOfTwo(std::uint64_t x) {
    // Subtracting first keeps exact powers: 8 becomes 7, then 8 again, while 5 becomes 4, smears
    // to 7 and gives 8. Zero wraps to all ones and back to 0.
    x = x - 1;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    // Also past 2^32, where the smear would otherwise stop short.
    x |= x >> 32;
    return x + 1;
}
