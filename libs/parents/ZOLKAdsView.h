// The promotions carousel of the parents screen: the maker's promotions one
// page at a time in a horizontally paging scroll view, each a picture or a
// short movie, advancing by itself every 4 s and wrapping around without
// end. A copy of the last promotion stands before the first and a copy of
// the first after the last; the view jumps between a copy and the page it
// copies without animation.
//
//   auto ads = platform::make<ZOLKAdsView>([](ZOLKAdsView& a) { return a.initWithFrame({{407, 0}, {617, 768}}); });
//   ads->setDelegate(screen);                          // told of taps; not retained
//   ads->loadAds(*ZOLKParentsSectionLib::sharedInstance()->adList());
//   ads->startPlay();
//
//   pages (soureArray)   P3  P1  P2  P3  P1      tags 100 .. 104
//   currentPage           0   1   2   3   4      the dots show currentPage - 1
//
// A movie page stops the advance while it plays and restarts it when the
// movie ends. Pictures and movies are read from the media cache folder when
// there, else downloaded once and kept there under a name the cache makes
// (GlobalFunctions::cacheFilePathForURL), so no name from the server reaches
// outside the folder. A cached picture that cannot be read is replaced by a
// fresh download; a downloaded picture that cannot be shown, and a movie
// that cannot be played, are removed and refused for the run
// (ZOLKBoardRecord::refuseMedia): no visit fetches them again. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parents/ZOLKEntities.h"
#include "platform/foundation/MediaUse.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Timer.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/ViewController.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/PageControl.h"
#include "platform/widgets/ScrollView.h"

class ZOLKAdsItem;
class ZOLKVideoItem;

class ZOLKAdsItemDelegate {
public:
    virtual void itemDidTapped(ZOLKAdsItem* item) { (void)item; }

protected:
    ~ZOLKAdsItemDelegate() = default;
};

class ZOLKVideoItemDelegate {
public:
    virtual void videoItemDidPlayEnd(ZOLKVideoItem* item) { (void)item; }
    virtual void videoItemDidTapped(ZOLKVideoItem* item) { (void)item; }

protected:
    ~ZOLKVideoItemDelegate() = default;
};

class ZOLKAdsViewDelegate {
public:
    // A ZOLKAdsItem or a ZOLKVideoItem.
    virtual void adsViewDidTapped(ZOLKAdsItem* item) { (void)item; }

protected:
    ~ZOLKAdsViewDelegate() = default;
};

// A picture page: the picture stretched over the page, and a grey spinner in
// the middle while it loads. A tap tells the delegate.
class ZOLKAdsItem : public platform::View {
public:
    bool initWithFrame(const platform::Rect& frame) override;
    virtual void configure();
    virtual void itemTapped();
    void showLoading();
    void hideLoading();

    platform::ImageView* imageview() const { return _imageview.get(); }
    platform::ActivityIndicator* indicator() const { return _indicator.get(); }
    ZOLKAdEntity* adEntity() const { return _adEntity.get(); }
    void setAdEntity(ZOLKAdEntity* entity) { _adEntity = entity; }
    ZOLKAdsItemDelegate* delegate() const { return _delegate; }
    void setDelegate(ZOLKAdsItemDelegate* delegate) { _delegate = delegate; }
    // 100 + the page's index in the carousel's page list.
    int tag() const { return _tag; }
    void setTag(int tag) { _tag = tag; }

    void layoutSubviews() override;

protected:
    ~ZOLKAdsItem() override;
    platform::Ref<platform::ImageView> _imageview;
    platform::Ref<platform::ActivityIndicator> _indicator;

private:
    platform::Ref<ZOLKAdEntity> _adEntity;
    ZOLKAdsItemDelegate* _delegate = nullptr;  // not retained
    int _tag = 0;
};

// A movie page: the movie's player layer over a white page, and a clear view
// above it that takes the taps.
//
//   play     the player starts; its time is observed every 1/ceil(fps) s
//            (1/24 s while the clip's rate is unknown or 0); reaching the
//            item's end stops the page and tells the video delegate
//   stop     paused, and back at the clip's first frames
class ZOLKVideoItem : public ZOLKAdsItem {
public:
    // The observation step while the clip's frame rate is not known.
    static constexpr double kFallbackFrameRate = 24;

    void configure() override;
    void itemTapped() override;
    void layoutPlayer();
    void setVideoPath(const std::string& path);
    // The address the movie came from: a movie that cannot be played is
    // refused for the run under it (ZOLKBoardRecord::refuseMedia), so that
    // no visit downloads it again.
    void setVideoURL(const std::string& url) { _videoURL = url; }
    void play();
    void stop();
    void videoDidFinished();

    platform::Player* player() const { return _player.get(); }
    platform::PlayerLayer* playerLayer() const { return _playerLayer.get(); }
    bool isObserving() const { return _playerObserver.has_value(); }
    ZOLKVideoItemDelegate* videoDelegate() const { return _videoDelegate; }
    void setVideoDelegate(ZOLKVideoItemDelegate* delegate) { _videoDelegate = delegate; }
    // The clip's nominal frame rate, known once its item is ready; 0 before.
    double fps() const { return _fps; }
    // The file shown, or "" before setVideoPath.
    const std::string& videoPath() const { return _videoPath; }

