/*
 * Turns each appearance of a named view into a stored screen name and an app view hit, in that
 * order, so the hit already carries the name.
 */
#include "analytics/PAITrackedViewController.h"

#include "analytics/PAI.h"
#include "analytics/PAIFields.h"
#include "analytics/PAILogger.h"

void PAITrackedViewController::viewDidAppear(bool animated) {
    platform::ViewController::viewDidAppear(animated);
    if (!_screenName) {
        PAI_LOG_INFO("Tracked view controller missing view name.");
        return;
    }
    platform::Ref<PAITracker> tracker = _tracker.lock();
    // The default tracker is read without recording API usage.
    if (!tracker) tracker = PAI::sharedInstance()->defaultTrackerWithoutUsage();
    if (!tracker) return;
    PAIParameters hit{{kPAIHitType, kPAIAppView}};
    // The concrete tracker offers calls that skip usage recording; another PAITracker goes through
    // its public ones.
    if (auto* impl = dynamic_cast<PAITrackerImpl*>(tracker.get())) {
        impl->setWithoutUsage(kPAIScreenName, *_screenName);
        impl->sendWithoutUsage(hit);
    } else {
        tracker->set(kPAIScreenName, *_screenName);
        tracker->send(hit);
    }
}
