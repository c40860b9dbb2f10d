/*
 * Loads a controller's view on first use, passes rotations along the chain of presented
 * controllers, reports appearance changes and slides presented views in and out. _view and
 * _presented hold references while _presenting points back without one, so both sides of a link
 * are updated together. Presentation links change at once and the slide follows through
 * ViewAnimation, so the dismissal's completion checks the links again before removing the view.
 * Overridable hooks may drop the last outside reference to a controller, hence the local Refs
 * around them.
 */
#include "platform/ui/ViewController.h"

#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/Window.h"

namespace platform {

// The presented controller and the view may outlive this one if others hold them, so their
// pointers back to it are cleared.
ViewController::~ViewController() {
    if (_presented) _presented->_presenting = nullptr;
    if (_view && _view->_viewController == this) _view->_viewController = nullptr;
}

View* ViewController::view() {
    if (!_view) {
        Ref<ViewController> keep(this);
        // _view is still null here, so a loadView override must hand its view to setView and not
        // ask view() for it, which would call loadView again.
        loadView();
        if (!_view) {
            // A loadView that made nothing still leaves a usable controller.
            log("ViewController: %s's loadView set no view; using a plain one", className().c_str());
            ViewController::loadView();
        }
        // Runs with _view already set, so a call to view() from the override returns at once.
        viewDidLoad();
    }
    return _view;
}

void ViewController::setView(View* view) {
    if (view == _view) return;
    // The former controller may hold the last reference to the view, and clearing its _view below
    // would then destroy the view before it is stored here.
    Ref<View> keep(view);
    if (_view && _view->_viewController == this) _view->_viewController = nullptr;
    if (view && view->_viewController && view->_viewController != this) {
        // The view changes hands; its former controller no longer has one.
        view->_viewController->_view = nullptr;
    }
    _view = view;
    if (view) view->_viewController = this;
}

void ViewController::loadView() {
    setView(make<View>([](View& v) { return v.initWithFrame(Screen::mainScreen()->bounds()); }));
}

bool ViewController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) {
    if (Device::current()->userInterfaceIdiom() == UserInterfaceIdiom::Pad) return true;
    return orientation == InterfaceOrientation::Portrait;
}

unsigned long ViewController::supportedInterfaceOrientations() {
    if (Device::current()->userInterfaceIdiom() == UserInterfaceIdiom::Pad) return InterfaceOrientationMaskAll;
    return InterfaceOrientationMaskAllButUpsideDown;
}

void ViewController::rotateToInterfaceOrientation(InterfaceOrientation orientation, double duration) {
    // This controller and the chain of controllers it presents, outermost
    // first.
    std::vector<Ref<ViewController>> chain;
    // The references keep the whole chain alive even if a callback dismisses or releases one of
    // its controllers.
    for (ViewController* c = this; c; c = c->_presented.get()) chain.emplace_back(c);
    std::vector<InterfaceOrientation> from;
    // The root controller of a shown window turns the whole interface.
    Window* window = _view ? _view->window() : nullptr;
    // Worked out before _orientation changes, since the test compares it with the new value.
    const bool interface =
        window && !window->isHidden() && window->rootViewController() == this && _orientation != orientation;
    const InterfaceOrientation old = _orientation;
    auto post = [](const char* name, InterfaceOrientation o) {
        NotificationCenter::defaultCenter()->postNotification(
            name, Application::sharedApplication(),
            Value::Dictionary{{kApplicationStatusBarOrientationUserInfoKey, static_cast<long>(o)}});
    };
    if (interface) post(kApplicationWillChangeStatusBarOrientationNotification, orientation);
    // Separate passes let the whole chain hear "will rotate" before any orientation changes, and
    // hold the new one before any layout callback. `from` is kept per controller: with the root at
    // Portrait and its presented controller already at LandscapeLeft, a turn to LandscapeLeft
    // calls only the root's hooks.
    for (ViewController* c : chain) {
        from.push_back(c->_orientation);
        if (c->_orientation != orientation) c->willRotateToInterfaceOrientation(orientation, duration);
    }
    for (ViewController* c : chain) c->_orientation = orientation;
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (from[i] != orientation) chain[i]->willAnimateRotationToInterfaceOrientation(orientation, duration);
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (from[i] != orientation) chain[i]->didRotateFromInterfaceOrientation(from[i]);
    if (interface) post(kApplicationDidChangeStatusBarOrientationNotification, old);
}

// The state is set before the hook runs, so a repeated call from inside the hook is dropped. A
// transition may reverse midway: Appearing goes straight to Disappearing, and viewDidAppear is
// then not called.
void ViewController::beginAppearanceTransition(bool isAppearing, bool animated) {
    Ref<ViewController> keep(this);
    if (isAppearing) {
        if (_appearance == AppearanceState::Appearing || _appearance == AppearanceState::Appeared) return;
        _appearance = AppearanceState::Appearing;
        _appearanceAnimated = animated;
        viewWillAppear(animated);
    } else {
        if (_appearance == AppearanceState::Disappearing || _appearance == AppearanceState::Disappeared) return;
        _appearance = AppearanceState::Disappearing;
        _appearanceAnimated = animated;
        viewWillDisappear(animated);
    }
}

