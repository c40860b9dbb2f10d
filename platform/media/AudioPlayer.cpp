/*
 * Plays one decoded sound through the shared audio output while keeping its own clock, so
 * position, passes and the end of a play are worked out even when nothing can be heard. While
 * playing, the current place is _position plus the run-loop time since _anchor; a change to a
 * running play first folds that time in through advanceClock, then restarts the output and plans a
 * new end timer. The timer leads through endReached to finish, which resets the state and tells
 * the delegate. State is guarded by _mutex, which has to be recursive because play holds it while
 * calling prepareToPlay.
 */
#include "platform/media/AudioPlayer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/media/AudioOutput.h"

namespace platform {

namespace {

// Up to this many passes are queued on the source one after the other, so
// the output itself stops after the last one. Longer runs (and for ever) loop
// the source, and the end timer stops it.
constexpr long kMaxQueuedPasses = 64;
// How long the end of a play may wait for the output to drain what it has
// already been given, and how often it looks.
constexpr double kDrainGrace = 0.25;
constexpr double kDrainPoll = 0.005;

}  // namespace

AudioPlayer* AudioPlayer::audioPlayerWithContentsOfFile(const std::string& path, std::optional<Error>* error) {
    return makeAutoreleased<AudioPlayer>(
        [&](AudioPlayer& player) { return player.initWithContentsOfFile(path, error); });
}

bool AudioPlayer::initWithContentsOfFile(const std::string& path, std::optional<Error>* error) {
    Result<PCMBuffer> pcm = readAudioFile(path, {});
    if (!pcm) {
        log("AudioPlayer: %s", pcm.error().localizedDescription().c_str());
        if (error) *error = pcm.error();
        return false;
    }
    Lock lock(_mutex);
    _path = path;
    _pcm = std::move(*pcm);
    // A missing output or a refused buffer does not fail the load: _buffer stays unset, no source
    // is ever made, and play runs on the clock alone.
    if (AudioOutput& output = AudioOutput::shared(); output.isAvailable()) {
        _buffer = output.makeBuffer(SoundData::of(_pcm));
        if (!_buffer) log("AudioPlayer: the output cannot play %s; it is timed but not heard", path.c_str());
    }
    return true;
}

// The source goes before the buffer, since startOutput may have attached that buffer to it.
AudioPlayer::~AudioPlayer() {
    cancelEnd();
    releaseOutput();
    if (_buffer) AudioOutput::shared().deleteBuffer(_buffer);
}

AudioPlayerDelegate* AudioPlayer::delegate() const {
    Lock lock(_mutex);
    return _delegate;
}

void AudioPlayer::setDelegate(AudioPlayerDelegate* delegate) {
    Lock lock(_mutex);
    _delegate = delegate;
}

bool AudioPlayer::prepareToPlay() {
    Lock lock(_mutex);
    if (_pcm.samples.empty()) return false;
    if (_buffer && !_source) _source = AudioOutput::shared().makeSource();
    return true;
}

bool AudioPlayer::play() {
    Lock lock(_mutex);
    if (_playing) return true;
    if (!prepareToPlay()) return false;
    // A position left at the very end, by a seek or a stop there, starts again from the beginning.
    if (_position >= duration()) _position = 0;
    _playing = true;
    _anchor = RunLoop::now();
    startOutput();
    planEnd(_anchor);
    return true;
}

void AudioPlayer::pause() {
    Lock lock(_mutex);
    if (!_playing) return;
    // Has to run while _anchor still marks the running stretch; _position and _passesDone then
    // hold the place where the next play resumes.
    advanceClock(RunLoop::now());
    _playing = false;
    cancelEnd();
    if (_source) AudioOutput::shared().pause(_source);
}

// Unlike pause, this forgets the finished passes and gives up the source, yet keeps _position, so
// a later play starts there with the full loop count.
void AudioPlayer::stop() {
    Lock lock(_mutex);
    if (_playing) advanceClock(RunLoop::now());
    _playing = false;
    _passesDone = 0;
    cancelEnd();
    releaseOutput();
}

bool AudioPlayer::isPlaying() const {
    Lock lock(_mutex);
    return _playing;
}

float AudioPlayer::volume() const {
    Lock lock(_mutex);
    return _volume;
}

void AudioPlayer::setVolume(float volume) {
    Lock lock(_mutex);
    // NaN is tested first because it fails both comparisons and would otherwise come through the
    // clamp unchanged.
    _volume = std::isnan(volume) ? 0.0f : (volume < 0 ? 0.0f : (volume > 1 ? 1.0f : volume));
    if (_source) AudioOutput::shared().setGain(_source, _volume);
}

int AudioPlayer::numberOfLoops() const {
    Lock lock(_mutex);
    return _numberOfLoops;
}

void AudioPlayer::setNumberOfLoops(int loops) {
    Lock lock(_mutex);
    // Every negative count becomes -1, so going from one negative value to another returns below
    // without restarting the output.
    if (loops < 0) loops = -1;
    if (loops == _numberOfLoops) return;
    if (!_playing) {
        _numberOfLoops = loops;
        return;
    }
    // Re-plan the rest of the play from where it stands, counted with the
    // passes in force until now: fewer passes finish the one under way.
    const double now = RunLoop::now();
    advanceClock(now);
    _numberOfLoops = loops;
    startOutput();
    planEnd(now);
}

// Does the same sum as advanceClock but stores nothing, so reading the time leaves the clock as it
// was.
double AudioPlayer::currentTime() const {
    Lock lock(_mutex);
    if (!_playing) return _position;
    const double d = duration();
    const double total = _position + (RunLoop::now() - _anchor);
    const long passes = static_cast<long>(std::floor(total / d));
    // Between the last pass's end and the end timer, the sound stands at its end.
    if (_numberOfLoops >= 0 && _passesDone + passes > _numberOfLoops) return d;
    return total - static_cast<double>(passes) * d;
}

void AudioPlayer::setCurrentTime(double seconds) {
    Lock lock(_mutex);
    const double d = duration();
    seconds = std::isnan(seconds) ? 0 : (seconds < 0 ? 0 : (seconds > d ? d : seconds));
    if (!_playing) {
        _position = seconds;
        return;
    }
    const double now = RunLoop::now();
    // Banks the passes completed so far before the position is overwritten; the seek then moves
    // only within the current pass.
    advanceClock(now);
    _position = seconds;
    startOutput();
    planEnd(now);
}

std::string AudioPlayer::description() const { return format("<AudioPlayer %s, %.3f s>", _path.c_str(), duration()); }

// Folds the time since _anchor into _passesDone and _position. With a 10 s sound at position 3 and
// 25 s elapsed, the total is 28: two passes are added and the position becomes 8. Past the last
// allowed pass it holds at the end of that pass. Needs a nonzero duration, which play ensures by
// refusing empty samples.
void AudioPlayer::advanceClock(double now) {
    const double d = duration();
    const double total = _position + (now - _anchor);
    const long passes = static_cast<long>(std::floor(total / d));
    _passesDone += passes;
    _position = total - static_cast<double>(passes) * d;
    if (_numberOfLoops >= 0 && _passesDone > _numberOfLoops) {
        _passesDone = _numberOfLoops;
        _position = d;
    }
    _anchor = now;
}

// Counts the pass under way, so a fresh play with 0 loops gives 1; -1 means for ever. The floor of
// 1 lets a lowered loop count finish the current pass.
long AudioPlayer::remainingPasses() const {
    if (_numberOfLoops < 0) return -1;
    const long left = static_cast<long>(_numberOfLoops) + 1 - _passesDone;
    return left < 1 ? 1 : left;
}

void AudioPlayer::startOutput() {
    if (!_source) return;
    AudioOutput& output = AudioOutput::shared();
    const long remaining = remainingPasses();
    _loopingSource = remaining < 0 || remaining > kMaxQueuedPasses;
    SourceSettings settings = output.settings(_source);
    settings.looping = _loopingSource;
    settings.gain = _volume;
    output.setSettings(_source, settings);
    // A looping source gets the buffer once and repeats it; otherwise it is queued once per
    // remaining pass. From a fresh start, 63 loops queue 64 passes, while 64 loops make the source
    // loop.
    output.setBuffer(_source, _buffer, _loopingSource ? 1 : static_cast<int>(remaining));
    output.play(_source, static_cast<std::int64_t>(
                             std::min<double>(_position * _pcm.sampleRate, static_cast<double>(_pcm.frameCount()))));
}

void AudioPlayer::releaseOutput() {
    if (!_source) return;
    AudioOutput::shared().deleteSource(_source);
    _source = 0;
}

// Sets the end from the clock, not the output: two passes left of a 10 s sound at position 4 end
// 16 s from now. Endless play gets no timer.
void AudioPlayer::planEnd(double now) {
    cancelEnd();
    _drainDeadline = 0;
    const long remaining = remainingPasses();
    if (remaining > 0) scheduleEnd(now + static_cast<double>(remaining) * duration() - _position);
}

void AudioPlayer::scheduleEnd(double fireDate) {
    cancelEnd();
    // The timer holds the player only weakly, so a pending end does not keep it alive.
    WeakRef<AudioPlayer> weak(this);
    Timer* timer = Timer::timer(fireDate - RunLoop::now(), false, [weak](Timer* fired) {
        if (Ref<AudioPlayer> player = weak.lock()) {
            {
                // The lock is dropped again before endReached; held across that call, it would
                // still be held when finish calls the delegate.
                Lock lock(player->_mutex);
                // A timer replaced while it was firing on the main thread.
                if (player->_endTimer.get() != fired) return;
            }
            player->endReached();
        }
    });
    _endTimer = timer;
    RunLoop::main()->addTimer(timer);
}

void AudioPlayer::cancelEnd() {
    if (Ref<Timer> timer = std::move(_endTimer)) timer->invalidate();
}

void AudioPlayer::endReached() {
    {
        Lock lock(_mutex);
        if (!_playing) return;
        const double now = RunLoop::now();
        // Only a queued source stops by itself and is worth waiting for; a looping one would go on
        // until finish stops it.
        if (_source && !_loopingSource) {
            if (_drainDeadline == 0) _drainDeadline = now + kDrainGrace;
            if (AudioOutput::shared().isPlaying(_source) && now < _drainDeadline) {
                // Uses scheduleEnd directly because planEnd would clear _drainDeadline and so
                // extend the wait at every poll.
                scheduleEnd(now + kDrainPoll);
                return;
            }
        }
        _drainDeadline = 0;
    }
    finish();
}

void AudioPlayer::finish() {
    // The delegate may drop the last other reference to the player during the callback.
    Ref<AudioPlayer> keep(this);
    AudioPlayerDelegate* delegate = nullptr;
    {
        Lock lock(_mutex);
        _playing = false;
        _position = 0;
        _passesDone = 0;
        cancelEnd();
        // The source is stopped but kept, so the next play can use it again.
        if (_source) AudioOutput::shared().stop(_source);
        delegate = _delegate;
    }
    // Called after the lock is released and the state reset, so the delegate can call play at once
    // to start over.
    if (delegate) delegate->audioPlayerDidFinishPlaying(this, true);
}

}  // namespace platform
