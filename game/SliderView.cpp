/*
 * Runs a slide-to-open bar: a slider with clear tracks over a background that holds a shimmering
 * label and a progress strip, with a wiggling copy of the thumb on top. A touch stops the wiggle
 * timer, fades the background in and starts a hold timer that widens the strip. Holding long
 * enough, or letting go at the far end, reports a slide to the delegate, at most once a touch.
 * Release undoes all this and later restarts the wiggle. The repeated work runs on timers that
 * hold their object weakly, so each callback locks its reference before using it.
 */
#include "game/SliderView.h"

#include <cairo.h>

#include <algorithm>
#include <vector>

#include "game/utilities/DeviceHardware.h"
#include "game/utilities/SupportedLanguage.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Device.h"
#include "platform/ui/LayerAnimation.h"
#include "platform/ui/ViewAnimation.h"

namespace {

using platform::Color;
using platform::Rect;

// The orange of the label's text.
constexpr Color kOrange{1.0, 0.5, 0.0, 1.0};
constexpr Color kProgressColor{1.0, 0.831, 0.18, 1.0};

}  // namespace

// SliderLabel ---------------------------------------------------------------

SliderLabel::~SliderLabel() { stopTimer(); }

// Setting the same value again does nothing, so repeated calls do not throw a running shimmer back
// to its start.
void SliderLabel::setAnimated(bool animated) {
    if (animated == _animated) return;
    _animated = animated;
    if (animated)
        startTimer();
    else
        stopTimer();
}

void SliderLabel::startTimer() {
    if (_animationTimer) return;
    _animationTimerCount = 0;
    // Sets the first position at once, so the label does not show the last run's position until
    // the first tick.
    setGradientLocations(0);
    // The block holds the label weakly, so that the timer does not keep a
    // label alive that nothing else shows; the destructor stops it.
    platform::WeakRef<SliderLabel> weak(this);
    _animationTimer = platform::Timer::scheduledTimer(kTimerInterval, true, [weak](platform::Timer* timer) {
        if (platform::Ref<SliderLabel> self = weak.lock()) self->animationTimerFired(timer);
    });
}

// Clearing the pointer matters beyond the timer itself: draw() reads a null timer as "no
// highlight", and startTimer() refuses to start while one is set. The redraw then shows the even
// text.
void SliderLabel::stopTimer() {
    if (!_animationTimer) return;
    _animationTimer->invalidate();
    _animationTimer = nullptr;
    setNeedsDisplay();
}

void SliderLabel::animationTimerFired(platform::Timer*) {
    // The counter runs from 0 to kSteps - 1 and wraps, so the highlight moves on by a tenth of the
    // text's width a tick and then starts again at the left.
    if (++_animationTimerCount == kSteps) _animationTimerCount = 0;
    setGradientLocations(_animationTimerCount / 10.0);
}

// Stores the three gradient stops: the highlight at x and its fading edges 0.2 to each side, held
// within 0 to 1 and in rising order. 0.5 gives 0.3, 0.5, 0.7; 0.1 gives 0, 0.1, 0.3; 1.1 gives
// 0.9, 1, 1, so the highlight leaves at the right edge.
void SliderLabel::setGradientLocations(double x) {
    const double middle = std::min(x, 1.0);
    _gradientLocations = {std::clamp(x - 0.2, 0.0, 1.0), middle, std::min(middle + 0.2, 1.0)};
    setNeedsDisplay();
}

// Chooses the font by language. Chinese, Japanese and Korean get a named font at 15 points, or the
// system font if that is missing. Four European languages get the label's own font made smaller:
// from 15 points, 12 for French, German and Italian and 11 for Spanish. A label without a font
// gives null in the remaining cases, and draw() then draws nothing.
platform::Font* SliderLabel::shimmerFont() {
    const std::string language = SupportedLanguage::suportedCurrentLanguage().value_or("");
    auto fallback = [](const char* name) {
        platform::Font* font = platform::Font::fontWithName(name, 15);
        return font ? font : platform::Font::systemFontOfSize(15);
    };
    if (language == "zh-Hans" || language == "ja") return fallback("STHeitiSC-Light");
    if (language == "ko") return fallback("AppleGothic");
    platform::Font* own = font();
    if (!own) return nullptr;
    double smaller = 0;
    if (language == "fr" || language == "de" || language == "it") smaller = 3;
    if (language == "es") smaller = 4;
    if (smaller == 0) return own;
    platform::Font* reduced = platform::Font::fontWithName(own->name(), own->pointSize() - smaller);
    // If the smaller font cannot be made, the text keeps its full size rather than vanishing.
    return reduced ? reduced : own;
}

