#include "audioengine/AESoundEngine.h"

#include <algorithm>

#include "audioengine/AESoundSource.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/SoundLibrary.h"

namespace {

bool gMixerRateSet = false;
float gMixerRate = 44100.0f;

// Called outside the sound library and the engine's locks: the observers are
// the application's.
void postBadContext() { platform::NotificationCenter::defaultCenter()->postNotification(kAEN_BadAlContext, nullptr); }

}  // namespace

void AESoundEngine::setMixerSampleRate(float rate) {
    gMixerRateSet = true;
    gMixerRate = rate;
}

float AESoundEngine::mixerSampleRate() { return gMixerRate; }

bool AESoundEngine::init() {
    auto& output = platform::AudioOutput::shared();
    return initWithOutput(static_cast<ALCdevice*>(output.device()), static_cast<ALCcontext*>(output.context()));
}

bool AESoundEngine::initWithOutput(ALCdevice* device, ALCcontext* sharedContext) {
    asynchLoadProgress_ = 0.0f;
    _buffers.resize(64);
    // Once the process is ending the engine is made without sound.
    platform::SoundCall call;
    if (call && _initOpenAL(device, sharedContext)) {
        const int all = sourceTotal_;
        _setUpSourceGroups(&all, 1);
        functioning_ = true;
        _masterGain = 1.0f;
        mute_ = false;
        enabled_ = true;
        if (sourceTotal_ > 0) {
            const ALuint first = _sources[0].sourceId;
            alSourcef(first, AL_GAIN, 0.0f);
            alSourcef(first, AL_GAIN, 0.7f);
            ALfloat gain = 0;
            alGetSourcef(first, AL_GAIN, &gain);
            getGainWorks_ = gain == 0.7f;
            _applyGain(0);
        }
    } else {
        functioning_ = false;
    }
    return true;
}

bool AESoundEngine::_initOpenAL(ALCdevice* device, ALCcontext* sharedContext) {
    context = nullptr;
    if (!gMixerRateSet) gMixerRate = 44100.0f;
    platform::SoundCall call;
    if (!call || !device || !sharedContext) return false;
    context = sharedContext;
    // A mixing rate asked for explicitly gets a context of its own with that
    // frequency; where the device cannot make one, the shared context serves.
    if (gMixerRateSet) {
        const ALCint attributes[] = {ALC_FREQUENCY, static_cast<ALCint>(gMixerRate), 0};
        if (ALCcontext* own = alcCreateContext(device, attributes)) {
            _ownContext = own;
            context = own;
        }
    }
    if (!alcMakeContextCurrent(context)) {
        if (_ownContext) alcDestroyContext(_ownContext);
        _ownContext = nullptr;
        context = nullptr;
        return false;
    }
    _generateBuffers(0, static_cast<int>(_buffers.size()) - 1);
    _generateSources();
    alGetError();
    return true;
}

AESoundEngine::~AESoundEngine() {
    // Once the process is ending, what the engine holds is left to the library.
    platform::SoundCall call;
    if (!call) return;
    if (context) {
        stopAllSounds();
        for (int i = 0; i < sourceTotal_; ++i) {
            alSourcei(_sources[i].sourceId, AL_BUFFER, 0);
            alDeleteSources(1, &_sources[i].sourceId);
            lastErrorCode_ = alGetError();
        }
        // Only buffers that were generated: a failed generation left no name.
        for (auto& buffer : _buffers)
            if (buffer.bufferId != 0 && alIsBuffer(buffer.bufferId)) alDeleteBuffers(1, &buffer.bufferId);
        alGetError();
    }
    // The platform's context and device are not the engine's to end; a
    // context of its own is, and it is current only if the engine made it so.
    if (_ownContext) {
        if (alcGetCurrentContext() == _ownContext) alcMakeContextCurrent(nullptr);
        alcDestroyContext(_ownContext);
    }
}

