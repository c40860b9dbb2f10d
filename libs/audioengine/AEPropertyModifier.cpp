/*
 * Turns an elapsed fraction into a property value and writes it into a target. modify() asks the
 * interpolator for the value below 1 and uses its own endValue_ from 1 on, then calls the subclass
 * hooks that know the target's class.
 */
#include "audioengine/AEPropertyModifier.h"

#include <cmath>

#include "audioengine/AESoundEngine.h"

bool AEFloatInterpolator::init(int type, float startVal, float endVal) {
    interpolationType_ = type;
    start_ = startVal;
    end_ = endVal;
    return true;
}

float AEFloatInterpolator::interpolate(float t) const {
    if (!(t < 1.0f)) return end_;
    const float d = end_ - start_;
    switch (interpolationType_) {
        case kAEInterpolationLinear: return start_ + d * t;
        // From 0 to 1 at t = 0.25 this gives 0.0625 * 2.5 = 0.15625.
        case kAEInterpolationSmoothstep: {
            const float t2 = t * t;
            return static_cast<float>(start_ + d * (static_cast<double>(t2) * (3.0 - 2.0 * t)));
        }
        case kAEInterpolationExponential:
            // A rise starts slowly and a fall starts fast: halfway, 0 to 1 gives 0.03125 - 0.001 =
            // 0.03025, and 1 to 0 gives 0.03125. At t = 0 the rising formula would land just below
            // start_, hence the separate return.
            if (end_ > start_) {
                if (t == 0.0f) return start_;
                return static_cast<float>(start_ + d * (std::pow(2.0, 10.0 * (t - 1.0)) - 0.001));
            }
            return static_cast<float>(start_ + d * (1.0 - std::pow(2.0, -10.0 * t)));
        default: return 0.0f;
    }
}

bool AEPropertyModifier::init(platform::Object* target, int interpolationType, float startVal, float endVal) {
    target_ = target;
    startValue_ = startVal;
    endValue_ = endVal;
    interpolator = platform::make<AEFloatInterpolator>(
        [&](AEFloatInterpolator& i) { return i.init(interpolationType, startVal, endVal); });
    stopTargetWhenComplete_ = false;
    return true;
}

void AEPropertyModifier::modify(float fraction) {
    // Further calls from 1 on write the end value and stop the target again.
    if (fraction >= 1.0f) {
        _setTargetProperty(endValue_);
        if (stopTargetWhenComplete_) _stopTarget();
    } else {
        _setTargetProperty(interpolator->interpolate(fraction));
    }
}

void AEPropertyModifier::setStartValue(float v) {
    // The end points live here and in the interpolator; both copies must change together.
    startValue_ = v;
    if (interpolator) interpolator->setStart(v);
}

void AEPropertyModifier::setEndValue(float v) {
    endValue_ = v;
    if (interpolator) interpolator->setEnd(v);
}

void AEPropertyModifier::setInterpolationType(int type) {
    if (interpolator) interpolator->setInterpolationType(type);
}

namespace {

AESoundEngine* engineOf(platform::Object* target) { return dynamic_cast<AESoundEngine*>(target); }

}  // namespace

void AESoundEngineFader::_setTargetProperty(float value) {
    if (auto* e = engineOf(target_)) e->setMasterGain(value);
}
float AESoundEngineFader::_getTargetProperty() {
    auto* e = engineOf(target_);
    return e ? e->masterGain() : 0.0f;
}
void AESoundEngineFader::_stopTarget() {
    if (auto* e = engineOf(target_)) e->stopAllSounds();
}
