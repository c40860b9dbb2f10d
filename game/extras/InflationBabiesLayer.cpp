// The balloon row of the babies screen sits in scene coordinates (portrait):
//
//      bgL (next)        bgM (current)        bgH (previous)
//   x = -S.width/2       x = S.width/2        x = 1.5 * S.width
//
// Only bgM is on screen, and it is hidden while the inflation clip (under the
// GL view) shows the same animal; it shows while the finger drags the row.
// A drag past the threshold selects the neighbour at once and slides the row;
// resetBalloons then picks the three pictures afresh around the new index.
#include "game/extras/InflationBabiesLayer.h"
#include "game/utilities/DeviceHardware.h"

#include <cstdlib>

#include "game/AnimalsData.h"
#include "game/MicrophoneMeters.h"
#include "game/Sound.h"
#include "game/utilities/SupportedLanguage.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

using platform::Point;

namespace {

platform::Size winSize() { return KNDirector::sharedDirector()->winSize(); }

Point centre() {
    const platform::Size s = winSize();
    return {s.width / 2, s.height / 2};
}

// The three places lie one screen width apart. At a width of 320 they are -160, 160 and 480, so a
// slide of one full width puts a neighbour exactly at the centre.
Point rightOfScreen() {
    const platform::Size s = winSize();
    return {1.5 * s.width, s.height / 2};
}

Point leftOfScreen() {
    const platform::Size s = winSize();
    return {-s.width / 2, s.height / 2};
}

// A language that is not known compares unequal to "de" and so counts as not German.
bool german() { return SupportedLanguage::suportedCurrentLanguage() == std::optional<std::string>("de"); }

double swipeThreshold() { return DeviceHardware::isPad() ? 210 : 100; }

// Cuts toward zero: 10.9 gives 10 and -10.9 gives -10.
std::int64_t truncated(double v) { return static_cast<std::int64_t>(v); }

}  // namespace

InflationBabiesLayer::~InflationBabiesLayer() { platform::NotificationCenter::defaultCenter()->removeObserver(this); }

std::string InflationBabiesLayer::balloonPictureFile(const std::string& animal) {
    // The tablet has its own screen-sized pictures. The row is built and
    // rebuilt from the same files, so a rebuilt row looks like the first one.
    return animal + (DeviceHardware::isPad() ? "Inflation001.jpg" : "Inflation001.png");
}

// The pictures are built before resetBalloons, which returns at once on an empty list and would
// leave the row unset.
bool InflationBabiesLayer::initWithFirstBalloonSliding(bool slide) {
    if (!InflationLayer::initWithFirstBalloonSliding(slide)) return false;
    if (Sound* make = sound("balloonMake")) make->setRepeatTimes(-1);
    buildBalloons();
    resetBalloons();
    setTouchEnabled(true);
    _canTouch = true;
    return true;
}

// Keeps _balloons parallel to the animal list, so an animal's index is also its balloon's index.
// Every balloon starts 2.5 widths across, beyond all three places of the row, until resetBalloons
// picks it.
void InflationBabiesLayer::buildBalloons() {
    const platform::Size s = winSize();
    const Point offScreen{2.5 * s.width, s.height / 2};
    for (const auto& animal : _animalsData->animals()) {
        platform::Ref<BalloonSprite> balloon =
            BalloonSprite::clippingNodeWithFile(balloonPictureFile(animal->name()), "");
        if (!balloon) {
            // An empty node keeps the row in the animal list's order.
            platform::log("InflationBabiesLayer: no balloon picture for %s", animal->name().c_str());
            // Has the same clipping window as a loaded balloon but no background, so bg() is null
            // for it.
            balloon = platform::make<BalloonSprite>([&](BalloonSprite& n) {
                return n.initWithRect({{-s.width / 2, -s.height / 2}, s});
            });
        }
        balloon->setPosition(offScreen);
        balloon->setStartPoint(offScreen);
        balloon->setRotation(-90);
        addChild(balloon.get());
        _balloons.push_back(balloon);
    }
}

