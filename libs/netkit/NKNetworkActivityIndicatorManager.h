// Keeps the network activity indicator in step with the request operations:
// counts operations that started and have not finished, shows the indicator
// while the count is above zero and hides it 0.17 s after the count last
// reached zero, so that back-to-back requests do not make it flicker. Off
// until enabled.
//
// Linux has no status bar: the indicator is the state
// isIndicatorShown(), whose changes are logged ("Network activity indicator
// shown" / "... hidden") and announced under the key "indicatorShown", for a
// window shell that wants to show it.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"

class NKNetworkActivityIndicatorManager : public platform::Object, public platform::KeyValueObservable {
public:
    static constexpr double kInvisibilityDelay = 0.17;

    static NKNetworkActivityIndicatorManager* sharedManager();

    bool init();

    bool isEnabled() const;
    void setEnabled(bool enabled);
    std::int64_t activityCount() const;
    void setActivityCount(std::int64_t count);
    void incrementActivityCount();
    void decrementActivityCount();
    bool isNetworkActivityIndicatorVisible() const { return activityCount() > 0; }
    static std::vector<std::string> keyPathsForValuesAffectingIsNetworkActivityIndicatorVisible() {
        return {"activityCount"};
    }
    // What the indicator shows now. Main thread.
    bool isIndicatorShown() const { return _indicatorShown; }

protected:
    ~NKNetworkActivityIndicatorManager() override;
    std::vector<std::string> keysAffecting(const std::string& key) const override;

private:
    void networkingOperationDidStart(platform::Notification* n);
    void networkingOperationDidFinish(platform::Notification* n);
    void updateNetworkActivityIndicatorVisibilityDelayed();
    void updateNetworkActivityIndicatorVisibility();
    void changeActivityCount(std::int64_t delta);

    mutable std::mutex _mutex;
    bool _enabled = false;
    std::int64_t _activityCount = 0;
    platform::Ref<platform::Timer> _activityIndicatorVisibilityTimer;  // main thread
    bool _indicatorShown = false;                                      // main thread
    platform::ObserverToken _startToken;
    platform::ObserverToken _finishToken;
};
