// One bundle sound file and its player: play, pause, stop, volume, repeat
// count, and a completion event sent to a delegate when it ends. Each layer
// keeps its sounds in a dictionary keyed by the names of its sound list.
//
//   platform::Ref<Sound> done = platform::make<Sound>();
//   done->loadFile("balloonDone.aif");
//   done->setDelegate(layer);
//   done->setOnCompleteEvent(PF_SEL(InflationLayer::goOn));
//   done->play();
//
// A sound whose file is missing or unreadable plays nothing, but play() still
// sends its completion event (on the main queue), so a layer that waits for
// the sound to end goes on.
#pragma once

#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"
#include "platform/media/AudioPlayer.h"

class Sound : public platform::Object, public platform::AudioPlayerDelegate {
public:
    bool init() { return true; }
    // "name.ext", looked up in the main bundle.
    void loadFile(const std::string& fileName);

    void play();
    void pause();
    void stop();
    bool isPlaying() const;
    void setVolume(float volume);
    // Extra passes after the first; -1 repeats until stopped.
    void setRepeatTimes(int times);

    platform::AudioPlayer* mAudioPlayer() const { return _player.get(); }
    // Not retained; a delegate that is gone gets no event.
    platform::Ref<platform::Object> delegate() const { return _delegate.lock(); }
    void setDelegate(platform::Object* delegate) { _delegate = delegate; }
    const platform::Selector& onCompleteEvent() const { return _onCompleteEvent; }
    void setOnCompleteEvent(platform::Selector event) { _onCompleteEvent = std::move(event); }

    void audioPlayerDidFinishPlaying(platform::AudioPlayer* player, bool successfully) override;

protected:
    ~Sound() override;

private:
    void complete();

    platform::Ref<platform::AudioPlayer> _player;
    std::string _fileName;
    platform::WeakRef<platform::Object> _delegate;
    platform::Selector _onCompleteEvent;
};
