/*
 * Plays a movie file in a view placed beside the GL view, either whole or as named frame ranges,
 * and tells a delegate when it is done. Loading builds player, layer and view in setUpPlayer, and
 * startCase notes what to play; playback waits until the player reports that it is ready, when
 * playerStatusChanged starts the movie or calls playChunk. A whole movie ends by notification, a
 * chunk by a periodic time observer, and both go through stop, which sends the completion unless
 * _loop is set. Callbacks hold the player weakly, so one that comes late finds nothing to act on.
 */
#include "game/AVMoviePlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "game/AnimalsData.h"
#include "game/AudioRoute.h"
#include "game/ClipView.h"
#include "game/ZolkMoviePlayer.h"
#include "game/utilities/DeviceHardware.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/SystemSound.h"

using platform::MediaTime;

namespace {

// Seconds between steps of the vibration countdown; more than this must remain for a finished
// vibration to start another.
constexpr double kMovieVibrationTick = 0.2;

// Lives as long as the process unless purged: a clip observer may still ask
// for it while the program exits.
platform::SharedInstance<AVMoviePlayer> gSharedMoviePlayer;

}  // namespace

// The shared player.

AVMoviePlayer* AVMoviePlayer::newPlayer() {
    return gSharedMoviePlayer.getMade([]() -> platform::Ref<AVMoviePlayer> {
        // atof reads the leading number only, so "4.3.5" becomes 4.3 and picks the older variant,
        // while "5.1.1" becomes 5.1 and picks the newer one. Text without a number gives 0, hence
        // the older variant.
        const double version = std::atof(AnimalsData::sharedAnimalsdata()->iOSVersion().c_str());
        if (float(version) < 5.0f)
            return platform::make<AVMoviePlayerUnder5>([](AVMoviePlayerUnder5& p) { return p.init(); });
        return platform::make<AVMoviePlayer5>([](AVMoviePlayer5& p) { return p.init(); });
    });
}

void AVMoviePlayer::purgeSharedPlayer() { gSharedMoviePlayer.purge(); }

bool AVMoviePlayer::init() {
    _introMovie = true;
    const std::string model = DeviceHardware::platformString();
    // The models are matched by exact name, and a name not listed counts as able to vibrate. The
    // flag is tested by the variants' playChunk; fireVibrationTimer and fVibrate do not look at
    // it.
    _canVibrate = !(model == "iPod touch 1G" || model == "iPod touch 2G" || model == "iPod touch 3G" ||
                    model == "iPod touch 4G" || model == "Unknown iPod");
    _animalsData = AnimalsData::sharedAnimalsdata();
    return true;
}

AVMoviePlayer::~AVMoviePlayer() { cleanUp(); }

// What the variants implement.

void AVMoviePlayer::loadAndSetupMovie(const std::string& name, const std::string& type, bool belowGLView,
                                      int movieCase) {
    load(name, type, belowGLView, movieCase, false);
}

void AVMoviePlayer::loadAndSetupMovieIntro(const std::string& name, const std::string& type, bool belowGLView,
                                           int movieCase) {
    load(name, type, belowGLView, movieCase, true);
}

// Both public load methods end in this virtual one and differ only in the intro flag, so a variant
// has a single method to override. Here the flag just picks the method named in the message.
void AVMoviePlayer::load(const std::string&, const std::string&, bool, int, bool intro) {
    platform::assertionFailure(std::string("You must override ") +
                               (intro ? "loadAndSetupMovieIntro" : "loadAndSetupMovie") +
                               ":ofType:addBelowGlView:ofCase: in a subclass");
}

void AVMoviePlayer::playChunk(const std::string&, bool, double) {
    platform::assertionFailure("You must override playChunk:loop:atSpeed: in a subclass");
}

void AVMoviePlayer::goToFrame(int) { platform::assertionFailure("You must override goToFrame: in a subclass"); }

// Set-up shared by the variants.