void SliderLabel::draw(platform::Canvas& canvas, const Rect& bounds) {
    platform::Font* drawn = shimmerFont();
    if (!drawn || text().empty()) return;
    cairo_t* cr = canvas.cairo();
    // The text, from the top left with its first baseline one ascender down,
    // becomes the mask through which the gradient shows.
    const double width = platform::sizeWithFont(text(), drawn, {1e9, 1e9}, platform::LineBreakMode::Clip).width;
    // Until the pop, drawing goes to a temporary surface instead of the canvas. The popped pattern
    // belongs to this method and is destroyed below.
    cairo_push_group(cr);
    // The box is at least one point wider than the measured text, so rounding does not clip the
    // last letter. The black is never seen: a mask uses only the alpha.
    canvas.drawText(text(), {bounds.origin, {std::max(width + 1, bounds.width()), bounds.height()}}, drawn,
                    platform::TextAlignment::Left, {0, 0, 0, 1}, platform::LineBreakMode::Clip);
    cairo_pattern_t* mask = cairo_pop_group(cr);

    const Color c = textColor();
    const double half = c.alpha / 2;
    // With the timer running, a text alpha of 1 gives stops of 0.5, 1 and 0.5. Without it all
    // three are 0.5 and the text looks even.
    const double bright = _animationTimer ? c.alpha : half;
    // The gradient spans the measured text, not the label's bounds, so the highlight does not
    // spend time crossing empty space.
    cairo_pattern_t* gradient =
        cairo_pattern_create_linear(bounds.minX(), bounds.minY(), bounds.minX() + width, drawn->ascender());
    cairo_pattern_add_color_stop_rgba(gradient, _gradientLocations[0], c.red, c.green, c.blue, half);
    cairo_pattern_add_color_stop_rgba(gradient, _gradientLocations[1], c.red, c.green, c.blue, bright);
    cairo_pattern_add_color_stop_rgba(gradient, _gradientLocations[2], c.red, c.green, c.blue, half);
    cairo_set_source(cr, gradient);
    cairo_mask(cr, mask);
    // The context keeps its own reference to the source, so this one can be given up here.
    cairo_pattern_destroy(gradient);
    cairo_pattern_destroy(mask);
}

// SliderView ----------------------------------------------------------------

bool SliderView::initWithFrame(const Rect& frame, const std::string& bgImage, const std::string& thumbImage) {
    if (!View::initWithFrame(frame)) return false;
    const double w = frame.width(), h = frame.height();
    platform::Image* thumb = platform::imageNamed(thumbImage);

    auto bg = platform::make<platform::ImageView>(
        [&](platform::ImageView& v) { return v.initWithImage(platform::imageNamed(bgImage)); });
    bg->setUserInteractionEnabled(true);
    bg->setFrame({{0, 15}, {w, 21}});
    addSubview(bg.get());
    // Hidden until sliderDown fades it in. The label and the progress strip are its subviews and
    // appear with it.
    bg->setAlpha(0);
    _bgView = bg.get();

    _label = platform::make<SliderLabel>([&](SliderLabel& l) {
        // The right edge always ends 5 points before the bar's: a width of 300 gives x = 75 and
        // width 220, ending at 295.
        return l.initWithFrame({{w / 2 - 75, 3}, {w / 2 + 70, h - 2}});
    });
    _label->setTextColor(kOrange);
    _label->setTextAlignment(platform::TextAlignment::Center);
    _label->setBackgroundColor(std::nullopt);
    _label->setFont(platform::Font::systemFontOfSize(15));
    _label->setText("");
    _bgView->addSubview(_label.get());
    _label->setAnimated(true);

    _slider = platform::make<platform::Slider>([&](platform::Slider& s) { return s.initWithFrame(bounds()); });
    const platform::Point centre = _slider->center();
    Rect wider = _slider->frame();
    // Widening moves the centre, so the old centre is put back and the slider sticks out 2 points
    // on each side. The thumb copy below starts at x = -2 to match.
    wider.size.width += 4;
    _slider->setFrame(wider);
    _slider->setCenter(centre);
    _slider->setBackgroundColor(std::nullopt);
    _slider->setThumbImage(thumb);
    // Clear tracks let the label and the strip behind the slider show through.
    _slider->setMinimumTrackImage(clearPixel());
    _slider->setMaximumTrackImage(clearPixel());
    _slider->setRange(0, 1.0);
    _slider->setContinuous(true);
    _slider->setValue(0);
    addSubview(_slider.get());

    auto progress =
        platform::make<platform::DrawnView>([&](platform::DrawnView& v) { return v.initWithFrame(bg->bounds()); });
    progress->setStyle({.fill = kProgressColor, .cornerRadius = 10});
    _progressIndicatorView = progress.get();
    // Index 0 puts the strip behind the label, which was added earlier, so the text stays readable
    // as the strip grows.
    _bgView->insertSubview(progress.get(), 0);

    // A release outside the slider counts as well; otherwise a finger that strays off would leave
    // the bar in its touched state.
    _slider->addTarget(this, PF_SEL(SliderView::sliderUp),
                       platform::ControlEvent::TouchUpInside | platform::ControlEvent::TouchUpOutside);
    _slider->addTarget(this, PF_SEL(SliderView::sliderDown), platform::ControlEvent::TouchDown);

    const platform::Size thumbSize = thumb ? thumb->size() : platform::Size{};
    auto mask = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(thumb); });
    // A missing thumb image gives the copy an empty size.
    mask->setFrame({{-2, DeviceHardware::isPad() ? -4.0 : 5.0}, thumbSize});
    // Touches go through the wiggling copy to the slider's thumb below.
    mask->setUserInteractionEnabled(false);
    addSubview(mask.get());
    _maskView = mask.get();

    fireShakeTimer();
    return true;
}

