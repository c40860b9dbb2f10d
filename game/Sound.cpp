/*
 * Wraps one bundle sound in an audio player and passes the end of playback on to a weakly held
 * delegate; the player's finish callback and the path for a sound without a player both end in
 * complete().
 */
#include "game/Sound.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

void Sound::loadFile(const std::string& fileName) {
    _fileName = fileName;
    // The last dot splits the name, so "pop.short.aif" gives "pop.short" and "aif"; without a dot
    // the type is empty.
    const auto dot = fileName.rfind('.');
    const std::string base = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    const std::string type = dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
    const auto path = platform::Bundle::mainBundle()->pathForResource(base, type);
    if (!path) {
        platform::log("Sound: %s is not in the bundle", fileName.c_str());
        return;
    }
    _player = platform::AudioPlayer::audioPlayerWithContentsOfFile(*path);
    if (_player) _player->setDelegate(this);
}

Sound::~Sound() {
    // The delegate is cleared before the stop so that the player cannot call back into a
    // half-destroyed object.
    if (_player) {
        _player->setDelegate(nullptr);
        _player->stop();
    }
}

void Sound::play() {
    if (_player) {
        (void)_player->play();
        return;
    }
    // Nothing to hear: end at once, so that whoever waits for the end goes on.
    platform::Ref<Sound> self(this);
    platform::DispatchQueue::main()->async([self] { self->complete(); });
}

void Sound::pause() {
    if (_player) _player->pause();
}

void Sound::stop() {
    if (_player) _player->stop();
}

bool Sound::isPlaying() const { return _player && _player->isPlaying(); }

void Sound::setVolume(float volume) {
    if (_player) _player->setVolume(volume);
}

void Sound::setRepeatTimes(int times) {
    if (_player) _player->setNumberOfLoops(times);
}

void Sound::audioPlayerDidFinishPlaying(platform::AudioPlayer*, bool) { complete(); }

void Sound::complete() {
    // Locking keeps the target alive for the whole call.
    platform::Ref<platform::Object> target = _delegate.lock();
    if (!_onCompleteEvent.name().empty() && target) _onCompleteEvent.invoke(target.get());
}