void AESoundEngine::_generateBuffers(int startIndex, int endIndex) {
    platform::SoundCall call;
    if (!call) return;
    alGetError();
    for (int i = startIndex; i <= endIndex; ++i) {
        _bufferInfo& b = _buffers[static_cast<std::size_t>(i)];
        b.bufferId = 0;
        alGenBuffers(1, &b.bufferId);
        b.bufferData = nullptr;
        b.bufferState = alGetError() != AL_NO_ERROR ? kBufferFailed : kBufferEmpty;
    }
}

void AESoundEngine::_generateSources() {
    sourceTotal_ = 0;
    platform::SoundCall call;
    if (!call) return;
    alGetError();
    while (sourceTotal_ < kAEMaxSources) {
        _sourceInfo& s = _sources[sourceTotal_];
        alGenSources(1, &s.sourceId);
        bool ok = alGetError() == AL_NO_ERROR;
        if (ok) {
            alSourcei(s.sourceId, AL_BUFFER, 0);
            ok = alGetError() == AL_NO_ERROR;
            if (!ok) alDeleteSources(1, &s.sourceId);
        }
        if (!ok) {
            for (int i = sourceTotal_; i < kAEMaxSources; ++i) _sources[i] = _sourceInfo{};
            break;
        }
        s.usable = true;
        s.attachedBufferId = 0;
        ++sourceTotal_;
    }
}

int AESoundEngine::bufferTotal() const {
    BufferLock lock(_mutexBufferLoad);
    return static_cast<int>(_buffers.size());
}

ALuint AESoundEngine::sourceIdForIndex(int sourceIndex) const {
    return sourceIndex >= 0 && sourceIndex < sourceTotal_ ? _sources[sourceIndex].sourceId : 0;
}

// --- Buffers ---

bool AESoundEngine::validBufferLocked(int soundId) const {
    return soundId >= 0 && soundId < static_cast<int>(_buffers.size()) &&
           _buffers[static_cast<std::size_t>(soundId)].bufferState == kBufferLoaded;
}

bool AESoundEngine::validateBufferId(int soundId) const {
    BufferLock lock(_mutexBufferLoad);
    return validBufferLocked(soundId);
}

int AESoundEngine::bufferState(int soundId) const {
    BufferLock lock(_mutexBufferLoad);
    if (soundId < 0 || soundId >= static_cast<int>(_buffers.size())) return -1;
    return _buffers[static_cast<std::size_t>(soundId)].bufferState;
}

float AESoundEngine::bufferDurationInSeconds(int soundId) const {
    BufferLock lock(_mutexBufferLoad);
    if (!validBufferLocked(soundId)) return -1.0f;
    const _bufferInfo& b = _buffers[static_cast<std::size_t>(soundId)];
    float factor = 0.0f;
    switch (b.format) {
        case AL_FORMAT_MONO8: factor = 1.0f; break;
        case AL_FORMAT_MONO16:
        case AL_FORMAT_STEREO8: factor = 0.5f; break;
        case AL_FORMAT_STEREO16: factor = 0.25f; break;
        default: break;
    }
    return factor * static_cast<float>(b.sizeInBytes) / static_cast<float>(b.frequencyInHertz);
}

int AESoundEngine::bufferSizeInBytes(int soundId) const {
    BufferLock lock(_mutexBufferLoad);
    return validBufferLocked(soundId) ? _buffers[static_cast<std::size_t>(soundId)].sizeInBytes : -1;
}

int AESoundEngine::bufferFrequencyInHertz(int soundId) const {
    BufferLock lock(_mutexBufferLoad);
    return validBufferLocked(soundId) ? _buffers[static_cast<std::size_t>(soundId)].frequencyInHertz : -1;
}

bool AESoundEngine::_resizeBuffers(int increment) {
    const int oldTotal = static_cast<int>(_buffers.size());
    _buffers.resize(static_cast<std::size_t>(oldTotal + increment));
    _generateBuffers(oldTotal, oldTotal + increment - 1);
    return true;
}

