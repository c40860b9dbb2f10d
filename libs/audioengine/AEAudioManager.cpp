/*
 * Owns the sound engine and the long-audio channels and keeps them in step with the audio session.
 * The shared manager is built inside the slot's get(), which calls init(): this registers for
 * interruptions, picks the session category, then makes the engine and the channels. Afterwards
 * notifications drive it: resigning active and becoming active change the category and stop or
 * resume channels, while an interruption suspends the engine's output until it ends. Observers
 * hold the manager only weakly, and the flags _resigned and _interrupted make unpaired or repeated
 * events harmless no-ops.
 */
#include "audioengine/AEAudioManager.h"

#include <atomic>
#include <mutex>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioOutput.h"
#include "platform/ui/Application.h"

namespace {

// Guards the configuration and the state's changes; the slot has its own lock.
std::recursive_mutex gClassLock;
platform::SharedInstance<AEAudioManager> gSharedManager;
bool gConfigured = false;
int gConfiguredMode = kAMM_FxPlusMusicIfNoOtherAudio;
// Atomic because sharedManagerState() reads it and sharedManager() writes it without taking
// gClassLock.
std::atomic<AEAudioManagerState> gState{kAMStateUninitialised};

// After an interruption the session is asked again every half second, up to
// ten more times, from the main run loop: the thread never sleeps.
constexpr int kActivationRetries = 10;
constexpr double kActivationRetryInterval = 0.5;

}  // namespace

AEAudioManager* AEAudioManager::sharedManager() {
    bool started = false;
    AEAudioManager* manager = gSharedManager.get([&](AEAudioManager& m) {
        started = true;
        int mode = kAMM_FxPlusMusicIfNoOtherAudio;
        {
            // The lock covers only the read of the configured mode, so init() does not run under
            // it.
            std::lock_guard lock(gClassLock);
            if (gConfigured) mode = gConfiguredMode;
        }
        return m.init(mode);
    });
    // Said once per start, by the thread that made the start.
    if (started) {
        // The state changes before the notification goes out, so an observer that asks for it sees
        // the manager as initialised. The notification comes after get() has returned, so an
        // observer may call sharedManager() itself. It is posted on the starting thread, which
        // after initAsynchronously() can be the background queue.
        gState = kAMStateInitialised;
        platform::NotificationCenter::defaultCenter()->postNotification(kAEN_AudioManagerInitialised, nullptr);
    }
    return manager;
}

AEAudioManager* AEAudioManager::existingSharedManager() { return gSharedManager.peek(); }

AEAudioManagerState AEAudioManager::sharedManagerState() { return gState.load(); }

void AEAudioManager::configure(int mode) {
    std::lock_guard lock(gClassLock);
    gConfiguredMode = mode;
    gConfigured = true;
}

void AEAudioManager::initAsynchronously(int mode) {
    std::lock_guard lock(gClassLock);
    // Test and change happen under one lock, so two callers cannot both queue a start.
    if (gState != kAMStateUninitialised) return;
    gState = kAMStateInitialising;
    // configure() takes gClassLock again, which is why the mutex is recursive. The mode must be
    // stored before the block is queued, as the block carries no mode and sharedManager() reads
    // the stored one.
    configure(mode);
    platform::Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("audio manager start"));
    queue->async([] { (void)sharedManager(); });
}

void AEAudioManager::end() { gSharedManager.purge(); }

