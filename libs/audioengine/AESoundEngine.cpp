/*
 * Plays short sounds on a fixed pool of output sources. A sound id indexes _buffers, whose slots
 * are filled by loadBufferFromData(); playSound() then picks a source from a group, attaches the
 * slot's buffer and starts it. soundSourceForSound() instead reserves a source for one
 * AESoundSource by locking it, and the lock ends with that object. _mutexBufferLoad guards the
 * slots, as loading may run on another thread. Init must come first; without an output the engine
 * stays non-functioning, and loading and playing are refused.
 */
#include "audioengine/AESoundEngine.h"

#include <algorithm>

#include "audioengine/AESoundSource.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/SoundRequests.h"

namespace {

// Tells a rate chosen by the application from the default, so that init keeps a rate set before
// the engine was made.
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

bool AESoundEngine::init() { return initWithOutput(&platform::AudioOutput::shared()); }

bool AESoundEngine::initWithOutput(platform::AudioOutput* output) {
    asynchLoadProgress_ = 0.0f;
    if (!gMixerRateSet) gMixerRate = 44100.0f;
    _buffers.resize(64);
    // Once the process is ending the engine is made without sound.
    if (!output || !output->isAvailable()) {
        // Init still succeeds, and _output stays null. Code that uses _output therefore depends on
        // functioning_ or on a null check of its own.
        functioning_ = false;
        return true;
    }
    _output = output;
    _generateSources();
    const int all = sourceTotal_;
    _setUpSourceGroups(&all, 1);
    functioning_ = true;
    _masterGain = 1.0f;
    mute_ = false;
    enabled_ = true;
    // Gains are the engine's own: what is set reads back.
    getGainWorks_ = true;
    return true;
}

AESoundEngine::~AESoundEngine() {
    if (!_output) return;
    // Sources go before buffers, so no source still holds a buffer when it is deleted.
    for (int i = 0; i < sourceTotal_; ++i) _output->deleteSource(_sources[i].sourceId);
    for (auto& buffer : _buffers)
        if (buffer.bufferId != 0) _output->deleteBuffer(buffer.bufferId);
}

void AESoundEngine::_generateSources() {
    sourceTotal_ = 0;
    while (sourceTotal_ < kAEMaxSources) {
        _sourceInfo& s = _sources[sourceTotal_];
        s.sourceId = _output->makeSource();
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
    // The caller must hold _mutexBufferLoad, and must keep it for as long as it uses the slot,
    // because another thread may unload or resize in between.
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
    // The factor is one over the bytes per sample frame: 16-bit stereo takes 4 bytes, so 176400
    // bytes at 44100 Hz last 0.25 * 176400 / 44100 = 1 second. A format outside these four gives
    // 0; a slot that is not loaded gave -1 above.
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
    // Existing slots keep their index and contents, but they may move in memory, so a reference
    // into _buffers must be taken after this call.
    _buffers.resize(_buffers.size() + static_cast<std::size_t>(increment));
    return true;
}

// Fills one slot, replacing what it held. The lock is held throughout and unloadBuffer() takes it
// again, so the mutex has to be recursive.
bool AESoundEngine::loadBufferFromData(int soundId, const void* soundData, int format, int size, int freq) {
    BufferLock lock(_mutexBufferLoad);
    if (!functioning_ || soundId < 0) return false;
    const int total = static_cast<int>(_buffers.size());
    if (soundId >= total) {
        // Grows in steps of 16, just far enough to include the id: with 64 slots, id 64 adds 16
        // and id 80 adds (16 / 16 + 1) * 16 = 32, giving 96.
        const int increment = ((soundId - total) / 16 + 1) * 16;
        if (!_resizeBuffers(increment)) return false;
    }
    _bufferInfo& b = _buffers[static_cast<std::size_t>(soundId)];
    if (!soundData) {
        // Only the state changes. A device buffer the slot already had stays until the next load
        // or unload of this id.
        b.bufferState = kBufferFailed;
        return false;
    }
    // A failed slot goes through here too, which frees a buffer it may still own before bufferId
    // is overwritten.
    if (b.bufferState != kBufferEmpty && !unloadBuffer(soundId)) return false;
    // What the library would refuse, refused here with its error; a sound the
    // device then finds no room for is the sound thread's to log.
    lastErrorCode_ = platform::bufferDataRefusal(format, size, freq);
    if (lastErrorCode_ != AL_NO_ERROR) {
        b.bufferState = kBufferFailed;
        return false;
    }
    // The refusal check above has accepted the format, which is why the optional is read without a
    // test.
    const platform::SoundFormat layout = *platform::soundFormatOf(format);
    b.bufferId = _output->makeBuffer(
        platform::SoundData::make(layout.channels, layout.bits, freq, soundData, static_cast<std::size_t>(size)));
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
    if (b.bufferId != 0) {
        // Sources holding it stop and hold nothing, locked ones too; the
        // error is that of letting go of it, which the library does not
        // refuse a source of its own.
        for (int i = 0; i < sourceTotal_; ++i) {
            if (_sources[i].attachedBufferId != b.bufferId) continue;
            _output->setBuffer(_sources[i].sourceId, 0);
            _sources[i].attachedBufferId = 0;
            lastErrorCode_ = AL_NO_ERROR;
        }
        // OpenAL does not delete a buffer that a source still holds, so the loop above has to come
        // first.
        _output->deleteBuffer(b.bufferId);
        b.bufferId = 0;
    }
    b.bufferState = kBufferEmpty;
    return true;
}

// --- Source groups ---

void AESoundEngine::defineSourceGroups(const platform::Value& sizes) {
    std::vector<int> values;
    // An element that is not a number becomes a group of size 0 instead of being dropped, so the
    // groups after it keep their ids.
    for (const platform::Value& element : sizes.arrayValue())
        values.push_back(element.isInteger() || element.isReal() ? static_cast<int>(element.integerValue()) : 0);
    _redefineSourceGroups(values.data(), static_cast<unsigned>(values.size()));
}

void AESoundEngine::defineSourceGroups(const int* sizes, unsigned total) { _redefineSourceGroups(sizes, total); }

void AESoundEngine::_setUpSourceGroups(const int* sizes, unsigned total) {
    // Every group starts afresh: its flags and search position return to their defaults, whatever
    // the former group with that id had.
    _sourceGroups.assign(total, _sourceGroup{});
    // Groups take consecutive runs of sources in the order given. With 32 sources, sizes 20 and 20
    // become 20 and 12, and a third group would be empty.
    int first = 0;
    for (unsigned g = 0; g < total; ++g) {
        _sourceGroup& group = _sourceGroups[g];
        // A run may not reach past the sources that exist.
        const int size = std::clamp(sizes[g], 0, std::max(0, sourceTotal_ - first));
        group.totalSources = size;
        group.sourceStatuses.resize(static_cast<std::size_t>(size));
        // A status packs the source index and, in the lowest bit, its lock: source 5 is 10 when
        // free and 11 when locked. The bit is copied from _sourceLocked so that a source held by
        // an AESoundSource stays reserved under the new grouping.
        for (int k = 0; k < size; ++k)
            group.sourceStatuses[static_cast<std::size_t>(k)] = ((first + k) << 1) | (_sourceLocked[first + k] ? 1 : 0);
        first += size;
    }
}

void AESoundEngine::_redefineSourceGroups(const int* sizes, unsigned total) {
    // Sources may change groups, so sounds started under the old grouping are ended first.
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
    // The flag keeps playSound() from starting new sounds in the group; those already playing have
    // to be stopped here.
    if (!enabled) stopSourceGroup(sourceGroupId);
}

bool AESoundEngine::sourceGroupEnabled(int sourceGroupId) const {
    if (sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size())) return false;
    return _sourceGroups[static_cast<std::size_t>(sourceGroupId)].enabledFlag;
}

// Keeps the lock in two places: _sourceLocked, which survives a new grouping and covers sources
// that are in no group, and the status bit that the group search reads. A source belongs to one
// group at most, so the walk ends at the first match.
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

// Searches the group in a circle from searchStart and returns the index of the first source it may
// use. Locked sources are passed over; in a non-interruptible group, playing ones are too, while
// elsewhere a playing source is taken and its sound cut off. The next search starts after the one
// taken, which spreads sounds over the group: with three sources, a start at 1 and source 1
// locked, source 2 is taken and the start wraps to 0. Callers check functioning_ first, since
// _output is used here.
int AESoundEngine::_getSourceIndexForSourceGroup(int sourceGroupId) {
    if (sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size()))
        return static_cast<int>(kAESoundNoSource);
    _sourceGroup& group = _sourceGroups[static_cast<std::size_t>(sourceGroupId)];
    if (group.totalSources == 0) return static_cast<int>(kAESoundNoSource);
    group.searchCursor = group.searchStart;
    for (;;) {
        const int status = group.sourceStatuses[static_cast<std::size_t>(group.searchCursor)];
        if ((status & 1) == 0) {
            const int candidate = status >> 1;
            bool taken = true;
            // Playing as far as the engine can tell: asked to, and not yet
            // seen ending.
            if (group.nonInterruptible) taken = !_output->isPlaying(_sources[candidate].sourceId);
            if (taken) {
                group.searchStart = group.searchCursor + 1;
                if (group.searchStart >= group.totalSources) group.searchStart = 0;
                return candidate;
            }
        }
        if (++group.searchCursor >= group.totalSources) group.searchCursor = 0;
        // Back at the start, each source has been looked at once and none was usable.
        if (group.searchCursor == group.searchStart) return static_cast<int>(kAESoundNoSource);
    }
}

