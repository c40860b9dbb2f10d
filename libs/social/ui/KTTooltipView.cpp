/*
 * Draws a speech bubble with cairo, sizes it around its label and runs its life from pop-in to
 * fade-out. Text changes go through setMessageTagline, which measures the label and has
 * layoutSubviewsAndDetermineFrame place the view; that pass also leaves the arrow's place in
 * _arrowMidpoint for draw and popTransform. presentInView stores the target point and direction
 * before it lays out, adds the view to the host, then starts the timer and the animation. A tap
 * and the timer both end in dismiss. The login variant puts a settings fetch and a delegate's
 * answer in front of the same presentation.
 */
#include "social/ui/KTTooltipView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/text/Text.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewAnimation.h"
#include "social/core/KTFetchedAppSettings.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::Ref;

namespace {

// Maps 8-bit channels to the range 0 to 1, so 255 gives 1 and 51 gives 0.2.
Color bytes(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }

platform::Font* tooltipFont() { return platform::Font::fontWithName("Helvetica-Bold", 10); }

// Takes d off each side, so the size drops by 2d: 100 by 40 inset by 5 becomes 90 by 30. The
// rectangle must measure at least 2d each way.
Rect insetRect(const Rect& r, double d) {
    return {{r.minX() + d, r.minY() + d}, {r.width() - 2 * d, r.height() - 2 * d}};
}

// The bubble's outline: the arrow on the top or bottom edge at `mid`, the
// corners rounded by `r`, clockwise from the arrow.
void outlinePath(cairo_t* cr, const Rect& rect, double r, bool up, double mid, double a) {
    const double left = rect.minX(), right = rect.maxX(), top = rect.minY(), bottom = rect.maxY();
    cairo_new_path(cr);
    if (up) {
        cairo_move_to(cr, mid - a, top);
        cairo_line_to(cr, mid, top - a);
        cairo_line_to(cr, mid + a, top);
        // cairo_arc joins the current point to the arc's start with a straight line, so the edges
        // need no calls of their own. With y pointing down, growing angles run clockwise: -M_PI /
        // 2 to 0 is the top right corner.
        cairo_arc(cr, right - r, top + r, r, -M_PI / 2, 0);
        cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
        cairo_arc(cr, left + r, bottom - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
    } else {
        cairo_move_to(cr, mid + a, bottom);
        cairo_line_to(cr, mid, bottom + a);
        cairo_line_to(cr, mid - a, bottom);
        cairo_arc(cr, left + r, bottom - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
        cairo_arc(cr, right - r, top + r, r, -M_PI / 2, 0);
        cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
    }
    cairo_close_path(cr);
}

}  // namespace

bool KTTooltipView::initWithTaglineMessageColorStyle(const std::optional<std::string>& tagline,
                                                     const std::optional<std::string>& message,
                                                     std::uint64_t colorStyle) {
    if (!platform::DrawnView::initWithFrame({})) return false;
    _textLabel = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({}); });
    if (!_textLabel) return false;
    _textLabel->setNumberOfLines(0);
    _textLabel->setFont(tooltipFont());
    _textLabel->setTextAlignment(platform::TextAlignment::Left);
    _textLabel->setUserInteractionEnabled(false);
    // Comes after the label exists, because setColorStyle sets the text colour only on an existing
    // label.
    setColorStyle(colorStyle);
    // Stored directly, not through the setters: those return early on an unchanged value, so two
    // absent texts would never reach the first layout.
    _message = message;
    _tagline = tagline;
    setMessageTagline(message, tagline);
    addSubview(_textLabel.get());
    // The recognizer holds the view weakly: the view owns the recognizer.
    platform::WeakRef<KTTooltipView> self(this);
    Ref<platform::TapGestureRecognizer> tap =
        platform::make<platform::TapGestureRecognizer>([&](platform::TapGestureRecognizer& r) {
            return r.initWithAction([self](platform::GestureRecognizer*) {
                if (Ref<KTTooltipView> tip = self.lock()) tip->dismiss();
            });
        });
    _insideTapGestureRecognizer = tap.get();
    addGestureRecognizer(_insideTapGestureRecognizer.get());
    setOpaque(false);
    setBackgroundColor(std::nullopt);
    setClipsToBounds(false);
    return true;
}

KTTooltipView::~KTTooltipView() {
    if (_fadeOutTimer) _fadeOutTimer->invalidate();
}

