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
// (ZOLKBoardRecord::refuseMedia): no visit fetches them again. A decoder
// that could not run (no helper process could be made, or one was ended
// from outside) says nothing of the file: it stays, nothing is refused, and
// the page tries again after a short wait while it is near the view, or
// when it next comes near. Main thread.
//
// Pixels only near the view. A page holds its picture or its movie item
// only while it is the page in view, next to it, or the copy of one of
// those (the view jumps between a copy and its page, so both must show the
// same thing at once): at most five pages of at most three promotions, the
// two copies of a picture sharing one image. Every other page holds its
// media's address and cache file, and is filled again from the file when it
// comes near the view. A movie plays only in view: one leaving the view
// stops, as it does when the carousel leaves the screen (stopMovies), and
// a carousel taken out of its window lets go of every page's pixels.
#pragma once

#include <cstdint>
#include <functional>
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

    // The media the page shows in the present orientation: its address and
    // its cache file, both "" when the record names none. The page keeps
    // them while it holds no pixels, to show them again.
    const std::string& mediaURL() const { return _mediaURL; }
    const std::string& mediaPath() const { return _mediaPath; }
    // Other media than before: the pixels of the old go.
    void setMedia(const std::string& url, const std::string& path);
    // Whether the page holds pixels: its picture, or its movie's item.
    virtual bool holdsPixels() const;
    // Lets go of them, keeping the media's address and file.
    virtual void releasePixels();

    void layoutSubviews() override;

protected:
    ~ZOLKAdsItem() override;
    platform::Ref<platform::ImageView> _imageview;
    platform::Ref<platform::ActivityIndicator> _indicator;

private:
    friend class ZOLKAdsView;

    platform::Ref<ZOLKAdEntity> _adEntity;
    ZOLKAdsItemDelegate* _delegate = nullptr;  // not retained
    int _tag = 0;
    std::string _mediaURL;
    std::string _mediaPath;
    // The carousel's bookkeeping of the page's picture: the number of its
    // last load (a decode or a download), so that one that ends after the
    // media changed is dropped, and whether that load is under way.
    std::uint64_t _load = 0;
    bool _loading = false;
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
    // The page has left the view (or the carousel the screen): the movie
    // stops, its sound with it, and its end is no longer watched for. The
    // delegate is not told: whoever moved the view on goes on from there.
    void leaveView();

    platform::Player* player() const { return _player.get(); }
    platform::PlayerLayer* playerLayer() const { return _playerLayer.get(); }
    bool isObserving() const { return _playerObserver.has_value(); }
    // The player plays (its rate is not 0).
    bool isPlayingMovie() const;
    bool holdsPixels() const override;
    // Also gives the item back: the next setVideoPath makes a new one.
    void releasePixels() override;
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
    void stopObservingStatus();
    // A new item for the failed one after a wait (ZOLKBoardRecord's retry
    // waits), unless the page lets go of it first.
    void retryLater();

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
    // The retry of an item whose decoder could not run: its number (a
    // later one, or the page letting go, drops it) and its wait.
    std::uint64_t _retry = 0;
    double _retryWait = 0;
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
    // The carousel leaves the screen for now (its screen's view disappears,
    // the section closes, the application goes to the background): the
    // advance pauses and a movie playing stops, with its sound.
    void stopMovies();
    // Whether `page` is near the view: in it, next to it, or the copy of
    // one of those. Only such a page holds pixels.
    bool isNearView(const ZOLKAdsItem* page) const;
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

    // Out of a window the pages let go of their pixels; back in one, those
    // near the view show theirs again.
    void didMoveToWindow() override;

protected:
    ~ZOLKAdsView() override;

private:
    void applyLayout(const platform::Rect& frame, platform::InterfaceOrientation orientation);
    // Takes the media of `page` for the orientation, and shows them when
    // the page is near the view.
    void fillPage(ZOLKAdsItem* page, platform::InterfaceOrientation orientation);
    // Shows the page's media from the cache file, or downloads them, unless
    // it holds them or is getting them already.
    void loadPage(ZOLKAdsItem* page);
    void download(ZOLKAdsItem* page, std::uint64_t load);
    // What a page does with a picture file its decoder refused: the view
    // and page are null when the page has gone or wants other media now.
    using RefusedPicture = std::function<void(ZOLKAdsView* view, ZOLKAdsItem* page, const std::string& path)>;
    // Decodes `path` for the page's present load and shows it (pictureLoaded).
    void decodePicture(ZOLKAdsItem* page, const std::string& path, RefusedPicture refused);
    // A picture ready for `page`'s load `load`: shown on it and on its copy,
    // if they are still near the view and want it.
    void pictureLoaded(ZOLKAdsItem* page, std::uint64_t load, platform::Image* image);
    // Pages near the view get their pixels, the others let go of theirs.
    void showPagesNearView();
    // Movies of pages out of view stop; one that held the advance gives it
    // back (unless a finger moves the row, which restarts it when it ends).
    void stopMoviesOutOfView();
    // The index of the page that shows the same promotion at the other end
    // of the row (the copy of a first or last page, or the page a copy
    // copies); -1 for the others.
    std::int64_t twinOf(std::int64_t index) const;
    void tapped(ZOLKAdsItem* item);
    void showUnavailableNote(bool shown);

    std::int64_t _currentPage = 0;
    platform::Ref<platform::Timer> _playTimer;
    platform::Ref<platform::ScrollView> _scroll;
    platform::Ref<platform::PageControl> _pageControl;
    ZOLKAdsViewDelegate* _delegate = nullptr;  // not retained
    std::vector<platform::Ref<ZOLKAdEntity>> _soureArray;
    platform::Ref<platform::Label> _unavailableNote;
    // Taken out of its window: no page holds pixels until it is back.
    bool _offScreen = false;
};
