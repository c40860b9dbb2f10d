/*
 * Plays named stretches of one clip by turning frame numbers into clip times, seeking there,
 * setting a rate and watching the time until the stretch is over. A chunk request goes through
 * pause(), which stops the player, removes its observers and raises _request; callbacks compare
 * the number they captured with _request and drop out when a newer request has come. Forward,
 * reverse and idle playback share lookUp() for their ranges and observe() for progress. Callbacks
 * hold the player weakly, so a late one finds nothing once the player is gone. A clip must be
 * loaded before chunks can run, and stop() takes clip, layer and view away.
 */
#include "game/ZolkMoviePlayer.h"

#include "game/AnimalsData.h"
#include "game/ClipView.h"
#include "game/utilities/DeviceHardware.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/SystemSound.h"

using platform::MediaTime;

namespace {

constexpr double kIdleRate = 0.6;
// Serves both as the timer's interval and as the amount taken off at each tick, so the remaining
// duration stays in step with real time.
constexpr double kVibrationTick = 0.2;

// One frame of the 24-per-second count that ClipTimings::frameTime uses, so at normal speed an end
// frame is noticed about one frame late at worst.
MediaTime observationInterval() { return MediaTime::make(1, 24); }

}  // namespace

// Looks the range up by animal, then chunk; anything but an array of at least two entries counts
// as missing. A list entry [48, 96] comes back as the pair 48, 96, which frameTime() turns into 2
// s and 4 s.
std::optional<std::pair<int, int>> ClipTimings::chunk(const std::string& animal, const std::string& chunk) {
    const char* list = DeviceHardware::isPad() ? "MovieTimings~ipad" : "MovieTimings~iphone";
    const auto path = platform::Bundle::mainBundle()->pathForResource(list, "plist");
    if (!path) return std::nullopt;
    const auto timings = platform::propertyListFromFile(*path);
    if (!timings) return std::nullopt;
    const platform::Value& range = (*timings)[animal][chunk];
    if (!range.isArray() || range.count() < 2) return std::nullopt;
    return std::pair{range[0].intValue(), range[1].intValue()};
}

// Builds the view that will carry the clip's layer and puts it below the GL view, so that the
// sprites draw over the film. The phone view is exactly half the tablet's size in each direction.
bool ZolkMoviePlayer::init() {
    const bool pad = DeviceHardware::isPad();
    _avPlayerView = platform::make<platform::View>([&](platform::View& v) {
        return v.initWithFrame(pad ? platform::Rect{{0, 0}, {1136, 768}} : platform::Rect{{0, 0}, {568, 384}});
    });
    _avPlayerView->setBackgroundColor(std::nullopt);
    if (platform::View* gl = clip_view::glView()) {
        // The view takes the GL view's centre, moved on phones: a centre of (240, 160) becomes
        // (259, 177), or (240, 177) on a four-inch phone, which gets no sideways shift.
        platform::Point center = gl->center();
        if (!pad) {
            if (!clip_view::isFourInchPhone()) center.x += 19;
            center.y += 17;
        }
        _avPlayerView->setCenter(center);
    }
    const platform::Rect frame = _avPlayerView->frame();
    platform::log("Chunk player view frame: {{%g, %g}, {%g, %g}}", frame.origin.x, frame.origin.y, frame.size.width,
                  frame.size.height);
    (void)clip_view::insertBelowGLView(_avPlayerView.get());
    return true;
}

ZolkMoviePlayer::~ZolkMoviePlayer() { stop(); }

// The player's layer becomes a sublayer of _avPlayerView, so layerFrame is in that view's
// coordinates. A player that already has an item is left as it is: the first clip stays until
// stop().
void ZolkMoviePlayer::load(const std::string& path, const platform::Rect& layerFrame) {
    if (_avPlayer && _avPlayer->currentItem()) return;
    auto* item = platform::PlayerItem::playerItemWithPath(path);
    _avPlayer = platform::Player::playerWithPlayerItem(item);
    _playerLayer = platform::PlayerLayer::playerLayerWithPlayer(_avPlayer.get());
    _playerLayer->setFrame(layerFrame);
    if (_avPlayerView) _avPlayerView->addSublayer(_playerLayer.get());
}

