// Moving one float property of an audio object from a start value to an end
// value along a curve. Nothing here keeps time: the caller gives the elapsed
// fraction of the change to modify() (an action, a timer), and the modifier
// writes the matching value into its target.
//
//   auto fade = platform::make<AESoundSourceFader>([&](AESoundSourceFader& f) {
//       return f.init(source, kAEInterpolationExponential, 1.0f, 0.0f); });
//   fade->setStopTargetWhenComplete(true);
//   fade->modify(elapsed / duration);
#pragma once

#include "audioengine/AESoundSource.h"
#include "platform/foundation/Object.h"

enum AEInterpolationType {
    kAEInterpolationLinear = 0,
    kAEInterpolationSmoothstep = 1,
    kAEInterpolationExponential = 2,
};

class AEFloatInterpolator : public platform::Object {
public:
    AEFloatInterpolator() = default;
    bool init(int type, float startVal, float endVal);

    // The value at fraction t; `end` exactly from 1 on (and for NaN); 0 for
    // an unknown type below 1.
    float interpolate(float t) const;

    float start() const { return start_; }
    void setStart(float v) { start_ = v; }
    float end() const { return end_; }
    void setEnd(float v) { end_ = v; }
    int interpolationType() const { return interpolationType_; }
    void setInterpolationType(int type) { interpolationType_ = type; }

private:
    float start_ = 0;
    float end_ = 0;
    int interpolationType_ = kAEInterpolationLinear;
};

class AEPropertyModifier : public platform::Object {
public:
    AEPropertyModifier() = default;
    // The target is retained; its class is not checked here (a target of the
    // wrong kind is left alone by the subclasses).
    bool init(platform::Object* target, int interpolationType, float startVal, float endVal);

    // Writes the value at `fraction`; from 1 on, the end value and, when
    // asked, stops the target.
    void modify(float fraction);

    float startValue() const { return startValue_; }
    void setStartValue(float v);
    float endValue() const { return endValue_; }
    void setEndValue(float v);
    int interpolationType() const { return interpolator ? interpolator->interpolationType() : 0; }
    void setInterpolationType(int type);
    bool stopTargetWhenComplete() const { return stopTargetWhenComplete_; }
    void setStopTargetWhenComplete(bool stop) { stopTargetWhenComplete_ = stop; }
    platform::Object* target() const { return target_.get(); }

    // For subclasses.
    virtual void _setTargetProperty(float value) { (void)value; }
    virtual float _getTargetProperty() { return 0.0f; }
    virtual void _stopTarget() {}

protected:
    platform::Ref<AEFloatInterpolator> interpolator;
    float startValue_ = 0;
    float endValue_ = 0;
    platform::Ref<platform::Object> target_;
    bool stopTargetWhenComplete_ = false;
};

// Gain, pan and pitch of an AESoundSource (stopping it at the end).
template <void (AESoundSource::*Setter)(float), float (AESoundSource::*Getter)()>
class AESoundSourcePropertyModifier : public AEPropertyModifier {
public:
    void _setTargetProperty(float value) override {
        if (AESoundSource* s = source()) (s->*Setter)(value);
    }
    float _getTargetProperty() override {
        AESoundSource* s = source();
        return s ? (s->*Getter)() : 0.0f;
    }
    void _stopTarget() override {
        if (AESoundSource* s = source()) s->stop();
    }

private:
    AESoundSource* source() const { return dynamic_cast<AESoundSource*>(target_.get()); }
};

class AESoundSourceFader : public AESoundSourcePropertyModifier<&AESoundSource::setGain, &AESoundSource::gain> {};
class AESoundSourcePanner : public AESoundSourcePropertyModifier<&AESoundSource::setPan, &AESoundSource::pan> {};
class AESoundSourcePitchBender : public AESoundSourcePropertyModifier<&AESoundSource::setPitch, &AESoundSource::pitch> {
};

// The master gain of an AESoundEngine (stopping all its sounds at the end).
class AESoundEngineFader : public AEPropertyModifier {
public:
    void _setTargetProperty(float value) override;
    float _getTargetProperty() override;
    void _stopTarget() override;
};
