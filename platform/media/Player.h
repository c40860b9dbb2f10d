// Movie playback: a PlayerItem is one movie file with its own position; a
// Player plays one item at a time at a rate (1 forwards, -1 backwards, 0.6
// slow, 0 paused), seeks it frame-exactly and reports its progress; a
// PlayerLayer (PlayerLayer.h) shows the item's picture at the current time.
//
//   auto item = platform::Ref<platform::PlayerItem>(platform::PlayerItem::playerItemWithPath(path));
//   platform::ObserverToken ready = item->addStatusObserver([](platform::PlayerItem* i) { ... });
//   auto player = platform::Ref<platform::Player>(platform::Player::playerWithPlayerItem(item));
//   player->seekToTime(platform::MediaTime::make(12, 24), platform::MediaTime::zero(),
//                      platform::MediaTime::zero(), [&](bool finished) { if (finished) player->play(); });
//   platform::ObserverToken ticks = player->addPeriodicTimeObserverForInterval(
//       platform::MediaTime::make(1, 24), nullptr, [&](platform::MediaTime t) { ... });
//
// Clock. Movie time moves with the display's frames (Display::main(), see
// DisplayLink.h), not with the wall clock: at each display frame the time is
// the time of the last anchor (a seek, a rate change, a new item) plus the
// rate times the display time since then, rounded to 1/48000 s. A headless
// test that steps the virtual display therefore sees exact, repeatable
// times; in a window the display follows the real refresh. Playing forwards
// stops at the item's duration (rate 0, then the played-to-end
// notification); playing backwards stops at time 0 (rate 0, no
// notification).
//
// Delivery. Everything that calls back does so through a dispatch queue,
// never from inside the call that caused it: item loading, status
// observers, seek completions and the played-to-end notification on the
// main queue; periodic time observers on the queue they were added with
// (the main queue when none). Work thus runs when the main run loop turns.
//
// Loading. An item starts loading when it is first given to a player: the
// file is opened on the main queue (decoding stays on the main thread, so a
// picture is ready as soon as its time is set), and the item's status moves
// from Unknown to ReadyToPlay or to Failed with an Error. Status observers
// are callbacks registered on the item and removed with their token. A seek
// or a rate set while the item loads takes effect once it is ready.
//
// Movies from outside. An item made with a MediaUse (a promotion from the
// parents' back end) is a movie from outside: its bytes are read only in
// bounded processes (OutsideMovie.h). Its status moves once one question
// has described it and decoded its still (its frame at the item's time),
// on the main queue as above. It runs a decoder only while a player plays
// it forwards, in its turn within the program's budget: until that
// decoder's first frame is in, the player's clock stands and the still
// shows. Its pictures come as planes of the size its PlayerLayer is drawn
// at (the layer's bounds times the screen's scale, PlayerLayer tells the
// player), fitted into the use's box: on the real clock the newest decoded
// one at or before the player's time, never waited for (a late one stays
// rather than nothing); on frame time the one due, waited for. A layer
// drawn at a new size while it plays starts its decoder again where it
// stands, the clock held there until the new decoder's first frame. Its
// sound plays through the sound output while it plays, from its first
// picture shown on, and follows the player's time: the picture never
// stands for it, and a sound out of step is started anew where the picture
// stands (OutsideMovie.h). Pausing, a seek, a new
// item or the item's end ends its decoder and sound at once (paused or at its end, the decoder first brings the
// frame where the clock stopped, where it had not yet); stopped, a time outside its still asks one question for
// the frame there, but for the frames of its start its plays showed, which are kept. A movie that passes
// its process's limits moves to Failed, with an Error that says why. An item that failed with MovieError::CouldNotRun
// failed because its decoding process could not run, which says nothing of its file; any other code is the file's
// doing. The game's own clips, from the content bundle, use the first form.
//
// Status. A player's own status follows its current item: Unknown with no
// item or while the item loads, ReadyToPlay once it is ready, Failed when it
// failed (the item's error says why). Observers registered on the player
// are called on the main thread when it changes, whether through loading or
// through a new item.
//
// Sound. An item whose file holds a sound track decodes it when it loads
// (MovieSoundTrack.h); the player keeps it in step with the movie clock:
// heard while playing forwards, silent while paused or playing backwards.
//
// Seeking. seekToTime always lands exactly on the requested time (clamped
// to the item), whatever the tolerances: an exact seek is within any
// tolerance, and the decoder makes it cheap. A seek completes on the main
// queue with finished = true, unless a newer seek, a new item or the
// player's end interrupts it first (finished = false).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/MediaUse.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/gles/FramePlanes.h"
#include "platform/gles/Picture.h"
#include "platform/media/FrameConverter.h"
#include "platform/media/MediaTime.h"
#include "platform/media/MovieSoundTrack.h"
#include "platform/media/OutsideMovie.h"