BalloonSprite* InflationBabiesLayer::balloonAt(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= _balloons.size()) return nullptr;
    return _balloons[static_cast<std::size_t>(index)].get();
}

// Chooses the row by index, wrapping at both ends: with five animals and index 0 the previous is 4
// and the next is 1; at index 4 the next is 0. With two animals one balloon is both previous and
// next, and the later placement, on the left, holds. Balloons outside the row are not touched.
void InflationBabiesLayer::resetBalloons() {
    const int n = static_cast<int>(_balloons.size());
    if (n == 0) return;
    const int c = _animalsData->currentAnimalIndex();
    auto place = [this](BalloonSprite* balloon, const Point& at) {
        if (!balloon) return;
        balloon->setPosition(at);
        reorderChild(balloon, 0);
        balloon->setStartPoint(at);
        balloon->setVisible(true);
    };
    _bgH = balloonAt(c < 1 ? n - 1 : c - 1);
    place(_bgH, rightOfScreen());
    _bgM = balloonAt(c);
    place(_bgM, centre());
    _bgL = balloonAt(c + 1 >= n ? 0 : c + 1);
    place(_bgL, leftOfScreen());
    // Has to follow the placements, because place makes every balloon it handles visible.
    if (_bgM) _bgM->setVisible(false);
}

// The row pointers refer to balloons held by _balloons, so they are set to null before the list
// lets go of them, and resetBalloons fills them again once the new list stands.
void InflationBabiesLayer::reloadBalloons() {
    for (auto& balloon : _balloons) balloon->removeFromParentAndCleanup(true);
    _bgH = _bgM = _bgL = nullptr;
    _balloons.clear();
    buildBalloons();
    if (_inflationMoviePlayer)
        _inflationMoviePlayer->loadMovie(inflationClipName(_animalsData->currentAnimal()->name()), "mp4");
    resetBalloons();
}

// Unlike resetBalloons this leaves the neighbours and the visibility alone, so it can be called on
// every move of a drag.
void InflationBabiesLayer::placeCurrentBalloonAtCentre() {
    _bgM = balloonAt(_animalsData->currentAnimalIndex());
    if (!_bgM) return;
    _bgM->setPosition(centre());
    reorderChild(_bgM, 0);
    _bgM->setStartPoint(centre());
}

// Entering and leaving.

void InflationBabiesLayer::animationFirstAnimalAndInitMoviePlayer() {
    scheduleOnce(KN_SEL(InflationBabiesLayer::fListenForBlow), 0);
    loadMoviePlayer();
    scheduleOnce(KN_SEL(InflationBabiesLayer::fPlaySwipedSound), 0.1);
}

void InflationBabiesLayer::listenForBlow() {
    InflationLayer::listenForBlow();
    // Listening begins a tick after entering, and the clip may have been
    // ready before: its readiness would have found no recorder to start.
    if (_clipReady && _blowLevelRecorder) _blowLevelRecorder->startRecording();
}

// The flag is set here and cleared in stopForNewClip. It lets listenForBlow start the recorder
// when the clip became ready before listening began.
void InflationBabiesLayer::replaceCurrentSprite() {
    InflationLayer::replaceCurrentSprite();
    _clipReady = true;
}

void InflationBabiesLayer::loadMoviePlayer() {
    // The base class has to create the player first; the lines after it use the player without a
    // null check.
    InflationLayer::loadMoviePlayer();
    // Out of sight until the clip is ready (replaceCurrentSprite).
    _inflationMoviePlayer->resetPlayerCenter(clipAbove());
    _inflationMoviePlayer->pause();
}

void InflationBabiesLayer::onEnterTransitionDidFinish() {
    if (!DeviceHardware::isPad()) NoiseWidget::defaultNoiseWidget()->start();
    if (_willSlideOnEnter) autoBringNextAnimal();
}

