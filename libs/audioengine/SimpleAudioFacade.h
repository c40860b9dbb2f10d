// Music and effects by file name, for applications that want nothing more:
// background music on the audio manager's channel 0, effects loaded once
// into the sound engine's buffers and played in source group 0. A
// process-wide singleton; end() lets go of it, the manager and the buffers.
//
//   SimpleAudioFacade::sharedEngine()->playBackgroundMusic("theme.mp3");
//   ALuint effect = SimpleAudioFacade::sharedEngine()->playEffect("pop.aif");
#pragma once

#include <AL/al.h>

#include <string>

#include "audioengine/AEAudioProtocols.h"
#include "platform/foundation/Object.h"

class AESoundSource;

class SimpleAudioFacade : public platform::Object, public AEAudioInterruptProtocol {
public:
    static SimpleAudioFacade* sharedEngine();
    static void end();

    SimpleAudioFacade() = default;
    bool init();

    void preloadBackgroundMusic(const std::string& filePath);
    // Repeats without end.
    void playBackgroundMusic(const std::string& filePath);
    void playBackgroundMusic(const std::string& filePath, bool loop);
    void stopBackgroundMusic();
    void pauseBackgroundMusic();
    void resumeBackgroundMusic();
    void rewindBackgroundMusic();
    bool isBackgroundMusicPlaying() const;
    bool willPlayBackgroundMusic() const;

    // The source playing the effect, kAESoundRefused when the file has no
    // buffer, or what the sound engine answers.
    ALuint playEffect(const std::string& filePath);
    ALuint playEffect(const std::string& filePath, float pitch, float pan, float gain);
    void stopEffect(ALuint soundId);
    void preloadEffect(const std::string& filePath);
    void unloadEffect(const std::string& filePath);
    // Autoreleased; null when the file has no buffer or no source is free.
    AESoundSource* soundSourceForFile(const std::string& filePath);

    float backgroundMusicVolume() const;
    void setBackgroundMusicVolume(float volume);
    float effectsVolume() const;
    void setEffectsVolume(float volume);

    bool mute() const override { return mute_; }
    void setMute(bool mute) override;
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;

protected:
    ~SimpleAudioFacade() override;

private:
    bool mute_ = false;
    bool enabled_ = true;
};
