#include "audioengine/AESoundSource.h"

#include <AL/alc.h>

#include <algorithm>

#include "audioengine/AESoundEngine.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/SoundLibrary.h"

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

float AESoundSource::pitch() {
    platform::SoundCall call;
    if (!call) return 0.0f;
    ALfloat value = 0;
    alGetSourcef(_sourceId, AL_PITCH, &value);
    lastError_ = alGetError();
    return value;
}

void AESoundSource::setPitch(float pitch) {
    platform::SoundCall call;
    if (!call) return;
    alSourcef(_sourceId, AL_PITCH, pitch);
    lastError_ = alGetError();
}

// The source's own gain; the engine applies its master gain and mute over it.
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
    platform::SoundCall call;
    if (!call) return;
    if (platform::Ref<AESoundEngine> engine = _engine.lock()) {
        alGetError();
        engine->_setSourceGain(static_cast<int>(_sourceIndex), gain);
        lastError_ = alGetError();
    }
}

float AESoundSource::pan() {
    platform::SoundCall call;
    if (!call) return 0.0f;
    ALfloat position[3] = {0, 0, 0};
    alGetSourcefv(_sourceId, AL_POSITION, position);
    lastError_ = alGetError();
    return position[0];
}

void AESoundSource::setPan(float pan) {
    platform::SoundCall call;
    if (!call) return;
    alSource3f(_sourceId, AL_POSITION, pan, 0.0f, 0.0f);
    lastError_ = alGetError();
}

bool AESoundSource::looping() {
    platform::SoundCall call;
    if (!call) return false;
    ALint value = 0;
    alGetSourcei(_sourceId, AL_LOOPING, &value);
    lastError_ = alGetError();
    return value != 0;
}

void AESoundSource::setLooping(bool looping) {
    platform::SoundCall call;
    if (!call) return;
    alSourcei(_sourceId, AL_LOOPING, looping ? AL_TRUE : AL_FALSE);
    lastError_ = alGetError();
}

bool AESoundSource::isPlaying() {
    platform::SoundCall call;
    if (!call) return false;
    ALint state = 0;
    alGetSourcei(_sourceId, AL_SOURCE_STATE, &state);
    lastError_ = alGetError();
    return state == AL_PLAYING;
}

void AESoundSource::setSoundId(int soundId) {
    if (platform::Ref<AESoundEngine> engine = _engine.lock()) engine->_soundSourceAttachToBuffer(this, soundId);
}

float AESoundSource::durationInSeconds() const {
    platform::Ref<AESoundEngine> engine = _engine.lock();
    return engine ? engine->bufferDurationInSeconds(_soundId) : -1.0f;
}

// Inside the caller's SoundCall.
bool AESoundSource::transportResult() {
    lastError_ = alGetError();
    return lastError_ == AL_NO_ERROR;
}

bool AESoundSource::play() {
    bool contextLost = false;
    {
        platform::SoundCall call;
        if (!call || !enabled_) return false;
        alGetError();
        alSourcePlay(_sourceId);
        if (transportResult()) return true;
        contextLost = !alcGetCurrentContext();
    }
    // Outside the sound library: the observers are the application's.
    if (contextLost) platform::NotificationCenter::defaultCenter()->postNotification(kAEN_BadAlContext, nullptr);
    return false;
}

bool AESoundSource::pause() {
    platform::SoundCall call;
    if (!call) return false;
    alGetError();
    alSourcePause(_sourceId);
    return transportResult();
}

bool AESoundSource::stop() {
    platform::SoundCall call;
    if (!call) return false;
    alGetError();
    alSourceStop(_sourceId);
    return transportResult();
}

bool AESoundSource::rewind() {
    platform::SoundCall call;
    if (!call) return false;
    alGetError();
    alSourceRewind(_sourceId);
    return transportResult();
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