bool AEAudioManager::init(int mode) {
    platform::assertion(!gSharedManager.peek(), "Attempted to allocate a second instance of a singleton.");
    auto* center = platform::NotificationCenter::defaultCenter();
    // The session's interruptions, before the channels' own observers, so
    // that the context is gone before the players stop and back before they start.
    platform::WeakRef<AEAudioManager> weak(this);
    _observers.push_back(center->addObserver(
        platform::kAudioSessionInterruptionNotification, nullptr, nullptr, [weak](platform::Notification* n) {
            // The strong reference keeps the manager alive while the handler runs; once the
            // manager is gone the block does nothing.
            platform::Ref<AEAudioManager> self = weak.lock();
            if (!self) return;
            // Any type other than "began" counts as the end, which audioSessionResumed() ignores
            // when no interruption is under way.
            if (n->userInfo()[platform::kAudioSessionInterruptionTypeKey].stringValue() == "began")
                self->beginInterruption();
            else
                self->endInterruption();
        }));
    _mode = mode;
    backgroundMusicCompletionSelector = platform::Selector();
    _isObservingAppEvents = _mute = _resigned = _interrupted = false;
    enabled_ = true;
    setMode(mode);
    soundEngine_ = platform::make<AESoundEngine>([](AESoundEngine& e) { return e.init(); });
    for (int channel = 0; channel < kAMChannelCount; ++channel) {
        auto source = platform::make<AELongAudioSource>([](AELongAudioSource& s) { return s.init(); });
        source->setBackgroundMusic(channel == kAMChannelBackgroundMusic);
        audioSourceChannels.push_back(source);
    }
    // A plain pointer into an object owned by audioSourceChannels, valid only as long as that
    // vector holds the channel.
    backgroundMusic_ = audioSourceChannels[kAMChannelBackgroundMusic].get();
    // Only this channel gets the manager as delegate, so the end of a sound on the other channel
    // does not reach the completion listener.
    backgroundMusic_->setDelegate(this);
    _observers.push_back(center->addObserver(kAEN_BadAlContext, nullptr, nullptr, [weak](platform::Notification*) {
        if (platform::Ref<AEAudioManager> self = weak.lock()) self->badAlContextHandler();
    }));
    return true;
}

AEAudioManager::~AEAudioManager() {
    // The pointer is still null if init() did not get as far as making the channels.
    if (backgroundMusic_) stopBackgroundMusic();
    soundEngine_ = nullptr;
    auto* center = platform::NotificationCenter::defaultCenter();
    for (const auto& token : _observers) center->removeObserver(token);
    center->removeObserver(this);
    audioSessionSetActive(false);
    // A channel may outlive the manager if someone else holds a reference, so it must not keep a
    // delegate that is being destroyed.
    for (auto& channel : audioSourceChannels) channel->setDelegate(nullptr);
    audioSourceChannels.clear();
}

void AEAudioManager::setMode(int mode) {
    _mode = mode;
    using Category = platform::AudioSessionCategory;
    // As unsigned, a negative mode becomes a large number, matches no case and is treated like the
    // default mode.
    switch (static_cast<unsigned>(mode)) {
        case kAMM_FxOnly:
            _audioSessionCategory = Category::Ambient;
            willPlayBackgroundMusic_ = false;
            break;
        case kAMM_FxPlusMusic:
            _audioSessionCategory = Category::SoloAmbient;
            willPlayBackgroundMusic_ = true;
            break;
        case kAMM_MediaPlayback:
            _audioSessionCategory = Category::Playback;
            willPlayBackgroundMusic_ = true;
            break;
        case kAMM_PlayAndRecord:
            _audioSessionCategory = Category::PlayAndRecord;
            willPlayBackgroundMusic_ = true;
            break;
        default:
            // Other audio is asked about only at this moment. If it starts or stops later, the
            // choice stands until setMode() runs again, as it does after the application becomes
            // active.
            if (isOtherAudioPlaying()) {
                _audioSessionCategory = Category::Ambient;
                willPlayBackgroundMusic_ = false;
            } else {
                _audioSessionCategory = Category::SoloAmbient;
                willPlayBackgroundMusic_ = true;
            }
            break;
    }
    audioSessionSetCategory(_audioSessionCategory);
}

bool AEAudioManager::audioSessionSetActive(bool active) {
    return platform::AudioSession::sharedInstance()->setActive(active);
}

bool AEAudioManager::audioSessionSetCategory(platform::AudioSessionCategory category) {
    platform::AudioSession::sharedInstance()->setCategory(category);
    return true;
}