// Any value other than the gray one draws in blue, yet _colorStyle keeps the value as given.
void KTTooltipView::setColorStyle(std::uint64_t style) {
    _colorStyle = style;
    if (style == KTTooltipColorStyleNeutralGray) {
        _gradientTop = bytes(81, 80, 79);
        _gradientBottom = bytes(45, 44, 44);
        _innerStrokeColor = {0.13, 0.13, 0.13, 1};
        _crossCloseGlyphColor = {0.69, 0.69, 0.69, 1};
    } else {
        _gradientTop = bytes(110, 156, 245);
        _gradientBottom = bytes(73, 116, 198);
        _innerStrokeColor = {0.12f, 0.26f, 0.55f, 1};
        _crossCloseGlyphColor = {0.6f, 0.73f, 1.0f, 1};
    }
    if (_textLabel) _textLabel->setTextColor({1, 1, 1, 1});
    setNeedsDisplay();
}

void KTTooltipView::setMessage(const std::optional<std::string>& message) {
    // An absent message and an empty one compare as different, so going from one to the other lays
    // out again although both show nothing.
    if (message == _message) return;
    _message = message;
    setMessageTagline(_message, _tagline);
}

void KTTooltipView::setTagline(const std::optional<std::string>& tagline) {
    if (tagline == _tagline) return;
    _tagline = tagline;
    setMessageTagline(_message, _tagline);
}

// Rebuilds the label from its arguments and does not store them; callers set _message and _tagline
// themselves. It needs _textLabel, so it can't run before the label is made.
void KTTooltipView::setMessageTagline(const std::optional<std::string>& message,
                                      const std::optional<std::string>& tagline) {
    std::string t = tagline.value_or("");
    const std::string m = message.value_or("");
    // The gap between the two texts belongs to the tagline's run: "New!" becomes "New! ", while a
    // tagline already ending in a space stays as it is.
    if (!t.empty() && t.back() != ' ') t += ' ';
    platform::AttributedText runs;
    if (!t.empty()) runs.push_back({t, tooltipFont(), bytes(109, 135, 199)});
    if (!m.empty()) runs.push_back({m, tooltipFont(), Color{1, 1, 1, 1}});
    _textLabel->setAttributedText(runs);
    // The text is measured against the maximum width of 185, and the label takes the fitted size.
    // Only the size matters here, as the layout pass below sets the origin.
    const platform::Size fitted = _textLabel->textSize(_maximumTextWidth);
    _textLabel->setFrame({_textLabel->frame().origin, fitted});
    layoutSubviewsAndDetermineFrame();
    setNeedsDisplay();
}

void KTTooltipView::layoutSubviews() {
    platform::DrawnView::layoutSubviews();
    layoutSubviewsAndDetermineFrame();
}

void KTTooltipView::setBounds(const Rect& bounds) {
    platform::DrawnView::setBounds(bounds);
    setNeedsDisplay();
}

// Works out the view's geometry from the label's size, the target point and the arrow's direction.
// It doesn't read the view's own bounds, so it can run again from layoutSubviews with the same
// result.
void KTTooltipView::layoutSubviewsAndDetermineFrame() {
    const double a = _arrowHeight, p = _textPadding;
    const platform::Size label = _textLabel->frame().size;
    const double screenWidth = platform::Screen::mainScreen()->bounds().width();
    double q = _positionInView.x - a;
    // q is the left foot of the arrow. With an arrow height of 7 the limits keep the tip between
    // 24 and the screen width less 24. The lower limit is applied last, so it wins on a very
    // narrow screen.
    q = std::min(q, screenWidth - 17 - 2 * a);
    q = std::max(q, 17.0);
    const double px = q + a, py = _positionInView.y;
    const double labelY = (_pointingUp ? (a < 6 ? 6.5 : a + 0.5) : 6.5) + p + _verticalTextOffset;
    _textLabel->setFrame({{p + 6.5, labelY}, label});
    const double body = label.height + _verticalTextOffset + 2 * p;
    // Besides the label and its padding, 20 points are kept on the right for the close cross. A
    // label 100 wide gives 141.
    const double total = label.width + 2 * p + 1 + 20;
    _leftWidth = _rightWidth = std::round(static_cast<float>((total - 2 * a) / 2));
    double left = q - _leftWidth;
    // Slides the bubble sideways while the arrow stays on its target. With a total of 141 and a
    // target x of 50, q is 43 and the left part 64, so the bubble would start at -21; it moves 32
    // right to 11.
    if (left < 11) {
        const double d = 11 - left;
        left = 11;
        _leftWidth -= d;
        _rightWidth += d;
    } else if (left + total > screenWidth - 11) {
        const double d = left + total - (screenWidth - 11);
        left -= d;
        _leftWidth += d;
        _rightWidth -= d;
    }
    // The tip in the view's own coordinates. The view starts 6 points left of the bubble to leave
    // room for the shadow, hence the 6: a target of 50 and a left of 11 give 45, and 5 + 45 is 50
    // again.
    _arrowMidpoint = px - left + 6;
    const double height = body + 6 + std::max(a, 6.0) + 1;
    const double e = std::max(6 - a, 0.0);
    // The view reaches 3 points past the target, because draw puts the tip about 3 points inside
    // the edge. For arrows lower than 6, e makes up the difference.
    const double y = _pointingUp ? py - 3 - e : py - height + 3 + e;
    // Not through setFrame while a pop-in scales the view: the frame of a
    // transformed view is its bounding box.
    setBounds({{0, 0}, {total + 12, height}});
    setCenter({left - 6 + (total + 12) * anchorPoint().x, y + height * anchorPoint().y});
}

