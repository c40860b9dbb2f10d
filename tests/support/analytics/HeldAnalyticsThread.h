// Keeps the analytics thread in a block of its own while an instance lives:
// hits queued meanwhile wait, and are stored as one batch once it is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "analytics/PAIThread.h"

namespace analytics_test {

class HeldAnalyticsThread {
public:
    // Waits up to `seconds` for the thread to enter the block; held() says
    // whether it did. The block itself gives up after as long, so that a
    // caller that fails never leaves the thread waiting for good.
    explicit HeldAnalyticsThread(double seconds) {
        const auto limit = std::chrono::duration<double>(seconds);
        PAIPerformOnAnalyticsThread(
            [state = _state, limit] {
                std::unique_lock lock(state->mutex);
                state->held = true;
                state->changed.notify_all();
                state->changed.wait_for(lock, limit, [&] { return state->released; });
            },
            false);
        std::unique_lock lock(_state->mutex);
        _state->changed.wait_for(lock, limit, [&] { return _state->held; });
    }
    ~HeldAnalyticsThread() {
        std::lock_guard lock(_state->mutex);
        _state->released = true;
        _state->changed.notify_all();
    }
    HeldAnalyticsThread(const HeldAnalyticsThread&) = delete;
    HeldAnalyticsThread& operator=(const HeldAnalyticsThread&) = delete;

    bool held() const {
        std::lock_guard lock(_state->mutex);
        return _state->held;
    }

private:
    // Shared with the block, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace analytics_test
