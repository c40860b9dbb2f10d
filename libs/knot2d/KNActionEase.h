// Eased actions wrap one interval action and run it over the same duration
// with its progress remapped: the ease receives t in [0, 1] and passes f(t)
// to the inner action, so that the inner move, fade or scale accelerates,
// decelerates, overshoots or bounces.
//
//   node->runAction(KNEaseExponentialInOut::actionWithAction(KNScaleTo::actionWithDuration(1, 2)));
//   node->runAction(KNEaseIn::actionWithAction(move, 3));   // rate 3
//
// Every curve passes 0 at t = 0 and 1 at t = 1. Three families carry a
// parameter: the rate eases (KNEaseIn, KNEaseOut, KNEaseInOut) an exponent,
// the polynomial eases an order, the elastic eases a period; copies and
// reverses keep it (the rate eases In and Out reverse with 1 / rate). Where a
// curve calls powf, exp2f, sinf or cosf it does so in single precision, and
// pi is the single-precision pi, as the curves always have.
#pragma once

#include <cstdint>

#include "knot2d/KNActionInterval.h"

class KNActionEase : public KNActionInterval {
public:
    // An ease that passes t unchanged.
    static KNActionEase* actionWithAction(KNActionInterval* action);
    // Asserts "Ease: arguments must be non-nil"; the inner action's duration.
    bool initWithAction(KNActionInterval* action);

    KNActionEase* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;
    // The same class over the inner action's reverse.
    KNActionInterval* reverse() const override;

    KNActionInterval* inner() const { return _inner.get(); }

protected:
    ~KNActionEase() override = default;

    // Takes over the parameter of the ease's family (rate, order or period)
    // from another ease of that family: what copies and reverses carry.
    virtual void takeParameters(const KNActionEase&) {}

    // An ease of class R over the inner action's reverse, with this one's
    // parameter.
    template <class R>
    R* reverseAs() const {
        R* r = R::actionWithAction(_inner->reverse());
        static_cast<KNActionEase*>(r)->takeParameters(*this);
        return r;
    }

    platform::Ref<KNActionInterval> _inner;
};

// Gives a concrete ease its class constructors and its copy (the same class
// over a copy of the inner action, with the same parameter); its reverse
// defaults to the same class over the inner action's reverse.
template <class Derived, class Base>
class KNEaseOf : public Base {
public:
    template <class... Parameters>
    static Derived* actionWithAction(KNActionInterval* action, Parameters... parameters) {
        return platform::makeAutoreleased<Derived>([&](Derived& e) { return e.initWithAction(action, parameters...); });
    }

    KNActionEase* copy() const override {
        auto inner = platform::Ref<KNActionInterval>::adopt(this->_inner->copy());
        platform::Ref<Derived> c = platform::make<Derived>([&](Derived& e) { return e.initWithAction(inner); });
        c->takeParameters(*this);
        return c.leak();
    }

    KNActionInterval* reverse() const override { return this->template reverseAs<Derived>(); }
};

// --- Families with a parameter -----------------------------------------------------

// An exponent.
class KNEaseRateAction : public KNActionEase {
public:
    using KNActionEase::initWithAction;
    bool initWithAction(KNActionInterval* action, float rate);

    float rate() const { return _rate; }
    void setRate(float rate) { _rate = rate; }

protected:
    void takeParameters(const KNActionEase& other) override;

    float _rate = 0;
};

// An order n > 1: t^n and its mirror images. The two halves of the in-out
// curve meet at 2 x 0.5^(1/n).
class KNEasePolynomial : public KNActionEase {
public:
    // Order 6.
    bool initWithAction(KNActionInterval* action);

    std::uint64_t polynomialOrder() const { return _polynomialOrder; }
    // Asserts "Polynomial order must be greater than 1".
    void setPolynomialOrder(std::uint64_t order);

protected:
    void takeParameters(const KNActionEase& other) override;

    std::uint64_t _polynomialOrder = 6;
    double _intersetValue = 1.7817974;  // where the in-out halves meet
    bool _hasInflection = false;        // the order is odd
};

