#include "platform/widgets/Label.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Text of one run on one line: drawn with one call from its left edge.
struct Segment {
    std::string text;
    Font* font;
    Color color;
    double x = 0;
    double width = 0;
    LineExtent extent;  // of its text's box about the baseline
};

struct Line {
    std::vector<Segment> segments;
    double ascent = 0;  // the line's box above its baseline
    double height = 0;
    double width() const { return segments.empty() ? 0 : segments.back().x + segments.back().width; }
};

double measured(const std::string& text, Font* font) {
    return sizeWithFont(text, font, {1e9, 1e9}, LineBreakMode::Clip).width;
}

bool sameLook(const Segment& s, Font* font, const Color& color) { return s.font == font && s.color == color; }

// `line` with `text` of that font and colour added at its end.
Line extended(Line line, const std::string& text, Font* font, const Color& color) {
    if (!line.segments.empty() && sameLook(line.segments.back(), font, color)) {
        Segment& last = line.segments.back();
        last.text += text;
        last.width = measured(last.text, font);
    } else {
        const double x = line.width();
        line.segments.push_back({text, font, color, x, measured(text, font), {}});
    }
    return line;
}

// A laid-out line's box: as far above and below the baseline as the box of
// any of its segments' text reaches.
void fitBox(Line& line) {
    double below = 0;
    for (Segment& s : line.segments) {
        s.extent = lineExtent(s.text, s.font);
        line.ascent = std::max(line.ascent, s.extent.above);
        below = std::max(below, s.extent.below);
    }
    line.height = line.ascent + below;
}

// Lays the runs out `width` wide, wrapping between words; a line break
// starts a new line. Words wider than the width stand alone on their line.
std::vector<Line> layoutRuns(const AttributedText& runs, Font* font, const Color& color, double width) {
    struct Spaces {
        std::string text;
        Font* font;
        Color color;
    };
    std::vector<Line> lines(1);
    std::vector<Spaces> pending;  // spaces before the next word on the line
    for (const TextRun& run : runs) {
        Font* f = run.font ? run.font.get() : font;
        if (!f) continue;
        const Color c = run.color.value_or(color);
        const std::string& t = run.text;
        std::size_t i = 0;
        while (i < t.size()) {
            if (t[i] == '\n') {
                if (lines.back().height == 0) lines.back().height = f->lineHeight();
                lines.emplace_back();
                pending.clear();
                ++i;
                continue;
            }
            const bool space = t[i] == ' ';
            std::size_t j = i;
            while (j < t.size() && t[j] != '\n' && (t[j] == ' ') == space) ++j;
            const std::string text = t.substr(i, j - i);
            i = j;
            if (space) {
                pending.push_back({text, f, c});
                continue;
            }
            Line candidate = lines.back();
            if (!candidate.segments.empty())
                for (const Spaces& p : pending) candidate = extended(candidate, p.text, p.font, p.color);
            candidate = extended(candidate, text, f, c);
            if (!lines.back().segments.empty() && candidate.width() > width) {
                lines.emplace_back();
                candidate = extended(Line{}, text, f, c);
            }
            lines.back() = std::move(candidate);
            pending.clear();
        }
    }
    if (lines.back().segments.empty() && lines.back().height == 0) lines.pop_back();
    for (Line& line : lines)
        if (!line.segments.empty()) fitBox(line);
    return lines;
}

// The lines that fit `maxHeight` and the line limit (at least one).
std::size_t linesShown(const std::vector<Line>& lines, int limit, double maxHeight) {
    std::size_t count = 0;
    double height = 0;
    for (const Line& line : lines) {
        if (limit > 0 && static_cast<int>(count) >= limit) break;
        if (count > 0 && height + line.height > maxHeight + 0.5) break;
        height += line.height;
        ++count;
    }
    return count;
}

double heightOf(const std::vector<Line>& lines, std::size_t shown) {
    double height = 0;
    for (std::size_t i = 0; i < shown; ++i) height += lines[i].height;
    return height;
}

}  // namespace

bool Label::initWithFrame(const Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    _font = Font::systemFontOfSize(17);
    return true;
}