bool AEAudioManager::isOtherAudioPlaying() const {
    return platform::AudioSession::sharedInstance()->isOtherAudioPlaying();
}

// Judged by the route alone: no output counts as muted, and the volume is not consulted.
bool AEAudioManager::isDeviceMuted() const {
    return platform::AudioSession::sharedInstance()->currentRoute().outputs.empty();
}

AELongAudioSource* AEAudioManager::audioSourceForChannel(int channel) const {
    // Negative channels are refused before the cast, which would turn -1 into a huge index.
    if (channel < 0 || channel >= static_cast<int>(audioSourceChannels.size())) return nullptr;
    return audioSourceChannels[static_cast<std::size_t>(channel)].get();
}

AELongAudioSource* AEAudioManager::audioSourceLoad(const std::string& filePath, int channel) {
    AELongAudioSource* source = audioSourceForChannel(channel);
    // The outcome of the load is not passed on: a non-null return means that the channel exists,
    // not that the file was loaded.
    if (source) source->load(filePath);
    return source;
}

bool AEAudioManager::isBackgroundMusicPlaying() const { return backgroundMusic_->isPlaying(); }

void AEAudioManager::preloadBackgroundMusic(const std::string& filePath) { backgroundMusic_->load(filePath); }

void AEAudioManager::playBackgroundMusic(const std::string& filePath, bool loop) {
    backgroundMusic_->load(filePath);
    backgroundMusic_->setNumberOfLoops(loop ? -1 : 0);
    // When music is not allowed or the manager is muted, the file is still loaded and its loop
    // count set, but play() is not called.
    if (willPlayBackgroundMusic_ && !_mute) backgroundMusic_->play();
}

void AEAudioManager::stopBackgroundMusic() { backgroundMusic_->stop(); }
void AEAudioManager::pauseBackgroundMusic() { backgroundMusic_->pause(); }
void AEAudioManager::rewindBackgroundMusic() { backgroundMusic_->rewind(); }

void AEAudioManager::resumeBackgroundMusic() {
    if (willPlayBackgroundMusic_ && !_mute) backgroundMusic_->resume();
}

void AEAudioManager::setBackgroundMusicCompletionListener(platform::Object* listener,
                                                          const platform::Selector& selector) {
    // Stored as a bare pointer and called when the music ends, so pass null here before the
    // listener is destroyed.
    backgroundMusicCompletionListener = listener;
    backgroundMusicCompletionSelector = selector;
}

void AEAudioManager::aeAudioSourceDidFinishPlaying(AELongAudioSource*) {
    if (backgroundMusicCompletionSelector && backgroundMusicCompletionListener)
        backgroundMusicCompletionSelector.invoke(backgroundMusicCompletionListener);
}

void AEAudioManager::setMute(bool mute) {
    if (mute == _mute) return;
    _mute = mute;
    soundEngine_->setMute(mute);
    for (auto& channel : audioSourceChannels) channel->setMute(mute);
}

void AEAudioManager::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    soundEngine_->setEnabled(enabled);
    for (auto& channel : audioSourceChannels) channel->setEnabled(enabled);
}

void AEAudioManager::setResignBehavior(int resignBehavior, AEAppEvents autoHandle) {
    // The application's events are observed at most once, however often this is called. A later
    // call with Ignore changes only the behaviour and leaves the observers in place.
    if (autoHandle == AEAppEvents::Observe && !_isObservingAppEvents) {
        auto* center = platform::NotificationCenter::defaultCenter();
        platform::WeakRef<AEAudioManager> weak(this);
        auto on = [&](const char* name, void (AEAudioManager::*handler)()) {
            // weak and handler are captured by value because the block outlives this call, unlike
            // the helper around it.
            _observers.push_back(center->addObserver(name, nullptr, nullptr, [weak, handler](platform::Notification*) {
                if (platform::Ref<AEAudioManager> self = weak.lock()) ((*self).*handler)();
            }));
        };
        on(platform::kApplicationWillResignActiveNotification, &AEAudioManager::applicationWillResignActive);
        on(platform::kApplicationDidBecomeActiveNotification, &AEAudioManager::applicationDidBecomeActive);
        on(platform::kApplicationWillTerminateNotification, &AEAudioManager::applicationWillTerminate);
        _isObservingAppEvents = true;
    }
    _resignBehavior = resignBehavior;
}

