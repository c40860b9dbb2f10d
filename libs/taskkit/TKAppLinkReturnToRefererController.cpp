/*
 * Makes room for a return-to-referer bar at the top of a navigation controller's view and takes
 * that room back when the bar closes. The show methods give the view its referer, size it and
 * queue moveNavigationBar, which passes the view's height to placeNavigationBar. Taps arrive
 * through the view's delegate calls and end in closeViewAnimated, which undoes the move.
 * Status-bar and orientation notifications repeat the sizing or the move while the bar is open.
 * These paths share the view's frame and its closed flag.
 */
#include "taskkit/TKAppLinkReturnToRefererController.h"

#include "platform/foundation/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewAnimation.h"
#include "taskkit/TKURL.h"

using platform::Rect;
using platform::Ref;

bool TKAppLinkReturnToRefererController::initForDisplayAboveNavController(
    platform::NavigationController* navigationController) {
    // Null means no attachment: adding the view and moving the bars are then skipped.
    _attachedToNavController = navigationController;
    platform::NotificationCenter* center = platform::NotificationCenter::defaultCenter();
    // The center holds the blocks until the destructor removes them, so the
    // raw `this` they capture never outlives the controller.
    _observers.push_back(center->addObserver(platform::kApplicationWillChangeStatusBarFrameNotification, nullptr,
                                             nullptr,
                                             [this](platform::Notification* n) { statusBarFrameWillChange(n); }));
    _observers.push_back(center->addObserver(platform::kApplicationDidChangeStatusBarFrameNotification, nullptr,
                                             nullptr,
                                             [this](platform::Notification* n) { statusBarFrameDidChange(n); }));
    // The interface turning is what moves the bars here.
    _observers.push_back(center->addObserver(platform::kApplicationDidChangeStatusBarOrientationNotification, nullptr,
                                             nullptr, [this](platform::Notification*) { orientationDidChange(); }));
    return true;
}

