// The sound of a movie from outside, played as it comes: a streaming source
// on the program's sound output (AudioOutput.h) to which chunks of samples
// are queued as the decoding child hands them over, each in a buffer of its
// own, the buffers played taken back for the next chunks. The output's count
// of what it has played is the movie's sound clock, which its picture
// follows (Player.h), so that the two never drift.
//
//   auto stream = platform::MovieSoundStream::make(platform::MovieSoundStream::outputFormat());
//   stream->queue(samples, count);          // any thread
//   stream->play(1.0);                      // from the first sample queued
//   double heard = stream->framesPlayed() / double(format.rate);
//
// A source that has played all it was given stops and waits (the clock
// stands still with it) and goes on from there once more comes, while it is
// meant to play. Every call into the sound library is made inside a
// SoundCall (SoundLibrary.h), under the stream's own lock; none waits for
// anything else. A stream ends its source at once when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class MovieSoundStream {
public:
    struct Format {
        int rate = 0;  // sound frames a second; 0: no output
        int channels = 0;
    };
    // What the output takes: its own rate, two channels of 16-bit samples.
    static Format outputFormat();
    // A stream of `format` on the output, or null without one (or without a
    // source free).
    static std::unique_ptr<MovieSoundStream> make(const Format& format);
    ~MovieSoundStream();
    MovieSoundStream(const MovieSoundStream&) = delete;
    MovieSoundStream& operator=(const MovieSoundStream&) = delete;

    const Format& format() const { return _format; }

    // Queues `count` interleaved samples (a whole number of sound frames).
    void queue(const std::int16_t* samples, std::size_t count);
    // Plays at `rate` (the pitch follows), from where it stands.
    void play(double rate);

    // Sound frames the output has played, and those queued in all.
    std::uint64_t framesPlayed() const;
    std::uint64_t framesQueued() const;
    // Whether it is meant to play and has something left to play.
    bool isSounding() const;

private:
    MovieSoundStream() = default;
    // Takes back the buffers played; the lock is held.
    void takeBackPlayed() const;
    // Plays again a source that ran dry while meant to play; lock held.
    void resume() const;

    Format _format;
    mutable std::mutex _mutex;
    unsigned _source = 0;
    // Buffers queued on the source, oldest first, with their sound frames;
    // and those played, free for the next chunks.
    mutable std::vector<std::pair<unsigned, std::uint64_t>> _queued;
    mutable std::vector<unsigned> _free;
    mutable std::uint64_t _played = 0;  // frames of the buffers taken back
    std::uint64_t _total = 0;
    bool _playing = false;
    double _rate = 1;
};

}  // namespace platform