// The order matters: the current balloon is centred while the index still names the old animal.
// Changing the index leaves _bgM and _bgL on the old row, so _bgL is still the incoming picture,
// and the row pointers change only when the slide ends in resetBalloons. Clearing
// _willSlideOnEnter keeps a later entry from sliding again.
void InflationBabiesLayer::autoBringNextAnimal() {
    placeCurrentBalloonAtCentre();
    if (_bgM) _bgM->setVisible(true);
    changeCurrentAnimalToNext();
    slideAnimal(_bgL, rightOfScreen(), 0.5, false);
    stopForNewClip();
    if (_inflationMoviePlayer) _inflationMoviePlayer->resetPlayerCenter(clipBelow());
    playSound("swipedSound");
    _willSlideOnEnter = false;
}

void InflationBabiesLayer::onExit() {
    platform::NotificationCenter::defaultCenter()->removeObserver(this);
    InflationLayer::onExit();
    // From here on balloonAt gives null and resetBalloons returns early, which is why users of the
    // row pointers check them first.
    _bgH = _bgM = _bgL = nullptr;
    _balloons.clear();
}

// The clip's back-and-forth.

void InflationBabiesLayer::changeInflationFrame() {
    moveClipForFrame(20, KN_SEL(InflationBabiesLayer::playInflationReverse), 1.0);
}

void InflationBabiesLayer::playInflationReverse(double) {
    unschedule(KN_SEL(InflationBabiesLayer::playInflationReverse));
    // Watches for the run reaching the clip's start, which ends the gesture.
    auto* center = platform::NotificationCenter::defaultCenter();
    // Removing before adding leaves one registration however often the clip is reversed. The
    // observer is in place before the clip starts running backwards, so an early end is not
    // missed. Once the frame is kInflationDone no end is watched for.
    center->removeObserver(this, kPlayReverseEndNotification, nullptr);
    if (_currentInflationFrame != kInflationDone && _inflationMoviePlayer)
        center->addObserver(this, KN_SEL(InflationBabiesLayer::playReverseEnded), kPlayReverseEndNotification, nullptr);
    runClipBackwards();
}

// Works once per reverse run. With _isInflationing cleared, the next touch may set a new start
// point and choose its direction afresh.
void InflationBabiesLayer::playReverseEnded() {
    platform::NotificationCenter::defaultCenter()->removeObserver(this, kPlayReverseEndNotification, nullptr);
    _isInflationing = false;
}

// Touches.

void InflationBabiesLayer::knTouchesBegan(const platform::TouchSet& touches, platform::Event* event) {
    if (touches.empty()) return;
    const Point point = scenePoint(touches);
    if (_moviePlayerType == 1) {
        InflationLayer::knTouchesBegan(touches, event);
    } else {
        _touchDown = point;
        unschedule(KN_SEL(InflationLayer::showInflationHint));
        hideInflationHint();
    }
    // A touch that lands during a gesture must not move the start point, or the distances measured
    // from it would jump.
    if (!_isInflationing && !_isSwipingAnimal) _touchStartPoint = point;
}

