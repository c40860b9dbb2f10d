// A handle on one source of the sound engine, handed out by
// AESoundEngine::soundSourceForSound(). While it lives its source is locked in
// its group, so the engine's round robin never takes it; the holder plays,
// pauses, stops, rewinds and shapes the sound itself. The handle does not
// keep the engine: one that outlives its engine (an autoreleased handle
// after the engine ended) lets go of nothing and plays nothing, and each
// call then reports AL_INVALID_NAME, as the library does for a source it
// deleted. lastError() is the library's error for the last call that asks
// it, known at the call (AESoundEngine.h, "Errors"); a value it refuses
// leaves the earlier one.
//
// AEAudioInterruptTargetGroup mutes or disables a set of such objects (or
// engines, long sources, other groups) with one call.
#pragma once

#include <AL/al.h>

#include <vector>

#include "audioengine/AEAudioProtocols.h"
#include "platform/foundation/Object.h"
#include "platform/media/AudioOutput.h"

class AESoundEngine;

class AESoundSource : public platform::Object, public AEAudioTransportProtocol, public AEAudioInterruptProtocol {
public:
    AESoundSource() = default;
    bool init(ALuint sourceId, int sourceIndex, AESoundEngine* soundEngine);

    float pitch();
    void setPitch(float pitch);
    float gain();
    void setGain(float gain);
    float pan();
    void setPan(float pan);
    bool looping();
    void setLooping(bool looping);
    bool isPlaying();
    int soundId() const { return _soundId; }
    // Binds another loaded sound (stopping the source first); the lock stays.
    void setSoundId(int soundId);
    float durationInSeconds() const;
    int lastError() const { return lastError_; }

    ALuint sourceId() const { return _sourceId; }
    unsigned sourceIndex() const { return _sourceIndex; }

    bool play() override;
    bool pause() override;
    bool stop() override;
    bool rewind() override;

    bool mute() const override { return mute_; }
    void setMute(bool mute) override;
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;

    // For the engine.
    void _setSoundId(int soundId) { _soundId = soundId; }

protected:
    ~AESoundSource() override;

private:
    [[nodiscard]] platform::Ref<AESoundEngine> request(ALenum refusal = AL_NO_ERROR);

    int lastError_ = 0;
    ALuint _sourceId = 0;
    unsigned _sourceIndex = 0;
    platform::WeakRef<AESoundEngine> _engine;
    int _soundId = 0;
    float _preMuteGain = 1.0f;
    bool enabled_ = true;
    bool mute_ = false;
};

class AEAudioInterruptTargetGroup : public platform::Object, public AEAudioInterruptProtocol {
public:
    AEAudioInterruptTargetGroup() = default;
    bool init();

    // The member takes the group's mute and enabled state, then joins it
    // (retained). Members are platform objects.
    void addAudioInterruptTarget(AEAudioInterruptProtocol* member);
    // Removes that very object.
    void removeAudioInterruptTarget(AEAudioInterruptProtocol* member);

    bool mute() const override { return mute_; }
    void setMute(bool mute) override;
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;

private:
    struct Member {
        platform::Ref<platform::Object> object;
        AEAudioInterruptProtocol* target;
    };
    bool mute_ = false;
    bool enabled_ = true;
    std::vector<Member> children_;
};
