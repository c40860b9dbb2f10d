// A modal status panel: a rounded dark square in the middle of the screen
// with a spinner and an optional line of text, and, when the wait ends, a
// success or error image that stays for a moment before the panel fades out.
// It lives in a window of its own above the application, can dim or block
// the screen behind it, keeps clear of the keyboard and turns with the
// interface. Everything goes through the class operations, from any thread:
// the work is queued on the main queue, in request order.
//
//   PGProgressHUD::showWithStatus("Loading", PGProgressHUD::MaskBlack);
//   ...
//   PGProgressHUD::dismissWithSuccess("Done");          // the image for 0.9 s, then a 0.15 s fade
//   PGProgressHUD::showErrorWithStatus("No network");   // shows, then the error for 1 s
//
//   mask     touches behind      drawn over the screen
//   None     pass through        nothing
//   Clear    blocked             nothing
//   Black    blocked             black at alpha 0.5
//   Gradient blocked             black from alpha 0 in the middle to 0.75 at the shorter side
//
// This platform's window shell shows and feeds touches to the program's own
// window only; the HUD's window is composed and hit-tested on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"

class PGProgressHUD : public platform::DrawnView {
public:
    enum MaskType : unsigned { MaskNone = 1, MaskClear = 2, MaskBlack = 3, MaskGradient = 4 };
    static constexpr double kAnimationDuration = 0.15;
    static constexpr double kResultDelay = 0.9;
    static constexpr double kShownResultDuration = 1.0;

    // Class operations: the shared instance does the work on the main queue.
    static void show();
    static void showWithStatus(const std::string& status);
    static void showWithMaskType(unsigned maskType);
    static void showWithStatus(const std::string& status, unsigned maskType);
    // Changes the text and lays the panel out at once (main thread).
    static void setStatus(const std::string& status);
    static void showSuccessWithStatus(const std::string& status, double duration = kShownResultDuration);
    static void showErrorWithStatus(const std::string& status, double duration = kShownResultDuration);
    static void dismiss();
    static void dismissWithSuccess(const std::string& status, double delay = kResultDelay);
    static void dismissWithError(const std::string& status, double delay = kResultDelay);
    // Shown (or fading in), and not dismissed since.
    static bool isVisible();

    // The shared instance, made on first use with the main screen's bounds
    // (main thread); purge forgets it, for tests.
    static PGProgressHUD* sharedView();
    static void purgeSharedView();

    // Instance operations: queued on the main queue. The network indicator
    // flag has no effect.
    void showWithStatus(std::optional<std::string> status, unsigned maskType, bool networkIndicator);
    void dismissWithStatus(const std::string& status, bool error, double delay = kResultDelay);
    void dismissHUD();
    // Lays the panel out for `status` now (none: no text).
    void updateStatus(const std::optional<std::string>& status);
    // Places and turns the panel for the orientation and the keyboard; with
    // a keyboard or orientation notification, animated over its duration.
    void positionHUD(platform::Notification* notification);
    void moveToPoint(const platform::Point& point, double angle);
    void registerNotifications();

    // The panel's layout for a text of `text` size (none: no text).
    struct PanelLayout {
        platform::Size panel;
        platform::Rect label;
        platform::Point image, spinner;
    };
    static PanelLayout panelLayout(const std::optional<platform::Size>& text);
    // Where the panel's centre goes and how it is turned.
    struct Position {
        platform::Point center;
        double angle = 0;
    };
    static Position hudPosition(platform::InterfaceOrientation orientation, const platform::Rect& screen,
                                const platform::Rect& statusBar, double keyboardHeight);
    // The orientation of the interface: that of the frontmost shown window's
    // root controller.
    static platform::InterfaceOrientation statusBarOrientation();

    unsigned maskType() const { return _maskType; }
    void setMaskType(unsigned maskType) { _maskType = maskType; }
    platform::Window* overlayWindow() const { return _overlayWindow.get(); }
    platform::DrawnView* hudView() const { return _hudView.get(); }
    platform::Label* stringLabel() const { return _stringLabel.get(); }
    platform::ImageView* imageView() const { return _imageView.get(); }
    platform::ActivityIndicator* spinnerView() const { return _spinnerView.get(); }
    platform::Timer* fadeOutTimer() const { return _fadeOutTimer.get(); }
    // The keyboard's height while it shows (above 100 points), else 0.
    double visibleKeyboardHeight() const;

    bool initWithFrame(const platform::Rect& frame) override;

protected:
    ~PGProgressHUD() override;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    void setFadeOutTimer(platform::Timer* timer);
    void doShow(const std::optional<std::string>& status, unsigned maskType);
    void doResult(const std::string& status, bool error, double delay);
    void doDismiss();
    void removeObservers();
    platform::Window* ensureOverlayWindow();
    platform::DrawnView* ensureHudView();

    platform::Ref<platform::Window> _overlayWindow;
    platform::Ref<platform::DrawnView> _hudView;
    unsigned _maskType = MaskNone;
    platform::Ref<platform::Timer> _fadeOutTimer;
    platform::Ref<platform::Label> _stringLabel;
    platform::Ref<platform::ImageView> _imageView;
    platform::Ref<platform::ActivityIndicator> _spinnerView;
    std::vector<platform::ObserverToken> _tokens;
    // Shown, or fading in: the alpha the HUD is heading for is 1. Animated
    // values reach their end only frames later, so the state is kept here.
    bool _shown = false;
};
