/*
 * Moves a node along a smooth curve through a list of control points. KNPointArray stores the
 * points, and knCardinalSplineAt blends four neighbouring ones into a position. KNCardinalSplineTo
 * picks the segment for the current progress, evaluates it and hands the result to updatePosition,
 * where KNCardinalSplineBy adds the start position. The Catmull-Rom classes are the same actions
 * with a fixed tension. Start has to come before update, as it sets the node, the segment length
 * and the position from which outside moves are measured.
 */
#include "knot2d/KNActionCatmullRom.h"

#include <algorithm>
#include <utility>

#include "knot2d/KNNode.h"
#include "knot2d/knMacros.h"

using platform::Point;
using platform::Ref;

// --- KNPointArray -------------------------------------------------------------------------

KNPointArray* KNPointArray::arrayWithCapacity(std::uint64_t capacity) {
    return platform::makeAutoreleased<KNPointArray>([&](KNPointArray& a) { return a.initWithCapacity(capacity); });
}

bool KNPointArray::init() { return initWithCapacity(50); }

// Capacity is just reserved room: the array is empty afterwards, and points added earlier are
// dropped.
bool KNPointArray::initWithCapacity(std::uint64_t capacity) {
    _controlPoints.clear();
    _controlPoints.reserve(capacity);
    return true;
}

void KNPointArray::addControlPoint(const Point& point) { _controlPoints.push_back(point); }

void KNPointArray::insertControlPoint(const Point& point, std::uint64_t index) {
    // An index equal to the size is allowed and appends; replacing and removing need an existing
    // point.
    KNAssert(index <= _controlPoints.size(), "Invalid index. Out of bounds");
    _controlPoints.insert(_controlPoints.begin() + static_cast<std::ptrdiff_t>(index), point);
}

void KNPointArray::replaceControlPoint(const Point& point, std::uint64_t index) {
    KNAssert(index < _controlPoints.size(), "Invalid index. Out of bounds");
    _controlPoints[index] = point;
}

void KNPointArray::removeControlPointAtIndex(std::uint64_t index) {
    KNAssert(index < _controlPoints.size(), "Invalid index. Out of bounds");
    _controlPoints.erase(_controlPoints.begin() + static_cast<std::ptrdiff_t>(index));
}

// The index is signed and clamped because the spline asks for neighbours beyond both ends. With 4
// points, -1 gives point 0 and 5 gives point 3. An empty array has no point to clamp to, hence the
// assertion.
Point KNPointArray::getControlPointAtIndex(std::int64_t index) const {
    KNAssert(!_controlPoints.empty(), "Invalid index. Out of bounds");
    const auto last = static_cast<std::int64_t>(_controlPoints.size()) - 1;
    return _controlPoints[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last))];
}

KNPointArray* KNPointArray::reverse() const {
    KNPointArray* r = arrayWithCapacity(_controlPoints.size());
    r->_controlPoints.assign(_controlPoints.rbegin(), _controlPoints.rend());
    return r;
}

void KNPointArray::reverseInline() {
    const std::size_t n = _controlPoints.size();
    // Swaps from both ends towards the middle: with 5 points 0 and 4, then 1 and 3, while the
    // middle one stays.
    for (std::size_t i = 0; i < n / 2; ++i) std::swap(_controlPoints[i], _controlPoints[n - 1 - i]);
}

KNPointArray* KNPointArray::copy() const {
    return platform::make<KNPointArray>([&](KNPointArray& a) {
               if (!a.initWithCapacity(10)) return false;
               // Copies the points themselves, so later edits to either array do not show in the
               // other.
               a._controlPoints = _controlPoints;
               return true;
           })
        .leak();
}

// --- The curve ------------------------------------------------------------------------------

Point knCardinalSplineAt(const Point& p0, const Point& p1, const Point& p2, const Point& p3, double tension, double u) {
    const double u2 = u * u;
    const double u3 = u2 * u;
    // Tension scales the pull of the neighbours: 0.5 gives s = 0.25, while 1 gives s = 0, which
    // removes p0 and p3 and leaves a straight line from p1 to p2.
    const double s = (1 - tension) / 2;
    // At u = 0 the weights are 0, 1, 0, 0 and at u = 1 they are 0, 0, 1, 0, so the curve runs from
    // p1 to p2 and adjoining segments meet. They add up to 1 for each u, so four equal points give
    // that same point.
    const double b0 = s * (-u3 + 2 * u2 - u);
    const double b1 = s * (-u3 + u2) + (2 * u3 - 3 * u2 + 1);
    const double b2 = s * (u3 - 2 * u2 + u) + (-2 * u3 + 3 * u2);
    const double b3 = s * (u3 - u2);
    return Point{p0.x * b0 + p1.x * b1 + p2.x * b2 + p3.x * b3, p0.y * b0 + p1.y * b1 + p2.y * b2 + p3.y * b3};
}

