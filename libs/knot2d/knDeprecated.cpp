// The older operation names whose forwarding needs more than one call.
#include "knot2d/KNActionManager.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNRenderTexture.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/knMacros.h"

KNScheduler* KNScheduler::sharedScheduler() { return KNDirector::sharedDirector()->scheduler(); }

void KNScheduler::scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval,
                                   bool paused, std::uint32_t repeat, double delay) {
    scheduleSelector(selector, target, interval, repeat, delay, paused);
}

void KNScheduler::unscheduleAllSelectorsForTarget(platform::Object* target) { unscheduleAllForTarget(target); }
void KNScheduler::unscheduleAllSelectorsWithMinPriority(std::int64_t minPriority) {
    unscheduleAllWithMinPriority(minPriority);
}
void KNScheduler::unscheduleAllSelectors() { unscheduleAll(); }

KNActionManager* KNActionManager::sharedManager() { return KNDirector::sharedDirector()->actionManager(); }

KNTouchDispatcher* KNTouchDispatcher::sharedDispatcher() { return KNDirector::sharedDirector()->touchDispatcher(); }

std::optional<std::vector<std::uint8_t>> KNRenderTexture::getUIImageAsDataFromBuffer(std::int32_t) {
    KNAssert(false, "NOT IMPLEMENTED IN V2.0");
    return std::nullopt;
}
