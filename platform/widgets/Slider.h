// A horizontal slider: a track and a round thumb that a finger drags. While
// the finger moves, the value follows it and ValueChanged is sent at every
// change (continuous) or only when the finger lifts. The thumb and the two
// parts of the track may be images instead of the drawn ones.
//
//   auto volume = platform::make<platform::Slider>([](platform::Slider& s) { return s.initWithFrame({{20, 60}, {280,
//   30}}); }); volume->setRange(0, 1); volume->setValue(0.8); volume->addAction(platform::ControlEvent::ValueChanged,
//   [&](platform::Control*) { mixer.setVolume(volume->value()); });
#pragma once

#include "platform/ui/DisplayLink.h"
#include "platform/ui/Image.h"
#include "platform/widgets/Control.h"

namespace platform {

class Slider : public Control {
public:
    static constexpr double kThumbDiameter = 28;

    double value() const { return _value; }
    // Clamped to the range. Animated, the value is set at once and the
    // thumb glides to it over kValueAnimationDuration on the display clock.
    void setValue(double value);
    enum class Animated { No, Yes };
    void setValue(double value, Animated animated);
    static constexpr double kValueAnimationDuration = 0.2;
    double minimumValue() const { return _min; }
    double maximumValue() const { return _max; }
    // A range whose maximum lies below its minimum is ignored.
    void setRange(double minimum, double maximum);
    bool isContinuous() const { return _continuous; }
    void setContinuous(bool continuous) { _continuous = continuous; }
    void setMinimumTrackTintColor(const Color& color);
    // An image thumb keeps the image's size; null brings back the drawn one.
    Image* thumbImage() const { return _thumbImage.get(); }
    void setThumbImage(Image* image);
    // Stretched over the track left and right of the thumb; null brings back
    // the drawn track.
    void setMinimumTrackImage(Image* image);
    void setMaximumTrackImage(Image* image);

    // The thumb's box in the bounds where it is drawn now (behind the value
    // while an animated change runs).
    Rect thumbRect() const;

protected:
    ~Slider() override;
    void draw(Canvas& canvas, const Rect& bounds) override;
    bool beginTracking(const Point& point) override;
    bool continueTracking(const Point& point) override;
    void endTracking(const Point& point, bool inside) override;

private:
    double valueAt(double x) const;
    void follow(const Point& point);
    Size thumbSize() const;
    void stopGliding();

    double _value = 0;
    double _shownValue = 0;  // where the thumb is drawn
    double _glideFrom = 0;
    double _glideStart = 0;
    Ref<DisplayLink> _glide;
    Ref<Image> _thumbImage;
    Ref<Image> _minimumTrackImage;
    Ref<Image> _maximumTrackImage;
    double _min = 0;
    double _max = 1;
    bool _continuous = true;
    bool _changedWhileTracking = false;
    Color _minimumTint{0.2, 0.45, 0.95, 1};
};

}  // namespace platform
