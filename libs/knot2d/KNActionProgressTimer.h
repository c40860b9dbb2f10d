// Progress actions drive the percentage of a progress timer from one value
// to another:
//
//   timer->runAction(KNProgressFromTo::actionWithDuration(2, 0, 100));
//   timer->runAction(KNProgressTo::actionWithDuration(1, 50));   // from where it is
//
// Percentages are single-precision floats; the timer clamps them to 0..100.
#pragma once

#include "knot2d/KNActionInterval.h"

class KNProgressTimer;

// From the timer's percentage at the start (0 when it stands at exactly 100,
// so that a full timer runs up again) to a given one.
class KNProgressTo : public KNActionInterval {
public:
    static KNProgressTo* actionWithDuration(double d, float percent);
    bool initWithDuration(double d, float percent);

    KNProgressTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

protected:
    ~KNProgressTo() override = default;

private:
    KNProgressTimer* _timer = nullptr;
    float _to = 0;
    float _from = 0;
};

class KNProgressFromTo : public KNActionInterval {
public:
    static KNProgressFromTo* actionWithDuration(double d, float fromPercentage, float toPercentage);
    bool initWithDuration(double d, float fromPercentage, float toPercentage);

    KNProgressFromTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    // From and to swapped.
    KNProgressFromTo* reverse() const override;

protected:
    ~KNProgressFromTo() override = default;

private:
    KNProgressTimer* _timer = nullptr;
    float _to = 0;
    float _from = 0;
};
