/*
 * Draws a like count inside a rounded box whose outline can carry a caret on one side, and shows a
 * short sentence in a label of its own. The box holds a border view, which in turn holds the count
 * label as its content. Sizes are worked out from the inside outwards, content plus insets, while
 * layout passes frames inwards from the same insets, so the two agree. A caret position or count
 * given to the box goes on to these inner views, which initWithFrame creates, so it must have
 * succeeded before any setter of the box or the sentence view is called.
 */
#include "social/ui/KTLikeBoxView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/Log.h"
#include "platform/ui/ViewAnimation.h"

namespace {

// Room added to the inset on the caret's side. The caret is drawn outside the outlined rectangle,
// so without this band it would reach past the view's bounds.
constexpr double kCaretBand = 6.0;
constexpr double kFontSize = 11;
// Stands for "no limit" in text measuring: finite, yet far wider than a line of text here.
constexpr double kUnbounded = 1e9;

// Narrowing to float first drops tiny double errors: 14.000000001 becomes 14 and stays 14, where a
// plain ceil would give 15. floorF gains the same at the other side, 6.9999999999 giving 7 and not
// 6.
double ceilF(double v) { return std::ceil(static_cast<float>(v)); }
double floorF(double v) { return std::floor(static_cast<float>(v)); }

platform::Color grey() { return KTUIColorWithRGB(106, 113, 128); }

// The label is autoreleased, so a caller that keeps it must take a reference, as the views do by
// storing it in a member.
platform::Label* newLabel(const platform::Rect& frame) {
    return platform::makeAutoreleased<platform::Label>([&](platform::Label& l) { return l.initWithFrame(frame); });
}

}  // namespace

// Takes channels from 0 to 255 and gives an opaque colour, 106 becoming about 0.416. Values
// outside that range are not clamped.
platform::Color KTUIColorWithRGB(int red, int green, int blue) {
    return {red / 255.0, green / 255.0, blue / 255.0, 1.0};
}

// Picks the measuring method by the view's dynamic type. A label gets only the width, held at zero
// or above because a border may have subtracted more inset than it was offered. Another kind of
// view answers with its present size, and null with an empty one.
platform::Size KTSizeThatFits(platform::View* view, const platform::Size& size) {
    if (auto* box = dynamic_cast<KTLikeBoxView*>(view)) return box->sizeThatFits(size);
    if (auto* border = dynamic_cast<KTLikeBoxBorderView*>(view)) return border->sizeThatFits(size);
    if (auto* sentence = dynamic_cast<KTSocialSentenceView*>(view)) return sentence->sizeThatFits(size);
    if (auto* label = dynamic_cast<platform::Label*>(view)) return label->textSize(std::max(0.0, size.width));
    return view ? view->bounds().size : platform::Size{};
}

// Same choice by type as KTSizeThatFits, but without an offered size: a label is measured as if
// its width had no limit.
platform::Size KTIntrinsicContentSize(platform::View* view) {
    if (auto* box = dynamic_cast<KTLikeBoxView*>(view)) return box->intrinsicContentSize();
    if (auto* border = dynamic_cast<KTLikeBoxBorderView*>(view)) return border->intrinsicContentSize();
    if (auto* sentence = dynamic_cast<KTSocialSentenceView*>(view)) return sentence->intrinsicContentSize();
    if (auto* label = dynamic_cast<platform::Label*>(view)) return label->textSize(kUnbounded);
    return view ? view->bounds().size : platform::Size{};
}

// The border.

bool KTLikeBoxBorderView::initWithFrame(const platform::Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    _initializeContent();
    return true;
}

void KTLikeBoxBorderView::_initializeContent() {
    _foregroundColor = grey();
    // Corners and the caret band lie outside the filled shape, so the view must not claim to be
    // opaque or paint a background there.
    setBackgroundColor(std::nullopt);
    setOpaque(false);
}

// The radius takes no part in the insets, so a redraw is enough. Width and caret position do
// change the insets, and their setters ask for layout too.
void KTLikeBoxBorderView::setBorderCornerRadius(double radius) {
    if (radius == _borderCornerRadius) return;
    _borderCornerRadius = radius;
    setNeedsDisplay();
}

void KTLikeBoxBorderView::setBorderWidth(double width) {
    if (width == _borderWidth) return;
    _borderWidth = width;
    setNeedsDisplay();
    setNeedsLayout();
}

void KTLikeBoxBorderView::setCaretPosition(std::uint64_t position) {
    if (position == _caretPosition) return;
    _caretPosition = position;
    setNeedsLayout();
    setNeedsDisplay();
}

void KTLikeBoxBorderView::setContentView(platform::View* view) {
    if (view == _contentView.get()) return;
    // The old view has to leave the hierarchy while the member still refers to it. Passing null
    // just empties the border.
    if (_contentView) _contentView->removeFromSuperview();
    _contentView = view;
    if (view) addSubview(view);
    setNeedsLayout();
}

void KTLikeBoxBorderView::setFillColor(const platform::Color& color) {
    if (color == _fillColor) return;
    _fillColor = color;
    setNeedsDisplay();
}

