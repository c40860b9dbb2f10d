/*
 * Shows one carousel entry at a time, either a repeating clip with a title picture above it or a
 * still picture filling the panel. loadMovieWithMovieDict chooses by file extension: a clip waits
 * until its status is ready before asking the delegate for a slide, a picture asks at once.
 * Whether the player holds a current item then tells the two kinds apart in play, pause and
 * resume. A clip's turn ends by counting plays, a picture's by a timer, and both ask the delegate
 * for the next entry.
 */
#include "game/extras/XpromoMoviePlayerItem.h"

#include <cstdio>

#include "game/ClipView.h"
#include "game/utilities/DeviceHardware.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Image.h"

namespace {

constexpr const char* kPictureExtension = ".png";
constexpr const char* kClipExtension = ".mp4";

// "{x, y}" as the platform writes points; (0, 0) for anything else.
platform::Point pointFromString(const std::string& text) {
    double x = 0, y = 0;
    // Two converted numbers are enough, so "{12, 34}" gives (12, 34); the closing brace is not
    // checked.
    if (std::sscanf(text.c_str(), " { %lf , %lf }", &x, &y) != 2) return {};
    return {x, y};
}

// A bundle file named with its extension; null when there is none.
platform::Image* bundleImage(const std::string& name) {
    const auto dot = name.rfind('.');
    // Splits at the last dot, so "a.b.png" is looked up as "a.b" with extension "png".
    const auto path = dot == std::string::npos
                          ? platform::Bundle::mainBundle()->pathForResource(name, "")
                          : platform::Bundle::mainBundle()->pathForResource(name.substr(0, dot), name.substr(dot + 1));
    return path ? platform::Image::imageWithContentsOfFile(*path) : nullptr;
}

}  // namespace

bool XpromoMoviePlayerItem::initWithFrame(const platform::Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    // The observer holds the panel weakly; a strong reference would keep it alive until the token
    // is removed, which happens in its own destructor.
    platform::WeakRef<XpromoMoviePlayerItem> weak(this);
    _endToken = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [weak](platform::Notification*) {
            if (platform::Ref<XpromoMoviePlayerItem> self = weak.lock()) self->promoBunnyDidFinishPlaying();
        });
    _avPlayerView = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame(bounds()); });
    _avPlayerView->setBackgroundColor(std::nullopt);
    _avPlayerView->setClipsToBounds(true);
    _imageView = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(nullptr); });
    _imageView->setFrame(bounds());
    _imageView->setBackgroundColor(std::nullopt);
    _imageView->setClipsToBounds(true);
    addSubview(_avPlayerView.get());
    // Added after the clip's view, so the title picture lies over the clip.
    addSubview(_imageView.get());
    return true;
}

XpromoMoviePlayerItem::~XpromoMoviePlayerItem() {
    platform::NotificationCenter::defaultCenter()->removeObserver(_endToken);
    cancelNextMovie();
    clearAvPlayer();
    if (_imageView) _imageView->removeFromSuperview();
}

bool XpromoMoviePlayerItem::showsAppstore() const { return _currentMovieDict["showAppstore"].boolValue(); }

void XpromoMoviePlayerItem::loadMovieWithMovieDict(const platform::Value& entry, int animation) {
    // Counts the play under way, starting at 1, and is compared with the entry's playTime when the
    // clip ends.
    _playTime = 1;
    // Kept because a clip slides in later, when its status changes, and the owner also reads it to
    // skip a failed entry in the same direction.
    _animationType = animation;
    _currentMovieDict = entry;
    std::string name = entry["name"].stringValue();
    if (name.ends_with(kClipExtension)) {
        addPlayItemWithName(std::move(name));
        return;
    }
    if (clip_view::isFourInchPhone()) {
        const auto at = name.rfind(kPictureExtension);
        // Inserted ahead of the extension: "bunny.png" becomes "bunny_iPhone5.png".
        if (at != std::string::npos) name.insert(at, "_iPhone5");
    }
    loadImageWithName(name);
}

