/*
 * Runs a carousel of promotions that goes round without end, with a page for each picture or
 * movie. loadAds builds the row of pages with a copy of the last promotion in front and of the
 * first behind, and _currentPage is an index into that row. Scrolling moves _currentPage, which
 * decides which pages hold pixels: fillPage names a page's media, loadPage takes it from the cache
 * file or downloads it, and releasePixels lets it go. A timer advances past pictures, while a
 * movie stops the timer and starts it again at its end. Work that ends late is recognised by the
 * page's _load and _retry numbers and dropped.
 */
#include "parents/ZOLKAdsView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "parents/GlobalFunctions.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MediaUse.h"
#include "platform/media/MovieDecoder.h"
#include "platform/ui/Device.h"
#include "platform/ui/GestureRecognizer.h"

using platform::InterfaceOrientation;
using platform::Rect;
using platform::Ref;

namespace {

// Room around the page dots, inside their dark pill.
constexpr double kDotsMarginX = 8;
constexpr double kDotsMarginY = 5;

// The line shown when there is nothing to show, in the grey of the
// section's titles, kept clear of the carousel's edges.
constexpr platform::Color kNoteColor{123 / 255.0, 121 / 255.0, 121 / 255.0, 1};
double noteMargin() { return GlobalFunctions::isIPAD() ? 60 : 20; }

bool adsAreLandscape(InterfaceOrientation o) {
    return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

// The error code form does not throw for a path that cannot be looked at; such a path counts as no
// file.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A file that is already gone is no error here, so two pages may both try to remove the same one.
void removeFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// A tap recogniser for one finger's single tap that calls `action` while
// `target` lives.
template <class T>
Ref<platform::TapGestureRecognizer> tapRecognizer(T* target, void (T::*action)()) {
    // Weak, since the target owns the view that carries the recogniser, and a strong reference in
    // the action would keep both alive for ever. The lock in the action holds the target until its
    // tap has been handled.
    platform::WeakRef<T> weak(target);
    return platform::make<platform::TapGestureRecognizer>([&](platform::TapGestureRecognizer& r) {
        return r.initWithAction([weak, action](platform::GestureRecognizer*) {
            if (Ref<T> strong = weak.lock()) (strong.get()->*action)();
        });
    });
}

}  // namespace

// ZOLKAdsItem -----------------------------------------------------------------

bool ZOLKAdsItem::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    configure();
    return true;
}

ZOLKAdsItem::~ZOLKAdsItem() = default;

void ZOLKAdsItem::configure() {
    // Only picture pages get an image view and a spinner; ZOLKVideoItem's configure makes neither,
    // which is why the methods that both kinds of page use test for them first.
    _imageview = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithFrame(bounds()); });
    _imageview->setBackgroundColor(platform::Color{0, 0, 0, 0});
    _imageview->setClipsToBounds(true);
    // Image and spinner take no touches, so a tap anywhere on the page goes to the page itself,
    // where the recogniser sits.
    _imageview->setUserInteractionEnabled(false);
    addSubview(_imageview.get());
    _indicator = platform::make<platform::ActivityIndicator>(
        [](platform::ActivityIndicator& a) { return a.initWithStyle(platform::ActivityIndicator::Style::Gray); });
    _indicator->setHidesWhenStopped(true);
    _indicator->setUserInteractionEnabled(false);
    addSubview(_indicator.get());
    _indicator->startAnimating();
    addGestureRecognizer(tapRecognizer(this, &ZOLKAdsItem::itemTapped).get());
    layoutSubviews();
}

void ZOLKAdsItem::layoutSubviews() {
    const Rect b = bounds();
    if (_imageview) _imageview->setFrame(b);
    if (_indicator) {
        const platform::Size s = _indicator->bounds().size;
        // Centres the spinner at its own size: one 20 points wide in a page 320 wide starts at
        // (320 - 20) / 2 = 150.
        _indicator->setFrame({{(b.width() - s.width) / 2, (b.height() - s.height) / 2}, s});
    }
}

void ZOLKAdsItem::itemTapped() {
    // The delegate may take the page out of the carousel while it handles the tap; this reference
    // keeps the page alive until the call returns.
    Ref<ZOLKAdsItem> keep(this);
    if (_delegate) _delegate->itemDidTapped(this);
}

void ZOLKAdsItem::showLoading() {
    if (_indicator) _indicator->startAnimating();
}

void ZOLKAdsItem::hideLoading() {
    if (_indicator) _indicator->stopAnimating();
}

void ZOLKAdsItem::setMedia(const std::string& url, const std::string& path) {
    // Setting the same media again, as a new layout in the same orientation does, keeps the
    // picture shown and any load under way.
    if (url == _mediaURL && path == _mediaPath) return;
    releasePixels();
    _mediaURL = url;
    _mediaPath = path;
    // A load of the old media that ends later is dropped.
    ++_load;
    // The old load's callback returns on the changed number without clearing this flag. Left set,
    // it would make loadPage believe that a load is still running, and the new media would never
    // be fetched.
    _loading = false;
}

bool ZOLKAdsItem::holdsPixels() const { return _imageview && _imageview->image(); }

// The address and the path stay, so loadPage can fill the page again when it comes back near the
// view. A load under way is not cancelled either; pictureLoaded decides at its end whether the
// page still wants the picture.
void ZOLKAdsItem::releasePixels() {
    if (_imageview) _imageview->setImage(nullptr);
    // Out of view a turning spinner would only cost frames.
    hideLoading();
}

// ZOLKVideoItem -----------------------------------------------------------------

