// The lock bar keeps the parents section away from a child: a "For Parents"
// tab hangs from the top edge of the screen; tapping it slides down a dark
// panel with a vertical gauge and the words "Hold for Parents Section", and
// only a finger held on the panel until the gauge is full tells the delegate,
// which opens the parents section. The splash screen places the bar above the
// GL view, so its touches come straight from the platform.
//
//   auto bar = platform::make<ZOLKLockBar>([](ZOLKLockBar& b) { return b.initWithFrame({{550, 0}, {0, 0}}); });
//   bar->setDelegate(splash);          // not retained
//   rootView->addSubview(bar.get());
//
//   tap on the tab   tab up (0.5 s), then panel down (0.6 s); hides itself 3 s later
//   finger on panel  the gauge fills 0.02 for every 1/30 s the finger has been
//                    down: full after 51 steps (1.7 s), then the panel closes
//                    and lockBarDidPressEnough: is sent once
//   finger lifts, is cancelled or slides off the panel
//                    the gauge drains at the same rate; one "Partial touch and
//                    hold" event for the whole partial hold
//
// The gauge keeps time, not count. A repeating timer fires at most once a
// turn of the run loop, so on a busy machine that makes 8 frames a second it
// fires 8 times a second, not 30; each firing therefore applies every step
// that has come due on the run loop's clock since the last one, each step
// exactly the 0.02 a firing at the nominal rate applies (the same float sums,
// so the same 51 steps to full). A touch that begins or ends settles the
// steps owed in the old direction first, so a hold fills for just the time
// the finger was down, whenever the turns fall.
//
// Only the panel, while it shows, takes the hold: the bar's own empty part
// (left of the panel, or all of it while the panel is up) lets touches
// through to the game below, so an unseen strip never opens the section.
#pragma once

#include "parents/AMProgressView.h"
#include "platform/foundation/Timer.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"

class ZOLKLockBar;
class ZOLKFeatureView;

class ZOLKLockBarDelegate {
public:
    virtual void lockBarDidPressEnough(ZOLKLockBar* bar) = 0;

protected:
    ~ZOLKLockBarDelegate() = default;
};

class ZOLKLockBar : public platform::View {
public:
    static constexpr double kTickInterval = 1.0 / 30;
    static constexpr double kProgressStep = 0.02;
    static constexpr double kAutoHideDelay = 3.0;
    // The "For Parents" tab's look.
    static constexpr platform::Color kTabTitleColor{0.25, 0.25, 0.25, 1};
    static constexpr platform::Color kTabFillColor{1, 1, 1, 0.85};

    // Keeps the frame's x; the size and y are the bar's own.
    bool initWithFrame(const platform::Rect& frame) override;
    void configure();

    // The tab's and the banner's action: slides the panel down.
    void showProgress();
    // Slides the panel up (the gauge's timer is left alone).
    void hideProgress();
    bool progressVisible() const { return _progressVisible; }

    ZOLKLockBarDelegate* delegate() const { return _delegate; }
    void setDelegate(ZOLKLockBarDelegate* delegate) { _delegate = delegate; }

    platform::ImageView* contentBgView() const { return _contentBgView.get(); }
    platform::Button* lockButton() const { return _lockButton.get(); }
    AMProgressView* progressView() const { return _progressView.get(); }
    platform::Label* label() const { return _label.get(); }
    ZOLKFeatureView* featureView() const { return _featureView.get(); }
    bool shouldIncrease() const { return _shouldIncrease; }
    platform::Timer* progressTimer() const { return _progressTimer.get(); }

    void touchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesMoved(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesEnded(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesCancelled(const platform::TouchSet& touches, platform::Event* event) override;
    // The bar itself is never the view a touch lands in; its subviews are.
    platform::View* hitTest(const platform::Point& point, platform::Event* event = nullptr) override;

    void startUpdateProgress();
    void endUpdateProgress();
    // One step of the gauge: the one due next on the run loop's clock.
    void updateProgress();
    void autoHideProgress();
    void cancelAutoHide();
    // Shows a banner of one of the library's featured promotions.
    void setupFeatureView();

protected:
    ~ZOLKLockBar() override;

private:
    // The finger that held the panel has gone: the gauge drains.
    void endHold();
    // The steps that have come due by now, while the gauge's timer runs.
    void applyStepsDue();
    static void track(const std::string& category);

    ZOLKLockBarDelegate* _delegate = nullptr;  // not retained
    platform::Ref<platform::ImageView> _contentBgView;
    platform::Ref<platform::Button> _lockButton;
    platform::Ref<AMProgressView> _progressView;
    platform::Ref<platform::Label> _label;
    platform::Ref<ZOLKFeatureView> _featureView;
    platform::Ref<platform::Button> _featureOpener;  // the banner's tap
    platform::Ref<platform::Timer> _progressTimer;
    // RunLoop::now() at which the next step of the gauge is due: the timer's
    // grid, moved on by one interval for every step applied.
    double _nextStepDue = 0;
    bool _progressVisible = false;
    bool _shouldIncrease = false;
    // A finger is on the panel and has neither lifted nor slid off.
    bool _holding = false;
    // The drain after the current partial hold has been reported.
    bool _partialHoldReported = false;
};