SliderView::~SliderView() {
    // The slider may outlive this view if something else holds it, so it must forget its target
    // first.
    if (_slider) _slider->removeTarget(this);
    _delegate = nullptr;
    stopShakeTimer();
    // The other timers hold the view weakly; they go with it.
    if (_dimTimer) _dimTimer->invalidate();
    if (_pressAndHoldTimer) _pressAndHoldTimer->invalidate();
}

bool SliderView::enabled() const { return _slider->isEnabled(); }

// Enabling also returns the bar to its resting state and ends a slide in progress. Disabling
// leaves the thumb and the label's alpha as they are and only stops the shimmer.
void SliderView::setEnabled(bool enabled) {
    _slider->setEnabled(enabled);
    _label->setEnabled(enabled);
    if (enabled) {
        _slider->setValue(0);
        _label->setAlpha(1.0);
        _sliding = false;
    }
    _label->setAnimated(enabled);
}

std::string SliderView::text() const { return _label->text(); }
void SliderView::setText(const std::string& text) { _label->setText(text); }
platform::Color SliderView::labelColor() const { return _label->textColor(); }
void SliderView::setLabelColor(const platform::Color& color) { _label->setTextColor(color); }
void SliderView::setLabelFont(platform::Font* font) { _label->setFont(font); }

platform::Image* SliderView::clearPixel() {
    return platform::makeAutoreleased<platform::Image>([](platform::Image& i) {
        return i.initWithRGBA(1, 1, {0, 0, 0, 0}, platform::ImageAlphaInfo::Last);
    });
}

// Wiggle ----------------------------------------------------------------------

void SliderView::fireShakeTimer() {
    // Keeps to one timer, since sliderUp's delayed completion can ask for it while it already
    // runs.
    if (_shakeTimer) return;
    platform::WeakRef<SliderView> weak(this);
    _shakeTimer = platform::Timer::scheduledTimer(kShakeInterval, true, [weak](platform::Timer*) {
        if (platform::Ref<SliderView> self = weak.lock()) self->shakeAnimation();
    });
}

void SliderView::stopShakeTimer() {
    if (!_shakeTimer) return;
    _shakeTimer->invalidate();
    _shakeTimer = nullptr;
}

void SliderView::shakeAnimation() {
    // Needed although sliderDown stops the timer: the completion of an earlier release can start
    // it again while a new touch is already sliding.
    if (_sliding) return;
    platform::LayerAnimation::addRotationAnimation(
        _maskView, {.from = 0.1, .to = -0.1, .duration = 0.1, .repeatCount = 6, .autoreverses = true, .didStop = {}});
}

void SliderView::maskTapped() { platform::LayerAnimation::removeAllAnimations(_maskView); }

void SliderView::touchesBegan(const platform::TouchSet& touches, platform::Event* event) {
    platform::LayerAnimation::removeAllAnimations(_maskView);
    View::touchesBegan(touches, event);
}

// Touches on the slider -----------------------------------------------------------

void SliderView::sliderDown(platform::Control*) {
    platform::Ref<SliderView> protector(this);  // the delegate may let go of the bar
    stopShakeTimer();
    _sliding = true;
    // Opens the way for one new report from slid() in this touch.
    _slidThisTouch = false;
    if (_delegate) _delegate->sliderDown(this);
    platform::ViewAnimation::animate({.duration = 0.3}, [this] { _bgView->setAlpha(1.0); });
    handleBeganTouch();
}