void ZolkMoviePlayer::loadMovie(const std::string& base, const std::string& type) {
    if (_avPlayer && _avPlayer->currentItem()) return;
    // Set before the path is looked up, so that the log can name a clip that turns out to be
    // missing.
    _clipName = base + "~ipad." + type;
    // The layer fills the view (its bounds): the clip is centred where the
    // view is.
    if (auto path = clip_view::clipPath(base, "~ipad", type))
        load(*path, _avPlayerView ? _avPlayerView->bounds() : platform::Rect{});
    else
        _clipMissing = true;
}

void ZolkMoviePlayer::loadAdMovie(const std::string& base, const std::string& type) {
    if (_avPlayer && _avPlayer->currentItem()) return;
    const bool pad = DeviceHardware::isPad();
    _clipName = base + (pad ? "~ipad." : "~iphone.") + type;
    const auto path = clip_view::clipPath(base, pad ? "~ipad" : "~iphone", type);
    if (!path) {
        // From here on isClipUnplayable() is true, and chunk requests are answered through
        // endWithoutClip().
        _clipMissing = true;
        return;
    }
    platform::Rect frame = _avPlayerView ? _avPlayerView->bounds() : platform::Rect{};
    // Phones do not use the view's bounds here: the layer is 320 high in a view 384 high, and
    // starts 44 points further left unless the phone is a four-inch one.
    if (!pad) frame = {{clip_view::isFourInchPhone() ? 0.0 : -44.0, 0}, {568, 320}};
    load(*path, frame);
}

// The range belongs to the animal selected at the moment of the call, not to the one whose clip
// was loaded, so the two must agree.
std::pair<MediaTime, MediaTime> ZolkMoviePlayer::lookUp(const std::string& chunk) const {
    Animal* animal = AnimalsData::sharedAnimalsdata()->currentAnimal();
    const auto range = animal ? ClipTimings::chunk(animal->name(), chunk) : std::nullopt;
    // A chunk missing from the list plays as the empty chunk at time 0.
    if (!range) return {MediaTime::zero(), MediaTime::zero()};
    return {ClipTimings::frameTime(range->first), ClipTimings::frameTime(range->second)};
}

// Needs a player, which callers check first. The token returned has to be kept in one of the three
// observer fields, because cleanObservers() removes only those.
platform::ObserverToken ZolkMoviePlayer::observe(std::function<void(MediaTime)> block) {
    return _avPlayer->addPeriodicTimeObserverForInterval(observationInterval(), platform::DispatchQueue::main(),
                                                         std::move(block));
}

void ZolkMoviePlayer::playActionChunkWithName(const std::string& chunk) { playForward(chunk, Vibration::Start); }

// Unlike playActionChunkWithName(), this neither arms the vibration delay nor clears the vibration
// settings when the chunk ends.
void ZolkMoviePlayer::continuePlayActionChunkWithName(const std::string& chunk) { playForward(chunk, Vibration::Keep); }

// False also while no clip has been asked for or the item is still loading; only a missing file or
// a failed item counts.
bool ZolkMoviePlayer::isClipUnplayable() const {
    return _clipMissing || (_avPlayer && _avPlayer->currentItem() &&
                            _avPlayer->currentItem()->status() == platform::PlayerItem::Status::Failed);
}

// A seek is also left unfinished when a newer one overtakes it, so an unfinished seek counts as a
// failure only if the clip itself cannot be played.
bool ZolkMoviePlayer::seekFailed(bool finished) const { return !finished && isClipUnplayable(); }

// With a clip of 8 s and a chunk ending at 10 s, this turns true once the time reaches 8 s;
// without it the end frame would never come and the chunk would never report. A chunk ending
// exactly at 8 s gives false, since the caller's own comparison ends it. Until the duration is
// known the answer is false.
bool ZolkMoviePlayer::endedEarly(MediaTime time, MediaTime chunkEnd, const std::string& chunk) const {
    platform::PlayerItem* item = _avPlayer ? _avPlayer->currentItem() : nullptr;
    const MediaTime clipEnd = item ? item->duration() : MediaTime::indefinite();
    if (!clipEnd.isNumeric() || time < clipEnd || chunkEnd <= clipEnd) return false;
    // Once per chunk: the idle loop comes back to it again and again.
    if (!_endedEarlyLogged.insert(chunk).second) return true;
    platform::log("Chunk player: the clip %s ends at %.3f s, before the chunk %s ends at %.3f s; the chunk ends there",
                  _clipName.c_str(), clipEnd.seconds(), chunk.c_str(), chunkEnd.seconds());
    return true;
}

