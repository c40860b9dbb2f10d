#include "platform/widgets/Label.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace platform {

// Attributed text is laid out into lines of segments:
//
//   line 0:  [Shared by ][a friend and ]   <- one segment per stretch of one look
//   line 1:  [more words]
//
// Each word is measured once, alone, and joins the end of the line: the
// segment it joins grows by the word's advance, the line is never copied
// nor measured again while it grows. Advances are measured unrounded (see
// Advances), so that where a line ends is where the whole line's width
// says; once the lines are known, each segment is measured whole, once.
namespace label_layout {

// Text of one run on one line: drawn with one call from its left edge.
struct Segment {
    std::string text;
    Font* font;
    Color color;
    double x = 0;
    double width = 0;    // whole pixels, as the text code measures text
    double advance = 0;  // unrounded: the sum of the advances of its pieces so far
    LineExtent extent;   // of its text's box about the baseline
};

struct Line {
    std::vector<Segment> segments;
    double ascent = 0;  // the line's box above its baseline
    double height = 0;
    double width() const { return segments.empty() ? 0 : segments.back().x + segments.back().width; }
};

}  // namespace label_layout

namespace {

using label_layout::Line;
using label_layout::Segment;

// A width as the text code gives it: rounded up to a whole pixel.
double wholePixels(double width) { return std::ceil(width - 1e-9); }

// The unrounded advance of a piece of text. The text code rounds the width
// it measures up to a whole pixel, so a line built of words measured one by
// one would gather a pixel per word; measured with the same face
// kMagnification times as large (its outlines unhinted, so its advances
// scale with it) and scaled back, the rounding shrinks to a 64th of that.
class Advances {
public:
    double of(const std::string& text, Font* font) {
        if (text.empty()) return 0;
        const Scaled& s = scaled(font);
        return sizeWithFont(text, s.font, {kUnbounded, kUnbounded}, LineBreakMode::Clip).width / s.factor;
    }

private:
    static constexpr double kMagnification = 64;
    static constexpr double kLargestSize = 16384;  // the largest font size there is
    static constexpr double kUnbounded = 1e15;

    struct Scaled {
        Ref<Font> font;
        double factor;
    };

    const Scaled& scaled(Font* font) {
        if (auto found = _fonts.find(font); found != _fonts.end()) return found->second;
        const double factor = std::floor(std::min(kMagnification, kLargestSize / font->pointSize()));
        Ref<Font> large =
            factor > 1 ? Ref<Font>(Font::fontWithName(font->name(), font->pointSize() * factor)) : nullptr;
        return _fonts.emplace(font, large ? Scaled{large, factor} : Scaled{Ref<Font>(font), 1}).first->second;
    }

    std::unordered_map<Font*, Scaled> _fonts;  // a font of the runs (alive while they are) to its large copy
};

bool sameLook(const Segment& s, Font* font, const Color& color) { return s.font == font && s.color == color; }

// A piece of text (a word or the spaces between words) and its look.
struct Piece {
    const std::string& text;
    Font* font;
    const Color& color;
    double advance;
};

// Adds `piece` at the end of `line`: to its last segment when that has the
// same look, else as a new segment.
void append(Line& line, const Piece& piece) {
    if (!line.segments.empty() && sameLook(line.segments.back(), piece.font, piece.color)) {
        Segment& last = line.segments.back();
        last.text += piece.text;
        last.advance += piece.advance;
        last.width = wholePixels(last.advance);
    } else {
        const double x = line.width();
        line.segments.push_back(
            {piece.text, piece.font, piece.color, x, wholePixels(piece.advance), piece.advance, {}});
    }
}

// The width `line` (not empty) would have with `pieces` added at its end,
// worked out without adding them.
double widthWith(const Line& line, const std::vector<Piece>& pieces) {
    const Segment& last = line.segments.back();
    double x = last.x, advance = last.advance;
    Font* font = last.font;
    Color color = last.color;
    for (const Piece& p : pieces) {
        if (p.font == font && p.color == color) {
            advance += p.advance;
        } else {
            x += wholePixels(advance);
            advance = p.advance;
            font = p.font;
            color = p.color;
        }
    }
    return x + wholePixels(advance);
}

// A laid-out line's segments measured whole, once each, and placed one
// after the other (the advances added up as words joined them decided
// where the line ends; measured whole, each segment is exactly as wide as
// the text code draws it); and the line's box: as far above and below the
// baseline as the box of any of its segments' text reaches.
void finish(Line& line) {
    double below = 0, x = 0;
    for (Segment& s : line.segments) {
        s.x = x;
        s.width = sizeWithFont(s.text, s.font, {1e9, 1e9}, LineBreakMode::Clip).width;
        x += s.width;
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
        double advance;
    };
    Advances advances;
    std::vector<Line> lines(1);
    std::vector<Spaces> pending;  // spaces before the next word on the line
    std::vector<Piece> joining;   // the pending spaces and the word, as pieces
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
            std::string text = t.substr(i, j - i);
            i = j;
            const double advance = advances.of(text, f);
            if (space) {
                pending.push_back({std::move(text), f, c, advance});
                continue;
            }
            const Piece word{text, f, c, advance};
            Line& line = lines.back();
            if (!line.segments.empty()) {
                joining.clear();
                for (const Spaces& p : pending) joining.push_back({p.text, p.font, p.color, p.advance});
                joining.push_back(word);
                if (widthWith(line, joining) > width) {
                    lines.emplace_back();
                } else {
                    for (const Spaces& p : pending) append(line, {p.text, p.font, p.color, p.advance});
                }
            }
            append(lines.back(), word);
            pending.clear();
        }
    }
    if (lines.back().segments.empty() && lines.back().height == 0) lines.pop_back();
    for (Line& line : lines)
        if (!line.segments.empty()) finish(line);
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

