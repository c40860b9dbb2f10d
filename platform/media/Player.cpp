/*
 * Runs a movie's clock and keeps its decoder, sound, layers and observers in step with it. Time is
 * not counted up: it is computed from an anchor (a movie time paired with a display time) and the
 * rate, so code that changes the rate or the position sets a new anchor first. PlayerItem loads
 * the movie and settles its status, then tells its Player, which fixes the clock, performs a seek
 * that waited for the load and passes the status on. While playing, the display link drives
 * tick(), which reports passed intervals, stops at either end and brings the sound along.
 */
#include "platform/media/Player.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/DisplayLink.h"

namespace platform {

// PlayerItem --------------------------------------------------------------------

struct PlayerItem::StatusObserver : Object {
    StatusBlock block;
    // Read again just before each call in statusChanged(), because the snapshot being walked may
    // still hold an observer that an earlier block has removed.
    bool active = true;
};

PlayerItem* PlayerItem::playerItemWithPath(const std::string& path) {
    return makeAutoreleased<PlayerItem>([&](PlayerItem& item) { return item.initWithPath(path); });
}

bool PlayerItem::initWithPath(const std::string& path) {
    _path = path;
    return true;
}

PlayerItem* PlayerItem::playerItemWithPath(const std::string& path, const MediaUse& use) {
    return makeAutoreleased<PlayerItem>([&](PlayerItem& item) { return item.initWithPath(path, use); });
}

bool PlayerItem::initWithPath(const std::string& path, const MediaUse& use) {
    // Turns down the use before anything is stored. A box of 640 x 0 is refused as well as 0 x 0,
    // since one side without extent is enough to show nothing.
    if (use.maxWidth <= 0 || use.maxHeight <= 0) {
        log("PlayerItem: %s is not shown anywhere (its use, %s, is %d x %d)", path.c_str(), use.name.c_str(),
            use.maxWidth, use.maxHeight);
        return false;
    }
    _path = path;
    _use = use;
    return true;
}

PlayerItem::~PlayerItem() { _statusObservers.deactivateAll(); }

MediaTime PlayerItem::duration() const {
    // This test also guards the next line: a ready item has either _outside or _decoder, while
    // before that both may be null.
    if (_status != Status::ReadyToPlay) return MediaTime::indefinite();
    return _outside ? _outsideDescription.duration : _decoder->duration();
}

// A player's clock is the one source of the position while the item belongs to it. _time is not
// kept up to date meanwhile; detachItem() writes it back when they part.
MediaTime PlayerItem::currentTime() const { return _player ? _player->currentTime() : _time; }

double PlayerItem::nominalFrameRate() const {
    if (_status != Status::ReadyToPlay) return 0;
    return _outside ? _outsideDescription.frameRate : _decoder->nominalFrameRate();
}

// Unlike duration(), this does not ask for the status, so it handles an item that has not loaded
// yet and has neither source.
std::uint64_t PlayerItem::framesDecoded() const {
    if (_outside) return _outside->framesDecoded();
    return _decoder ? _decoder->framesDecoded() : 0;
}

std::uint64_t PlayerItem::framesDropped() const { return _outside ? _outside->framesDropped() : 0; }

std::uint64_t PlayerItem::soundFramesPlayed() const { return _outside ? _outside->soundFramesPlayed() : 0; }
std::optional<MediaTime> PlayerItem::soundTime() const { return _outside ? _outside->soundTime() : std::nullopt; }

std::chrono::microseconds PlayerItem::decodingTime() const {
    return _outside ? _outside->childProcessorTime() : std::chrono::microseconds(0);
}

std::uint64_t PlayerItem::frameBytesCopied() const { return _outside ? _outside->bytesCopied() : 0; }
std::uint64_t PlayerItem::decoderOpens() const { return _outside ? _outside->opens() : 0; }

ObserverToken PlayerItem::addStatusObserver(StatusBlock block) {
    assertion(static_cast<bool>(block), "A status observer needs a block", "PlayerItem::addStatusObserver");
    Ref<StatusObserver> observer = make<StatusObserver>();
    observer->block = std::move(block);
    return _statusObservers.add(observer);
}

void PlayerItem::removeStatusObserver(const ObserverToken& token) {
    if (!_statusObservers.remove(token))
        throw Exception(kRangeException, "Cannot remove a status observer of " + description() +
                                             " because it is not registered as an observer.");
}

std::shared_ptr<const Picture> PlayerItem::currentPicture() {
    if (_status != Status::ReadyToPlay) return nullptr;
    if (!_outside) return _decoder->frameAt(currentTime());
    // A movie from outside comes as planes; their pixels are made once a frame.
    std::shared_ptr<const FramePlanes> planes = _outside->planesAt(currentTime());
    if (!planes) return nullptr;
    // Planes with the same serial are the same frame, so repeated calls within one frame share one
    // converted picture. The null test is needed for the first frame, whose serial might equal the
    // initial 0 of _outsidePictureOf.
    if (!_outsidePicture || planes->serial != _outsidePictureOf) {
        _outsidePicture = _outsideConverter.convert(*planes);
        _outsidePictureOf = planes->serial;
    }
    return _outsidePicture;
}

std::shared_ptr<const FramePlanes> PlayerItem::currentPlanes() {
    if (_status != Status::ReadyToPlay) return nullptr;
    if (_outside) return _outside->planesAt(currentTime());
    return _decoder->planesAt(currentTime());
}

void PlayerItem::startLoading() {
    // The flag is never cleared, so an item loads at most once: a later player takes over the
    // loaded decoder, and a failed item stays failed.
    if (_loadQueued || _status != Status::Unknown) return;
    _loadQueued = true;
    // The queued block holds the item, which may otherwise be released before the main queue
    // turns.
    Ref<PlayerItem> self(this);
    DispatchQueue::main()->async([self] { self->load(); });
}

// Loads in one of two ways. A movie with a use only starts here and leaves the status Unknown
// until outsideMovieEvent() hears the answer; a plain file is opened on the spot, and its status
// is settled before this returns.
void PlayerItem::load() {
    if (_use) {
        // The movie tells of its load (and of a later failure) on the main
        // thread, from the main queue, while it lives: the item owns it.
        _outside = std::make_unique<OutsideMovie>(
            _path, *_use, [this](OutsideMovie::Event event) { outsideMovieEvent(std::move(event)); });
        // The player may have been given a size or a rate before _outside existed, when
        // setShownSize() and setRate() had no movie to tell. Both are caught up here, ahead of the
        // load they affect.
        if (_player) {
            _outside->setShownSize(_player->_shownSize.first, _player->_shownSize.second);
            if (_player->rate() != 0) _outside->hurry();
        }
        _outside->load(currentTime());
        return;
    }
    Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(_path);
    if (decoder) {
        _decoder = std::move(*decoder);
        // Sound is optional: if its track does not open, _sound stays null, the reason is logged
        // and the item still becomes ready with its picture alone.
        if (_decoder->hasAudio()) {
            Result<std::unique_ptr<MovieSoundTrack>> sound = MovieSoundTrack::open(_path);
            if (sound)
                _sound = std::move(*sound);
            else
                log("PlayerItem: %s plays without sound: %s", _path.c_str(),
                    sound.error().localizedDescription().c_str());
        }
        _status = Status::ReadyToPlay;
    } else {
        _status = Status::Failed;
        _error = decoder.error();
    }
    statusChanged();
}

// Takes either a description or an error. Failed is final, and only the first description counts,
// so the status moves at most from Unknown to ReadyToPlay and from either of them to Failed.
void PlayerItem::outsideMovieEvent(OutsideMovie::Event event) {
    if (_status == Status::Failed) return;
    Ref<PlayerItem> keep(this);  // an observer may let the item go
    if (auto* description = std::get_if<OutsideMovie::Description>(&event)) {
        if (_status != Status::Unknown) return;
        _outsideDescription = *description;
        _status = Status::ReadyToPlay;
    } else {
        // Set before the player is told. Player::followSound() passes over an item that is not
        // ready, so it would not end this movie's play; the stop below has to.
        _status = Status::Failed;
        _error = std::get<Error>(std::move(event));
        // Its decoder and sound end now; a player lets go of its picture.
        _outside->stop();
    }
    statusChanged();
}

// The player comes first, so that an item's observer already finds the player's clock anchored, a
// waiting seek handled and the player's own status up to date.
void PlayerItem::statusChanged() {
    if (_player) {
        // Held because a seek completion or status observer called from here may drop the last
        // other reference to the player.
        Ref<Player> player(_player);
        player->itemStatusChanged();
    }
    // Observers may remove themselves or others while being called.
    for (auto& observer : _statusObservers.snapshot())
        if (observer->active) observer->block(this);
}

std::string PlayerItem::description() const {
    const char* status = _status == Status::Unknown ? "unknown" : _status == Status::ReadyToPlay ? "ready" : "failed";
    return format("<PlayerItem %p; %s; %s>", static_cast<const void*>(this), _path.c_str(), status);
}

// Player ------------------------------------------------------------------------

struct Player::TimeObserver : Object {
    MediaTime interval;
    // Null stands for the main queue; deliver() makes the choice.
    Ref<DispatchQueue> queue;
    TimeBlock block;
    // Atomic, since deliver() reads it on the observer's own queue, which need not run on the
    // thread that removes the observer.
    std::atomic<bool> active{true};
};

struct Player::StatusObserver : Object {
    StatusBlock block;
    bool active = true;
};

struct Player::PendingSeek {
    // Tells the block queued for this seek whether it is still the pending one.
    std::uint64_t id;
    MediaTime time;
    SeekCompletion completion;
};

Player* Player::player() { return playerWithPlayerItem(nullptr); }

Player* Player::playerWithPlayerItem(PlayerItem* item) {
    return makeAutoreleased<Player>([&](Player& player) { return player.initWithPlayerItem(item); });
}

bool Player::initWithPlayerItem(PlayerItem* item) {
    WeakRef<Player> weak(this);
    // The link must exist before an item is set, because updateLink() uses it. Its callback holds
    // the player weakly: a strong reference would form a cycle, player to link to callback to
    // player, and neither would end.
    _link = DisplayLink::displayLinkWithCallback([weak](DisplayLink* link) {
        if (Ref<Player> player = weak.lock()) player->tick(link->timestamp());
    });
    _anchorDisplay = Display::main().now();
    if (item) replaceCurrentItemWithPlayerItem(item);
    return true;
}

// A pending seek is reported as unfinished first; its completion is queued on its own and does not
// need the player. The item may outlive the player, so it is detached and left free for another
// one.
Player::~Player() {
    interruptSeek();
    _timeObservers.deactivateAll();
    _statusObservers.deactivateAll();
    detachItem();
    if (_link) _link->invalidate();
}

void Player::replaceCurrentItemWithPlayerItem(PlayerItem* item) {
    // Setting the current item again changes nothing, not even a pending seek. It also has to come
    // before the assertion, which the player's own item would fail.
    if (item == _item.get()) return;
    assertion(!item || item->_player == nullptr, "An item cannot be associated with more than one player",
              "Player::replaceCurrentItemWithPlayerItem");
    Ref<Player> keep(this);
    Ref<PlayerItem> incoming(item);
    interruptSeek();
    detachItem();
    _item = incoming;
    if (_item) {
        _item->_player = this;
        // Resumes where the item was left. The rate is not touched, so a player that was playing
        // goes on with the new item.
        anchor(_item->_time);
        _observedTime = _anchorTime;
    }
    // Told before the loading it starts, so observers hear the changes in order.
    updateStatus(Notify::Later);
    if (_item) {
        _item->startLoading();
        // An item loaded earlier under another player will not send itemStatusChanged() again, so
        // its time observers hear of the jump from here.
        if (_item->status() == PlayerItem::Status::ReadyToPlay) observeAll(_anchorTime);
    }
    updateLink();
    followSound();
}

void Player::detachItem() {
    if (!_item) return;
    if (_item->_sound) _item->_sound->stop();
    if (_item->_outside) {
        // Its decoder ends, and one kept after its end for its next play.
        const bool playing = _item->_outside->isPlaying();
        _item->_outside->stop();
        if (playing) refreshLayers();
    }
    _item->_time = currentTime();
    // Cleared so that an item others still hold reads its own _time from now on and passes the
    // one-player assertion when it is given to another player.
    _item->_player = nullptr;
    _item = nullptr;
}

// Gives the anchor time plus rate times elapsed display time, kept within the movie. Anchored at 2
// s with rate 0.6, it gives 2.9 s when the display has moved on by 1.5 s. Paused, loading or
// waiting for a first frame, it gives the anchor itself, so the anchor must be right before any of
// these begins.
MediaTime Player::currentTime() const {
    if (!_item) return MediaTime::zero();
    if (_item->status() != PlayerItem::Status::ReadyToPlay || _rate == 0) return _anchorTime;
    // A movie from outside that waits for its decoder's turn or first frame.
    if (_item->_outside && !_item->_outside->hasStarted()) return _anchorTime;
    // A display time before the anchor counts as no time passed; otherwise the movie would run
    // against its rate.
    double elapsed = std::max(0.0, Display::main().now() - _anchorDisplay);
    return clampToItem(_anchorTime + MediaTime::makeWithSeconds(_rate * elapsed, kPlayerClockTimescale));
}

// With a duration of 10 s, 12 s becomes 10 s and -1 s becomes 0. While the duration is indefinite
// there is no upper limit, which is why itemStatusChanged() clamps once more when the item is
// ready.
MediaTime Player::clampToItem(const MediaTime& time) const {
    if (time < MediaTime::zero()) return MediaTime::zero();
    MediaTime end = _item ? _item->duration() : MediaTime::zero();
    if (end.isNumeric() && time > end) return end;
    return time;
}

void Player::anchor(const MediaTime& time) {
    _anchorTime = time;
    _anchorDisplay = Display::main().now();
}

void Player::setRate(double rate) {
    // NaN needs its own test because it compares unequal to everything, itself included, and would
    // spread into each time computed from the rate.
    if (std::isnan(rate) || rate == _rate) return;
    Ref<Player> keep(this);
    // A movie from outside still loading goes ahead of the other loads.
    if (rate != 0 && _item && _item->_outside && _item->status() == PlayerItem::Status::Unknown)
        _item->_outside->hurry();
    const bool ready = _item && _item->status() == PlayerItem::Status::ReadyToPlay;
    // Catch up with the display first: the player's own frame may not have
    // run yet in this display frame, and its events come before the change.
    if (ready) tick(Display::main().now());
    // Must come before _rate changes, since the rate applies to the whole span since the anchor.
    // After 2 s at rate 1 from 0, a change to 0.5 without a new anchor would throw the time back
    // from 2 s to 1 s.
    if (_item) anchor(currentTime());
    // Read after the tick, which may have reached an end and set _rate to 0 itself.
    const bool wasPlaying = _rate != 0;
    _rate = rate;
    // Starting and stopping are reported, a mere change of speed such as 1 to 2 is not.
    if (ready && wasPlaying != (rate != 0)) observeAll(_anchorTime);
    updateLink();
    followSound();
}

// The link runs only while there is time to move. Call this after changing _item or _rate, or the
// ticks go on for a paused player or fail to start.
void Player::updateLink() {
    if (_item && _rate != 0) {
        _link->addToRunLoop();
    } else {
        _link->removeFromRunLoop();
    }
}

// Advances the player by one display frame: reports the multiples passed since _observedTime, then
// either goes on or stops at an end. Besides the display link, setRate() and setShownSize() call
// it to settle the time before they change something.
void Player::tick(double displayTime) {
    if (!_item || _rate == 0) return;
    Ref<Player> keep(this);
    OutsideMovie* outside = _item->_outside.get();
    // Moving the display anchor along keeps the wait out of the movie's time. If play is asked for
    // at display time 5.0 and the first frame comes at 5.8, the movie starts from its anchor and
    // not 0.8 s further on.
    if (_item->status() != PlayerItem::Status::ReadyToPlay || displayTime < _anchorDisplay ||
        (outside && !outside->hasStarted())) {
        // Loading, waiting for a decoder, or the display's clock went back:
        // time stands still.
        _anchorDisplay = displayTime;
        return;
    }
    const MediaTime before = _observedTime;
    const MediaTime now = currentTime();
    const MediaTime end = _item->duration();
    // An indefinite duration gives no end to stop at. With a known one, currentTime() is clamped
    // to it, so the time stops exactly there and not a fraction of a frame beyond.
    const bool atEnd = _rate > 0 && end.isNumeric() && now >= end;
    const bool atStart = _rate < 0 && now <= MediaTime::zero();
    const bool stops = atEnd || atStart;

    for (auto& observer : _timeObservers.snapshot()) {
        // Forwards a multiple m passed when before < m <= now, backwards
        // when now <= m < before.
        const MediaTime& step = observer->interval;
        constexpr auto up = MediaTime::Rounding::Up;
        // With a step of 1 s, going from 0.9 to 1.1 raises the count from 0 to 1 and reports;
        // going on from exactly 1.0 to 1.1 leaves it at 1, so a multiple already reached is not
        // reported twice. Backwards, rounding up does the same: 1.1 to 0.9 goes from 2 to 1. A
        // frame that passes several multiples, say 0.9 to 3.2, still makes one call.
        bool passed = now > before   ? now.countOf(step) > before.countOf(step)
                      : now < before ? now.countOf(step, up) < before.countOf(step, up)
                                     : false;
        // On a stop each observer hears the final time, even if no multiple of its interval falls
        // there.
        if (passed || stops) deliver(observer, now);
    }
    _observedTime = now;
    if (!stops) {
        followSound();
        return;
    }
    // Has to come before the rate is cleared: at rate 0 currentTime() returns the anchor, and the
    // time would fall back to where play last started.
    anchor(now);
    _rate = 0;
    updateLink();
    followSound();
    if (atEnd) {
        // The player may hold another item, or be gone, when the block runs. The captured
        // reference names the item that ended and keeps it alive until then.
        Ref<PlayerItem> item = _item;
        DispatchQueue::main()->async([item] {
            NotificationCenter::defaultCenter()->postNotification(kPlayerItemDidPlayToEndTimeNotification, item.get());
        });
    }
}

// The time is copied into the block, so an observer on a slow queue hears the time of the event
// and not the time at which it runs. Whether it is still active is asked only then.
void Player::deliver(const Ref<TimeObserver>& observer, const MediaTime& time) {
    DispatchQueue* queue = observer->queue ? observer->queue.get() : DispatchQueue::main();
    Ref<TimeObserver> keep = observer;
    queue->async([keep, time] {
        if (keep->active.load()) keep->block(time);
    });
}

// Reports a jump, a start or a stop to each time observer. Moving _observedTime too keeps the next
// tick from counting the jump as play: after a seek from 1 s to 9 s, the multiples in between have
// not been passed.
void Player::observeAll(const MediaTime& time) {
    _observedTime = time;
    for (auto& observer : _timeObservers.snapshot()) deliver(observer, time);
}

void Player::itemStatusChanged() {
    if (!_item) return;
    Ref<Player> keep(this);
    if (_item->status() == PlayerItem::Status::ReadyToPlay) {
        // Starts the clock at this moment, so the time spent loading does not count as played, and
        // applies the duration, which is known only now.
        anchor(clampToItem(_anchorTime));
        _observedTime = _anchorTime;
        // With a seek waiting, performSeek() below reports the time it lands on, and the time
        // before it is not worth a call.
        if (_rate != 0 && !_pendingSeek) observeAll(_anchorTime);
    }
    // The seek was held back while the item loaded. It is settled whether the load succeeded or
    // failed, and its completion runs before the player's status observers.
    if (_pendingSeek) performSeek(_pendingSeek->id);
    followSound();
    updateStatus(Notify::Now);
}

void Player::updateStatus(Notify when) {
    const Status status = _item ? _item->status() : Status::Unknown;
    // Replacing one ready item by another leaves the status equal, so status observers hear
    // nothing of it.
    if (status == _status) return;
    _status = status;
    auto tell = [](const Ref<Player>& player) {
        // Observers may remove themselves or others while being called.
        for (auto& observer : player->_statusObservers.snapshot())
            if (observer->active) observer->block(player.get());
    };
    Ref<Player> self(this);
    // Calling at once is right for itemStatusChanged(), which is reached from the item's load or
    // its movie's events on the main queue, not from inside a caller's own change. A new item is
    // set by such a caller, hence Later.
    if (when == Notify::Now) {
        tell(self);
    } else {
        // Only a change still standing is reported: a later change reports itself.
        DispatchQueue::main()->async([self, tell, status] {
            if (self->_status == status) tell(self);
        });
    }
}

ObserverToken Player::addStatusObserver(StatusBlock block) {
    assertion(static_cast<bool>(block), "A status observer needs a block", "Player::addStatusObserver");
    Ref<StatusObserver> observer = make<StatusObserver>();
    observer->block = std::move(block);
    return _statusObservers.add(observer);
}

void Player::removeStatusObserver(const ObserverToken& token) {
    if (!_statusObservers.remove(token))
        throw Exception(kRangeException, "Cannot remove a status observer of " + description() +
                                             " because it is not registered as an observer.");
}

// Passes on the clock's present state and is repeated at each playing tick. Call it after changing
// the rate, the item or the pending seek, as a paused player has no tick to make up for it.
void Player::followSound() {
    if (!_item || _item->status() != PlayerItem::Status::ReadyToPlay) return;
    if (_item->_outside) return followOutside();
    if (!_item->_sound) return;
    // A seek still pending holds the sound until it lands.
    _item->_sound->follow(currentTime().seconds(), _pendingSeek ? 0 : _rate);
}

void Player::followOutside() {
    OutsideMovie& movie = *_item->_outside;
    // Forwards only, and not across a seek: a seek starts it again where
    // it lands.
    if (_rate > 0 && !_pendingSeek) {
        // This is reached at each tick, so a movie already playing is only given the rate; play()
        // is for one that is not running yet.
        if (movie.isPlaying())
            movie.setRate(_rate);
        else
            movie.play(currentTime(), _rate);
    } else if (movie.isPlaying()) {
        // Its picture stays where the clock stopped (its end, a pause),
        // brought by its own decoder where it had not yet; a seek asks for
        // its own.
        if (_pendingSeek)
            movie.stop();
        else
            movie.stop(currentTime());
        refreshLayers();
    }
}

void Player::setShownSize(int width, int height) {
    // Kept even without a movie to tell, because load() hands it to one created later.
    _shownSize = {width, height};
    if (!_item || !_item->_outside) return;
    // A playing movie whose frames change size starts its decoder again
    // where it stands, and the clock holds until its first frame: it holds
    // there, not at the time it was anchored at last.
    if (_rate != 0 && _item->status() == PlayerItem::Status::ReadyToPlay) {
        Ref<Player> keep(this);
        tick(Display::main().now());
        if (_item) anchor(currentTime());
    }
    if (_item && _item->_outside) _item->_outside->setShownSize(width, height);
}

// Walks a copy of the list, so a layer that comes or goes during the calls does not upset the
// loop.
void Player::refreshLayers() {
    // The layers may hold the frames of a decoder that ended.
    for (PlayerLayer* layer : std::vector<PlayerLayer*>(_layers)) layer->itemPictureChanged();
}

void Player::seekToTime(const MediaTime& time, SeekCompletion completion) {
    seekToTime(time, MediaTime::indefinite(), MediaTime::indefinite(), std::move(completion));
}

// The tolerances are checked but not kept in the pending seek. The seek itself runs later from the
// main queue, and only the newest one is pending.
void Player::seekToTime(const MediaTime& time, const MediaTime& toleranceBefore, const MediaTime& toleranceAfter,
                        SeekCompletion completion) {
    assertion(time.isNumeric(), "Seek time must be a numeric time, not " + time.description(), "Player::seekToTime");
    assertion(toleranceBefore.isValid() && toleranceAfter.isValid() && toleranceBefore >= MediaTime::zero() &&
                  toleranceAfter >= MediaTime::zero(),
              "Seek tolerances must be valid and not negative", "Player::seekToTime");
    interruptSeek();
    auto seek = std::make_shared<PendingSeek>();
    seek->id = ++_seekCount;
    seek->time = time;
    seek->completion = std::move(completion);
    _pendingSeek = seek;
    WeakRef<Player> weak(this);
    const std::uint64_t id = seek->id;
    // Held weakly, so a queued seek does not prolong the player's life; the destructor has by then
    // reported it as unfinished.
    DispatchQueue::main()->async([weak, id] {
        if (Ref<Player> player = weak.lock()) player->performSeek(id);
    });
    // Holds the sound, or ends the outside movie's play, from now until the seek lands.
    followSound();
}

void Player::performSeek(std::uint64_t id) {
    // If seeks 4 and 5 are asked for in a row, 5 takes the place of 4, and the block queued for 4
    // finds another id and leaves 5 to its own block.
    if (!_pendingSeek || _pendingSeek->id != id) return;  // interrupted meanwhile
    // An item still loading keeps the seek until it knows its length.
    if (_item && _item->status() == PlayerItem::Status::Unknown) return;
    Ref<Player> keep(this);
    // Taken out before the rest, since followSound() keeps the sound held while a seek is pending,
    // and the completion may ask for a new seek, which must not find this one.
    std::shared_ptr<PendingSeek> seek = std::move(_pendingSeek);
    _pendingSeek.reset();
    const bool ready = _item && _item->status() == PlayerItem::Status::ReadyToPlay;
    if (ready) {
        anchor(clampToItem(seek->time));
        observeAll(_anchorTime);
        followSound();
    }
    if (seek->completion) seek->completion(ready);
}

// Clearing the seek turns its queued performSeek() into a no-op. The completion is queued and not
// called here, so it cannot reenter the replacing, seeking or ending that is under way.
void Player::interruptSeek() {
    if (!_pendingSeek) return;
    SeekCompletion completion = std::move(_pendingSeek->completion);
    _pendingSeek.reset();
    if (completion) DispatchQueue::main()->async([completion] { completion(false); });
}

// Adding an observer does not call it; its first call comes with the next passed multiple, start,
// stop or jump.
ObserverToken Player::addPeriodicTimeObserverForInterval(const MediaTime& interval, DispatchQueue* queue,
                                                         TimeBlock block) {
    assertion(interval.isNumeric() && interval > MediaTime::zero(),
              "A periodic time observer needs a positive interval, not " + interval.description(),
              "Player::addPeriodicTimeObserverForInterval");
    assertion(static_cast<bool>(block), "A periodic time observer needs a block",
              "Player::addPeriodicTimeObserverForInterval");
    Ref<TimeObserver> observer = make<TimeObserver>();
    observer->interval = interval;
    observer->queue = queue;
    observer->block = std::move(block);
    return _timeObservers.add(observer);
}

void Player::removeTimeObserver(const ObserverToken& token) {
    if (!_timeObservers.remove(token))
        throw Exception(kInvalidArgumentException,
                        "Cannot remove a time observer that was not added to " + description() + ".");
}

std::string Player::description() const {
    return format("<Player %p; rate = %g; time = %s; item = %s>", static_cast<const void*>(this), _rate,
                  currentTime().description().c_str(), _item ? _item->path().c_str() : "none");
}

}  // namespace platform
