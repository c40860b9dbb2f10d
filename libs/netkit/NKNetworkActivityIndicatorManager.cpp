/*
 * Turns the start and finish notifications of connection operations into a count, and the count
 * into a shown or hidden indicator. The count and the enabled flag may be touched from different
 * threads and are guarded by _mutex; the timer and _indicatorShown belong to the main thread, so a
 * change of the count posts its update to the main queue. Showing happens without delay, while
 * hiding waits for a timer that reads the count afresh when it fires.
 */
#include "NKNetworkActivityIndicatorManager.h"

#include "NKURLConnectionOperation.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

using namespace platform;

namespace {

SharedInstance<NKNetworkActivityIndicatorManager> gShared;

}  // namespace

NKNetworkActivityIndicatorManager* NKNetworkActivityIndicatorManager::sharedManager() {
    return gShared.get([](NKNetworkActivityIndicatorManager& m) { return m.init(); });
}

bool NKNetworkActivityIndicatorManager::init() {
    auto* center = NotificationCenter::defaultCenter();
    // The handlers capture a bare `this`, so the destructor has to remove both observers; the
    // tokens are kept for that.
    _startToken = center->addObserver(kNKNetworkingOperationDidStartNotification, nullptr, nullptr,
                                      [this](Notification* n) { networkingOperationDidStart(n); });
    _finishToken = center->addObserver(kNKNetworkingOperationDidFinishNotification, nullptr, nullptr,
                                       [this](Notification* n) { networkingOperationDidFinish(n); });
    return true;
}

NKNetworkActivityIndicatorManager::~NKNetworkActivityIndicatorManager() {
    NotificationCenter::defaultCenter()->removeObserver(_startToken);
    NotificationCenter::defaultCenter()->removeObserver(_finishToken);
    if (_activityIndicatorVisibilityTimer) _activityIndicatorVisibilityTimer->invalidate();
}

std::vector<std::string> NKNetworkActivityIndicatorManager::keysAffecting(const std::string& key) const {
    if (key == "isNetworkActivityIndicatorVisible")
        return keyPathsForValuesAffectingIsNetworkActivityIndicatorVisible();
    return {};
}

namespace {

// False for a sender of another class, a missing request or an empty URL. Start and finish apply
// the same test, so an operation skipped at its start is not subtracted at its end.
bool hasURL(Notification* n) {
    auto* op = dynamic_cast<NKURLConnectionOperation*>(n->object());
    Ref<URLRequest> r = op ? op->request() : Ref<URLRequest>();
    return r && !r->url().empty();
}

}  // namespace

void NKNetworkActivityIndicatorManager::networkingOperationDidStart(Notification* n) {
    if (hasURL(n)) incrementActivityCount();
}

void NKNetworkActivityIndicatorManager::networkingOperationDidFinish(Notification* n) {
    if (hasURL(n)) decrementActivityCount();
}

bool NKNetworkActivityIndicatorManager::isEnabled() const {
    std::lock_guard lock(_mutex);
    return _enabled;
}

void NKNetworkActivityIndicatorManager::setEnabled(bool enabled) {
    std::lock_guard lock(_mutex);
    // Counting goes on while disabled, so the count is right when the manager is enabled. The flag
    // posts no update itself; it is read at the next one.
    _enabled = enabled;
}

std::int64_t NKNetworkActivityIndicatorManager::activityCount() const {
    std::lock_guard lock(_mutex);
    return _activityCount;
}

void NKNetworkActivityIndicatorManager::setActivityCount(std::int64_t count) {
    {
        std::lock_guard lock(_mutex);
        _activityCount = std::max<std::int64_t>(0, count);
    }
    Ref<NKNetworkActivityIndicatorManager> self(this);
    DispatchQueue::main()->async([self] { self->updateNetworkActivityIndicatorVisibilityDelayed(); });
}

void NKNetworkActivityIndicatorManager::changeActivityCount(std::int64_t delta) {
    // Announced outside the lock: an observer that reads activityCount() would otherwise lock the
    // non-recursive _mutex a second time on this thread.
    willChangeValueForKey("activityCount");
    {
        std::lock_guard lock(_mutex);
        // A finish whose start was not counted leaves 0 at 0. At -1, the next start would only
        // bring the count back to 0 and the indicator would stay hidden.
        _activityCount = std::max<std::int64_t>(0, _activityCount + delta);
    }
    didChangeValueForKey("activityCount");
    Ref<NKNetworkActivityIndicatorManager> self(this);
    DispatchQueue::main()->async([self] { self->updateNetworkActivityIndicatorVisibilityDelayed(); });
}

void NKNetworkActivityIndicatorManager::incrementActivityCount() { changeActivityCount(1); }
void NKNetworkActivityIndicatorManager::decrementActivityCount() { changeActivityCount(-1); }

void NKNetworkActivityIndicatorManager::updateNetworkActivityIndicatorVisibilityDelayed() {
    if (!isEnabled()) return;
    if (isNetworkActivityIndicatorVisible()) {
        Ref<NKNetworkActivityIndicatorManager> self(this);
        performOnMainThread([self] { self->updateNetworkActivityIndicatorVisibility(); }, false);
        return;
    }
    // Each update at zero restarts the wait. If the count reaches 0 at 0 s, returns to 1 at 0.05 s
    // and drops to 0 at 0.10 s, the first timer is dropped and hiding is due at 0.27 s. Had the
    // count stayed at 1, the first timer would have fired at 0.17 s and changed nothing.
    if (_activityIndicatorVisibilityTimer) _activityIndicatorVisibilityTimer->invalidate();
    Ref<NKNetworkActivityIndicatorManager> self(this);
    _activityIndicatorVisibilityTimer =
        Timer::timer(kInvisibilityDelay, false, [self](Timer*) { self->updateNetworkActivityIndicatorVisibility(); });
    RunLoop::main()->addTimer(_activityIndicatorVisibilityTimer);
}

void NKNetworkActivityIndicatorManager::updateNetworkActivityIndicatorVisibility() {
    bool visible = isNetworkActivityIndicatorVisible();
    // Going from one running request to two ends here, without an announcement or a log line.
    if (visible == _indicatorShown) return;
    willChangeValueForKey("indicatorShown");
    _indicatorShown = visible;
    didChangeValueForKey("indicatorShown");
    log("Network activity indicator %s", visible ? "shown" : "hidden");
}
