/*
 * Moves one float property of a target between two values. Initialisation stores the key and end
 * values, startWithTarget works out the span and looks the property up, and update writes through
 * that cached pointer, doing nothing until a start with a target has set it.
 */
#include "knot2d/KNActionTween.h"

KNActionTween* KNActionTween::actionWithDuration(double d, const std::string& key, float from, float to) {
    return platform::makeAutoreleased<KNActionTween>(
        [&](KNActionTween& a) { return a.initWithDuration(d, key, from, to); });
}

bool KNActionTween::initWithDuration(double d, const std::string& key, float from, float to) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _key = key;
    _from = from;
    _to = to;
    return true;
}

KNActionTween* KNActionTween::copy() const {
    return platform::make<KNActionTween>(
               [&](KNActionTween& a) { return a.initWithDuration(_duration, _key, _from, _to); })
        .leak();
}

void KNActionTween::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _delta = _to - _from;
    _property = target ? &KNPropertyTable::shared().property(*target, _key) : nullptr;
}

void KNActionTween::update(double t) {
    if (!_property || !_target) return;
    // With from 1 and to 3 the span is 2, so t = 0.25 sets 3 - 0.75 x 2 = 1.5.
    const float value = static_cast<float>(double(_to) - (1 - t) * double(_delta));
    _property->set(*_target, value);
}

KNActionTween* KNActionTween::reverse() const { return actionWithDuration(_duration, _key, _to, _from); }
