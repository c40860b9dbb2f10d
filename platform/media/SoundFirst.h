// How a playing movie's decoding child (OutsideMovie.h) is asked for its
// sound beside its pictures: the sound first, whatever the pictures cost.
// A picture's answer may take long (a large movie on a busy machine), a
// sound's takes little, and the output plays on meanwhile; so
//
//   ahead ........ the sound kept queued ahead of the output: kAhead, or
//                  three picture answers' worth when they cost more, up to
//                  kAheadMost (at rates above 1, as many times more)
//   urgent ....... a sound that a picture answer (half as long again, for
//                  a busy machine) would let run dry is asked for alone,
//                  in an answer of its own, before the next picture; never
//                  twice in a row: the answer after it brings a picture
//                  (with the sound it wants), whatever the stream holds by
//                  then, so that a sound that comes short (its late part
//                  left out, a stream that plays faster than it is fed)
//                  never holds the pictures back
//   frames ....... an answer brings the sound that fills what is kept
//                  ahead, a chunk at least, kMaxSoundAnswer at most; an
//                  answer of sound alone only what lasts through the
//                  picture answer after it (to the urgent line, and a chunk
//                  more; kAhead at least): a sound's answer costs as much as the sound it
//                  brings, and on a child held to a tenth of a core seconds
//                  of it (a stream started anew, empty) cost a second,
//                  while the picture stands
//
//   platform::SoundFirst first;
//   const bool picture = !first.urgent(ahead, rate);
//   const std::uint32_t frames = picture ? first.frames(ahead, rate, 44100) : first.aloneFrames(ahead, rate, 44100);
//   ... ask, and once answered: picture ? first.pictureTook(seconds) : first.soundAloneTook();
//
// Pure: what was queued and what answers took are its inputs.
#pragma once

#include <cstdint>

namespace platform {

class SoundFirst {
public:
    static constexpr double kAhead = 0.4;
    static constexpr double kAheadMost = 4.0;
    // What a start waits for, and the margin above a picture answer's
    // length under which the sound is urgent.
    static constexpr double kPrime = 0.15;

    // Seconds of sound to keep queued ahead, playing at `rate`.
    double target(double rate) const;
    // Whether more is wanted with `ahead` seconds queued.
    bool wants(double ahead, double rate) const { return ahead < target(rate); }
    // Whether the next answer is to be the sound's alone.
    bool urgent(double ahead, double rate) const;
    // Sound frames to ask for, of `outputRate` a second: 0 when none is
    // wanted.
    std::uint32_t frames(double ahead, double rate, int outputRate) const;
    // The same for an answer of sound alone: what lasts through the picture
    // answer after it, no more.
    std::uint32_t aloneFrames(double ahead, double rate, int outputRate) const;
    // A picture's answer took `seconds`.
    void pictureTook(double seconds);
    // An answer of sound alone, asked for as urgent, came: the next is not.
    void soundAloneTook() { _soundAlone = true; }
    // The longest a picture answer took of late.
    double pictureCost() const { return _pictureCost; }

private:
    // Below this many seconds queued the sound is urgent.
    double urgentLine(double rate) const;

    double _pictureCost = 0;
    bool _soundAlone = false;  // the last answer was sound alone
};

}  // namespace platform
