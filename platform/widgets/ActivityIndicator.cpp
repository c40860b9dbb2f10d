/*
 * Draws a wheel of spokes and turns it from a display link's callback. Each call advances `_step`
 * and asks for a redraw, and `draw` works out every spoke's opacity from that one number. `_link`
 * doubles as the animating flag: it is set by a start and cleared by a stop.
 */
#include "platform/widgets/ActivityIndicator.h"

#include <cairo.h>

#include <cmath>

namespace platform {

bool ActivityIndicator::initWithStyle(Style style) {
    const double side = style == Style::WhiteLarge ? 37 : 20;
    if (!initWithFrame({{0, 0}, {side, side}})) return false;
    _style = style;
    setHidden(true);
    return true;
}

ActivityIndicator::~ActivityIndicator() {
    // The callback holds a bare `this`, so a running link has to be invalidated before the view is
    // gone.
    if (_link) _link->invalidate();
}

void ActivityIndicator::startAnimating() {
    // Without this check a second start would replace a running link without invalidating it.
    if (_link) return;
    setHidden(false);
    // The link holds the view weakly: the view invalidates it when it stops
    // or goes away.
    _link = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([this](DisplayLink*) {
        _step = (_step + 1) % 12;
        setNeedsDisplay();
    }));
    _link->setFrameInterval(5);  // twelve steps a second at 60 frames a second
    _link->addToRunLoop();
}

void ActivityIndicator::stopAnimating() {
    if (!_link) return;
    _link->invalidate();
    _link = nullptr;
    if (_hidesWhenStopped) setHidden(true);
}

void ActivityIndicator::setHidesWhenStopped(bool hides) {
    _hidesWhenStopped = hides;
    // While the wheel turns, the new setting waits for `stopAnimating` to read it.
    if (!isAnimating()) setHidden(hides);
}

void ActivityIndicator::draw(Canvas& canvas, const Rect& bounds) {
    cairo_t* cr = canvas.cairo();
    const double radius = std::min(bounds.width(), bounds.height()) / 2;
    const double shade = _style == Style::Gray ? 0.35 : 1;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, radius * (_style == Style::WhiteLarge ? 0.16 : 0.18));
    for (int i = 0; i < 12; ++i) {
        // The brightest spoke at `_step`, fading behind it.
        const int age = (_step - i + 12) % 12;
        // With `_step` at 3, spoke 3 has age 0 and alpha 1, spoke 2 age 1 and about 0.93, spoke 4
        // age 11 and about 0.27.
        const double alpha = 1 - age / 12.0 * 0.8;
        const double angle = i * M_PI / 6 - M_PI / 2;
        const double c = std::cos(angle), s = std::sin(angle);
        cairo_set_source_rgba(cr, shade, shade, shade, alpha);
        cairo_move_to(cr, bounds.midX() + c * radius * 0.5, bounds.midY() + s * radius * 0.5);
        cairo_line_to(cr, bounds.midX() + c * radius * 0.88, bounds.midY() + s * radius * 0.88);
        cairo_stroke(cr);
    }
}

}  // namespace platform