bool AESoundEngine::loadBufferFromData(int soundId, const void* soundData, int format, int size, int freq) {
    BufferLock lock(_mutexBufferLoad);
    if (!functioning_ || soundId < 0) return false;
    const int total = static_cast<int>(_buffers.size());
    if (soundId >= total) {
        const int increment = ((soundId - total) / 16 + 1) * 16;
        if (!_resizeBuffers(increment)) return false;
    }
    _bufferInfo& b = _buffers[static_cast<std::size_t>(soundId)];
    if (!soundData) {
        b.bufferState = kBufferFailed;
        return false;
    }
    platform::SoundCall call;
    if (!call) return false;
    if (b.bufferState != kBufferEmpty && !unloadBuffer(soundId)) return false;
    alGetError();
    alBufferData(b.bufferId, format, soundData, size, freq);
    lastErrorCode_ = alGetError();
    if (lastErrorCode_ != AL_NO_ERROR) {
        b.bufferState = kBufferFailed;
        return false;
    }
    b.format = format;
    b.sizeInBytes = size;
    b.frequencyInHertz = freq;
    b.bufferState = kBufferLoaded;
    return true;
}

bool AESoundEngine::unloadBuffer(int soundId) {
    BufferLock lock(_mutexBufferLoad);
    if (!functioning_ || soundId < 0 || soundId >= static_cast<int>(_buffers.size())) return false;
    _bufferInfo& b = _buffers[static_cast<std::size_t>(soundId)];
    platform::SoundCall call;
    if (!call) return false;
    alGetError();
    for (int i = 0; i < sourceTotal_; ++i) {
        if (b.bufferId == 0 || _sources[i].attachedBufferId != b.bufferId) continue;
        alSourceStop(_sources[i].sourceId);
        lastErrorCode_ = alGetError();
        alSourcei(_sources[i].sourceId, AL_BUFFER, 0);
        lastErrorCode_ = alGetError();
        if (lastErrorCode_ == AL_NO_ERROR) _sources[i].attachedBufferId = 0;
    }
    // A record whose generation failed has no buffer to delete.
    if (b.bufferId != 0) {
        alDeleteBuffers(1, &b.bufferId);
        if (alGetError() != AL_NO_ERROR) {
            b.bufferState = kBufferFailed;
            return false;
        }
        b.bufferId = 0;
    }
    alGenBuffers(1, &b.bufferId);
    if (alGetError() != AL_NO_ERROR) {
        b.bufferId = 0;
        b.bufferState = kBufferFailed;
        return false;
    }
    b.bufferState = kBufferEmpty;
    return true;
}

// --- Source groups ---

void AESoundEngine::defineSourceGroups(const platform::Value& sizes) {
    std::vector<int> values;
    for (const platform::Value& element : sizes.arrayValue())
        values.push_back(element.isInteger() || element.isReal() ? static_cast<int>(element.integerValue()) : 0);
    _redefineSourceGroups(values.data(), static_cast<unsigned>(values.size()));
}

void AESoundEngine::defineSourceGroups(const int* sizes, unsigned total) { _redefineSourceGroups(sizes, total); }

void AESoundEngine::_setUpSourceGroups(const int* sizes, unsigned total) {
    _sourceGroups.assign(total, _sourceGroup{});
    int first = 0;
    for (unsigned g = 0; g < total; ++g) {
        _sourceGroup& group = _sourceGroups[g];
        // A run may not reach past the sources that exist.
        const int size = std::clamp(sizes[g], 0, std::max(0, sourceTotal_ - first));
        group.totalSources = size;
        group.sourceStatuses.resize(static_cast<std::size_t>(size));
        for (int k = 0; k < size; ++k)
            group.sourceStatuses[static_cast<std::size_t>(k)] = ((first + k) << 1) | (_sourceLocked[first + k] ? 1 : 0);
        first += size;
    }
}

void AESoundEngine::_redefineSourceGroups(const int* sizes, unsigned total) {
    if (!_sourceGroups.empty()) stopAllSounds();
    _setUpSourceGroups(sizes, total);
}

void AESoundEngine::setSourceGroupNonInterruptible(int sourceGroupId, bool isNonInterruptible) {
    if (sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size())) return;
    _sourceGroups[static_cast<std::size_t>(sourceGroupId)].nonInterruptible = isNonInterruptible;
}

