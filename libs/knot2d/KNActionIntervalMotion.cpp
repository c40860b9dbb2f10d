// The interval actions that place their node: rotation, movement, skew,
// jumps, Bezier curves and scale.
#include <cmath>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNNode.h"
#include "knot2d/knMacros.h"

using platform::Point;

namespace {

// Narrowed as the node stores it: start + change x t, in double.
float lerp(float start, float change, double t) { return static_cast<float>(double(start) + double(change) * t); }

// The short way round: a change of more than half a turn goes the other way.
float shortWay(float diff) {
    // One correction each way brings a difference of up to 540 degrees within half a turn: 350
    // becomes -10 and -270 becomes 90. Exactly 180 or -180 stays as it is, so a half turn keeps
    // the direction of its sign.
    if (diff > 180) diff -= 360;
    if (diff < -180) diff += 360;
    return diff;
}

// The short way between two shears: a change of more than a quarter turn
// goes the other way, as angles 180 degrees apart shear alike.
float shortShear(float diff) { return std::remainder(diff, 180.0f); }

// One coordinate of a cubic Bezier curve, in single precision.
float bezierAt(float a, float b, float c, float d, float t) {
    // The four weights add up to 1, so the result is a at t = 0 and d at t = 1. Halfway they are
    // 1/8, 3/8, 3/8 and 1/8: the curve is drawn towards b and c without having to pass through
    // them.
    return std::pow(1 - t, 3.0f) * a + 3.0f * t * std::pow(1 - t, 2.0f) * b + 3.0f * std::pow(t, 2.0f) * (1 - t) * c +
           std::pow(t, 3.0f) * d;
}

}  // namespace

// --- KNRotateTo -------------------------------------------------------------------------

KNRotateTo* KNRotateTo::actionWithDuration(double d, float angle) {
    return platform::makeAutoreleased<KNRotateTo>([&](KNRotateTo& a) { return a.initWithDuration(d, angle); });
}

KNRotateTo* KNRotateTo::actionWithDuration(double d, float angleX, float angleY) {
    return platform::makeAutoreleased<KNRotateTo>([&](KNRotateTo& a) { return a.initWithDuration(d, angleX, angleY); });
}

bool KNRotateTo::initWithDuration(double d, float angle) { return initWithDuration(d, angle, angle); }

// The angles are kept as given; the reduction to the short way waits for startWithTarget, as it
// depends on the node's rotation at that moment.
bool KNRotateTo::initWithDuration(double d, float angleX, float angleY) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _dstAngleX = angleX;
    _dstAngleY = angleY;
    return true;
}

// Carries over the settings only. The node, start angles and differences belong to a run, and the
// copy gets its own from startWithTarget.
KNRotateTo* KNRotateTo::copy() const {
    return platform::make<KNRotateTo>(
               [&](KNRotateTo& a) { return a.initWithDuration(_duration, _dstAngleX, _dstAngleY); })
        .leak();
}

void KNRotateTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    // fmodf keeps the sign of the rotation, so the start lies in (-360, 360).
    _startAngleX = std::fmod(_node->rotationX(), 360.0f);
    // From 350 to 10 the difference is -340, which becomes 20, so the node turns on through 360
    // and finishes at 370. The final value can thus be a whole turn away from the requested angle
    // while looking the same.
    _diffAngleX = shortWay(_dstAngleX - _startAngleX);
    _startAngleY = std::fmod(_node->rotationY(), 360.0f);
    _diffAngleY = shortWay(_dstAngleY - _startAngleY);
}

// Works from the values fixed at the start, not from the node's present rotation, so a rotation
// set by other code during the run is overwritten. startWithTarget must have run first, as it sets
// _node.
void KNRotateTo::update(double t) {
    _node->setRotationX(lerp(_startAngleX, _diffAngleX, t));
    _node->setRotationY(lerp(_startAngleY, _diffAngleY, t));
}

// --- KNRotateBy -------------------------------------------------------------------------

KNRotateBy* KNRotateBy::actionWithDuration(double d, float angle) {
    return platform::makeAutoreleased<KNRotateBy>([&](KNRotateBy& a) { return a.initWithDuration(d, angle); });
}

KNRotateBy* KNRotateBy::actionWithDuration(double d, float angleX, float angleY) {
    return platform::makeAutoreleased<KNRotateBy>([&](KNRotateBy& a) { return a.initWithDuration(d, angleX, angleY); });
}

