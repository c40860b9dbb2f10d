/*
 * Implements the root behaviour of actions and the actions that wrap or follow something else. An
 * action is initialised, bound to a target by startWithTarget, moved on by step until isDone, and
 * unbound by stop. KNRepeatForever and KNSpeed hold an inner action and forward starts and steps
 * to it, deciding when it restarts or how much time it sees. KNFollow instead works out its
 * target's position afresh on each step from the position of another node. Init has to come before
 * the start because it clears the target, and copy hands its caller a reference to own.
 */
#include "knot2d/KNAction.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "knot2d/KNActionInterval.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNPointExtension.h"
#include "platform/foundation/Log.h"

// KNAction --------------------------------------------------------------

KNAction* KNAction::action() { return platform::makeAutoreleased<KNAction>(&KNAction::init); }

bool KNAction::init() {
    _originalTarget = nullptr;
    _target = nullptr;
    _tag = kKNActionTagInvalid;
    return true;
}

std::string KNAction::description() const {
    return platform::format("<%s = %p | Tag = %lld>", className().c_str(), static_cast<const void*>(this),
                            static_cast<long long>(_tag));
}

KNAction* KNAction::copy() const {
    // A copy of another class made here would lose that class's state.
    KNAssert(typeid(*this) == typeid(KNAction), className() + " cannot be copied");
    platform::Ref<KNAction> c = platform::make<KNAction>(&KNAction::init);
    c->_tag = _tag;
    // Gives up the local reference without releasing it, so the caller owns the copy and has to
    // take it over, as KNRepeatForever::copy does with Ref::adopt.
    return c.leak();
}

void KNAction::startWithTarget(platform::Object* target) {
    _originalTarget = target;
    _target = target;
}

void KNAction::stop() { _target = nullptr; }

std::string KNAction::typeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
    // it returns null with a non-zero status, and the raw type name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return (status == 0 && demangled) ? demangled.get() : type.name();
}

// The message reads target->description(), so target must not be null. targetAs calls this just
// for a non-null target whose cast failed.
void KNAction::targetMismatch(platform::Object* target, const std::type_info& wanted) const {
    platform::assertionFailure(className() + " runs on a " + typeName(wanted) + ", not on " + target->description(),
                               "KNAction::startWithTarget");
}

// With an empty step there is nothing to wait for, so a plain action counts as finished from the
// outset. Actions that take time have to override this.
bool KNAction::isDone() const { return true; }

void KNAction::step(double) {}

void KNAction::update(double) {}

// KNFiniteTimeAction -----------------------------------------------------

KNFiniteTimeAction* KNFiniteTimeAction::copy() const {
    KNAssert(typeid(*this) == typeid(KNFiniteTimeAction), className() + " cannot be copied");
    platform::Ref<KNFiniteTimeAction> c = platform::make<KNFiniteTimeAction>(&KNFiniteTimeAction::init);
    c->_tag = _tag;
    // The duration is this class's own state: a copy without it would be a
    // different action.
    c->_duration = _duration;
    return c.leak();
}

KNFiniteTimeAction* KNFiniteTimeAction::reverse() const { return nullptr; }

// KNRepeatForever --------------------------------------------------------

KNRepeatForever* KNRepeatForever::actionWithAction(KNActionInterval* action) {
    return platform::makeAutoreleased<KNRepeatForever>([&](KNRepeatForever& a) { return a.initWithAction(action); });
}

// KNAction::init clears target and tag, which is why copies built through here start untagged. A
// null action is accepted and turns step into a no-op.
bool KNRepeatForever::initWithAction(KNActionInterval* action) {
    if (!KNAction::init()) return false;
    _innerAction = action;
    return true;
}

KNRepeatForever::~KNRepeatForever() = default;

KNRepeatForever* KNRepeatForever::copy() const {
    // copy() returns a reference the caller owns. Adopting it avoids a second retain that nothing
    // would release.
    auto inner = _innerAction ? platform::Ref<KNActionInterval>::adopt(_innerAction->copy()) : nullptr;
    return platform::make<KNRepeatForever>([&](KNRepeatForever& c) { return c.initWithAction(inner); }).leak();
}

void KNRepeatForever::startWithTarget(platform::Object* target) {
    KNAction::startWithTarget(target);
    if (_innerAction) _innerAction->startWithTarget(target);
}