// A period, 0.3 by default.
class KNEaseElastic : public KNActionEase {
public:
    bool initWithAction(KNActionInterval* action);
    bool initWithAction(KNActionInterval* action, float period);
    // The plain family has no reverse: asserts "Override me".
    KNActionInterval* reverse() const override;

    float period() const { return _period; }
    void setPeriod(float period) { _period = period; }

protected:
    void takeParameters(const KNActionEase& other) override;

    float _period = 0.3f;
};

// The bounce curve shared by the bounce eases: four parabolic arcs that land
// on 1 at 1/2.75, 2/2.75, 2.5/2.75 and 1.
class KNEaseBounce : public KNActionEase {
public:
    double bounceTime(double t) const;
};

// --- The curves --------------------------------------------------------------------------
// Each overrides update() with its curve; reverses that switch class say so.

class KNEaseIn final : public KNEaseOf<KNEaseIn, KNEaseRateAction> {
public:
    void update(double t) override;              // t^rate
    KNActionInterval* reverse() const override;  // rate 1 / rate
};

class KNEaseOut final : public KNEaseOf<KNEaseOut, KNEaseRateAction> {
public:
    void update(double t) override;              // t^(1 / rate)
    KNActionInterval* reverse() const override;  // rate 1 / rate
};

class KNEaseInOut final : public KNEaseOf<KNEaseInOut, KNEaseRateAction> {
public:
    void update(double t) override;
};

class KNEaseExponentialIn final : public KNEaseOf<KNEaseExponentialIn, KNActionEase> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseExponentialOut
};

class KNEaseExponentialOut final : public KNEaseOf<KNEaseExponentialOut, KNActionEase> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseExponentialIn
};

class KNEaseExponentialInOut final : public KNEaseOf<KNEaseExponentialInOut, KNActionEase> {
public:
    void update(double t) override;
};

class KNEasePolynomialIn final : public KNEaseOf<KNEasePolynomialIn, KNEasePolynomial> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEasePolynomialOut, same order
};

class KNEasePolynomialOut final : public KNEaseOf<KNEasePolynomialOut, KNEasePolynomial> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEasePolynomialIn, same order
};

class KNEasePolynomialInOut final : public KNEaseOf<KNEasePolynomialInOut, KNEasePolynomial> {
public:
    void update(double t) override;
};

class KNEaseSineIn final : public KNEaseOf<KNEaseSineIn, KNActionEase> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseSineOut
};

class KNEaseSineOut final : public KNEaseOf<KNEaseSineOut, KNActionEase> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseSineIn
};

class KNEaseSineInOut final : public KNEaseOf<KNEaseSineInOut, KNActionEase> {
public:
    void update(double t) override;
};

class KNEaseElasticIn final : public KNEaseOf<KNEaseElasticIn, KNEaseElastic> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseElasticOut, same period
};

class KNEaseElasticOut final : public KNEaseOf<KNEaseElasticOut, KNEaseElastic> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseElasticIn, same period
};

// A period of 0 is replaced, in the field itself, by 0.45 at the first
// update between the ends.
class KNEaseElasticInOut final : public KNEaseOf<KNEaseElasticInOut, KNEaseElastic> {
public:
    void update(double t) override;
};

class KNEaseBounceIn final : public KNEaseOf<KNEaseBounceIn, KNEaseBounce> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseBounceOut
};

class KNEaseBounceOut final : public KNEaseOf<KNEaseBounceOut, KNEaseBounce> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseBounceIn
};

class KNEaseBounceInOut final : public KNEaseOf<KNEaseBounceInOut, KNEaseBounce> {
public:
    void update(double t) override;
};

// Overshoots backwards before it starts (below 0 near t = 0.42).
class KNEaseBackIn final : public KNEaseOf<KNEaseBackIn, KNActionEase> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseBackOut
};

// Overshoots past 1 before it settles.
class KNEaseBackOut final : public KNEaseOf<KNEaseBackOut, KNActionEase> {
public:
    void update(double t) override;
    KNActionInterval* reverse() const override;  // KNEaseBackIn
};

class KNEaseBackInOut final : public KNEaseOf<KNEaseBackInOut, KNActionEase> {
public:
    void update(double t) override;
};
