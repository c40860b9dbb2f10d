// Points, sizes, rectangles and affine transforms in double precision, in
// points (not pixels). Views use them for their geometry, and the engine
// reuses them for node positions and content sizes.
//
//   platform::Rect r{{10, 20}, {100, 50}};
//   r.contains({10, 20});                 // true: the minimum edges belong to it
//   r.contains({110, 20});                // false: the maximum edges do not
//   auto t = platform::AffineTransform::makeRotation(M_PI / 2);
//   t.apply(platform::Point{1, 0});       // (0, 1): exactly, see makeRotation
#pragma once

#include <optional>
#include <string>

namespace platform {

struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
    Point operator+(const Point& o) const { return {x + o.x, y + o.y}; }
    Point operator-(const Point& o) const { return {x - o.x, y - o.y}; }
    Point operator*(double f) const { return {x * f, y * f}; }
};

struct Size {
    double width = 0;
    double height = 0;

    bool operator==(const Size&) const = default;
};

// A rectangle by its origin and size. A negative width or height describes
// the same area as its standardized form; every query below reads it so.
struct Rect {
    Point origin;
    Size size;

    bool operator==(const Rect&) const = default;

    double minX() const;
    double midX() const { return origin.x + size.width / 2; }
    double maxX() const;
    double minY() const;
    double midY() const { return origin.y + size.height / 2; }
    double maxY() const;
    double width() const;
    double height() const;
    Point center() const { return {midX(), midY()}; }

    // The same area with a non-negative width and height.
    Rect standardized() const;
    // No area: a width or height of zero.
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
    // Half-open: the minimum edges belong to the rectangle, the maximum edges
    // do not, so adjacent rectangles never both contain a point.
    bool contains(const Point& p) const;
    // Whether `r` lies entirely inside (edges may touch). An empty `r`
    // counts as inside when its origin is.
    bool contains(const Rect& r) const;
    // Whether the two share an area (touching edges do not count).
    bool intersects(const Rect& r) const;
    // The shared area, or nothing when they do not intersect.
    std::optional<Rect> intersection(const Rect& r) const;
    // The smallest rectangle holding both; an empty operand is ignored.
    Rect unionWith(const Rect& r) const;
    Rect offsetBy(double dx, double dy) const;
    // Shrinks every edge inwards (negative values grow the rectangle).
    Rect insetBy(double dx, double dy) const;

    // "{{x, y}, {w, h}}", for logs and test failures.
    std::string toString() const;
};

// x' = a*x + c*y + tx, y' = b*x + d*y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    bool operator==(const AffineTransform&) const = default;

    static AffineTransform identity() { return {}; }
    // A rotation by `radians`; with y pointing down, positive angles turn
    // clockwise on screen. Quarter turns come out exact: the sine and cosine
    // of a multiple of pi/2 are snapped to -1, 0 or 1, so that a view turned
    // a quarter turn keeps whole-number sizes.
    static AffineTransform makeRotation(double radians);
    static AffineTransform makeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform makeTranslation(double x, double y) { return {1, 0, 0, 1, x, y}; }

    bool isIdentity() const { return *this == identity(); }
    // The transform that applies this one first and then `next`.
    AffineTransform concat(const AffineTransform& next) const;
    // The inverse, or nothing when the transform is singular.
    std::optional<AffineTransform> inverted() const;

    Point apply(const Point& p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // A size is a vector: no translation, and the result may be negative.
    Size apply(const Size& s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
    // The axis-aligned box around the transformed corners.
    Rect apply(const Rect& r) const;
};

}  // namespace platform