// --- Playing ---

ALuint AESoundEngine::playSound(int soundId, int sourceGroupId, float pitch, float pan, float gain, bool loop) {
    if (!enabled_ || !functioning_ || sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size()) ||
        !_sourceGroups[static_cast<std::size_t>(sourceGroupId)].enabledFlag)
        return kAESoundRefused;
    {
        // Held until the sound has started, so the buffer cannot be unloaded between the check and
        // its use.
        BufferLock lock(_mutexBufferLoad);
        if (!validBufferLocked(soundId)) return kAESoundRefused;
        const int sourceIndex = _getSourceIndexForSourceGroup(sourceGroupId);
        if (sourceIndex == static_cast<int>(kAESoundNoSource)) return kAESoundNoSource;
        // Taken away (an interruption): nothing starts.
        if (!_output->isSuspended()) {
            _sourceInfo& source = _sources[sourceIndex];
            const platform::SoundSourceID src = source.sourceId;
            const platform::SoundBufferID buf = _buffers[static_cast<std::size_t>(soundId)].bufferId;
            _output->setBuffer(src, buf);
            // A setting the library would refuse leaves the source's own;
            // its error is cleared before the start, whose error is the
            // call's.
            platform::SourceSettings settings = _output->settings(src);
            if (platform::sourcePitchRefusal(pitch) == AL_NO_ERROR) settings.pitch = pitch;
            settings.looping = loop;
            // The sound's own gain is stored unscaled; the output gets it multiplied by the master
            // gain, or 0 when muted.
            if (platform::sourceGainRefusal(gain) == AL_NO_ERROR) source.gain = gain;
            settings.gain = _gainOf(source);
            if (platform::sourcePositionRefusal(pan, 0.0f, 0.0f) == AL_NO_ERROR) {
                settings.position[0] = pan;
                settings.position[1] = settings.position[2] = 0.0f;
            }
            _output->setSettings(src, settings);
            _output->play(src);
            lastErrorCode_ = AL_NO_ERROR;
            // unloadBuffer() finds the sources it must detach through this id.
            source.attachedBufferId = buf;
            return src;
        }
        lastErrorCode_ = AL_INVALID_OPERATION;
    }
    postBadContext();
    return kAESoundNoSource;
}

