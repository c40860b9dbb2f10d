// The clock of a movie that plays with sound (OutsideMovie.h): where the
// picture stands, read once a display frame from what the sound output has
// played and from the real clock. The sound leads while it moves; the real
// clock bounds it, and carries the picture on while the sound stands still:
//
//   sound moves ..... the clock is the sound's time, never more than the
//                     real time since it started (or was resumed, or its
//                     rate changed) allows: an output that counts all it was
//                     given as played at once, or plays too fast, does not
//                     hurry the picture
//   sound stands .... (a lost device, a killed server, a stream run dry)
//                     for longer than kStallGrace: the clock goes on at the
//                     real clock's pace from where the sound left it
//   sound moves ..... again: the clock follows it again; the clock never
//                     goes back. A sound a little behind the picture (at
//                     most kWaitForSound; kWaitForNewSound for a sound
//                     started anew where the picture stood, which is late
//                     only by its device's start) is waited for: the
//                     picture stands until the sound comes to it. One
//                     further behind is followed by what it plays from
//                     then on, and lead() says by how much it is behind, so
//                     that its owner starts the sound anew where the
//                     picture stands (soundStartedAnew()). A sound ahead is
//                     followed at its own time. Bounded by real time as ever
//   rate 0 .......... the clock stands; a rate set again starts its bound
//                     from where it stands
//
//   platform::MovieClock clock(start, 1.0, platform::RunLoop::now());
//   platform::MediaTime at = clock.at(platform::RunLoop::now(), {first, stream->framesPlayed(), 44100});
//
// Pure: every input is an argument (the time now, in seconds of one
// monotonic clock, and what the sound has played), so the same readings
// always give the same times. Forwards only: a rate below 0 stands as 0.
#pragma once

#include <cstdint>

#include "platform/media/MediaTime.h"

namespace platform {

class MovieClock {
public:
    // How long the sound may stand still before the clock leaves it: longer
    // than an output publishes what it played (every tick of its thread, a
    // device's period), short enough that a picture stopping is seen as a
    // hiccup, not a stop.
    static constexpr double kStallGrace = 0.3;
    // How far behind the picture a sound that moves again may be for the
    // picture to stand and wait for it: a pause seen as a hiccup. Further
    // behind, the sound is started anew where the picture stands.
    static constexpr double kWaitForSound = 0.5;
    // The same for a sound started anew: a device may take that long to
    // start a stream (one that wakes, one far away).
    static constexpr double kWaitForNewSound = 2;

    // What the sound output has played: sound frames from the movie's
    // start of the first one queued, and of those queued since, at `rate`.
    struct Sound {
        std::int64_t first = 0;
        std::uint64_t played = 0;
        int rate = 0;
    };

    // A clock standing at `start` at `now`, which moves at `rate`.
    MovieClock(const MediaTime& start, double rate, double now);

    // The time at `now` (never less than the time read before).
    MediaTime at(double now, const Sound& sound);
    // The rate from `now` on (0 stands), with what the sound has played by
    // then; the same rate again changes nothing.
    void setRate(double rate, double now, const Sound& sound);
    // How far the picture is ahead of the sound it follows: more than
    // kWaitForSound once a sound came back that far behind, else 0.
    double lead() const { return _onSound ? _offset : 0; }
    // The sound was started anew at `now` (a new stream, from its own first
    // frame, nothing played yet): followed from its first movement on, and
    // waited for until then once the grace is past.
    void soundStartedAnew(double now);

    // The sound's position, in seconds of the movie: `first` plus `played`
    // frames, saturated where their sum passes what 64 bits hold.
    static double soundSeconds(const Sound& sound);

private:
    double advance(double now, const Sound& sound);

    double _rate;
    double _at;         // the time last read, in seconds of the movie
    double _boundFrom;  // the real clock's bound: _boundFrom at _boundSince, moving at _rate
    double _boundSince;
    // Following the sound: its position plus _offset (the picture's lead
    // over it, when it came back behind). Else on the real clock from
    // _realFrom at _realSince.
    bool _onSound = true;
    double _waitFor = kWaitForSound;  // how far behind a sound that moves again is waited for
    double _offset = 0;
    double _realFrom = 0, _realSince = 0;
    // The sound frames played at the last reading, and when they last moved.
    std::uint64_t _played = 0;
    double _movedAt;
};

}  // namespace platform