bool KNRotateBy::initWithDuration(double d, float angle) { return initWithDuration(d, angle, angle); }

bool KNRotateBy::initWithDuration(double d, float angleX, float angleY) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _angleX = angleX;
    _angleY = angleY;
    return true;
}

KNRotateBy* KNRotateBy::copy() const {
    return platform::make<KNRotateBy>([&](KNRotateBy& a) { return a.initWithDuration(_duration, _angleX, _angleY); })
        .leak();
}

// Unlike KNRotateTo, the start is not reduced and no short way is taken: the change applies in
// full, so 720 from a start of 350 makes two turns and ends at 1070.
void KNRotateBy::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    _startAngleX = _node->rotationX();
    _startAngleY = _node->rotationY();
}

void KNRotateBy::update(double t) {
    _node->setRotationX(lerp(_startAngleX, _angleX, t));
    _node->setRotationY(lerp(_startAngleY, _angleY, t));
}

// Needs no started action, because the change is known from the beginning. The result is a new
// action that takes its own start angles, which brings the node back when run after this one.
KNRotateBy* KNRotateBy::reverse() const { return actionWithDuration(_duration, -_angleX, -_angleY); }

// --- KNMoveBy, KNMoveTo ----------------------------------------------------------------

KNMoveBy* KNMoveBy::actionWithDuration(double d, const Point& deltaPosition) {
    return platform::makeAutoreleased<KNMoveBy>([&](KNMoveBy& a) { return a.initWithDuration(d, deltaPosition); });
}

bool KNMoveBy::initWithDuration(double d, const Point& deltaPosition) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _positionDelta = deltaPosition;
    return true;
}

KNMoveBy* KNMoveBy::copy() const {
    return platform::make<KNMoveBy>([&](KNMoveBy& a) { return a.initWithDuration(_duration, _positionDelta); }).leak();
}

void KNMoveBy::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    // Both begin equal, so the first update finds no outside movement to carry along.
    _previousPos = _startPos = _node->position();
}

void KNMoveBy::update(double t) {
    // Whatever else moved the node since the last update is carried along.
    const Point current = _node->position();
    // With a start of (0, 0) and a delta of (100, 0), the update at t = 0.5 leaves the node at
    // (50, 0). If other code then moves it to (50, 20), the update at 0.75 shifts the start to (0,
    // 20) and places the node at (75, 20). Two movements on one node therefore add up.
    _startPos = _startPos + (current - _previousPos);
    const Point next = _startPos + _positionDelta * t;
    _node->setPosition(next);
    // Must hold the position just set; otherwise the next update would take this action's own step
    // for outside movement and count it twice.
    _previousPos = next;
}

KNMoveBy* KNMoveBy::reverse() const {
    return actionWithDuration(_duration, Point{-_positionDelta.x, -_positionDelta.y});
}

KNMoveTo* KNMoveTo::actionWithDuration(double d, const Point& position) {
    return platform::makeAutoreleased<KNMoveTo>([&](KNMoveTo& a) { return a.initWithDuration(d, position); });
}

// Goes straight to the KNActionInterval init, as the delta that KNMoveBy's init wants is unknown
// until the node's position can be read.
bool KNMoveTo::initWithDuration(double d, const Point& position) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _endPosition = position;
    return true;
}

KNMoveTo* KNMoveTo::copy() const {
    return platform::make<KNMoveTo>([&](KNMoveTo& a) { return a.initWithDuration(_duration, _endPosition); }).leak();
}

// The base call comes first because it sets _node. The delta is worked out again at each start:
// from (30, 10) to (100, 50) it is (70, 40). KNMoveBy's update does the moving, so a push from
// outside during the run shifts the end point by the same amount.
void KNMoveTo::startWithTarget(platform::Object* target) {
    KNMoveBy::startWithTarget(target);
    _positionDelta = _endPosition - _node->position();
}

// --- KNSkewTo, KNSkewBy -----------------------------------------------------------------

KNSkewTo* KNSkewTo::actionWithDuration(double d, float skewX, float skewY) {
    return platform::makeAutoreleased<KNSkewTo>([&](KNSkewTo& a) { return a.initWithDuration(d, skewX, skewY); });
}