// Puts the bar back after a touch. _sliding can already be false when setEnabled(true) ran during
// the touch; that call has reset the slider itself, so only the fade and the timers are left to
// do.
void SliderView::sliderUp(platform::Control*) {
    platform::Ref<SliderView> protector(this);
    if (_sliding) {
        _sliding = false;
        // The value equals 1.0 only at the very end of the range set in initWithFrame; a release
        // at 0.99 just springs back.
        if (_slider->value() == 1.0) slid();
        _slider->setValue(0, platform::Slider::Animated::Yes);
        _label->setAlpha(1.0);
        _label->setAnimated(true);
    }
    platform::WeakRef<SliderView> weak(this);
    // The background waits 0.5 s and fades for 0.3 s, so the thumb copy and its wiggle return
    // about 0.8 s after the release. The completion holds the view weakly because the view may be
    // gone by then.
    platform::ViewAnimation::animate(
        {.duration = 0.3, .delay = 0.5}, [this] { _bgView->setAlpha(0); },
        [weak](bool) {
            platform::Ref<SliderView> self = weak.lock();
            if (!self) return;
            self->_maskView->setHidden(false);
            self->fireShakeTimer();
        });
    // Outside the _sliding test, so the hold timer ends with the touch in every case.
    handleEndTouch();
}

void SliderView::sliderChanged(platform::Control*) {
    platform::Ref<SliderView> protector(this);
    if (_delegate) _delegate->sliderChanged(this);
    _label->setAlpha(std::max(0.0, 1 - 1.5 * _slider->value()));
    _maskView->setHidden(_slider->value() != 0);
}

void SliderView::slid() {
    // Holding for the second and then releasing at the end of the track is
    // one gesture: it opens once.
    if (_slidThisTouch) return;
    // Set before the delegate is called, so that a call that leads back here does not report
    // twice.
    _slidThisTouch = true;
    if (_delegate) _delegate->sliderDidSlide(this);
}

// Press and hold ----------------------------------------------------------------------

void SliderView::handleBeganTouch() {
    startPressAndHoldTimer();
    if (_dimTimer) _dimTimer->invalidate();
    _dimTimer = nullptr;
}

void SliderView::handleEndTouch() {
    // The timer must end before the strip shrinks, or the next tick would widen it again.
    if (_pressAndHoldTimer) _pressAndHoldTimer->invalidate();
    _pressAndHoldTimer = nullptr;
    platform::ViewAnimation::animate({.duration = 0.5}, [this] { setProgressWidth(0); });
    resetDimTimer();
}

void SliderView::startPressAndHoldTimer() {
    // Progress is measured from this time and not by counting ticks, so late or lost ticks do not
    // lengthen the hold.
    _pressAndHoldStartDate = platform::RunLoop::now();
    // Ends any earlier timer, so two never drive the strip at once.
    if (_pressAndHoldTimer) _pressAndHoldTimer->invalidate();
    platform::WeakRef<SliderView> weak(this);
    _pressAndHoldTimer = platform::Timer::scheduledTimer(1.0 / 60, true, [weak](platform::Timer*) {
        if (platform::Ref<SliderView> self = weak.lock()) self->updateProgress();
    });
}

void SliderView::updateProgress() {
    const double elapsed = platform::RunLoop::now() - _pressAndHoldStartDate;
    if (elapsed < kHoldDuration) {
        // The elapsed seconds serve directly as the fraction of the width: after 0.5 s the strip
        // is 156 points wide on a tablet and 124 on a phone. A change to kHoldDuration therefore
        // needs a look at this line.
        setProgressWidth(maxProgressWidth() * elapsed);
        const Rect f = _progressIndicatorView->frame();
        platform::log("%f,%f,%f,%f", f.origin.x, f.origin.y, f.size.width, f.size.height);
        return;
    }
    // Stopped before slid(), so the finished hold gets no further ticks, whatever the delegate
    // does.
    if (_pressAndHoldTimer) _pressAndHoldTimer->invalidate();
    _pressAndHoldTimer = nullptr;
    slid();
    dimParentsBar();
}

double SliderView::maxProgressWidth() { return DeviceHardware::isPad() ? 312 : 248; }

// Starts the wait afresh after each touch. The timer fires once, and handleBeganTouch cancels it
// if a new touch comes first.
void SliderView::resetDimTimer() {
    if (_dimTimer) _dimTimer->invalidate();
    platform::WeakRef<SliderView> weak(this);
    _dimTimer = platform::Timer::scheduledTimer(kDimDelay, false, [weak](platform::Timer*) {
        if (platform::Ref<SliderView> self = weak.lock()) self->dimParentsBar();
    });
}

void SliderView::dimParentsBar() { setProgressWidth(0); }

// Changes the width only, so the strip grows from its left edge. Called within handleEndTouch's
// animation block the change is animated; the other callers set it directly.
void SliderView::setProgressWidth(double width) {
    Rect f = _progressIndicatorView->frame();
    f.size.width = width;
    _progressIndicatorView->setFrame(f);
}
