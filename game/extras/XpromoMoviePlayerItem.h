// One panel of the cross-promotion carousel (XpromoMoviePlayer): it shows
// one entry, a looping clip with its title picture over it or a still
// picture, tells its owner when the entry is ready to slide in, and asks for
// the next entry when the entry's time is over.
//
//   item->loadMovieWithMovieDict(entry, 2);   // -> owner's moveFromRightAnimation(item, showAppstore)
//   item->play();                             // a clip: "playTime" plays, then owner's loadNextMovie()
//                                             // a picture: "playTime" seconds, then the same
//
// A clip that cannot be played (no file for this device, or a file the
// player cannot read) is reported to the owner (moviePlayerItemFailed), so
// that the carousel skips it instead of waiting for it for ever.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/Value.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/View.h"
#include "platform/widgets/ImageView.h"

class XpromoMoviePlayerItem;

class XpromoMoviePlayerItemDelegate {
public:
    virtual ~XpromoMoviePlayerItemDelegate() = default;
    virtual void loadNextMovie() = 0;
    virtual void moveFromRightAnimation(XpromoMoviePlayerItem* item, bool showAppStore) = 0;
    virtual void moveFromLeftAnimation(XpromoMoviePlayerItem* item, bool showAppStore) = 0;
    // The item's clip will never be ready.
    virtual void moviePlayerItemFailed(XpromoMoviePlayerItem* item) = 0;
};

class XpromoMoviePlayerItem : public platform::View {
public:
    enum Animation { kNoAnimation = 0, kFromLeft = 1, kFromRight = 2 };

    bool initWithFrame(const platform::Rect& frame) override;

    void loadMovieWithMovieDict(const platform::Value& entry, int animation);
    void addPlayItemWithName(std::string name);
    void loadImageWithName(const std::string& name);
    void play();
    void promoBunnyDidFinishPlaying();
    void loadNextMovie();
    void pause();
    void resume();
    void stop();
    void clearContentAndHide();
    void clearAvPlayer();

    platform::Player* avPlayer() const { return _avPlayer.get(); }
    void setAvPlayer(platform::Player* player) { _avPlayer = player; }
    XpromoMoviePlayerItemDelegate* delegate() const { return _delegate; }
    void setDelegate(XpromoMoviePlayerItemDelegate* delegate) { _delegate = delegate; }
    const platform::Value& currentMovieDict() const { return _currentMovieDict; }
    int animationType() const { return _animationType; }
    std::int64_t playTime() const { return _playTime; }
    platform::ImageView* imageView() const { return _imageView.get(); }
    platform::PlayerLayer* playerLayer() const { return _playerLayer.get(); }
    // A loadNextMovie request of a picture is pending.
    bool isWaitingForNextMovie() const { return _nextMovieTimer != nullptr; }

protected:
    ~XpromoMoviePlayerItem() override;

private:
    void statusChanged(platform::PlayerItem* item);
    void setTitle();
    void slideIn();
    void scheduleNextMovie();
    void cancelNextMovie();
    bool showsAppstore() const;

    platform::Ref<platform::View> _avPlayerView;
    platform::Ref<platform::PlayerLayer> _playerLayer;
    platform::Ref<platform::ImageView> _imageView;
    std::int64_t _playTime = 0;
    platform::Value _currentMovieDict;
    int _animationType = kNoAnimation;
    platform::Ref<platform::Player> _avPlayer;
    XpromoMoviePlayerItemDelegate* _delegate = nullptr;  // not retained
    platform::Ref<platform::PlayerItem> _observedItem;
    platform::ObserverToken _statusToken;
    platform::ObserverToken _endToken;
    platform::Ref<platform::Timer> _nextMovieTimer;
};