// --- KNCardinalSplineTo ----------------------------------------------------------------------

KNCardinalSplineTo* KNCardinalSplineTo::actionWithDuration(double d, KNPointArray* points, double tension) {
    return platform::makeAutoreleased<KNCardinalSplineTo>(
        [&](KNCardinalSplineTo& a) { return a.initWithDuration(d, points, tension); });
}

bool KNCardinalSplineTo::initWithDuration(double d, KNPointArray* points, double tension) {
    // A non-empty array is a precondition for the rest: point lookup asserts it, and reversing a
    // relative path reads the first point.
    KNAssert(points != nullptr && points->count() > 0,
             "Invalid configuration. It must at least have one control point");
    if (!KNActionInterval::initWithDuration(d)) return false;
    _points = points;
    _tension = tension;
    return true;
}

KNCardinalSplineTo* KNCardinalSplineTo::copy() const {
    KNAssert(typeid(*this) == typeid(KNCardinalSplineTo), className() + " cannot be copied");
    // The copy is given the same point array, not a duplicate, so changing its points affects both
    // actions.
    return platform::make<KNCardinalSplineTo>(
               [&](KNCardinalSplineTo& a) { return a.initWithDuration(_duration, _points, _tension); })
        .leak();
}

void KNCardinalSplineTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    // One point is a curve of one segment that stays on it, rather than a
    // division by zero.
    const std::uint64_t count = _points->count();
    // The share of the progress that one segment takes: 5 points make 4 segments of 0.25 each.
    _deltaT = count > 1 ? 1.0 / double(count - 1) : 1.0;
    _previousPosition = _node->position();
    _accumulatedDiff = Point{0, 0};
}

void KNCardinalSplineTo::update(double t) {
    std::int64_t p = 0;
    double u = 0;
    // At the end p + 1 is clamped to the last point and u = 1 selects it, so the curve finishes
    // exactly there whatever the rounding of t / _deltaT.
    if (t == 1) {
        p = static_cast<std::int64_t>(_points->count()) - 1;
        u = 1;
    } else {
        // With 5 points and t = 0.6, 0.6 / 0.25 = 2.4 gives segment 2, and u = (0.6 - 0.5) / 0.25
        // = 0.4 of the way from point 2 to point 3.
        p = static_cast<std::int64_t>(static_cast<std::uint64_t>(t / _deltaT));
        u = (t - _deltaT * double(p)) / _deltaT;
    }
    const Point at =
        knCardinalSplineAt(_points->getControlPointAtIndex(p - 1), _points->getControlPointAtIndex(p),
                           _points->getControlPointAtIndex(p + 1), _points->getControlPointAtIndex(p + 2), _tension, u);
    // Moves made by others since the last update stay on top of the curve.
    _accumulatedDiff = _accumulatedDiff + (_node->position() - _previousPosition);
    // If the node was left at x = 100 and is found at 103, the 3 is added to this and all later
    // positions of the run.
    updatePosition(at + _accumulatedDiff);
}

void KNCardinalSplineTo::updatePosition(const Point& position) {
    _node->setPosition(position);
    _previousPosition = position;
}

KNCardinalSplineTo* KNCardinalSplineTo::reverse() const {
    // A subclass without its own reverse would come back as a plain KNCardinalSplineTo, so it is
    // caught here.
    KNAssert(typeid(*this) == typeid(KNCardinalSplineTo), className() + " has no reverse");
    return actionWithDuration(_duration, _points->reverse(), _tension);
}

// --- KNCardinalSplineBy --------------------------------------------------------------------

KNCardinalSplineBy* KNCardinalSplineBy::actionWithDuration(double d, KNPointArray* points, double tension) {
    return platform::makeAutoreleased<KNCardinalSplineBy>(
        [&](KNCardinalSplineBy& a) { return a.initWithDuration(d, points, tension); });
}

KNCardinalSplineBy* KNCardinalSplineBy::copy() const {
    KNAssert(typeid(*this) == typeid(KNCardinalSplineBy), className() + " cannot be copied");
    return platform::make<KNCardinalSplineBy>(
               [&](KNCardinalSplineBy& a) { return a.initWithDuration(_duration, _points, _tension); })
        .leak();
}

