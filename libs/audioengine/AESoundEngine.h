// Short sound effects through OpenAL: a table of buffers addressed by a sound
// id, up to 32 sources addressed by their index, and a partition of the
// sources into source groups. playSound() picks the next free source of a
// group round robin; soundSourceForSound() hands out a source that stays the
// caller's (locked against reuse) until the AESoundSource goes.
//
//   platform::Ref<AESoundEngine> engine = platform::make<AESoundEngine>([](AESoundEngine& e) { return e.init(); });
//   engine->loadBuffer(0, "pop.wav");
//   ALuint source = engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, false);
//
// The engine plays on the platform's sound output, or on another output the
// caller gives (a test's). It never calls the sound library and never waits
// for it: its buffers and sources are the output's (AudioOutput.h), whose
// sound thread makes the library do what the engine asked, and the ids it
// hands out are the output's handles. What a caller asks of it is answered
// from what the engine keeps (gains, pitch, pan, looping, which sound) or
// from what the sound thread last published (whether a source plays).
//
// Errors. lastErrorCode() (and a source's lastError()) is the code the
// library would give the call, known at the call: what it refuses by its
// own rules (platform/media/SoundRequests.h: a format, size or rate it does
// not take, a negative gain or pitch, a source that is not there) is
// refused here, and the refused value leaves what was set before, as the
// library leaves it. What only the device can tell (no memory for a sound,
// a device lost) is met later by the sound thread, which logs it, and no
// call reports it.
//
// Loading may run on other threads (the buffer table is guarded by the
// buffer-load lock); everything else belongs to one thread, normally the
// main one.
#pragma once

#include <AL/al.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audioengine/AEAudioProtocols.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/media/AudioOutput.h"

class AESoundSource;
class AEBufferLoadRequest;

// playSound() results that are no source: the engine refused (disabled, not
// working, sound not loaded, group out of range or disabled), or no source of
// the group could be used or started.
inline constexpr ALuint kAESoundRefused = 0xFEEDBAB;
inline constexpr ALuint kAESoundNoSource = 0xFEEDFAC;

inline constexpr int kAEMaxSources = 32;

class AESoundEngine : public platform::Object, public AEAudioInterruptProtocol {
public:
    enum BufferState { kBufferEmpty = 0, kBufferLoaded = 1, kBufferFailed = 2 };

    // The mixing rate asked for engines created afterwards (44100 when never
    // set). The output mixes at its own rate (AudioOutput::kOutputRate) and
    // the library converts: engines share it with every other sound.
    static void setMixerSampleRate(float rate);
    static float mixerSampleRate();

    AESoundEngine() = default;
    // On the platform's sound output. Always true: an engine without sound
    // is made all the same and answers functioning() false.
    bool init();
    // On another output (null: none, the engine does not function).
    bool initWithOutput(platform::AudioOutput* output);

    bool functioning() const { return functioning_; }
    // The output it plays on; null when it does not function.
    platform::AudioOutput* output() const { return _output; }
    int lastErrorCode() const { return lastErrorCode_; }
    int sourceTotal() const { return sourceTotal_; }
    std::uint64_t sourceGroupTotal() const { return _sourceGroups.size(); }
    bool getGainWorks() const { return getGainWorks_; }
    float asynchLoadProgress() const { return asynchLoadProgress_.load(); }
    void setAsynchLoadProgress(float progress) { asynchLoadProgress_.store(progress); }
    int bufferTotal() const;
    // The source id (the output's handle) at a source index, 0 when there is none.
    ALuint sourceIdForIndex(int sourceIndex) const;

    // Buffers. The data stays the caller's; the output copies it. Data the
    // library would refuse (a format other than the four mono and stereo,
    // 8- and 16-bit ones, a size that is negative or no whole number of
    // frames, a rate below 1) is refused, with the library's error in
    // lastErrorCode() and the sound id failed.
    bool loadBufferFromData(int soundId, const void* soundData, int format, int size, int freq);
    bool unloadBuffer(int soundId);
    bool validateBufferId(int soundId) const;
    float bufferDurationInSeconds(int soundId) const;
    int bufferSizeInBytes(int soundId) const;
    int bufferFrequencyInHertz(int soundId) const;
    int bufferState(int soundId) const;
    // Files (AEAudioFile.cpp): one now, or a list on a loading thread of its
    // own, with progress and kAEN_AsynchLoadComplete at the end.
    bool loadBuffer(int soundId, const std::string& filePath);
    void loadBuffersAsynchronously(const std::vector<platform::Ref<AEBufferLoadRequest>>& loadRequests);