std::optional<std::string> AVMoviePlayer::moviePath(const std::string& name, const std::string& type) {
    return clip_view::clipPath(name, DeviceHardware::isPad() ? "~ipad" : "~iphone", type);
}

platform::Rect AVMoviePlayer::viewFrame() {
    // Wider than a 1024 point landscape screen: centred at x 512 by the callers, 1136 points run
    // from -56 to 1080, an equal overhang of 56 on both sides.
    if (DeviceHardware::isPad()) return {{0, 0}, {1136, 768}};
    return {{0, 0}, {clip_view::isFourInchPhone() ? 568.0 : 480.0, 320}};
}

void AVMoviePlayer::setUpPlayer(platform::PlayerItem* item, bool turned, std::optional<platform::Color> background,
                                bool belowGLView, int movieCase, const platform::Point& center) {
    const platform::Rect frame = viewFrame();
    _avPlayerView = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame(frame); });
    _avPlayerView->setBackgroundColor(background);
    _avPlayerItem = item;
    // The older variant arrives with the player that loaded the item, and that player is kept.
    if (!_avPlayer) _avPlayer = platform::Player::playerWithPlayerItem(item);
    _avPlayerLayer = platform::PlayerLayer::playerLayerWithPlayer(_avPlayer.get());
    _avPlayerLayer->setFrame(frame);
    // The size is set through the frame before the turn. Once a view has a transform its frame no
    // longer describes it, so it is placed by its centre.
    if (turned) _avPlayerView->setTransform(platform::AffineTransform::makeRotation(-M_PI / 2));
    _avPlayerView->setCenter(center);
    _avPlayerView->addSublayer(_avPlayerLayer.get());
    addMovieView(belowGLView);
    observePlayerStatus();
    _movieCase = movieCase;
    startCase(movieCase);
}

// Only notes what to play and makes sure the observers are there; playerStatusChanged does the
// starting. An unknown case returns early and so does not send _inBetween either.
void AVMoviePlayer::startCase(int movieCase) {
    switch (movieCase) {
        case 0:
        case 3: playMovie(true); break;
        case 1: playMovieWithMove("idle", true); break;
        case 2: playMovieWithMove("walkIn", false); break;
        default: return;
    }
    sendToDelegate(_inBetween);
}

void AVMoviePlayer::sendToDelegate(const platform::Selector& selector) {
    if (_delegate && selector && selector.respondsOn(_delegate)) selector.invoke(_delegate);
}

void AVMoviePlayer::addMovieView(bool below) {
    platform::View* gl = clip_view::glView();
    platform::View* root = gl ? gl->superview() : nullptr;
    if (!root || !_avPlayerView) {
        platform::log("AVMoviePlayer: the GL view is not in a view to place the movie by");
        return;
    }
    const auto& siblings = root->subviews();
    // Inserting at the GL view's own index pushes that view up by one. With the GL view at 2,
    // "below" puts the movie at 2 and the GL view moves to 3; otherwise the movie goes in at 3.
    const auto at = std::find_if(siblings.begin(), siblings.end(), [&](const auto& v) { return v.get() == gl; });
    const auto index = static_cast<std::size_t>(at - siblings.begin());
    root->insertSubview(_avPlayerView.get(), below ? index : index + 1);
}

// Playing.

void AVMoviePlayer::observePlayerStatus() {
    // setUpPlayer and the play methods each call this for the same load; the token already held
    // makes the later calls do nothing.
    if (!_avPlayer || _statusObserver) return;
    platform::WeakRef<AVMoviePlayer> weak(this);
    _statusObserver = _avPlayer->addStatusObserver([weak](platform::Player*) {
        if (platform::Ref<AVMoviePlayer> self = weak.lock()) self->playerStatusChanged();
    });
    // A player that is ready already reports it now.
    if (_avPlayer->status() == platform::Player::Status::ReadyToPlay) {
        // Queued rather than called here, because setUpPlayer has yet to set _movieCase and run
        // startCase, and playerStatusChanged reads what they store. The strong reference keeps the
        // player alive until the call runs.
        platform::Ref<AVMoviePlayer> self(this);
        platform::RunLoop::main()->perform([self] { self->playerStatusChanged(); });
    }
}

