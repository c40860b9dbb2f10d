#include "audioengine/AESoundSource.h"

#include <algorithm>

#include "audioengine/AESoundEngine.h"
#include "platform/foundation/NotificationCenter.h"

bool AESoundSource::init(ALuint sourceId, int sourceIndex, AESoundEngine* soundEngine) {
    _sourceId = sourceId;
    _sourceIndex = static_cast<unsigned>(sourceIndex);
    _engine = soundEngine;
    enabled_ = true;
    mute_ = false;
    _preMuteGain = soundEngine ? soundEngine->_sourceGain(sourceIndex) : 1.0f;
    return true;
}

AESoundSource::~AESoundSource() {
    if (platform::Ref<AESoundEngine> engine = _engine.lock()) engine->_soundSourcePreRelease(this);
}

platform::AudioOutput* AESoundSource::output() const {
    platform::Ref<AESoundEngine> engine = _engine.lock();
    return engine ? engine->output() : nullptr;
}

// Pitch, pan and looping are what was set (the output keeps them); gain is
// the engine's, which applies its master gain and mute over it.
float AESoundSource::pitch() {
    platform::AudioOutput* out = output();
    lastError_ = AL_NO_ERROR;
    return out ? out->settings(_sourceId).pitch : 0.0f;
}

void AESoundSource::setPitch(float pitch) {
    if (platform::AudioOutput* out = output()) out->setPitch(_sourceId, pitch);
    lastError_ = AL_NO_ERROR;
}

float AESoundSource::gain() {
    if (mute_) return _preMuteGain;
    platform::Ref<AESoundEngine> engine = _engine.lock();
    return engine ? engine->_sourceGain(static_cast<int>(_sourceIndex)) : 0.0f;
}

void AESoundSource::setGain(float gain) {
    if (mute_) {
        _preMuteGain = gain;
        return;
    }
    if (platform::Ref<AESoundEngine> engine = _engine.lock())
        engine->_setSourceGain(static_cast<int>(_sourceIndex), gain);
    lastError_ = AL_NO_ERROR;
}

float AESoundSource::pan() {
    platform::AudioOutput* out = output();
    lastError_ = AL_NO_ERROR;
    return out ? out->settings(_sourceId).position[0] : 0.0f;
}

void AESoundSource::setPan(float pan) {
    if (platform::AudioOutput* out = output()) out->setPosition(_sourceId, pan, 0.0f, 0.0f);
    lastError_ = AL_NO_ERROR;
}

bool AESoundSource::looping() {
    platform::AudioOutput* out = output();
    lastError_ = AL_NO_ERROR;
    return out && out->settings(_sourceId).looping;
}

void AESoundSource::setLooping(bool looping) {
    if (platform::AudioOutput* out = output()) out->setLooping(_sourceId, looping);
    lastError_ = AL_NO_ERROR;
}

// Asked to play and not yet seen ending.
bool AESoundSource::isPlaying() {
    platform::AudioOutput* out = output();
    lastError_ = AL_NO_ERROR;
    return out && out->isPlaying(_sourceId);
}

void AESoundSource::setSoundId(int soundId) {
    if (platform::Ref<AESoundEngine> engine = _engine.lock()) engine->_soundSourceAttachToBuffer(this, soundId);
}

float AESoundSource::durationInSeconds() const {
    platform::Ref<AESoundEngine> engine = _engine.lock();
    return engine ? engine->bufferDurationInSeconds(_soundId) : -1.0f;
}

bool AESoundSource::play() {
    if (!enabled_) return false;
    platform::AudioOutput* out = output();
    if (!out) return false;
    if (out->isSuspended()) {
        // Taken away (an interruption): the audio manager is told.
        lastError_ = AL_INVALID_OPERATION;
        platform::NotificationCenter::defaultCenter()->postNotification(kAEN_BadAlContext, nullptr);
        return false;
    }
    out->play(_sourceId);
    lastError_ = AL_NO_ERROR;
    return true;
}

bool AESoundSource::pause() {
    platform::AudioOutput* out = output();
    if (!out) return false;
    out->pause(_sourceId);
    lastError_ = AL_NO_ERROR;
    return true;
}

bool AESoundSource::stop() {
    platform::AudioOutput* out = output();
    if (!out) return false;
    out->stop(_sourceId);
    lastError_ = AL_NO_ERROR;
    return true;
}

bool AESoundSource::rewind() {
    platform::AudioOutput* out = output();
    if (!out) return false;
    out->rewind(_sourceId);
    lastError_ = AL_NO_ERROR;
    return true;
}

void AESoundSource::setMute(bool mute) {
    if (mute == mute_) return;
    if (mute) {
        _preMuteGain = gain();
        setGain(0.0f);
        mute_ = true;
    } else {
        mute_ = false;
        setGain(_preMuteGain);
    }
}

void AESoundSource::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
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
    member->setMute(mute_);
    member->setEnabled(enabled_);
    children_.push_back({platform::Ref<platform::Object>(dynamic_cast<platform::Object*>(member)), member});
}

void AEAudioInterruptTargetGroup::removeAudioInterruptTarget(AEAudioInterruptProtocol* member) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const Member& m) { return m.target == member; });
    if (it != children_.end()) children_.erase(it);
}

void AEAudioInterruptTargetGroup::setMute(bool mute) {
    if (mute == mute_) return;
    mute_ = mute;
    const std::vector<Member> members = children_;
    for (const Member& m : members) m.target->setMute(mute);
}

void AEAudioInterruptTargetGroup::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    const std::vector<Member> members = children_;
    for (const Member& m : members) m.target->setEnabled(enabled);
}
