// A bar that fills with a colour gradient as a value moves between a minimum
// and a maximum: from the left, or from the bottom when vertical, optionally
// inside a one-point border. The gradient is drawn once, by the companion
// AMProgressViewGradient; the value is shown by a half-transparent white view
// over the part not yet filled, resized (animated) on every change, so that a
// moving value never redraws the gradient.
//
//   auto bar = platform::make<AMProgressView>([](AMProgressView& v) {
//       return v.initWithFrame({{20, 20}, {8, 90}}, std::vector<platform::Color>{{0.26, 0.68, 0.96, 1}},
//                              false, true);                 // one colour, no border, vertical
//   });
//   panel->addSubview(bar.get());
//   bar->setProgress(0.5f);                                   // the white view shrinks over 0.2 s
//
//   subviews, back to front:  border (with a border only), gradient, white view
#pragma once

#include <optional>
#include <vector>

#include "platform/widgets/DrawnView.h"

// The gradient under the bar: colours evenly spaced, the first at the left
// (or, vertical, at the bottom). With one colour it is a plain background.
class AMProgressViewGradient : public platform::DrawnView {
public:
    // One red colour, horizontal.
    bool initWithFrame(const platform::Rect& frame) override;
    bool initWithFrame(const platform::Rect& frame, const std::vector<platform::Color>& colors, bool vertical);

    bool vertical() const { return _vertical; }
    void setVertical(bool vertical);
    const std::vector<platform::Color>& gradientColors() const { return _gradientColors; }
    void setGradientColors(const std::vector<platform::Color>& colors);

protected:
    ~AMProgressViewGradient() override = default;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    void applyColors(const std::vector<platform::Color>& colors);

    bool _vertical = false;
    std::vector<platform::Color> _gradientColors;
};

class AMProgressView : public platform::View {
public:
    // No colours, no border, horizontal.
    bool initWithFrame(const platform::Rect& frame) override;
    // Without colours: red, orange, green.
    bool initWithFrame(const platform::Rect& frame, const std::optional<std::vector<platform::Color>>& colors,
                       bool outsideBorder, bool vertical);

    // Raised to the minimum, then lowered to the maximum, stored, and the
    // white view laid out again.
    void setProgress(float progress);
    float progress() const { return _progress; }
    // Changing the ends does not lay the white view out again.
    float minimumValue() const { return _minimumValue; }
    void setMinimumValue(float value) { _minimumValue = value; }
    float maximumValue() const { return _maximumValue; }
    void setMaximumValue(float value) { _maximumValue = value; }
    float emptyPartAlpha() const { return _emptyPartAlpha; }
    void setEmptyPartAlpha(float alpha);
    // Seconds; 0 or less lays the white view out at once.
    float progressAnimationDuration() const { return _progressAnimationDuration; }
    void setProgressAnimationDuration(float seconds) { _progressAnimationDuration = seconds; }
    const platform::Color& outsideBorderColor() const { return _outsideBorderColor; }
    void setOutsideBorderColor(const platform::Color& color);
    const std::vector<platform::Color>& gradientColors() const { return _gradientColors; }
    bool outsideBorder() const { return _outsideBorder; }
    bool vertical() const { return _vertical; }
    // The next layout of the white view is immediate while this is set.
    bool firstTimeProgressValueIsSet() const { return _firstTimeProgressValueIsSet; }
    void setFirstTimeProgressValueIsSet(bool first) { _firstTimeProgressValueIsSet = first; }

    // The subviews, or null once they have left the bar.
    platform::View* borderView() const { return _borderView.get(); }
    platform::View* whiteView() const { return _whiteView.get(); }
    AMProgressViewGradient* gradientView() const { return _gradientView.get(); }

    // Lays the white view over the part the value has not filled.
    void changeWhiteView();
    // The share of the bar the value fills (see changeWhiteView).
    float fillFraction() const;

    static std::vector<platform::Color> defaultGradientColors();

protected:
    ~AMProgressView() override = default;

private:
    bool _outsideBorder = false;
    bool _vertical = false;
    bool _firstTimeProgressValueIsSet = true;
    float _minimumValue = 0;
    float _maximumValue = 1;
    float _progress = 0;
    float _emptyPartAlpha = 0.75f;
    float _progressAnimationDuration = 0.2f;
    platform::Color _outsideBorderColor{0, 0, 0, 1};
    std::vector<platform::Color> _gradientColors;
    // The view hierarchy owns the subviews.
    platform::WeakRef<platform::View> _borderView;
    platform::WeakRef<platform::View> _whiteView;
    platform::WeakRef<AMProgressViewGradient> _gradientView;
};