// Passes on the `animated` value given at the start of the transition; in a settled state it does
// nothing.
void ViewController::endAppearanceTransition() {
    Ref<ViewController> keep(this);
    if (_appearance == AppearanceState::Appearing) {
        _appearance = AppearanceState::Appeared;
        viewDidAppear(_appearanceAnimated);
    } else if (_appearance == AppearanceState::Disappearing) {
        _appearance = AppearanceState::Disappeared;
        viewDidDisappear(_appearanceAnimated);
    }
}

namespace {

// The slide of a presented view: in from below the window or out below it.
const AnimationOptions kModalSlide{.duration = ViewController::kModalTransitionDuration,
                                   .curve = AnimationCurve::EaseOut};

// The frame of a presented view moved off the bottom of the screen as the
// viewer sees it: along the view's own downward axis, turned by its
// transform into the window's space.
Rect belowWindow(const View* shown, const Rect& frame) {
    const AffineTransform& t = shown->transform();
    const double h = shown->bounds().height();
    // (c, d) is where the transform sends the downward axis. Upright, (0, 1) with height 1024
    // moves the frame down by 1024; a quarter turn with (-1, 0) and height 768 moves it left by
    // 768.
    return frame.offsetBy(t.c * h, t.d * h);
}

// How the window's root view is turned into the interface orientation; a
// presented view stands the same way.
AffineTransform interfaceTurn(Window* window) {
    ViewController* root = window->rootViewController();
    // isViewLoaded() is asked before view(), which would otherwise load the root's view as a side
    // effect.
    if (!root || !root->isViewLoaded() || root->view()->superview() != window) return {};
    return root->view()->transform();
}

}  // namespace

void ViewController::presentViewController(ViewController* controller, bool animated,
                                           std::function<void()> completion) {
    assertion(controller != nullptr, "Application tried to present a nil modal view controller",
              "ViewController::presentViewController");
    assertion(!_presented, "Application tried to present a view controller while another one is presented",
              "ViewController::presentViewController");
    assertion(!controller->_presenting && controller != this,
              "Application tried to present a view controller that is already presented",
              "ViewController::presentViewController");
    Window* window = _view ? _view->window() : nullptr;
    if (!window) {
        log("ViewController: attempt to present %s on %s whose view is not in the window hierarchy",
            controller->description().c_str(), description().c_str());
        return;
    }
    Ref<ViewController> keep(this);
    // Linked before view() is called, so loadView and viewDidLoad overrides can already see who
    // presents them.
    _presented = controller;
    controller->_presenting = this;
    View* shown = controller->view();
    const Rect frame = window->bounds();
    if (shown->superview()) ViewAnimation::finishAll(shown);  // still sliding out of an earlier dismissal
    // belowWindow reads the view's transform and bounds, so the turn and the full frame are in
    // place before the starting position is worked out.
    shown->setTransform(interfaceTurn(window));
    shown->setFrame(frame);
    if (!animated) {
        shown->setFrame(frame);
        window->addSubview(shown);
        if (completion) completion();
        return;
    }
    shown->setFrame(belowWindow(shown, frame));
    window->addSubview(shown);
    // The slide starts from the frame set just above, because animate() snapshots the view before
    // its first change in the block.
    ViewAnimation::animate(
        kModalSlide, [&] { shown->setFrame(frame); },
        [completion](bool) {
            if (completion) completion();
        });
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
    // If A presents B and B presents C, dismissing on B or on C removes C, while dismissing on A
    // removes both B and C.
    ViewController* host = _presented ? this : _presenting;
    if (!host || !host->_presented) return;
    Ref<ViewController> keepHost(host);
    // Holds the controller once host->_presented, possibly its last reference, is cleared below.
    Ref<ViewController> top = host->_presented;
    // Anything presented above goes at once, under this one's slide.
    if (top->_presented) top->dismissViewControllerAnimated(false, {});
    top->_presenting = nullptr;
    host->_presented = nullptr;
    // Reads _view directly, so a view that was never loaded is not created just to be dismissed.
    Ref<View> shown = top->_view;
    if (!animated || !shown || !shown->superview()) {
        if (shown) shown->removeFromSuperview();
        if (completion) completion();
        return;
    }
    // The completion captures references to the controller and its view, which keeps both alive
    // until the slide is over even though nothing presents them any more.
    ViewAnimation::animate(
        kModalSlide, [&] { shown->setFrame(belowWindow(shown.get(), shown->frame())); },
        [top, shown, completion](bool) {
            // Unless it was presented again meanwhile.
            if (!top->_presenting && top->_view == shown) shown->removeFromSuperview();
            if (completion) completion();
        });
}

// Skips the controller's own view and goes on to that view's superview; without a view the chain
// ends here.
Responder* ViewController::nextResponder() const { return _view ? _view->superview() : nullptr; }

}  // namespace platform
