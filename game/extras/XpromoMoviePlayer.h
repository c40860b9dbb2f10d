// The cross-promotion carousel: entries for other apps (a clip or a still
// picture each, with a title picture) in a panel at the right of the screen,
// under the engine's GL view. Two panels (XpromoMoviePlayerItem) take turns:
// the next entry loads into the hidden one, which slides in from the right
// (next) or the left (previous) over 0.5 s while the shown one slides out.
// Each entry says how long it stays; then the carousel moves on by itself and
// wraps round at the end of the list.
//
//   auto player = platform::make<XpromoMoviePlayer>([](XpromoMoviePlayer& p) { return p.initWithPromoBunny(); });
//   player->setDelegate(owner);       // shows its store button per entry
//   player->loadMovies(entries);      // entry 0 into the first panel, hidden
//   player->startPlayAds();           // shows and plays it
//
// While a slide runs, next and previous requests are ignored. An entry whose
// clip cannot be played is skipped in the direction the carousel was going
// (once round the list at most), so the carousel never stands still.
//
// Panel frames (points): rest, left-out x, right-out x
//   iPad            (526, 0, 498, 768)   28    1024
//   4-inch phone    (247, 0, 321, 320)   -74   568
//   other phones    (246, 0, 234, 320)   12    480
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/extras/XpromoMoviePlayerItem.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class XpromoMoviePlayerDelegate {
public:
    virtual ~XpromoMoviePlayerDelegate() = default;
    // Optional; the defaults do nothing.
    virtual void showAppstore(bool show) { (void)show; }
    virtual void resetCheckoutLabelColor(const platform::Value& color) { (void)color; }
};

class XpromoMoviePlayer : public platform::Object, public XpromoMoviePlayerItemDelegate {
public:
    static constexpr double kSlideDuration = 0.5;

    struct Frames {
        platform::Rect rest;
        double leftOutX;
        double rightOutX;
    };
    // The panel frames of the current device.
    static Frames panelFrames();

    bool initWithPromoBunny();
    void initializePlayView();
    // An empty list is ignored.
    void loadMovies(const platform::Value::Array& movies);
    void startPlayAds();
    void loadNextMovie() override;
    void loadPrevMovie();
    void loadMovieWithAnimation(int animation);
    void moveFromRightAnimation(XpromoMoviePlayerItem* item, bool showAppStore) override;
    void moveFromLeftAnimation(XpromoMoviePlayerItem* item, bool showAppStore) override;
    void moviePlayerItemFailed(XpromoMoviePlayerItem* item) override;
    // The current entry's store page; the owner puts a parents gate first.
    void openAppStore();
    void pause();
    void resume();

    XpromoMoviePlayerDelegate* delegate() const { return _delegate; }
    void setDelegate(XpromoMoviePlayerDelegate* delegate) { _delegate = delegate; }
    const platform::Value::Array& movieNames() const { return _movieNames; }
    void setMovieNames(const platform::Value::Array& names) { _movieNames = names; }
    XpromoMoviePlayerItem* playerItem1() const { return _playerItem1.get(); }
    XpromoMoviePlayerItem* playerItem2() const { return _playerItem2.get(); }
    std::int64_t currentMovieIndex() const { return _currentMovieIndex; }
    const platform::Value& currentMovieDict() const;
    bool isAnimating() const { return _isAnimating; }

protected:
    ~XpromoMoviePlayer() override;

private:
    void slide(XpromoMoviePlayerItem* in, double inStartX, double outEndX, bool showAppStore);

    platform::Ref<XpromoMoviePlayerItem> _playerItem1;
    platform::Ref<XpromoMoviePlayerItem> _playerItem2;
    std::int64_t _currentMovieIndex = -1;
    bool _isAnimating = false;
    XpromoMoviePlayerDelegate* _delegate = nullptr;  // not retained
    platform::Value::Array _movieNames;
    // Entries skipped one after the other because their clips failed.
    std::size_t _failuresInARow = 0;
};
