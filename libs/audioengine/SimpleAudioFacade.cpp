/*
 * Maps file names to sound ids and passes music and effect calls on to the audio manager and the
 * sound engine. The manager, engine and buffer manager are held at file scope, not in the object;
 * init() fills them and end() clears them. An effect takes two steps: the buffer manager turns the
 * path into a sound id, then the engine plays that id in group 0. Music calls go straight to the
 * manager.
 */
#include "audioengine/SimpleAudioFacade.h"

#include <mutex>

#include "audioengine/AEAudioManager.h"
#include "audioengine/AEBufferManager.h"
#include "audioengine/AESoundEngine.h"
#include "audioengine/AESoundSource.h"
#include "platform/foundation/Exception.h"

namespace {

platform::SharedInstance<SimpleAudioFacade> gSharedFacade;
// Borrowed pointers: nothing here retains the manager or its engine, so both must be nulled when
// the manager ends.
AEAudioManager* am = nullptr;
AESoundEngine* soundEngine = nullptr;
// The Ref is allocated on the heap and never deleted, so no static destructor releases the buffer
// manager at process exit; end() is what lets go of it.
auto& bufferManager = *new platform::Ref<AEBufferManager>();

}  // namespace

SimpleAudioFacade* SimpleAudioFacade::sharedEngine() {
    return gSharedFacade.get([](SimpleAudioFacade& f) { return f.init(); });
}

void SimpleAudioFacade::end() {
    // The pointers are cleared before the manager ends, so a call arriving during the teardown
    // finds null and does nothing.
    am = nullptr;
    soundEngine = nullptr;
    AEAudioManager::end();
    bufferManager = nullptr;
    gSharedFacade.purge();
}

bool SimpleAudioFacade::init() {
    // Holds during sharedEngine() only while the new instance is not yet visible through peek(); a
    // separate init() beside a living shared instance trips it.
    platform::assertion(!gSharedFacade.peek(), "Attempted to allocate a second instance of a singleton.");
    am = AEAudioManager::sharedManager();
    soundEngine = am->soundEngine();
    // Needs soundEngine to be set already, as the lambda reads it from file scope.
    bufferManager = platform::make<AEBufferManager>([](AEBufferManager& m) { return m.initWithEngine(soundEngine); });
    mute_ = false;
    enabled_ = true;
    return true;
}

SimpleAudioFacade::~SimpleAudioFacade() {
    // Only the instance that was shared clears the class's state.
    if (!gSharedFacade.peek()) {
        am = nullptr;
        soundEngine = nullptr;
    }
}

// Before sharedEngine() or after end() there is no manager: the operations
// then do nothing and answer as for nothing loaded.

void SimpleAudioFacade::preloadBackgroundMusic(const std::string& filePath) {
    if (am) am->preloadBackgroundMusic(filePath);
}

void SimpleAudioFacade::playBackgroundMusic(const std::string& filePath) { playBackgroundMusic(filePath, true); }

void SimpleAudioFacade::playBackgroundMusic(const std::string& filePath, bool loop) {
    if (am) am->playBackgroundMusic(filePath, loop);
}

void SimpleAudioFacade::stopBackgroundMusic() {
    if (am) am->stopBackgroundMusic();
}
void SimpleAudioFacade::pauseBackgroundMusic() {
    if (am) am->pauseBackgroundMusic();
}
void SimpleAudioFacade::resumeBackgroundMusic() {
    if (am) am->resumeBackgroundMusic();
}
void SimpleAudioFacade::rewindBackgroundMusic() {
    if (am) am->rewindBackgroundMusic();
}
bool SimpleAudioFacade::isBackgroundMusicPlaying() const { return am && am->isBackgroundMusicPlaying(); }
bool SimpleAudioFacade::willPlayBackgroundMusic() const { return am && am->willPlayBackgroundMusic(); }

ALuint SimpleAudioFacade::playEffect(const std::string& filePath) { return playEffect(filePath, 1.0f, 0.0f, 1.0f); }

ALuint SimpleAudioFacade::playEffect(const std::string& filePath, float pitch, float pan, float gain) {
    if (!bufferManager || !soundEngine) return kAESoundRefused;
    // A file with no buffer gives -1, which is turned into the engine's own refusal code, so
    // callers test one set of results.
    const int soundId = bufferManager->bufferForFile(filePath, true);
    if (soundId == -1) return kAESoundRefused;
    return soundEngine->playSound(soundId, 0, pitch, pan, gain, false);
}

void SimpleAudioFacade::stopEffect(ALuint soundId) {
    // Despite its name, soundId is the source id that playEffect() returned, not the buffer's
    // sound id.
    if (soundEngine) soundEngine->stopSound(soundId);
}

void SimpleAudioFacade::preloadEffect(const std::string& filePath) {
    // The id is dropped, so a failed preload is not reported here; it shows when playEffect()
    // returns kAESoundRefused.
    if (bufferManager) (void)bufferManager->bufferForFile(filePath, true);
}

void SimpleAudioFacade::unloadEffect(const std::string& filePath) {
    if (bufferManager) bufferManager->releaseBufferForFile(filePath);
}

AESoundSource* SimpleAudioFacade::soundSourceForFile(const std::string& filePath) {
    if (!bufferManager || !soundEngine) return nullptr;
    const int soundId = bufferManager->bufferForFile(filePath, true);
    if (soundId == -1) return nullptr;
    // The handle holds its source locked while it lives, which leaves one fewer in group 0 for
    // playEffect().
    return soundEngine->soundSourceForSound(soundId, 0);
}

float SimpleAudioFacade::backgroundMusicVolume() const { return am ? am->backgroundMusic()->volume() : 0.0f; }

void SimpleAudioFacade::setBackgroundMusicVolume(float volume) {
    if (am) am->backgroundMusic()->setVolume(volume);
}

float SimpleAudioFacade::effectsVolume() const { return soundEngine ? soundEngine->masterGain() : 0.0f; }

void SimpleAudioFacade::setEffectsVolume(float volume) {
    // This is the engine's master gain, so it also scales sources played through the engine
    // directly, in whatever group.
    if (soundEngine) soundEngine->setMasterGain(volume);
}

void SimpleAudioFacade::setMute(bool mute) {
    // Compares with the facade's own flag. A mute set directly on the manager is not seen here,
    // and asking for the value already held forwards nothing.
    if (mute == mute_) return;
    mute_ = mute;
    if (am) am->setMute(mute);
}

void SimpleAudioFacade::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (am) am->setEnabled(enabled);
}
