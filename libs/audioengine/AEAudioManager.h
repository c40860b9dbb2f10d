// The one object through which the application uses the audio engine as a
// whole: the sound engine for short sounds, two long-audio channels (0 is the
// background music), the audio-session category chosen from a mode, and the
// audio kept working across resigning active and session interruptions (an
// interruption suspends the sound output, AudioOutput.h, and its end gives
// it back). A process-wide singleton, made on first use or on a background
// queue (initAsynchronously), announced by kAEN_AudioManagerInitialised.
//
// Modes: 0 ambient, no music; 1 solo ambient, music; 2 (the default, and any
// unknown value) ambient without music while other audio plays, else solo
// ambient with music; 3 playback; 4 play and record.
#pragma once

#include <vector>

#include "audioengine/AEAudioProtocols.h"
#include "audioengine/AELongAudioSource.h"
#include "audioengine/AESoundEngine.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Selector.h"
#include "platform/media/AudioSession.h"

enum AEAudioManagerMode {
    kAMM_FxOnly = 0,
    kAMM_FxPlusMusic = 1,
    kAMM_FxPlusMusicIfNoOtherAudio = 2,
    kAMM_MediaPlayback = 3,
    kAMM_PlayAndRecord = 4,
};

enum AEAudioManagerResignBehavior {
    kAMRBDoNothing = 0,
    kAMRBStopPlay = 1,
    kAMRBStop = 2,
};

enum AEAudioManagerState { kAMStateUninitialised = 0, kAMStateInitialising = 1, kAMStateInitialised = 2 };

enum class AEAppEvents { Ignore, Observe };

inline constexpr int kAMChannelBackgroundMusic = 0;
inline constexpr int kAMChannelCount = 2;

class AEAudioManager : public platform::Object, public AELongAudioSourceDelegate, public AEAudioInterruptProtocol {
public:
    // The shared manager, made now in the configured mode (2 when none) if
    // there is none yet.
    static AEAudioManager* sharedManager();
    // The shared manager if it exists; never makes one.
    static AEAudioManager* existingSharedManager();
    static AEAudioManagerState sharedManagerState();
    // The mode of a manager not made yet.
    static void configure(int mode);
    // Makes the shared manager on a queue of its own; nothing when it exists
    // or is being made.
    static void initAsynchronously(int mode);
    static void end();

    AEAudioManager() = default;
    bool init(int mode);

    void setMode(int mode);
    int mode() const { return _mode; }
    bool audioSessionSetActive(bool active);
    bool audioSessionSetCategory(platform::AudioSessionCategory category);
    platform::AudioSessionCategory audioSessionCategory() const { return _audioSessionCategory; }
    bool isOtherAudioPlaying() const;
    bool isDeviceMuted() const;

    // Channels 0 and 1; null for any other.
    AELongAudioSource* audioSourceForChannel(int channel) const;
    AELongAudioSource* audioSourceLoad(const std::string& filePath, int channel);

    AESoundEngine* soundEngine() const { return soundEngine_.get(); }
    AELongAudioSource* backgroundMusic() const { return backgroundMusic_; }
    bool willPlayBackgroundMusic() const { return willPlayBackgroundMusic_; }
    bool isBackgroundMusicPlaying() const;
    void preloadBackgroundMusic(const std::string& filePath);
    void playBackgroundMusic(const std::string& filePath, bool loop);
    void stopBackgroundMusic();
    void pauseBackgroundMusic();
    void resumeBackgroundMusic();
    void rewindBackgroundMusic();
    // `selector` is sent to `listener` (not retained) when channel 0 ends.
    void setBackgroundMusicCompletionListener(platform::Object* listener, const platform::Selector& selector);

    bool mute() const override { return _mute; }
    void setMute(bool mute) override;
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;

    void setResignBehavior(int resignBehavior, AEAppEvents autoHandle);
    void applicationWillResignActive();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    void beginInterruption() { audioSessionInterrupted(); }
    void endInterruption() { audioSessionResumed(); }
    void audioSessionInterrupted();
    void audioSessionResumed();
    void badAlContextHandler();

    void aeAudioSourceDidFinishPlaying(AELongAudioSource* source) override;

    // Retries of activating the session after an interruption that are still due.
    int pendingActivationRetries() const { return _activationRetries; }

protected:
    ~AEAudioManager() override;

private:
    void retryActivation();

    platform::Ref<AESoundEngine> soundEngine_;
    AELongAudioSource* backgroundMusic_ = nullptr;
    std::vector<platform::Ref<AELongAudioSource>> audioSourceChannels;
    platform::AudioSessionCategory _audioSessionCategory = platform::AudioSessionCategory::SoloAmbient;
    int _mode = kAMM_FxPlusMusicIfNoOtherAudio;
    platform::Selector backgroundMusicCompletionSelector;
    platform::Object* backgroundMusicCompletionListener = nullptr;
    bool willPlayBackgroundMusic_ = false;
    bool _mute = false;
    bool _resigned = false;
    bool _interrupted = false;
    bool enabled_ = true;
    bool _isObservingAppEvents = false;
    int _resignBehavior = kAMRBDoNothing;
    int _activationRetries = 0;
    std::vector<platform::ObserverToken> _observers;
};
