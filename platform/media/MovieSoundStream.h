// The sound of a movie from outside, played as it comes: a stream on the
// program's sound output (AudioOutput.h) to which chunks of samples are
// queued as the decoding child hands them over. What the output has played
// of it says where the sound stands, which its movie compares with the
// picture and starts anew where the picture stands when the two part
// (SoundInStep.h): the picture never waits for it.
//
//   auto stream = platform::MovieSoundStream::make(platform::MovieSoundStream::outputFormat());
//   stream->queue(samples, count);          // any thread
//   stream->play(1.0);                      // from the first sample queued
//   double heard = stream->framesPlayed() / double(format.rate);
//
// A stream that has played all it was given stops and waits (the clock
// stands still with it) and goes on from there once more comes, while it is
// meant to play. framesPlayed() counts only what a device played: while the
// device is lost, or stands still, it stands still too, and once another
// device opens the stream goes on from the first frame not heard.
//
// Every member but waitForOutput() returns at once, on any thread: the sound library is called
// by the output's sound thread, and the stream asks it only for what that
// thread last published. Destroying a stream lets go of its sound (the
// sound thread stops and deletes it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/media/AudioOutput.h"

namespace platform {

class MovieSoundStream {
public:
    struct Format {
        int rate = 0;  // sound frames a second; 0: no output
        int channels = 0;
    };
    // What the output takes: its own rate, two channels of 16-bit samples.
    static Format outputFormat();
    // A stream of `format` on the output, or null without one.
    static std::unique_ptr<MovieSoundStream> make(const Format& format);
    ~MovieSoundStream();
    MovieSoundStream(const MovieSoundStream&) = delete;
    MovieSoundStream& operator=(const MovieSoundStream&) = delete;

    const Format& format() const { return _format; }

    // Queues `count` interleaved samples (a whole number of sound frames).
    void queue(const std::int16_t* samples, std::size_t count);
    // Plays at `rate` (the pitch follows), from where it stands.
    void play(double rate);

    // Sound frames a device has played, and those queued in all.
    std::uint64_t framesPlayed() const;
    std::uint64_t framesQueued() const { return _total.load(std::memory_order_acquire); }
    // Whether it is meant to play and has something left to play.
    bool isSounding() const;
    // Waits while the output opens (AudioOutput::waitUntilOpen()): for the
    // player's own thread, before its picture starts. False when it did not
    // open.
    bool waitForOutput() const { return _output.waitUntilOpen(); }

private:
    MovieSoundStream(AudioOutput& output, const Format& format, SoundSourceID source)
        : _output(output), _format(format), _source(source) {}

    AudioOutput& _output;
    const Format _format;
    const SoundSourceID _source;
    std::atomic<std::uint64_t> _total{0};
    std::atomic<bool> _playing{false};
};

}  // namespace platform