void AVMoviePlayer::playMovie(bool fromBeginning) {
    _playFromBeginning = fromBeginning;
    observePlayerStatus();
    // One end observer at a time, bound to this item so that other items' endings are not taken
    // for this one's.
    if (_endObserver || !_avPlayerItem) return;
    platform::WeakRef<AVMoviePlayer> weak(this);
    _endObserver = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kPlayerItemDidPlayToEndTimeNotification, _avPlayerItem.get(), nullptr,
        [weak](platform::Notification*) {
            if (platform::Ref<AVMoviePlayer> self = weak.lock()) self->playerItemDidReachEnd();
        });
}

void AVMoviePlayer::playMovieWithMove(const std::string& chunk, bool loop) {
    // No end notification is asked for here: playChunk finds the end of a chunk by watching the
    // time.
    _moveName = chunk;
    _playFromBeginning = false;
    _loop = loop;
    observePlayerStatus();
}

void AVMoviePlayer::playerStatusChanged() {
    // The status observer and the queued call may both arrive for one load. The first to find the
    // player ready empties _statusObserver below, so the second returns here and playback is not
    // started twice.
    if (!_avPlayer || !_statusObserver || _avPlayer->status() != platform::Player::Status::ReadyToPlay) return;
    _movieReadyToPlay = true;
    if (!_routeObserver) {
        platform::WeakRef<AVMoviePlayer> weak(this);
        _routeObserver = platform::NotificationCenter::defaultCenter()->addObserver(
            kAudioRouteChangedNotification, nullptr, nullptr, [weak](platform::Notification*) {
                if (platform::Ref<AVMoviePlayer> self = weak.lock()) self->audioRouteChanged();
            });
    }
    _playing = true;
    if (_playFromBeginning) {
        // Case 3 is made ready like case 0 but held still until something such as resume() starts
        // it.
        if (_movieCase == 3) {
            _avPlayer->pause();
            _playing = false;
        } else {
            _avPlayer->play();
        }
    } else {
        playChunk(_moveName, _loop, 1.0);
    }
    _avPlayer->removeStatusObserver(_statusObserver);
    _statusObserver = {};
}

void AVMoviePlayer::audioRouteChanged() {
    // A route change can halt the player, for instance when headphones are pulled out. _playing
    // still says what was wanted, so a movie that was paused stays paused.
    if (_playing && _avPlayer) _avPlayer->play();
}

// Plays from the present position, without a seek. Frame 45 is 45/30 = 1.5 s of movie time: the
// observer stops the player at the first report at or past 1.5 s, or at or before it in reverse.
// Clearing _loop lets stop() send the completion.
void AVMoviePlayer::playTillFrame(int frame, bool reverse, double speed) {
    if (!_avPlayer) return;
    _loop = false;
    _avPlayer->setRate(reverse ? -speed : speed);
    // There is one slot for the time observer. The old one must go before its token is
    // overwritten, or it would keep testing against its earlier target.
    if (_periodicObserver) _avPlayer->removeTimeObserver(_periodicObserver);
    const MediaTime stopAt = frameTime(frame);
    platform::WeakRef<AVMoviePlayer> weak(this);
    _periodicObserver = _avPlayer->addPeriodicTimeObserverForInterval(
        MediaTime::make(1, 30), nullptr, [weak, stopAt, reverse](MediaTime time) {
            platform::Ref<AVMoviePlayer> self = weak.lock();
            if (self && (reverse ? time <= stopAt : time >= stopAt)) self->stop();
        });
}