namespace platform {

class DisplayLink;
class MovieDecoder;
class Player;
class PlayerLayer;

// Posted on the main queue, with the item as object, when a player playing
// forwards has reached the item's end.
inline constexpr const char* kPlayerItemDidPlayToEndTimeNotification = "AVPlayerItemDidPlayToEndTimeNotification";

// The timescale of times that the display clock produces.
inline constexpr std::int32_t kPlayerClockTimescale = 48000;

class PlayerItem : public Object {
public:
    enum class Status { Unknown, ReadyToPlay, Failed };
    using StatusBlock = std::function<void(PlayerItem*)>;

    // An item for the movie file at `path`; autoreleased.
    static PlayerItem* playerItemWithPath(const std::string& path);
    bool initWithPath(const std::string& path);
    // An item for a movie from outside, shown in `use` (see the header's
    // notes); null for a use without a positive box.
    static PlayerItem* playerItemWithPath(const std::string& path, const MediaUse& use);
    bool initWithPath(const std::string& path, const MediaUse& use);

    const std::string& path() const { return _path; }
    Status status() const { return _status; }
    // Why the item failed; nothing unless the status is Failed.
    const std::optional<Error>& error() const { return _error; }
    // Indefinite until the item is ready.
    MediaTime duration() const;
    // The item's position; the player's current time while it plays it.
    MediaTime currentTime() const;
    // Frames per second as the file states it; 0 until ready or unstated.
    double nominalFrameRate() const;

    // Calls `block` on the main thread each time the status changes. The
    // item keeps the returned token until it is removed.
    ObserverToken addStatusObserver(StatusBlock block);
    // Removing a token that is not registered (any more) raises
    // kRangeException: it means an unbalanced removal.
    void removeStatusObserver(const ObserverToken& token);

    // The picture at the item's current time, or null before it is ready or
    // where the file is too damaged to decode.
    std::shared_ptr<const Picture> currentPicture();
    // The same frame as the decoder's planes (MovieDecoder::planesAt); null
    // also where the clip's pixel format has no planar form.
    std::shared_ptr<const FramePlanes> currentPlanes();

    // Pictures decoded so far, for tests and diagnostics.
    std::uint64_t framesDecoded() const;
    // Of a movie from outside: the decoded pictures that were never shown
    // because a later one was due first. 0 for other items.
    std::uint64_t framesDropped() const;
    // Of a movie from outside: the sound frames (a sample of each channel)
    // the sound output has played of it. 0 for other items.
    std::uint64_t soundFramesPlayed() const;
    // Of a movie from outside: where in it the sound heard now stands,
    // while it plays; none for other items.
    std::optional<MediaTime> soundTime() const;
    // Of a movie from outside: the processor time its decoding children
    // took, and the bytes of frames the program copied (a still kept when
    // play stops). 0 for other items.
    std::chrono::microseconds decodingTime() const;
    std::uint64_t frameBytesCopied() const;
    // Of a movie from outside: the times a decoding child opened it (a
    // still's question, a decoder's start). 0 for other items.
    std::uint64_t decoderOpens() const;
    // The use a movie from outside is shown in; nothing for other items.
    const std::optional<MediaUse>& use() const { return _use; }

    // The item's sound track once it is ready; null for a file without one
    // (or whose sound cannot be decoded, which is logged).
    const MovieSoundTrack* soundTrack() const { return _sound.get(); }

    std::string description() const override;

protected:
    ~PlayerItem() override;

private:
    friend class Player;
    struct StatusObserver;
    void startLoading();
    void load();
    void outsideMovieEvent(OutsideMovie::Event event);
    // Tells the player and the observers of a new status.
    void statusChanged();

    std::string _path;
    std::optional<MediaUse> _use;
    std::unique_ptr<OutsideMovie> _outside;
    OutsideMovie::Description _outsideDescription;
    // The pixels of its planes, for a caller that asks for pixels.
    FrameConverter _outsideConverter;
    std::shared_ptr<const Picture> _outsidePicture;
    std::uint64_t _outsidePictureOf = 0;
    Status _status = Status::Unknown;
    std::optional<Error> _error;
    std::unique_ptr<MovieDecoder> _decoder;
    std::unique_ptr<MovieSoundTrack> _sound;
    bool _loadQueued = false;
    MediaTime _time = MediaTime::zero();  // kept while no player plays the item
    Player* _player = nullptr;            // not retained: the player retains the item
    ObserverList<StatusObserver> _statusObservers;
};

class Player : public Object {
public:
    using Status = PlayerItem::Status;
    using StatusBlock = std::function<void(Player*)>;
    using SeekCompletion = std::function<void(bool finished)>;
    using TimeBlock = std::function<void(MediaTime time)>;