void InflationBabiesLayer::knTouchesMoved(const platform::TouchSet& touches, platform::Event* event) {
    if (touches.empty()) return;
    if (_moviePlayerType == 1) {
        InflationLayer::knTouchesMoved(touches, event);
        return;
    }
    if (!_canTouch || _touchThresholdReached) return;
    const Point point = scenePoint(touches);
    // Each coordinate is cut before subtracting, so a move from 10.9 to 12.1 counts as 2 and one
    // from 10.1 to 10.9 as 0.
    const std::int64_t dx = truncated(point.x) - truncated(_touchStartPoint.x);
    const std::int64_t dy = truncated(point.y) - truncated(_touchStartPoint.y);
    // The first move fixes the direction for the whole gesture. A move of 3 across and 10 up or
    // down inflates; 10 across and 5 up or down drags the row. Equal distances, zero included,
    // count as a drag.
    if (!_isInflationing && !_isSwipingAnimal) {
        if (std::llabs(dy) > std::llabs(dx)) {
            _isInflationing = true;
        } else {
            _isSwipingAnimal = true;
            if (_bgM) _bgM->setVisible(true);
        }
    }
    if (_isInflationing) {
        moveInflatingSwipe(point, dy);
        return;
    }
    placeCurrentBalloonAtCentre();
    const double shift = point.x - _touchStartPoint.x;
    // The shift is added to the start point and not to the current position, so moves do not pile
    // up: with the touch begun at 100, a finger at 130 and then 150 puts the row 30 and then 50
    // points off its place.
    for (BalloonSprite* balloon : {_bgM, _bgH, _bgL}) {
        if (balloon) balloon->setPosition({balloon->startPoint().x + shift, balloon->position().y});
    }
}

void InflationBabiesLayer::knTouchesEnded(const platform::TouchSet& touches, platform::Event* event) {
    if (_moviePlayerType == 1) {
        InflationLayer::knTouchesEnded(touches, event);
        return;
    }
    // While a slide is running _canTouch is false, and lifting a finger then changes nothing;
    // delayForTouch ends the swipe later.
    if (_isSwipingAnimal) {
        if (_canTouch && !touches.empty()) animalSwipeEnded(scenePoint(touches));
        return;
    }
    inflationEnded();
}

void InflationBabiesLayer::inflationEnded() {
    releaseInflatingSwipe();
    _isInflationing = false;
}

double InflationBabiesLayer::swipeSlideDuration(double dx) {
    // Both ways the time is the distance left to go across the screen's
    // width: the row moves sideways.
    const double width = winSize().width;
    // With a width of 320 and a threshold of 100, a drag of 64 returns in 64 * 0.18 / 320 = 0.036
    // s, and a drag of 160 finishes its remaining 160 in 0.09 s.
    const double d = std::abs(dx);
    return d <= swipeThreshold() ? d * 0.18 / width : (width - d) * 0.18 / width;
}

// Ends a drag in one of two ways: up to and including the threshold the row goes back to its
// places, beyond it the neighbour becomes the current animal. Touches stay blocked until
// delayForTouch, so each path has to reach it.
void InflationBabiesLayer::animalSwipeEnded(const Point& point) {
    _blowHintVisible = true;
    unschedule(KN_SEL(InflationLayer::showInflationHint));
    scheduleOnce(KN_SEL(InflationLayer::showInflationHint), 4.0);
    _canTouch = false;
    const double dx = point.x - _touchStartPoint.x;
    const double t = swipeSlideDuration(dx);
    if (std::abs(dx) <= swipeThreshold()) {
        if (_bgH) _bgH->runAction(KNMoveTo::actionWithDuration(t, rightOfScreen()));
        if (_bgM) _bgM->runAction(KNMoveTo::actionWithDuration(t, centre()));
        // All three moves take the same time, so one callback at the end of this one serves the
        // whole row. Without a left balloon it is called directly, or touches would stay blocked.
        if (_bgL)
            _bgL->runAction(
                KNSequence::actions(KNMoveTo::actionWithDuration(t, leftOfScreen()),
                                    KNCallFunc::actionWithTarget(this, KN_SEL(InflationBabiesLayer::delayForTouch))));
        else
            delayForTouch();
        return;
    }
    stopSound("swipedSound");
    // Dragging to the right pulls in the left balloon, which is the next animal.
    const bool next = dx > 0;
    scheduleOnce(next ? KN_SEL(InflationLayer::fWaitToBringNextAnimal) : KN_SEL(InflationLayer::fWaitToBringPrevAnimal),
                 0.01);
    BalloonSprite* incoming = next ? _bgL : _bgH;
    if (next)
        changeCurrentAnimalToNext();
    else
        changeCurrentAnimalToPrevious();
    slideAnimal(incoming, next ? rightOfScreen() : leftOfScreen(), t, true);
}

