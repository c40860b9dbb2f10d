/*
 * Runs a screen's canvas and its Cancel and Done bar, and ends the screen when either button is
 * pressed. init makes the two items and viewDidLoad the canvas; a new item or title then goes
 * through updateBar, which in presented mode places the bar and resizes the canvas through
 * setCanvasFrame. A press runs from the item's action to finish, which tells the delegate and, for
 * a screen that dismisses itself, hands the result to the handler given at presentation.
 */
#include "social/ui/KTViewController.h"

#include "platform/ui/Application.h"
#include "platform/widgets/NavigationController.h"

using platform::BarButtonItem;
using platform::Rect;

namespace {

// Counts as hidden when there is no application object, so contentBounds can use the shared
// application without a null check once this has returned true.
bool statusBarShown() {
    platform::Application* app = platform::Application::sharedApplication();
    return app && !app->isStatusBarHidden();
}

}  // namespace

bool KTViewController::init() {
    if (!platform::ViewController::init()) return false;
    setCancelButton(BarButtonItem::systemItem(BarButtonItem::SystemItem::Cancel, nullptr));
    setDoneButton(BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, nullptr));
    pointButtonsHere();
    // Without the top edge bit contentBounds starts below the status bar; otherwise the default,
    // RectEdgeAll, stays.
    if (!parentViewController() && statusBarShown()) setEdgesForExtendedLayout(RectEdgeNone);
    return true;
}

void KTViewController::pointButtonsHere() {
    // The items call back through a weak reference: an item may outlive the
    // controller in a bar or in a subclass's hands.
    platform::WeakRef<KTViewController> self(this);
    if (_cancelButton)
        _cancelButton->setAction([self] {
            if (platform::Ref<KTViewController> c = self.lock()) c->cancelButtonPressed();
        });
    if (_doneButton)
        _doneButton->setAction([self] {
            if (platform::Ref<KTViewController> c = self.lock()) c->doneButtonPressed();
        });
}

void KTViewController::viewDidLoad() {
    platform::ViewController::viewDidLoad();
    _canvasView = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame(contentBounds()); });
    view()->addSubview(_canvasView.get());
    // Subviews the view already has stay above the canvas.
    view()->sendSubviewToBack(_canvasView.get());
    _autoDismiss = false;
    // The button setters attach no actions, so items swapped in between init and loading are wired
    // here.
    pointButtonsHere();
    updateBar();
}

void KTViewController::setCancelButton(BarButtonItem* button) {
    if (button == _cancelButton.get()) return;
    _cancelButton = button;
    updateBar();
}

void KTViewController::setDoneButton(BarButtonItem* button) {
    if (button == _doneButton.get()) return;
    _doneButton = button;
    updateBar();
}

void KTViewController::setTitle(const std::string& title) {
    _title = title;
    updateBar();
}

void KTViewController::presentModallyFromViewController(platform::ViewController* presenter, bool animated,
                                                        Handler handler) {
    _handler = std::move(handler);
    _dismissAnimated = animated;
    presenter->presentViewController(this, animated);
    // Set only after presenting: viewDidLoad clears the flag, so if presenting loads the view, an
    // earlier value would be lost and Done would no longer dismiss.
    _autoDismiss = true;
}

// For example, a 320 by 480 view under a status bar 20 high gives origin y 20 and height 460.
Rect KTViewController::contentBounds() {
    Rect bounds = view()->bounds();
    if (!parentViewController() && statusBarShown() && !(_edges & RectEdgeTop)) {
        const Rect bar = platform::Application::sharedApplication()->statusBarFrame();
        const auto o = interfaceOrientation();
        const bool landscape =
            o == platform::InterfaceOrientation::LandscapeLeft || o == platform::InterfaceOrientation::LandscapeRight;
        // The status bar's frame is taken as not turning with the interface, so in landscape its
        // short side is the width: a 20 by 480 frame gives 20.
        const double thickness = landscape ? bar.width() : bar.height();
        bounds.origin.y += thickness;
        bounds.size.height -= thickness;
    }
    return bounds;
}

void KTViewController::updateBar() {
    if (presentingViewController())
        updateBarForPresentedMode();
    else if (platform::NavigationController::of(this))
        updateBarForNavigationMode();
}

void KTViewController::updateBarForNavigationMode() {
    platform::NavigationController* nav = platform::NavigationController::of(this);
    const platform::NavigationItem* current = nav ? nav->navigationItemOf(this) : nullptr;
    if (!current) return;
    // Edits a copy of the current item, so the parts other than the right item are kept.
    platform::NavigationItem item = *current;
    item.rightItem = _doneButton;
    nav->setNavigationItemOf(this, item);
}

void KTViewController::updateBarForPresentedMode() {
    // contentBounds calls view(), so without this check a button or title set early would load the
    // view too soon.
    if (!isViewLoaded()) return;
    // With both buttons gone the bar goes too, and the canvas gets back all of contentBounds.
    if (!_doneButton && !_cancelButton) {
        if (_navigationBar) {
            _navigationBar->removeFromSuperview();
            _navigationBar = nullptr;
            setCanvasFrame(contentBounds());
        }
        return;
    }
    if (!_navigationBar) {
        _navigationBar =
            platform::make<platform::NavigationBar>([](platform::NavigationBar& b) { return b.initWithFrame({}); });
        view()->addSubview(_navigationBar.get());
    }
    platform::NavigationItem item;
    item.leftItem = _cancelButton;
    if (!_title.empty()) item.title = _title;
    item.rightItem = _doneButton;
    const Rect r = contentBounds();
    // The bar starts at the view's top edge and grows by r.minY(), so it also fills the strip
    // behind the status bar: with minY 20 it is 20 plus kHeight high.
    _navigationBar->setFrame({{0, 0}, {r.width(), r.minY() + platform::NavigationBar::kHeight}});
    const double h = _navigationBar->frame().height();
    setCanvasFrame({{r.minX(), h}, {r.width(), r.height() - h}});
    _navigationBar->setItem(item);
}

// Does nothing until viewDidLoad has made the canvas. The hook runs after the frame is set, so a
// subclass can lay out from the canvas's new size.
void KTViewController::setCanvasFrame(const Rect& frame) {
    if (!_canvasView) return;
    _canvasView->setFrame(frame);
    canvasDidResize();
}

void KTViewController::doneButtonPressed() { finish(true); }

void KTViewController::cancelButtonPressed() { finish(false); }

void KTViewController::finish(bool finished) {
    // The delegate or the handler may drop the last other reference to this controller; this one
    // keeps it alive to the end of the method.
    platform::Ref<KTViewController> keep(this);
    if (_delegate) {
        if (finished)
            _delegate->kithViewControllerDoneWasPressed(this);
        else
            _delegate->kithViewControllerCancelWasPressed(this);
    }
    // Read after the delegate call, because the delegate may have dismissed the controller. With
    // no presenter left, nothing is dismissed or logged and the handler is not called.
    platform::ViewController* presenter = presentingViewController();
    if (!presenter || !_autoDismiss) return;
    presenter->dismissViewControllerAnimated(_dismissAnimated);
    logAppEvents(!finished);
    if (_handler) {
        // Moved out before the call, so that it runs once and may itself present the controller
        // again with a new handler, which clearing afterwards would wipe.
        Handler handler = std::move(_handler);
        _handler = nullptr;
        handler(this, finished);
    }
}