    void layoutSubviews() override;

protected:
    ~ZOLKVideoItem() override;

private:
    // One step of the observation and of the seek back: one unit at the
    // time scale ceil(fps).
    platform::MediaTime step() const;
    void observe();
    void endObservation();
    void itemStatusChanged(platform::PlayerItem* item);

    platform::Ref<platform::Player> _player;
    platform::Ref<platform::PlayerLayer> _playerLayer;
    platform::Ref<platform::View> _tapView;
    std::optional<platform::ObserverToken> _playerObserver;
    std::optional<platform::ObserverToken> _statusObserver;
    platform::WeakRef<platform::PlayerItem> _observedItem;
    ZOLKVideoItemDelegate* _videoDelegate = nullptr;  // not retained
    double _fps = 0;
    std::string _videoPath;
    std::string _videoURL;
};

class ZOLKAdsView : public platform::View,
                    public platform::ScrollViewDelegate,
                    public ZOLKAdsItemDelegate,
                    public ZOLKVideoItemDelegate {
public:
    static constexpr double kAutoPlayInterval = 4.0;
    static constexpr int kFirstTag = 100;
    // What a page shows a promotion's picture or movie as: at most the
    // largest device's screen in pixels (the retina tablet's 2048 x 1536);
    // a page is smaller in either orientation.
    static const platform::MediaUse& pageUse();

    bool initWithFrame(const platform::Rect& frame) override;
    void configure();
    void loadAds(const std::vector<platform::Ref<ZOLKAdEntity>>& ads);
    void setupPageControl(std::int64_t count);
    void layoutWithOrientation(platform::InterfaceOrientation orientation);
    void portraitLayout();
    void landscapeLayout();
    void reloadAdsWithOrientation(platform::InterfaceOrientation orientation);
    // The cache file of the record's media for the orientation; nothing
    // when the record has no address for this device and orientation.
    static std::optional<std::string> mediaPathForEntity(ZOLKAdEntity* entity,
                                                         platform::InterfaceOrientation orientation);
    static std::optional<std::string> mediaURLForEntity(ZOLKAdEntity* entity,
                                                        platform::InterfaceOrientation orientation);
    void scrollToPage(std::int64_t page);
    void changePage(platform::PageControl* control);

    void startPlay();
    void pausePlay();
    bool isPlaying() const { return _playTimer != nullptr; }
    void startPlayTimer();
    // One step of the advance (what the timer calls).
    void autoPlay();
    // The page of currentPage, or null.
    ZOLKAdsItem* currentItem() const;

    std::int64_t currentPage() const { return _currentPage; }
    platform::Timer* playTimer() const { return _playTimer.get(); }
    platform::ScrollView* scroll() const { return _scroll.get(); }
    platform::PageControl* pageControl() const { return _pageControl.get(); }
    const std::vector<platform::Ref<ZOLKAdEntity>>& soureArray() const { return _soureArray; }
    ZOLKAdsViewDelegate* delegate() const { return _delegate; }
    void setDelegate(ZOLKAdsViewDelegate* delegate) { _delegate = delegate; }
    // The pages, in page order.
    std::vector<ZOLKAdsItem*> pages() const;
    // The line shown in place of the pages when the final list is empty (no
    // back end and nothing cached, or no promotions): null until then.
    platform::Label* unavailableNote() const { return _unavailableNote.get(); }

    // Scroll-view delegate.
    void scrollViewDidScroll(platform::ScrollView* scrollView) override;
    void scrollViewWillBeginDragging(platform::ScrollView* scrollView) override;
    void scrollViewDidEndDecelerating(platform::ScrollView* scrollView) override;
    void scrollViewDidEndScrollingAnimation(platform::ScrollView* scrollView) override;
    // Page callbacks.
    void itemDidTapped(ZOLKAdsItem* item) override;
    void videoItemDidTapped(ZOLKVideoItem* item) override;
    void videoItemDidPlayEnd(ZOLKVideoItem* item) override;

protected:
    ~ZOLKAdsView() override;

private:
    void applyLayout(const platform::Rect& frame, platform::InterfaceOrientation orientation);
    // Shows the cached media of `page` for the orientation, or downloads it.
    void fillPage(ZOLKAdsItem* page, platform::InterfaceOrientation orientation, bool showLoading);
    void download(ZOLKAdsItem* page, const std::string& url, const std::string& path);
    void tapped(ZOLKAdsItem* item);
    void showUnavailableNote(bool shown);

    std::int64_t _currentPage = 0;
    platform::Ref<platform::Timer> _playTimer;
    platform::Ref<platform::ScrollView> _scroll;
    platform::Ref<platform::PageControl> _pageControl;
    ZOLKAdsViewDelegate* _delegate = nullptr;  // not retained
    std::vector<platform::Ref<ZOLKAdEntity>> _soureArray;
    platform::Ref<platform::Label> _unavailableNote;
};
