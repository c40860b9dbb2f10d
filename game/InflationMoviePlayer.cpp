/*
 * Plays the balloon scene's video clips in a view of its own and turns their progress into calls
 * on the delegate. Loading puts an item in the player and watches its status. Readiness, failure
 * or a missing file then moves the delegate on, so an unplayable clip does not stall the game. An
 * inflation run ends when a time observer sees the clip's last or first moment, a blur clip when
 * the end-of-item notification arrives. Callbacks that need the player hold it weakly and do
 * nothing once it is gone. initWithMoviePlayerType() has to run first, because loading and pausing
 * use the view it makes.
 */
#include "game/InflationMoviePlayer.h"

#include "game/ClipView.h"
#include "game/utilities/DeviceHardware.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Timer.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/LayerAnimation.h"

using platform::MediaTime;

namespace {

constexpr double kCenterAnimation = 0.075;
constexpr double kShakePass = 0.12;
constexpr double kFadeOut = 0.2;

// Gives null, after a log line, when the file is not in the bundle. The class stores the result as
// it comes, so each use of a sound here tests it first and the clip plays on without that sound.
platform::Ref<platform::AudioPlayer> bundleSound(const std::string& name, const std::string& type) {
    auto path = platform::Bundle::mainBundle()->pathForResource(name, type);
    if (!path) {
        platform::log("Inflation clip player: sound %s.%s is not in the bundle", name.c_str(), type.c_str());
        return nullptr;
    }
    platform::Ref<platform::AudioPlayer> player = platform::AudioPlayer::audioPlayerWithContentsOfFile(*path);
    if (player) player->setNumberOfLoops(1);
    return player;
}

}  // namespace

bool InflationMoviePlayer::initWithMoviePlayerType(int type) {
    _moviePlayerType = type;
    const bool pad = DeviceHardware::isPad();
    const bool fourInch = clip_view::isFourInchPhone();
    platform::Size size = pad        ? platform::Size{1136, 768}
                          : fourInch ? platform::Size{568, 320}
                                     : platform::Size{480, 320};
    // On phones the blur view is larger than the screen: 568 + 12 and 480 + 100 both give 580, and
    // the height becomes 420. Centred on (240, 160), it covers -50 to 530 across and -50 to 370
    // down, which leaves 50 points beyond each edge of a 480 x 320 screen when the view is shaken.
    if (type == kBlur && !pad) {
        size.width += fourInch ? 12 : 100;
        size.height += 100;
    }
    _avPlayerView = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame({{0, 0}, size}); });
    // Where the clip leaves part of its view uncovered (a phone's wider
    // screen, the moment one stage's clip gives way to the next), the view
    // shows the clips' own backdrop.
    _avPlayerView->setBackgroundColor(clip_view::kInflationBackdrop);
    if (type == kBlur)
        _avPlayerView->setCenter(pad        ? platform::Point{384, 512}
                                 : fourInch ? platform::Point{328, 160}
                                            : platform::Point{240, 160});
    (void)clip_view::insertBelowGLView(_avPlayerView.get());

    // Blur clips move on through the end notification and have no sounds. Inflation clips get the
    // two sounds instead and find their end with time observers, so they need no end notification.
    if (type == kBlur) {
        platform::WeakRef<InflationMoviePlayer> weak(this);
        _endObserver = platform::NotificationCenter::defaultCenter()->addObserver(
            platform::kPlayerItemDidPlayToEndTimeNotification, nullptr, platform::DispatchQueue::main(),
            [weak](platform::Notification*) {
                if (platform::Ref<InflationMoviePlayer> self = weak.lock()) self->itemDidFinishPlaying();
            });
    } else {
        _inflatePlayer = bundleSound("balloonblow", "mp3");
        _airLeakPlayer = bundleSound("airLeak", "aif");
    }
    return true;
}

InflationMoviePlayer::~InflationMoviePlayer() {
    // Has to come while the view still exists: for a blur player stop() goes through pause(),
    // which clears the view's animations.
    stop();
    stopObservingStatus();
    if (_playerLayer) _playerLayer->removeFromSuperview();
    if (_avPlayerView) _avPlayerView->removeFromSuperview();
    if (_endObserver) platform::NotificationCenter::defaultCenter()->removeObserver(_endObserver);
}

