/*
 * Each ease here turns the progress it is given into curve progress and hands that to the one
 * inner action it holds. Starting and stopping are forwarded, so the inner action lives exactly as
 * long as its ease, while update() evaluates the curve and calls the inner update(). Copies and
 * most reverses first build a new ease over a copied or reversed inner action, then let
 * takeParameters() bring over the rate, order or period. Curves whose raw formula misses 0 or 1 at
 * the ends pass those two values straight through.
 */
#include "knot2d/KNActionEase.h"

#include <cmath>
#include <typeinfo>

#include "knot2d/knMacros.h"

namespace {

// Single-precision pi and the back curves' overshoot constants, as the curves
// have always used them.
constexpr double kEasePi = 3.1415927410125732;
constexpr double kHalfPi = 1.5707963705062866;
constexpr double kBackOvershoot = 1.7015800476074219;      // 1.70158f
constexpr double kBackInOutOvershoot = 2.594909429550171;  // 1.70158f * 1.525f
constexpr float kElasticInOutPeriod = 0.45000002f;         // 0.3f * 1.5f

// Both arguments and the result are narrowed to float. A negative base works only with a whole
// exponent: powF(-0.5, 3) is -0.125, while a fractional exponent would give NaN.
double powF(double base, double exponent) { return std::pow(static_cast<float>(base), static_cast<float>(exponent)); }
double exp2F(double x) { return std::exp2(static_cast<float>(x)); }
double sinF(double x) { return std::sin(static_cast<float>(x)); }
double cosF(double x) { return std::cos(static_cast<float>(x)); }

}  // namespace

// --- KNActionEase -----------------------------------------------------------------------

KNActionEase* KNActionEase::actionWithAction(KNActionInterval* action) {
    return platform::makeAutoreleased<KNActionEase>([&](KNActionEase& e) { return e.initWithAction(action); });
}

// The ease takes its duration from the inner action here, so a null action has to be caught before
// that read.
bool KNActionEase::initWithAction(KNActionInterval* action) {
    KNAssert(action != nullptr, "Ease: arguments must be non-nil");
    if (!KNActionInterval::initWithDuration(action->duration())) return false;
    _inner = action;
    return true;
}

// A subclass that did not override copy() would come back as a plain ease and lose its curve,
// hence the exact type check. The copied inner action arrives owned, so adopt() takes it without
// another retain, and leak() passes ownership of the new ease to the caller.
KNActionEase* KNActionEase::copy() const {
    KNAssert(typeid(*this) == typeid(KNActionEase), className() + " cannot be copied");
    auto inner = platform::Ref<KNActionInterval>::adopt(_inner->copy());
    return platform::make<KNActionEase>([&](KNActionEase& e) { return e.initWithAction(inner); }).leak();
}

void KNActionEase::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _inner->startWithTarget(target);
}

void KNActionEase::stop() {
    _inner->stop();
    KNActionInterval::stop();
}

void KNActionEase::update(double t) { _inner->update(t); }

// The factory called here builds a plain KNActionEase, so a subclass must supply its own reverse.
KNActionInterval* KNActionEase::reverse() const {
    KNAssert(typeid(*this) == typeid(KNActionEase), className() + " has no reverse");
    return actionWithAction(_inner->reverse());
}

// --- Families ------------------------------------------------------------------------------

bool KNEaseRateAction::initWithAction(KNActionInterval* action, float rate) {
    // The rate is stored unchecked. It must not be 0 where it is used as a divisor, in
    // KNEaseOut::update() and in the reverses of KNEaseIn and KNEaseOut.
    if (!KNActionEase::initWithAction(action)) return false;
    setRate(rate);
    return true;
}

// KNEaseOf::copy() uses the one-argument init, which leaves _rate at 0, so this step is what gives
// the copy its exponent.
void KNEaseRateAction::takeParameters(const KNActionEase& other) {
    if (auto* o = dynamic_cast<const KNEaseRateAction*>(&other)) _rate = o->_rate;
}

bool KNEasePolynomial::initWithAction(KNActionInterval* action) {
    if (!KNActionEase::initWithAction(action)) return false;
    _polynomialOrder = 6;
    _hasInflection = false;
    _intersetValue = 1.7817974f;
    return true;
}

// Order, parity and meeting factor must change together, since the curves read all three. Order 3
// sets the inflection flag and a factor of about 1.587.
void KNEasePolynomial::setPolynomialOrder(std::uint64_t order) {
    KNAssert(order > 1, "Polynomial order must be greater than 1");
    _polynomialOrder = order;
    _hasInflection = (order % 2) == 1;
    // Solves (c / 2)^n = 0.5 for c, so that the in-out curve is at one half when t = 0.5.
    _intersetValue = 2 * std::pow(0.5f, 1.0f / float(order));
}