// Moves the incoming balloon to the centre while _bgM leaves for the given side. The callbacks
// hang on _bgM's move; when there is no _bgM they are run at once. The row is reset before touches
// return, so a new drag starts from fresh start points.
void InflationBabiesLayer::slideAnimal(BalloonSprite* incoming, const Point& out, double duration, bool thenTouch) {
    if (incoming) incoming->runAction(KNMoveTo::actionWithDuration(duration, centre()));
    if (!_bgM) {
        resetBalloons();
        if (thenTouch) delayForTouch();
        return;
    }
    KNFiniteTimeAction* reset = KNCallFunc::actionWithTarget(this, KN_SEL(InflationBabiesLayer::resetBalloons));
    if (thenTouch)
        _bgM->runAction(
            KNSequence::actions(KNMoveTo::actionWithDuration(duration, out), reset,
                                KNCallFunc::actionWithTarget(this, KN_SEL(InflationBabiesLayer::delayForTouch))));
    else
        _bgM->runAction(KNSequence::actions(KNMoveTo::actionWithDuration(duration, out), reset));
}

// Hides the centre balloon again, which a drag that fell short needs because no resetBalloons runs
// on that path.
void InflationBabiesLayer::delayForTouch() {
    _canTouch = true;
    _isSwipingAnimal = false;
    if (_bgM) _bgM->setVisible(false);
}

// Exchanges the clip only. The index and the row are left alone; in a swipe animalSwipeEnded has
// already dealt with both.
void InflationBabiesLayer::bringNextAnimal(bool) {
    stopForNewClip();
    playSound("swipedSound");
}

// The ready flag is cleared before swapAnimal, so a clip that becomes ready during the swap keeps
// its flag. The layer's touch switch turned off here is separate from _canTouch, and delayForTouch
// restores only the latter.
void InflationBabiesLayer::stopForNewClip() {
    setTouchEnabled(false);
    if (_blowLevelRecorder) _blowLevelRecorder->stopRecording();
    if (_inflationMoviePlayer) _inflationMoviePlayer->pause();
    _currentInflationFrame = 0;
    _blowSpeed = 0;
    _clipReady = false;
    swapAnimal();
}

// Blur stages and events.

void InflationBabiesLayer::blurMoviePlayerLoadMovieFile() {
    if (!_blurMoviePlayer) return;
    // For an animal named "cow" at stage 2 this gives "cow_blur_2".
    const std::string name = _animalsData->currentAnimal()->name() + "_blur_" + std::to_string(_blurStage);
    // The first stage has a clip per device; the later ones one for all.
    if (_blurStage == 0)
        _blurMoviePlayer->loadMovie(name, "mp4");
    else
        _blurMoviePlayer->loadUniversalMovie(name, "mp4");
}

void InflationBabiesLayer::trackInflation() {
    track("Inflated", _animalsData->currentAnimal()->name(), std::nullopt);
    // Anything but "blown", no value included, is counted as swiped.
    track(_blowOrSwipe == std::optional<std::string>("blown") ? "Blown" : "Swiped", std::nullopt, 1);
}

// On phones the German hint has a y larger by 20 on both screen shapes: 108 against 88, and 119
// against 99.
Point InflationBabiesLayer::inflationHintPosition() const {
    if (DeviceHardware::isPad()) return {701, 189};
    const bool de = german();
    if (isTallScreen()) return {41, de ? 108.0 : 88.0};
    return {82, de ? 119.0 : 99.0};
}

// Here the language matters only on phones without the tall screen, again by 20 points; the tablet
// and the tall screen use one place for all languages.
Point InflationBabiesLayer::blurHintPosition() const {
    if (DeviceHardware::isPad()) return {640, 192};
    if (isTallScreen()) return {271.5, 135.5};
    return {283, german() ? 123.0 : 103.0};
}
