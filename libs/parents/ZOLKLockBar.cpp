/*
 * Runs a bar with a tab at its top edge, a panel that slides in when the tab is tapped, and a
 * gauge that fills while a finger is held on the panel. Touches only set the gauge's direction; a
 * repeating timer moves it, and the same catch-up step runs when a hold begins or ends. A full
 * gauge hides the panel and tells the delegate, while a hold let go early drains back to empty.
 * Showing and hiding each chain two animations, and the shown flag changes only when the second
 * ends. A notification that feature data has loaded adds a random banner which opens the panel
 * like the tab.
 */
#include "parents/ZOLKLockBar.h"

#include <random>

#include "parents/GlobalFunctions.h"
#include "parents/ZOLKFeatureView.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/ViewAnimation.h"

using platform::Color;
using platform::Rect;

namespace {

// Sizes by device: panel width, bar height and the panel's x.
struct Metrics {
    // The space left of panelX holds the feature banner: on an iPad the banner is 150 wide and the
    // panel starts at 155, which leaves a gap of 5.
    double panelWidth, height, panelX;
};

Metrics metrics() {
    if (GlobalFunctions::isIPAD()) return {160, 160, 155};
    if (GlobalFunctions::is4InchScreen()) return {120, 100, 105};
    return {120, 100, 95};
}

std::string lockBarLocalized(const std::string& key) {
    return platform::Bundle::mainBundle()->localizedStringForKey(key);
}

constexpr Color kGaugeColor{66 / 255.0, 173 / 255.0, 245 / 255.0, 1};

}  // namespace

bool ZOLKLockBar::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    configure();
    return true;
}

// Both buttons are direct subviews of the bar, so one pass over the subviews finds them. The
// timer's block holds the bar weakly; invalidating it stops the repeats once the bar is gone.
ZOLKLockBar::~ZOLKLockBar() {
    platform::NotificationCenter::defaultCenter()->removeObserver(this);
    // The tab and the banners' buttons call this bar.
    for (const platform::Ref<platform::View>& sub : subviews())
        if (auto* button = dynamic_cast<platform::Button*>(sub.get())) button->removeTarget(this);
    if (_progressTimer) _progressTimer->invalidate();
}

void ZOLKLockBar::configure() {
    const bool pad = GlobalFunctions::isIPAD();
    const Metrics m = metrics();
    const double a = m.panelWidth, h = m.height, b = m.panelX;
    // Only the x of the caller's frame is kept. The width is the panel's x plus its width, so on
    // an iPad 155 + 160 = 315, with a height of 160.
    setFrame({{frame().minX(), 0}, {a + b, h}});

    // Starts one full height above the bar, which is where hideProgress puts it back.
    _contentBgView = platform::make<platform::ImageView>([&](platform::ImageView& v) {
        return v.initWithFrame({{b, -h}, {a, h}});
    });
    _contentBgView->setStyle({.fill = Color{0, 0, 0, 0.5}, .cornerRadius = 10});
    // hitTest gives up a touch that lands on the bar itself, so the panel has to take touches for
    // a hold to begin.
    _contentBgView->setUserInteractionEnabled(true);
    addSubview(_contentBgView.get());

    const Rect gauge = pad ? Rect{{20, 20}, {8, 90}} : Rect{{20, 20}, {4, 70}};
    _progressView = platform::make<AMProgressView>(
        [&](AMProgressView& v) { return v.initWithFrame(gauge, std::vector<Color>{kGaugeColor}, false, true); });
    _contentBgView->addSubview(_progressView.get());

    // Starts 20 points right of the gauge and ends 5 short of the panel's right edge: on an iPad
    // 20 + 8 + 20 = 48, and 48 + (160 - 53) = 155.
    _label = platform::make<platform::Label>([&](platform::Label& l) {
        return l.initWithFrame(pad ? Rect{{48, 10}, {a - 53, h - 20}} : Rect{{44, 10}, {a - 49, h - 20}});
    });
    _label->setBackgroundColor(std::nullopt);
    _label->setText(lockBarLocalized("Hold for Parents Section"));
    _label->setNumberOfLines(0);
    _label->setFont(platform::Font::fontWithName("HelveticaNeue-Light", pad ? 17 : 13));
    _label->setAdjustsFontSizeToFitWidth(true);
    _label->setLineBreakMode(platform::LineBreakMode::WordWrap);
    _label->setTextColor(Color{1, 1, 1, 1});
    _contentBgView->addSubview(_label.get());

    _lockButton = platform::Button::buttonWithType(platform::Button::Type::Custom);
    // Right-aligned with the panel. The top 10 points lie above the bar's edge, which puts the
    // upper rounded corners there; the title's top inset of 10 centres the text in the part below
    // the edge.
    _lockButton->setFrame(pad ? Rect{{a + b - 150, -10}, {150, 80}} : Rect{{a + b - 122, -10}, {122, 60}});
    _lockButton->setTitle(lockBarLocalized("For Parents"), platform::ControlState::Normal);
    _lockButton->setTitleEdgeInsets({.top = 10});
    // Dark text on a nearly opaque white tab reads over any part of the
    // game behind it (at least 4.5:1 over black).
    _lockButton->setTitleColor(kTabTitleColor, platform::ControlState::Normal);
    _lockButton->setStyle({.cornerRadius = 10});
    _lockButton->setFillColor(kTabFillColor, platform::ControlState::Normal);
    _lockButton->addTarget(this, PF_SEL(ZOLKLockBar::showProgress), platform::ControlEvent::TouchUpInside);
    addSubview(_lockButton.get());

    _contentBgView->setAlpha(0);
    _progressVisible = false;

    platform::NotificationCenter::defaultCenter()->addObserver(this, PF_SEL(ZOLKLockBar::setupFeatureView),
                                                               kZOLKFeatureDataLoadedNotification, nullptr);
}