void KNEasePolynomial::takeParameters(const KNActionEase& other) {
    // The order is the action's shape: a copy or reverse without it would be
    // a different curve.
    if (auto* o = dynamic_cast<const KNEasePolynomial*>(&other)) setPolynomialOrder(o->_polynomialOrder);
}

bool KNEaseElastic::initWithAction(KNActionInterval* action) { return initWithAction(action, 0.3f); }

bool KNEaseElastic::initWithAction(KNActionInterval* action, float period) {
    if (!KNActionEase::initWithAction(action)) return false;
    _period = period;
    return true;
}

KNActionInterval* KNEaseElastic::reverse() const {
    KNAssert(false, "Override me");
    return nullptr;
}

void KNEaseElastic::takeParameters(const KNActionEase& other) {
    if (auto* o = dynamic_cast<const KNEaseElastic*>(&other)) _period = o->_period;
}

// Each later arc is the same parabola, shifted to its own centre and raised to its lowest value.
// For t = 0.5 the second arc applies: t becomes about -0.04545, and 7.5625 * t * t + 0.75 gives
// about 0.7656.
double KNEaseBounce::bounceTime(double t) const {
    if (t < 1 / 2.75) return 7.5625 * t * t;
    if (t < 2 / 2.75) {
        t -= static_cast<float>(1.5 / 2.75);
        return 7.5625 * t * t + 0.75;
    }
    if (t < 2.5 / 2.75) {
        t -= static_cast<float>(2.25 / 2.75);
        return 7.5625 * t * t + 0.9375;
    }
    t -= static_cast<float>(2.625 / 2.75);
    return 7.5625 * t * t + 0.984375;
}

// --- Rate ------------------------------------------------------------------------------------

void KNEaseIn::update(double t) { _inner->update(powF(t, _rate)); }

// Passes the inverted rate explicitly, because reverseAs() would carry the rate over unchanged.
// Rate 3 becomes 1/3, which turns a slow start into a fast one.
KNActionInterval* KNEaseIn::reverse() const { return actionWithAction(_inner->reverse(), 1 / _rate); }

void KNEaseOut::update(double t) { _inner->update(powF(t, 1 / _rate)); }

KNActionInterval* KNEaseOut::reverse() const { return actionWithAction(_inner->reverse(), 1 / _rate); }

void KNEaseInOut::update(double t) {
    const double u = t * 2;
    _inner->update(u < 1 ? 0.5 * powF(u, _rate) : 1.0 - 0.5 * powF(2 - u, _rate));
}

// --- Exponential ---------------------------------------------------------------------------

void KNEaseExponentialIn::update(double t) { _inner->update(t == 0 ? 0 : exp2F(10 * (t - 1))); }

KNActionInterval* KNEaseExponentialIn::reverse() const { return reverseAs<KNEaseExponentialOut>(); }

// Without the special case the last update would pass 1 - 2^-10, about 0.999, and leave the inner
// action just short of its end.
void KNEaseExponentialOut::update(double t) { _inner->update(t == 1 ? 1 : 1 - exp2F(-10 * t)); }

KNActionInterval* KNEaseExponentialOut::reverse() const { return reverseAs<KNEaseExponentialIn>(); }

void KNEaseExponentialInOut::update(double t) {
    if (t == 0 || t == 1) {
        _inner->update(t);
        return;
    }
    const double u = t * 2;
    _inner->update(u < 1 ? 0.5 * exp2F(10 * (u - 1)) : 0.5 * (2 - exp2F(-10 * (u - 1))));
}

// --- Polynomial ------------------------------------------------------------------------------

void KNEasePolynomialIn::update(double t) { _inner->update(powF(t, double(_polynomialOrder))); }

KNActionInterval* KNEasePolynomialIn::reverse() const { return reverseAs<KNEasePolynomialOut>(); }

// t - 1 is zero or negative, so the sign of the power depends on the order's parity. At t = 0.5,
// order 3 gives -0.125 + 1 = 0.875 and order 6 gives 1 - 0.015625 = 0.984375.
void KNEasePolynomialOut::update(double t) {
    const double p = powF(t - 1, double(_polynomialOrder));
    _inner->update(_hasInflection ? p + 1 : 1 - p);
}

KNActionInterval* KNEasePolynomialOut::reverse() const { return reverseAs<KNEasePolynomialIn>(); }

// The factor folds the doubling of t and the halving of the result into the base: (c * t)^n equals
// 0.5 * (2t)^n. Order 6 at t = 0.25 therefore gives about 0.0078.
void KNEasePolynomialInOut::update(double t) {
    const double order = double(_polynomialOrder);
    if (t < 0.5) {
        _inner->update(powF(_intersetValue * t, order));
        return;
    }
    const double p = powF((t - 1) * _intersetValue, order);
    _inner->update(_hasInflection ? p + 1 : 1 - p);
}

