/*
 * Keeps one mutex-guarded record of the session's settings and derives the audio route from it on
 * demand, so no stored route can go stale. A setter that may alter the route takes a snapshot
 * under the lock, makes its change, releases the lock and passes the snapshot on for comparison.
 * If the routes differ, a block on the main queue calls the listeners. Interruptions reach their
 * own listeners in the same way, after a notification posted on the calling thread. Callbacks run
 * with the mutex free, so they can call back into the session.
 */
#include "platform/media/AudioSession.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioRecorder.h"

namespace platform {

namespace {

SharedInstance<AudioSession> gShared;  // the session is thread-safe

// Turns ports into an array of dictionaries in the same order; no ports give an empty array.
Value portList(const std::vector<AudioPort>& ports) {
    Value::Array list;
    for (const AudioPort& p : ports)
        list.push_back(Value::Dictionary{{kAudioRoutePortTypeKey, p.type}, {kAudioRoutePortNameKey, p.name}});
    return list;
}

}  // namespace

// Held by shared pointer, so a delivery round can keep an entry alive after its removal and
// recognise it by its address.
struct AudioSession::Listener {
    ObserverToken token;
    RouteChangeListener callback;
};

const char* audioSessionCategoryName(AudioSessionCategory category) {
    switch (category) {
        case AudioSessionCategory::Ambient: return "Ambient";
        case AudioSessionCategory::SoloAmbient: return "SoloAmbient";
        case AudioSessionCategory::Playback: return "Playback";
        case AudioSessionCategory::Record: return "Record";
        case AudioSessionCategory::PlayAndRecord: return "PlayAndRecord";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

bool AudioRoute::hasOutput(const std::string& type) const {
    return std::any_of(outputs.begin(), outputs.end(), [&](const AudioPort& p) { return p.type == type; });
}

AudioSession* AudioSession::sharedInstance() { return gShared.get(); }

void AudioSession::resetSharedInstance() { gShared.purge(); }

AudioSessionCategory AudioSession::category() const {
    std::lock_guard lock(_mutex);
    return _category;
}

// The route can stay the same across a category change: PlayAndRecord overridden to the speaker
// and then Playback both give the speaker, so no listener is called. Without the override the
// output goes from receiver to speaker, and they are.
void AudioSession::setCategory(AudioSessionCategory category) {
    AudioRoute previous;
    {
        std::lock_guard lock(_mutex);
        if (category == _category) return;
        // Must come before the two assignments, or the old route is lost.
        previous = routeLocked();
        _category = category;
        // Together with the category check in overrideOutputAudioPort, this keeps the override at
        // None outside PlayAndRecord.
        _override = AudioPortOverride::None;
    }
    log("AudioSession: category %s", audioSessionCategoryName(category));
    routeMayHaveChanged(previous, AudioRouteChangeReason::CategoryChange);
}

bool AudioSession::mixesWithOthers() const {
    std::lock_guard lock(_mutex);
    return _mixWithOthers;
}

void AudioSession::setMixWithOthers(bool mix) {
    std::lock_guard lock(_mutex);
    _mixWithOthers = mix;
}

bool AudioSession::isActive() const {
    std::lock_guard lock(_mutex);
    return _active;
}

bool AudioSession::setActive(bool active) {
    {
        std::lock_guard lock(_mutex);
        // Tested before the comparison with the current state, so activating an already active
        // session is refused too and uses up one refusal. Deactivation is never refused. After
        // refuseActivations(2), two setActive(true) calls return false and the third goes through.
        if (active && _refusedActivations > 0) {
            --_refusedActivations;
            return false;
        }
        if (active == _active) return true;
        _active = active;
    }
    log("AudioSession: %s", active ? "active" : "inactive");
    return true;
}

bool AudioSession::isOtherAudioPlaying() const {
    std::lock_guard lock(_mutex);
    return _otherAudioPlaying;
}

void AudioSession::setOtherAudioPlaying(bool playing) {
    std::lock_guard lock(_mutex);
    _otherAudioPlaying = playing;
}

void AudioSession::refuseActivations(int count) {
    std::lock_guard lock(_mutex);
    // Replaces what is left of an earlier count rather than adding to it; zero or less refuses
    // nothing.
    _refusedActivations = count;
}

// Takes no lock on _mutex, which lets routeLocked call it while the mutex is held.
bool AudioSession::isInputAvailable() const { return AudioInput::currentSource() != AudioInput::Source::Silence; }

AudioRoute AudioSession::currentRoute() const {
    std::lock_guard lock(_mutex);
    return routeLocked();
}

// The caller must hold _mutex. It is not recursive, so calling currentRoute from here or from a
// locked section would deadlock.
AudioRoute AudioSession::routeLocked() const {
    AudioRoute route;
    if (isInputAvailable()) route.inputs.push_back({kAudioPortBuiltInMic, "Built-In Microphone"});
    if (_category == AudioSessionCategory::PlayAndRecord && _override != AudioPortOverride::Speaker)
        route.outputs.push_back({kAudioPortBuiltInReceiver, "Receiver"});
    else
        route.outputs.push_back({kAudioPortBuiltInSpeaker, "Speaker"});
    return route;
}

Value AudioSession::routeDescription() const {
    AudioRoute route = currentRoute();
    return Value::Dictionary{{kAudioRouteInputsKey, portList(route.inputs)},
                             {kAudioRouteOutputsKey, portList(route.outputs)}};
}

AudioPortOverride AudioSession::outputOverride() const {
    std::lock_guard lock(_mutex);
    return _override;
}

bool AudioSession::overrideOutputAudioPort(AudioPortOverride portOverride) {
    AudioRoute previous;
    {
        std::lock_guard lock(_mutex);
        if (_category != AudioSessionCategory::PlayAndRecord) {
            log("AudioSession: the output can be overridden only while playing and recording");
            return false;
        }
        // Setting the same override again succeeds without a log line or a notification.
        if (portOverride == _override) return true;
        previous = routeLocked();
        _override = portOverride;
    }
    log("AudioSession: output %s",
        portOverride == AudioPortOverride::Speaker ? "overridden to the speaker" : "not overridden");
    routeMayHaveChanged(previous, AudioRouteChangeReason::Override);
    return true;
}

float AudioSession::outputVolume() const {
    std::lock_guard lock(_mutex);
    return _outputVolume;
}

void AudioSession::setOutputVolume(float volume) {
    // NaN needs its own case because clamp's comparisons are all false for it and would let it
    // through. Otherwise 1.5 becomes 1 and -0.2 becomes 0.
    volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    {
        std::lock_guard lock(_mutex);
        _outputVolume = volume;
    }
    AudioOutput::shared().setMasterGain(volume);
}

ObserverToken AudioSession::addRouteChangeListener(RouteChangeListener listener) {
    auto entry = std::make_shared<Listener>();
    entry->token = ObserverToken::create();
    entry->callback = std::move(listener);
    // Copied before the entry is moved into the list, since the moved-from pointer is null.
    ObserverToken token = entry->token;
    std::lock_guard lock(_mutex);
    _listeners.push_back(std::move(entry));
    return token;
}

void AudioSession::removeRouteChangeListener(const ObserverToken& token) {
    std::lock_guard lock(_mutex);
    // An unknown or already removed token matches nothing and leaves the list as it was.
    std::erase_if(_listeners, [&](const auto& l) { return l->token == token; });
}

std::size_t AudioSession::routeChangeListenerCount() const {
    std::lock_guard lock(_mutex);
    return _listeners.size();
}

// Call with _mutex released, because currentRoute locks it.
void AudioSession::routeMayHaveChanged(const AudioRoute& previous, AudioRouteChangeReason reason) {
    if (currentRoute() == previous) return;
    // The queued block holds a reference, so the session outlives the call until the block has
    // run.
    Ref<AudioSession> self(this);
    DispatchQueue::main()->async([self, previous, reason] {
        std::vector<std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard lock(self->_mutex);
            // Copied when the block runs, not when the route changed: a listener added in between
            // is called, while one added by a callback waits for the next change. The copy also
            // keeps the loop valid when callbacks edit the list.
            listeners = self->_listeners;
        }
        for (const auto& l : listeners) {
            // A listener removed by an earlier one in this round is skipped.
            bool registered;
            {
                std::lock_guard lock(self->_mutex);
                registered = std::find(self->_listeners.begin(), self->_listeners.end(), l) != self->_listeners.end();
            }
            if (registered) l->callback(reason, previous);
        }
    });
}

ObserverToken AudioSession::addInterruptionListener(InterruptionListener listener) {
    ObserverToken token = ObserverToken::create();
    std::lock_guard lock(_mutex);
    // The callable sits behind a shared pointer, so a listener that removes itself while running
    // is not destroyed under its own call.
    _interruptionListeners.emplace_back(token, std::make_shared<InterruptionListener>(std::move(listener)));
    return token;
}

void AudioSession::removeInterruptionListener(const ObserverToken& token) {
    std::lock_guard lock(_mutex);
    std::erase_if(_interruptionListeners, [&](const auto& l) { return l.first == token; });
}

void AudioSession::interrupt(AudioSessionInterruption phase) {
    // Done first, so observers of the notification already find the session inactive. The end of
    // an interruption does not reactivate it; that takes another setActive(true).
    if (phase == AudioSessionInterruption::Began) setActive(false);
    NotificationCenter::defaultCenter()->postNotification(
        kAudioSessionInterruptionNotification, this,
        Value::Dictionary{
            {kAudioSessionInterruptionTypeKey, phase == AudioSessionInterruption::Began ? "began" : "ended"}});
    Ref<AudioSession> self(this);
    DispatchQueue::main()->async([self, phase] {
        std::vector<std::pair<ObserverToken, std::shared_ptr<InterruptionListener>>> listeners;
        {
            std::lock_guard lock(self->_mutex);
            listeners = self->_interruptionListeners;
        }
        for (const auto& entry : listeners) {
            const ObserverToken& token = entry.first;
            // A listener removed by an earlier one in this round is not called.
            bool live;
            {
                std::lock_guard lock(self->_mutex);
                // Looks the token up afresh before each call, under a lock released before the
                // callback runs.
                live = std::any_of(self->_interruptionListeners.begin(), self->_interruptionListeners.end(),
                                   [&](const auto& l) { return l.first == token; });
            }
            if (live) (*entry.second)(phase);
        }
    });
}

}  // namespace platform
