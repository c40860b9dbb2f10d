// The chunk player of an animal's moves clip. The clip holds every move, the
// idle loop, the pump stages and the picture pose one after the other; the
// player plays named stretches of it (chunks) frame-exactly and tells its
// delegate when one has ended. Chunk frame ranges come from the bundle's
// "MovieTimings~ipad" / "MovieTimings~iphone" lists: animal name -> chunk
// name -> [start frame, end frame], frame n being clip time n/24 s.
//
//   auto player = platform::make<ZolkMoviePlayer>([](ZolkMoviePlayer& p) { return p.init(); });
//   player->setDelegate(layer);
//   player->loadMovie(animal->name() + "Play", "mp4");
//   player->playZolkChunk();                  // the idle loop, at 0.6 speed
//   player->playActionChunkWithName("roar");  // -> moviePlayerFinishedChunk(player, "roar")
//
// Seeking. Every chunk starts with an exact seek to its start frame; only a
// seek that finished starts playing, so a newer request always wins. Progress
// is observed every 1/24 s of clip time on the main queue; at (or just past)
// the end frame the player pauses and reports. Every request first removes
// the observers of the one before, which therefore ends without a report.
//
// Failures. A chunk always ends with its report, so that the game goes on:
// where the clip cannot be played (missing from the bundle, or damaged) the
// report comes at once, from the main queue; where the clip ends before the
// chunk's end frame (a truncated file), at the clip's end; where the seek to
// the chunk's start fails, then. Each is logged, a clip that cannot be
// played once.
//
// Vibration. With vibrationTime above 0, the device vibrates that many seconds
// after a forward chunk's seek completed, again and again (back to back)
// while more than 0.2 s of vibrationDuration remains, counted down by a
// 0.2 s timer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Timer.h"
#include "platform/media/MediaTime.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/View.h"

class ZolkMoviePlayer;

class ZolkMoviePlayerDelegate {
public:
    virtual ~ZolkMoviePlayerDelegate() = default;
    // A forward chunk reached its end frame.
    virtual void moviePlayerFinishedChunk(ZolkMoviePlayer* player, const std::string& chunk) {
        (void)player, (void)chunk;
    }
    // A reverse chunk reached its stop frame and the clip stands on it.
    virtual void moviePlayerFinishedReverseChunk(ZolkMoviePlayer* player, const std::string& chunk) {
        (void)player, (void)chunk;
    }
};

// The frame ranges of the current device's timing list.
class ClipTimings {
public:
    // [start, end] of the animal's chunk; nothing when the list, the animal or
    // the chunk is missing. The list is read from the bundle on every call.
    static std::optional<std::pair<int, int>> chunk(const std::string& animal, const std::string& chunk);
    static platform::MediaTime frameTime(int frame) { return platform::MediaTime::make(frame, 24); }
    ClipTimings() = delete;
};

class ZolkMoviePlayer : public platform::Object {
public:
    // The advertisement chunks, fixed in every clip.
    static constexpr int kAdEndFrame = 77;
    static constexpr int kAdOutStartFrame = 89;
    static constexpr int kAdOutEndFrame = 134;

    bool init();

    // base + "~ipad" on every device; nothing when a clip is already loaded.
    void loadMovie(const std::string& base, const std::string& type);
    // base + "~ipad" or "~iphone" by device.
    void loadAdMovie(const std::string& base, const std::string& type);

    void playActionChunkWithName(const std::string& chunk);
    void continuePlayActionChunkWithName(const std::string& chunk);
    void playReverseChunkWithName(const std::string& chunk);
    // False while the clip is not ready to play yet; try again later.
    bool playZolkChunk();
    // Whether the clip was asked for and cannot be played.
    bool isClipUnplayable() const;
    void playAd();
    void playAdOut();

    void pause();
    void wait();
    void resume();
    void stop();
    void cleanObservers();

    platform::Player* avPlayer() const { return _avPlayer.get(); }
    platform::View* avPlayerView() const { return _avPlayerView.get(); }
    ZolkMoviePlayerDelegate* delegate() const { return _delegate; }
    void setDelegate(ZolkMoviePlayerDelegate* delegate) { _delegate = delegate; }
    double vibrationTime() const { return _vibrationTime; }
    void setVibrationTime(double t) { _vibrationTime = t; }
    double vibrationDuration() const { return _vibrationDuration; }
    void setVibrationDuration(double d) { _vibrationDuration = d; }

protected:
    ~ZolkMoviePlayer() override;

private:
    enum class Vibration { Start, Keep };
    void load(const std::string& path, const platform::Rect& layerFrame);
    std::pair<platform::MediaTime, platform::MediaTime> lookUp(const std::string& chunk) const;
    void playForward(const std::string& chunk, Vibration vibration);
    // Plays from `from` (or from where the clip stands) at `rate` until the
    // time reaches `stop`, then stands exactly on `stop` and reports.
    void playReverse(const std::string& chunk, std::optional<platform::MediaTime> from, platform::MediaTime stop,
                     double rate);
    void finishReverse(const std::string& chunk, platform::MediaTime stop);
    platform::ObserverToken observe(std::function<void(platform::MediaTime)> block);
    // A request that no newer one has replaced.
    bool isCurrent(std::uint64_t request) const { return request == _request; }
    // The clip stopped at its end before reaching `chunkEnd` (logged).
    bool endedEarly(platform::MediaTime time, platform::MediaTime chunkEnd, const std::string& chunk) const;
    // A seek that did not finish because the clip cannot be played.
    bool seekFailed(bool finished) const;
    // Reports the end of `chunk` from the main queue without playing it.
    enum class Direction { Forward, Reverse };
    void endWithoutClip(const std::string& chunk, Direction direction);
    void startVibration();
    void vibrateAgain();

    platform::Ref<platform::Player> _avPlayer;
    platform::Ref<platform::View> _avPlayerView;
    platform::Ref<platform::PlayerLayer> _playerLayer;
    platform::ObserverToken _idleObserver;
    platform::ObserverToken _chunkObserver;
    platform::ObserverToken _reverseObserver;
    platform::Ref<platform::Timer> _vibrationTimer;
    platform::Ref<platform::Timer> _vibrationDelay;
    ZolkMoviePlayerDelegate* _delegate = nullptr;  // not retained
    double _vibrationTime = 0;
    double _vibrationDuration = 0;
    std::string _clipName;                            // the clip asked for, for the log
    bool _clipMissing = false;                        // asked for, and not in the bundle
    bool _failureLogged = false;                      // "cannot be played" said once
    mutable std::set<std::string> _endedEarlyLogged;  // chunks cut short, said once each
    std::uint64_t _request = 0;                       // counts chunk requests; the newest one reports
};