    // Autoreleased players, empty or with a first item.
    static Player* player();
    static Player* playerWithPlayerItem(PlayerItem* item);
    Player() = default;
    bool initWithPlayerItem(PlayerItem* item);

    PlayerItem* currentItem() const { return _item.get(); }
    // Plays `item` from its own position at the current rate; null empties
    // the player. An item belongs to one player at a time (asserts).
    void replaceCurrentItemWithPlayerItem(PlayerItem* item);

    // See the header's notes on status.
    Status status() const { return _status; }
    // Calls `block` on the main thread each time the status changes, never
    // from inside the call that changed it. The player keeps the returned
    // token until it is removed.
    ObserverToken addStatusObserver(StatusBlock block);
    // A token that is not registered (any more) raises kRangeException.
    void removeStatusObserver(const ObserverToken& token);

    double rate() const { return _rate; }
    void setRate(double rate);
    void play() { setRate(1.0); }
    void pause() { setRate(0.0); }

    // Zero without an item.
    MediaTime currentTime() const;

    // Seeks exactly (see the header's notes) and completes on the main queue.
    void seekToTime(const MediaTime& time, SeekCompletion completion = {});
    void seekToTime(const MediaTime& time, const MediaTime& toleranceBefore, const MediaTime& toleranceAfter,
                    SeekCompletion completion = {});

    // Calls `block` on `queue` (the main queue when null) with the current
    // time: at each display frame in which the time has reached or passed a
    // multiple of `interval` in the direction of play, when playback starts
    // or stops, and when the time jumps (a finished seek, a new item). The
    // interval must be a positive time (asserts). The player keeps the
    // returned token until it is removed; a call already queued for a
    // removed observer is dropped.
    ObserverToken addPeriodicTimeObserverForInterval(const MediaTime& interval, DispatchQueue* queue, TimeBlock block);
    // A token this player did not hand out raises kInvalidArgumentException.
    void removeTimeObserver(const ObserverToken& token);
    std::size_t timeObserverCount() const { return _timeObservers.size(); }

    // The size in pixels the player's picture is drawn at (its layer's
    // bounds times the screen's scale; PlayerLayer tells it): a movie from
    // outside decodes its frames at that size, within its use.
    void setShownSize(int width, int height);

    std::string description() const override;

protected:
    ~Player() override;

private:
    friend class PlayerItem;
    friend class PlayerLayer;
    struct TimeObserver;
    struct PendingSeek;
    struct StatusObserver;

    void tick(double displayTime);
    void itemStatusChanged();
    void anchor(const MediaTime& time);
    MediaTime clampToItem(const MediaTime& time) const;
    void updateLink();
    void performSeek(std::uint64_t id);
    void interruptSeek();
    void deliver(const Ref<TimeObserver>& observer, const MediaTime& time);
    void observeAll(const MediaTime& time);
    void detachItem();
    // Takes the status from the item; observers hear of a change at once
    // (`now`) or from the main queue.
    enum class Notify { Now, Later };
    void updateStatus(Notify when);
    // Brings the item's sound track in step with the clock; for a movie
    // from outside, runs its decoder while it plays forwards.
    void followSound();
    void followOutside();
    // Tells the layers that the item's picture changed where it lives.
    void refreshLayers();

    Ref<PlayerItem> _item;
    Status _status = Status::Unknown;
    ObserverList<StatusObserver> _statusObservers;
    double _rate = 0;
    // The clock: time `_anchorTime` at display time `_anchorDisplay`.
    MediaTime _anchorTime = MediaTime::zero();
    double _anchorDisplay = 0;
    // The time the observers last saw, to find the multiples passed since.
    MediaTime _observedTime = MediaTime::zero();
    Ref<DisplayLink> _link;
    ObserverList<TimeObserver> _timeObservers;
    std::shared_ptr<PendingSeek> _pendingSeek;
    std::uint64_t _seekCount = 0;
    std::pair<int, int> _shownSize{0, 0};
    std::vector<PlayerLayer*> _layers;  // not retained: each layer retains the player
};

}  // namespace platform
