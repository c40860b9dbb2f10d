// A token bucket: at most maxTokens at once, one more every secondsPerToken.
// Both counters start at 0, so the first call fills the bucket: maxTokens
// hits may go at once, then one every secondsPerToken. Safe from any thread.
//
//   auto limiter = TAGRateLimiter::rateLimiterWithMaxTokens(60, 2);
//   if (!limiter->tokenAvailable()) drop();
#pragma once

#include <mutex>

#include "platform/foundation/Object.h"
#include "tagmanager/hits/TAGDispatchClock.h"

class TAGRateLimiter : public platform::Object {
public:
    // On the system clock, or another one.
    static TAGRateLimiter* rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken,
                                                    platform::Ref<TAGDispatchClock> clock = nullptr);

    // Takes a token when there is one.
    [[nodiscard]] bool tokenAvailable();

    double maxTokens() const { return _maxTokens; }
    double secondsPerToken() const { return _secondsPerToken; }

private:
    double _maxTokens = 0;
    double _secondsPerToken = 0;
    platform::Ref<TAGDispatchClock> _clock;
    std::mutex _mutex;
    double _tokens = 0;         // guarded by _mutex
    double _lastTrackTime = 0;  // seconds since 2001; guarded by _mutex
};
