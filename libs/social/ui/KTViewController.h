// The base of the social client's full-screen screens (the friend and place
// pickers, the user settings screen): a content area, `canvasView`, below a
// bar with Cancel on the left, the title in the middle and Done on the
// right; a delegate told of either button; a one-shot completion handler;
// and, when presented through presentModallyFromViewController, dismissal
// of itself on Done or Cancel.
//
//   picker->presentModallyFromViewController(root, true, [](KTViewController* c, bool finished) { ... });
//
// Where the bar comes from (updateBar):
//   presented by another controller  -> its own NavigationBar over the canvas
//   held by a navigation controller  -> Done as that controller's right item
//   otherwise                        -> no bar
// Done and Cancel tell the delegate first. Only a controller that dismisses
// itself then logs its app events and calls the handler, once.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/widgets/NavigationBar.h"

class KTViewController;

// Both optional; the default does nothing.
class KTViewControllerDelegate {
public:
    virtual void kithViewControllerDoneWasPressed(KTViewController* sender) { (void)sender; }
    virtual void kithViewControllerCancelWasPressed(KTViewController* sender) { (void)sender; }

protected:
    ~KTViewControllerDelegate() = default;
};

class KTViewController : public platform::ViewController {
public:
    // `finished`: Done (true) or Cancel (false).
    using Handler = std::function<void(KTViewController* controller, bool finished)>;
    // The edges of the screen the content may run under (bits).
    enum RectEdge : unsigned { RectEdgeNone = 0, RectEdgeTop = 1, RectEdgeAll = 0xf };

    bool init() override;

    platform::BarButtonItem* cancelButton() const { return _cancelButton.get(); }
    void setCancelButton(platform::BarButtonItem* button);
    platform::BarButtonItem* doneButton() const { return _doneButton.get(); }
    void setDoneButton(platform::BarButtonItem* button);
    // Not retained.
    KTViewControllerDelegate* delegate() const { return _delegate; }
    void setDelegate(KTViewControllerDelegate* delegate) { _delegate = delegate; }
    platform::View* canvasView() const { return _canvasView.get(); }
    // The bar made in presented mode; null otherwise.
    platform::NavigationBar* navigationBar() const { return _navigationBar.get(); }
    const Handler& handler() const { return _handler; }
    bool autoDismiss() const { return _autoDismiss; }
    void setAutoDismiss(bool autoDismiss) { _autoDismiss = autoDismiss; }
    bool dismissAnimated() const { return _dismissAnimated; }
    void setDismissAnimated(bool animated) { _dismissAnimated = animated; }
    const std::string& title() const { return _title; }
    void setTitle(const std::string& title);
    unsigned edgesForExtendedLayout() const { return _edges; }
    void setEdgesForExtendedLayout(unsigned edges) { _edges = edges; }

    void viewDidLoad() override;
    void presentModallyFromViewController(platform::ViewController* presenter, bool animated, Handler handler);
    // What the content may fill: the view's bounds, below the status bar when
    // the content may not run under it.
    platform::Rect contentBounds();
    void updateBar();
    void updateBarForPresentedMode();
    void updateBarForNavigationMode();
    void cancelButtonPressed();
    void doneButtonPressed();
    // How the screen ended; the base logs nothing.
    virtual void logAppEvents(bool cancelled) { (void)cancelled; }
    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation) override { return true; }

protected:
    ~KTViewController() override = default;
    // The canvas got a new frame: content that fills it follows (the views
    // here do not resize their subviews by themselves).
    virtual void canvasDidResize() {}

private:
    void pointButtonsHere();
    void setCanvasFrame(const platform::Rect& frame);
    void finish(bool finished);

    platform::Ref<platform::BarButtonItem> _cancelButton;
    platform::Ref<platform::BarButtonItem> _doneButton;
    KTViewControllerDelegate* _delegate = nullptr;
    platform::Ref<platform::View> _canvasView;
    platform::Ref<platform::NavigationBar> _navigationBar;
    Handler _handler;
    bool _autoDismiss = false;
    bool _dismissAnimated = false;
    std::string _title;
    unsigned _edges = RectEdgeAll;
};
