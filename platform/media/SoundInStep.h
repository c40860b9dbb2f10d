// Whether a movie's sound is in step with its picture (OutsideMovie.h). The
// picture leads: it shows what the player's clock says, and never stands
// for its sound. The sound follows, and is brought back to the picture when
// it falls out of step, never the other way round:
//
//   fresh reading ... the sound is compared with the picture only when its
//                     frames played moved since the reading before: a count
//                     that stands says nothing of where a device is, as the
//                     thread that publishes it may be held while the device
//                     plays on
//   out of step ..... further than kOutOfStep of the time heard from the
//                     picture, either way (kOutOfStep times the picture's
//                     rate of the movie's time: what is seen and heard
//                     apart is time as it passes, whatever the pace),
//                     on every fresh reading for kOutOfStepFor: the sound is
//                     to be started anew where the picture stands
//                     (outOfStep()), what is late dropped, a sound early
//                     made to wait
//   started anew .... a new stream (soundStartedAnew()) is left to settle
//                     before it is compared; a sound that keeps falling out
//                     of step is started anew less and less often, from
//                     kFirstRestartAfter doubling to kMostRestartAfter
//
//   platform::SoundInStep inStep(platform::RunLoop::now());
//   if (inStep.outOfStep(platform::RunLoop::now(), shown.seconds(), 1.0, {first, stream->framesPlayed(), 44100}))
//       ... start the sound anew at `shown`, then inStep.soundStartedAnew(platform::RunLoop::now());
//
// Nobody waits: the sound's reading is the output's last published count.
// Pure: every input is an argument (the time now, in seconds of one
// monotonic clock, where the picture stands and what the sound has played),
// so the same readings always give the same answers.
#pragma once

#include <cstdint>

namespace platform {

class SoundInStep {
public:
    // How far the sound may stray from its picture, either way, before it
    // is started anew where the picture stands: further than lips and
    // voice are seen to part. In seconds as they pass: played at a rate,
    // that many times as much of the movie's time.
    static constexpr double kOutOfStep = 0.15;
    // How long the sound must read out of step before it is started anew:
    // a reading published just before its thread was held, read late, is
    // put right by the next one.
    static constexpr double kOutOfStepFor = 0.25;
    // How long a new stream is left to settle (a device's start) before it
    // is compared, and so the least time between two starts anew, doubling
    // while the sound keeps falling out of step soon after each.
    static constexpr double kFirstRestartAfter = 1.0;
    static constexpr double kMostRestartAfter = 8.0;

    // What the sound output has played: sound frames from the movie's start
    // of the first one queued, and of those queued since, at `rate`.
    struct Sound {
        std::int64_t first = 0;
        std::uint64_t played = 0;
        int rate = 0;
    };

    explicit SoundInStep(double now) : _settledAt(now) {}

    // Whether the sound, read at `now` while the picture stands at
    // `picture` seconds of the movie and moves at `rate`, is to be started
    // anew where the picture stands (see the header). A sound with no rate
    // is not compared, nor anything while the picture stands (rate 0).
    bool outOfStep(double now, double picture, double rate, const Sound& sound);
    // The sound was started anew at `now`: compared again once it settled.
    void soundStartedAnew(double now);
    // How far the sound stood behind the picture at the last fresh reading
    // (negative: ahead); 0 before one.
    double soundBehind() const { return _behind; }

    // The sound's position, in seconds of the movie: `first` plus `played`
    // frames, saturated where their sum passes what 64 bits hold.
    static double soundSeconds(const Sound& sound);

private:
    std::uint64_t _played = 0;
    bool _readOnce = false;  // _played holds a reading
    double _rate = 0;        // the picture's, at that reading
    double _behind = 0;
    double _outSince = -1;  // out of step on every fresh reading since then (-1: in step)
    double _settledAt;      // compared from then on
    double _restartAfter = kFirstRestartAfter;
    double _startedAnewAt = -1;  // the last start anew
};

}  // namespace platform
