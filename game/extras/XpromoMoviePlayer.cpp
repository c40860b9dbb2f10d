/*
 * Runs a two-panel carousel in which one panel is on show while the hidden one takes the next
 * entry. The next and previous calls move the index and set _isAnimating, loadMovieWithAnimation
 * hands the entry to the hidden panel, and that panel calls back for a slide once its content is
 * ready. The slide's completion hides the old panel, starts the new one and clears _isAnimating; a
 * failure report clears it too and tries another entry. loadMovies has to come before
 * startPlayAds, which reveals the first panel.
 */
#include "game/extras/XpromoMoviePlayer.h"

#include "game/ClipView.h"
#include "game/utilities/DeviceHardware.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewAnimation.h"

// The outer positions lie one panel width either side of rest. On the iPad 526 - 498 = 28 and 526
// + 498 = 1024, so two sliding panels stay edge to edge; a changed rest frame needs both
// recomputed.
XpromoMoviePlayer::Frames XpromoMoviePlayer::panelFrames() {
    if (DeviceHardware::isPad()) return {{{526, 0}, {498, 768}}, 28, 1024};
    if (clip_view::isFourInchPhone()) return {{{247, 0}, {321, 320}}, -74, 568};
    return {{{246, 0}, {234, 320}}, 12, 480};
}

// Clears the delegate, so setDelegate belongs after this call.
bool XpromoMoviePlayer::initWithPromoBunny() {
    _delegate = nullptr;
    _isAnimating = false;
    initializePlayView();
    return true;
}

void XpromoMoviePlayer::initializePlayView() {
    const platform::Rect rest = panelFrames().rest;
    for (platform::Ref<XpromoMoviePlayerItem>* item : {&_playerItem1, &_playerItem2}) {
        *item = platform::make<XpromoMoviePlayerItem>([&](XpromoMoviePlayerItem& i) { return i.initWithFrame(rest); });
        (*item)->setDelegate(this);
        (*item)->setHidden(true);
        (*item)->setBackgroundColor(std::nullopt);
        // The engine draws over the panels.
        (void)clip_view::insertBelowGLView(item->get());
    }
}

XpromoMoviePlayer::~XpromoMoviePlayer() {
    for (XpromoMoviePlayerItem* item : {_playerItem1.get(), _playerItem2.get()}) {
        if (!item) continue;
        item->stop();
        // A running slide's completion may keep a panel alive past this object, so its raw pointer
        // back here is cleared.
        item->setDelegate(nullptr);
        item->removeFromSuperview();
    }
    _movieNames.clear();
}

// Gives a shared null value while the index is -1 or beyond the list, so callers can look up keys
// without a check of their own.
const platform::Value& XpromoMoviePlayer::currentMovieDict() const {
    static const auto& none = *new platform::Value();
    if (_currentMovieIndex < 0 || static_cast<std::size_t>(_currentMovieIndex) >= _movieNames.size()) return none;
    return _movieNames[static_cast<std::size_t>(_currentMovieIndex)];
}

void XpromoMoviePlayer::loadMovies(const platform::Value::Array& movies) {
    if (movies.empty()) return;
    _movieNames = movies;
    // With -1, loadNextMovie steps to entry 0 and loads it without a slide, as there is nothing to
    // push out.
    _currentMovieIndex = -1;
    _failuresInARow = 0;
    loadNextMovie();
}

void XpromoMoviePlayer::startPlayAds() {
    if (_delegate) _delegate->showAppstore(currentMovieDict()["showAppstore"].boolValue());
    _playerItem1->setHidden(false);
    _playerItem1->play();
}

void XpromoMoviePlayer::loadNextMovie() {
    if (_isAnimating || _movieNames.empty()) return;
    int animation = XpromoMoviePlayerItem::kNoAnimation;
    if (_currentMovieIndex >= 0) {
        // Set before the load, because a missing clip reports its failure during that call and the
        // handler has to find the flag up to clear it.
        _isAnimating = true;
        animation = XpromoMoviePlayerItem::kFromRight;
    }
    _currentMovieIndex += 1;
    // With three entries, index 2 becomes 3 and wraps to 0.
    if (static_cast<std::size_t>(_currentMovieIndex) >= _movieNames.size()) _currentMovieIndex = 0;
    loadMovieWithAnimation(animation);
}