// With a duration of 1, an inner action that reaches 1.15 elapsed leaves diff = 0.15, and the new
// round begins 0.15 in rather than at 0. The leftover has to be read before the restart, which
// begins a new timing. There is at most one restart per call.
void KNRepeatForever::step(double dt) {
    if (!_innerAction) return;
    _innerAction->step(dt);
    if (_innerAction->isDone()) {
        // Carry the overshoot into the next round: restart, take the first
        // tick, then step by what was left over.
        double diff = _innerAction->elapsed() - _innerAction->duration();
        _innerAction->startWithTarget(_target);
        _innerAction->step(0.0);
        _innerAction->step(diff);
    }
}

bool KNRepeatForever::isDone() const { return false; }

// Reverses the inner action and wraps the result, so each round plays backwards. The new wrapper
// is autoreleased and not started.
KNRepeatForever* KNRepeatForever::reverse() const {
    return actionWithAction(_innerAction ? _innerAction->reverse() : nullptr);
}

KNActionInterval* KNRepeatForever::innerAction() const { return _innerAction.get(); }

void KNRepeatForever::setInnerAction(KNActionInterval* action) { _innerAction = action; }

// KNSpeed ----------------------------------------------------------------

KNSpeed* KNSpeed::actionWithAction(KNActionInterval* action, double speed) {
    return platform::makeAutoreleased<KNSpeed>([&](KNSpeed& a) { return a.initWithAction(action, speed); });
}

bool KNSpeed::initWithAction(KNActionInterval* action, double speed) {
    if (!KNAction::init()) return false;
    _innerAction = action;
    _speed = speed;
    return true;
}

KNSpeed::~KNSpeed() = default;

KNSpeed* KNSpeed::copy() const {
    auto inner = _innerAction ? platform::Ref<KNActionInterval>::adopt(_innerAction->copy()) : nullptr;
    return platform::make<KNSpeed>([&](KNSpeed& c) { return c.initWithAction(inner, _speed); }).leak();
}

void KNSpeed::startWithTarget(platform::Object* target) {
    KNAction::startWithTarget(target);
    if (_innerAction) _innerAction->startWithTarget(target);
}

// The inner action was started on the same target, so it has to be stopped too.
void KNSpeed::stop() {
    if (_innerAction) _innerAction->stop();
    KNAction::stop();
}

void KNSpeed::step(double dt) {
    // Scales time, not the action: at speed 2 a frame of 0.1 reaches the inner action as 0.2, and
    // at speed 0 it gets steps of length 0. The speed is read on each step, so setSpeed takes
    // effect from the next one.
    if (_innerAction) _innerAction->step(dt * _speed);
}

// The inner action alone decides the end. Without one this stays false, and the action runs until
// it is removed.
bool KNSpeed::isDone() const { return _innerAction && _innerAction->isDone(); }

KNSpeed* KNSpeed::reverse() const { return actionWithAction(_innerAction ? _innerAction->reverse() : nullptr, _speed); }

KNActionInterval* KNSpeed::innerAction() const { return _innerAction.get(); }

void KNSpeed::setInnerAction(KNActionInterval* action) { _innerAction = action; }

// KNFollow ---------------------------------------------------------------

namespace {
// Shared by all follows but read just in initWithTarget, so a new source or a resized window does
// not reach follows that already exist.
KNFollow::WindowSizeSource gWindowSizeSource = nullptr;
}  // namespace

void KNFollow::setWindowSizeSource(WindowSizeSource source) { gWindowSizeSource = source; }

KNFollow* KNFollow::actionWithTarget(platform::Object* followedNode) {
    return platform::makeAutoreleased<KNFollow>([&](KNFollow& a) { return a.initWithTarget(followedNode); });
}

KNFollow* KNFollow::actionWithTarget(platform::Object* followedNode, const platform::Rect& worldBoundary) {
    return platform::makeAutoreleased<KNFollow>(
        [&](KNFollow& a) { return a.initWithTarget(followedNode, worldBoundary); });
}

bool KNFollow::initWithTarget(platform::Object* followedNode) {
    if (!KNAction::init()) return false;
    _followedNode = followedNode;
    // Keeps the cast result so that step needs no cast. The raw pointer stays valid because
    // _followedNode holds a reference to the same object.
    _followed = dynamic_cast<KNFollowNode*>(followedNode);
    // A null node passes: step then treats its position as (0, 0), and isDone is true at once.
    KNAssert(!followedNode || _followed, "KNFollow: the followed object must be a node");
    _boundarySet = false;
    _boundaryFullyCovered = false;
    platform::Size winSize = gWindowSizeSource ? gWindowSizeSource() : platform::Size{0, 0};
    _fullScreenSize = platform::Point{winSize.width, winSize.height};
    _halfScreenSize = platform::Point{_fullScreenSize.x * 0.5, _fullScreenSize.y * 0.5};
    return true;
}

