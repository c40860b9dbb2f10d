/*
 * Rectangle queries and affine transforms, built so that a size with a negative width or height
 * works like any other. The edge functions sort the two ends of each axis, and containment,
 * intersection, union and the transformed box are computed from those edges instead of the stored
 * fields. Transforms use the row order of concat, where the receiver acts first.
 */
#include "platform/foundation/Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

// The origin is the far edge when the width is negative: origin.x 10 with width -4 spans 6 to 10,
// so both ends have to be compared.
double Rect::minX() const { return std::min(origin.x, origin.x + size.width); }
double Rect::maxX() const { return std::max(origin.x, origin.x + size.width); }
double Rect::minY() const { return std::min(origin.y, origin.y + size.height); }
double Rect::maxY() const { return std::max(origin.y, origin.y + size.height); }
double Rect::width() const { return std::fabs(size.width); }
double Rect::height() const { return std::fabs(size.height); }

Rect Rect::standardized() const { return {{minX(), minY()}, {width(), height()}}; }

bool Rect::contains(const Point& p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

bool Rect::contains(const Rect& r) const {
    return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
}

bool Rect::intersects(const Rect& r) const { return intersection(r).has_value(); }

std::optional<Rect> Rect::intersection(const Rect& r) const {
    double x0 = std::max(minX(), r.minX());
    double y0 = std::max(minY(), r.minY());
    double x1 = std::min(maxX(), r.maxX());
    double y1 = std::min(maxY(), r.maxY());
    // With <=, rectangles that only touch share nothing: spans 0 to 10 and 10 to 20 give x0 = x1 =
    // 10. A returned rectangle therefore has a positive width and height.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return Rect{{x0, y0}, {x1 - x0, y1 - y0}};
}

Rect Rect::unionWith(const Rect& r) const {
    // An empty rectangle still has an origin, which would stretch the result towards it if it took
    // part in the minimum and maximum.
    if (r.isEmpty()) return standardized();
    if (isEmpty()) return r.standardized();
    double x0 = std::min(minX(), r.minX());
    double y0 = std::min(minY(), r.minY());
    double x1 = std::max(maxX(), r.maxX());
    double y1 = std::max(maxY(), r.maxY());
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

Rect Rect::offsetBy(double dx, double dy) const { return {{origin.x + dx, origin.y + dy}, size}; }

Rect Rect::insetBy(double dx, double dy) const {
    // Standardizing first makes a positive dx move both vertical edges inwards whatever the sign
    // of the width. Insetting x 0 to 10 by 2 gives origin 2 and width 6.
    Rect s = standardized();
    return {{s.origin.x + dx, s.origin.y + dy}, {s.size.width - 2 * dx, s.size.height - 2 * dy}};
}

std::string Rect::toString() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{{%g, %g}, {%g, %g}}", origin.x, origin.y, size.width, size.height);
    return buf;
}

namespace {

// sin(pi/2) and cos(pi/2) come out a rounding error away from 1 and 0 because
// pi itself is rounded; snapping those errors keeps quarter turns exact.
double snapUnit(double v) {
    // Wide enough for the error of about 1e-16 that sin(pi) leaves, yet it also means that a
    // rotation by less than 1e-12 radians becomes the identity.
    constexpr double kEpsilon = 1e-12;
    if (std::fabs(v) < kEpsilon) return 0;
    if (std::fabs(v - 1) < kEpsilon) return 1;
    if (std::fabs(v + 1) < kEpsilon) return -1;
    return v;
}

}  // namespace

AffineTransform AffineTransform::makeRotation(double radians) {
    double s = snapUnit(std::sin(radians));
    double c = snapUnit(std::cos(radians));
    return {c, s, -s, c, 0, 0};
}

// The order matters: moving by (10, 0) and then scaling by 2 gives tx = 10 * 2 = 20, while scaling
// first and then moving gives tx = 10.
AffineTransform AffineTransform::concat(const AffineTransform& n) const {
    return {a * n.a + b * n.c, a * n.b + b * n.d,          c * n.a + d * n.c,
            c * n.b + d * n.d, tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

std::optional<AffineTransform> AffineTransform::inverted() const {
    double det = a * d - b * c;
    // A determinant that overflowed or is NaN would fill the inverse with useless numbers, so it
    // counts as singular too.
    if (det == 0 || !std::isfinite(det)) return std::nullopt;
    AffineTransform r;
    r.a = d / det;
    r.b = -b / det;
    r.c = -c / det;
    r.d = a / det;
    r.tx = (c * ty - d * tx) / det;
    r.ty = (b * tx - a * ty) / det;
    return r;
}

// A rotation can make any corner the extreme one, so all four are mapped. A quarter turn of {{0,
// 0}, {100, 50}} maps x to -y and y to x, giving {{-50, 0}, {50, 100}}.
Rect AffineTransform::apply(const Rect& r) const {
    Rect s = r.standardized();
    Point corners[4] = {apply(Point{s.minX(), s.minY()}), apply(Point{s.maxX(), s.minY()}),
                        apply(Point{s.minX(), s.maxY()}), apply(Point{s.maxX(), s.maxY()})};
    double x0 = corners[0].x, x1 = corners[0].x, y0 = corners[0].y, y1 = corners[0].y;
    for (const Point& p : corners) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

}  // namespace platform