// Paints from back to front: shadow, thin border, gradient body, cross. The outlines use
// _arrowMidpoint and _pointingUp, so a change to either needs a layout pass and a redraw.
void KTTooltipView::draw(platform::Canvas& canvas, const Rect& bounds) {
    cairo_t* cr = canvas.cairo();
    const double a = _arrowHeight, w = bounds.width(), h = bounds.height();
    const double t = a < 6 ? 4 : a / 2 + 1;
    // r1 is the shadow's outline, and r2 and r3 lie inside it. With an arrow height of 7, t is
    // 4.5; pointing up, r1 starts at y 4.5 + 0.25 + 5 = 9.75, which puts its tip at 2.75.
    const Rect r1 = insetRect({{6.25, (_pointingUp ? t : 6) + 0.25}, {w - 12.5, h - 6 - t - 0.5}}, 5);
    const Rect r2 = insetRect(r1, 0.5), r3 = insetRect(r2, 0.25);
    // The shadow: black at half strength 2 points down, its soft edge made of
    // widening strokes of the outline.
    cairo_save(cr);
    cairo_translate(cr, 0, 2);
    // The widths run 10, 7.5, 5, 2.5. A spot within 1.25 of the outline gets all four coats, about
    // 0.15 in total, while one 4 points away gets only the widest, so the shadow thins outwards.
    // cairo_stroke clears the path, so each pass builds it again.
    for (int i = 4; i >= 1; --i) {
        outlinePath(cr, r1, 4.5, _pointingUp, _arrowMidpoint, a);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.04);
        cairo_set_line_width(cr, 2.5 * i);
        cairo_stroke(cr);
    }
    outlinePath(cr, r1, 4.5, _pointingUp, _arrowMidpoint, a);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    cairo_fill(cr);
    cairo_restore(cr);

    outlinePath(cr, r2, 4, _pointingUp, _arrowMidpoint, a);
    cairo_set_source_rgba(cr, _innerStrokeColor.red, _innerStrokeColor.green, _innerStrokeColor.blue,
                          _innerStrokeColor.alpha);
    // The line reaches 0.25 to each side of r2, so its inner side meets r3, where the gradient
    // starts.
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);

    // The saved state confines the clip to the gradient; without the restore it would still apply
    // to later drawing on this context.
    cairo_save(cr);
    outlinePath(cr, r3, 3.5, _pointingUp, _arrowMidpoint, a);
    cairo_clip(cr);
    cairo_pattern_t* gradient =
        cairo_pattern_create_linear(0, _pointingUp ? r3.minY() - a : r3.minY(), 0, r3.maxY() + a);
    cairo_pattern_add_color_stop_rgba(gradient, 0, _gradientTop.red, _gradientTop.green, _gradientTop.blue, 1);
    cairo_pattern_add_color_stop_rgba(gradient, 1, _gradientBottom.red, _gradientBottom.green, _gradientBottom.blue, 1);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    // The context holds its own reference to the pattern from cairo_set_source, so this gives up
    // only the local one.
    cairo_pattern_destroy(gradient);
    cairo_restore(cr);

    // The close cross in an 11-point square near the right edge.
    const double size = 11, k = static_cast<float>(0.2 * 11);
    const double left = r3.maxX() - 20;
    // One line of text 12 high gives a body of 23.5, and the cross is centred at 6.25 below its
    // top. With 24 of text the centre would be at 12.25, so the first value, 7.5, keeps the cross
    // near the top.
    const double top = std::min(r3.minY() + _textPadding + _verticalCrossOffset, r3.midY() - 5.5);
    const double right = left + size, bottom = top + size;
    cairo_set_source_rgba(cr, _crossCloseGlyphColor.red, _crossCloseGlyphColor.green, _crossCloseGlyphColor.blue,
                          _crossCloseGlyphColor.alpha);
    // The cross is two slanted bars filled one after the other. The glyph colours are opaque, so
    // the centre, painted twice, looks like the rest.
    cairo_move_to(cr, left, top + k);
    cairo_line_to(cr, left + k, top);
    cairo_line_to(cr, right, bottom - k);
    cairo_line_to(cr, right - k, bottom);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_move_to(cr, left, bottom - k);
    cairo_line_to(cr, right - k, top);
    cairo_line_to(cr, right, top + k);
    cairo_line_to(cr, left + k, bottom);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// The anchor must not be null and should already sit in a view: its frame is in the superview's