void InflationMoviePlayer::loadMovie(const std::string& base, const std::string& type) {
    const char* suffix = DeviceHardware::isPad() ? "~ipad" : "~iphone";
    if (auto path = clip_view::clipPath(base, suffix, type))
        loadMovieAtPath(*path);
    else
        missing(base + suffix + "." + type);
}

void InflationMoviePlayer::loadUniversalMovie(const std::string& base, const std::string& type) {
    if (auto path = clip_view::clipPath(base, "", type))
        loadMovieAtPath(*path);
    else
        missing(base + "." + type);
}

void InflationMoviePlayer::loadMovieAtPath(const std::string& path) {
    // Cleared before anything else, so that a report still queued for an earlier missing clip
    // finds this one playable and drops itself.
    _clipMissing = false;
    if (_avPlayer) {
        replaceAssetWithPath(path);
        return;
    }
    auto* item = platform::PlayerItem::playerItemWithPath(path);
    // The watch is set before the player gets the item, since the player starts loading it then
    // and the first status change should not be missed.
    observeStatus(item);
    _avPlayer = platform::Player::playerWithPlayerItem(item);
    _playerLayer = platform::PlayerLayer::playerLayerWithPlayer(_avPlayer.get());
    const platform::Rect bounds = _avPlayerView->bounds();
    if (_moviePlayerType == kBlur && DeviceHardware::isPad())
        _playerLayer->setFrame({{27, -228}, {bounds.size.width + 200, bounds.size.height + 200}});
    else
        _playerLayer->setFrame(bounds);
    _avPlayerView->addSublayer(_playerLayer.get());
}

// Watches one item at a time. There is room for one token, so the previous watch is removed first,
// and _observedItem keeps the item it belongs to because the token can only be taken off that same
// item.
void InflationMoviePlayer::observeStatus(platform::PlayerItem* item) {
    stopObservingStatus();
    platform::WeakRef<InflationMoviePlayer> weak(this);
    _observedItem = item;
    _statusObserver = item->addStatusObserver([weak](platform::PlayerItem* changed) {
        if (platform::Ref<InflationMoviePlayer> self = weak.lock()) self->statusChanged(changed);
    });
}

void InflationMoviePlayer::stopObservingStatus() {
    if (_observedItem && _statusObserver) _observedItem->removeStatusObserver(_statusObserver);
    _observedItem = nullptr;
    _statusObserver = {};
}

void InflationMoviePlayer::replaceAssetWithPath(const std::string& path) {
    stopObservingStatus();
    if (!_avPlayer) return;
    auto* item = platform::PlayerItem::playerItemWithPath(path);
    _avPlayer->replaceCurrentItemWithPlayerItem(item);
    // Only a failure matters here: a later blur stage's clip plays when shaken.
    observeStatus(item);
}

void InflationMoviePlayer::replaceCurrentItemWithName(const std::string& base, const std::string& type) {
    stopObservingStatus();
    // Stops the old clip before the swap. For an inflation player this also removes the time
    // observers, whose end time was measured on the old clip and would be wrong for the new one.
    pause();
    const char* suffix = DeviceHardware::isPad() ? "~ipad" : "~iphone";
    const auto path = clip_view::clipPath(base, suffix, type);
    if (!path) {
        missing(base + suffix + "." + type);
        return;
    }
    if (!_avPlayer) {
        // The first clip was missing: this is the first one there is.
        loadMovieAtPath(*path);
        return;
    }
    _clipMissing = false;
    auto* item = platform::PlayerItem::playerItemWithPath(*path);
    _avPlayer->replaceCurrentItemWithPlayerItem(item);
    if (_moviePlayerType == kInflation) observeStatus(item);
}

