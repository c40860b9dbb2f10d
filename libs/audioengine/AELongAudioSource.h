// One long sound file (background music and the like) played by the
// platform's audio player beside the engine's short OpenAL sounds. Volume,
// mute, loop count and enabled state are the source's own and survive the
// loading of another file. AELongAudioSourceFader fades the volume.
#pragma once

#include <cstdint>
#include <string>

#include "audioengine/AEAudioProtocols.h"
#include "audioengine/AEPropertyModifier.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/media/AudioPlayer.h"

class AELongAudioSource;

class AELongAudioSourceDelegate {
public:
    virtual ~AELongAudioSourceDelegate() = default;
    virtual void aeAudioSourceDidFinishPlaying(AELongAudioSource* source) { (void)source; }
    virtual void aeAudioSourceFileDidChange(AELongAudioSource* source) { (void)source; }
};

class AELongAudioSource : public platform::Object,
                          public platform::AudioPlayerDelegate,
                          public AEAudioInterruptProtocol {
public:
    AELongAudioSource() = default;
    bool init();

    // Loads the file (the same file again only rewinds it, paused), then
    // gives the player the source's volume (0 when muted) and loop count. A
    // file that cannot be played leaves no player: a line is logged and the
    // transport does nothing.
    void load(const std::string& filePath);
    // Refused while disabled.
    void play();
    void stop();
    void pause();
    void rewind();
    // Plays whatever the enabled state.
    void resume();
    bool isPlaying() const;

    float volume() const { return volume_; }
    void setVolume(float volume);
    bool mute() const override { return mute_; }
    void setMute(bool mute) override;
    bool enabled() const override { return enabled_; }
    // Disabling pauses and rewinds.
    void setEnabled(bool enabled) override;
    // -1 repeats without end, 0 plays once.
    std::int64_t numberOfLoops() const { return numberOfLoops_; }
    void setNumberOfLoops(std::int64_t loops);

    platform::AudioPlayer* audioSourcePlayer() const { return audioSourcePlayer_.get(); }
    const std::string& audioSourceFilePath() const { return audioSourceFilePath_; }
    // Not retained.
    AELongAudioSourceDelegate* delegate() const { return delegate_; }
    void setDelegate(AELongAudioSourceDelegate* delegate) { delegate_ = delegate; }
    bool backgroundMusic() const { return backgroundMusic_; }
    void setBackgroundMusic(bool backgroundMusic) { backgroundMusic_ = backgroundMusic; }
    bool systemPaused() const { return systemPaused_; }
    void setSystemPaused(bool paused) { systemPaused_ = paused; }

    void audioPlayerDidFinishPlaying(platform::AudioPlayer* player, bool successfully) override;
    // The audio session's interruptions, as the system gives them to players:
    // the sound is stopped at the start and started again at the end.
    void audioPlayerBeginInterruption(platform::AudioPlayer* player);
    void audioPlayerEndInterruption(platform::AudioPlayer* player);

protected:
    ~AELongAudioSource() override;

private:
    platform::Ref<platform::AudioPlayer> audioSourcePlayer_;
    std::string audioSourceFilePath_;
    std::int64_t numberOfLoops_ = 0;
    float volume_ = 1.0f;
    AELongAudioSourceDelegate* delegate_ = nullptr;
    bool mute_ = false;
    bool enabled_ = true;
    bool backgroundMusic_ = false;
    bool systemPaused_ = false;
    int state = 0;
    bool _inInterruption = false;
    bool _interruptedWhilePlaying = false;
    platform::ObserverToken _interruptionToken;
};

class AELongAudioSourceFader : public AEPropertyModifier {
public:
    void _setTargetProperty(float value) override;
    float _getTargetProperty() override;
    void _stopTarget() override;
};
