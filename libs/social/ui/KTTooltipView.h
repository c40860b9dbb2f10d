// A small speech bubble with an arrow, a highlighted tagline followed by a
// message, and a close cross, drawn in code. It points at a spot in a view,
// pops in with a short bounce, dismisses itself after displayDuration
// seconds (never for 0 or less) or when tapped, and fades out.
//
//   auto tip = make<KTTooltipView>([](auto& t) { return t.initWithTaglineMessageColorStyle("New!", "Tap here", 0); });
//   tip->presentFromView(button);   // above the button, or below it when there is no room
//
// KTLoginTooltipView asks the application's server settings for its text and
// whether to show at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Timer.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/widgets/DrawnView.h"
#include "platform/widgets/Label.h"

enum KTTooltipColorStyle : std::uint64_t {
    KTTooltipColorStyleFriendlyBlue = 0,
    KTTooltipColorStyleNeutralGray = 1,
};

enum KTTooltipViewArrowDirection : int {
    KTTooltipViewArrowDirectionDown = 0,
    KTTooltipViewArrowDirectionUp = 1,
};

class KTTooltipView : public platform::DrawnView {
public:
    static constexpr double kDefaultDisplayDuration = 6;

    bool initWithTaglineMessageColorStyle(const std::optional<std::string>& tagline,
                                          const std::optional<std::string>& message, std::uint64_t colorStyle);

    void presentFromView(platform::View* anchor);
    virtual void presentInView(platform::View* host, const platform::Point& arrowPosition, int direction);
    void dismiss();

    const std::optional<std::string>& message() const { return _message; }
    void setMessage(const std::optional<std::string>& message);
    const std::optional<std::string>& tagline() const { return _tagline; }
    void setTagline(const std::optional<std::string>& tagline);
    std::uint64_t colorStyle() const { return _colorStyle; }
    void setColorStyle(std::uint64_t style);
    double displayDuration() const { return _displayDuration; }
    void setDisplayDuration(double seconds) { _displayDuration = seconds; }

    // For tests and subclasses.
    platform::Label* textLabel() const { return _textLabel.get(); }
    bool isPointingUp() const { return _pointingUp; }
    bool isFadingOut() const { return _isFadingOut; }
    double arrowMidpoint() const { return _arrowMidpoint; }
    double arrowHeight() const { return _arrowHeight; }
    void setArrowHeight(double height) { _arrowHeight = height; }
    const platform::Point& positionInView() const { return _positionInView; }

    void layoutSubviews() override;
    void setBounds(const platform::Rect& bounds) override;

protected:
    ~KTTooltipView() override;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    void setMessageTagline(const std::optional<std::string>& message, const std::optional<std::string>& tagline);
    void layoutSubviewsAndDetermineFrame();
    void scheduleAutomaticFadeout();
    void cancelAllScheduledFadeOutCalls();
    void animateFadeIn();
    platform::AffineTransform popTransform(double scale) const;

    platform::Point _positionInView;
    double _displayTime = 0;
    platform::Ref<platform::Label> _textLabel;
    platform::Ref<platform::GestureRecognizer> _insideTapGestureRecognizer;
    double _leftWidth = 0, _rightWidth = 0;
    double _arrowMidpoint = 0;
    bool _pointingUp = false;
    bool _isFadingOut = false;
    platform::Color _innerStrokeColor;
    double _arrowHeight = 7;
    double _textPadding = 10;
    double _maximumTextWidth = 185;
    double _verticalTextOffset = 0;
    double _verticalCrossOffset = -2.5;
    std::uint64_t _colorStyle = KTTooltipColorStyleFriendlyBlue;
    platform::Color _gradientTop, _gradientBottom;
    platform::Color _crossCloseGlyphColor;
    double _displayDuration = kDefaultDisplayDuration;
    std::optional<std::string> _message;
    std::optional<std::string> _tagline;
    platform::Ref<platform::Timer> _fadeOutTimer;
};

class KTLoginTooltipView;

// All optional.
class KTLoginTooltipViewDelegate {
public:
    // Nothing: not answered, the suggested answer decides.
    virtual std::optional<bool> loginTooltipViewShouldAppear(KTLoginTooltipView*, bool appIsEligible) {
        (void)appIsEligible;
        return std::nullopt;
    }
    virtual void loginTooltipViewWillAppear(KTLoginTooltipView*) {}
    virtual void loginTooltipViewWillNotAppear(KTLoginTooltipView*) {}

protected:
    ~KTLoginTooltipViewDelegate() = default;
};

class KTLoginTooltipView : public KTTooltipView {
public:
    bool init();

    bool forceDisplay() const { return _forceDisplay; }
    void setForceDisplay(bool force) { _forceDisplay = force; }
    // Not retained.
    KTLoginTooltipViewDelegate* delegate() const { return _delegate; }
    void setDelegate(KTLoginTooltipViewDelegate* delegate) { _delegate = delegate; }

    // Without forceDisplay, only once the server's settings say so.
    void presentInView(platform::View* host, const platform::Point& arrowPosition, int direction) override;

protected:
    ~KTLoginTooltipView() override = default;

private:
    bool _forceDisplay = false;
    KTLoginTooltipViewDelegate* _delegate = nullptr;
};
