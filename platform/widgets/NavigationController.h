// A controller that shows a stack of controllers under a navigation bar:
// the top one's view fills the space below the bar, and the bar shows the
// navigation item it was pushed with. Pushing and popping are immediate;
// the appearance callbacks of the controllers come as their views enter and
// leave the window.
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
    void pushViewController(ViewController* controller, const NavigationItem& item);
    // Takes the top controller away (never the last one); null when there
    // was nothing to pop.
    Ref<ViewController> popViewController();
    ViewController* topViewController() const;
    const std::vector<Ref<ViewController>>& viewControllers() const { return _stack; }
    NavigationBar* navigationBar();

    void loadView() override;
    unsigned long supportedInterfaceOrientations() override;

protected:
    ~NavigationController() override = default;

private:
    class Container;
    void showTop();

    std::vector<Ref<ViewController>> _stack;
    std::vector<NavigationItem> _items;
    Ref<NavigationBar> _bar;
    Ref<View> _shown;  // the view of the top controller now in the container
};

}  // namespace platform