// Showing and hiding the panel ---------------------------------------------------

void ZOLKLockBar::showProgress() {
    if (_progressVisible) return;
    track("Parents section taps");
    // Emptied before the panel comes in, since a gauge that filled up stays full until the next
    // showing.
    _progressView->setProgress(0);
    platform::WeakRef<ZOLKLockBar> weak(this);
    platform::ViewAnimation::animate(
        {.duration = 0.5},
        [this] {
            Rect f = _lockButton->frame();
            f.origin.y = -f.height();
            _lockButton->setFrame(f);
        },
        [weak](bool) {
            // The bar may be gone by the time an animation ends, so each completion takes a fresh
            // strong reference or stops.
            platform::Ref<ZOLKLockBar> self = weak.lock();
            if (!self) return;
            // Made visible before the slide, so that the panel is seen coming in.
            self->_contentBgView->setAlpha(1);
            platform::ViewAnimation::animate(
                {.duration = 0.6},
                [panel = self->_contentBgView] {
                    Rect f = panel->frame();
                    f.origin.y = -10;
                    panel->setFrame(f);
                },
                [weak](bool) {
                    platform::Ref<ZOLKLockBar> bar = weak.lock();
                    if (!bar) return;
                    // hideProgress does nothing while this is false, so it has to be true by the
                    // time the delayed hide runs.
                    bar->_progressVisible = true;
                    bar->autoHideProgress();
                });
        });
}

// Mirrors showProgress: the panel leaves in 0.5 s, then the tab returns in 0.6 s. It is reached
// from the delay and from a full gauge.
void ZOLKLockBar::hideProgress() {
    if (!_progressVisible) return;
    platform::WeakRef<ZOLKLockBar> weak(this);
    platform::ViewAnimation::animate(
        {.duration = 0.5},
        [this] {
            Rect f = _contentBgView->frame();
            f.origin.y = -f.height();
            _contentBgView->setFrame(f);
        },
        [weak](bool) {
            platform::Ref<ZOLKLockBar> self = weak.lock();
            if (!self) return;
            self->_contentBgView->setAlpha(0);
            platform::ViewAnimation::animate(
                {.duration = 0.6},
                [button = self->_lockButton] {
                    Rect f = button->frame();
                    f.origin.y = -10;
                    button->setFrame(f);
                },
                [weak](bool) {
                    platform::Ref<ZOLKLockBar> bar = weak.lock();
                    if (!bar) return;
                    bar->_progressVisible = false;
                    // A finger lifted during these animations asks for another delayed hide; left
                    // pending, it could close a panel opened again soon after.
                    bar->cancelAutoHide();
                });
        });
}

void ZOLKLockBar::autoHideProgress() {
    platform::performAfterDelay(this, PF_SEL(ZOLKLockBar::hideProgress), nullptr, kAutoHideDelay);
}

void ZOLKLockBar::cancelAutoHide() { platform::cancelPreviousPerformRequests(this, PF_SEL(ZOLKLockBar::hideProgress)); }

// Press and hold -------------------------------------------------------------------

platform::View* ZOLKLockBar::hitTest(const platform::Point& point, platform::Event* event) {
    // A touch on an empty part of the bar falls through to the views behind it; one on the panel,
    // the tab or the banner is kept.
    platform::View* hit = View::hitTest(point, event);
    return hit == this ? nullptr : hit;
}

void ZOLKLockBar::touchesBegan(const platform::TouchSet&, platform::Event*) {
    cancelAutoHide();
    // Has to come before the direction changes, or overdue draining steps would be counted as
    // filling ones.
    applyStepsDue();  // a drain in progress drains until now
    _shouldIncrease = true;
    _holding = true;
    _partialHoldReported = false;
    // If the gauge was still draining, its timer carries on and the gauge fills from where it
    // stands.
    startUpdateProgress();
}

void ZOLKLockBar::touchesMoved(const platform::TouchSet& touches, platform::Event*) {
    if (!_holding) return;
    // A finger that slides off the panel lets go of the hold, even if it
    // comes back.
    for (platform::Touch* touch : touches)
        if (!_contentBgView->pointInside(touch->locationInView(_contentBgView.get()))) return endHold();
}