TKAppLinkReturnToRefererController::~TKAppLinkReturnToRefererController() {
    // The navigation controller's view can keep the bar alive after this destructor, and the bar's
    // delegate is a raw pointer, so it has to be cleared here.
    if (_view) _view->setDelegate(nullptr);
    for (const platform::ObserverToken& token : _observers)
        platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

TKAppLinkReturnToRefererView* TKAppLinkReturnToRefererController::view() {
    if (!_view) {
        // As wide as what it sits on: a bar of no width would show nothing.
        const double width = _attachedToNavController ? _attachedToNavController->view()->bounds().width() : 0;
        // The height starts at 0 because showViewForRefererAppLink sizes the bar later. Going
        // through setView sets the delegate and the status-bar rule before the bar is added.
        setView(platform::make<TKAppLinkReturnToRefererView>([&](TKAppLinkReturnToRefererView& v) {
                    return v.initWithFrame({{0, 0}, {width, 0}});
                }).get());
        if (_attachedToNavController) {
            // Adding a view lays its new superview out again, which puts the
            // navigation bar back at the top: that happens now, before the
            // bar moves it.
            _attachedToNavController->view()->addSubview(_view);
            _attachedToNavController->view()->layoutIfNeeded();
        }
    }
    return _view.get();
}

void TKAppLinkReturnToRefererController::setView(TKAppLinkReturnToRefererView* view) {
    // A replaced view may live on elsewhere and must stop reporting to this controller.
    if (_view && _view.get() != view) _view->setDelegate(nullptr);
    _view = view;
    if (!_view) return;
    _view->setDelegate(this);
    // An attached bar starts at the very top, where the status bar is, so its height has to
    // include that bar whatever the system version; the view's default does so from 7.0.
    if (_attachedToNavController) _view->setIncludeStatusBarInSize(TKIncludeStatusBarInSizeAlways);
}

void TKAppLinkReturnToRefererController::showViewForRefererAppLink(TKAppLink* refererAppLink) {
    // view() comes first because it makes _view, which the next lines use directly.
    view()->setRefererAppLink(refererAppLink);
    _view->sizeToFit();
    if (_attachedToNavController && !_view->closed()) moveNavigationBarLater();
}

void TKAppLinkReturnToRefererController::showViewForRefererURL(const platform::URL& url) {
    Ref<TKURL> parsed(TKURL::URLWithURL(url));
    showViewForRefererAppLink(parsed->appLinkReferer());
}

// Queued so that the move comes after the layout done in the current pass, not before it. The Ref
// keeps the controller alive until the block has run.
void TKAppLinkReturnToRefererController::moveNavigationBarLater() {
    Ref<TKAppLinkReturnToRefererController> keep(this);
    platform::DispatchQueue::main()->async([keep] { keep->moveNavigationBar(); });
}

// The content follows the distance the bar's bottom edge moved. With a 44-point bar going from y
// 20 to y 52, that edge goes from 64 to 96: content at y 64 and 416 tall becomes y 96 and 384
// tall, its bottom staying at 480. Going back shifts by -32 and restores both; the same y again
// shifts by 0.
void TKAppLinkReturnToRefererController::placeNavigationBar(double y) {
    if (!_attachedToNavController) return;
    platform::NavigationBar* bar = _attachedToNavController->navigationBar();
    const Rect old = bar->frame();
    bar->setFrame({{0, y}, old.size});
    const double shift = bar->frame().maxY() - old.maxY();
    // The visible controller's view is the content below the bar here.
    platform::ViewController* top = _attachedToNavController->topViewController();
    if (!top || !top->isViewLoaded()) return;
    platform::View* content = top->view();
    const Rect f = content->frame();
    content->setFrame({{f.origin.x, f.origin.y + shift}, {f.width(), f.height() - shift}});
}

void TKAppLinkReturnToRefererController::moveNavigationBar() {
    // Tested at this point because a queued call may run after the bar was closed or lost its
    // referer.
    if (!_view || _view->closed() || !_view->hasRefererData()) return;
    placeNavigationBar(_view->frame().height());
}

void TKAppLinkReturnToRefererController::closeViewAnimated(bool animated) {
    if (!_view) return;
    Ref<TKAppLinkReturnToRefererController> keep(this);
    // Shared by both ways of closing. The navigation bar goes to just under the status bar: y 20
    // for a 20-point one, 0 for a hidden one.
    auto closing = [keep] {
        if (keep->_attachedToNavController) keep->placeNavigationBar(keep->_view->statusBarHeight());
        const Rect f = keep->_view->frame();
        keep->_view->setFrame({f.origin, {f.width(), 0}});
    };
    if (!animated) {
        closing();
        // From here on sizeThatFits gives height 0, and a move still in the queue does nothing.
        _view->setClosed(true);
        return;
    }
    platform::ViewAnimation::animate({.duration = kAnimationDuration}, closing,
                                     [keep](bool) { keep->_view->setClosed(true); });
}

void TKAppLinkReturnToRefererController::openRefererAppLink(TKAppLink* link) {
    if (!link) return;
    // The delegate may drop the last outside reference to the controller or the link, so both are
    // held until the second call returns.
    Ref<TKAppLinkReturnToRefererController> keep(this);
    Ref<TKAppLink> kept(link);
    if (_delegate) _delegate->returnToRefererControllerWillNavigateToAppLink(this, link);
    const TKAppLinkNavigationType type = TKAppLinkNavigation::navigateToAppLink(link, nullptr);
    if (_delegate) _delegate->returnToRefererControllerDidNavigateToAppLinkType(this, link, type);
}

void TKAppLinkReturnToRefererController::removeFromNavController() {
    if (!_attachedToNavController) return;
    if (_view) _view->removeFromSuperview();
    // With the attachment gone, placeNavigationBar and the notification handlers do nothing.
    _attachedToNavController = nullptr;
}

void TKAppLinkReturnToRefererController::returnToRefererViewDidTapInsideCloseButton(TKAppLinkReturnToRefererView*) {
    closeViewAnimated(true);
}

void TKAppLinkReturnToRefererController::returnToRefererViewDidTapInsideLink(TKAppLinkReturnToRefererView*,
                                                                             TKAppLink* link) {
    // A null link opens nothing, but the bar still closes.
    openRefererAppLink(link);
    closeViewAnimated(false);
}

bool TKAppLinkReturnToRefererController::isTallStatusBarChange(platform::Notification* notification) {
    const std::optional<Rect> frame = platform::Application::statusBarFrameFromUserInfo(notification->userInfo());
    return _attachedToNavController && _view && !_view->closed() && frame && frame->height() == kTallStatusBarHeight;
}

void TKAppLinkReturnToRefererController::statusBarFrameWillChange(platform::Notification* notification) {
    if (!isTallStatusBarChange(notification)) return;
    // The bar shrinks without being marked closed, so that statusBarFrameDidChange can grow it
    // again.
    Ref<TKAppLinkReturnToRefererView> bar = _view;
    platform::ViewAnimation::animate({.duration = kAnimationDuration}, [bar] {
        bar->setFrame({{0, 0}, {bar->frame().width(), 0}});
    });
}

void TKAppLinkReturnToRefererController::statusBarFrameDidChange(platform::Notification* notification) {
    if (!isTallStatusBarChange(notification)) return;
    Ref<TKAppLinkReturnToRefererController> keep(this);
    platform::ViewAnimation::animate({.duration = kAnimationDuration}, [keep] {
        // sizeToFit has to run first, since moveNavigationBar uses the view's new height as the
        // navigation bar's y. The direct call, unlike the queued one, keeps the move inside the
        // animation.
        keep->_view->sizeToFit();
        keep->moveNavigationBar();
    });
}

void TKAppLinkReturnToRefererController::orientationDidChange() {
    // At height 0, without a referer or while collapsed, there is nothing to make room for.
    if (_attachedToNavController && _view && !_view->closed() && _view->frame().height() > 0) moveNavigationBarLater();
}