namespace {

// A promotion's picture or movie is shown in a carousel page, never larger
// than the screen. The cache keeps one file for every device, so its use is the
// largest screen of any profile in pixels, held sideways as the section is
// (the retina tablet's 2048 x 1536): a movie is scaled to that while it is
// decoded, and one more than four times larger a side is refused; a picture
// likewise.
platform::MediaUse promotionPageUse() {
    int width = 0, height = 0;
    for (const platform::DeviceProfile& profile : platform::Device::profiles()) {
        const double a = profile.screenSize.width * profile.scale, b = profile.screenSize.height * profile.scale;
        const int longSide = static_cast<int>(std::ceil(std::max(a, b)));
        const int shortSide = static_cast<int>(std::ceil(std::min(a, b)));
        // Screens are compared by area, and both sides are taken from the same one. A 320 x 480
        // screen at scale 2 counts as 960 x 640, or 614400 pixels, and loses to 2048 x 1536 with
        // 3145728. The product is made in 64 bits so that it cannot overflow an int.
        if (static_cast<long long>(longSide) * shortSide > static_cast<long long>(width) * height) {
            width = longSide;
            height = shortSide;
        }
    }
    return {"a promotion page", width, height};
}

}  // namespace

ZOLKVideoItem::~ZOLKVideoItem() {
    endObservation();
    stopObservingStatus();
}

// A failed item counts as held too. loadPage then leaves the page alone, and a decoder that could
// not run is asked again by retryLater instead.
bool ZOLKVideoItem::holdsPixels() const { return _player && _player->currentItem(); }

bool ZOLKVideoItem::isPlayingMovie() const { return _player && _player->rate() != 0; }

void ZOLKVideoItem::releasePixels() {
    // Makes a retry that is still waiting stale: its block compares the number it was given with
    // this one.
    ++_retry;
    endObservation();
    stopObservingStatus();
    if (!_player) return;
    _player->replaceCurrentItemWithPlayerItem(nullptr);
    // The layer lets go of the last frame it holds too.
    _playerLayer->setPlayer(_player.get());
}

void ZOLKVideoItem::retryLater() {
    _retryWait = ZOLKBoardRecord::nextRetryWait(_retryWait);
    // Each retry takes a new number, so of several waiting blocks only the newest acts, and none
    // does after releasePixels.
    const std::uint64_t retry = ++_retry;
    platform::WeakRef<ZOLKVideoItem> weak(this);
    platform::DispatchQueue::main()->after(_retryWait, [weak, retry] {
        Ref<ZOLKVideoItem> page = weak.lock();
        if (!page || page->_retry != retry) return;
        // Still the failed item: the page has not let go of it meanwhile.
        if (platform::PlayerItem* item = page->_player->currentItem())
            if (item->status() == platform::PlayerItem::Status::Failed) page->setVideoPath(item->path());
    });
}

// The item is held weakly, for it may have gone before its observer is taken off. Token and item
// are reset together, as the token means something only to the item that gave it.
void ZOLKVideoItem::stopObservingStatus() {
    if (_statusObserver)
        if (Ref<platform::PlayerItem> old = _observedItem.lock()) old->removeStatusObserver(*_statusObserver);
    _statusObserver.reset();
    _observedItem = platform::WeakRef<platform::PlayerItem>();
}

void ZOLKVideoItem::configure() {
    setBackgroundColor(platform::Color{1, 1, 1, 1});
    _player = Ref<platform::Player>(platform::Player::player());
    _playerLayer = Ref<platform::PlayerLayer>(platform::PlayerLayer::playerLayerWithPlayer(_player.get()));
    _playerLayer->setFrame(bounds());
    addSublayer(_playerLayer.get());
    // A clear view over the movie layer takes the taps for the whole page. It is added after the
    // layer and follows the page's bounds in layoutSubviews.
    _tapView = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame(bounds()); });
    _tapView->setBackgroundColor(platform::Color{0, 0, 0, 0});
    _tapView->addGestureRecognizer(tapRecognizer<ZOLKAdsItem>(this, &ZOLKAdsItem::itemTapped).get());
    addSubview(_tapView.get());
}

void ZOLKVideoItem::layoutSubviews() {
    if (_tapView) _tapView->setFrame(bounds());
}

// Kept apart from layoutSubviews, which moves only the tap view. reloadAdsWithOrientation calls
// this once applyLayout has given the page its new frame, because the layer copies the page's
// bounds.
void ZOLKVideoItem::layoutPlayer() { _playerLayer->setFrame(bounds()); }

void ZOLKVideoItem::setVideoPath(const std::string& path) {
    // The same file again (a second download of the page's movie, started
    // by a layout while the first was under way) leaves the movie where it
    // is; only a movie that could not be played is taken again.
    if (path == _videoPath)
        if (platform::PlayerItem* current = _player->currentItem())
            if (current->status() != platform::PlayerItem::Status::Failed) return;
    _videoPath = path;
    // The old item's observer goes before the new item is made, since _statusObserver and
    // _observedItem have room for one pair only. The frame rate is cleared with it, so step() uses
    // the fallback until the new item is ready.
    stopObservingStatus();
    _fps = 0;
    Ref<platform::PlayerItem> item(platform::PlayerItem::playerItemWithPath(path, ZOLKAdsView::pageUse()));
    if (!item) return;
    // The clip's frame rate is known only once the item is ready.
    platform::WeakRef<ZOLKVideoItem> weak(this);
    // Added before the player gets the item, so that a change of status which follows from that is
    // not missed. The block holds the page weakly, as the page's player holds the item.
    _statusObserver = item->addStatusObserver([weak](platform::PlayerItem* changed) {
        if (Ref<ZOLKVideoItem> page = weak.lock()) page->itemStatusChanged(changed);
    });
    _observedItem = platform::WeakRef<platform::PlayerItem>(item.get());
    _player->replaceCurrentItemWithPlayerItem(item.get());
}

