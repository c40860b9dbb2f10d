// The base of the parents section's pages: a white page that turns to the
// orientations the application's information list names, and shows the next
// page on the navigation stack it sits in, or else presents it over itself.
//
//   class InfoPage : public ZOLKRootViewController { ... };
//   page->loadNextViewController(next.get(), true);     // pushed, or presented
//   next->unloadCurrentViewControllerAnimated(true);    // popped, or dismissed
#pragma once

#include "platform/ui/ViewController.h"
#include "platform/widgets/NavigationController.h"

class ZOLKRootViewController : public platform::ViewController {
public:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }
    // The mask of the information list's "UISupportedInterfaceOrientations";
    // 0 without it.
    unsigned long supportedInterfaceOrientations() override;

    // The navigation controller whose stack shows this page, or null.
    platform::NavigationController* navigationController() const;
    bool isPresentByNavigationController() const { return navigationController() != nullptr; }
    // Presented, this page hears that it disappears under the next page and
    // appears again when that one is unloaded.
    void loadNextViewController(platform::ViewController* controller, bool animated);
    void unloadCurrentViewControllerAnimated(bool animated);
    // The navigation stack's top page, or the page that presented this one.
    platform::ViewController* activeViewController() const;

protected:
    ~ZOLKRootViewController() override = default;
};
