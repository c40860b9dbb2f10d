#include "parents/ZOLKRootViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/View.h"

unsigned long ZOLKRootViewController::supportedInterfaceOrientationsFromInfoList() {
    const platform::Value& list =
        platform::Bundle::mainBundle()->objectForInfoDictionaryKey("UISupportedInterfaceOrientations");
    unsigned long mask = 0;
    if (!list.isArray()) return mask;
    for (const platform::Value& entry : list.arrayValue()) {
        const std::string name = entry.string();
        if (name == "UIInterfaceOrientationPortrait")
            mask |= platform::InterfaceOrientationMaskPortrait;
        else if (name == "UIInterfaceOrientationLandscapeLeft")
            mask |= platform::InterfaceOrientationMaskLandscapeLeft;
        else if (name == "UIInterfaceOrientationLandscapeRight")
            mask |= platform::InterfaceOrientationMaskLandscapeRight;
        else if (name == "UIInterfaceOrientationPortraitUpsideDown")
            mask |= platform::InterfaceOrientationMaskPortraitUpsideDown;
    }
    return mask;
}

unsigned long ZOLKRootViewController::supportedInterfaceOrientations() {
    return supportedInterfaceOrientationsFromInfoList();
}

void ZOLKRootViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    view()->setBackgroundColor(platform::Color{1, 1, 1, 1});
    if (platform::NavigationController* nav = navigationController()) nav->navigationBar()->setHidden(true);
}

void ZOLKRootViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (isPresentByNavigationController()) view()->setHidden(false);
}

void ZOLKRootViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    if (isPresentByNavigationController()) view()->setHidden(true);
}

platform::NavigationController* ZOLKRootViewController::navigationController() const {
    if (!isViewLoaded()) return nullptr;
    // The navigation controller shows its pages inside its own view.
    for (platform::View* v = const_cast<ZOLKRootViewController*>(this)->view()->superview(); v; v = v->superview())
        if (auto* nav = dynamic_cast<platform::NavigationController*>(v->viewController())) return nav;
    return nullptr;
}

void ZOLKRootViewController::loadNextViewController(platform::ViewController* controller, bool animated) {
    if (platform::NavigationController* nav = navigationController()) {
        nav->pushViewController(controller, {}, animated);
        return;
    }
    // The page goes out of sight under the next one (its view stays in the
    // window, under it), as it comes back when that one leaves.
    platform::Ref<ZOLKRootViewController> keep(this);
    beginAppearanceTransition(false, animated);
    presentViewController(controller, animated, [keep] { keep->endAppearanceTransition(); });
}

void ZOLKRootViewController::unloadCurrentViewControllerAnimated(bool animated) {
    if (platform::NavigationController* nav = navigationController()) {
        nav->popViewController(animated);
        return;
    }
    platform::Ref<platform::ViewController> below(presentingViewController());
    dismissViewControllerAnimated(animated, [below, animated] {
        if (!below) return;
        below->beginAppearanceTransition(true, animated);
        below->endAppearanceTransition();
    });
}

platform::ViewController* ZOLKRootViewController::activeViewController() const {
    if (platform::NavigationController* nav = navigationController()) return nav->topViewController();
    return presentingViewController();
}
