/*
 * Animates the percentage of a progress timer. Starting an action stores the target as _timer, and
 * each update interpolates between _from and _to and passes the result to setPercentage. Both
 * classes dereference _timer in update without a check, so startWithTarget has to run first.
 */
#include "knot2d/KNActionProgressTimer.h"

#include "knot2d/KNProgressTimer.h"

namespace {

// from + (to - from) x t: the difference in single precision, the rest in
// double, narrowed at the end.
float progressAt(float from, float to, double t) {
    // For 20 to 60 at t = 0.25, change is 40 and the result is 30. A falling range gives a
    // negative change and needs no special case.
    const float change = to - from;
    return static_cast<float>(double(from) + double(change) * t);
}

}  // namespace

// --- KNProgressTo -------------------------------------------------------------------------

KNProgressTo* KNProgressTo::actionWithDuration(double d, float percent) {
    return platform::makeAutoreleased<KNProgressTo>([&](KNProgressTo& a) { return a.initWithDuration(d, percent); });
}

bool KNProgressTo::initWithDuration(double d, float percent) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _to = percent;
    return true;
}

KNProgressTo* KNProgressTo::copy() const {
    // Only the duration and end value are copied; startWithTarget sets _from and _timer anew.
    return platform::make<KNProgressTo>([&](KNProgressTo& a) { return a.initWithDuration(_duration, _to); }).leak();
}

void KNProgressTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _timer = targetAs<KNProgressTimer>(target);
    // The comparison is exact: a timer at 99.5 continues from 99.5, while one at 100 with an end
    // value of 50 climbs from 0 to 50.
    _from = _timer->percentage();
    // A full timer runs up again from empty.
    if (_from == 100) _from = 0;
}

void KNProgressTo::update(double t) { _timer->setPercentage(progressAt(_from, _to, t)); }

// --- KNProgressFromTo ---------------------------------------------------------------------

KNProgressFromTo* KNProgressFromTo::actionWithDuration(double d, float fromPercentage, float toPercentage) {
    return platform::makeAutoreleased<KNProgressFromTo>(
        [&](KNProgressFromTo& a) { return a.initWithDuration(d, fromPercentage, toPercentage); });
}

bool KNProgressFromTo::initWithDuration(double d, float fromPercentage, float toPercentage) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _from = fromPercentage;
    _to = toPercentage;
    return true;
}

KNProgressFromTo* KNProgressFromTo::copy() const {
    return platform::make<KNProgressFromTo>(
               [&](KNProgressFromTo& a) { return a.initWithDuration(_duration, _from, _to); })
        .leak();
}

void KNProgressFromTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    // Unlike KNProgressTo, the timer's current percentage is not read, so the first update may
    // make it jump.
    _timer = targetAs<KNProgressTimer>(target);
}

void KNProgressFromTo::update(double t) { _timer->setPercentage(progressAt(_from, _to, t)); }

KNProgressFromTo* KNProgressFromTo::reverse() const { return actionWithDuration(_duration, _to, _from); }
