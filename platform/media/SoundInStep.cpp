#include "platform/media/SoundInStep.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

namespace {

// A start anew this soon after the one before counts as the sound falling
// out of step again: the wait before the next one doubles.
constexpr double kSoonAfter = 10.0;

}  // namespace

double SoundInStep::soundSeconds(const Sound& sound) {
    if (sound.rate <= 0) return 0;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t played =
        sound.played > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(sound.played);
    std::int64_t frames = 0;
    if (__builtin_add_overflow(sound.first, played, &frames)) frames = most;
    return static_cast<double>(frames) / sound.rate;
}

void SoundInStep::soundStartedAnew(double now) {
    _restartAfter = _startedAnewAt >= 0 && now - _startedAnewAt < kSoonAfter
                        ? std::min(2 * _restartAfter, kMostRestartAfter)
                        : kFirstRestartAfter;
    _startedAnewAt = now;
    _settledAt = now + _restartAfter;
    _readOnce = false;
    _outSince = -1;
}

bool SoundInStep::outOfStep(double now, double picture, double rate, const Sound& sound) {
    rate = std::max(rate, 0.0);
    // A new pace is compared afresh.
    const bool fresh = _readOnce && sound.played != _played && rate == _rate;
    if (rate != _rate) _outSince = -1;
    _played = sound.played;
    _rate = rate;
    _readOnce = true;
    if (!fresh || sound.rate <= 0 || rate <= 0 || !std::isfinite(picture)) return false;
    _behind = picture - soundSeconds(sound);
    if (std::fabs(_behind) <= kOutOfStep * rate) {
        _outSince = -1;
        return false;
    }
    if (_outSince < 0) _outSince = now;
    return now >= _settledAt && now - _outSince >= kOutOfStepFor;
}

}  // namespace platform
