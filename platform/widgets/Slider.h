// A horizontal slider: a track and a round thumb that a finger drags. While
// the finger moves, the value follows it and ValueChanged is sent at every
// change (continuous) or only when the finger lifts.
//
//   auto volume = platform::make<platform::Slider>([](platform::Slider& s) { return s.initWithFrame({{20, 60}, {280,
//   30}}); }); volume->setRange(0, 1); volume->setValue(0.8); volume->addAction(platform::ControlEvent::ValueChanged,
//   [&](platform::Control*) { mixer.setVolume(volume->value()); });
#pragma once

#include "platform/widgets/Control.h"

namespace platform {

class Slider : public Control {
public:
    static constexpr double kThumbDiameter = 28;

    double value() const { return _value; }
    // Clamped to the range.
    void setValue(double value);
    double minimumValue() const { return _min; }
    double maximumValue() const { return _max; }
    // A range whose maximum lies below its minimum is ignored.
    void setRange(double minimum, double maximum);
    bool isContinuous() const { return _continuous; }
    void setContinuous(bool continuous) { _continuous = continuous; }
    void setMinimumTrackTintColor(const Color& color);

    // The thumb's box in the bounds for the current value.
    Rect thumbRect() const;

protected:
    ~Slider() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;
    bool beginTracking(const Point& point) override;
    bool continueTracking(const Point& point) override;
    void endTracking(const Point& point, bool inside) override;

private:
    double valueAt(double x) const;
    void follow(const Point& point);

    double _value = 0;
    double _min = 0;
    double _max = 1;
    bool _continuous = true;
    bool _changedWhileTracking = false;
    Color _minimumTint{0.2, 0.45, 0.95, 1};
};

}  // namespace platform
