// A bar that guards an action behind a deliberate gesture: the child (or a
// parent) slides the thumb all the way along the track, or presses and holds
// it for one second while a progress bar fills; only then is the delegate
// told (sliderDidSlide). While idle the thumb wiggles every two seconds and
// the label on the track shimmers.
//
//   auto bar = platform::make<SliderView>([](SliderView& v) {
//       return v.initWithFrame({{100, 600}, {320, 50}}, "slider_bg", "slider_thumb");
//   });
//   bar->setText("slide to open");
//   bar->setDelegate(this);           // not retained
//   view->addSubview(bar);
//
// The thumb that wiggles is a copy of the thumb image (the mask) lying over
// the slider's own thumb at rest; the slider's tracks are clear.
//
//   touch down    background fades in, progress bar fills over 1 s
//   held for 1 s  sliderDidSlide, bar emptied
//   touch up      thumb back to 0 (sliderDidSlide first when it was at the
//                 end), background fades out after 0.5 s, wiggle resumes,
//                 bar empties over 0.5 s
//
// One touch on the thumb calls sliderDidSlide at most once, whether it was
// held for the second, slid to the end, or both.
#pragma once

#include <array>
#include <string>

#include "platform/foundation/Timer.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/Slider.h"

class SliderView;

// Every operation is optional.
class SliderViewDelegate {
public:
    virtual void sliderDown(SliderView* view) { (void)view; }
    virtual void sliderChanged(SliderView* view) { (void)view; }
    virtual void sliderDidSlide(SliderView* view) { (void)view; }

protected:
    ~SliderViewDelegate() = default;
};

// The label on the track: its text shows through a gradient in the text's
// colour at half its alpha, with a bright band (full alpha) that sweeps
// along the text every two seconds while the label is animated.
class SliderLabel : public platform::Label {
public:
    static constexpr double kTimerInterval = 0.1;
    static constexpr int kSteps = 20;

    // Kept for the bar's state; the shimmer draws the same either way.
    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    bool isAnimated() const { return _animated; }
    void setAnimated(bool animated);
    void startTimer();
    void stopTimer();
    void animationTimerFired(platform::Timer* timer);
    void setGradientLocations(double x);

    const std::array<double, 3>& gradientLocations() const { return _gradientLocations; }
    int animationTimerCount() const { return _animationTimerCount; }
    platform::Timer* animationTimer() const { return _animationTimer.get(); }
    // The font the text is drawn with for the user's language (for tests).
    platform::Font* shimmerFont();

protected:
    ~SliderLabel() override;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    platform::Ref<platform::Timer> _animationTimer;
    std::array<double, 3> _gradientLocations{0, 0, 0};
    int _animationTimerCount = 0;
    bool _animated = false;
    bool _enabled = true;
};

class SliderView : public platform::View {
public:
    // Seconds the thumb must be held, and the wiggle's period.
    static constexpr double kHoldDuration = 1.0;
    static constexpr double kShakeInterval = 2.0;
    static constexpr double kDimDelay = 2.0;

    // `bgImage` and `thumbImage` are image names in the main bundle.
    using View::initWithFrame;
    bool initWithFrame(const platform::Rect& frame, const std::string& bgImage, const std::string& thumbImage);

    bool enabled() const;
    void setEnabled(bool enabled);
    std::string text() const;
    void setText(const std::string& text);
    platform::Color labelColor() const;
    void setLabelColor(const platform::Color& color);
    void setLabelFont(platform::Font* font);

    SliderViewDelegate* delegate() const { return _delegate; }
    void setDelegate(SliderViewDelegate* delegate) { _delegate = delegate; }

    // Control actions of the slider.
    void sliderDown(platform::Control* slider);
    void sliderUp(platform::Control* slider);
    void sliderChanged(platform::Control* slider);

    void fireShakeTimer();
    void stopShakeTimer();
    void shakeAnimation();
    void maskTapped();
    void touchesBegan(const platform::TouchSet& touches, platform::Event* event) override;

    void handleBeganTouch();
    void handleEndTouch();
    void startPressAndHoldTimer();
    void updateProgress();
    static double maxProgressWidth();
    void resetDimTimer();
    void dimParentsBar();

    // A 1 x 1 clear image.
    static platform::Image* clearPixel();

    platform::Slider* slider() const { return _slider.get(); }
    SliderLabel* label() const { return _label.get(); }
    platform::ImageView* bgView() const { return _bgView; }
    platform::ImageView* maskView() const { return _maskView; }
    platform::View* progressIndicatorView() const { return _progressIndicatorView.get(); }
    bool isSliding() const { return _sliding; }
    platform::Timer* shakeTimer() const { return _shakeTimer.get(); }
    platform::Timer* dimTimer() const { return _dimTimer.get(); }
    platform::Timer* pressAndHoldTimer() const { return _pressAndHoldTimer.get(); }
    // RunLoop::now() seconds when the hold began.
    double pressAndHoldStartDate() const { return _pressAndHoldStartDate; }
    void setPressAndHoldStartDate(double date) { _pressAndHoldStartDate = date; }
    platform::Rect sliderButtonInitialFrame() const { return _sliderButtonInitialFrame; }
    void setSliderButtonInitialFrame(const platform::Rect& frame) { _sliderButtonInitialFrame = frame; }

protected:
    ~SliderView() override;

private:
    void slid();
    void setProgressWidth(double width);

    platform::Ref<platform::Slider> _slider;
    platform::Ref<SliderLabel> _label;
    platform::ImageView* _bgView = nullptr;    // the view hierarchy owns it
    platform::ImageView* _maskView = nullptr;  // the view hierarchy owns it
    bool _sliding = false;
    // Whether this touch has already called sliderDidSlide.
    bool _slidThisTouch = false;
    platform::Ref<platform::Timer> _shakeTimer;
    SliderViewDelegate* _delegate = nullptr;  // not retained
    platform::Ref<platform::Timer> _dimTimer;
    platform::Ref<platform::Timer> _pressAndHoldTimer;
    double _pressAndHoldStartDate = 0;
    platform::Ref<platform::View> _progressIndicatorView;
    platform::Rect _sliderButtonInitialFrame;
};