// The name must end in the clip extension, which is cut off by length without another check; the
// caller has tested it.
void XpromoMoviePlayerItem::addPlayItemWithName(std::string name) {
    name.erase(name.size() - std::string(kClipExtension).size());
    const bool pad = DeviceHardware::isPad();
    const auto path = clip_view::clipPath(name, pad ? "~ipad" : "~iphone", "mp4");
    // The previous item is let go first, so a late status change from it cannot slide in the new
    // entry.
    if (_statusToken && _observedItem) _observedItem->removeStatusObserver(_statusToken);
    _statusToken = {};
    _observedItem = nullptr;
    if (!path) {
        // Nothing to wait for: the owner moves on.
        if (_avPlayer) _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
        // The owner may load another entry into this same panel before this call returns, so
        // nothing may touch the state afterwards.
        if (_delegate) _delegate->moviePlayerItemFailed(this);
        return;
    }
    platform::PlayerItem* item = platform::PlayerItem::playerItemWithPath(*path);
    if (_avPlayer) {
        // The player and its layer are reused, so the layer's frame is set just once, when the
        // first clip is loaded.
        _avPlayer->replaceCurrentItemWithPlayerItem(item);
    } else {
        _avPlayer = platform::Player::playerWithPlayerItem(item);
        _playerLayer = platform::PlayerLayer::playerLayerWithPlayer(_avPlayer.get());
        // A 234-point panel gets a layer 234 + 88 = 322 wide starting at -45, which leaves 45
        // points over on the left and 43 on the right; the view clips them.
        const platform::Size size = _avPlayerView->bounds().size;
        // The clip overfills the panel a little (a lot sideways on the
        // smaller phones).
        if (pad || clip_view::isFourInchPhone())
            _playerLayer->setFrame({{-1, -1}, {size.width + 3, size.height + 2}});
        else
            _playerLayer->setFrame({{-45, -1}, {size.width + 88, size.height + 2}});
        _avPlayerView->addSublayer(_playerLayer.get());
    }
    _observedItem = item;
    platform::WeakRef<XpromoMoviePlayerItem> weak(this);
    _statusToken = item->addStatusObserver([weak](platform::PlayerItem* changed) {
        if (platform::Ref<XpromoMoviePlayerItem> self = weak.lock()) self->statusChanged(changed);
    });
    setTitle();
}

// The image view also serves still pictures at full size, so a title resets its frame to its own
// position and size. An entry with no title clears the old picture. The position keys must be
// spelt in the entries exactly as here.
void XpromoMoviePlayerItem::setTitle() {
    const bool fourInch = clip_view::isFourInchPhone();
    platform::Image* title = bundleImage(_currentMovieDict[fourInch ? "iPhone5TitleName" : "titleName"].stringValue());
    _imageView->setImage(title);
    if (!title) return;
    const char* key = fourInch ? "iPhone5TitlePostion" : DeviceHardware::isPad() ? "iPadTitlePostion" : "titlePostion";
    _imageView->setFrame({pointFromString(_currentMovieDict[key].stringValue()), title->size()});
}

void XpromoMoviePlayerItem::statusChanged(platform::PlayerItem* item) {
    // Drops a report from an item that has since been replaced.
    if (item != _observedItem.get()) return;
    switch (item->status()) {
        case platform::PlayerItem::Status::Failed:
            platform::log("XpromoMoviePlayerItem: the clip of \"%s\" cannot be played",
                          _currentMovieDict["name"].stringValue().c_str());
            item->removeStatusObserver(_statusToken);
            _statusToken = {};
            // The observer state is cleared before the delegate hears of the failure, because the
            // delegate may start a new load here that sets it again.
            _observedItem = nullptr;
            if (_avPlayer) _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
            if (_delegate) _delegate->moviePlayerItemFailed(this);
            break;
        case platform::PlayerItem::Status::ReadyToPlay:
            // Observing ends at the first ready status, so one load gives one slide.
            item->removeStatusObserver(_statusToken);
            _statusToken = {};
            _observedItem = nullptr;
            setTitle();
            slideIn();
            break;
        case platform::PlayerItem::Status::Unknown: break;
    }
}

// With kNoAnimation neither branch runs and the panel stays hidden until the owner reveals it.
// Playback is not started here; the owner calls play when the slide is over.
void XpromoMoviePlayerItem::slideIn() {
    if (!_delegate) return;
    if (_animationType == kFromLeft)
        _delegate->moveFromLeftAnimation(this, showsAppstore());
    else if (_animationType == kFromRight)
        _delegate->moveFromRightAnimation(this, showsAppstore());
}