    // Source groups: consecutive runs of source indexes, in order, from 0.
    // Sizes beyond the sources that exist are cut to them.
    void defineSourceGroups(const platform::Value& sizes);
    void defineSourceGroups(const int* sizes, unsigned total);
    void setSourceGroupNonInterruptible(int sourceGroupId, bool isNonInterruptible);
    // Groups start enabled; disabling one stops it and refuses its plays.
    void setSourceGroupEnabled(int sourceGroupId, bool enabled);
    bool sourceGroupEnabled(int sourceGroupId) const;

    // The id of the source playing the sound, or kAESoundRefused /
    // kAESoundNoSource (also while the output is suspended, which posts
    // kAEN_BadAlContext). The sound starts once the sound thread gets to it.
    // A pitch, pan or gain the library refuses leaves the source's earlier
    // one and is no error: the error is the start's.
    ALuint playSound(int soundId, int sourceGroupId, float pitch, float pan, float gain, bool loop);
    void stopSound(ALuint sourceId);
    void stopSourceGroup(int sourceGroupId);
    void stopAllSounds();
    // Autoreleased; null when no source is free or the sound cannot be bound.
    AESoundSource* soundSourceForSound(int soundId, int sourceGroupId);

    // The gain over all the engine's sources, kept while muted; mute
    // silences them. Neither touches the listener (the whole output's gain)
    // nor sounds played beside the engine. A gain the listener's would
    // refuse (negative, not finite) is ignored.
    float masterGain() const;
    void setMasterGain(float gain);
    bool mute() const override { return mute_; }
    void setMute(bool mute) override;
    bool enabled() const override { return enabled_; }
    // Disabling stops every sound and refuses plays until enabled again.
    void setEnabled(bool enabled) override;

    // For AESoundSource.
    bool _soundSourceAttachToBuffer(AESoundSource* soundSource, int soundId);
    void _soundSourcePreRelease(AESoundSource* soundSource);
    void _lockSource(int sourceIndex, bool lock);
    // A source's own gain, before the master gain and mute.
    float _sourceGain(int sourceIndex) const;
    void _setSourceGain(int sourceIndex, float gain);

    // The engine object's own lock (held while an asynchronous load starts).
    std::recursive_mutex& engineLock() { return _engineLock; }

protected:
    ~AESoundEngine() override;

private:
    struct _bufferInfo {
        platform::SoundBufferID bufferId = 0;  // 0 while empty
        int bufferState = kBufferEmpty;
        void* bufferData = nullptr;
        int format = 0;
        int sizeInBytes = 0;
        int frequencyInHertz = 0;
    };
    struct _sourceInfo {
        bool usable = false;
        platform::SoundSourceID sourceId = 0;
        platform::SoundBufferID attachedBufferId = 0;
        float gain = 1.0f;  // its own, before the master gain and mute
    };
    struct _sourceGroup {
        int searchStart = 0;
        int searchCursor = 0;
        int totalSources = 0;
        bool enabledFlag = true;
        bool nonInterruptible = false;
        // Source index << 1, bit 0 set while an AESoundSource holds it.
        std::vector<int> sourceStatuses;
    };
    using BufferLock = std::lock_guard<std::recursive_mutex>;

    void _generateSources();
    void _setUpSourceGroups(const int* sizes, unsigned total);
    void _redefineSourceGroups(const int* sizes, unsigned total);
    int _getSourceIndexForSourceGroup(int sourceGroupId);
    bool _resizeBuffers(int increment);
    bool validBufferLocked(int soundId) const;
    bool isEngineSource(ALuint sourceId) const;
    // The source's OpenAL gain: its own times the master gain, or 0 muted.
    float _gainOf(const _sourceInfo& source) const;
    void _applyGain(int sourceIndex);

    std::vector<_bufferInfo> _buffers;
    _sourceInfo _sources[kAEMaxSources];
    std::vector<_sourceGroup> _sourceGroups;
    // Which source indexes an AESoundSource holds, kept across group redefinitions.
    bool _sourceLocked[kAEMaxSources] = {};
    platform::AudioOutput* _output = nullptr;
    float _masterGain = 1.0f;
    mutable std::recursive_mutex _mutexBufferLoad;
    std::recursive_mutex _engineLock;
    bool mute_ = false;
    bool enabled_ = false;
    std::atomic<int> lastErrorCode_{0};
    bool functioning_ = false;
    std::atomic<float> asynchLoadProgress_{0.0f};
    bool getGainWorks_ = false;
    int sourceTotal_ = 0;
};
