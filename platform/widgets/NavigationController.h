// A controller that shows a stack of controllers under a navigation bar:
// the top one's view fills the space below the bar, and the bar shows the
// navigation item it was pushed with. Pushing and popping are immediate or
// animated: the incoming view slides in from the right (pushed) or the left
// (popped) while the outgoing one slides out the other way, over
// kTransitionDuration on the display clock. The appearance callbacks of the
// controllers come as their views enter and leave the window: the incoming
// one at once, the outgoing one when its slide ends.
//
//   auto nav = platform::make<platform::NavigationController>();
//   nav->pushViewController(info, {.title = "Information",
//                                  .rightItem = platform::BarButtonItem::systemItem(
//                                      platform::BarButtonItem::SystemItem::Done, [&] { close(); })});
//   parents->presentViewController(nav, false);
#pragma once

#include <vector>

#include "platform/ui/ViewController.h"
#include "platform/widgets/NavigationBar.h"

namespace platform {

class NavigationController : public ViewController {
public:
    void pushViewController(ViewController* controller, const NavigationItem& item, bool animated = false);
    // Takes the top controller away (never the last one); null when there
    // was nothing to pop.
    Ref<ViewController> popViewController(bool animated = false);
    static constexpr double kTransitionDuration = 0.3;
    ViewController* topViewController() const;
    const std::vector<Ref<ViewController>>& viewControllers() const { return _stack; }
    NavigationBar* navigationBar();
    // The navigation controller that holds `controller`, or null.
    static NavigationController* of(const ViewController* controller);
    // The item `controller` was pushed with; replacing it updates the bar
    // when `controller` is on top. Null / nothing for a controller not held.
    const NavigationItem* navigationItemOf(const ViewController* controller) const;
    void setNavigationItemOf(const ViewController* controller, const NavigationItem& item);

    void loadView() override;
    unsigned long supportedInterfaceOrientations() override;

protected:
    ~NavigationController() override;

private:
    class Container;
    // `direction`: 1 slides the new top in from the right, -1 from the
    // left, 0 shows it at once.
    void showTop(int direction = 0);
    Rect contentFrame();

    std::vector<Ref<ViewController>> _stack;
    std::vector<NavigationItem> _items;
    Ref<NavigationBar> _bar;
    Ref<View> _shown;  // the view of the top controller now in the container
    int _slides = 0;   // slides running: layout leaves the views to them
};

}  // namespace platform