void AESoundEngine::setSourceGroupEnabled(int sourceGroupId, bool enabled) {
    if (sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size())) return;
    _sourceGroups[static_cast<std::size_t>(sourceGroupId)].enabledFlag = enabled;
    if (!enabled) stopSourceGroup(sourceGroupId);
}

bool AESoundEngine::sourceGroupEnabled(int sourceGroupId) const {
    if (sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size())) return false;
    return _sourceGroups[static_cast<std::size_t>(sourceGroupId)].enabledFlag;
}

void AESoundEngine::_lockSource(int sourceIndex, bool lock) {
    if (sourceIndex >= 0 && sourceIndex < kAEMaxSources) _sourceLocked[sourceIndex] = lock;
    for (_sourceGroup& group : _sourceGroups) {
        for (int& status : group.sourceStatuses) {
            if ((status >> 1) == sourceIndex) {
                status = lock ? (status | 1) : (status & ~1);
                return;
            }
        }
    }
}

int AESoundEngine::_getSourceIndexForSourceGroup(int sourceGroupId) {
    if (sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size()))
        return static_cast<int>(kAESoundNoSource);
    _sourceGroup& group = _sourceGroups[static_cast<std::size_t>(sourceGroupId)];
    platform::SoundCall call;
    if (!call || group.totalSources == 0) return static_cast<int>(kAESoundNoSource);
    group.searchCursor = group.searchStart;
    for (;;) {
        const int status = group.sourceStatuses[static_cast<std::size_t>(group.searchCursor)];
        if ((status & 1) == 0) {
            const int candidate = status >> 1;
            bool taken = true;
            if (group.nonInterruptible) {
                ALint state = 0;
                alGetSourcei(_sources[candidate].sourceId, AL_SOURCE_STATE, &state);
                taken = state != AL_PLAYING;
            }
            if (taken) {
                group.searchStart = group.searchCursor + 1;
                if (group.searchStart >= group.totalSources) group.searchStart = 0;
                return candidate;
            }
        }
        if (++group.searchCursor >= group.totalSources) group.searchCursor = 0;
        if (group.searchCursor == group.searchStart) return static_cast<int>(kAESoundNoSource);
    }
}

// --- Playing ---

ALuint AESoundEngine::playSound(int soundId, int sourceGroupId, float pitch, float pan, float gain, bool loop) {
    if (!enabled_ || !functioning_ || sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size()) ||
        !_sourceGroups[static_cast<std::size_t>(sourceGroupId)].enabledFlag)
        return kAESoundRefused;
    bool contextLost = false;
    {
        BufferLock lock(_mutexBufferLoad);
        platform::SoundCall call;
        if (!call || !validBufferLocked(soundId)) return kAESoundRefused;
        const int sourceIndex = _getSourceIndexForSourceGroup(sourceGroupId);
        if (sourceIndex == static_cast<int>(kAESoundNoSource)) return kAESoundNoSource;
        _sourceInfo& source = _sources[sourceIndex];
        const ALuint src = source.sourceId;
        const ALuint buf = _buffers[static_cast<std::size_t>(soundId)].bufferId;
        alGetError();
        ALint state = 0;
        alGetSourcei(src, AL_SOURCE_STATE, &state);
        if (state == AL_PLAYING) alSourceStop(src);
        alSourcei(src, AL_BUFFER, static_cast<ALint>(buf));
        alSourcef(src, AL_PITCH, pitch);
        alSourcei(src, AL_LOOPING, loop ? AL_TRUE : AL_FALSE);
        _sources[sourceIndex].gain = gain;
        _applyGain(sourceIndex);
        alSource3f(src, AL_POSITION, pan, 0.0f, 0.0f);
        alGetError();
        alSourcePlay(src);
        lastErrorCode_ = alGetError();
        if (lastErrorCode_ == AL_NO_ERROR) {
            source.attachedBufferId = buf;
            return src;
        }
        contextLost = !alcGetCurrentContext();
    }
    if (contextLost) postBadContext();
    return kAESoundNoSource;
}

