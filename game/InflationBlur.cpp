// The blur half of the inflation layer: four short clips that turn the full
// balloon into the animal, each played when the child shakes the device or
// scribbles over the screen; then "balloonDone" and the moves-and-pop scene.
#include <algorithm>
#include <cstdio>

#include "game/AnimalsData.h"
#include "game/InflationLayer.h"
#include "game/MicrophoneMeters.h"
#include "game/MovesPopScene.h"
#include "game/Sound.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/UserDefaults.h"

using platform::Point;

namespace {

constexpr double kShakeThreshold = 1.125;

bool overThreshold(double v) { return v > kShakeThreshold || v < -kShakeThreshold; }

Point blurStageCenter() { return InflationLayer::byDevice({384, 512}, {284, 160}, {240, 160}); }

}  // namespace

void InflationLayer::loadBlurMoviePlayer() {
    _blurMoviePlayer = platform::make<InflationMoviePlayer>(
        [](InflationMoviePlayer& p) { return p.initWithMoviePlayerType(InflationMoviePlayer::kBlur); });
    _blurMoviePlayer->setDelegate(this);
    _moviePlayerType = 1;
    blurMoviePlayerLoadMovieFile();
    // A balloon picture still here stands in for an inflation clip that
    // could not show, and shows the balloon flat. The first blur clip shows
    // it full: its first picture is there when this frame is shown (the clip
    // loads in this frame's turn of the run loop, after the engine has
    // drawn), so the picture goes now, not over the full balloon until the
    // blur stages begin.
    if (!_blurMoviePlayer->isClipUnplayable()) clearNextAnimal();
}

void InflationLayer::blurMoviePlayerLoadMovieFile() {
    if (!_blurMoviePlayer) return;
    char name[256];
    std::snprintf(name, sizeof name, "%s_blur_%d", _animalsData->currentAnimal()->name().c_str(), _blurStage);
    _blurMoviePlayer->loadMovie(name, "mp4");
}

void InflationLayer::enableBlurInput() {
    setTouchEnabled(true);
    if (_shakeToCreate) setAccelerometerEnabled(true);
    releaseInflationMoviePlayer();
}

void InflationLayer::gotoBlurScene() {
    // The setting is read here, as it always was; the device decides.
    (void)platform::UserDefaults::standardUserDefaults()->boolForKey("shakeToCreate");
    _shakeToCreate = !DeviceHardware::isPad();
    if (_preLoadBlurMovie)
        enableBlurInput();
    else
        _preLoadBlurMovie = true;
    if (_shakeToCreate) {
        setAccelerometerEnabled(true);
        KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile("Shake.plist");
        addBlurHintWithName("shake0.png");
    } else {
        KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile("Scribble.plist");
        addBlurHintWithName("scribble0.png");
    }
}

void InflationLayer::replaceInflationMoviePlayer() {
    if (_preLoadBlurMovie)
        enableBlurInput();
    else
        _preLoadBlurMovie = true;
}

void InflationLayer::accelerometerDidAccelerate(platform::Accelerometer*, const platform::Acceleration& a) {
    if (_isAnimating) return;
    if (!overThreshold(a.x) && !overThreshold(a.y) && !overThreshold(a.z)) return;
    releaseInflationMoviePlayer();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Shaken", std::nullopt, std::nullopt, 1);
    if (_blurMoviePlayer && !_blurMoviePlayer->isPlaying()) _blurMoviePlayer->playMoviePlayerWithBlurStage();
    _isAnimating = true;
    double xOffset = 30, yOffset = 30;
    if (overThreshold(a.x) || overThreshold(a.y)) {
        xOffset = std::clamp(30 * a.x, -50.0, 50.0);
        yOffset = std::clamp(30 * a.y, -50.0, 50.0);
    }
    if (_blurMoviePlayer) _blurMoviePlayer->lastResetMoviePlayerViewCenterWithXOffset(xOffset, yOffset, 8);
    setTouchEnabled(false);
    unschedule(KN_SEL(InflationLayer::showBlurHint));
    hideBlurHint();
    playShakeSound();
}

Point InflationLayer::checkXYBounds(const Point& point) const {
    struct Bounds {
        double firstLow, firstHigh, secondLow, secondHigh;
    };
    const Bounds b = DeviceHardware::isPad() ? Bounds{256, 768, 192, 576}
                     : isTallScreen()        ? Bounds{142, 426, 80, 240}
                                             : Bounds{120, 360, 80, 240};
    Point p{std::clamp(point.x, b.firstLow, b.firstHigh), std::clamp(point.y, b.secondLow, b.secondHigh)};
    if (DeviceHardware::isPad()) p = {p.x - 100, p.y + 150};
    return p;
}

Point InflationLayer::blurLiftCenter() const {
    if (_blurStage == 0) return byDevice({384, 512}, {328, 160}, {240, 160});
    return blurStageCenter();
}

void InflationLayer::playShakeSound() {
    if (Sound* s = sound("balloonMake"); s && !s->isPlaying()) s->play();
}

void InflationLayer::stopShakeSound() { stopSound("balloonMake"); }

void InflationLayer::goToNextBlurStage() {
    unschedule(KN_SEL(InflationLayer::showBlurHint));
    scheduleOnce(KN_SEL(InflationLayer::showBlurHint), 1.5);
    ++_blurStage;
    stopShakeSound();
    if (_blurStage < 4) {
        playSound("stageComplete");
        blurMoviePlayerLoadMovieFile();
        if (_blurMoviePlayer) _blurMoviePlayer->resetPlayerCenter(blurStageCenter());
        setTouchEnabled(false);
        unschedule(KN_SEL(InflationLayer::resetAnimating));
        scheduleOnce(KN_SEL(InflationLayer::resetAnimating), 0.1);
        return;
    }
    setTouchEnabled(false);
    if (_shakeToCreate) setAccelerometerEnabled(false);
    if (_blurMoviePlayer) _blurMoviePlayer->animationForFadeOut();
    if (Sound* done = sound("balloonDone")) {
        done->setDelegate(this);
        done->setOnCompleteEvent(KN_SEL(InflationLayer::goToMovesPopScene));
        done->play();
    } else {
        goToMovesPopScene();
    }
}

void InflationLayer::resetAnimating(double) {
    unschedule(KN_SEL(InflationLayer::resetAnimating));
    setTouchEnabled(true);
    _isAnimating = false;
}

void InflationLayer::goToMovesPopScene() {
    NoiseWidget::defaultNoiseWidget()->pause();
    if (auto scene = platform::make<MovesPopScene>([](MovesPopScene& s) { return s.init(); }))
        KNDirector::sharedDirector()->replaceScene(scene);
}