void ZOLKVideoItem::itemStatusChanged(platform::PlayerItem* item) {
    // A report from an item that has since been replaced says nothing of the movie now in the
    // page.
    if (item != _player->currentItem()) return;
    if (item->status() == platform::PlayerItem::Status::ReadyToPlay) {
        _fps = item->nominalFrameRate();
        // An observer here means that play() has already been called. It was set up at the
        // fallback rate, so it is replaced now that step() can use the rate stored just above.
        if (_playerObserver) observe();  // at the clip's own rate from now on
        // The movie plays, so a later failure starts again from the first wait.
        _retryWait = 0;
    } else if (item->status() == platform::PlayerItem::Status::Failed) {
        const std::optional<platform::Error>& error = item->error();
        if (error && error->domain() == platform::kMovieErrorDomain &&
            error->code() == static_cast<std::int64_t>(platform::MovieError::CouldNotRun)) {
            // Its decoder could not run, which says nothing of the file: it
            // stays, and a new item tries again after a wait while the page
            // holds this one.
            platform::log("ZOLKVideoItem: the decoder of %s could not run; tried again later", item->path().c_str());
            retryLater();
        } else {
            // A file that cannot be played is no cache entry; the same bytes
            // would come again, so its address is not asked for again in
            // this run.
            platform::log("ZOLKVideoItem: cannot play %s; removed from the cache", item->path().c_str());
            removeFile(item->path());
            if (!_videoURL.empty()) ZOLKBoardRecord::refuseMedia(_videoURL, "the movie cannot be played");
        }
        // Applies to both kinds of failure. The carousel stopped its timer for this movie and
        // waits for its end, so the end is reported here; without it the carousel would stand
        // still on this page.
        if (_playerObserver) {
            stop();
            videoDidFinished();
        }
    }
}

// The length of one frame, as 1/scale of a second. A rate of 29.97 is rounded up to 30 and gives
// 1/30 s; a rate of 0.5 gives 1 s, so the scale is never 0. A rate that is zero, negative,
// infinite or not a number gives way to the fallback, and the cap keeps the scale within 32 bits.
platform::MediaTime ZOLKVideoItem::step() const {
    const double rate = _fps > 0 && std::isfinite(_fps) ? _fps : kFallbackFrameRate;
    const auto scale = static_cast<std::int32_t>(std::min(std::ceil(rate), 100000.0));
    return platform::MediaTime::make(1, scale);
}

void ZOLKVideoItem::observe() {
    // One observer at a time: this is called again when the frame rate becomes known, and two
    // observers could each report the end.
    endObservation();
    platform::WeakRef<ZOLKVideoItem> weak(this);
    _playerObserver = _player->addPeriodicTimeObserverForInterval(step(), nullptr, [weak](platform::MediaTime time) {
        Ref<ZOLKVideoItem> page = weak.lock();
        // The observer may have been removed while this call was on its way; a page that has left
        // the view must not report an end.
        if (!page || !page->_playerObserver) return;
        platform::PlayerItem* item = page->_player->currentItem();
        const platform::MediaTime end = item ? item->duration() : platform::MediaTime::zero();
        // The duration is not a number until it is known, and until then no time counts as the
        // end.
        if (end.isNumeric() && time >= end) {
            page->stop();
            page->videoDidFinished();
        }
    });
}

void ZOLKVideoItem::endObservation() {
    if (!_playerObserver) return;
    _player->removeTimeObserver(*_playerObserver);
    _playerObserver.reset();
}

void ZOLKVideoItem::play() {
    _player->play();
    // Set up even when there is no movie to play, because _playerObserver is also the mark that
    // the carousel waits for this page. The queued block below tests it, so a page left in the
    // meantime does not report its end.
    observe();
    platform::PlayerItem* item = _player->currentItem();
    if (!item || item->status() == platform::PlayerItem::Status::Failed) {
        // Nothing to play (the download failed, or the file is bad): the
        // page ends at once, from the main queue, so the carousel goes on.
        platform::WeakRef<ZOLKVideoItem> weak(this);
        platform::DispatchQueue::main()->async([weak] {
            Ref<ZOLKVideoItem> page = weak.lock();
            if (!page || !page->_playerObserver) return;
            page->stop();
            page->videoDidFinished();
        });
    }
}

// Goes back to one frame in, not to zero: at 25 frames a second that is 0.04 s. The observer
// stays, so a caller that is done with the movie must also call endObservation.
void ZOLKVideoItem::stop() {
    _player->pause();
    if (_player->currentItem()) _player->seekToTime(step());
}

// Ends the movie without telling the delegate. A caller that wants the carousel to go on must
// start the timer itself, as stopMoviesOutOfView does.
void ZOLKVideoItem::leaveView() {
    endObservation();
    if (isPlayingMovie()) stop();
}

// The observation ends before the delegate is told, so the end is reported once and isObserving()
// no longer claims the carousel's advance. The reference keeps the page alive should the delegate
// drop it.
void ZOLKVideoItem::videoDidFinished() {
    Ref<ZOLKVideoItem> keep(this);
    endObservation();
    if (_videoDelegate) _videoDelegate->videoItemDidPlayEnd(this);
}