void InflationMoviePlayer::statusChanged(platform::PlayerItem* item) {
    switch (item->status()) {
        case platform::PlayerItem::Status::ReadyToPlay:
            // The watch ends before the delegate is told. The delegate may load another clip in
            // response, and stopping afterwards would take down the new clip's watch.
            stopObservingStatus();
            // A later blur stage's clip is only watched for failing.
            if (_moviePlayerType == kBlur && _blurReadyReported) break;
            if (_moviePlayerType == kInflation) {
                if (_delegate) {
                    platform::LayerAnimation::removeAllAnimations(_avPlayerView.get());
                    _delegate->replaceCurrentSprite();
                }
            } else {
                _blurReadyReported = true;
                platform::WeakRef<InflationMoviePlayer> weak(this);
                // The delegate is told a tenth of a second after the clip is ready. It is read
                // when the timer fires, not when it is set, so a delegate cleared in between is
                // not called.
                platform::Timer::scheduledTimer(0.1, false, [weak](platform::Timer*) {
                    platform::Ref<InflationMoviePlayer> self = weak.lock();
                    if (self && self->_delegate) self->_delegate->replaceInflationMoviePlayer();
                });
            }
            break;
        case platform::PlayerItem::Status::Failed: failed(item); break;
        // Not a final state, so the watch stays on and a later ready or failed status still
        // arrives.
        case platform::PlayerItem::Status::Unknown:
            if (_moviePlayerType == kBlur && _delegate) _delegate->blurMoviePlayerLoadMovieFile();
            break;
    }
}

// Loading the same file again fails the same way: say so once and go on
// without the clip.
void InflationMoviePlayer::failed(platform::PlayerItem* item) {
    stopObservingStatus();
    goOnWithout(item->path(), item->error() ? item->error()->localizedDescription() : "no reason given");
}

// The player is emptied, so there is no item whose status could show the failure. _clipMissing
// carries that fact instead, until the next clip is found.
void InflationMoviePlayer::missing(const std::string& name) {
    stopObservingStatus();
    _clipMissing = true;
    if (_avPlayer) {
        removeAllObserver();
        _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
    }
    goOnWithout(name, "it is not in the bundle");
}

void InflationMoviePlayer::goOnWithout(const std::string& clip, const std::string& why) {
    platform::log("Inflation clip player: the clip %s cannot be played (%s); going on without it", clip.c_str(),
                  why.c_str());
    platform::WeakRef<InflationMoviePlayer> weak(this);
    // Deferred to the main queue so that the delegate is not called back from inside its own load
    // call, and so that a delegate set just after loading is still reached.
    platform::DispatchQueue::main()->async([weak] {
        platform::Ref<InflationMoviePlayer> self = weak.lock();
        // A newer clip may have come meanwhile.
        if (!self || !self->_delegate || !self->isClipUnplayable()) return;
        if (self->_moviePlayerType == kInflation) {
            self->_delegate->replaceCurrentSprite();
            return;
        }
        // The first blur clip owes the delegate two calls, ready and then finished. If it was
        // reported ready earlier, or this is a later clip, only the finished call is made.
        if (!self->_blurReadyReported) {
            self->_blurReadyReported = true;
            self->_delegate->replaceInflationMoviePlayer();
        }
        self->_delegate->goToNextBlurStage();
    });
}

bool InflationMoviePlayer::itemFailed() const {
    return _avPlayer && _avPlayer->currentItem() &&
           _avPlayer->currentItem()->status() == platform::PlayerItem::Status::Failed;
}

bool InflationMoviePlayer::isClipUnplayable() const { return _clipMissing || itemFailed(); }

// Needs an existing _avPlayer, which both callers check. The block runs on the main queue about
// every 0.042 s of clip time, so the start or end of a clip may be noticed up to one step late.
platform::ObserverToken InflationMoviePlayer::observe(std::function<void(MediaTime)> block) {
    return _avPlayer->addPeriodicTimeObserverForInterval(MediaTime::make(1, 24), platform::DispatchQueue::main(),
                                                         std::move(block));
}