void AESoundEngine::stopSound(ALuint sourceId) {
    platform::SoundCall call;
    if (!call || !functioning_) return;
    alSourceStop(sourceId);
    alGetError();
}

void AESoundEngine::stopSourceGroup(int sourceGroupId) {
    if (!functioning_ || sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size())) return;
    platform::SoundCall call;
    if (!call) return;
    for (int status : _sourceGroups[static_cast<std::size_t>(sourceGroupId)].sourceStatuses)
        alSourceStop(_sources[status >> 1].sourceId);
    alGetError();
}

void AESoundEngine::stopAllSounds() {
    platform::SoundCall call;
    if (!call) return;
    for (int i = 0; i < sourceTotal_; ++i) alSourceStop(_sources[i].sourceId);
    alGetError();
}

AESoundSource* AESoundEngine::soundSourceForSound(int soundId, int sourceGroupId) {
    platform::SoundCall call;
    if (!call || !functioning_) return nullptr;
    const int sourceIndex = _getSourceIndexForSourceGroup(sourceGroupId);
    if (sourceIndex == static_cast<int>(kAESoundNoSource)) return nullptr;
    platform::Ref<AESoundSource> source = platform::make<AESoundSource>(
        [&](AESoundSource& s) { return s.init(_sources[sourceIndex].sourceId, sourceIndex, this); });
    _lockSource(sourceIndex, true);
    if (!_soundSourceAttachToBuffer(source, soundId)) return nullptr;  // releasing it unlocks the source
    source->setPitch(1.0f);
    source->setPan(0.0f);
    source->setGain(1.0f);
    source->setLooping(false);
    return platform::autorelease(source.leak());
}

bool AESoundEngine::_soundSourceAttachToBuffer(AESoundSource* soundSource, int soundId) {
    BufferLock lock(_mutexBufferLoad);
    platform::SoundCall call;
    if (!call || soundId < 0 || soundId >= static_cast<int>(_buffers.size())) return false;
    const ALuint src = soundSource->sourceId();
    ALint state = 0;
    alGetSourcei(src, AL_SOURCE_STATE, &state);
    if (state == AL_PLAYING) alSourceStop(src);
    alGetError();
    const ALuint buf = _buffers[static_cast<std::size_t>(soundId)].bufferId;
    alSourcei(src, AL_BUFFER, static_cast<ALint>(buf));
    lastErrorCode_ = alGetError();
    if (lastErrorCode_ != AL_NO_ERROR) return false;
    _sources[soundSource->sourceIndex()].attachedBufferId = buf;
    soundSource->_setSoundId(soundId);
    return true;
}

void AESoundEngine::_soundSourcePreRelease(AESoundSource* soundSource) {
    _lockSource(static_cast<int>(soundSource->sourceIndex()), false);
}

// --- Gain, mute, enable ---

// The engine's gain and mute scale its own sources only: the listener's
// gain is the whole output's (the device volume), which music played beside
// the engine shares.
float AESoundEngine::masterGain() const { return _masterGain; }

void AESoundEngine::setMasterGain(float gain) {
    _masterGain = gain;
    for (int i = 0; i < sourceTotal_; ++i) _applyGain(i);
}

void AESoundEngine::setMute(bool mute) {
    if (mute == mute_) return;
    mute_ = mute;
    for (int i = 0; i < sourceTotal_; ++i) _applyGain(i);
}

float AESoundEngine::_sourceGain(int sourceIndex) const {
    return sourceIndex >= 0 && sourceIndex < sourceTotal_ ? _sources[sourceIndex].gain : 0.0f;
}

void AESoundEngine::_setSourceGain(int sourceIndex, float gain) {
    if (sourceIndex < 0 || sourceIndex >= sourceTotal_) return;
    _sources[sourceIndex].gain = gain;
    _applyGain(sourceIndex);
}

void AESoundEngine::_applyGain(int sourceIndex) {
    const _sourceInfo& source = _sources[sourceIndex];
    if (platform::SoundCall call; call) alSourcef(source.sourceId, AL_GAIN, source.gain * (mute_ ? 0.0f : _masterGain));
}

void AESoundEngine::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!enabled) stopAllSounds();
}
