#include "platform/widgets/Slider.h"

#include <algorithm>

namespace platform {

void Slider::setValue(double value) {
    value = std::clamp(value, _min, _max);
    if (value == _value) return;
    _value = value;
    setNeedsDisplay();
}

void Slider::setRange(double minimum, double maximum) {
    if (!(minimum <= maximum)) return;
    _min = minimum;
    _max = maximum;
    setValue(_value);
    setNeedsDisplay();
}

void Slider::setMinimumTrackTintColor(const Color& color) {
    _minimumTint = color;
    setNeedsDisplay();
}

Rect Slider::thumbRect() const {
    const Rect b = bounds();
    const double travel = std::max(0.0, b.width() - kThumbDiameter);
    const double share = _max > _min ? (_value - _min) / (_max - _min) : 0;
    return {{b.minX() + travel * share, b.midY() - kThumbDiameter / 2}, {kThumbDiameter, kThumbDiameter}};
}

double Slider::valueAt(double x) const {
    const Rect b = bounds();
    const double travel = b.width() - kThumbDiameter;
    if (travel <= 0) return _min;
    const double share = std::clamp((x - b.minX() - kThumbDiameter / 2) / travel, 0.0, 1.0);
    return _min + (_max - _min) * share;
}

void Slider::draw(Canvas& canvas, const Rect& bounds) {
    const Rect thumb = thumbRect();
    const double fade = isEnabled() ? 1 : 0.5;
    const Rect track{{bounds.minX() + 2, bounds.midY() - 1.5}, {bounds.width() - 4, 3}};
    canvas.fillRoundedRect(track, 1.5, {0.72, 0.72, 0.72, fade});
    const Rect filled{track.origin, {thumb.midX() - track.minX(), track.height()}};
    canvas.fillRoundedRect(filled, 1.5, {_minimumTint.red, _minimumTint.green, _minimumTint.blue, fade});
    canvas.fillRoundedRect(thumb.offsetBy(0, 1.5), kThumbDiameter / 2, {0, 0, 0, 0.18 * fade});
    canvas.fillRoundedRect(thumb, kThumbDiameter / 2, {1, 1, 1, fade});
    canvas.strokeRoundedRect(thumb, kThumbDiameter / 2, 0.5, {0.7, 0.7, 0.7, fade});
}

void Slider::follow(const Point& point) {
    const double before = _value;
    setValue(valueAt(point.x));
    if (_value == before) return;
    _changedWhileTracking = true;
    if (_continuous) sendActionsForControlEvents(ControlEvent::ValueChanged);
}

bool Slider::beginTracking(const Point& point) {
    _changedWhileTracking = false;
    follow(point);
    return true;
}

bool Slider::continueTracking(const Point& point) {
    follow(point);
    return true;
}

void Slider::endTracking(const Point&, bool) {
    if (!_continuous && _changedWhileTracking) sendActionsForControlEvents(ControlEvent::ValueChanged);
}

}  // namespace platform
