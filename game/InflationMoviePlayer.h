// The clip player of the inflation scene. Type 0 plays the balloon's
// inflation clip forwards while the child blows or swipes and backwards when
// the child stops, with an inflating sound and an air-leak sound; type 1
// plays the four blur-stage clips one after the other and shakes its view
// while the child shakes or scribbles. The inflation layer is the delegate
// and decides when to play, reverse, pause and swap clips.
//
//   auto inflation = platform::make<InflationMoviePlayer>(
//       [](InflationMoviePlayer& p) { return p.initWithMoviePlayerType(InflationMoviePlayer::kInflation); });
//   inflation->setDelegate(layer);
//   inflation->loadMovie("lionInflation", "mp4");   // "~ipad" or "~iphone" added
//   inflation->playInflationMovie(1.0);              // -> inflationMoviePlayerPlayFinished
//   inflation->playInflationInReverse();             // -> "PLAY_REVERSE_END", on frame 1
//
// A clip that cannot be played (missing from the bundle, or damaged) is
// reported once in the log and not tried again, and the game goes on
// without it: an inflation clip still tells the delegate that the balloon is
// ready (replaceCurrentSprite, whose picture then stays) and counts as
// played to its end as soon as it is played; a blur clip counts as finished
// (goToNextBlurStage), and the first one as ready too.
#pragma once

#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MediaTime.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/View.h"

class InflationMoviePlayer;

// Posted without object when a reverse play has reached the clip's start.
inline constexpr const char* kPlayReverseEndNotification = "PLAY_REVERSE_END";

class InflationMoviePlayerDelegate {
public:
    virtual ~InflationMoviePlayerDelegate() = default;
    virtual void blurMoviePlayerLoadMovieFile() {}
    virtual void replaceInflationMoviePlayer() {}
    virtual void replaceCurrentSprite() {}
    virtual void goToNextBlurStage() {}
    virtual void inflationMoviePlayerPlayFinished(InflationMoviePlayer* player) { (void)player; }
};

class InflationMoviePlayer : public platform::Object {
public:
    static constexpr int kInflation = 0;
    static constexpr int kBlur = 1;

    bool initWithMoviePlayerType(int type);

    void loadMovie(const std::string& base, const std::string& type);
    void loadUniversalMovie(const std::string& base, const std::string& type);
    // What both loaders do with the file they found: a first item, or a swap.
    void loadMovieAtPath(const std::string& path);
    void replaceAssetWithPath(const std::string& path);
    void replaceCurrentItemWithName(const std::string& base, const std::string& type);

    void playInflationMovie(float rate);
    void playInflationInReverse();
    void seekBlurToFirstFrame();
    void playMoviePlayerWithBlurStage();
    void wait();
    void resume();
    void pause();
    void stop();
    void clearPlayItem();
    void removeAllObserver();
    void itemDidFinishPlaying();

    // Volumes by the device's output volume.
    void resetAudioVolume();
    void resetPlayerCenter(const platform::Point& center);
    void resetMoviePlayerViewCenter(const platform::Point& center);
    void lastResetMoviePlayerViewCenterWithXOffset(double xOffset, double yOffset, double repeatCount);
    void recoverMoviePlayerView();
    void animationForFadeOut();

    platform::MediaTime currentTime() const;
    platform::MediaTime duration() const;
    double currentRate() const;

    platform::Player* avPlayer() const { return _avPlayer.get(); }
    platform::View* avPlayerView() const { return _avPlayerView.get(); }
    bool isPlaying() const { return _isPlaying; }
    // Whether the current clip was asked for and cannot be played.
    bool isClipUnplayable() const;
    bool isReversing() const { return _isReversing; }
    InflationMoviePlayerDelegate* delegate() const { return _delegate; }
    void setDelegate(InflationMoviePlayerDelegate* delegate) { _delegate = delegate; }
    platform::AudioPlayer* inflatePlayer() const { return _inflatePlayer.get(); }
    platform::AudioPlayer* airLeakPlayer() const { return _airLeakPlayer.get(); }
    int moviePlayerType() const { return _moviePlayerType; }

protected:
    ~InflationMoviePlayer() override;

private:
    void observeStatus(platform::PlayerItem* item);
    void stopObservingStatus();
    void statusChanged(platform::PlayerItem* item);
    void failed(platform::PlayerItem* item);
    // The clip `name` is not in the bundle: the player empties and goes on
    // as for a failed clip.
    void missing(const std::string& name);
    // Logs once and moves the delegate on, from the main queue.
    void goOnWithout(const std::string& clip, const std::string& why);
    bool itemFailed() const;
    platform::ObserverToken observe(std::function<void(platform::MediaTime)> block);

    int _moviePlayerType = kInflation;
    platform::Ref<platform::Player> _avPlayer;
    platform::Ref<platform::View> _avPlayerView;
    platform::Ref<platform::PlayerLayer> _playerLayer;
    platform::ObserverToken _periodicObserver;
    platform::ObserverToken _reverseObserver;
    platform::ObserverToken _statusObserver;
    platform::Ref<platform::PlayerItem> _observedItem;
    platform::ObserverToken _endObserver;
    bool _clipMissing = false;
    bool _blurReadyReported = false;  // replaceInflationMoviePlayer told, for the first blur clip
    bool _isPlaying = false;
    bool _isReversing = false;
    InflationMoviePlayerDelegate* _delegate = nullptr;  // not retained
    platform::Ref<platform::AudioPlayer> _inflatePlayer;
    platform::Ref<platform::AudioPlayer> _airLeakPlayer;
};
