// A view controller that reports a screen view each time its view comes on
// screen: it sets "&cd" to its screen name on its tracker (the default
// tracker when it has none), where it stays for later hits, and sends an
// "appview" hit through the tracker's send path.
//
//   class ParentsPage : public PAITrackedViewController { ... };
//   page->setScreenName("Parents");
#pragma once

#include <optional>
#include <string>

#include "analytics/PAITracker.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

class PAITrackedViewController : public platform::ViewController {
public:
    // Not owned; null means PAI's default tracker.
    PAITracker* tracker() const { return _tracker.get(); }
    void setTracker(PAITracker* tracker) { _tracker = tracker; }
    const std::optional<std::string>& screenName() const { return _screenName; }
    void setScreenName(std::optional<std::string> name) { _screenName = std::move(name); }

    void viewDidAppear(bool animated) override;

private:
    platform::WeakRef<PAITracker> _tracker;
    std::optional<std::string> _screenName;
};
