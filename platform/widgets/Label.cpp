#include "platform/widgets/Label.h"

#include <algorithm>
#include <cmath>

namespace platform {

bool Label::initWithFrame(const Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    _font = Font::systemFontOfSize(17);
    return true;
}

void Label::setText(const std::string& text) {
    if (text == _text) return;
    _text = text;
    setNeedsDisplay();
}

void Label::setFont(Font* font) {
    _font = font;
    setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
    _textColor = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
    _alignment = alignment;
    setNeedsDisplay();
}

void Label::setLineBreakMode(LineBreakMode mode) {
    _lineBreakMode = mode;
    setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
    _numberOfLines = std::max(0, lines);
    setNeedsDisplay();
}

void Label::setAdjustsFontSizeToFitWidth(bool adjusts) {
    _adjustsFontSize = adjusts;
    setNeedsDisplay();
}

void Label::setMinimumScaleFactor(double factor) {
    _minimumScaleFactor = std::clamp(factor, 0.0, 1.0);
    setNeedsDisplay();
}

double Label::maxHeight(Font* font) const {
    if (_numberOfLines == 0 || !font) return 1e9;
    return _numberOfLines * font->lineHeight();
}

Font* Label::drawnFont() {
    Font* font = _font.get();
    if (!font || !_adjustsFontSize || _numberOfLines != 1 || _text.empty()) return font;
    const double width = bounds().width();
    auto fits = [&](Font* f) { return sizeWithFont(_text, f, {1e9, 1e9}, LineBreakMode::Clip).width <= width; };
    if (fits(font)) return font;
    // Half-point steps down; the smallest size allowed is the last tried
    // and is drawn even when it does not fit.
    const double smallest = std::min(font->pointSize(), std::max(1.0, font->pointSize() * _minimumScaleFactor));
    for (double size = font->pointSize() - 0.5; size > smallest; size -= 0.5) {
        Font* f = Font::fontWithName(font->name(), size);
        if (!f) return font;
        if (fits(f)) return f;
    }
    Font* last = Font::fontWithName(font->name(), smallest);
    return last ? last : font;
}

Size Label::textSize(double width) {
    Font* font = drawnFont();
    if (!font || _text.empty()) return {};
    return sizeWithFont(_text, font, {width, maxHeight(font)}, _lineBreakMode);
}

void Label::sizeToFit() {
    const Size s = textSize(_numberOfLines == 1 ? 1e9 : bounds().width());
    Rect b = bounds();
    b.size = s;
    setBounds(b);
}

void Label::draw(Canvas& canvas, const Rect& bounds) {
    Font* font = drawnFont();
    if (!font || _text.empty()) return;
    const Size size =
        sizeWithFont(_text, font, {bounds.width(), std::min(bounds.height(), maxHeight(font))}, _lineBreakMode);
    // Centred vertically; a little room below so that rounding at the
    // screen's scale never drops the last line.
    const Rect box{{bounds.minX(), bounds.midY() - size.height / 2}, {bounds.width(), size.height + 0.5}};
    canvas.drawText(_text, box, font, _alignment, _textColor, _lineBreakMode);
}

}  // namespace platform