void ZolkMoviePlayer::endWithoutClip(const std::string& chunk, Direction direction) {
    if (!_failureLogged) {
        _failureLogged = true;
        platform::PlayerItem* item = _avPlayer ? _avPlayer->currentItem() : nullptr;
        const std::string why = item && item->error() ? item->error()->localizedDescription()
                                : _clipMissing        ? std::string("it is not in the bundle")
                                                      : std::string("no reason given");
        platform::log("Chunk player: the clip %s cannot be played (%s); its chunks end at once", _clipName.c_str(),
                      why.c_str());
    }
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    const std::uint64_t request = _request;
    // Sent through the queue so that the play call returns before the delegate hears of the end. A
    // request made in between changes _request and cancels this report.
    platform::DispatchQueue::main()->async([weak, chunk, direction, request] {
        platform::Ref<ZolkMoviePlayer> self = weak.lock();
        if (!self || !self->isCurrent(request) || !self->_delegate) return;
        if (direction == Direction::Forward)
            self->_delegate->moviePlayerFinishedChunk(self.get(), chunk);
        else
            self->_delegate->moviePlayerFinishedReverseChunk(self.get(), chunk);
    });
}

// The number is read after pause(), which has just raised it; read earlier, it would be out of
// date and the seek's callback would drop its own chunk.
void ZolkMoviePlayer::playForward(const std::string& chunk, Vibration vibration) {
    pause();
    const std::uint64_t request = _request;
    if (isClipUnplayable()) {
        endWithoutClip(chunk, Direction::Forward);
        return;
    }
    if (!_avPlayer) return;
    const auto range = lookUp(chunk);
    const MediaTime start = range.first, end = range.second;
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    // Zero tolerance on both sides makes the seek land on the start frame itself instead of a
    // nearby one.
    _avPlayer->seekToTime(
        start, MediaTime::zero(), MediaTime::zero(), [weak, chunk, end, vibration, request](bool finished) {
            platform::Ref<ZolkMoviePlayer> self = weak.lock();
            if (!self || !self->_avPlayer || !self->isCurrent(request)) return;
            if (!finished) {
                if (self->seekFailed(finished)) self->endWithoutClip(chunk, Direction::Forward);
                return;
            }
            // The delay counts from the completed seek, not from the request. pause() leaves this
            // timer running; stop() cancels it.
            if (vibration == Vibration::Start && self->_vibrationTime > 0) {
                self->_vibrationDelay =
                    platform::Timer::scheduledTimer(self->_vibrationTime, false, [weak](platform::Timer*) {
                        if (platform::Ref<ZolkMoviePlayer> s = weak.lock()) s->startVibration();
                    });
            }
            self->_avPlayer->setRate(1.0);
            self->_chunkObserver = self->observe([weak, chunk, end, vibration](MediaTime time) {
                platform::Ref<ZolkMoviePlayer> s = weak.lock();
                if (!s || (time < end && !s->endedEarly(time, end, chunk))) return;
                // Pausing comes before the report, because the delegate may start the next chunk
                // from inside it, and a later pause would stop that one.
                s->pause();
                if (s->_delegate) {
                    // Cleared before the delegate is called, so that values it sets for the next
                    // chunk survive.
                    if (vibration == Vibration::Start) s->_vibrationDuration = s->_vibrationTime = 0;
                    s->_delegate->moviePlayerFinishedChunk(s.get(), chunk);
                }
            });
        });
}

void ZolkMoviePlayer::playReverseChunkWithName(const std::string& chunk) {
    pause();
    if (isClipUnplayable()) {
        endWithoutClip(chunk, Direction::Reverse);
        return;
    }
    if (!_avPlayer) return;
    // Tested before the plain "pop" case, which would match these names too. The ten letters of
    // "popReverse" are cut off to find the forward twin: "popReverse2" starts at the end of "pop2"
    // and runs back to the end of "popReverse", whatever the suffix.
    if (chunk.starts_with("popReverse")) {
        const MediaTime from = lookUp("pop" + chunk.substr(10)).second;
        playReverse(chunk, from, lookUp("popReverse").second, -1.0);
    } else if (chunk == "LookReverse") {
        // This one runs forwards at normal speed over its own range, yet is reported as a reverse
        // chunk.
        const auto range = lookUp(chunk);
        const MediaTime start = range.first, end = range.second;
        playReverse(chunk, start, end, 1.0);
    } else if (chunk.starts_with("pop")) {
        // Runs backwards from the first listed frame to the second, so the first must be the later
        // one: [120, 96] plays from 5 s down to 4 s.
        const auto range = lookUp(chunk);
        const MediaTime start = range.first, end = range.second;
        playReverse(chunk, start, end, -1.0);
    } else {
        // No seek here: the clip runs back from wherever it stands to the chunk's end frame.
        playReverse(chunk, std::nullopt, lookUp(chunk).second, -1.0);
    }
}

