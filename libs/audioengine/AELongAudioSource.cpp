/*
 * Plays one file at a time through a platform::AudioPlayer and keeps the wanted settings beside
 * it. load() replaces the player and hands it the stored volume, mute and loop count; the setters
 * store a value and pass it on when a player exists, so they may be called before the first load.
 * init() must have run for audio session interruptions to arrive: they pause the player and later
 * restart it if it was playing.
 */
#include "audioengine/AELongAudioSource.h"

#include "audioengine/AEAudioFile.h"
#include "audioengine/AEAudioManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioSession.h"

// The observer holds a weak reference, so it neither keeps the source alive nor reaches it after
// its release. An interruption type other than "began" counts as the end.
bool AELongAudioSource::init() {
    platform::WeakRef<AELongAudioSource> weak(this);
    _interruptionToken = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kAudioSessionInterruptionNotification, nullptr, nullptr, [weak](platform::Notification* n) {
            platform::Ref<AELongAudioSource> self = weak.lock();
            if (!self || !self->audioSourcePlayer_) return;
            if (n->userInfo()[platform::kAudioSessionInterruptionTypeKey].stringValue() == "began")
                self->audioPlayerBeginInterruption(self->audioSourcePlayer_);
            else
                self->audioPlayerEndInterruption(self->audioSourcePlayer_);
        });
    return true;
}

AELongAudioSource::~AELongAudioSource() {
    platform::NotificationCenter::defaultCenter()->removeObserver(_interruptionToken);
    if (audioSourcePlayer_) {
        // Someone else may still retain the player, so it has to forget this delegate before the
        // source is gone.
        audioSourcePlayer_->setDelegate(nullptr);
        audioSourcePlayer_->stop();
    }
}

void AELongAudioSource::load(const std::string& filePath) {
    // state is 0 until the first load, so the path is compared only once one has been stored.
    if (state != 0 && filePath == audioSourceFilePath_) {
        pause();
        rewind();
    } else {
        if (audioSourcePlayer_) {
            audioSourcePlayer_->setDelegate(nullptr);
            audioSourcePlayer_->stop();
        }
        audioSourcePlayer_ = nullptr;
        audioSourceFilePath_ = filePath;
        const std::optional<std::string> fullPath = AEUtilities::fullPathFromRelativePath(filePath);
        std::optional<platform::Error> error;
        platform::AudioPlayer* player =
            fullPath ? platform::AudioPlayer::audioPlayerWithContentsOfFile(*fullPath, &error) : nullptr;
        if (player) {
            audioSourcePlayer_ = player;
            player->prepareToPlay();
            player->setDelegate(this);
            // The delegate is told before the settings below are handed over, so a volume or loop
            // count it sets in this call is the one the new player gets.
            if (delegate_) delegate_->aeAudioSourceFileDidChange(this);
        } else {
            platform::log("AELongAudioSource: cannot play %s%s%s", filePath.c_str(), error ? ": " : "",
                          error ? error->localizedDescription().c_str() : "");
        }
    }
    // Reached for a rewound player as well as a new one. Muted with volume_ at 0.8, the player
    // gets 0 here and 0.8 from a later setMute(false).
    if (audioSourcePlayer_) {
        audioSourcePlayer_->setVolume(mute_ ? 0.0f : volume_);
        audioSourcePlayer_->setNumberOfLoops(static_cast<int>(numberOfLoops_));
    }
    state = 1;
}

void AELongAudioSource::play() {
    if (!enabled_) return;
    systemPaused_ = false;
    if (audioSourcePlayer_) audioSourcePlayer_->play();
}

void AELongAudioSource::stop() {
    if (audioSourcePlayer_) audioSourcePlayer_->stop();
}

void AELongAudioSource::pause() {
    if (audioSourcePlayer_) audioSourcePlayer_->pause();
}

void AELongAudioSource::rewind() {
    if (audioSourcePlayer_) audioSourcePlayer_->setCurrentTime(0);
}

void AELongAudioSource::resume() {
    if (audioSourcePlayer_) audioSourcePlayer_->play();
}

bool AELongAudioSource::isPlaying() const {
    if (state == 0 || !audioSourcePlayer_) return false;
    return audioSourcePlayer_->isPlaying();
}

void AELongAudioSource::setVolume(float volume) {
    volume_ = volume;
    // While muted the value is only stored; setMute(false) sends it to the player.
    if (state != 0 && !mute_ && audioSourcePlayer_) audioSourcePlayer_->setVolume(volume);
}

void AELongAudioSource::setMute(bool mute) {
    if (mute == mute_) return;
    if (audioSourcePlayer_) audioSourcePlayer_->setVolume(mute ? 0.0f : volume_);
    mute_ = mute;
}

void AELongAudioSource::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!enabled) {
        pause();
        rewind();
    }
}

void AELongAudioSource::setNumberOfLoops(std::int64_t loops) {
    if (audioSourcePlayer_) audioSourcePlayer_->setNumberOfLoops(static_cast<int>(loops));
    numberOfLoops_ = loops;
}

void AELongAudioSource::audioPlayerDidFinishPlaying(platform::AudioPlayer*, bool) {
    if (delegate_) delegate_->aeAudioSourceDidFinishPlaying(this);
}

void AELongAudioSource::audioPlayerBeginInterruption(platform::AudioPlayer* player) {
    // A second start before the end changes nothing.
    if (_inInterruption) return;
    _inInterruption = true;
    // Read before pausing, since afterwards the player no longer tells whether it had been
    // playing.
    _interruptedWhilePlaying = player->isPlaying();
    if (_interruptedWhilePlaying) player->pause();
}

void AELongAudioSource::audioPlayerEndInterruption(platform::AudioPlayer* player) {
    if (!_inInterruption) return;
    _inInterruption = false;
    if (!_interruptedWhilePlaying) return;
    // Both flags are cleared before the music check, so music held back below stays paused until
    // something else starts it.
    _interruptedWhilePlaying = false;
    // Background music is held back only when an initialised shared manager exists and says it
    // will not play it. Without a manager it restarts like other sounds.
    if (backgroundMusic_ && AEAudioManager::sharedManagerState() == kAMStateInitialised &&
        AEAudioManager::existingSharedManager() && !AEAudioManager::existingSharedManager()->willPlayBackgroundMusic())
        return;
    player->play();
}

void AELongAudioSourceFader::_setTargetProperty(float value) {
    if (auto* s = dynamic_cast<AELongAudioSource*>(target_.get())) s->setVolume(value);
}
float AELongAudioSourceFader::_getTargetProperty() {
    auto* s = dynamic_cast<AELongAudioSource*>(target_.get());
    return s ? s->volume() : 0.0f;
}
void AELongAudioSourceFader::_stopTarget() {
    // Pauses without rewinding, so a later play() goes on from where the fade ended.
    if (auto* s = dynamic_cast<AELongAudioSource*>(target_.get())) s->pause();
}