// Starts a forward run and reports its end through inflationMoviePlayerPlayFinished(). It can be
// called repeatedly while the child keeps blowing: a run already under way is left alone, with its
// observer and rate.
void InflationMoviePlayer::playInflationMovie(float rate) {
    _isPlaying = true;
    _isReversing = false;
    const MediaTime end = duration();
    if (!_avPlayer && !_clipMissing) return;
    // Reversing has a negative rate and so passes this test. The observers are then removed and
    // the clip turns forward from where it stands.
    if (_avPlayer && _avPlayer->rate() > 0 && currentTime() != MediaTime::zero()) return;
    removeAllObserver();
    platform::WeakRef<InflationMoviePlayer> weak(this);
    if (isClipUnplayable()) {
        // No clip to wait for: it counts as played through.
        platform::DispatchQueue::main()->async([weak] {
            platform::Ref<InflationMoviePlayer> self = weak.lock();
            // By the time this runs the child may have stopped or the clip may have been turned
            // round, in which case the run no longer counts as finished.
            if (!self || !self->_isPlaying || self->_isReversing) return;
            self->pause();
            if (self->_delegate) self->_delegate->inflationMoviePlayerPlayFinished(self.get());
        });
        return;
    }
    _avPlayer->setRate(rate);
    _periodicObserver = observe([weak, end](MediaTime time) {
        platform::Ref<InflationMoviePlayer> self = weak.lock();
        if (!self) return;
        // Play may begin while the clip is still loading, its length not yet
        // known: then its end is the length it has by now.
        const MediaTime last = end.isNumeric() ? end : self->duration();
        if (!last.isNumeric() || time < last) return;
        // pause() removes the observer whose block is running, so the end is reported once. The
        // strong reference in self keeps the object alive through this and through a delegate that
        // lets go of it.
        self->pause();
        if (self->_delegate) self->_delegate->inflationMoviePlayerPlayFinished(self.get());
    });
}

// Runs the clip backwards until its time reaches zero, then posts kPlayReverseEndNotification.
// Without a player only the flags change and no notification follows.
void InflationMoviePlayer::playInflationInReverse() {
    _isReversing = true;
    _isPlaying = true;
    if (!_avPlayer) return;
    _avPlayer->setRate(-1.0);
    platform::WeakRef<InflationMoviePlayer> weak(this);
    if (_reverseObserver) _avPlayer->removeTimeObserver(_reverseObserver);
    _reverseObserver = observe([weak](MediaTime time) {
        platform::Ref<InflationMoviePlayer> self = weak.lock();
        if (!self || time > MediaTime::zero()) return;
        if (self->_airLeakPlayer) self->_airLeakPlayer->stop();
        self->pause();
        if (!self->_avPlayer) return;
        // The clip is left on its second 1/24 s step, not at zero, with zero tolerance so that it
        // lands exactly there. The notification waits for the seek and is not posted if another
        // seek interrupts it.
        self->_avPlayer->seekToTime(MediaTime::make(1, 24), MediaTime::zero(), MediaTime::zero(), [](bool finished) {
            if (finished)
                platform::NotificationCenter::defaultCenter()->postNotification(kPlayReverseEndNotification, nullptr);
        });
    });
}

// Ends the current run, unlike wait(), which only halts it. An inflation player loses its time
// observers here and has to be started again with a play method; a blur player stops shaking.
void InflationMoviePlayer::pause() {
    if (_avPlayer) _avPlayer->setRate(0);
    _isPlaying = false;
    if (_moviePlayerType == kInflation) {
        removeAllObserver();
        _isReversing = false;
        if (_inflatePlayer) _inflatePlayer->stop();
        if (_airLeakPlayer) _airLeakPlayer->stop();
    } else {
        recoverMoviePlayerView();
    }
}

// Tokens are valid only for the player that issued them, so this must run before _avPlayer is let
// go. Clearing them makes a second call harmless.
void InflationMoviePlayer::removeAllObserver() {
    if (!_avPlayer) return;
    for (platform::ObserverToken* token : {&_reverseObserver, &_periodicObserver}) {
        if (*token) _avPlayer->removeTimeObserver(*token);
        *token = {};
    }
}

// Keeps the time observers and the reversing flag, so that after resume() the end of the clip is
// still noticed.
void InflationMoviePlayer::wait() {
    if (_avPlayer) _avPlayer->pause();
    _isPlaying = false;
}

void InflationMoviePlayer::resume() {
    if (_avPlayer) _avPlayer->setRate(1.0);
    _isPlaying = true;
}

void InflationMoviePlayer::playMoviePlayerWithBlurStage() { resume(); }

void InflationMoviePlayer::seekBlurToFirstFrame() {
    pause();
    if (_avPlayer) _avPlayer->seekToTime(MediaTime::zero());
}

void InflationMoviePlayer::stop() {
    pause();
    if (!_avPlayer) return;
    // pause() has done this for an inflation player but not for a blur one, and after the next
    // lines the tokens could no longer be removed.
    removeAllObserver();
    _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
    _avPlayer = nullptr;
}