void ZOLKVideoItem::itemTapped() {
    Ref<ZOLKVideoItem> keep(this);
    stop();
    // Movie pages report taps to the video delegate; loadAds sets no item delegate on them.
    if (_videoDelegate) _videoDelegate->videoItemDidTapped(this);
}

// ZOLKAdsView -----------------------------------------------------------------

const platform::MediaUse& ZOLKAdsView::pageUse() {
    // Worked out once, on first use, and never freed, so the reference stays good for decoding
    // that is still going on while the program exits.
    static const auto& use = *new platform::MediaUse(promotionPageUse());
    return use;
}

bool ZOLKAdsView::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    configure();
    return true;
}

ZOLKAdsView::~ZOLKAdsView() {
    // A page can outlive the view for a moment, held by one of its own callbacks, so the pointers
    // back to this view are cleared and the timer is stopped.
    if (_playTimer) _playTimer->invalidate();
    if (_scroll) _scroll->setDelegate(nullptr);
    for (ZOLKAdsItem* page : pages()) {
        page->setDelegate(nullptr);
        if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) video->setVideoDelegate(nullptr);
    }
}

void ZOLKAdsView::configure() {
    _scroll = platform::make<platform::ScrollView>([&](platform::ScrollView& s) { return s.initWithFrame(bounds()); });
    _scroll->setPagingEnabled(true);
    // Pages beside the one shown stay inside the carousel.
    _scroll->setClipsToBounds(true);
    _scroll->setDelegate(this);
    addSubview(_scroll.get());
}

// Returns a list of its own, so a caller may take pages out of the scroll view while it walks the
// result. The pointers do not own the pages: a page may be gone once it is removed, so that must
// be the last thing done with it.
std::vector<ZOLKAdsItem*> ZOLKAdsView::pages() const {
    std::vector<ZOLKAdsItem*> out;
    if (!_scroll) return out;
    for (const Ref<platform::View>& v : _scroll->subviews())
        if (auto* page = dynamic_cast<ZOLKAdsItem*>(v.get())) out.push_back(page);
    return out;
}

std::optional<std::string> ZOLKAdsView::mediaURLForEntity(ZOLKAdEntity* entity, InterfaceOrientation orientation) {
    if (!entity) return std::nullopt;
    const bool landscape = adsAreLandscape(orientation);
    const char* key = landscape ? "iPhoneLandscapeH" : "iPhonePortraitH";
    // The tablet is tested before the 4-inch screen, and the shorter phone is what remains. A
    // 4-inch phone held sideways reads "iPhoneLandscapeWH". There is no falling back to another
    // key: a missing or empty address leaves the page empty.
    if (GlobalFunctions::isIPAD())
        key = landscape ? "iPadLandscapeH" : "iPadPortraitH";
    else if (GlobalFunctions::is4InchScreen())
        key = landscape ? "iPhoneLandscapeWH" : "iPhonePortraitWH";
    std::optional<std::string> url = entity->string(key);
    if (!url || url->empty()) return std::nullopt;
    return url;
}

std::optional<std::string> ZOLKAdsView::mediaPathForEntity(ZOLKAdEntity* entity, InterfaceOrientation orientation) {
    const std::optional<std::string> url = mediaURLForEntity(entity, orientation);
    return url ? GlobalFunctions::cacheFilePathForURL(*url) : std::nullopt;
}

void ZOLKAdsView::loadAds(const std::vector<Ref<ZOLKAdEntity>>& ads) {
    // A new list (the back end's after the cache's) replaces the pages.
    pausePlay();
    for (ZOLKAdsItem* page : pages()) {
        // The delegates go first, so that a page still held by a callback can no longer reach the
        // carousel, whose list is about to change.
        page->setDelegate(nullptr);
        if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) {
            video->setVideoDelegate(nullptr);
            video->leaveView();
        }
        page->releasePixels();
        page->removeFromSuperview();
    }
    _soureArray.clear();
    if (_pageControl) _pageControl->setHidden(true);
    // The list comes empty only once it is final: a blank half of the
    // screen would look broken, so a line says why nothing shows.
    showUnavailableNote(ads.empty());
    if (ads.empty()) return;
    _scroll->setScrollEnabled(ads.size() != 1);
    _soureArray.clear();
    // Promotions A, B, C become the row C A B C A. Sliding on from the last C shows a copy of A,
    // and sliding back from the first A shows a copy of C; the offset can then jump to the
    // original without a visible change. One promotion gives three equal pages.
    _soureArray.push_back(ads.back());
    _soureArray.insert(_soureArray.end(), ads.begin(), ads.end());
    _soureArray.push_back(ads.front());
    const double w = bounds().width(), h = bounds().height();
    _scroll->setContentSize({w * static_cast<double>(_soureArray.size()), h});
    const InterfaceOrientation orientation = GlobalFunctions::getOrientation();
    for (std::size_t i = 0; i < _soureArray.size(); ++i) {
        ZOLKAdEntity* record = _soureArray[i].get();
        const Rect frame{{static_cast<double>(i) * w, 0}, {w, h}};
        Ref<ZOLKAdsItem> page;
        // Any media type other than "image" gets a movie page.
        if (record->mediaType() == "image") {
            page = platform::make<ZOLKAdsItem>([&](ZOLKAdsItem& p) { return p.initWithFrame(frame); });
            page->setDelegate(this);
        } else {
            auto video = platform::make<ZOLKVideoItem>([&](ZOLKVideoItem& p) { return p.initWithFrame(frame); });
            video->setVideoDelegate(this);
            page = Ref<ZOLKAdsItem>(video.get());
        }
        page->setAdEntity(record);
        // The tag records the page's index in the row. twinOf, isNearView, currentItem and
        // applyLayout all work from it, so it has to match the order of _soureArray.
        page->setTag(kFirstTag + static_cast<int>(i));
        _scroll->addSubview(page.get());
    }
    // One page in, past the copy in front, so that the first promotion shows.
    _scroll->setContentOffset({_scroll->View::frame().width(), 0});
    // Takes the number of promotions, without the two copies. It has to come before the pages are
    // filled, since it sets _currentPage to 1 and isNearView would otherwise measure from the old
    // list's page.
    setupPageControl(static_cast<std::int64_t>(ads.size()));
    // At the first promotion: the pages near it show their media.
    for (ZOLKAdsItem* page : pages()) fillPage(page, orientation);
}