// What the label laid out, for the text and settings it has now (every
// change of them empties it). Keyed on what still varies: the font and box
// of a measurement, the width the runs were wrapped to, the width the font
// was shrunk for. A few of each are kept: a label is measured in one box
// and drawn in another.
struct Label::Layouts {
    static constexpr std::size_t kKept = 4;

    struct Measured {
        Ref<Font> font;
        Size constraint;
        LineBreakMode mode;
        Size size;
    };
    std::vector<Measured> measured;

    struct Wrapped {
        double width;
        std::vector<Line> lines;
    };
    std::vector<Wrapped> wrapped;

    struct Shrunk {
        double width;
        Ref<Font> font;
    };
    std::optional<Shrunk> shrunk;

    // The runs wrapped to `width`, laid out once for the runs and settings.
    const std::vector<Line>& wrappedRuns(const AttributedText& runs, Font* font, const Color& color, double width) {
        for (const Wrapped& w : wrapped)
            if (w.width == width) return w.lines;
        return keep(wrapped, {width, layoutRuns(runs, font, color, width)}).lines;
    }

    template <typename T>
    static T& keep(std::vector<T>& entries, T entry) {
        if (entries.size() >= kKept) entries.erase(entries.begin());
        return entries.emplace_back(std::move(entry));
    }
};

void Label::forgetLayout() {
    if (_layouts) *_layouts = {};
}

Label::Layouts& Label::layouts() {
    if (!_layouts) _layouts = std::make_shared<Layouts>();
    return *_layouts;
}

bool Label::initWithFrame(const Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    _font = Font::systemFontOfSize(17);
    return true;
}

void Label::setText(const std::string& text) {
    if (text == _text && _runs.empty()) return;
    _text = text;
    _runs.clear();
    forgetLayout();
    setNeedsDisplay();
}

void Label::setAttributedText(const AttributedText& runs) {
    _runs = runs;
    _text.clear();
    for (const TextRun& run : runs) _text += run.text;
    forgetLayout();
    setNeedsDisplay();
}

void Label::setFont(Font* font) {
    _font = font;
    forgetLayout();
    setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
    _textColor = color;
    if (!_runs.empty()) forgetLayout();  // the runs without a colour of their own take it
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
    _alignment = alignment;
    setNeedsDisplay();
}

void Label::setLineBreakMode(LineBreakMode mode) {
    _lineBreakMode = mode;
    forgetLayout();
    setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
    _numberOfLines = std::max(0, lines);
    forgetLayout();
    setNeedsDisplay();
}

void Label::setAdjustsFontSizeToFitWidth(bool adjusts) {
    _adjustsFontSize = adjusts;
    forgetLayout();
    setNeedsDisplay();
}

void Label::setMinimumScaleFactor(double factor) {
    _minimumScaleFactor = std::clamp(factor, 0.0, 1.0);
    forgetLayout();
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

Size Label::measuredText(Font* font, const Size& constraint, LineBreakMode mode) {
    for (const Layouts::Measured& m : layouts().measured)
        if (m.font.get() == font && m.constraint == constraint && m.mode == mode) return m.size;
    const Size size = sizeWithFont(_text, font, constraint, mode);
    return Layouts::keep(layouts().measured, {Ref<Font>(font), constraint, mode, size}).size;
}

Font* Label::drawnFont() {
    Font* font = _font.get();
    if (!font || !_runs.empty() || !_adjustsFontSize || _numberOfLines != 1 || _text.empty()) return font;
    const double width = bounds().width();
    Layouts& kept = layouts();
    if (kept.shrunk && kept.shrunk->width == width) return kept.shrunk->font.get();
    auto fits = [&](Font* f) { return measuredText(f, {1e9, 1e9}, LineBreakMode::Clip).width <= width; };
    auto chosen = [&]() -> Font* {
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
    }();
    kept.shrunk = Layouts::Shrunk{width, Ref<Font>(chosen)};
    return chosen;
}

Size Label::textSize(double width) {
    if (!_runs.empty()) {
        const std::vector<Line>& lines = layouts().wrappedRuns(_runs, _font.get(), _textColor, width);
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
    return measuredText(font, {width, maxHeight(font)}, _lineBreakMode);
}

void Label::sizeToFit() {
    const Size s = textSize(_numberOfLines == 1 ? 1e9 : bounds().width());
    Rect b = bounds();
    b.size = s;
    setBounds(b);
}

void Label::draw(Canvas& canvas, const Rect& bounds) {
    if (!_runs.empty()) {
        const std::vector<Line>& lines = layouts().wrappedRuns(_runs, _font.get(), _textColor, bounds.width());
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
    const Size size = measuredText(font, {bounds.width(), std::min(bounds.height(), maxHeight(font))}, _lineBreakMode);
    return {{bounds.minX(), bounds.midY() - size.height / 2}, {bounds.width(), size.height + 0.5}};
}

EdgeInsets Label::contentOutsets(const Rect& bounds) {
    double height = 0;
    if (!_runs.empty()) {
        const std::vector<Line>& lines = layouts().wrappedRuns(_runs, _font.get(), _textColor, bounds.width());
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
