// Plays one sound file from memory: the whole file is decoded when the player
// is made, and played through the shared sound output (AudioOutput.h) with
// volume, pause and resume, seeking, and a number of extra passes.
//
//   std::optional<platform::Error> error;
//   platform::Ref<platform::AudioPlayer> player = platform::AudioPlayer::audioPlayerWithContentsOfFile(path, &error);
//   player->setDelegate(this);          // audioPlayerDidFinishPlaying(...) on the main thread
//   player->setNumberOfLoops(1);        // plays twice; -1 repeats until stopped
//   player->play();
//
// Timing. The player keeps its own clock on the run loop's monotonic time:
// where the sound is, how many passes are done, when the last one ends. A
// one-shot timer on the main run loop fires at that end; it then waits for
// the output source to drain what it was given (normally a few milliseconds,
// never more than a quarter second), so that the tail is heard, and calls the
// delegate. With no sound output at all the same timer
// ends the play. Looping forever has no end, and stop() never calls the
// delegate.
//
// Calls may come from any thread (a sound started in the background); the
// delegate is always called on the main thread. None waits for the sound:
// the output's sound thread plays it (AudioOutput.h), and the end's wait
// for the source to drain asks what that thread last saw.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioOutput.h"

namespace platform {

class AudioPlayer;

class AudioPlayerDelegate {
public:
    virtual ~AudioPlayerDelegate() = default;
    // The last pass ended by itself (not through stop()).
    virtual void audioPlayerDidFinishPlaying(AudioPlayer* player, bool successfully) {
        (void)player, (void)successfully;
    }
};

class AudioPlayer : public Object {
public:
    // Autoreleased; null (with the reason in `error` when given) when the
    // file cannot be decoded.
    static AudioPlayer* audioPlayerWithContentsOfFile(const std::string& path, std::optional<Error>* error = nullptr);
    AudioPlayer() = default;
    bool initWithContentsOfFile(const std::string& path, std::optional<Error>* error = nullptr);

    // Not retained.
    AudioPlayerDelegate* delegate() const;
    void setDelegate(AudioPlayerDelegate* delegate);

    // Makes the output source ready, so that play() starts at once. Also
    // done by play(). False when the player holds no sound.
    bool prepareToPlay();
    // Starts, or resumes where pause() left off. True when playing.
    bool play();
    // Stops where it is; play() resumes from there.
    void pause();
    // Stops and lets go of the output source. The position stays (set
    // currentTime to 0 to start over); the delegate is not called.
    void stop();
    bool isPlaying() const;

    // 0 to 1; values outside are clamped.
    float volume() const;
    void setVolume(float volume);

    // Extra passes after the first: 0 plays once, 1 twice, any negative
    // number repeats until stopped. May change while playing.
    int numberOfLoops() const;
    void setNumberOfLoops(int loops);

    // Seconds.
    double duration() const { return _pcm.duration(); }
    // The position within the current pass; 0 after a play has finished.
    double currentTime() const;
    // Moves the position (clamped to the sound) and keeps playing from
    // there when playing.
    void setCurrentTime(double seconds);

    int numberOfChannels() const { return _pcm.channels; }
    const std::string& path() const { return _path; }
    std::string description() const override;

protected:
    ~AudioPlayer() override;

private:
    using Lock = std::unique_lock<std::recursive_mutex>;
    // The position and passes done as of now, while playing (lock held).
    void advanceClock(double now);
    // Points the output source at the remaining passes and starts it.
    void startOutput();
    void releaseOutput();
    // Schedules the end of the play as seen from `now` (none for ever).
    void planEnd(double now);
    void scheduleEnd(double fireDate);
    void cancelEnd();
    // The end timer fired: finish, or wait a little for the source to drain.
    void endReached();
    void finish();
    // Passes still to start, counting the current one; negative for ever.
    long remainingPasses() const;

    mutable std::recursive_mutex _mutex;
    std::string _path;
    PCMBuffer _pcm;
    AudioPlayerDelegate* _delegate = nullptr;
    float _volume = 1.0f;
    int _numberOfLoops = 0;
    bool _playing = false;
    // Clock: `_position` seconds into pass number `_passesDone` (0-based) at
    // the run-loop time `_anchor` (only meaningful while playing).
    double _position = 0;
    long _passesDone = 0;
    double _anchor = 0;
    double _drainDeadline = 0;
    // Output objects (0 when not prepared or when there is no output).
    SoundBufferID _buffer = 0;
    SoundSourceID _source = 0;
    bool _loopingSource = false;
    Ref<Timer> _endTimer;
};

}  // namespace platform