void ZOLKAdsView::showUnavailableNote(bool shown) {
    if (!shown) {
        if (_unavailableNote) _unavailableNote->setHidden(true);
        return;
    }
    // The label is made the first time it is needed and only hidden afterwards. Its frame is set
    // at each showing, from the carousel's bounds at that time.
    if (!_unavailableNote) {
        _unavailableNote = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({}); });
        _unavailableNote->setBackgroundColor(std::nullopt);
        _unavailableNote->setTextColor(kNoteColor);
        _unavailableNote->setTextAlignment(platform::TextAlignment::Center);
        _unavailableNote->setNumberOfLines(0);
        if (platform::Font* font =
                platform::Font::fontWithName("HelveticaNeue-Light", GlobalFunctions::isIPAD() ? 24 : 15))
            _unavailableNote->setFont(font);
        _unavailableNote->setText(platform::Bundle::mainBundle()->localizedStringForKey(
            "News not available",
            "Our news is not available right now. It shows here once the game has reached our server."));
        addSubview(_unavailableNote.get());
    }
    _unavailableNote->setFrame(bounds().insetBy(noteMargin(), noteMargin()));
    _unavailableNote->setHidden(false);
}

void ZOLKAdsView::fillPage(ZOLKAdsItem* page, InterfaceOrientation orientation) {
    const std::optional<std::string> url = mediaURLForEntity(page->adEntity(), orientation);
    const std::optional<std::string> path = url ? GlobalFunctions::cacheFilePathForURL(*url) : std::nullopt;
    if (!url || !path) {
        // No address for this device and orientation: an empty page.
        page->setMedia("", "");
        // Needed beside setMedia, which returns early on a new page whose media is still empty and
        // would leave the spinner from configure turning.
        page->hideLoading();
        return;
    }
    page->setMedia(*url, *path);
    // Set before loadPage can start the movie, so that a file which fails to play has an address
    // to refuse.
    if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) video->setVideoURL(*url);
    if (isNearView(page))
        loadPage(page);
    else
        page->releasePixels();
}

void ZOLKAdsView::loadPage(ZOLKAdsItem* page) {
    if (page->mediaPath().empty() || page->holdsPixels()) return;
    const std::string& path = page->mediaPath();
    if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) {
        // A finished download comes back through here and then finds the file. The _loading flag
        // keeps the layouts and scrolls in between from starting a second download of the page's
        // media.
        if (fileExists(path)) {
            video->hideLoading();
            video->setVideoPath(path);
        } else if (!page->_loading) {
            page->_loading = true;
            download(page, page->_load);
        }
        return;
    }
    // The copy at the other end may hold the same picture already.
    const std::int64_t twin = twinOf(page->tag() - kFirstTag);
    // Looked at before _loading, so a page whose own load is still running can take its twin's
    // picture at once. pictureLoaded later skips a page that already holds one.
    for (ZOLKAdsItem* other : pages())
        if (other->tag() - kFirstTag == twin && other->mediaPath() == path && other->holdsPixels()) {
            page->hideLoading();
            page->imageview()->setImage(other->imageview()->image());
            return;
        }
    if (page->_loading) return;
    page->_loading = true;
    page->showLoading();
    // From here on the page has a load running: a download when there is no file, otherwise a
    // decode of the cached one. Either way the callback clears _loading.
    if (!fileExists(path)) return download(page, page->_load);
    // Not a readable picture: fetched again, in its place.
    decodePicture(page, path, [](ZOLKAdsView* view, ZOLKAdsItem* shown, const std::string& file) {
        // No view means that the page has moved on to other media, so the file is left for a later
        // visit to judge. Otherwise _loading is set again, because decodePicture cleared it just
        // before this call.
        if (!view) return;
        removeFile(file);
        shown->_loading = true;
        view->download(shown, shown->_load);
    });
}

void ZOLKAdsView::decodePicture(ZOLKAdsItem* page, const std::string& path, RefusedPicture refused) {
    platform::WeakRef<ZOLKAdsItem> weak(page);
    platform::WeakRef<ZOLKAdsView> self(this);
    const std::uint64_t load = page->_load;
    // A decoder that could not run is asked again after a wait while the
    // page is near the view and wants this picture.
    auto wanted = [weak, self, load] {
        // Asked before another try. The page and the carousel must still exist, the media must be
        // the same and the page must be near the view; if not, no more time goes into this
        // picture.
        Ref<ZOLKAdsItem> shown = weak.lock();
        Ref<ZOLKAdsView> view = self.lock();
        return shown && view && shown->_load == load && view->isNearView(shown.get());
    };
    // Decoded off the main thread; shown when ready.
    ZOLKBoardRecord::loadPictureWhenItRuns(
        path, pageUse(), wanted, [weak, self, load, path, refused](const platform::OutsidePicture::Result& result) {
            Ref<ZOLKAdsItem> shown = weak.lock();
            Ref<ZOLKAdsView> view = self.lock();
            // Decided when the result arrives, for the page may have gone or been given other
            // media while the decoder worked.
            const bool current = shown && view && shown->_load == load;
            if (result.image) {
                if (current) view->pictureLoaded(shown.get(), load, result.image.get());
                return;
            }
            // Cleared on failure as well, or the page could never start another load of this
            // media.
            if (current) shown->_loading = false;
            // A decoder that could not run says nothing of the file: it
            // stays, and the page tries again when it next comes near.
            if (!result.couldNotRun) refused(current ? view.get() : nullptr, current ? shown.get() : nullptr, path);
        });
}

