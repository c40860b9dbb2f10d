/*
 * Lets a page work the same way on a navigation stack and on its own. navigationController() looks
 * for the stack by walking up the view tree, and the other methods branch on its answer: with a
 * stack they push, pop and hide the page's view, without one they present, dismiss and send the
 * appearance calls themselves. The answer therefore depends on where the view sits at the moment
 * of the call.
 */
#include "parents/ZOLKRootViewController.h"

#include <map>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/View.h"

void ZOLKRootViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    view()->setBackgroundColor(platform::Color{1, 1, 1, 1});
    if (platform::NavigationController* nav = navigationController()) nav->navigationBar()->setHidden(true);
}

void ZOLKRootViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (platform::NavigationController* nav = navigationController()) {
        view()->setHidden(false);
        // A page is loaded before it joins the stack, so the bar is hidden
        // here too, where the stack is known.
        nav->navigationBar()->setHidden(true);
    }
}

void ZOLKRootViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    // Only a page on a stack is hidden, and viewWillAppear() shows it again. A presented-over page
    // has to stay visible beneath the next one.
    if (navigationController()) view()->setHidden(true);
}

unsigned long ZOLKRootViewController::supportedInterfaceOrientations() {
    static const auto& kBits = *new std::map<std::string, unsigned long>{
        {"UIInterfaceOrientationPortrait", platform::InterfaceOrientationMaskPortrait},
        {"UIInterfaceOrientationLandscapeLeft", platform::InterfaceOrientationMaskLandscapeLeft},
        {"UIInterfaceOrientationLandscapeRight", platform::InterfaceOrientationMaskLandscapeRight},
        {"UIInterfaceOrientationPortraitUpsideDown", platform::InterfaceOrientationMaskPortraitUpsideDown},
    };
    unsigned long mask = 0;
    const platform::Value list =
        platform::Bundle::mainBundle()->objectForInfoDictionaryKey("UISupportedInterfaceOrientations");
    if (!list.isArray()) return 0;
    // Each known name adds its bit, so a list with portrait and landscape left gives a mask with
    // those two bits. Repeated names change nothing, and names outside the table are ignored.
    for (const platform::Value& name : list.arrayValue())
        if (auto bit = kBits.find(name.string()); bit != kBits.end()) mask |= bit->second;
    return mask;
}

platform::NavigationController* ZOLKRootViewController::navigationController() const {
    // Tested before view() is touched, so that asking for the stack does not itself load the view.
    // The walk then returns the nearest navigation controller above.
    if (!isViewLoaded()) return nullptr;
    // The stack's controller owns a view above this page's view.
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
    // Begun before the presentation and ended in its completion, so the two calls enclose the
    // transition. The completion's strong reference keeps this page alive until then.
    beginAppearanceTransition(false, animated);
    presentViewController(controller, animated, [keep] { keep->endAppearanceTransition(); });
}

void ZOLKRootViewController::unloadCurrentViewControllerAnimated(bool animated) {
    if (platform::NavigationController* nav = navigationController()) {
        nav->popViewController(animated);
        return;
    }
    // Fetched before the dismissal, which breaks the link between the two pages, and held strongly
    // so the page below can still be told that it has appeared.
    platform::Ref<platform::ViewController> below(presentingViewController());
    dismissViewControllerAnimated(animated, [below, animated] {
        if (!below) return;
        below->beginAppearanceTransition(true, animated);
        below->endAppearanceTransition();
    });
}

platform::ViewController* ZOLKRootViewController::activeViewController() const {
    // On a stack this may be the page itself, if it is on top; off a stack it is null for a page
    // that nobody presented.
    if (platform::NavigationController* nav = navigationController()) return nav->topViewController();
    return presentingViewController();
}
