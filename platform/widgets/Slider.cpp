/*
 * Maps a finger's x to a value and a value back to a thumb position. The value and the shown value
 * are kept apart: an animated change sets the first at once, while a display link moves the second
 * towards it. Every setValue ends a running glide first, so a finger or a later call takes over at
 * once. Tracking goes through follow, which notes whether the value changed for endTracking to
 * report.
 */
#include "platform/widgets/Slider.h"

#include <algorithm>

#include "platform/foundation/Object.h"
#include "platform/ui/DisplayLink.h"

namespace platform {

Slider::~Slider() { stopGliding(); }

// Can be called with no glide running, so callers need not check.
void Slider::stopGliding() {
    if (_glide) _glide->invalidate();
    _glide = nullptr;
}

void Slider::setValue(double value) { setValue(value, Animated::No); }

void Slider::setValue(double value, Animated animated) {
    value = std::clamp(value, _min, _max);
    stopGliding();
    if (animated == Animated::Yes && value != _shownValue) {
        _value = value;
        _glideFrom = _shownValue;
        _glideStart = Display::main().now();
        // The link holds the slider weakly: a slider that goes away ends
        // its glide (and its destructor invalidates the link).
        WeakRef<Slider> weak(this);
        _glide = DisplayLink::displayLinkWithCallback([weak](DisplayLink* link) {
            // Holds the slider until the callback returns.
            Ref<Slider> self = weak.lock();
            if (!self) return link->invalidate();
            // Display times are sums of steps: allow for their rounding.
            const double elapsed = link->timestamp() - self->_glideStart + 1e-9;
            // The glide is linear: from 0.2 to 0.8, 0.05 s in, p is 0.25 and the thumb shows 0.35.
            const double p = std::min(1.0, elapsed / kValueAnimationDuration);
            self->_shownValue = self->_glideFrom + (self->_value - self->_glideFrom) * p;
            self->setNeedsDisplay();
            if (p >= 1.0) self->stopGliding();
        });
        _glide->addToRunLoop();
        return;
    }
    // Both are compared because a glide just stopped may have left the thumb short: with the value
    // at 0.8 and the thumb at 0.5, setting 0.8 must still move the thumb.
    if (value == _value && value == _shownValue) return;
    _value = _shownValue = value;
    setNeedsDisplay();
}

void Slider::setRange(double minimum, double maximum) {
    // Written as a negation so that a NaN limit is refused too.
    if (!(minimum <= maximum)) return;
    _min = minimum;
    _max = maximum;
    // Brings the value into the new range, ending any glide; no action is sent.
    setValue(_value);
    // The thumb can move though the value stays: 0.5 is halfway along 0 to 1 but a quarter along 0
    // to 2.
    setNeedsDisplay();
}

void Slider::setThumbImage(Image* image) {
    _thumbImage = image;
    setNeedsDisplay();
}

void Slider::setMinimumTrackImage(Image* image) {
    _minimumTrackImage = image;
    setNeedsDisplay();
}

void Slider::setMaximumTrackImage(Image* image) {
    _maximumTrackImage = image;
    setNeedsDisplay();
}

Size Slider::thumbSize() const {
    if (_thumbImage) return _thumbImage->size();
    return {kThumbDiameter, kThumbDiameter};
}

void Slider::setMinimumTrackTintColor(const Color& color) {
    _minimumTint = color;
    setNeedsDisplay();
}

Rect Slider::thumbRect() const {
    const Rect b = bounds();
    const Size thumb = thumbSize();
    const double travel = std::max(0.0, b.width() - thumb.width);
    // An empty range puts the thumb at the left end instead of dividing by zero.
    const double share = _max > _min ? (_shownValue - _min) / (_max - _min) : 0;
    return {{b.minX() + travel * share, b.midY() - thumb.height / 2}, thumb};
}

// The inverse of thumbRect, taking x as the thumb's centre: in a 280 wide view with a 28 wide
// thumb, travel is 252 and x = 140 gives (140 - 14) / 252, half the range. With no room to travel
// it gives the minimum.
double Slider::valueAt(double x) const {
    const Rect b = bounds();
    const double thumb = thumbSize().width;
    const double travel = b.width() - thumb;
    if (travel <= 0) return _min;
    const double share = std::clamp((x - b.minX() - thumb / 2) / travel, 0.0, 1.0);
    return _min + (_max - _min) * share;
}

void Slider::draw(Canvas& canvas, const Rect& bounds) {
    const Rect thumb = thumbRect();
    const double fade = isEnabled() ? 1 : 0.5;
    const Rect track{{bounds.minX() + 2, bounds.midY() - 1.5}, {bounds.width() - 4, 3}};
    const Rect filled{track.origin, {thumb.midX() - track.minX(), track.height()}};
    const Rect rest{{thumb.midX(), track.minY()}, {track.maxX() - thumb.midX(), track.height()}};
    // The drawn track spans the full width and the filled part is painted over it, so this side
    // comes first; an image covers only the part right of the thumb's centre.
    if (_maximumTrackImage)
        canvas.drawImage(_maximumTrackImage.get(), rest, fade);
    else
        canvas.fillRoundedRect(track, 1.5, {0.72, 0.72, 0.72, fade});
    if (_minimumTrackImage)
        canvas.drawImage(_minimumTrackImage.get(), filled, fade);
    else
        canvas.fillRoundedRect(filled, 1.5, {_minimumTint.red, _minimumTint.green, _minimumTint.blue, fade});
    if (_thumbImage) {
        canvas.drawImage(_thumbImage.get(), thumb, fade);
        return;
    }
    canvas.fillRoundedRect(thumb.offsetBy(0, 1.5), kThumbDiameter / 2, {0, 0, 0, 0.18 * fade});
    canvas.fillRoundedRect(thumb, kThumbDiameter / 2, {1, 1, 1, fade});
    canvas.strokeRoundedRect(thumb, kThumbDiameter / 2, 0.5, {0.7, 0.7, 0.7, fade});
}

void Slider::follow(const Point& point) {
    const double before = _value;
    setValue(valueAt(point.x));
    // Compared after clamping, so a finger moving on beyond an end sends nothing more.
    if (_value == before) return;
    _changedWhileTracking = true;
    if (_continuous) sendActionsForControlEvents(ControlEvent::ValueChanged);
}

bool Slider::beginTracking(const Point& point) {
    // Reset before follow, since the first touch may itself change the value.
    _changedWhileTracking = false;
    follow(point);
    return true;
}

bool Slider::continueTracking(const Point& point) {
    follow(point);
    return true;
}

void Slider::endTracking(const Point&, bool) {
    // Sent once if any step changed the value, even if it came back to where it began, and also
    // when the finger lifts outside.
    if (!_continuous && _changedWhileTracking) sendActionsForControlEvents(ControlEvent::ValueChanged);
}

}  // namespace platform