// One decoded picture serves the page and its copy at the other end of the row. Pages that have
// moved away from the view get nothing, but _loading is cleared all the same, so the next visit
// can decode the file again.
void ZOLKAdsView::pictureLoaded(ZOLKAdsItem* page, std::uint64_t load, platform::Image* image) {
    if (page->_load != load) return;
    page->_loading = false;
    const std::int64_t twin = twinOf(page->tag() - kFirstTag);
    for (ZOLKAdsItem* shown : pages()) {
        const bool same =
            shown == page || (shown->tag() - kFirstTag == twin && shown->mediaPath() == page->mediaPath());
        if (!same || !isNearView(shown) || shown->holdsPixels()) continue;
        shown->hideLoading();
        shown->imageview()->setImage(image);
    }
}

void ZOLKAdsView::download(ZOLKAdsItem* page, std::uint64_t load) {
    const std::string url = page->mediaURL();
    // Settled now, while the page is at hand; the callback may find it gone.
    const bool movie = dynamic_cast<ZOLKVideoItem*>(page) != nullptr;
    platform::WeakRef<ZOLKAdsItem> weak(page);
    platform::WeakRef<ZOLKAdsView> self(this);
    // A failed download leaves the page as it is (white, or the spinner
    // turning); the next layout or visit tries again.
    const ZOLKBoardRecord::PictureUse picture = movie ? std::nullopt : ZOLKBoardRecord::PictureUse(pageUse());
    ZOLKBoardRecord::downloadMedia(
        url, picture, [weak, self, movie, url, load](const std::optional<std::string>& file) {
            Ref<ZOLKAdsItem> shown = weak.lock();
            Ref<ZOLKAdsView> view = self.lock();
            // A file that arrives after the page changed its media stays in the cache, and
            // loadPage finds it there when it is wanted.
            if (!shown || !view || shown->_load != load) return;
            shown->_loading = false;
            if (!file) return;
            if (movie) {
                // loadPage now finds the file and hands it to the player. A movie page that is no
                // longer near is left without it until it comes near again.
                if (view->isNearView(shown.get())) view->loadPage(shown.get());
                return;
            }
            // The download is over but the decoding begins, so the page is marked busy again until
            // decodePicture's callback.
            shown->_loading = true;
            view->decodePicture(shown.get(), *file, [url](ZOLKAdsView*, ZOLKAdsItem*, const std::string& kept) {
                // Fresh from the server and still not shown: the same bytes
                // would come again. (A file gone meanwhile was taken by
                // another page's retry, and says nothing of the bytes.)
                if (!fileExists(kept)) return;
                // Acts even when no page wants the picture any more, since the bytes are bad for
                // every page. Refusing the address also ends what would be a circle of download,
                // failed decode and download.
                removeFile(kept);
                ZOLKBoardRecord::refuseMedia(url, "the picture cannot be shown");
            });
        });
}

// Gives the index of the page that shows the same promotion at the other end of the row, or -1. In
// a row of five, 0 goes with 3 and 1 with 4, while 2 stands alone. An empty row has no pairs.
std::int64_t ZOLKAdsView::twinOf(std::int64_t index) const {
    const auto count = static_cast<std::int64_t>(_soureArray.size());
    if (count < 3) return -1;
    if (index == 0) return count - 2;
    if (index == count - 2) return 0;
    if (index == 1) return count - 1;
    if (index == count - 1) return 1;
    return -1;
}

bool ZOLKAdsView::isNearView(const ZOLKAdsItem* page) const {
    if (_offScreen || !page) return false;
    const std::int64_t index = page->tag() - kFirstTag;
    // The page shown and one on each side are near, and so are their copies, so a jump between
    // copy and original finds the picture ready. In a row of seven with page 1 shown, 0, 1 and 2
    // are near, 5 and 6 are near as copies, and 3 and 4 are not. The test for i >= 0 matters when
    // page 0 shows: "no twin", -1, would otherwise count as its neighbour.
    const auto near = [this](std::int64_t i) { return i >= 0 && std::abs(i - _currentPage) <= 1; };
    return near(index) || near(twinOf(index));
}

void ZOLKAdsView::showPagesNearView() {
    for (ZOLKAdsItem* page : pages()) {
        if (isNearView(page))
            loadPage(page);
        else
            page->releasePixels();
    }
}

void ZOLKAdsView::stopMoviesOutOfView() {
    ZOLKAdsItem* shown = currentItem();
    for (ZOLKAdsItem* page : pages()) {
        auto* video = dynamic_cast<ZOLKVideoItem*>(page);
        if (!video || page == shown || !(video->isObserving() || video->isPlayingMovie())) continue;
        // Read before leaveView, which ends the observation. A movie being watched for its end had
        // the timer stopped, so the timer has to run again now that this end will not be reported.
        const bool heldAdvance = video->isObserving();
        video->leaveView();
        // While the user drags or the row still glides, the timer stays off;
        // scrollViewDidEndDecelerating decides then.
        if (heldAdvance && !_scroll->isDragging() && !_scroll->isDecelerating()) startPlay();
    }
}

