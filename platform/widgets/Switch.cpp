/*
 * Draws a pill whose knob sits at the left when off and at the right when on, and flips the state
 * when a finger lifts inside it. The change shows at the next redraw, without a slide between the
 * two ends.
 */
#include "platform/widgets/Switch.h"

namespace platform {

// Only the given origin is used.
bool Switch::initWithFrame(const Rect& frame) { return Control::initWithFrame({frame.origin, kSize}); }

void Switch::setOn(bool on) {
    if (on == _on) return;
    _on = on;
    setNeedsDisplay();
}

void Switch::setOnTintColor(const Color& color) {
    _onTint = color;
    setNeedsDisplay();
}

void Switch::draw(Canvas& canvas, const Rect& bounds) {
    const double r = bounds.height() / 2;
    const double fade = isEnabled() ? 1 : 0.5;
    if (_on) {
        canvas.fillRoundedRect(bounds, r, {_onTint.red, _onTint.green, _onTint.blue, _onTint.alpha * fade});
    } else {
        canvas.fillRoundedRect(bounds, r, {1, 1, 1, fade});
        canvas.strokeRoundedRect(bounds, r, 1.5, {0.85, 0.85, 0.85, fade});
    }
    const double d = bounds.height() - 4;
    // The knob keeps 2 points from the edges: at 51 by 31 it is 27 wide, with x at 2 when off and
    // 22 when on.
    const double x = _on ? bounds.maxX() - 2 - d : bounds.minX() + 2;
    const Rect knob{{x, bounds.minY() + 2}, {d, d}};
    canvas.fillRoundedRect(knob.offsetBy(0, 1), d / 2, {0, 0, 0, 0.15 * fade});
    canvas.fillRoundedRect(knob, d / 2,
                           {isHighlighted() ? 0.92 : 1, isHighlighted() ? 0.92 : 1, isHighlighted() ? 0.92 : 1, fade});
}

void Switch::endTracking(const Point&, bool inside) {
    if (!inside) return;
    // Flipped before the send, so actions read the new state from isOn.
    setOn(!_on);
    sendActionsForControlEvents(ControlEvent::ValueChanged);
}

}  // namespace platform