void KNCardinalSplineBy::startWithTarget(platform::Object* target) {
    KNCardinalSplineTo::startWithTarget(target);
    // Needs the base start first, which sets _node.
    _startPosition = _node->position();
}

void KNCardinalSplineBy::updatePosition(const Point& position) {
    const Point p = position + _startPosition;
    _node->setPosition(p);
    // Must record the position the node was really given, start included. Otherwise the next
    // update would take the start offset for an outside move and add it again.
    _previousPosition = p;
}

namespace {

// The relative path travelled backwards: for points Q0 .. Qn, the steps
// between them in reverse order, summed up from -Q0. For a path starting at
// (0, 0) that is Qi - Qn in reverse order.
KNPointArray* reversedRelativePath(const KNPointArray* points) {
    Ref<KNPointArray> steps = Ref<KNPointArray>::adopt(points->copy());
    std::vector<Point> q = steps->controlPoints();
    // Turns each point but the first into the step leading to it, reading from the untouched
    // original. The size must not be 0, or size - 1 would wrap round.
    for (std::size_t i = q.size() - 1; i >= 1; --i) q[i] = points->controlPoints()[i] - points->controlPoints()[i - 1];
    const Point first = points->controlPoints()[0];
    std::reverse(q.begin(), q.end());
    // After the reversal the last entry is the original first point, which is not a step. It is
    // dropped, and its negative becomes the new start.
    q.pop_back();
    Point running{-first.x, -first.y};
    q.insert(q.begin(), running);
    // For (0, 0), (10, 0), (10, 5) the reversed steps are (0, 5), (10, 0). Subtracting them in
    // turn gives (0, 0), (0, -5), (-10, -5), the way back measured from the end.
    for (std::size_t i = 1; i < q.size(); ++i) {
        running = running - q[i];
        q[i] = running;
    }
    KNPointArray* result = KNPointArray::arrayWithCapacity(q.size());
    result->setControlPoints(std::move(q));
    return result;
}

}  // namespace

KNCardinalSplineBy* KNCardinalSplineBy::reverse() const {
    KNAssert(typeid(*this) == typeid(KNCardinalSplineBy), className() + " has no reverse");
    // The points are offsets from the start, so reversing their order alone would not do: the way
    // back has to be measured from where the forward run ended.
    return actionWithDuration(_duration, reversedRelativePath(_points), _tension);
}

// --- Catmull-Rom -------------------------------------------------------------------------------

KNCatmullRomTo* KNCatmullRomTo::actionWithDuration(double d, KNPointArray* points) {
    return platform::makeAutoreleased<KNCatmullRomTo>([&](KNCatmullRomTo& a) { return a.initWithDuration(d, points); });
}

bool KNCatmullRomTo::initWithDuration(double d, KNPointArray* points) {
    return KNCardinalSplineTo::initWithDuration(d, points, 0.5);
}

KNCatmullRomTo* KNCatmullRomTo::copy() const {
    // Passes the stored tension on through the three-argument init rather than setting 0.5 again.
    return platform::make<KNCatmullRomTo>(
               [&](KNCatmullRomTo& a) { return a.initWithDuration(_duration, _points, _tension); })
        .leak();
}

KNCatmullRomTo* KNCatmullRomTo::reverse() const {
    // Builds its own class here, so the base reverse with its exact type check is not used.
    return platform::makeAutoreleased<KNCatmullRomTo>(
        [&](KNCatmullRomTo& a) { return a.initWithDuration(_duration, _points->reverse(), _tension); });
}

KNCatmullRomBy* KNCatmullRomBy::actionWithDuration(double d, KNPointArray* points) {
    return platform::makeAutoreleased<KNCatmullRomBy>([&](KNCatmullRomBy& a) { return a.initWithDuration(d, points); });
}

bool KNCatmullRomBy::initWithDuration(double d, KNPointArray* points) {
    return KNCardinalSplineBy::initWithDuration(d, points, 0.5);
}

KNCatmullRomBy* KNCatmullRomBy::copy() const {
    return platform::make<KNCatmullRomBy>(
               [&](KNCatmullRomBy& a) { return a.initWithDuration(_duration, _points, _tension); })
        .leak();
}

KNCatmullRomBy* KNCatmullRomBy::reverse() const {
    // Goes back along the relative path, as KNCardinalSplineBy::reverse does, but yields a
    // KNCatmullRomBy.
    return platform::makeAutoreleased<KNCatmullRomBy>(
        [&](KNCatmullRomBy& a) { return a.initWithDuration(_duration, reversedRelativePath(_points), _tension); });
}