bool KNSkewTo::initWithDuration(double d, float skewX, float skewY) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _endSkewX = skewX;
    _endSkewY = skewY;
    return true;
}

KNSkewTo* KNSkewTo::copy() const {
    return platform::make<KNSkewTo>([&](KNSkewTo& a) { return a.initWithDuration(_duration, _endSkewX, _endSkewY); })
        .leak();
}

void KNSkewTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    // Both axes alike: a shear repeats every 180 degrees, so the short way
    // is taken modulo 180 (never more than 90 degrees), and the start is
    // moved by whole half turns to the angle that shears alike and lies that
    // way from the end. From 170 to 10 the skew goes -10, 0, 10: through the
    // shear of 180, not through 90, where the shear is infinite.
    _deltaX = shortShear(_endSkewX - std::fmod(_node->skewX(), 180.0f));
    // Counted back from the end, so that t = 1 gives the requested skew itself and not an
    // equivalent one. From 30 to 200 the difference of 170 becomes -10 and the start 210: the skew
    // runs from 210 to 200.
    _startSkewX = _endSkewX - _deltaX;
    _deltaY = shortShear(_endSkewY - std::fmod(_node->skewY(), 180.0f));
    _startSkewY = _endSkewY - _deltaY;
}

void KNSkewTo::update(double t) {
    _node->setSkewX(lerp(_startSkewX, _deltaX, t));
    _node->setSkewY(lerp(_startSkewY, _deltaY, t));
}

KNSkewBy* KNSkewBy::actionWithDuration(double d, float deltaSkewX, float deltaSkewY) {
    return platform::makeAutoreleased<KNSkewBy>(
        [&](KNSkewBy& a) { return a.initWithDuration(d, deltaSkewX, deltaSkewY); });
}

// The base stores the changes as end skews, but only until startWithTarget puts real end values
// there. _skewX and _skewY keep the changes for later starts, copy and reverse.
bool KNSkewBy::initWithDuration(double d, float deltaSkewX, float deltaSkewY) {
    if (!KNSkewTo::initWithDuration(d, deltaSkewX, deltaSkewY)) return false;
    _skewX = deltaSkewX;
    _skewY = deltaSkewY;
    return true;
}

KNSkewBy* KNSkewBy::copy() const {
    return platform::make<KNSkewBy>([&](KNSkewBy& a) { return a.initWithDuration(_duration, _skewX, _skewY); }).leak();
}

// The base call is needed for _node; the start, change and end it works out are all replaced. The
// change is used in full, with no short way: a skew of 190 changed by 30 runs from 10 to 40.
void KNSkewBy::startWithTarget(platform::Object* target) {
    KNSkewTo::startWithTarget(target);
    _startSkewX = std::fmod(_node->skewX(), 180.0f);
    _startSkewY = std::fmod(_node->skewY(), 180.0f);
    _deltaX = _skewX;
    _deltaY = _skewY;
    _endSkewX = _startSkewX + _deltaX;
    _endSkewY = _startSkewY + _deltaY;
}

KNSkewBy* KNSkewBy::reverse() const { return actionWithDuration(_duration, -_skewX, -_skewY); }

// --- KNJumpBy, KNJumpTo -----------------------------------------------------------------

KNJumpBy* KNJumpBy::actionWithDuration(double d, const Point& position, double height, std::uint64_t jumps) {
    return platform::makeAutoreleased<KNJumpBy>(
        [&](KNJumpBy& a) { return a.initWithDuration(d, position, height, jumps); });
}

bool KNJumpBy::initWithDuration(double d, const Point& position, double height, std::uint64_t jumps) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _delta = position;
    _height = height;
    _jumps = jumps;
    return true;
}

KNJumpBy* KNJumpBy::copy() const {
    return platform::make<KNJumpBy>([&](KNJumpBy& a) { return a.initWithDuration(_duration, _delta, _height, _jumps); })
        .leak();
}

void KNJumpBy::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    _previousPos = _startPosition = _node->position();
}