void ZOLKAdsView::stopMovies() {
    // Stops the timer as well, and nothing here starts it again: the carousel stands still until
    // startPlay or a scroll by the user.
    pausePlay();
    for (ZOLKAdsItem* page : pages())
        if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) video->leaveView();
}

void ZOLKAdsView::didMoveToWindow() {
    View::didMoveToWindow();
    if (!window()) {
        stopMovies();
        // Set before the pages let go, and cleared before they load again below: isNearView
        // answers no while it is set, so a load that ends off screen puts no picture back.
        _offScreen = true;
        for (ZOLKAdsItem* page : pages()) page->releasePixels();
    } else if (_offScreen) {
        _offScreen = false;
        showPagesNearView();
    }
}

void ZOLKAdsView::setupPageControl(std::int64_t count) {
    _currentPage = 1;
    // A new list gets a new control, since the size of the dots depends on how many there are.
    if (_pageControl) _pageControl->removeFromSuperview();
    _pageControl = platform::make<platform::PageControl>([](platform::PageControl& p) { return p.initWithFrame({}); });
    const platform::Size dots = platform::PageControl::sizeForNumberOfPages(static_cast<int>(count));
    const platform::Size size{dots.width + 2 * kDotsMarginX, dots.height + 2 * kDotsMarginY};
    _pageControl->setFrame({{frame().width() - size.width - 12, frame().height() - size.height}, size});
    _pageControl->setNumberOfPages(static_cast<int>(count));
    // The dots are white: a dark pill keeps them seen on a white page (a
    // movie page before it plays, a light picture).
    _pageControl->setStyle({.fill = platform::Color{0, 0, 0, 0.35}, .cornerRadius = size.height / 2});
    _pageControl->setHidden(count == 1);
    _pageControl->setCurrentPage(0);
    platform::WeakRef<ZOLKAdsView> weak(this);
    _pageControl->addAction(platform::ControlEvent::ValueChanged, [weak](platform::Control* control) {
        // The action holds the carousel weakly, because the carousel owns the control. The cast
        // holds as the action is added to a page control.
        if (Ref<ZOLKAdsView> view = weak.lock()) view->changePage(static_cast<platform::PageControl*>(control));
    });
    addSubview(_pageControl.get());
}

void ZOLKAdsView::layoutWithOrientation(InterfaceOrientation orientation) {
    if (orientation == InterfaceOrientation::Portrait || orientation == InterfaceOrientation::PortraitUpsideDown)
        portraitLayout();
    else
        landscapeLayout();
}

void ZOLKAdsView::portraitLayout() {
    // The carousel ends at the bottom of the screen in each case: 287 + 193 = 480, 544 + 480 =
    // 1024 on the tablet and 302 + 266 = 568 on the 4-inch phone. Top and height must change
    // together.
    Rect frame{{0, 287}, {320, 193}};
    if (GlobalFunctions::isIPAD())
        frame = {{0, 544}, {768, 480}};
    else if (GlobalFunctions::is4InchScreen())
        frame = {{0, 302}, {320, 266}};
    applyLayout(frame, InterfaceOrientation::Portrait);
}

void ZOLKAdsView::landscapeLayout() {
    // Here it ends at the right edge: 190 + 290 = 480, 407 + 617 = 1024 and 200 + 368 = 568.
    Rect frame{{190, 0}, {290, 320}};
    if (GlobalFunctions::isIPAD())
        frame = {{407, 0}, {617, 768}};
    else if (GlobalFunctions::is4InchScreen())
        frame = {{200, 0}, {368, 320}};
    // Stands for both landscape sides; the choice of media asks only whether the interface is
    // landscape.
    applyLayout(frame, InterfaceOrientation::LandscapeLeft);
}

void ZOLKAdsView::applyLayout(const Rect& frame, InterfaceOrientation orientation) {
    setFrame(frame);
    _scroll->setFrame(bounds());
    // The pages keep their place in the row at the new size.
    const double w = bounds().width(), h = bounds().height();
    for (ZOLKAdsItem* page : pages()) page->setFrame({{(page->tag() - kFirstTag) * w, 0}, {w, h}});
    if (_unavailableNote) _unavailableNote->setFrame(bounds().insetBy(noteMargin(), noteMargin()));
    if (_pageControl) {
        const platform::Size size = _pageControl->bounds().size;
        _pageControl->setFrame({{w - size.width - 12, h - size.height}, size});
    }
    // Comes after the pages have their new frames, since layoutPlayer copies a page's bounds to
    // its movie layer. A turn of the device may name other media, which fillPage then loads.
    reloadAdsWithOrientation(orientation);
    _scroll->setContentSize({w * static_cast<double>(_soureArray.size()), h});
    // The width of a page has changed, so the old offset no longer falls on a page's edge.
    // _currentPage counts the copy in front and scrollToPage does not, hence the minus one.
    scrollToPage(_currentPage - 1);
}

void ZOLKAdsView::reloadAdsWithOrientation(InterfaceOrientation orientation) {
    for (ZOLKAdsItem* page : pages()) {
        if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) video->layoutPlayer();
        fillPage(page, orientation);
    }
}

// Takes the promotion's number from 0, without the copy in front, so page 0 at a width of 320
// scrolls to offset 320. The slide is animated.
void ZOLKAdsView::scrollToPage(std::int64_t page) {
    _scroll->setContentOffset({static_cast<double>(page + 1) * _scroll->bounds().width(), 0}, platform::Animated::Yes);
}

