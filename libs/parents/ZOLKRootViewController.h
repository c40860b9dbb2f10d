// The base of the parents section's pages (the parents screen, the
// information and more-apps pages): a white page that turns with the
// device as the application's information list allows, and that shows its
// next page, and leaves, through a navigation controller when it sits in
// one, else modally.
//
//   class ZOLKInfoViewController : public ZOLKRootViewController { ... };
//   page->loadNextViewController(next, true);    // pushed, or presented over `page`
//   next->unloadCurrentViewControllerAnimated(true);
#pragma once

#include "platform/ui/ViewController.h"
#include "platform/widgets/NavigationController.h"

class ZOLKRootViewController : public platform::ViewController {
public:
    // The mask of the information list's "UISupportedInterfaceOrientations"
    // (0 when the list is missing or empty).
    static unsigned long supportedInterfaceOrientationsFromInfoList();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }
    unsigned long supportedInterfaceOrientations() override;

    // The navigation controller whose stack shows this page, or null.
    platform::NavigationController* navigationController() const;
    bool isPresentByNavigationController() const { return navigationController() != nullptr; }
    // Presented, this page hears that it disappears under the next page and
    // appears again when that one is unloaded.
    void loadNextViewController(platform::ViewController* controller, bool animated);
    void unloadCurrentViewControllerAnimated(bool animated);
    // The navigation controller's top page, else the page that presented
    // this one.
    platform::ViewController* activeViewController() const;

protected:
    ~ZOLKRootViewController() override = default;
};
