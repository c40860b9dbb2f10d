// The sound track of a movie item, played with its pictures. The whole track
// is decoded when the item loads (clips are short) and handed to the sound
// output (AudioOutput.h) as one buffer; the player then keeps it in step
// with the movie clock at every display frame:
//
//   movie playing forwards at rate r ... the sound plays from the movie's
//                                        time, r times as fast (and pitched
//                                        accordingly)
//   paused, or playing backwards ....... silent
//   out of step by more than kMaxDrift . moved back to the movie's time
//
// The movie clock is the display's (Player.h), which headless is virtual and
// may run faster or slower than the output's real time; the drift rule then
// re-anchors the sound, so what is heard never strays from the picture. With
// no sound output the track keeps its state and plays nothing. Nothing here
// waits for the sound: the output's sound thread plays it, and position()
// is where that thread last saw it (or where it was put, until it has).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioOutput.h"

namespace platform {

class MovieSoundTrack {
public:
    // Seconds the sound may lag or lead the movie before it is moved.
    static constexpr double kMaxDrift = 0.08;

    // The decoded sound track of the movie file at `path`, or the error
    // (kAudioErrorDomain) when it cannot be decoded.
    static Result<std::unique_ptr<MovieSoundTrack>> open(const std::string& path);
    ~MovieSoundTrack();
    MovieSoundTrack(const MovieSoundTrack&) = delete;
    MovieSoundTrack& operator=(const MovieSoundTrack&) = delete;

    double duration() const { return _pcm.duration(); }

    // The movie is at `seconds`, moving at `rate`: starts, moves, re-pitches
    // or silences the sound to match (see the table above).
    void follow(double seconds, double rate);
    // Silences the sound (the item left its player).
    void stop();

    bool isPlaying() const { return _playing; }
    // Where the sound stands now, in seconds of the track.
    double position() const;
    // How many times the sound was (re)started at the movie's time: once per
    // start, seek or rate change, and once per drift correction.
    unsigned starts() const { return _starts; }
    // Whether the sound reaches the output (false with no output at all).
    bool isAudible() const { return _source != 0; }

private:
    MovieSoundTrack() = default;
    void startAt(double seconds, double rate);

    PCMBuffer _pcm;
    SoundBufferID _buffer = 0;  // 0 without an output
    SoundSourceID _source = 0;
    bool _playing = false;
    double _rate = 0;
    // Without an output, the position the track was last put at.
    double _startedAt = 0;
    unsigned _starts = 0;
};

}  // namespace platform
