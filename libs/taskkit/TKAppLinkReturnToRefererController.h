// Shows the return-to-referer bar above a navigation controller's content:
// the bar sits at the top of the navigation controller's view, the
// navigation bar moves down under it, and the visible content shortens by as
// much. Tapping the bar opens the referer (TKAppLinkNavigation) and closes
// the bar at once; the cross closes it in an animation of
// kAnimationDuration. A closed bar stays closed.
//
//   auto back = platform::make<TKAppLinkReturnToRefererController>(
//       [&](TKAppLinkReturnToRefererController& c) { return c.initForDisplayAboveNavController(nav); });
//   back->showViewForRefererURL(openedURL);   // nothing shows without a referer
//
// It follows the status bar: when a 40-point (tall) bar comes, the bar
// collapses, then grows again to its new size. Main thread only.
#pragma once

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/widgets/NavigationController.h"
#include "taskkit/TKAppLinkNavigation.h"
#include "taskkit/TKAppLinkReturnToRefererView.h"

class TKAppLinkReturnToRefererController;

// Both optional.
class TKAppLinkReturnToRefererControllerDelegate {
public:
    virtual void returnToRefererControllerWillNavigateToAppLink(TKAppLinkReturnToRefererController* controller,
                                                                TKAppLink* link) {
        (void)controller, (void)link;
    }
    virtual void returnToRefererControllerDidNavigateToAppLinkType(TKAppLinkReturnToRefererController* controller,
                                                                   TKAppLink* link, TKAppLinkNavigationType type) {
        (void)controller, (void)link, (void)type;
    }

protected:
    ~TKAppLinkReturnToRefererControllerDelegate() = default;
};

class TKAppLinkReturnToRefererController : public platform::Object, public TKAppLinkReturnToRefererViewDelegate {
public:
    static constexpr double kAnimationDuration = 0.25;
    // The height of the status bar during a call, which makes room for itself.
    static constexpr double kTallStatusBarHeight = 40.0;

    // A controller of a bar that the caller places itself.
    bool init() { return initForDisplayAboveNavController(nullptr); }
    // `navigationController` may be null.
    bool initForDisplayAboveNavController(platform::NavigationController* navigationController);
    ~TKAppLinkReturnToRefererController() override;

    // The bar, made on first use (as wide as the navigation controller's
    // view, on top of it, when attached).
    TKAppLinkReturnToRefererView* view();
    void setView(TKAppLinkReturnToRefererView* view);
    // Not retained.
    TKAppLinkReturnToRefererControllerDelegate* delegate() const { return _delegate; }
    void setDelegate(TKAppLinkReturnToRefererControllerDelegate* delegate) { _delegate = delegate; }
    platform::NavigationController* attachedToNavController() const { return _attachedToNavController.get(); }

    void showViewForRefererAppLink(TKAppLink* refererAppLink);
    // The referer of the app-link data in `url` (see TKURL).
    void showViewForRefererURL(const platform::URL& url);
    void removeFromNavController();
    void closeViewAnimated(bool animated);
    // Tells the delegate before and after navigating; nothing for null.
    void openRefererAppLink(TKAppLink* link);
    void moveNavigationBar();

    void returnToRefererViewDidTapInsideCloseButton(TKAppLinkReturnToRefererView* view) override;
    void returnToRefererViewDidTapInsideLink(TKAppLinkReturnToRefererView* view, TKAppLink* link) override;

private:
    void statusBarFrameWillChange(platform::Notification* notification);
    void statusBarFrameDidChange(platform::Notification* notification);
    void orientationDidChange();
    // Whether a status-bar notification concerns an open, attached bar.
    bool isTallStatusBarChange(platform::Notification* notification);
    // Moves the navigation bar's top to `y`; the visible content follows.
    void placeNavigationBar(double y);
    void moveNavigationBarLater();

    platform::Ref<TKAppLinkReturnToRefererView> _view;
    TKAppLinkReturnToRefererControllerDelegate* _delegate = nullptr;
    platform::Ref<platform::NavigationController> _attachedToNavController;
    std::vector<platform::ObserverToken> _observers;
};