void AEAudioManager::applicationWillResignActive() {
    _resigned = true;
    // The category is set directly and _mode is left alone, so that applicationDidBecomeActive()
    // can restore it. This happens for every resign behaviour, including the one that leaves the
    // channels playing.
    audioSessionSetCategory(platform::AudioSessionCategory::Ambient);
    if (_resignBehavior == kAMRBStop) {
        for (auto& channel : audioSourceChannels) channel->stop();
    } else if (_resignBehavior == kAMRBStopPlay) {
        for (auto& channel : audioSourceChannels) {
            // isPlaying() has to be read before stop(); the mark tells
            // applicationDidBecomeActive() which channels to resume, so one that was silent stays
            // silent.
            channel->setSystemPaused(channel->isPlaying());
            channel->stop();
        }
    }
}

void AEAudioManager::applicationDidBecomeActive() {
    if (!_resigned) return;
    _resigned = false;
    // Chooses the category anew and must come before the test below. In the default mode, if other
    // audio started in the meantime, music is no longer allowed and the stopped channels are not
    // resumed.
    setMode(_mode);
    if (_resignBehavior == kAMRBStopPlay && willPlayBackgroundMusic_) {
        for (auto& channel : audioSourceChannels) {
            if (!channel->systemPaused()) continue;
            channel->resume();
            channel->setSystemPaused(false);
        }
    }
}

void AEAudioManager::applicationWillTerminate() { stopBackgroundMusic(); }

void AEAudioManager::audioSessionInterrupted() {
    if (_interrupted) return;
    _interrupted = true;
    // Cancels retries still due from an earlier interruption.
    _activationRetries = 0;
    audioSessionSetActive(false);
    // The engine's output is taken away: what is asked of it waits.
    if (platform::AudioOutput* output = soundEngine_->output()) output->setSuspended(true);
}

void AEAudioManager::audioSessionResumed() {
    if (!_interrupted) return;
    // Cleared before activation is tried, since a retry gives up when it finds the flag set.
    _interrupted = false;
    if (!audioSessionSetActive(true)) {
        _activationRetries = kActivationRetries;
        retryActivation();
    }
    // The output is given back even when the session was not activated at the first try; the
    // retries go on separately.
    if (platform::AudioOutput* output = soundEngine_->output(); output && output->isSuspended())
        output->setSuspended(false);
}

void AEAudioManager::retryActivation() {
    platform::WeakRef<AEAudioManager> weak(this);
    platform::DispatchQueue::main()->after(kActivationRetryInterval, [weak] {
        platform::Ref<AEAudioManager> self = weak.lock();
        // A new interruption, or the end of the manager, ends the retries.
        if (!self || self->_interrupted || self->_activationRetries <= 0) return;
        // Counted before the attempt: the first retry leaves 9, and the tenth leaves 0, so a
        // failure there schedules nothing more. The last attempt comes about 5 seconds after the
        // first failure (10 times 0.5).
        --self->_activationRetries;
        if (self->audioSessionSetActive(true))
            self->_activationRetries = 0;
        else if (self->_activationRetries > 0)
            self->retryActivation();
    });
}

void AEAudioManager::badAlContextHandler() {
    platform::AudioOutput* output = soundEngine_->output();
    // A bad context leads to a resume only during an interruption with the output suspended. The
    // resume clears _interrupted, so further notifications of this kind do nothing until the next
    // interruption.
    if (_interrupted && output && output->isSuspended()) audioSessionResumed();
}