void ZOLKLockBar::touchesEnded(const platform::TouchSet&, platform::Event*) {
    if (_holding) endHold();
}

void ZOLKLockBar::touchesCancelled(const platform::TouchSet&, platform::Event*) {
    if (_holding) endHold();
}

void ZOLKLockBar::endHold() {
    platform::Ref<ZOLKLockBar> protector(this);  // a full gauge tells the delegate
    // Runs while the direction is still upwards, so the last overdue steps can fill the gauge and
    // tell the delegate even as the finger lifts.
    applyStepsDue();                             // the finger was down until now
    _holding = false;
    autoHideProgress();
    // The timer is left running: its next steps drain the gauge. If the gauge has just filled
    // there is no timer left, and nothing drains.
    _shouldIncrease = false;
}

void ZOLKLockBar::startUpdateProgress() {
    if (_progressTimer) return;
    platform::WeakRef<ZOLKLockBar> weak(this);
    _progressTimer = platform::Timer::scheduledTimer(kTickInterval, true, [weak](platform::Timer*) {
        if (platform::Ref<ZOLKLockBar> self = weak.lock()) self->applyStepsDue();
    });
    _nextStepDue = _progressTimer->fireDate();
}

// Makes up for late ticks: if the timer fires 2.5 intervals after a step was due, three steps are
// applied at once.
void ZOLKLockBar::applyStepsDue() {
    platform::Ref<ZOLKLockBar> protector(this);  // the delegate may let go of the bar
    // Bounded: the gauge's timer ends when the gauge is full or empty, at
    // most 51 steps on, however long the run loop was away.
    const double now = platform::RunLoop::now();
    while (_progressTimer && now >= _nextStepDue) updateProgress();
}

// Clearing the pointer ends the loop in applyStepsDue and lets startUpdateProgress make a new
// timer.
void ZOLKLockBar::endUpdateProgress() {
    if (_progressTimer && _progressTimer->isValid()) _progressTimer->invalidate();
    _progressTimer = nullptr;
}

void ZOLKLockBar::updateProgress() {
    platform::Ref<ZOLKLockBar> protector(this);  // the delegate may let go of the bar
    // Counted from the last due time and not from now, so that lateness does not add up.
    _nextStepDue += kTickInterval;
    const double now = _progressView->progress();
    if (_shouldIncrease) {
        _progressView->setProgress(static_cast<float>(now + kProgressStep));
        if (_progressView->progress() >= 1.0f) {
            // Stopped before the delegate is called, so a full gauge reports once. Without a
            // delegate the panel stays until its delayed hide.
            endUpdateProgress();
            if (_delegate) {
                hideProgress();
                _delegate->lockBarDidPressEnough(this);
            }
        }
        return;
    }
    _progressView->setProgress(static_cast<float>(now - kProgressStep));
    // Once per partial hold, not on every tick of the drain: the analytics
    // client limits how many hits it sends.
    if (!_partialHoldReported) {
        // Set on the first draining step, so a hold that fills the gauge is not counted. A tap too
        // short for any filling step still is, because its timer runs one draining step.
        _partialHoldReported = true;
        track("Partial touch and hold");
    }
    if (_progressView->progress() <= 0.0f) endUpdateProgress();
}

// Analytics and the feature banner -------------------------------------------------

void ZOLKLockBar::track(const std::string& category) {
    ZOLKParentsSectionLib::sharedInstance()->trackCategory(category, std::nullopt, std::nullopt, 1);
}

void ZOLKLockBar::setupFeatureView() {
    const auto* features = ZOLKParentsSectionLib::sharedInstance()->featureList();
    // With nothing to show, a banner already there stays.
    if (!features || features->empty()) return;
    static std::mt19937 random{std::random_device{}()};
    const std::uint32_t r = static_cast<std::uint32_t>(random());
    // The remainder keeps the index within the list: r = 10 with 3 features picks index 1.
    ZOLKAdEntity* item = (*features)[r % features->size()].get();
    // A later list (the back end's after the cache's) replaces the banner.
    if (_featureView) _featureView->removeFromSuperview();
    // Banner and button are replaced as a pair, and the old button lets go of its target first.
    if (_featureOpener) {
        _featureOpener->removeTarget(this);
        _featureOpener->removeFromSuperview();
    }
    _featureView = platform::make<ZOLKFeatureView>([&](ZOLKFeatureView& v) { return v.initWithFeatureItem(item); });
    addSubview(_featureView.get());
    _featureOpener = platform::Button::buttonWithType(platform::Button::Type::Custom);
    // A button without title or image, laid over the banner at the same frame; it is added after
    // the banner so that it lies on top and gets the taps.
    _featureOpener->setFrame(_featureView->frame());
    _featureOpener->addTarget(this, PF_SEL(ZOLKLockBar::showProgress), platform::ControlEvent::TouchUpInside);
    addSubview(_featureOpener.get());
}