void ZolkMoviePlayer::playReverse(const std::string& chunk, std::optional<MediaTime> from, MediaTime stop,
                                  double rate) {
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    const std::uint64_t request = _request;
    auto run = [weak, chunk, stop, rate, request] {
        platform::Ref<ZolkMoviePlayer> self = weak.lock();
        if (!self || !self->_avPlayer || !self->isCurrent(request)) return;
        self->_avPlayer->setRate(rate);
        self->_reverseObserver = self->observe([weak, chunk, stop, rate](MediaTime time) {
            platform::Ref<ZolkMoviePlayer> s = weak.lock();
            if (!s) return;
            // Forwards the chunk lasts while the time is below the stop, backwards while it is
            // above. Only forward play can run into the clip's end, so only that asks
            // endedEarly().
            if (rate > 0 ? time < stop && !s->endedEarly(time, stop, chunk) : time > stop) return;
            s->finishReverse(chunk, stop);
        });
    };
    if (!from) {
        run();
        return;
    }
    _avPlayer->seekToTime(*from, MediaTime::zero(), MediaTime::zero(), [weak, run, chunk, request](bool finished) {
        platform::Ref<ZolkMoviePlayer> self = weak.lock();
        if (finished)
            run();
        else if (self && self->isCurrent(request) && self->seekFailed(finished))
            self->endWithoutClip(chunk, Direction::Reverse);
    });
}

// The observer may notice the stop slightly past it, so an exact seek puts the clip back on that
// frame before the report. pause() raises _request, hence the fresh number for this last step.
void ZolkMoviePlayer::finishReverse(const std::string& chunk, MediaTime stop) {
    pause();
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    const std::uint64_t request = _request;
    // Reported whether or not the seek finished: the chunk is over either way.
    _avPlayer->seekToTime(stop, MediaTime::zero(), MediaTime::zero(), [weak, chunk, request](bool) {
        platform::Ref<ZolkMoviePlayer> self = weak.lock();
        if (self && self->isCurrent(request) && self->_delegate)
            self->_delegate->moviePlayerFinishedReverseChunk(self.get(), chunk);
    });
}

// True means there is no need to ask again: either the seek to the idle range has been issued or
// the clip can never play.
bool ZolkMoviePlayer::playZolkChunk() {
    // A clip that cannot be played has no idle loop to wait for.
    if (isClipUnplayable()) return true;
    if (!_avPlayer || !_avPlayer->currentItem() ||
        _avPlayer->currentItem()->status() != platform::PlayerItem::Status::ReadyToPlay)
        return false;
    const auto range = lookUp("idle");
    const MediaTime start = range.first, end = range.second;
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    const std::uint64_t request = ++_request;
    _avPlayer->seekToTime(start, MediaTime::zero(), MediaTime::zero(), [weak, end, request](bool finished) {
        platform::Ref<ZolkMoviePlayer> self = weak.lock();
        if (!finished || !self || !self->_avPlayer || !self->isCurrent(request)) return;
        self->_avPlayer->setRate(kIdleRate);
        self->_idleObserver = self->observe([weak, end](MediaTime time) {
            platform::Ref<ZolkMoviePlayer> s = weak.lock();
            if (!s || (time < end && !s->endedEarly(time, end, "idle"))) return;
            // The loop starts over with a new seek and a new number, and the delegate is not told.
            // It goes on until another request takes over.
            s->pause();
            (void)s->playZolkChunk();
        });
    });
    return true;
}

// Plays on from where the clip stands, without a seek, until frame 77 (about 3.21 s), and reports
// as the forward chunk "AD".
void ZolkMoviePlayer::playAd() {
    cleanObservers();
    if (!_avPlayer) return;
    _avPlayer->setRate(1.0);
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    _idleObserver = observe([weak](MediaTime time) {
        platform::Ref<ZolkMoviePlayer> s = weak.lock();
        if (!s || time < ClipTimings::frameTime(kAdEndFrame)) return;
        s->pause();
        if (s->_delegate) s->_delegate->moviePlayerFinishedChunk(s.get(), "AD");
    });
}