// Needs _avPlayer to be set, which both callers check. The limit is in movie time, so it holds at
// any speed: end frame 60 is reached at 2 s of the clip.
void AVMoviePlayer::observeChunkEnd(const std::string& chunk, int end, bool loop, double speed) {
    if (_periodicObserver) _avPlayer->removeTimeObserver(_periodicObserver);
    const MediaTime endTime = frameTime(end);
    platform::WeakRef<AVMoviePlayer> weak(this);
    _periodicObserver = _avPlayer->addPeriodicTimeObserverForInterval(
        MediaTime::make(1, 30), nullptr, [weak, endTime, chunk, loop, speed](MediaTime time) {
            platform::Ref<AVMoviePlayer> self = weak.lock();
            if (!self || time < endTime) return;
            // stop() removes this observer and, while _loop is set, sends no completion. playChunk
            // then seeks back to the start and installs a fresh observer for the next round.
            self->stop();
            if (loop) self->playChunk(chunk, loop, speed);
        });
}

void AVMoviePlayer::pause() {
    // Unlike stop(), this leaves the time observer in place, so after resume() the chunk still
    // ends at its last frame.
    if (_avPlayer) _avPlayer->pause();
    _playing = false;
}

void AVMoviePlayer::resume() {
    if (_avPlayer) _avPlayer->play();
    _playing = true;
}

void AVMoviePlayer::stop() {
    if (_avPlayer) _avPlayer->pause();
    _playing = false;
    if (_periodicObserver && _avPlayer) _avPlayer->removeTimeObserver(_periodicObserver);
    _periodicObserver = {};
    // A looping chunk passes through here on every round, so the completion is held back while
    // _loop is set.
    if (!_loop) sendToDelegate(_onComplete);
}

void AVMoviePlayer::clearDelegateAndSelector() {
    _delegate = nullptr;
    _onComplete = {};
    _inBetween = {};
}

void AVMoviePlayer::playerItemDidReachEnd() {
    auto* center = platform::NotificationCenter::defaultCenter();
    if (_endObserver) center->removeObserver(_endObserver);
    if (_routeObserver) center->removeObserver(_routeObserver);
    _endObserver = {};
    _routeObserver = {};
    // The delegate may let go of the player in its completion.
    platform::Ref<AVMoviePlayer> self(this);
    // The completion is sent from inside stop(), so delegate and selectors must still be set at
    // this point. They are cleared afterwards, and a caller sets them again for the next movie.
    stop();
    clearDelegateAndSelector();
}

// Also run by the destructor. The time and status observers are registered with the player, so
// they are removed before _avPlayer is let go.
void AVMoviePlayer::cleanUp() {
    if (_avPlayer) {
        if (_periodicObserver) _avPlayer->removeTimeObserver(_periodicObserver);
        if (_statusObserver) _avPlayer->removeStatusObserver(_statusObserver);
    }
    _periodicObserver = {};
    _statusObserver = {};
    if (_avPlayerLayer) _avPlayerLayer->removeFromSuperview();
    if (_avPlayerView) _avPlayerView->removeFromSuperview();
    auto* center = platform::NotificationCenter::defaultCenter();
    if (_endObserver) center->removeObserver(_endObserver);
    if (_routeObserver) center->removeObserver(_routeObserver);
    _endObserver = {};
    _routeObserver = {};
    _avPlayer = nullptr;
    _avPlayerItem = nullptr;
    _avPlayerLayer = nullptr;
    _avPlayerView = nullptr;
    _moveName.clear();
    clearDelegateAndSelector();
    cleanUpTimers();
    _loop = false;
    _interruptIdleLoop = false;
    _playFromBeginning = false;
    _playing = false;
}

// Vibration.

void AVMoviePlayer::fireVibrationTimer() {
    if (_vibrationTime <= 0) return;
    platform::WeakRef<AVMoviePlayer> weak(this);
    _vibrationDelay = platform::Timer::scheduledTimer(_vibrationTime, false, [weak](platform::Timer*) {
        if (platform::Ref<AVMoviePlayer> self = weak.lock()) self->fVibrate();
    });
}