void KTLikeBoxBorderView::setForegroundColor(const platform::Color& color) {
    if (color == _foregroundColor) return;
    _foregroundColor = color;
    setNeedsDisplay();
}

platform::EdgeInsets KTLikeBoxBorderView::_borderInsets() const {
    const double scale = contentScaleFactor();
    // A stroke is centred on its path, so half the width falls outside it. That half is rounded up
    // to whole device pixels: at scale 2, a width of 1.5 gives ceil(1.5) / 2 = 1. With the caret
    // on top, the top inset is then 7 and the others 1.
    const double b = ceilF(scale * _borderWidth * 0.5) / scale;
    platform::EdgeInsets insets{b, b, b, b};
    switch (_caretPosition) {
        case KTLikeBoxCaretPositionTop: insets.top += kCaretBand; break;
        case KTLikeBoxCaretPositionLeft: insets.left += kCaretBand; break;
        case KTLikeBoxCaretPositionBottom: insets.bottom += kCaretBand; break;
        case KTLikeBoxCaretPositionRight: insets.right += kCaretBand; break;
        default: break;
    }
    return insets;
}

platform::EdgeInsets KTLikeBoxBorderView::contentInsets() const {
    platform::EdgeInsets insets = _borderInsets();
    insets.top += kContentPadding;
    insets.left += kContentPadding;
    insets.bottom += kContentPadding;
    insets.right += kContentPadding;
    return insets;
}

// With no content the result is the insets alone, since a null view measures as empty.
platform::Size KTLikeBoxBorderView::intrinsicContentSize() {
    const platform::EdgeInsets i = contentInsets();
    const platform::Size content = KTIntrinsicContentSize(_contentView.get());
    return {content.width + i.left + i.right, content.height + i.top + i.bottom};
}

platform::Size KTLikeBoxBorderView::sizeThatFits(const platform::Size& size) {
    const platform::EdgeInsets i = contentInsets();
    // The content is offered what the insets leave, which may be negative for a small size; the
    // insets are then added back to its answer.
    const platform::Size content =
        KTSizeThatFits(_contentView.get(), {size.width - i.left - i.right, size.height - i.top - i.bottom});
    return {content.width + i.left + i.right, content.height + i.top + i.bottom};
}

void KTLikeBoxBorderView::layoutSubviews() {
    DrawnView::layoutSubviews();
    if (_contentView) _contentView->setFrame(contentInsets().inset(bounds()));
}

void KTLikeBoxBorderView::draw(platform::Canvas& canvas, const platform::Rect& bounds) {
    // The view's background colour is the compositor's to draw.
    cairo_t* cr = canvas.cairo();
    cairo_save(cr);
    const platform::Rect r = _borderInsets().inset(bounds);
    const double radius = _borderCornerRadius;
    const double s = contentScaleFactor();
    // Puts caret points on device pixels by rounding down: at scale 2, 10.3 becomes floor(20.6) /
    // 2 = 10.
    auto snap = [s](double v) { return floorF(v * s) / s; };
    const double minX = r.minX(), minY = r.minY(), maxX = r.maxX(), maxY = r.maxY();
    const double midX = r.midX(), midY = r.midY();
    const double half = kCaretWidth / 2;
    // A position above Right leaves the path empty, so neither the fill nor the stroke below
    // paints anything.
    const bool known = _caretPosition <= KTLikeBoxCaretPositionRight;
    cairo_new_path(cr);
    if (known) {
        // Around the box against the clock, the caret on its side on the way.
        cairo_move_to(cr, maxX - radius, minY);
        if (_caretPosition == KTLikeBoxCaretPositionTop) {
            cairo_line_to(cr, snap(midX + half), minY);
            cairo_line_to(cr, snap(midX), minY - kCaretHeight);
            cairo_line_to(cr, snap(midX - half), minY);
        }
        // cairo joins the current point to the start of an arc with a straight line, so the edges
        // need no calls of their own. Caret points must therefore come in the direction of travel:
        // right to left on top, downwards on the left, and reversed on the opposite sides.
        cairo_arc_negative(cr, minX + radius, minY + radius, radius, -M_PI / 2, -M_PI);
        if (_caretPosition == KTLikeBoxCaretPositionLeft) {
            cairo_line_to(cr, minX, snap(midY - half));
            cairo_line_to(cr, minX - kCaretHeight, snap(midY));
            cairo_line_to(cr, minX, snap(midY + half));
        }
        cairo_arc_negative(cr, minX + radius, maxY - radius, radius, M_PI, M_PI / 2);
        if (_caretPosition == KTLikeBoxCaretPositionBottom) {
            cairo_line_to(cr, snap(midX - half), maxY);
            cairo_line_to(cr, snap(midX), maxY + kCaretHeight);
            cairo_line_to(cr, snap(midX + half), maxY);
        }
        cairo_arc_negative(cr, maxX - radius, maxY - radius, radius, M_PI / 2, 0);
        if (_caretPosition == KTLikeBoxCaretPositionRight) {
            cairo_line_to(cr, maxX, snap(midY + half));
            cairo_line_to(cr, maxX + kCaretHeight, snap(midY));
            cairo_line_to(cr, maxX, snap(midY - half));
        }
        cairo_arc_negative(cr, maxX - radius, minY + radius, radius, 0, -M_PI / 2);
        // The last arc ends where the path began; closing it gives a proper join there instead of
        // two line ends.
        cairo_close_path(cr);
    }
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, _borderWidth);
    cairo_set_source_rgba(cr, _fillColor.red, _fillColor.green, _fillColor.blue, _fillColor.alpha);
    // Keeps the path for the stroke, which comes second so that the inner half of the border lies
    // over the fill.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, _foregroundColor.red, _foregroundColor.green, _foregroundColor.blue,
                          _foregroundColor.alpha);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// The box.

