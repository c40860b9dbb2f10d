#include "platform/media/MovieClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

namespace {

// The timescale of the times read when the sound has none.
constexpr std::int32_t kTimescale = 48000;

}  // namespace

MovieClock::MovieClock(const MediaTime& start, double rate, double now)
    : _rate(std::max(rate, 0.0)),
      _at(start.isNumeric() ? start.seconds() : 0),
      _boundFrom(_at),
      _boundSince(now),
      _movedAt(now) {}

double MovieClock::soundSeconds(const Sound& sound) {
    if (sound.rate <= 0) return 0;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t played =
        sound.played > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(sound.played);
    std::int64_t frames = 0;
    if (__builtin_add_overflow(sound.first, played, &frames)) frames = most;
    return static_cast<double>(frames) / sound.rate;
}

double MovieClock::advance(double now, const Sound& sound) {
    // A clock read back in time reads as the last time it was read.
    now = std::max({now, _boundSince, _movedAt, _realSince});
    const bool moved = sound.played != _played;
    if (_rate <= 0) {
        // Standing: the sound stands with it, and is not late.
        _played = sound.played;
        _movedAt = now;
        return _at;
    }
    if (moved) {
        if (!_onSound) {
            // Back to the sound, from where the picture stands: a sound a
            // little behind is waited for; one further behind is followed
            // by what it plays from here on (lead()); one ahead at its own
            // time.
            const double behind = std::max(0.0, _at - soundSeconds({sound.first, _played, sound.rate}));
            _offset = behind <= _waitFor ? 0 : behind;
            _onSound = true;
        }
        _waitFor = kWaitForSound;
        _played = sound.played;
        _movedAt = now;
    }
    const double bound = _boundFrom + _rate * (now - _boundSince);
    double t = 0;
    if (_onSound) {
        t = std::min(soundSeconds(sound) + _offset, bound);
        if (now - _movedAt > kStallGrace) {
            // The sound stands: on at the real clock's pace from here.
            _onSound = false;
            _realFrom = std::max(t, _at);
            _realSince = now;
        }
    } else {
        t = std::min(_realFrom + _rate * (now - _realSince), bound);
    }
    return std::max(t, _at);
}

void MovieClock::soundStartedAnew(double now) {
    now = std::max({now, _boundSince, _movedAt, _realSince});
    _onSound = true;
    _offset = 0;
    _waitFor = kWaitForNewSound;
    _played = 0;
    _movedAt = now;
}

MediaTime MovieClock::at(double now, const Sound& sound) {
    _at = advance(now, sound);
    // Rounded down, so that the bound holds (a millionth of a unit aside
    // for the sound's own frames, which are whole units).
    const std::int32_t timescale = sound.rate > 0 ? sound.rate : kTimescale;
    const double units = std::floor(_at * timescale + 1e-6);
    if (!(std::fabs(units) < 9.0e18)) return MediaTime::indefinite();
    return MediaTime::make(static_cast<std::int64_t>(units), timescale);
}

void MovieClock::setRate(double rate, double now, const Sound& sound) {
    if (std::max(rate, 0.0) == _rate) return;
    _at = advance(now, sound);
    now = std::max(now, _boundSince);
    _rate = std::max(rate, 0.0);
    _boundFrom = _at;
    _boundSince = now;
    _realFrom = _at;
    _realSince = now;
    _played = sound.played;
    _movedAt = now;
}

}  // namespace platform