void Label::setText(const std::string& text) {
    if (text == _text && _runs.empty()) return;
    _text = text;
    _runs.clear();
    setNeedsDisplay();
}

void Label::setAttributedText(const AttributedText& runs) {
    _runs = runs;
    _text.clear();
    for (const TextRun& run : runs) _text += run.text;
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

void Label::setShadowColor(const std::optional<Color>& color) {
    _shadowColor = color;
    setNeedsDisplay();
}

void Label::setShadowOffset(const Size& offset) {
    _shadowOffset = offset;
    setNeedsDisplay();
}

double Label::maxHeight(Font* font) const {
    if (_numberOfLines == 0 || !font) return 1e9;
    return _numberOfLines * font->lineHeight();
}

Font* Label::drawnFont() {
    Font* font = _font.get();
    if (!font || !_runs.empty() || !_adjustsFontSize || _numberOfLines != 1 || _text.empty()) return font;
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
    if (!_runs.empty()) {
        const std::vector<Line> lines = layoutRuns(_runs, _font.get(), _textColor, width);
        const std::size_t shown = linesShown(lines, _numberOfLines, 1e9);
        Size size;
        for (std::size_t i = 0; i < shown; ++i) {
            size.width = std::max(size.width, std::min(width, lines[i].width()));
            size.height += lines[i].height;
        }
        return {std::ceil(size.width), std::ceil(size.height)};
    }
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
    if (!_runs.empty()) {
        const std::vector<Line> lines = layoutRuns(_runs, _font.get(), _textColor, bounds.width());
        const std::size_t shown = linesShown(lines, _numberOfLines, bounds.height());
        double top = bounds.midY() - heightOf(lines, shown) / 2;
        for (std::size_t i = 0; i < shown; ++i) {
            const Line& line = lines[i];
            double x = bounds.minX();
            if (_alignment == TextAlignment::Center) x = bounds.midX() - line.width() / 2;
            if (_alignment == TextAlignment::Right) x = bounds.maxX() - line.width();
            const double baseline = top + line.ascent;
            for (const Segment& segment : line.segments) {
                const LineExtent& e = segment.extent;
                canvas.drawText(segment.text,
                                {{x + segment.x, baseline - e.above}, {segment.width + 2, e.above + e.below + 0.5}},
                                segment.font, TextAlignment::Left, segment.color, LineBreakMode::Clip);
            }
            top += line.height;
        }
        return;
    }
    Font* font = drawnFont();
    if (!font || _text.empty()) return;
    if (_shadowColor)
        drawPlainText(canvas, bounds.offsetBy(_shadowOffset.width, _shadowOffset.height), font, *_shadowColor);
    drawPlainText(canvas, bounds, font, _textColor);
}

// Where the plain text's lines go: centred vertically, with a little room
// below so that rounding at the screen's scale never drops the last line.
// Lines whose marks reach beyond the font's line are taller than the
// label may be: they reach out of the bounds (contentOutsets) rather than
// lose those marks.
Rect Label::plainTextBox(const Rect& bounds, Font* font) {
    const Size size =
        sizeWithFont(_text, font, {bounds.width(), std::min(bounds.height(), maxHeight(font))}, _lineBreakMode);
    return {{bounds.minX(), bounds.midY() - size.height / 2}, {bounds.width(), size.height + 0.5}};
}

EdgeInsets Label::contentOutsets(const Rect& bounds) {
    double height = 0;
    if (!_runs.empty()) {
        const std::vector<Line> lines = layoutRuns(_runs, _font.get(), _textColor, bounds.width());
        height = heightOf(lines, linesShown(lines, _numberOfLines, bounds.height()));
    } else if (Font* font = drawnFont(); font && !_text.empty()) {
        height = plainTextBox(bounds, font).height() - 0.5;  // not the room for rounding
    }
    // Whole points keep the drawing on the pixels of the bounds.
    const double over = std::ceil(std::max(0.0, (height - bounds.height()) / 2));
    return {over, 0, over, 0};
}

void Label::drawPlainText(Canvas& canvas, const Rect& bounds, Font* font, const Color& color) {
    canvas.drawText(_text, plainTextBox(bounds, font), font, _alignment, color, _lineBreakMode);
}

}  // namespace platform
