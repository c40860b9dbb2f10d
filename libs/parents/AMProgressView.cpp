/*
 * Paints a colour gradient and shows progress by resizing a translucent white view above it.
 * Initialisation builds the subviews and ends with a first layout; after that setProgress() clamps
 * and stores the value, and changeWhiteView() turns it through fillFraction() into a frame, set at
 * once or animated. The bar reaches its subviews through weak references, so its setters test for
 * null before touching them.
 */
#include "parents/AMProgressView.h"

#include <cairo.h>

#include <algorithm>

#include "platform/ui/ViewAnimation.h"

using platform::Color;
using platform::Rect;

// AMProgressViewGradient ------------------------------------------------------

bool AMProgressViewGradient::initWithFrame(const Rect& frame) {
    return initWithFrame(frame, {Color{1, 0, 0, 1}}, false);
}

bool AMProgressViewGradient::initWithFrame(const Rect& frame, const std::vector<Color>& colors, bool vertical) {
    if (!DrawnView::initWithFrame(frame)) return false;
    _vertical = vertical;
    applyColors(colors);
    return true;
}

void AMProgressViewGradient::setVertical(bool vertical) {
    _vertical = vertical;
    setNeedsDisplay();
}

void AMProgressViewGradient::setGradientColors(const std::vector<Color>& colors) { applyColors(colors); }

// Shared by initialisation and the colour setter. Clearing the background matters when one colour
// is replaced by several: translucent stops would otherwise let the old colour show through.
void AMProgressViewGradient::applyColors(const std::vector<Color>& colors) {
    _gradientColors = colors;
    // One colour needs no gradient: the background shows it.
    if (colors.size() == 1)
        setBackgroundColor(colors.front());
    else
        setBackgroundColor(std::nullopt);
    setNeedsDisplay();
}

void AMProgressViewGradient::draw(platform::Canvas& canvas, const Rect& bounds) {
    // One colour is the background; no colour at all draws nothing.
    if (_gradientColors.size() < 2) return;
    cairo_t* cr = canvas.cairo();
    // Cairo's y axis grows downwards, so starting the vertical gradient at maxY puts the first
    // colour at the bottom.
    cairo_pattern_t* gradient = _vertical ? cairo_pattern_create_linear(0, bounds.maxY(), 0, bounds.minY())
                                          : cairo_pattern_create_linear(bounds.minX(), 0, bounds.maxX(), 0);
    // Not zero, because fewer than two colours returned above. Three colours get stops at 0, 0.5
    // and 1.
    const double last = static_cast<double>(_gradientColors.size() - 1);
    for (std::size_t i = 0; i < _gradientColors.size(); ++i) {
        const Color& c = _gradientColors[i];
        cairo_pattern_add_color_stop_rgba(gradient, static_cast<double>(i) / last, c.red, c.green, c.blue, c.alpha);
    }
    cairo_rectangle(cr, bounds.minX(), bounds.minY(), bounds.width(), bounds.height());
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    // cairo_set_source took its own reference, so this gives up just the one from creation.
    cairo_pattern_destroy(gradient);
}

// AMProgressView --------------------------------------------------------------

std::vector<Color> AMProgressView::defaultGradientColors() {
    return {Color{1, 0, 0, 1}, Color{1, 0.8, 0, 1}, Color{0, 0.8, 0, 1}};
}

bool AMProgressView::initWithFrame(const Rect& frame) { return initWithFrame(frame, std::nullopt, false, false); }

bool AMProgressView::initWithFrame(const Rect& frame, const std::optional<std::vector<Color>>& colors,
                                   bool outsideBorder, bool vertical) {
    if (!View::initWithFrame(frame)) return false;
    // Makes the layout at the end of this method immediate; changeWhiteView() then clears the
    // flag, so later progress changes can animate.
    _firstTimeProgressValueIsSet = true;
    _outsideBorder = outsideBorder;
    _vertical = vertical;
    // Colours here are always RGBA, so the gradient reads every one of them.
    _gradientColors = colors ? *colors : defaultGradientColors();

    auto white = platform::make<platform::View>([](platform::View& v) { return v.init(); });
    white->setBackgroundColor(Color{1, 1, 1, 1});
    _whiteView = white.get();
    _minimumValue = 0;
    _maximumValue = 1;
    _emptyPartAlpha = 0.75f;
    _progressAnimationDuration = 0.2f;
    white->setAlpha(_emptyPartAlpha);

    const double w = frame.width(), h = frame.height();
    Rect gradientFrame{{0, 0}, {w, h}};
    if (outsideBorder) {
        auto border = platform::make<platform::View>([&](platform::View& v) {
            return v.initWithFrame({{0, 0}, {w, h}});
        });
        _borderView = border.get();
        // The member is weak and the local reference ends with this block, so the view must join
        // the hierarchy here to survive.
        addSubview(border.get());
        // The inset leaves a one-point ring of the border view visible: an 8 by 90 bar gets a 6 by
        // 88 gradient.
        gradientFrame = {{1, 1}, {w - 2, h - 2}};
    }
    // Must follow the assignment of _borderView, through which the setter paints the border.
    setOutsideBorderColor(Color{0, 0, 0, 1});

    auto gradient = platform::make<AMProgressViewGradient>(
        [&](AMProgressViewGradient& g) { return g.initWithFrame(gradientFrame, _gradientColors, vertical); });
    _gradientView = gradient.get();
    addSubview(gradient.get());
    addSubview(white.get());
    changeWhiteView();
    return true;
}

void AMProgressView::setProgress(float progress) {
    _progress = std::min(std::max(progress, _minimumValue), _maximumValue);
    changeWhiteView();
}

void AMProgressView::setEmptyPartAlpha(float alpha) {
    _emptyPartAlpha = alpha;
    if (platform::View* white = whiteView()) white->setAlpha(alpha);
}

void AMProgressView::setOutsideBorderColor(const Color& color) {
    _outsideBorderColor = color;
    if (platform::View* border = borderView()) border->setBackgroundColor(color);
}

float AMProgressView::fillFraction() const {
    const float range = _maximumValue - _minimumValue;
    // An empty (or inverted) scale has no share to fill: the bar shows empty
    // rather than dividing by zero.
    if (!(range > 0)) return 0;
    return _progress / range;
}

void AMProgressView::changeWhiteView() {
    platform::View* white = whiteView();
    if (!white) return;
    const float w = static_cast<float>(bounds().width()), h = static_cast<float>(bounds().height());
    const float b = _outsideBorder ? 1.0f : 0.0f;
    const float f = fillFraction();
    Rect frame;
    if (_vertical) {
        // The white view hangs from the top and shrinks as f grows, uncovering the gradient from
        // below: 90 high without a border, f 0.5 leaves a height of 45.
        frame = {{b, b}, {w - 2 * b, std::max((h - 2 * b) * (1 - f), 0.0f)}};
    } else {
        const float x = b + (w - b) * f;
        // The right edge stays at w - b while x moves right: with w 100, no border and f 0.25, x
        // is 25 and the width 75.
        frame = {{x, b}, {std::max((w - b) - x, 0.0f), h - 2 * b}};
    }
    if (_progressAnimationDuration > 0 && !_firstTimeProgressValueIsSet) {
        // The strong reference keeps the view alive until the animation block has run, even if it
        // leaves the bar meanwhile.
        platform::Ref<platform::View> held(white);
        platform::ViewAnimation::animate({.duration = _progressAnimationDuration},
                                         [held, frame] { held->setFrame(frame); });
    } else {
        white->setFrame(frame);
    }
    _firstTimeProgressValueIsSet = false;
}