// Starts one vibration and a countdown of _vibrationDuration. With 0.5 s set, fire() leaves 0.3 at
// once, the next tick 0.1, and the one after goes below zero and ends the timer. A duration of 0
// still gives one vibration.
void AVMoviePlayer::fVibrate() {
    vibrationComplete();
    if (_vibrationTimer) _vibrationTimer->invalidate();
    platform::WeakRef<AVMoviePlayer> weak(this);
    // Held in a local as well, because fire() runs vibrationUpdate at once, and with 0.2 s or less
    // to go that empties _vibrationTimer while the timer is still firing.
    platform::Ref<platform::Timer> timer =
        platform::Timer::scheduledTimer(kMovieVibrationTick, true, [weak](platform::Timer*) {
            if (platform::Ref<AVMoviePlayer> self = weak.lock()) self->vibrationUpdate();
        });
    _vibrationTimer = timer;
    timer->fire();
}

void AVMoviePlayer::vibrationComplete() {
    platform::WeakRef<AVMoviePlayer> weak(this);
    // The completion removes itself each time and is registered anew only if more than one tick
    // remains, which chains single vibrations into a longer one.
    platform::SystemSound::addCompletion(platform::kSystemSoundVibrate, [weak](platform::SystemSoundID) {
        platform::SystemSound::removeCompletion(platform::kSystemSoundVibrate);
        platform::Ref<AVMoviePlayer> self = weak.lock();
        if (self && self->_vibrationDuration > kMovieVibrationTick) self->vibrationComplete();
    });
    (void)platform::SystemSound::play(platform::kSystemSoundVibrate);
}

void AVMoviePlayer::vibrationUpdate() {
    // The countdown uses up the value given to setVibrationDuration, so it has to be set again
    // before the next long vibration.
    _vibrationDuration -= kMovieVibrationTick;
    if (_vibrationDuration <= 0 && _vibrationTimer) {
        _vibrationTimer->invalidate();
        _vibrationTimer = nullptr;
    }
}

void AVMoviePlayer::cleanUpTimers() {
    _vibrationTime = 0;
    // Zero also ends a vibration under way: the next tick takes it to -0.2 and invalidates the
    // repeating timer, and the sound's completion finds too little left to repeat.
    _vibrationDuration = 0;
}

// Chunk ranges.

std::optional<std::pair<int, int>> AVMoviePlayer::chunkRange(const std::string& chunk) const {
    // In this mode "Ads" is the sole source: a chunk missing there is not looked up under the
    // current animal. The file is read again on each call.
    if (_animalsData && _animalsData->adsActivated()) {
        auto path = platform::Bundle::mainBundle()->pathForResource("Ads", "plist");
        auto ads = path ? platform::propertyListFromFile(*path) : std::nullopt;
        if (!ads || !(*ads)[chunk].isArray() || (*ads)[chunk].count() < 2) return std::nullopt;
        return std::pair{(*ads)[chunk][0].intValue(), (*ads)[chunk][1].intValue()};
    }
    Animal* animal = _animalsData ? _animalsData->currentAnimal() : nullptr;
    return animal ? ClipTimings::chunk(animal->name(), chunk) : std::nullopt;
}

// System version 5 and later.

void AVMoviePlayer5::load(const std::string& name, const std::string& type, bool belowGLView, int movieCase,
                          bool intro) {
    _movieReadyToPlay = false;
    auto path = moviePath(name, type);
    // Without a file no view is built and the delegate is not told.
    if (!path) return;
    const bool pad = DeviceHardware::isPad();
    const bool turned = intro && !pad;
    // A turned phone view is centred for a portrait screen: 480 by 320 turned about (160, 240)
    // covers 320 by 480 from the origin.
    const platform::Point center = pad      ? platform::Point{512, 384}
                                   : turned ? platform::Point{160, 240}
                                            : platform::Point{240, 160};
    setUpPlayer(platform::PlayerItem::playerItemWithPath(*path), turned, platform::Color{1, 1, 1, 1}, belowGLView,
                movieCase, center);
}