// Drops the clip but keeps the player and its layer, so the next load swaps an item in instead of
// building both again.
void InflationMoviePlayer::clearPlayItem() {
    pause();
    if (_avPlayer) _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
}

void InflationMoviePlayer::itemDidFinishPlaying() {
    platform::LayerAnimation::removeAllAnimations(_avPlayerView.get());
    if (_avPlayer) _avPlayer->setRate(0);
    _isPlaying = false;
    if (_delegate) _delegate->goToNextBlurStage();
}

void InflationMoviePlayer::resetAudioVolume() {
    const float v = platform::AudioSession::sharedInstance()->outputVolume();
    if (_inflatePlayer) _inflatePlayer->setCurrentTime(0);
    float airLeak, inflate;
    if (v > 0.8f) {
        airLeak = 0.02f, inflate = 0.6f;
    } else if (v > 0.5f) {
        airLeak = 0.2f, inflate = 0.9f;
    } else if (v > 0.3f) {
        airLeak = 0.3f, inflate = 0.95f;
    } else {
        return;
    }
    if (_airLeakPlayer) _airLeakPlayer->setVolume(airLeak);
    if (_inflatePlayer) _inflatePlayer->setVolume(inflate);
}

void InflationMoviePlayer::resetPlayerCenter(const platform::Point& center) { _avPlayerView->setCenter(center); }

void InflationMoviePlayer::resetMoviePlayerViewCenter(const platform::Point& center) {
    platform::LayerAnimation::animateCenter(_avPlayerView.get(), center, kCenterAnimation);
}

// Swings the view about its present centre, with offsets doubled on iPad. xOffset moves it along y
// and yOffset along x: on a phone, centre (240, 160) with offsets 10 and 0 swings between (240,
// 170) and (240, 150).
void InflationMoviePlayer::lastResetMoviePlayerViewCenterWithXOffset(double xOffset, double yOffset,
                                                                     double repeatCount) {
    const double k = DeviceHardware::isPad() ? 2 : 1;
    const platform::Point c = _avPlayerView->center();
    platform::WeakRef<InflationMoviePlayer> weak(this);
    platform::LayerAnimation::addPositionAnimation(_avPlayerView.get(), {.from = {c.x + k * yOffset, c.y + k * xOffset},
                                                                         .to = {c.x - k * yOffset, c.y - k * xOffset},
                                                                         .duration = kShakePass,
                                                                         .repeatCount = repeatCount,
                                                                         .autoreverses = true,
                                                                         .didStop = [weak](bool finished) {
                                                                             platform::Ref<InflationMoviePlayer> self =
                                                                                 weak.lock();
                                                                             // A shake cut short by a newer one must not clear
                                                                             // the animations, or it would end its successor as
                                                                             // well.
                                                                             if (self && finished)
                                                                                 self->recoverMoviePlayerView();
                                                                         }});
}

void InflationMoviePlayer::recoverMoviePlayerView() {
    platform::LayerAnimation::removeAllAnimations(_avPlayerView.get());
}

// The view starts from full opacity, whatever an earlier fade left, and ends at 0. The clip is
// dropped only after the fade, so its picture stays visible while it fades.
void InflationMoviePlayer::animationForFadeOut() {
    _avPlayerView->setAlpha(1.0);
    platform::WeakRef<InflationMoviePlayer> weak(this);
    platform::LayerAnimation::animateAlpha(_avPlayerView.get(), 0, kFadeOut, [weak](bool) {
        if (platform::Ref<InflationMoviePlayer> self = weak.lock()) self->clearPlayItem();
    });
}

MediaTime InflationMoviePlayer::currentTime() const {
    return _avPlayer && _avPlayer->currentItem() ? _avPlayer->currentTime() : MediaTime::zero();
}

// Zero stands for no clip or a failed one. A clip still loading may give a length that is not
// numeric, which callers must test for.
MediaTime InflationMoviePlayer::duration() const {
    if (!_avPlayer || !_avPlayer->currentItem() || itemFailed()) return MediaTime::zero();
    return _avPlayer->currentItem()->duration();
}

double InflationMoviePlayer::currentRate() const { return _avPlayer ? _avPlayer->rate() : 0; }
