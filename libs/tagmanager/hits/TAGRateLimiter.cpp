/*
 * Refills without a timer: each call first adds what the time since the previous call has earned,
 * then tries to take one token.
 */
#include "tagmanager/hits/TAGRateLimiter.h"

#include <algorithm>

TAGRateLimiter* TAGRateLimiter::rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken,
                                                         platform::Ref<TAGDispatchClock> clock) {
    auto* limiter = platform::makeAutoreleased<TAGRateLimiter>();
    limiter->_maxTokens = maxTokens;
    limiter->_secondsPerToken = secondsPerToken;
    limiter->_clock = clock ? std::move(clock) : TAGDispatchClock::systemClock();
    return limiter;
}

bool TAGRateLimiter::tokenAvailable() {
    std::lock_guard<std::mutex> lock(_mutex);
    // The negated test also refuses NaN, and a zero never reaches the division below.
    if (!(_secondsPerToken > 0)) return false;
    double now = _clock->now().timeIntervalSinceReferenceDate();
    // With a maximum of 60 and 2 seconds per token, 0.5 tokens and 3 seconds give 0.5 + 1.5 = 2.
    if (_tokens < _maxTokens) _tokens = std::min(_maxTokens, _tokens + (now - _lastTrackTime) / _secondsPerToken);
    _lastTrackTime = now;
    if (_tokens >= 1) {
        _tokens -= 1;
        return true;
    }
    return false;
}