// coordinates, and that superview becomes the host. The virtual presentInView is called, so a
// subclass's own conditions apply here too.
void KTTooltipView::presentFromView(platform::View* anchor) {
    platform::View* host = anchor->superview();
    const Rect frame = anchor->frame();
    Point point{frame.midX(), frame.minY()};
    int direction = KTTooltipViewArrowDirectionDown;
    const double needed = _textLabel->frame().height() + _verticalTextOffset + 2 * _textPadding;
    // Text 12 high needs 32, so with the host's bounds starting at 0 an anchor whose top is at 43
    // still gets the bubble above, and one at 42 gets it below.
    if (host && frame.minY() - needed - 11 < host->bounds().minY()) {
        point = {frame.midX(), frame.maxY()};
        direction = KTTooltipViewArrowDirectionUp;
    }
    presentInView(host, point, direction);
}

void KTTooltipView::presentInView(platform::View* host, const Point& arrowPosition, int direction) {
    if (!host) return;
    // Removing the view from its old parent may drop the last other reference to it.
    Ref<KTTooltipView> keep(this);
    _pointingUp = direction == KTTooltipViewArrowDirectionUp;
    _positionInView = arrowPosition;
    // Any running animation is dealt with before the view joins its host: the completion in
    // dismiss removes the view and cancels the timer, which must not hit the new presentation.
    platform::ViewAnimation::finishAll(this);
    setTransform(platform::AffineTransform::identity());
    layoutSubviewsAndDetermineFrame();
    // Stays hidden until animateFadeIn has set the tiny starting scale; otherwise the bubble could
    // flash at full size.
    setHidden(true);
    removeFromSuperview();
    host->addSubview(this);
    // The timer's due time counts from here, and scheduling also needs a superview, so both come
    // before scheduleAutomaticFadeout.
    _displayTime = KTUtility::now().timeIntervalSince1970();
    _isFadingOut = false;
    scheduleAutomaticFadeout();
    layoutIfNeeded();
    animateFadeIn();
}

platform::AffineTransform KTTooltipView::popTransform(double s) const {
    // A scale about the arrow's tip: the scale about the centre, then the
    // tip moved back to where it was.
    const double w = bounds().width(), h = bounds().height();
    // Scaling about the centre moves the tip by its distance from the centre times (s - 1), and
    // the offsets undo that. With a width of 153, a midpoint of 45 and s = 1.1, x shifts by 31.5 *
    // 0.1 = 3.15. Vertically the tip counts as lying on the view's edge.
    return {s, 0, 0, s, (w / 2 - _arrowMidpoint) * (s - 1), (_pointingUp ? 1 : -1) * (h / 2) * (s - 1)};
}

