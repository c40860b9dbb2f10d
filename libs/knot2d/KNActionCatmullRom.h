// Spline actions move a node along a smooth curve through a list of control
// points: a cardinal spline, whose tension sets how tightly the curve follows
// the points, and the Catmull-Rom spline, the cardinal spline of tension 0.5.
// The "To" forms take the points as positions in the node's parent, the "By"
// forms relative to where the node was when the action started.
//
//   KNPointArray* path = KNPointArray::arrayWithCapacity(3);
//   path->addControlPoint({0, 0});
//   path->addControlPoint({100, 50});
//   path->addControlPoint({200, 0});
//   balloon->runAction(KNCatmullRomBy::actionWithDuration(2, path));
//
// The curve passes through every point: segment i runs from point i to point
// i + 1 over an equal share of the time. Moves that something else makes to
// the node while it follows the curve are kept on top of it.
#pragma once

#include <cstdint>
#include <vector>

#include "knot2d/KNActionInterval.h"
#include "platform/foundation/Geometry.h"

// A copyable list of control points.
class KNPointArray : public platform::Object {
public:
    static KNPointArray* arrayWithCapacity(std::uint64_t capacity);
    // Capacity 50.
    bool init();
    bool initWithCapacity(std::uint64_t capacity);

    void addControlPoint(const platform::Point& point);
    // Asserts on an index past the end.
    void insertControlPoint(const platform::Point& point, std::uint64_t index);
    void replaceControlPoint(const platform::Point& point, std::uint64_t index);
    void removeControlPointAtIndex(std::uint64_t index);
    std::uint64_t count() const { return _controlPoints.size(); }
    // The index is clamped to 0 .. count - 1, so reading before the first or
    // past the last point gives the first or the last point. Asserts on an
    // empty array.
    platform::Point getControlPointAtIndex(std::int64_t index) const;

    // A new (autoreleased) array with the points in reverse order.
    KNPointArray* reverse() const;
    void reverseInline();
    KNPointArray* copy() const override;

    const std::vector<platform::Point>& controlPoints() const { return _controlPoints; }
    void setControlPoints(std::vector<platform::Point> points) { _controlPoints = std::move(points); }

protected:
    ~KNPointArray() override = default;

private:
    std::vector<platform::Point> _controlPoints;
};

// A cardinal spline through positions in the node's parent.
class KNCardinalSplineTo : public KNActionInterval {
public:
    static KNCardinalSplineTo* actionWithDuration(double d, KNPointArray* points, double tension);
    // Asserts "Invalid configuration. It must at least have one control point"
    // on an empty array. Keeps (retains) the array: changes to it show.
    bool initWithDuration(double d, KNPointArray* points, double tension);

    // The same point array (shared) and tension.
    KNCardinalSplineTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    // Over the points in reverse order.
    KNCardinalSplineTo* reverse() const override;
    // Sets the node's position to the point and remembers it.
    virtual void updatePosition(const platform::Point& position);

    KNPointArray* points() const { return _points.get(); }
    void setPoints(KNPointArray* points) { _points = points; }
    double tension() const { return _tension; }

protected:
    ~KNCardinalSplineTo() override = default;

    KNNode* _node = nullptr;
    platform::Ref<KNPointArray> _points;
    double _deltaT = 0;  // one segment's share of the time
    double _tension = 0;
    platform::Point _previousPosition{};
    platform::Point _accumulatedDiff{};  // what others moved the node by meanwhile
};

// A cardinal spline through points relative to the node's start position.
class KNCardinalSplineBy : public KNCardinalSplineTo {
public:
    static KNCardinalSplineBy* actionWithDuration(double d, KNPointArray* points, double tension);

    KNCardinalSplineBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    // The same curve travelled backwards from where this one ends.
    KNCardinalSplineBy* reverse() const override;
    void updatePosition(const platform::Point& position) override;

protected:
    ~KNCardinalSplineBy() override = default;

    platform::Point _startPosition{};
};

// Tension 0.5.
class KNCatmullRomTo : public KNCardinalSplineTo {
public:
    static KNCatmullRomTo* actionWithDuration(double d, KNPointArray* points);
    using KNCardinalSplineTo::initWithDuration;
    bool initWithDuration(double d, KNPointArray* points);

    KNCatmullRomTo* copy() const override;
    KNCatmullRomTo* reverse() const override;

protected:
    ~KNCatmullRomTo() override = default;
};

// Tension 0.5, relative to the start position.
class KNCatmullRomBy : public KNCardinalSplineBy {
public:
    static KNCatmullRomBy* actionWithDuration(double d, KNPointArray* points);
    using KNCardinalSplineBy::initWithDuration;
    bool initWithDuration(double d, KNPointArray* points);

    KNCatmullRomBy* copy() const override;
    KNCatmullRomBy* reverse() const override;

protected:
    ~KNCatmullRomBy() override = default;
};

// The cardinal spline point between p1 (u = 0) and p2 (u = 1), p0 and p3 the
// points around them.
platform::Point knCardinalSplineAt(const platform::Point& p0, const platform::Point& p1, const platform::Point& p2,
                                   const platform::Point& p3, double tension, double u);