void KNJumpBy::update(double t) {
    // The progress within the current jump, from 0 up to 1. With 2 jumps, t = 0.75 gives 1.5 and
    // so 0.5, the middle of the second jump. At t = 1 the product is whole and the fraction 0, so
    // the node lands without any height left. With 0 jumps it stays 0 and the path is straight.
    const float frac = std::fmod(static_cast<float>(t * double(_jumps)), 1.0f);
    // 4 * frac * (1 - frac) is a parabola that is 0 at both ends of a jump and 1 in its middle.
    // With a height of 50, a _delta.y of 40 and 2 jumps, t = 0.75 gives 50 + 30 = 80.
    const double y = _height * 4 * frac * (1 - frac) + _delta.y * t;
    const double x = _delta.x * t;
    const Point current = _node->position();
    // Outside movement shifts the start, as in KNMoveBy::update.
    _startPosition = _startPosition + (current - _previousPos);
    const Point next = _startPosition + Point{x, y};
    _node->setPosition(next);
    _previousPos = next;
}

// Only the offset changes sign. The height stays, so the way back arcs to the same side as the way
// there.
KNJumpBy* KNJumpBy::reverse() const {
    return actionWithDuration(_duration, Point{-_delta.x, -_delta.y}, _height, _jumps);
}

KNJumpTo* KNJumpTo::actionWithDuration(double d, const Point& position, double height, std::uint64_t jumps) {
    return platform::makeAutoreleased<KNJumpTo>(
        [&](KNJumpTo& a) { return a.initWithDuration(d, position, height, jumps); });
}

// The base keeps the destination as _delta for the time being; startWithTarget replaces it with
// the real offset.
bool KNJumpTo::initWithDuration(double d, const Point& position, double height, std::uint64_t jumps) {
    if (!KNJumpBy::initWithDuration(d, position, height, jumps)) return false;
    _destination = position;
    return true;
}

// Built from _destination, since _delta holds an offset from one particular start once the action
// has run.
KNJumpTo* KNJumpTo::copy() const {
    return platform::make<KNJumpTo>(
               [&](KNJumpTo& a) { return a.initWithDuration(_duration, _destination, _height, _jumps); })
        .leak();
}

void KNJumpTo::startWithTarget(platform::Object* target) {
    KNJumpBy::startWithTarget(target);
    // Reads the _startPosition that the base call has just set, so the order matters. From (20, 0)
    // to (100, 30) the offset is (80, 30).
    _delta = _destination - _startPosition;
}

// --- KNBezierBy, KNBezierTo -------------------------------------------------------------

KNBezierBy* KNBezierBy::actionWithDuration(double d, const knBezierConfig& config) {
    return platform::makeAutoreleased<KNBezierBy>([&](KNBezierBy& a) { return a.initWithDuration(d, config); });
}

bool KNBezierBy::initWithDuration(double d, const knBezierConfig& config) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _config = config;
    return true;
}

KNBezierBy* KNBezierBy::copy() const {
    return platform::make<KNBezierBy>([&](KNBezierBy& a) { return a.initWithDuration(_duration, _config); }).leak();
}

void KNBezierBy::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    _previousPosition = _startPosition = _node->position();
}

// The curve is worked out as an offset from the start position, hence the 0 as its first point:
// control points and end position in _config are relative to where the node stood.
void KNBezierBy::update(double t) {
    const float ft = static_cast<float>(t);
    const float x =
        bezierAt(0, float(_config.controlPoint_1.x), float(_config.controlPoint_2.x), float(_config.endPosition.x), ft);
    const float y =
        bezierAt(0, float(_config.controlPoint_1.y), float(_config.controlPoint_2.y), float(_config.endPosition.y), ft);
    const Point current = _node->position();
    _startPosition = _startPosition + (current - _previousPosition);
    const Point next = _startPosition + Point{x, y};
    _node->setPosition(next);
    _previousPosition = next;
}

// The same curve traced from its far end: the control points swap places, and every point is
// measured from the old end. In one coordinate, control points 10 and 60 with end 100 become -40
// and -90 with end -100.
KNBezierBy* KNBezierBy::reverse() const {
    const Point end = _config.endPosition;
    knBezierConfig r;
    r.endPosition = Point{-end.x, -end.y};
    r.controlPoint_1 = _config.controlPoint_2 - end;
    r.controlPoint_2 = _config.controlPoint_1 - end;
    return actionWithDuration(_duration, r);
}

KNBezierTo* KNBezierTo::actionWithDuration(double d, const knBezierConfig& config) {
    return platform::makeAutoreleased<KNBezierTo>([&](KNBezierTo& a) { return a.initWithDuration(d, config); });
}

