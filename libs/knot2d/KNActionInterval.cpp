#include "knot2d/KNActionInterval.h"

#include <algorithm>
#include <typeinfo>

#include "knot2d/knMacros.h"

KNActionInterval* KNActionInterval::actionWithDuration(double d) {
    auto* a = new KNActionInterval();
    if (!a->initWithDuration(d)) {
        a->release();
        return nullptr;
    }
    return platform::autorelease(a);
}

bool KNActionInterval::init() {
    KNAssert(false, "IntervalActionInit: Init not supported. Use InitWithDuration");
    return false;
}

bool KNActionInterval::initWithDuration(double d) {
    if (!KNAction::init()) return false;
    // A zero duration would make t undefined: it becomes the smallest one.
    _duration = (d == 0) ? kKNActionIntervalMinDuration : d;
    _elapsed = 0;
    _firstTick = true;
    return true;
}

KNActionInterval* KNActionInterval::copy() const {
    // The base knows only its own state; a subclass that adds state and
    // does not copy it would lose it silently.
    KNAssert(typeid(*this) == typeid(KNActionInterval), className() + " cannot be copied");
    auto* c = new KNActionInterval();
    c->initWithDuration(_duration);
    return c;
}

bool KNActionInterval::isDone() const { return _elapsed >= _duration; }

void KNActionInterval::step(double dt) {
    if (_firstTick) {
        // The first frame after a start only begins the timing.
        _firstTick = false;
        _elapsed = 0;
    } else {
        _elapsed += dt;
    }
    double t = _elapsed / std::max(_duration, kKNActionIntervalMinDuration);
    update(std::clamp(t, 0.0, 1.0));
}

void KNActionInterval::startWithTarget(platform::Object* target) {
    KNFiniteTimeAction::startWithTarget(target);
    _elapsed = 0;
    _firstTick = true;
}

KNActionInterval* KNActionInterval::reverse() const {
    KNAssert(false, "KNIntervalAction: reverse not implemented.");
    return nullptr;
}
