/*
 * Sets up the balloon scene: an optional intro movie under a cover picture, and the inflation
 * layer that holds the game. The layer is created while the intro is still loading or playing, and
 * introComplete() later sets it going. The other methods find the layer by its tag each time and
 * do nothing if it is not there.
 */
#include "game/InflationScene.h"

#include <cmath>

#include "game/AnimalsData.h"
#include "game/ClipView.h"
#include "game/InflationLayer.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNDirector.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Log.h"
#include "platform/media/AudioSession.h"

InflationScene::~InflationScene() {
    removeAllChildrenWithCleanup(true);
    if (_defaultImageView) _defaultImageView->removeFromSuperview();
}

bool InflationScene::initWithFirstBalloonSlidingOnEnter(bool slide, bool playIntro) {
    if (!KNScene::init()) return false;
    _animalsData = AnimalsData::sharedAnimalsdata();
    if (playIntro) {
        _introMoviePlayer = AVMoviePlayer::newPlayer();
        playIntroMovie();
        // The launch picture covers the screen until the movie shows.
        if (platform::Image* cover = platform::imageNamed("Default.png")) {
            // The centres are half the portrait screen: 768 x 1024, 320 x 568 and 320 x 480. A
            // missing picture costs only the cover, and the intro still plays.
            _defaultImageView =
                platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(cover); });
            const bool pad = DeviceHardware::isPad();
            _defaultImageView->setCenter(pad                              ? platform::Point{384, 512}
                                         : InflationLayer::isTallScreen() ? platform::Point{160, 284}
                                                                          : platform::Point{160, 240});
            if (pad) _defaultImageView->setTransform(platform::AffineTransform::makeRotation(M_PI));
            if (platform::View* gl = clip_view::glView()) gl->addSubview(_defaultImageView.get());
        } else {
            platform::log("InflationScene: no Default.png to cover the intro");
        }
        // With no background, the movie view does not hide the cover before its first frame.
        // fRemoveDefaultScreen() gives it a white one later.
        if (platform::View* movieView = _introMoviePlayer->avPlayerView()) movieView->setBackgroundColor(std::nullopt);
    }
    // The balloon picture slides in over the clips' backdrop, so that the
    // clip taking its place changes nothing around it.
    clip_view::paintInflationBackdrop();
    auto layer =
        platform::make<InflationLayer>([&](InflationLayer& l) { return l.initWithFirstBalloonSliding(slide); });
    if (!layer) return false;
    addChild(layer, 1, kInflationLayerTag);
    return true;
}

void InflationScene::updateMoviePlayerWhenAlarmShow(bool shown) {
    if (auto* layer = dynamic_cast<InflationLayer*>(getChildByTag(kInflationLayerTag)))
        layer->updateMoviePlayerWhenAlarmShow(shown);
}

void InflationScene::playIntroMovie() {
    AVMoviePlayer* player = _introMoviePlayer.get();
    if (!player) return;
    // Timers and callbacks of an earlier run go first. The new ones are set before loading, so
    // that the end of the movie reaches introComplete().
    player->cleanUpTimers();
    player->clearDelegateAndSelector();
    player->setDelegate(this);
    player->setOnComplete(KN_SEL(InflationScene::introComplete));
    if (DeviceHardware::isPad())
        player->loadAndSetupMovieIntro("HDIntroMovie", "mov", false, 0);
    else
        player->loadAndSetupMovie("IntroMovie", "mp4", false, 0);
    scheduleOnce(KN_SEL(InflationScene::fRemoveDefaultScreen), 1.0);
}

void InflationScene::fRemoveDefaultScreen(double) {
    unschedule(KN_SEL(InflationScene::fRemoveDefaultScreen));
    // The cover is only made transparent here; it stays in the view tree until the scene is
    // destroyed.
    if (_defaultImageView) _defaultImageView->setAlpha(0);
    if (_introMoviePlayer && _introMoviePlayer->avPlayerView())
        _introMoviePlayer->avPlayerView()->setBackgroundColor(platform::Color{1, 1, 1, 1});
}

// Frees the movie, then starts the game in steps: the next animal and the blow hint at once,
// listening for blowing after 1 second and the inflation hint after 4.
void InflationScene::introComplete() {
    if (_introMoviePlayer) _introMoviePlayer->cleanUp();
    auto* layer = dynamic_cast<InflationLayer*>(getChildByTag(kInflationLayerTag));
    if (!layer) return;
    platform::performAfterDelay(layer, KN_SEL(InflationLayer::listenForBlow), nullptr, 1.0);
    layer->fWaitToBringNextAnimal(0);
    layer->fSetBlowHintVisible();
    layer->scheduleOnce(KN_SEL(InflationLayer::showInflationHint), 4.0);
}

void InflationScene::loadInflationFrames(int index) {
    const AnimalList& animals = _animalsData->animals();
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. With an empty list even index 0 is refused.
    if (index < 0 || static_cast<std::size_t>(index) >= animals.size()) return;
    if (auto* layer = dynamic_cast<InflationLayer*>(getChildByTag(kInflationLayerTag)))
        layer->loadInflationFrames(animals[static_cast<std::size_t>(index)]->name());
}

// Polled by the scheduler: it returns while the thread is still working, and once it has finished
// stops the polling and lets go of the thread.
void InflationScene::loadingFinished(double) {
    if (!_loadingThread || !_loadingThread->isFinished()) return;
    unschedule(KN_SEL(InflationScene::loadingFinished));
    _loadingThread = nullptr;
}

void InflationScene::disallowMixingOfAudoSessions() {
    platform::AudioSession* session = platform::AudioSession::sharedInstance();
    // If the session cannot be activated, its category and mixing are left as they were.
    if (!session->setActive(true)) return;
    session->setCategory(platform::AudioSessionCategory::Ambient);
    session->setMixWithOthers(false);
}
