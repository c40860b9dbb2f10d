// A view that shows a line or paragraphs of text: font, colour, alignment,
// line breaks and a line limit, vertically centred in the bounds, with an
// optional shrinking of the font so that a single line fits the width.
//
//   auto title = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({{20, 20}, {280,
//   44}}); }); title->setText("For parents"); title->setFont(platform::Font::fontWithName("Helvetica-Bold", 24));
//   title->setTextAlignment(platform::TextAlignment::Center);
//   title->setAdjustsFontSizeToFitWidth(true);
//   title->setMinimumScaleFactor(0.5);       // never below 12 points
//   view->addSubview(title);
//
// Attributed text is a list of runs, each with its own font and colour (or
// the label's): the runs flow on together, wrapped between words, every
// line as tall as its tallest font and the runs on it sharing a baseline.
//
//   label->setAttributedText({{"Shared by ", nullptr, platform::Color{0.43, 0.53, 0.78, 1}},
//                             {"a friend", platform::Font::fontWithName("DejaVu Sans Bold", 10)}});
//
// The label keeps what it laid out (the measured plain text, the attributed
// lines, the font shrunk to fit) until the text or a setting that changes
// it does: measuring, drawing and the drawing's reach out of the bounds
// share one layout, and a draw lays the text out again only to paint it.
// Attributed lines are built word by word, each word measured once, so
// that a text costs time in proportion to its length.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/widgets/DrawnView.h"

namespace platform {

// A stretch of attributed text.
struct TextRun {
    std::string text;
    Ref<Font> font;                   // null: the label's font
    std::optional<Color> color = {};  // none: the label's text colour
};
using AttributedText = std::vector<TextRun>;

class Label : public DrawnView {
public:
    bool initWithFrame(const Rect& frame) override;

    // The plain text; with attributed text, the runs' texts joined.
    const std::string& text() const { return _text; }
    // Plain text: the attributed runs go.
    void setText(const std::string& text);
    // Empty for plain text.
    const AttributedText& attributedText() const { return _runs; }
    // Runs are drawn wrapped between words whatever the line break mode,
    // cut at the line limit, and never shrunk to fit.
    void setAttributedText(const AttributedText& runs);
    // The system font of 17 points until set; null draws nothing.
    Font* font() const { return _font.get(); }
    void setFont(Font* font);
    const Color& textColor() const { return _textColor; }
    void setTextColor(const Color& color);
    TextAlignment textAlignment() const { return _alignment; }
    void setTextAlignment(TextAlignment alignment);
    LineBreakMode lineBreakMode() const { return _lineBreakMode; }
    void setLineBreakMode(LineBreakMode mode);
    // At most this many lines; 0 for as many as the height holds. 1 by default.
    int numberOfLines() const { return _numberOfLines; }
    void setNumberOfLines(int lines);
    // With one line: a text too wide is drawn with a smaller font, down to
    // the font's size times the minimum scale factor (then cut by the line
    // break mode).
    bool adjustsFontSizeToFitWidth() const { return _adjustsFontSize; }
    void setAdjustsFontSizeToFitWidth(bool adjusts);
    double minimumScaleFactor() const { return _minimumScaleFactor; }
    void setMinimumScaleFactor(double factor);
    // A sharp copy of the text in this colour, drawn first, moved by the
    // offset (points, y down); none by default. Plain text only: attributed
    // runs draw without it.
    const std::optional<Color>& shadowColor() const { return _shadowColor; }
    void setShadowColor(const std::optional<Color>& color);
    const Size& shadowOffset() const { return _shadowOffset; }
    void setShadowOffset(const Size& offset);

    // The font the text is drawn with now (smaller when shrunk to fit).
    Font* drawnFont();
    // The size the text takes within `width` (the line limit applied).
    Size textSize(double width);
    // Resizes the bounds to the text's size within the current width.
    void sizeToFit();

protected:
    ~Label() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;
    EdgeInsets contentOutsets(const Rect& bounds) override;

private:
    double maxHeight(Font* font) const;
    Rect plainTextBox(const Rect& bounds, Font* font);
    void drawPlainText(Canvas& canvas, const Rect& bounds, Font* font, const Color& color);
    // The plain text's size in `constraint` with `font`, measured once.
    Size measuredText(Font* font, const Size& constraint, LineBreakMode mode);
    // Forgets what was laid out: the text or a setting that shapes it changed.
    void forgetLayout();

    struct Layouts;  // see Label.cpp
    Layouts& layouts();

    std::string _text;
    AttributedText _runs;
    Ref<Font> _font;
    Color _textColor{0, 0, 0, 1};
    TextAlignment _alignment = TextAlignment::Left;
    LineBreakMode _lineBreakMode = LineBreakMode::TruncateTail;
    int _numberOfLines = 1;
    bool _adjustsFontSize = false;
    double _minimumScaleFactor = 0;
    std::optional<Color> _shadowColor;
    Size _shadowOffset{0, -1};
    std::shared_ptr<Layouts> _layouts;  // made at first use; never shared
};

}  // namespace platform
