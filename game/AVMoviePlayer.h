// The older member of the game's clip-player family: one shared player that
// plays a whole movie (the intro) or named chunks of an animal clip at 30
// frames a second, loops an idle chunk and makes the device vibrate at a set
// time. Two variants, chosen by the system version: AVMoviePlayer5 (5.0 and
// later) builds its view at once; AVMoviePlayerUnder5 waits until the movie's
// tracks have loaded. The inflation scene uses it for its intro movie.
//
//   AVMoviePlayer* intro = AVMoviePlayer::newPlayer();
//   intro->setDelegate(scene);
//   intro->setOnComplete(PF_SEL(InflationScene::introComplete));
//   intro->loadAndSetupMovie("IntroMovie", "mp4", false, 0);   // "~iphone" added; plays from the start
//
// Chunk ranges come from the clip-timing list of the device (animal ->
// chunk -> [start, end]) or, in the advertisement mode, from the list "Ads"
// (chunk -> [start, end]); frame n is movie time n/30 s.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Selector.h"
#include "platform/foundation/Timer.h"
#include "platform/media/MediaTime.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/View.h"

class AnimalsData;

class AVMoviePlayer : public platform::Object {
public:
    // The one shared player, made on the first call by the system version.
    static AVMoviePlayer* newPlayer();
    // Forgets the shared player (tests: a new launch).
    static void purgeSharedPlayer();

    virtual bool init();

    // The movie `name` + device suffix, as the movie case says (0 or 3: the
    // whole movie, 1: the idle chunk looping, 2: "walkIn" once). The intro
    // form turns the view on phones. The variants implement the loading;
    // here it and the two below raise.
    void loadAndSetupMovie(const std::string& name, const std::string& type, bool belowGLView, int movieCase);
    void loadAndSetupMovieIntro(const std::string& name, const std::string& type, bool belowGLView, int movieCase);
    virtual void playChunk(const std::string& chunk, bool loop, double speed);
    virtual void goToFrame(int frame);

    void addMovieView(bool below);
    void playMovie(bool fromBeginning);
    void playMovieWithMove(const std::string& chunk, bool loop);
    // The player's status has changed.
    void playerStatusChanged();
    void audioRouteChanged();
    void playTillFrame(int frame, bool reverse, double speed);
    void pause();
    void resume();
    void stop();
    void clearDelegateAndSelector();
    void playerItemDidReachEnd();
    void cleanUp();
    void fireVibrationTimer();
    void fVibrate();
    void vibrationComplete();
    void vibrationUpdate();
    void cleanUpTimers();

    platform::Player* avPlayer() const { return _avPlayer.get(); }
    platform::PlayerItem* avPlayerItem() const { return _avPlayerItem.get(); }
    platform::PlayerLayer* avPlayerLayer() const { return _avPlayerLayer.get(); }
    platform::View* avPlayerView() const { return _avPlayerView.get(); }
    bool playing() const { return _playing; }
    bool interruptIdleLoop() const { return _interruptIdleLoop; }
    void setInterruptIdleLoop(bool v) { _interruptIdleLoop = v; }
    bool canVibrate() const { return _canVibrate; }
    bool movieReadyToPlay() const { return _movieReadyToPlay; }
    int movieCase() const { return _movieCase; }
    bool loop() const { return _loop; }
    const std::string& moveName() const { return _moveName; }
    double vibrationTime() const { return _vibrationTime; }
    void setVibrationTime(double t) { _vibrationTime = t; }
    double vibrationDuration() const { return _vibrationDuration; }
    void setVibrationDuration(double d) { _vibrationDuration = d; }
    // Not retained.
    platform::Object* delegate() const { return _delegate; }
    void setDelegate(platform::Object* delegate) { _delegate = delegate; }
    const platform::Selector& onComplete() const { return _onComplete; }
    void setOnComplete(platform::Selector s) { _onComplete = std::move(s); }
    const platform::Selector& inBetween() const { return _inBetween; }
    void setInBetween(platform::Selector s) { _inBetween = std::move(s); }
    const platform::Selector& loopBreak() const { return _loopBreak; }
    void setLoopBreak(platform::Selector s) { _loopBreak = std::move(s); }

    // The chunk's frame range; nothing when no list has it.
    std::optional<std::pair<int, int>> chunkRange(const std::string& chunk) const;
    static platform::MediaTime frameTime(int frame) { return platform::MediaTime::make(frame, 30); }

protected:
    ~AVMoviePlayer() override;

    virtual void load(const std::string& name, const std::string& type, bool belowGLView, int movieCase, bool intro);

    // The movie file of `name` with the device suffix; nothing (logged) when
    // the bundle has none.
    static std::optional<std::string> moviePath(const std::string& name, const std::string& type);
    // The view's frame by device.
    static platform::Rect viewFrame();
    // Builds player, layer and view for a loaded item and starts the case.
    void setUpPlayer(platform::PlayerItem* item, bool turned, std::optional<platform::Color> background,
                     bool belowGLView, int movieCase, const platform::Point& center);
    void startCase(int movieCase);
    void observePlayerStatus();
    void sendToDelegate(const platform::Selector& selector);
    void observeChunkEnd(const std::string& chunk, int end, bool loop, double speed);

    platform::Ref<platform::Player> _avPlayer;
    platform::Ref<platform::PlayerItem> _avPlayerItem;
    platform::Ref<platform::PlayerLayer> _avPlayerLayer;
    platform::Ref<platform::View> _avPlayerView;
    AnimalsData* _animalsData = nullptr;
    std::string _moveName;
    bool _playFromBeginning = false;
    bool _loop = false;
    int _movieCase = 0;
    bool _introMovie = true;
    bool _movieReadyToPlay = false;
    bool _playing = false;
    bool _interruptIdleLoop = false;
    bool _canVibrate = true;
    platform::ObserverToken _periodicObserver;
    platform::ObserverToken _statusObserver;
    platform::ObserverToken _endObserver;
    platform::ObserverToken _routeObserver;
    platform::ObserverToken _itemObserver;
    platform::Ref<platform::Timer> _vibrationTimer;
    platform::Ref<platform::Timer> _vibrationDelay;
    double _vibrationTime = 0;
    double _vibrationDuration = 0;
    platform::Object* _delegate = nullptr;  // not retained
    platform::Selector _onComplete;
    platform::Selector _inBetween;
    platform::Selector _loopBreak;
};

// System version 5 and later: the view and player are built at once.
class AVMoviePlayer5 : public AVMoviePlayer {
public:
    void playChunk(const std::string& chunk, bool loop, double speed) override;
    void goToFrame(int frame) override;

protected:
    void load(const std::string& name, const std::string& type, bool belowGLView, int movieCase, bool intro) override;
};

// Older systems: the movie's tracks load first; the view is always turned.
class AVMoviePlayerUnder5 : public AVMoviePlayer {
public:
    void playChunk(const std::string& chunk, bool loop, double speed) override;
    void goToFrame(int frame) override;

protected:
    void load(const std::string& name, const std::string& type, bool belowGLView, int movieCase, bool intro) override;

private:
    platform::Ref<platform::PlayerItem> _loadingItem;
};
