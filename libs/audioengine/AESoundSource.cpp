/*
 * Turns calls on a sound handle into calls on the engine's output, and passes mute and enabled
 * states on to groups of targets. A call that reaches the output first goes through request(),
 * which locks the weak engine reference, checks that the source is still the engine's, and records
 * the error. Gain goes to the engine instead, since the engine scales it before the output sees
 * it. Two flags stay in the handle: while muted, gain changes are held in _preMuteGain, and while
 * disabled, play() is refused. The group keeps its members alive and forwards a state only when it
 * changes.
 */
#include "audioengine/AESoundSource.h"

#include <algorithm>

#include "audioengine/AESoundEngine.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/SoundRequests.h"

bool AESoundSource::init(ALuint sourceId, int sourceIndex, AESoundEngine* soundEngine) {
    _sourceId = sourceId;
    _sourceIndex = static_cast<unsigned>(sourceIndex);
    _engine = soundEngine;
    enabled_ = true;
    mute_ = false;
    // Starts from the gain the source already has, which may be left from an earlier use, so
    // gain() is right even if mute comes first.
    _preMuteGain = soundEngine ? soundEngine->_sourceGain(sourceIndex) : 1.0f;
    return true;
}

AESoundSource::~AESoundSource() {
    // The engine may already be gone, and then there is no lock on the source to give back.
    if (platform::Ref<AESoundEngine> engine = _engine.lock()) engine->_soundSourcePreRelease(this);
}

// The library's error for a request on this source: AL_INVALID_NAME once
// its engine (and with it the source) has gone, else `refusal`, the value's
// own. The engine when the request is taken, null when it is refused.
platform::Ref<AESoundEngine> AESoundSource::request(ALenum refusal) {
    platform::Ref<AESoundEngine> engine = _engine.lock();
    // The id is compared as well as the index, so a handle whose index now yields another source,
    // or 0 for none, is refused rather than driving the wrong one.
    if (!engine || !engine->output() || engine->sourceIdForIndex(static_cast<int>(_sourceIndex)) != _sourceId) {
        lastError_ = AL_INVALID_NAME;
        return nullptr;
    }
    lastError_ = refusal;
    return refusal == AL_NO_ERROR ? engine : nullptr;
}

// Pitch, pan and looping are what was set (the output keeps them); gain is
// the engine's, which applies its master gain and mute over it. A source
// that is gone reads as the library's zeroed answer.
float AESoundSource::pitch() {
    platform::Ref<AESoundEngine> engine = request();
    // The returned reference keeps the engine, and so the output pointer read from it, in use
    // until the statement ends.
    return engine ? engine->output()->settings(_sourceId).pitch : 0.0f;
}

void AESoundSource::setPitch(float pitch) {
    if (platform::Ref<AESoundEngine> engine = request(platform::sourcePitchRefusal(pitch)))
        engine->output()->setPitch(_sourceId, pitch);
}

float AESoundSource::gain() {
    if (mute_) return _preMuteGain;
    platform::Ref<AESoundEngine> engine = request();
    return engine ? engine->_sourceGain(static_cast<int>(_sourceIndex)) : 0.0f;
}

void AESoundSource::setGain(float gain) {
    if (mute_) {
        // Only remembered here: the engine keeps its 0 until unmute, when the value passes through
        // the refusal check. lastError_ is not touched.
        _preMuteGain = gain;
        return;
    }
    if (platform::Ref<AESoundEngine> engine = request(platform::sourceGainRefusal(gain)))
        engine->_setSourceGain(static_cast<int>(_sourceIndex), gain);
}

float AESoundSource::pan() {
    platform::Ref<AESoundEngine> engine = request();
    return engine ? engine->output()->settings(_sourceId).position[0] : 0.0f;
}

void AESoundSource::setPan(float pan) {
    // Pan is the x coordinate of the source's position, with y and z held at 0, so pan() reads it
    // back from position[0].
    if (platform::Ref<AESoundEngine> engine = request(platform::sourcePositionRefusal(pan, 0.0f, 0.0f)))
        engine->output()->setPosition(_sourceId, pan, 0.0f, 0.0f);
}

bool AESoundSource::looping() {
    platform::Ref<AESoundEngine> engine = request();
    return engine && engine->output()->settings(_sourceId).looping;
}

void AESoundSource::setLooping(bool looping) {
    if (platform::Ref<AESoundEngine> engine = request()) engine->output()->setLooping(_sourceId, looping);
}