void ZOLKAdsView::changePage(platform::PageControl* control) {
    _currentPage = control->currentPage();
    scrollToPage(_currentPage);
}

void ZOLKAdsView::startPlay() {
    // Does nothing without promotions or while the timer runs, so each place that may resume the
    // advance can simply call it.
    if (_soureArray.size() < 2 || isPlaying()) return;
    startPlayTimer();
}

void ZOLKAdsView::startPlayTimer() {
    if (_playTimer) return;
    platform::WeakRef<ZOLKAdsView> weak(this);
    _playTimer =
        Ref<platform::Timer>(platform::Timer::scheduledTimer(kAutoPlayInterval, true, [weak](platform::Timer*) {
            if (Ref<ZOLKAdsView> view = weak.lock()) view->autoPlay();
        }));
}

void ZOLKAdsView::pausePlay() {
    if (!_playTimer) return;
    // A repeating timer goes on firing after its reference is dropped, so it is invalidated first.
    _playTimer->invalidate();
    _playTimer = nullptr;
}

void ZOLKAdsView::autoPlay() {
    const auto pageCount = static_cast<std::int64_t>(_soureArray.size());
    if (pageCount < 2) return;
    // In a row of five, pages 1, 2 and 3 are the promotions. The step from 3 gives 4, the copy of
    // the first, and takes the branch below: the offset jumps to the copy of the last, which looks
    // the same as page 3, and slides on from there.
    ++_currentPage;
    if (_currentPage == pageCount - 1) {
        // Past the last promotion: from the copy of the last on to the first.
        _currentPage = 1;
        _scroll->setContentOffset({0, 0});
        scrollToPage(0);
    } else {
        scrollToPage(_currentPage - 1);
    }
}

// Null when no page has that index, as in an empty row; callers test for it.
ZOLKAdsItem* ZOLKAdsView::currentItem() const {
    for (ZOLKAdsItem* page : pages())
        if (page->tag() == kFirstTag + _currentPage) return page;
    return nullptr;
}

void ZOLKAdsView::scrollViewDidScroll(platform::ScrollView* scrollView) {
    const double w = scrollView->View::frame().width();
    // Before the carousel has a width there is no page to work out, and the division below would
    // be by zero.
    if (!(w > 0)) return;
    const double x = scrollView->contentOffset().x;
    const std::int64_t before = _currentPage;
    // Changes page half way across. At a width of 320, offset 470 gives floor(310 / 320) + 1 = 1
    // and offset 480 gives floor(320 / 320) + 1 = 2; offset 0 gives floor(-0.5) + 1 = 0, the copy
    // in front.
    _currentPage = static_cast<std::int64_t>(std::floor((x - 0.5 * w) / w)) + 1;
    if (_pageControl) _pageControl->setCurrentPage(static_cast<int>(_currentPage - 1));
    // Scrolling calls this many times for each page; the work below is needed only when the page
    // changes.
    if (_currentPage == before) return;
    // Must run before showPagesNearView, whose releasePixels ends a movie's observation. After
    // that there would be no telling that the movie had held the timer, and the carousel would not
    // go on.
    stopMoviesOutOfView();
    showPagesNearView();
}

// Keeps the timer from moving the row under the user's finger; scrollViewDidEndDecelerating starts
// the advance again.
void ZOLKAdsView::scrollViewWillBeginDragging(platform::ScrollView*) { pausePlay(); }

void ZOLKAdsView::scrollViewDidEndDecelerating(platform::ScrollView* scrollView) {
    const auto pageCount = static_cast<std::int64_t>(_soureArray.size());
    const double w = scrollView->View::frame().width();
    // A swipe can come to rest on a copy, and the offset then jumps without animation to the
    // original: in a row of five, from page 0 to page 3 and from page 4 to page 1. The page to
    // play is looked up only after the jump.
    if (_currentPage == 0)
        scrollView->setContentOffset({static_cast<double>(pageCount - 2) * w, 0});
    else if (_currentPage == pageCount - 1)
        scrollView->setContentOffset({w, 0});
    ZOLKAdsItem* shown = currentItem();
    if (auto* video = dynamic_cast<ZOLKVideoItem*>(shown)) {
        // The movie takes the timer's place, and videoItemDidPlayEnd starts the timer again.
        pausePlay();
        video->play();
    } else if (shown) {
        startPlay();
    }
}

void ZOLKAdsView::scrollViewDidEndScrollingAnimation(platform::ScrollView*) {
    // Only a slide made while the timer runs starts a movie. A scroll from a new layout while the
    // carousel is paused must not set one playing.
    if (!isPlaying()) return;
    if (auto* video = dynamic_cast<ZOLKVideoItem*>(currentItem())) {
        pausePlay();
        video->play();
    }
}

void ZOLKAdsView::tapped(ZOLKAdsItem* item) {
    // The delegate may take the carousel down while it handles the tap; this keeps it alive until
    // the call returns.
    Ref<ZOLKAdsView> keep(this);
    ZOLKAdEntity* record = item->adEntity();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Taps on rotating ad", std::nullopt,
                                                           record ? record->title() : std::nullopt, std::nullopt);
    if (_delegate) _delegate->adsViewDidTapped(item);
}

void ZOLKAdsView::itemDidTapped(ZOLKAdsItem* item) { tapped(item); }

void ZOLKAdsView::videoItemDidTapped(ZOLKVideoItem* item) { tapped(item); }

// The timer starts afresh, so the finished movie's page stays for one whole interval before the
// next comes.
void ZOLKAdsView::videoItemDidPlayEnd(ZOLKVideoItem*) { startPlay(); }