void ZolkMoviePlayer::playAdOut() {
    cleanObservers();
    if (!_avPlayer) return;
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    // Jumps over the frames between the two parts and plays 89 to 134, which is 45 frames or 1.875
    // s.
    _avPlayer->seekToTime(ClipTimings::frameTime(kAdOutStartFrame), MediaTime::zero(), MediaTime::zero(),
                          [weak](bool finished) {
                              platform::Ref<ZolkMoviePlayer> self = weak.lock();
                              if (!finished || !self || !self->_avPlayer) return;
                              self->_avPlayer->setRate(1.0);
                              self->_chunkObserver = self->observe([weak](MediaTime time) {
                                  platform::Ref<ZolkMoviePlayer> s = weak.lock();
                                  if (!s || time < ClipTimings::frameTime(kAdOutEndFrame)) return;
                                  s->pause();
                                  if (s->_delegate) s->_delegate->moviePlayerFinishedChunk(s.get(), "AD_OUT");
                              });
                          });
}

void ZolkMoviePlayer::pause() {
    // What an earlier request still has on its way is called off.
    ++_request;
    if (_avPlayer) _avPlayer->setRate(0);
    cleanObservers();
}

// Unlike pause(), this keeps the observers and the request number, so that resume() can carry on
// with the same chunk.
void ZolkMoviePlayer::wait() {
    if (_avPlayer) _avPlayer->pause();
}

void ZolkMoviePlayer::resume() {
    if (_avPlayer) _avPlayer->setRate(1.0);
}

void ZolkMoviePlayer::cleanObservers() {
    if (!_avPlayer) return;
    _avPlayer->setRate(0);
    for (platform::ObserverToken* token : {&_idleObserver, &_chunkObserver, &_reverseObserver}) {
        // Each token is emptied after removal, so a repeated call does not remove an observer
        // twice.
        if (*token) _avPlayer->removeTimeObserver(*token);
        *token = {};
    }
}

void ZolkMoviePlayer::stop() {
    // Must come before the player is dropped: the tokens can only be removed from the player that
    // issued them.
    cleanObservers();
    if (_vibrationDelay) _vibrationDelay->invalidate();
    if (_vibrationTimer) _vibrationTimer->invalidate();
    _vibrationDelay = _vibrationTimer = nullptr;
    if (_avPlayer) {
        _avPlayer = nullptr;
        if (_playerLayer) _playerLayer->removeFromSuperview();
        _playerLayer = nullptr;
        if (_avPlayerView) _avPlayerView->removeFromSuperview();
        _avPlayerView = nullptr;
    }
}

// With a duration of 1 s, the immediate fire leaves about 0.8 s and each later tick takes 0.2 s
// more, until nothing is left and the timer ends itself. vibrateAgain() reads the same count to
// decide whether to repeat.
void ZolkMoviePlayer::startVibration() {
    vibrateAgain();
    if (_vibrationTimer) _vibrationTimer->invalidate();
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    platform::Ref<platform::Timer> timer =
        platform::Timer::scheduledTimer(kVibrationTick, true, [weak](platform::Timer* t) {
            platform::Ref<ZolkMoviePlayer> self = weak.lock();
            if (!self) return;
            self->_vibrationDuration -= kVibrationTick;
            if (self->_vibrationDuration <= 0) {
                t->invalidate();
                self->_vibrationTimer = nullptr;
            }
        });
    _vibrationTimer = timer;
    timer->fire();  // the count-down starts at once; `timer` keeps it alive meanwhile
}

// One vibration; when it ends, another while more than one tick remains.
void ZolkMoviePlayer::vibrateAgain() {
    platform::WeakRef<ZolkMoviePlayer> weak(this);
    platform::SystemSound::addCompletion(platform::kSystemSoundVibrate, [weak](platform::SystemSoundID) {
        // Taken off before the next round registers its own, so that completions do not pile up on
        // the sound.
        platform::SystemSound::removeCompletion(platform::kSystemSoundVibrate);
        platform::Ref<ZolkMoviePlayer> self = weak.lock();
        if (self && self->_vibrationDuration > kVibrationTick) self->vibrateAgain();
    });
    (void)platform::SystemSound::play(platform::kSystemSoundVibrate);
}