bool KNFollow::initWithTarget(platform::Object* followedNode, const platform::Rect& rect) {
    if (!initWithTarget(followedNode)) return false;
    _boundarySet = true;
    const double x = rect.origin.x, y = rect.origin.y;
    const double w = rect.size.width, h = rect.size.height;
    // These are limits for the target's position, not world coordinates. With a screen 480 wide
    // and a world from x = 0 to 1000, left is -(1000 - 480) = -520 and right is 0. A followed node
    // at x = 800 asks for 240 - 800 = -560 and is held at -520, where the world's right edge meets
    // the screen's.
    _leftBoundary = static_cast<float>(-((x + w) - _fullScreenSize.x));
    _rightBoundary = static_cast<float>(-x);
    _topBoundary = static_cast<float>(-y);
    _bottomBoundary = static_cast<float>(-((y + h) - _fullScreenSize.y));
    // A world narrower (or lower) than the screen keeps that coordinate at
    // the midpoint of its limits.
    if (_rightBoundary < _leftBoundary) _rightBoundary = _leftBoundary = (_rightBoundary + _leftBoundary) / 2;
    // Example: a world 300 high from y = 0 on a screen 320 high gives top 0 and bottom 20, so both
    // become 10, which leaves equal margins.
    if (_topBoundary < _bottomBoundary) _topBoundary = _bottomBoundary = (_topBoundary + _bottomBoundary) / 2;
    // Exact comparison works because a collapsed pair was assigned one value. A world of just the
    // screen's size gives equal limits as well.
    if (_topBoundary == _bottomBoundary && _leftBoundary == _rightBoundary) _boundaryFullyCovered = true;
    return true;
}

KNFollow::~KNFollow() = default;

KNFollow* KNFollow::copy() const {
    // A copy follows the same node within the same bounds; only the tag is
    // left behind, as with every copy of an action that has state.
    platform::Ref<KNFollow> c = platform::make<KNFollow>(&KNFollow::init);
    // The fields are copied one by one instead of through initWithTarget, so the copy keeps the
    // screen size read earlier. _targetNode is left null until the copy is started.
    c->_followedNode = _followedNode;
    c->_followed = _followed;
    c->_boundarySet = _boundarySet;
    c->_boundaryFullyCovered = _boundaryFullyCovered;
    c->_halfScreenSize = _halfScreenSize;
    c->_fullScreenSize = _fullScreenSize;
    c->_leftBoundary = _leftBoundary;
    c->_rightBoundary = _rightBoundary;
    c->_topBoundary = _topBoundary;
    c->_bottomBoundary = _bottomBoundary;
    return c.leak();
}

void KNFollow::startWithTarget(platform::Object* target) {
    KNAction::startWithTarget(target);
    // A target that is not a KNFollowNode gives null here, and step then does nothing.
    _targetNode = dynamic_cast<KNFollowNode*>(target);
}

void KNFollow::step(double) {
    if (!_targetNode) return;
    const platform::Point followed = _followed ? _followed->position() : platform::Point{0, 0};
    if (!_boundarySet) {
        // The target moves opposite to the followed node: with half a screen of (240, 160) and the
        // node at (300, 200), the target goes to (-60, -40).
        _targetNode->setPosition(platform::Point{_halfScreenSize.x - followed.x, _halfScreenSize.y - followed.y});
        return;
    }
    // Both coordinates have a single allowed value, so the target is left where it is.
    if (_boundaryFullyCovered) return;
    const float px = static_cast<float>(_halfScreenSize.x - followed.x);
    const float py = static_cast<float>(_halfScreenSize.y - followed.y);
    _targetNode->setPosition(platform::Point{knClampFloat(px, _leftBoundary, _rightBoundary),
                                             knClampFloat(py, _bottomBoundary, _topBoundary)});
}

bool KNFollow::isDone() const { return !_followed || !_followed->isRunning(); }

void KNFollow::stop() {
    _target = nullptr;
    // Cleared along with the target, so that a late step returns early instead of using a node
    // that may be gone.
    _targetNode = nullptr;
    KNAction::stop();
}