bool AESoundEngine::isEngineSource(ALuint sourceId) const {
    for (int i = 0; i < sourceTotal_; ++i)
        if (_sources[i].sourceId == sourceId) return true;
    return false;
}

void AESoundEngine::stopSound(ALuint sourceId) {
    // Ids that are not from this engine's pool are ignored, so it cannot stop a source someone
    // else made on the same output.
    if (!functioning_ || !isEngineSource(sourceId)) return;
    _output->stop(sourceId);
}

void AESoundEngine::stopSourceGroup(int sourceGroupId) {
    if (!functioning_ || sourceGroupId < 0 || sourceGroupId >= static_cast<int>(_sourceGroups.size())) return;
    for (int status : _sourceGroups[static_cast<std::size_t>(sourceGroupId)].sourceStatuses)
        _output->stop(_sources[status >> 1].sourceId);
}

void AESoundEngine::stopAllSounds() {
    if (!functioning_) return;
    for (int i = 0; i < sourceTotal_; ++i) _output->stop(_sources[i].sourceId);
}

// Reserves a source of the group for a new AESoundSource and returns it autoreleased, so a caller
// that wants to keep it must retain it. Nullptr means no functioning engine, no usable source or a
// sound id out of range.
AESoundSource* AESoundEngine::soundSourceForSound(int soundId, int sourceGroupId) {
    if (!functioning_) return nullptr;
    const int sourceIndex = _getSourceIndexForSourceGroup(sourceGroupId);
    if (sourceIndex == static_cast<int>(kAESoundNoSource)) return nullptr;
    platform::Ref<AESoundSource> source = platform::make<AESoundSource>(
        [&](AESoundSource& s) { return s.init(_sources[sourceIndex].sourceId, sourceIndex, this); });
    // Locked before attaching, so that the release on failure has a lock to undo and later
    // searches pass this source over.
    _lockSource(sourceIndex, true);
    if (!_soundSourceAttachToBuffer(source, soundId)) return nullptr;  // releasing it unlocks the source
    // The source may still carry the pitch, pan, gain and looping of the last sound played on it.
    source->setPitch(1.0f);
    source->setPan(0.0f);
    source->setGain(1.0f);
    source->setLooping(false);
    return platform::autorelease(source.leak());
}