// Asked to play and not yet seen ending.
bool AESoundSource::isPlaying() {
    platform::Ref<AESoundEngine> engine = request();
    return engine && engine->output()->isPlaying(_sourceId);
}

void AESoundSource::setSoundId(int soundId) {
    // _soundId is not written here; the engine has _setSoundId() for that. lastError_ is left
    // alone too, as request() is not used.
    if (platform::Ref<AESoundEngine> engine = _engine.lock()) engine->_soundSourceAttachToBuffer(this, soundId);
}

float AESoundSource::durationInSeconds() const {
    platform::Ref<AESoundEngine> engine = _engine.lock();
    // -1 marks a missing engine, which a caller can tell from a real length.
    return engine ? engine->bufferDurationInSeconds(_soundId) : -1.0f;
}

bool AESoundSource::play() {
    // A disabled handle returns before request(), so lastError_ still holds the result of an
    // earlier call.
    if (!enabled_) return false;
    platform::Ref<AESoundEngine> engine = request();
    if (!engine) return false;
    platform::AudioOutput* out = engine->output();
    if (out->isSuspended()) {
        // Taken away (an interruption): the audio manager is told.
        lastError_ = AL_INVALID_OPERATION;
        platform::NotificationCenter::defaultCenter()->postNotification(kAEN_BadAlContext, nullptr);
        return false;
    }
    out->play(_sourceId);
    return true;
}

bool AESoundSource::pause() {
    platform::Ref<AESoundEngine> engine = request();
    if (engine) engine->output()->pause(_sourceId);
    // True means the request was taken, not that the sound has already paused; stop() and rewind()
    // answer the same way.
    return engine != nullptr;
}

bool AESoundSource::stop() {
    platform::Ref<AESoundEngine> engine = request();
    if (engine) engine->output()->stop(_sourceId);
    return engine != nullptr;
}

bool AESoundSource::rewind() {
    platform::Ref<AESoundEngine> engine = request();
    if (engine) engine->output()->rewind(_sourceId);
    return engine != nullptr;
}

void AESoundSource::setMute(bool mute) {
    if (mute == mute_) return;
    if (mute) {
        // Both calls must run while mute_ is still false, or gain() would return the old stored
        // value and setGain(0) would never reach the engine. Example: at gain 0.8, muting stores
        // 0.8 and sends 0; setGain(0.5) then replaces the stored value, and unmuting sends 0.5.
        _preMuteGain = gain();
        setGain(0.0f);
        mute_ = true;
    } else {
        // Cleared first, because setGain() would otherwise just store the value again and leave
        // the source silent.
        mute_ = false;
        setGain(_preMuteGain);
    }
}

void AESoundSource::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    // Enabling again does not restart the sound; the holder has to call play().
    if (!enabled) stop();
}

// --- AEAudioInterruptTargetGroup ---

bool AEAudioInterruptTargetGroup::init() {
    children_.reserve(32);
    mute_ = false;
    enabled_ = true;
    return true;
}

void AEAudioInterruptTargetGroup::addAudioInterruptTarget(AEAudioInterruptProtocol* member) {
    if (!member) return;
    // The newcomer is brought in line before it joins, because the setters below return early when
    // the state is unchanged and would not correct it later.
    member->setMute(mute_);
    member->setEnabled(enabled_);
    // The cast crosses from the protocol to the object base, so that the Ref can retain the member
    // while the plain target pointer is used for calls. Adding a member twice makes two entries.
    children_.push_back({platform::Ref<platform::Object>(dynamic_cast<platform::Object*>(member)), member});
}

void AEAudioInterruptTargetGroup::removeAudioInterruptTarget(AEAudioInterruptProtocol* member) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const Member& m) { return m.target == member; });
    // Drops one entry and its reference. The member keeps the mute and enabled state the group
    // last gave it.
    if (it != children_.end()) children_.erase(it);
}

void AEAudioInterruptTargetGroup::setMute(bool mute) {
    if (mute == mute_) return;
    mute_ = mute;
    // Works on a copy, so a member that adds or removes targets during its call cannot invalidate
    // the loop, and the copied references keep a removed member alive until the end.
    const std::vector<Member> members = children_;
    for (const Member& m : members) m.target->setMute(mute);
}

void AEAudioInterruptTargetGroup::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    const std::vector<Member> members = children_;
    for (const Member& m : members) m.target->setEnabled(enabled);
}