bool KTLikeBoxView::initWithFrame(const platform::Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    _initializeContent();
    return true;
}

void KTLikeBoxView::_initializeContent() {
    _borderView =
        platform::make<KTLikeBoxBorderView>([&](KTLikeBoxBorderView& v) { return v.initWithFrame(bounds()); });
    addSubview(_borderView.get());
    _likeCountLabel = newLabel({});
    _likeCountLabel->setFont(platform::Font::systemFontOfSize(kFontSize));
    _likeCountLabel->setTextAlignment(platform::TextAlignment::Center);
    _likeCountLabel->setTextColor(grey());
    // The border view adds the label as its own subview and sets its frame, so the box lays out
    // only the border.
    _borderView->setContentView(_likeCountLabel.get());
}

void KTLikeBoxView::setCaretPosition(std::uint64_t position) {
    if (position == _caretPosition) return;
    _caretPosition = position;
    _borderView->setCaretPosition(position);
    setNeedsLayout();
}

void KTLikeBoxView::setLikeCount(std::uint64_t count, bool animated) {
    (void)animated;
    if (count == _likeCount) return;
    _likeCount = count;
    _likeCountLabel->setText(std::to_string(count));
    setNeedsLayout();
}

void KTLikeBoxView::layoutSubviews() {
    View::layoutSubviews();
    _borderView->setFrame(bounds());
}

// The sentence.

bool KTSocialSentenceView::initWithFrame(const platform::Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    _initializeContent();
    return true;
}

void KTSocialSentenceView::_initializeContent() {
    _textLabel = newLabel(bounds());
    _textLabel->setFont(platform::Font::systemFontOfSize(kFontSize));
    _textLabel->setNumberOfLines(2);
    addSubview(_textLabel.get());
}

void KTSocialSentenceView::setText(const std::string& text) { setText(text, false); }

void KTSocialSentenceView::setText(const std::string& text, bool animated) {
    if (text == _text) return;
    // Stored before any animation, so sizeThatFits measures the new text at once and a repeated
    // call with it does nothing, even while the label still shows the old one.
    _text = text;
    if (!animated) {
        _textLabel->setText(text);
        setNeedsLayout();
        return;
    }
    const double d = kDefaultAnimationDuration;
    // The closures hold the label itself and not this view, so they stay valid if the view goes
    // away midway. The text is copied for the same reason.
    platform::Ref<platform::Label> label(_textLabel);
    // Shrinks the label to a tenth, swaps the text while it is small, then grows it back; the
    // whole change takes twice the duration.
    platform::ViewAnimation::animate(
        {.duration = d}, [label] { label->setTransform(platform::AffineTransform::makeScale(0.1, 0.1)); },
        [label, text, d](bool) {
            label->setText(text);
            platform::ViewAnimation::animate({.duration = d},
                                             [label] { label->setTransform(platform::AffineTransform()); });
        });
}

void KTSocialSentenceView::setTextAlignment(platform::TextAlignment alignment) {
    _textLabel->setTextAlignment(alignment);
    // Shrinking goes towards the edge the text keeps to.
    switch (static_cast<int>(alignment)) {
        // An anchor x of 0 fixes the left edge and 1 the right: a label 100 wide shrinks to 0–10
        // or to 90–100. An unlisted alignment keeps the anchor it had.
        case 0: _textLabel->setAnchorPoint({0.0, 0.5}); break;
        case 2: _textLabel->setAnchorPoint({1.0, 0.5}); break;
        case 1:
        case 3:
        case 4: _textLabel->setAnchorPoint({0.5, 0.5}); break;
        default: break;
    }
    setNeedsLayout();
}

// Measures what the label shows, which during an animated change is the old text until the swap.
platform::Size KTSocialSentenceView::intrinsicContentSize() { return _textLabel->textSize(kUnbounded); }

platform::Size KTSocialSentenceView::sizeThatFits(const platform::Size& size) {
    (void)size;  // measured as one unbroken line
    // An empty sentence takes no space at all, not even the height of a line.
    if (_text.empty()) return {0, 0};
    const platform::Size s =
        platform::sizeWithFont(_text, _textLabel->font(), {kUnbounded, kUnbounded}, platform::LineBreakMode::WordWrap);
    // Rounded up so that a fractional width is not cut short: 83.2 becomes 84.
    return {ceilF(s.width), ceilF(s.height)};
}

void KTSocialSentenceView::layoutSubviews() {
    View::layoutSubviews();
    _textLabel->setFrame(bounds());
}