// Three chained steps take the scale from 0.001 to 1.1, to 0.98 and to 1, in about 0.4 seconds.
// Alpha goes to 1 in the first step, because an earlier dismiss leaves it at 0.
void KTTooltipView::animateFadeIn() {
    Ref<KTTooltipView> self(this);
    setTransform(popTransform(static_cast<float>(0.001)));
    setHidden(false);
    platform::ViewAnimation::animate(
        {.duration = 0.2},
        [self] {
            self->setTransform(self->popTransform(1.1));
            self->setAlpha(1);
        },
        [self](bool) {
            platform::ViewAnimation::animate(
                {.duration = 0.13636363636363635}, [self] { self->setTransform(self->popTransform(0.98)); },
                [self](bool) {
                    platform::ViewAnimation::animate(
                        {.duration = 0.06}, [self] { self->setTransform(platform::AffineTransform::identity()); });
                });
        });
}

void KTTooltipView::scheduleAutomaticFadeout() {
    cancelAllScheduledFadeOutCalls();
    // The old timer is already cancelled here, so a duration of 0 or less leaves none running. A
    // new duration set while the bubble shows counts from the next presentation.
    if (_displayDuration <= 0 || !superview()) return;
    const double due = _displayTime + _displayDuration - KTUtility::now().timeIntervalSince1970();
    // The view owns the timer, so a strong reference in its action would keep the view alive until
    // it fires.
    platform::WeakRef<KTTooltipView> self(this);
    _fadeOutTimer = platform::Timer::scheduledTimer(std::max(due, 0.0), false, [self](platform::Timer*) {
        if (Ref<KTTooltipView> tip = self.lock()) {
            tip->_fadeOutTimer = nullptr;
            tip->dismiss();
        }
    });
}

void KTTooltipView::cancelAllScheduledFadeOutCalls() {
    if (_fadeOutTimer) _fadeOutTimer->invalidate();
    _fadeOutTimer = nullptr;
}

void KTTooltipView::dismiss() {
    // A tap and the timer can both arrive during the fade; the second one must not start another.
    if (_isFadingOut) return;
    _isFadingOut = true;
    Ref<KTTooltipView> self(this);
    platform::ViewAnimation::animate(
        {.duration = 0.3}, [self] { self->setAlpha(0); },
        [self](bool) {
            // The captured reference keeps the view alive through its removal. Resetting the flag
            // afterwards lets the same view be presented and dismissed again.
            self->removeFromSuperview();
            self->cancelAllScheduledFadeOutCalls();
            self->_isFadingOut = false;
        });
}

// KTLoginTooltipView ---------------------------------------------------------

bool KTLoginTooltipView::init() {
    return initWithTaglineMessageColorStyle(
        std::nullopt,
        KTUtility::localizedStringForKey("KTLV:LogInButtonTooltipMessage",
                                         "New! You're in control - choose what info you want to share with apps."),
        KTTooltipColorStyleFriendlyBlue);
}

// A forced display skips both the fetch and the delegate. Otherwise the callback holds the tooltip
// and the host until the answer arrives. The delegate is a plain pointer read at that time, so it
// must be reset before it goes away.
void KTLoginTooltipView::presentInView(platform::View* host, const Point& arrowPosition, int direction) {
    if (_forceDisplay) {
        KTTooltipView::presentInView(host, arrowPosition, direction);
        return;
    }
    Ref<KTLoginTooltipView> self(this);
    platform::Ref<platform::View> keptHost(host);
    KTUtility::fetchAppSettings(KTSettings::defaultAppID().value_or(""), [self, keptHost, arrowPosition, direction](
                                                                             KTFetchedAppSettings* settings,
                                                                             const std::optional<platform::Error>&) {
        self->setMessage(settings ? settings->loginTooltipContent() : std::nullopt);
        const bool suggested =
            settings && settings->enableLoginTooltip() && !KTSettings::isPlatformCompatibilityEnabled();
        bool appear = suggested;
        // The delegate has the last word: it can show a tooltip that was not suggested, or hold
        // back one that was. No answer leaves the suggestion standing.
        if (self->_delegate)
            appear = self->_delegate->loginTooltipViewShouldAppear(self.get(), suggested).value_or(suggested);
        if (appear) {
            // The qualified name skips virtual dispatch; a plain call would come back to this
            // override and fetch again.
            self->KTTooltipView::presentInView(keptHost.get(), arrowPosition, direction);
            if (self->_delegate) self->_delegate->loginTooltipViewWillAppear(self.get());
        } else if (self->_delegate) {
            self->_delegate->loginTooltipViewWillNotAppear(self.get());
        }
    });
}