bool KNBezierTo::initWithDuration(double d, const knBezierConfig& config) {
    if (!KNBezierBy::initWithDuration(d, config)) return false;
    // Keeps the absolute points apart from _config, which each start overwrites with offsets.
    // Without it a second start or a copy would subtract a start position from values that are
    // already relative.
    _toConfig = config;
    return true;
}

KNBezierTo* KNBezierTo::copy() const {
    return platform::make<KNBezierTo>([&](KNBezierTo& a) { return a.initWithDuration(_duration, _toConfig); }).leak();
}

// The base call sets _startPosition, from which the three offsets are taken; KNBezierBy's update
// then runs unchanged.
void KNBezierTo::startWithTarget(platform::Object* target) {
    KNBezierBy::startWithTarget(target);
    _config.controlPoint_1 = _toConfig.controlPoint_1 - _startPosition;
    _config.controlPoint_2 = _toConfig.controlPoint_2 - _startPosition;
    _config.endPosition = _toConfig.endPosition - _startPosition;
}

// --- KNScaleTo, KNScaleBy ---------------------------------------------------------------

KNScaleTo* KNScaleTo::actionWithDuration(double d, float scale) {
    return platform::makeAutoreleased<KNScaleTo>([&](KNScaleTo& a) { return a.initWithDuration(d, scale); });
}

KNScaleTo* KNScaleTo::actionWithDuration(double d, float scaleX, float scaleY) {
    return platform::makeAutoreleased<KNScaleTo>([&](KNScaleTo& a) { return a.initWithDuration(d, scaleX, scaleY); });
}

bool KNScaleTo::initWithDuration(double d, float scale) { return initWithDuration(d, scale, scale); }

bool KNScaleTo::initWithDuration(double d, float scaleX, float scaleY) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _endScaleX = scaleX;
    _endScaleY = scaleY;
    return true;
}

KNScaleTo* KNScaleTo::copy() const {
    return platform::make<KNScaleTo>(
               [&](KNScaleTo& a) { return a.initWithDuration(_duration, _endScaleX, _endScaleY); })
        .leak();
}

void KNScaleTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    _startScaleX = _node->scaleX();
    _startScaleY = _node->scaleY();
    // The scale changes by equal amounts, not equal factors: from 1 to 3 it is 2 at the halfway
    // point. A change of sign, as from 1 to -1, passes through 0.
    _deltaX = _endScaleX - _startScaleX;
    _deltaY = _endScaleY - _startScaleY;
}

void KNScaleTo::update(double t) {
    _node->setScaleX(lerp(_startScaleX, _deltaX, t));
    _node->setScaleY(lerp(_startScaleY, _deltaY, t));
}

KNScaleBy* KNScaleBy::actionWithDuration(double d, float scale) {
    return platform::makeAutoreleased<KNScaleBy>([&](KNScaleBy& a) { return a.initWithDuration(d, scale); });
}

KNScaleBy* KNScaleBy::actionWithDuration(double d, float scaleX, float scaleY) {
    return platform::makeAutoreleased<KNScaleBy>([&](KNScaleBy& a) { return a.initWithDuration(d, scaleX, scaleY); });
}

// _endScaleX and _endScaleY hold factors in this class, and starting the action leaves them alone,
// so they can be copied even after a run.
KNScaleBy* KNScaleBy::copy() const {
    return platform::make<KNScaleBy>(
               [&](KNScaleBy& a) { return a.initWithDuration(_duration, _endScaleX, _endScaleY); })
        .leak();
}

// The base call takes the start scales but treats the factors as final scales, so both changes are
// replaced. A start of 2 with a factor of 3 gives a change of 4 and ends at 6. A start scale of 0
// stays 0 whatever the factor.
void KNScaleBy::startWithTarget(platform::Object* target) {
    KNScaleTo::startWithTarget(target);
    _deltaX = _startScaleX * _endScaleX - _startScaleX;
    _deltaY = _startScaleY * _endScaleY - _startScaleY;
}

// The reciprocal undoes the factor: after 2 has grown to 6 by a factor of 3, a third of 6 is 2
// again. This relies on factors other than 0.
KNScaleBy* KNScaleBy::reverse() const { return actionWithDuration(_duration, 1 / _endScaleX, 1 / _endScaleY); }