void XpromoMoviePlayer::loadPrevMovie() {
    if (_isAnimating || _movieNames.empty()) return;
    _isAnimating = true;
    _currentMovieIndex -= 1;
    if (_currentMovieIndex < 0) _currentMovieIndex = static_cast<std::int64_t>(_movieNames.size()) - 1;
    loadMovieWithAnimation(XpromoMoviePlayerItem::kFromLeft);
}

void XpromoMoviePlayer::loadMovieWithAnimation(int animation) {
    // The store button goes off while a slide is pending; the slide's completion sets it from the
    // new entry.
    if (_delegate) _delegate->showAppstore(animation == XpromoMoviePlayerItem::kNoAnimation);
    const platform::Value& entry = currentMovieDict();
    if (_delegate) _delegate->resetCheckoutLabelColor(entry["checkoutLabelColor"]);
    XpromoMoviePlayerItem* target;
    if (_playerItem1->isHidden()) {
        // Stopping the shown panel cancels its timer, so it cannot ask for another entry during
        // the change. Its content stays visible for the slide out.
        _playerItem2->stop();
        target = _playerItem1.get();
    } else {
        _playerItem1->stop();
        target = _playerItem2.get();
    }
    target->loadMovieWithMovieDict(entry, animation);
}

void XpromoMoviePlayer::slide(XpromoMoviePlayerItem* in, double inStartX, double outEndX, bool showAppStore) {
    platform::Ref<XpromoMoviePlayerItem> incoming(in);
    platform::Ref<XpromoMoviePlayerItem> outgoing(in == _playerItem1.get() ? _playerItem2 : _playerItem1);
    const platform::Rect rest = panelFrames().rest;
    incoming->setHidden(false);
    incoming->setFrame({{inStartX, rest.origin.y}, rest.size});
    // Held weakly, so a slide in progress does not prolong the carousel's life; the completion
    // then does nothing if it has gone.
    platform::WeakRef<XpromoMoviePlayer> weak(this);
    platform::ViewAnimation::animate(
        {.duration = kSlideDuration},
        [&] {
            incoming->setFrame(rest);
            outgoing->setFrame({{outEndX, rest.origin.y}, rest.size});
        },
        [weak, incoming, outgoing, showAppStore](bool) {
            platform::Ref<XpromoMoviePlayer> self = weak.lock();
            if (!self) return;
            outgoing->clearContentAndHide();
            if (self->_delegate) self->_delegate->showAppstore(showAppStore);
            incoming->play();
            self->_isAnimating = false;
            self->_failuresInARow = 0;
        });
}

void XpromoMoviePlayer::moveFromRightAnimation(XpromoMoviePlayerItem* item, bool showAppStore) {
    const Frames frames = panelFrames();
    // On the iPad the new panel travels from 1024 to 526 while the old one goes from 526 to 28.
    slide(item, frames.rightOutX, frames.leftOutX, showAppStore);
}

void XpromoMoviePlayer::moveFromLeftAnimation(XpromoMoviePlayerItem* item, bool showAppStore) {
    const Frames frames = panelFrames();
    slide(item, frames.leftOutX, frames.rightOutX, showAppStore);
}

void XpromoMoviePlayer::moviePlayerItemFailed(XpromoMoviePlayerItem* item) {
    // Must be cleared first, since the next and previous calls return at once while it is set.
    _isAnimating = false;
    // With three entries the third failure in a row stops the search; without this limit a list of
    // unplayable clips would recurse endlessly.
    if (++_failuresInARow >= _movieNames.size()) {
        platform::log("XpromoMoviePlayer: no entry can be played");
        return;
    }
    // Skipped in the direction the carousel was going.
    if (item->animationType() == XpromoMoviePlayerItem::kFromLeft)
        loadPrevMovie();
    else
        loadNextMovie();
}

void XpromoMoviePlayer::openAppStore() {
    const platform::Value& entry = currentMovieDict();
    const std::string link = entry[DeviceHardware::isPad() ? "iPadiTunesLink" : "iTunesLink"].stringValue();
    platform::Application* app = platform::Application::sharedApplication();
    if (app->canOpenURL(link)) (void)app->openURL(link);
}

// Both panels get the call, but a hidden one ignores it, as it does in resume.
void XpromoMoviePlayer::pause() {
    _playerItem1->pause();
    _playerItem2->pause();
}

void XpromoMoviePlayer::resume() {
    _playerItem1->resume();
    _playerItem2->resume();
}