void AVMoviePlayer5::playChunk(const std::string& chunk, bool loop, double speed) {
    _moveName = chunk;
    _loop = loop;
    if (!_avPlayer) return;
    // An unknown chunk becomes the range 0 to 0: the clip goes to its first frame and the end test
    // passes at the first report, so a chunk that does not loop completes almost at once.
    const auto range = chunkRange(chunk).value_or(std::pair{0, 0});
    platform::WeakRef<AVMoviePlayer> weak(this);
    // Zero tolerances make the seek land on the exact frame. Playing and the end observer wait for
    // it to finish, since an observer started sooner could see the old position, already past the
    // end, and stop at once.
    _avPlayer->seekToTime(frameTime(range.first), MediaTime::zero(), MediaTime::zero(),
                          [weak, chunk, loop, speed, end = range.second](bool finished) {
                              platform::Ref<AVMoviePlayer> self = weak.lock();
                              // A seek cut short by a newer one reports false, which leaves the
                              // start to the newer chunk. cleanUp() may also have dropped the
                              // player meanwhile.
                              if (!finished || !self || !self->avPlayer()) return;
                              // C++ lets this class reach protected members of the base only
                              // through its own type, hence the cast.
                              auto* me = static_cast<AVMoviePlayer5*>(self.get());
                              me->_playing = true;
                              me->_avPlayer->play();
                              if (me->_vibrationTime > 0 && me->_canVibrate && !me->_loop) me->fireVibrationTimer();
                              me->observeChunkEnd(chunk, end, loop, speed);
                          });
}

void AVMoviePlayer5::goToFrame(int frame) {
    if (_avPlayer) _avPlayer->seekToTime(frameTime(frame), MediaTime::zero(), MediaTime::zero());
}

// Older systems.

void AVMoviePlayerUnder5::load(const std::string& name, const std::string& type, bool belowGLView, int movieCase,
                               bool intro) {
    _movieReadyToPlay = false;
    auto path = moviePath(name, type);
    if (!path) return;
    // The tracks load first: the item is given to a player, which loads it.
    _loadingItem = platform::PlayerItem::playerItemWithPath(*path);
    _avPlayer = platform::Player::playerWithPlayerItem(_loadingItem.get());
    platform::WeakRef<AVMoviePlayerUnder5> weak(this);
    _itemObserver = _loadingItem->addStatusObserver([weak, belowGLView, movieCase, intro](platform::PlayerItem* item) {
        platform::Ref<AVMoviePlayerUnder5> self = weak.lock();
        // A later load() puts another item in _loadingItem; a report about the earlier one is then
        // ignored.
        if (!self || item != self->_loadingItem.get()) return;
        item->removeStatusObserver(self->_itemObserver);
        self->_itemObserver = {};
        // The local reference keeps the item alive through set-up while the member is emptied. An
        // item that failed to load ends at the next line, with no view built.
        platform::Ref<platform::PlayerItem> loaded = std::move(self->_loadingItem);
        if (item->status() != platform::PlayerItem::Status::ReadyToPlay) return;
        const bool pad = DeviceHardware::isPad();
        std::optional<platform::Color> background;
        if (pad && !intro) background = platform::Color{1, 1, 1, 1};
        self->setUpPlayer(loaded.get(), true, background, belowGLView, movieCase,
                          pad ? platform::Point{512, 384} : platform::Point{240, 160});
    });
}

void AVMoviePlayerUnder5::playChunk(const std::string& chunk, bool loop, double speed) {
    _moveName = chunk;
    _loop = loop;
    if (!_avPlayer) return;
    const auto range = chunkRange(chunk).value_or(std::pair{0, 0});
    // This variant does not wait for the seek: it starts at once and sets the rate directly to the
    // wanted speed.
    _avPlayer->seekToTime(frameTime(range.first));
    _playing = true;
    _avPlayer->setRate(speed);
    if (_vibrationTime > 0 && _canVibrate && !_loop) fireVibrationTimer();
    observeChunkEnd(chunk, range.second, loop, speed);
}

void AVMoviePlayerUnder5::goToFrame(int frame) {
    if (_avPlayer) _avPlayer->seekToTime(frameTime(frame));
}