// --- Sine --------------------------------------------------------------------------------------

void KNEaseSineIn::update(double t) { _inner->update(1 - cosF(t * kHalfPi)); }

KNActionInterval* KNEaseSineIn::reverse() const { return reverseAs<KNEaseSineOut>(); }

void KNEaseSineOut::update(double t) { _inner->update(sinF(t * kHalfPi)); }

KNActionInterval* KNEaseSineOut::reverse() const { return reverseAs<KNEaseSineIn>(); }

void KNEaseSineInOut::update(double t) { _inner->update(-0.5 * (cosF(kEasePi * t) - 1)); }

// --- Elastic -------------------------------------------------------------------------------------

void KNEaseElasticIn::update(double t) {
    if (t == 0 || t == 1) {
        _inner->update(t);
        return;
    }
    // A quarter period of phase shift puts the sine at -1 when u = 0, so the curve swings up to 1
    // as t nears 1. The period is a divisor below and must not be 0.
    const double s = _period / 4.0f;
    const double u = t - 1;
    _inner->update(-exp2F(10 * u) * sinF((u - s) * (kEasePi * 2) / _period));
}

KNActionInterval* KNEaseElasticIn::reverse() const { return reverseAs<KNEaseElasticOut>(); }

void KNEaseElasticOut::update(double t) {
    if (t == 0 || t == 1) {
        _inner->update(t);
        return;
    }
    const double s = _period / 4.0f;
    _inner->update(exp2F(-10 * t) * sinF((t - s) * (kEasePi * 2) / _period) + 1);
}

KNActionInterval* KNEaseElasticOut::reverse() const { return reverseAs<KNEaseElasticIn>(); }

void KNEaseElasticInOut::update(double t) {
    if (t == 0 || t == 1) {
        _inner->update(t);
        return;
    }
    // Avoids a division by zero below. Copies and reverses made after this carry the replacement,
    // earlier ones still carry 0.
    if (_period == 0) _period = kElasticInOutPeriod;
    const double s = _period / 4.0f;
    const double u = t * 2 - 1;
    const double wave = sinF((u - s) * (kEasePi * 2) / _period);
    // The halves join at u = 0, where the wave is -1 and both expressions give 0.5.
    _inner->update(u < 0 ? -0.5 * exp2F(10 * u) * wave : exp2F(-10 * u) * wave * 0.5 + 1);
}

// --- Bounce ---------------------------------------------------------------------------------------

void KNEaseBounceIn::update(double t) { _inner->update((t == 0 || t == 1) ? t : 1 - bounceTime(1 - t)); }

KNActionInterval* KNEaseBounceIn::reverse() const { return reverseAs<KNEaseBounceOut>(); }

void KNEaseBounceOut::update(double t) { _inner->update((t == 0 || t == 1) ? t : bounceTime(t)); }

KNActionInterval* KNEaseBounceOut::reverse() const { return reverseAs<KNEaseBounceIn>(); }

// Runs the mirrored bounce in the first half and the plain one in the second, each at double speed
// and half height: t = 0.25 gives about 0.117, t = 0.75 about 0.883.
void KNEaseBounceInOut::update(double t) {
    if (t == 0 || t == 1) {
        _inner->update(t);
        return;
    }
    _inner->update(t < 0.5 ? (1 - bounceTime(1 - t * 2)) * 0.5 : bounceTime(t * 2 - 1) * 0.5 + 0.5);
}

// --- Back ------------------------------------------------------------------------------------------

void KNEaseBackIn::update(double t) { _inner->update(t * t * ((kBackOvershoot + 1) * t - kBackOvershoot)); }

KNActionInterval* KNEaseBackIn::reverse() const { return reverseAs<KNEaseBackOut>(); }

// Equals 1 minus the KNEaseBackIn curve at 1 - t. At t = 0.5 it is already past the end, at about
// 1.088.
void KNEaseBackOut::update(double t) {
    const double u = t - 1;
    _inner->update(u * u * ((kBackOvershoot + 1) * u + kBackOvershoot) + 1);
}

KNActionInterval* KNEaseBackOut::reverse() const { return reverseAs<KNEaseBackIn>(); }

// Both halves reach 0.5 at u = 1. At t = 0.25 the value is about -0.1, so the inner action must
// cope with progress outside 0 to 1.
void KNEaseBackInOut::update(double t) {
    const double u = t * 2;
    if (u < 1) {
        _inner->update(u * u * ((kBackInOutOvershoot + 1) * u - kBackInOutOvershoot) / 2);
    } else {
        const double w = u - 2;
        _inner->update(w * w * ((kBackInOutOvershoot + 1) * w + kBackInOutOvershoot) / 2 + 1);
    }
}