void XpromoMoviePlayerItem::loadImageWithName(const std::string& name) {
    // Removing the clip marks the panel as showing a picture, which pause and resume rely on.
    if (_avPlayer && _avPlayer->currentItem()) _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
    _imageView->setImage(bundleImage(name));
    // Undoes the smaller frame a title may have left.
    _imageView->setFrame(bounds());
    slideIn();
    // Runs even if the picture was not found, so the carousel still moves on. The interval
    // includes the slide: with playTime 10 the picture rests for about 9.5 seconds.
    scheduleNextMovie();
}

void XpromoMoviePlayerItem::scheduleNextMovie() {
    // At most one timer is pending; a second would skip an entry.
    cancelNextMovie();
    platform::WeakRef<XpromoMoviePlayerItem> weak(this);
    _nextMovieTimer =
        platform::Timer::scheduledTimer(_currentMovieDict["playTime"].integerValue(), false, [weak](platform::Timer*) {
            platform::Ref<XpromoMoviePlayerItem> self = weak.lock();
            if (!self) return;
            self->_nextMovieTimer = nullptr;
            self->loadNextMovie();
        });
}

void XpromoMoviePlayerItem::cancelNextMovie() {
    if (_nextMovieTimer) _nextMovieTimer->invalidate();
    _nextMovieTimer = nullptr;
}

// Does nothing for a picture, whose timer was started at loading.
void XpromoMoviePlayerItem::play() {
    if (_avPlayer && _avPlayer->currentItem()) _avPlayer->setRate(1.0);
}

void XpromoMoviePlayerItem::promoBunnyDidFinishPlaying() {
    if (!_avPlayer || !_avPlayer->currentItem() || isHidden()) return;
    // For a clip, playTime is a number of plays. With 3, the old counts are 1, 2 and 3: the first
    // two rewind and the third moves on. A value of 0 or 1 gives one play.
    const std::int64_t old = _playTime++;
    if (old >= _currentMovieDict["playTime"].integerValue()) {
        loadNextMovie();
        return;
    }
    platform::WeakRef<XpromoMoviePlayerItem> weak(this);
    _avPlayer->seekToTime(platform::MediaTime::zero(), platform::MediaTime::zero(), platform::MediaTime::zero(),
                          [weak](bool) {
                              // Playback resumes only after the rewind, by which time the panel or
                              // its player may be gone.
                              platform::Ref<XpromoMoviePlayerItem> self = weak.lock();
                              if (self && self->_avPlayer) self->_avPlayer->setRate(1.0);
                          });
}

void XpromoMoviePlayerItem::loadNextMovie() {
    if (_delegate) _delegate->loadNextMovie();
}

void XpromoMoviePlayerItem::pause() {
    if (isHidden()) return;
    if (_avPlayer && _avPlayer->currentItem())
        _avPlayer->pause();
    else
        cancelNextMovie();
}

void XpromoMoviePlayerItem::resume() {
    if (isHidden()) return;
    if (_avPlayer && _avPlayer->currentItem())
        _avPlayer->setRate(1.0);
    else
        scheduleNextMovie();
}

// Leaves the clip and picture in place, since the panel is still in view while it slides out;
// clearContentAndHide empties it afterwards.
void XpromoMoviePlayerItem::stop() {
    if (_avPlayer) _avPlayer->pause();
    if (_statusToken && _observedItem) _observedItem->removeStatusObserver(_statusToken);
    _statusToken = {};
    _observedItem = nullptr;
    cancelNextMovie();
}

void XpromoMoviePlayerItem::clearContentAndHide() {
    // Being hidden is also what makes the owner choose this panel for the next entry.
    setHidden(true);
    if (_avPlayer) _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
    _imageView->setImage(nullptr);
}

// The player exists only once a clip has been loaded, hence the null checks for a panel that
// showed just pictures.
void XpromoMoviePlayerItem::clearAvPlayer() {
    if (_avPlayer) {
        _avPlayer->setRate(0);
        _avPlayer->replaceCurrentItemWithPlayerItem(nullptr);
        _avPlayer = nullptr;
    }
    if (_playerLayer) _playerLayer->removeFromSuperview();
    _playerLayer = nullptr;
    if (_avPlayerView) _avPlayerView->removeFromSuperview();
}