bool AESoundEngine::_soundSourceAttachToBuffer(AESoundSource* soundSource, int soundId) {
    BufferLock lock(_mutexBufferLoad);
    // The id's range is checked, not the slot's state: an unloaded slot passes buffer 0, which
    // leaves the source holding nothing.
    if (!functioning_ || soundId < 0 || soundId >= static_cast<int>(_buffers.size())) return false;
    const platform::SoundBufferID buf = _buffers[static_cast<std::size_t>(soundId)].bufferId;
    // Stops the source when it plays.
    _output->setBuffer(soundSource->sourceId(), buf);
    lastErrorCode_ = AL_NO_ERROR;
    _sources[soundSource->sourceIndex()].attachedBufferId = buf;
    soundSource->_setSoundId(soundId);
    return true;
}

void AESoundEngine::_soundSourcePreRelease(AESoundSource* soundSource) {
    // Gives the source back to its group, where the next search may pick it.
    _lockSource(static_cast<int>(soundSource->sourceIndex()), false);
}

// --- Gain, mute, enable ---

// The engine's gain and mute scale its own sources only: the listener's
// gain is the whole output's (the device volume), which music played beside
// the engine shares.
float AESoundEngine::masterGain() const { return _masterGain; }

// Refused, as the listener's gain is, when negative or not finite.
void AESoundEngine::setMasterGain(float gain) {
    if (platform::listenerGainRefusal(gain) != AL_NO_ERROR) return;
    _masterGain = gain;
    // Applied to each source at once, so sounds already playing follow. A source gain of 0.5 under
    // a master gain of 0.8 reaches the output as 0.4.
    for (int i = 0; i < sourceTotal_; ++i) _applyGain(i);
}

void AESoundEngine::setMute(bool mute) {
    if (mute == mute_) return;
    // The stored gains are untouched, so unmuting brings back the former levels. mute_ must change
    // before the loop, because _gainOf() reads it.
    mute_ = mute;
    for (int i = 0; i < sourceTotal_; ++i) _applyGain(i);
}

float AESoundEngine::_sourceGain(int sourceIndex) const {
    return sourceIndex >= 0 && sourceIndex < sourceTotal_ ? _sources[sourceIndex].gain : 0.0f;
}

void AESoundEngine::_setSourceGain(int sourceIndex, float gain) {
    if (sourceIndex < 0 || sourceIndex >= sourceTotal_) return;
    // Stored even while muted, so the new gain is heard once the mute ends.
    _sources[sourceIndex].gain = gain;
    _applyGain(sourceIndex);
}

float AESoundEngine::_gainOf(const _sourceInfo& source) const {
    // Silence is 0 whatever the source's own gain (an infinite one too).
    return mute_ || _masterGain == 0.0f ? 0.0f : source.gain * _masterGain;
}

void AESoundEngine::_applyGain(int sourceIndex) {
    // An engine made without an output still accepts gain and mute changes; they are only
    // remembered.
    if (!_output) return;
    const _sourceInfo& source = _sources[sourceIndex];
    _output->setGain(source.sourceId, _gainOf(source));
}

void AESoundEngine::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    // Enabling again does not restart these sounds; it only lets playSound() start new ones.
    if (!enabled) stopAllSounds();
}
