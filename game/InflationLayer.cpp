// The inflation half of the layer: sounds, the balloon's slide-in, the
// blowing and swiping ticks, the swipe rules, animal changes and the full
// inflation. The blur stages are in InflationBlur.cpp, the hints in
// InflationHints.cpp.
#include "game/InflationLayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "game/AnimalsData.h"
#include "game/AudioRoute.h"
#include "game/MicrophoneMeters.h"
#include "game/Sound.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNActionEase.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/device/KNGLView.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Touch.h"
#include "platform/ui/ViewAnimation.h"

using platform::Point;

namespace {

// The entry points lie one scene width to either side of the rest point, so the balloon starts
// wholly off centre and moves along x only: on the iPad 384 - 768 = -384 and 384 + 768 = 1152, on
// phones 160 - 320 = -160 and 160 + 320 = 480.
Point balloonRest() { return InflationLayer::byDevice({384, 512}, {160, 328}, {160, 240}); }
Point balloonEnteringNext() { return InflationLayer::byDevice({-384, 512}, {-160, 328}, {-160, 240}); }
Point balloonEnteringPrevious() { return InflationLayer::byDevice({1152, 512}, {480, 328}, {480, 240}); }

// atof reads only the leading number, so "6.1.3" becomes 6.1. Text that does not start with a
// number gives 0, which checkToStartFullInflation treats as a system before 6.0.
double deviceSystemVersion() { return std::atof(platform::Device::current()->systemVersion().c_str()); }

}  // namespace

// The iPad test comes first, so the screen is measured only for other devices.
Point InflationLayer::byDevice(Point pad, Point tall, Point other) {
    if (DeviceHardware::isPad()) return pad;
    return isTallScreen() ? tall : other;
}

// These centres are in the clip view's coordinates, which swap the scene's axes: the balloon rests
// at (384, 512) in the scene and the clip at (512, 384). Change them together with balloonRest, or
// the clip will not appear where the balloon picture stood.
Point InflationLayer::clipRest() { return byDevice({512, 384}, {328, 160}, {240, 160}); }
Point InflationLayer::clipAbove() { return byDevice({512, -400}, {328, -160}, {240, -160}); }
Point InflationLayer::clipBelow() { return byDevice({512, 850}, {328, 480}, {240, 480}); }

// The name has no extension; the callers pass "mp4" separately. An animal called "Cat" gives
// "CatInflation" on the iPad and "CatInflation960" elsewhere.
std::string InflationLayer::inflationClipName(const std::string& animal) {
    return animal + (DeviceHardware::isPad() ? "Inflation" : "Inflation960");
}

void InflationLayer::track(const std::string& category, const std::optional<std::string>& label,
                           std::optional<double> value) {
    ZOLKParentsSectionLib::sharedInstance()->trackCategory(category, std::nullopt, label, value);
}

// Device classes.

bool InflationLayer::isIPod() { return platform::Device::current()->model().find("iPod") != std::string::npos; }

// Taking the longer side makes the answer independent of which way round the bounds are reported.
// The match is exact: a screen 667 points long is not "tall" here and gets the positions for other
// phones.
bool InflationLayer::isTallScreen() {
    const platform::Rect bounds = platform::Screen::mainScreen()->bounds();
    return std::max(bounds.width(), bounds.height()) == 568;
}

// Creation and sounds.

InflationLayer::~InflationLayer() = default;

bool InflationLayer::initWithFirstBalloonSliding(bool slide) {
    if (!KNLayer::init()) return false;
    _blowSpeed = 1.0;
    _currentInflationFrame = 0;
    _blurStage = 0;
    _moviePlayerType = 0;
    // Kept for loadMoviePlayer, which uses it to choose whether the first clip waits above the
    // screen or at its rest position.
    _willSlideOnEnter = slide;
    _canChangeAnimal = true;
    _shouldSendSwipeTimes = true;
    _animalsData = AnimalsData::sharedAnimalsdata();
    loadSounds();
    return true;
}

// Adds one list to the shared map. It is called for the inflation sounds first and the blur sounds
// second, so a key found in both ends up with the blur file. A missing or malformed list is logged
// and adds nothing; playSound and stopSound then pass over its keys silently.
void InflationLayer::loadSoundList(const std::string& list) {
    auto path = platform::Bundle::mainBundle()->pathForResource(list, "plist");
    auto sounds = path ? platform::propertyListFromFile(*path) : std::nullopt;
    if (!sounds || !sounds->isDictionary()) {
        platform::log("InflationLayer: no sound list %s", list.c_str());
        return;
    }
    for (const auto& [key, file] : sounds->dictionaryValue()) {
        auto sound = platform::make<Sound>();
        sound->loadFile(file.stringValue());
        _allSounds[key] = sound;
    }
}

void InflationLayer::loadSounds() {
    loadSoundList("InflationLayerSounds");
    loadBlurSounds();
}

void InflationLayer::loadBlurSounds() { loadSoundList("BlurLayerSounds"); }

// Looks up with find rather than operator[], which would insert an empty entry for an unknown key;
// loops such as the one in onExit use the entries without a null test.
Sound* InflationLayer::sound(const std::string& key) const {
    auto it = _allSounds.find(key);
    return it == _allSounds.end() ? nullptr : it->second.get();
}

void InflationLayer::playSound(const std::string& key) {
    if (Sound* s = sound(key)) s->play();
}

void InflationLayer::stopSound(const std::string& key) {
    if (Sound* s = sound(key); s && s->isPlaying()) s->stop();
}

// Entering and leaving.

void InflationLayer::onEnter() {
    KNLayer::onEnter();
    _readyDate = platform::Display::main().now();
    KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(isSwipingMode() ? "Swipe.plist"
                                                                                          : "Blow.plist");
    addInflationHintWithName(isSwipingMode() ? "swipe0.png" : "blow0.png");
    animationFirstAnimalAndInitMoviePlayer();
}

void InflationLayer::onEnterTransitionDidFinish() {
    KNLayer::onEnterTransitionDidFinish();
    NoiseWidget::defaultNoiseWidget()->start();
}

void InflationLayer::onExit() {
    // The delegates are cleared before the references are dropped, because a player that something
    // else still holds would otherwise report to a layer that has left the scene.
    if (_inflationMoviePlayer) _inflationMoviePlayer->setDelegate(nullptr);
    if (_blurMoviePlayer) _blurMoviePlayer->setDelegate(nullptr);
    _inflationMoviePlayer = nullptr;
    _blurMoviePlayer = nullptr;
    removeAllChildrenWithCleanup(true);
    for (KNSprite* hint : {_inflationHint.get(), _blurHint.get()}) {
        if (hint) hint->stopAllActions();
    }
    _inflationHint = nullptr;
    _blurHint = nullptr;
    stopBlurHintSound();
    if (_shakeToCreate) setAccelerometerEnabled(false);
    // The shared recorder outlives the layer: left recording, it would go on
    // listening to the input it opened, and the next layer's startRecording
    // would find it already running.
    if (_blowLevelRecorder) _blowLevelRecorder->stopRecording();
    // The hint actions call back into the layer: dropping them here breaks
    // the cycle.
    _blowAction = nullptr;
    _swipeAction = nullptr;
    _shakeAction = nullptr;
    _scribbleAction = nullptr;
    // checkToStartFullInflation makes the layer a sound's delegate. Clearing it first keeps a
    // sound that outlives the map from calling back.
    for (auto& [key, s] : _allSounds) s->setDelegate(nullptr);
    _allSounds.clear();
    _nextAnimal = nullptr;
    // What the intro asked for later does not outlive the scene.
    platform::cancelPreviousPerformRequests(this);
    KNLayer::onExit();
}

// The first balloon.

void InflationLayer::animationFirstAnimalAndInitMoviePlayer() {
    // The first balloon is the current animal, not the one after it, though it enters from the
    // same side as a next one. The player is created only when the slide ends, through
    // loadMoviePlayer.
    addNextAnimalAtPosition(balloonEnteringNext(), _animalsData->currentAnimal()->name());
    _nextAnimal->runAction(
        KNSequence::actions(KNEaseExponentialInOut::actionWithAction(KNMoveTo::actionWithDuration(0.75, balloonRest())),
                            KNCallFunc::actionWithTarget(this, KN_SEL(InflationLayer::loadMoviePlayer))));
    // Ticks begin at 0.5 seconds, while the slide takes 0.75, so the first ones run without a clip
    // player. moveClipForFrame returns false for them.
    scheduleOnce(KN_SEL(InflationLayer::fListenForBlow), 0.5);
    scheduleOnce(KN_SEL(InflationLayer::fPlaySwipedSound), 0.1);
}

void InflationLayer::fListenForBlow(double) { listenForBlow(); }

void InflationLayer::fPlaySwipedSound(double) { playSound("swipedSound"); }

// Runs once the first balloon has arrived. The delegate and the centre are set before loadMovie,
// so a report made during loading already finds the layer connected and the clip in place.
void InflationLayer::loadMoviePlayer() {
    if (Sound* swiped = sound("swipedSound")) {
        swiped->setDelegate(nullptr);
        swiped->setOnCompleteEvent({});
    }
    _inflationMoviePlayer = platform::make<InflationMoviePlayer>(
        [](InflationMoviePlayer& p) { return p.initWithMoviePlayerType(InflationMoviePlayer::kInflation); });
    _inflationMoviePlayer->setDelegate(this);
    // A clip parked above the screen is brought to rest by replaceCurrentSprite.
    _inflationMoviePlayer->resetPlayerCenter(_willSlideOnEnter ? clipAbove() : clipRest());
    _inflationMoviePlayer->loadMovie(inflationClipName(_animalsData->currentAnimal()->name()), "mp4");
}

// Starts the tick that fits the input mode, about 30 times a second, or 25 on the iPad. Only
// blowing mode creates the recorder, so it stays null in swiping mode and its users test for that.
// Creating it does not start it; replaceCurrentSprite does.
void InflationLayer::listenForBlow() {
    if (!isSwipingMode()) {
        setupAudioRoute();
        _blowLevelRecorder = Recorder::newRecorder();
        schedule(KN_SEL(InflationLayer::senseBlowLevelAndUpdateAnimation), double(1.0f / 30));
    } else {
        _blowSpeed = 0;
        schedule(KN_SEL(InflationLayer::senseScribbleAndUpdateAnimation),
                 DeviceHardware::isPad() ? 0.04 : double(1.0f / 30));
    }
    scheduleOnce(KN_SEL(InflationLayer::showInflationHint), 2.5);
}

// Reopens the input that bringNextAnimal shut: touches, recording and the swipe threshold. It also
// restarts the clock from which trackInflation measures the inflation time, so sliding and loading
// are not counted.
void InflationLayer::replaceCurrentSprite() {
    _readyDate = platform::Display::main().now();
    if (_blowLevelRecorder) _blowLevelRecorder->startRecording();
    setTouchEnabled(true);
    if (_inflationMoviePlayer) _inflationMoviePlayer->resetPlayerCenter(clipRest());
    // Without its clip the balloon's picture stands in for it.
    const bool clipShows = _inflationMoviePlayer && !_inflationMoviePlayer->isClipUnplayable();
    if (_nextAnimal && clipShows) {
        if (DeviceHardware::platformString() == "iPhone 3GS") {
            // The balloon is removed in a later turn of the main run loop here. The captured
            // reference keeps the layer alive until then.
            platform::Ref<InflationLayer> self(this);
            platform::RunLoop::main()->perform([self] { self->clearNextAnimal(); });
        } else {
            clearNextAnimal();
        }
    }
    _touchThresholdReached = false;
}

// The ticks.

void InflationLayer::senseBlowLevelAndUpdateAnimation(double) {
    NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
    meter->updateAverageNoisePower();
    blowTick(meter->averageNoisePower(), _blowLevelRecorder ? _blowLevelRecorder->level() : 0);
}

// Blowing adds 3 to the speed until it reaches 5, then holds it at 5: from 1 it goes 4, 7, 5, 5.
// Silence takes off 6 a tick, so the fall gathers pace: at speed 5 and counter 100, the counter
// goes 99, 92, 79, 60, 35, 4, and at 4 the clip is paused.
void InflationLayer::blowTick(std::int64_t averageNoise, int level) {
    if (isBlowing(averageNoise, level)) {
        _blowSpeed = _blowSpeed >= 5 ? 5 : _blowSpeed + 3;
        _blowOrSwipe = "blown";
    } else {
        _blowSpeed -= 6;
    }
    commonTickTail();
}

// Swipes set the speed in the touch handlers; the tick only lets it decay. While a moving finger
// has left a mark in _lastDeltaY the speed holds, and lifting the finger clears the mark so that
// the decay starts.
void InflationLayer::senseScribbleAndUpdateAnimation(double) {
    if (_lastDeltaY == 0) _blowSpeed -= 6;
    commonTickTail();
}

// Shared end of both ticks: it settles the hint, adds the speed to the counter and then moves the
// clip. The hint tests look at the counter as the previous tick left it.
void InflationLayer::commonTickTail() {
    // At the bottom a negative speed is dropped. Kept, it would have to be blown back up in steps
    // of 3 before the balloon grew again.
    if (_currentInflationFrame == 0 && _blowSpeed < 0) _blowSpeed = 0;
    if (_currentInflationFrame >= 1 && _blowHintVisible) {
        unschedule(KN_SEL(InflationLayer::showInflationHint));
        hideInflationHint();
    } else if (_currentInflationFrame == 0 && !_blowHintVisible) {
        // The flag is raised when the hint is scheduled, not when it shows, so the following ticks
        // do not schedule it again.
        _blowHintVisible = true;
        scheduleOnce(KN_SEL(InflationLayer::showInflationHint), 4.0);
    }
    _currentInflationFrame = static_cast<std::int32_t>(_blowSpeed + _currentInflationFrame);
    changeInflationFrame();
}

void InflationLayer::changeInflationFrame() {
    // The number of animal changes is sent once per balloon, on the first tick that drives the
    // clip forwards. Three changes followed by a blow send 3; the first balloon, blown without a
    // change, sends 0. swapAnimal arms the sending again.
    if (moveClipForFrame(5, KN_SEL(InflationLayer::playInflationInReverse), 0.5) && _shouldSendSwipeTimes) {
        track("Swipe Times", std::nullopt, double(static_cast<std::int32_t>(_swipeTimes)));
        _swipeTimes = 0;
        _shouldSendSwipeTimes = false;
    }
}

// Turns the counter into clip movement. The counter is not a clip position: it only decides
// between playing forwards and pausing, and the clip runs at its own rate. Without a player the
// counter is still kept from going negative, but nothing else happens.
bool InflationLayer::moveClipForFrame(std::int32_t forwardFrom, const platform::Selector& reverse,
                                      double reverseAfter) {
    if (_currentInflationFrame < 0) _currentInflationFrame = 0;
    InflationMoviePlayer* player = _inflationMoviePlayer.get();
    if (!player) return false;
    // Past this point of the clip the counter is set to kInflationDone on each tick, which undoes
    // whatever the speed has just taken off. The clip therefore plays on to its end even if the
    // child stops, and further moves are ignored through _touchThresholdReached.
    if (player->avPlayer() && player->avPlayer()->currentItem() &&
        player->currentTime() > platform::MediaTime::make(26, 24)) {
        _currentInflationFrame = kInflationDone;
        _touchThresholdReached = true;
    }
    if (_currentInflationFrame < forwardFrom) {
        // Clearing the mark lets the swiping tick take speed off again, even with the finger still
        // down.
        _lastDeltaY = 0;
        if (player->inflatePlayer() && player->inflatePlayer()->isPlaying()) player->inflatePlayer()->stop();
        // Pausing makes this test fail on the next ticks, so the delay before the reverse run is
        // set once and not pushed back tick after tick. A clip still at its start has nothing to
        // run back.
        if (!player->isReversing() && player->isPlaying() && player->currentTime() > platform::MediaTime::zero()) {
            player->pause();
            unschedule(reverse);
            scheduleOnce(reverse, reverseAfter);
        }
        return false;
    }
    if (player->airLeakPlayer()) player->airLeakPlayer()->stop();
    // The inflating sound is started only when it is silent; this runs on each forward tick and
    // would otherwise restart it.
    if (player->inflatePlayer() && !player->inflatePlayer()->isPlaying()) {
        player->resetAudioVolume();
        player->inflatePlayer()->play();
    }
    // A clip that cannot be played counts as played through once played.
    if (player->isClipUnplayable() || player->currentTime() < player->duration()) player->playInflationMovie(1.0f);
    return true;
}

void InflationLayer::playInflationInReverse(double) {
    unschedule(KN_SEL(InflationLayer::playInflationInReverse));
    runClipBackwards();
}

// The reverse run is asked for with a delay, so the counter is tested again here: a balloon that
// has passed the point of no return must not deflate. A leaking sound already playing is left to
// go on.
void InflationLayer::runClipBackwards() {
    if (_currentInflationFrame == kInflationDone || !_inflationMoviePlayer) return;
    platform::AudioPlayer* airLeak = _inflationMoviePlayer->airLeakPlayer();
    if (airLeak && !airLeak->isPlaying()) {
        _inflationMoviePlayer->resetAudioVolume();
        airLeak->play();
    }
    _inflationMoviePlayer->playInflationInReverse();
}

// Touches.

Point InflationLayer::scenePoint(const platform::TouchSet& touches) const {
    platform::Touch* touch = *touches.begin();
    KNDirector* director = KNDirector::sharedDirector();
    return director->convertToGL(touch->locationInView(director->view()));
}

void InflationLayer::knTouchesBegan(const platform::TouchSet& touches, platform::Event*) {
    if (touches.empty()) return;
    const Point point = scenePoint(touches);
    // A _moviePlayerType of 1 means the blur clips have taken over. The first touch then drops the
    // finished inflation clip; later touches find it gone.
    if (_moviePlayerType == 1) {
        releaseInflationMoviePlayer();
        _touchDown = point;
        unschedule(KN_SEL(InflationLayer::showBlurHint));
        hideBlurHint();
        return;
    }
    // Each new touch allows one animal change; knTouchesMoved withdraws the permission once it has
    // used it.
    _canChangeAnimal = true;
    _touchDown = point;
    unschedule(KN_SEL(InflationLayer::showInflationHint));
    hideInflationHint();
}

void InflationLayer::knTouchesMoved(const platform::TouchSet& touches, platform::Event*) {
    if (touches.empty()) return;
    const Point point = scenePoint(touches);
    if (_moviePlayerType == 1) {
        unschedule(KN_SEL(InflationLayer::showBlurHint));
        hideBlurHint();
        playShakeSound();
        // The coordinates are swapped to go from the scene to the clip view: scene (384, 512)
        // becomes (512, 384), the same pairing as balloonRest and clipRest.
        const Point bounded = checkXYBounds({point.y, point.x});
        // Counted only when the clip has to be started, so one unbroken scribble is not reported
        // on each move.
        if (_blurMoviePlayer && !_blurMoviePlayer->isPlaying()) {
            track("Scribbled", std::nullopt, 1);
            _blurMoviePlayer->playMoviePlayerWithBlurStage();
        }
        if (_blurMoviePlayer) _blurMoviePlayer->resetMoviePlayerViewCenter(bounded);
        return;
    }
    if (_touchThresholdReached) return;
    // Both ends are cut to whole points before subtracting: from 60.9 to 101.2 gives 101 - 60 =
    // 41, enough for an animal change, although the real distance is 40.3.
    const auto trunc = [](double v) { return static_cast<std::int64_t>(static_cast<std::int32_t>(v)); };
    const std::int64_t dx = trunc(point.x) - trunc(_touchDown.x);
    const std::int64_t dy = trunc(point.y) - trunc(_touchDown.y);
    // An exact diagonal counts as sideways. A change also needs a single finger, no balloon
    // picture still in the scene and at least 41 points of travel; sideways moves that miss any of
    // these are ignored and do not inflate.
    if (std::llabs(dy) <= std::llabs(dx)) {
        const bool mayChange = !_nextAnimal && touches.size() <= 1 && _canChangeAnimal;
        if (!mayChange || (dx < 41 && dx > -41)) return;
        stopSound("swipedSound");
        scheduleOnce(
            dx >= 41 ? KN_SEL(InflationLayer::fWaitToBringNextAnimal) : KN_SEL(InflationLayer::fWaitToBringPrevAnimal),
            0.01);
        _canChangeAnimal = false;
        return;
    }
    moveInflatingSwipe(point, dy);
}

// Works from the highest point reached. On an iPod a rise of 100 sets speed 40 and mark 100. If
// the finger then drops to 60, the speed falls to 30, the mark becomes 60 + 20 = 80 and distances
// are measured from the new spot, so the next 30 points in either direction have no effect.
void InflationLayer::moveInflatingSwipe(const Point& point, std::int64_t dy) {
    if (std::llabs(dy) <= (DeviceHardware::isPad() ? 90 : 30)) return;
    if (dy <= 0) _blowSpeed -= 5;
    if (dy > _lastDeltaY) {
        _blowSpeed = 40;
        _lastDeltaY = dy;
        _blowOrSwipe = "swiped";
    } else {
        // The finger goes back down.
        _blowSpeed -= 10;
        _lastDeltaY = dy + 20;
        _touchDown = point;
    }
}

void InflationLayer::knTouchesEnded(const platform::TouchSet& touches, platform::Event*) {
    if (_moviePlayerType == 1) {
        if (_isAnimating) return;
        if (_blurMoviePlayer && !_blurMoviePlayer->isPlaying()) {
            unschedule(KN_SEL(InflationLayer::showBlurHint));
            scheduleOnce(KN_SEL(InflationLayer::showBlurHint), 1.5);
        }
        if (_blurMoviePlayer) _blurMoviePlayer->resetMoviePlayerViewCenter(blurLiftCenter());
        return;
    }
    (void)touches;
    releaseInflatingSwipe();
    if (!_touchThresholdReached) {
        // Raising the flag first keeps commonTickTail from scheduling the hint as well; the four
        // seconds count from the lift.
        _blowHintVisible = true;
        unschedule(KN_SEL(InflationLayer::showInflationHint));
        scheduleOnce(KN_SEL(InflationLayer::showInflationHint), 4.0);
    }
}

// The limits are 40, 150, 200 and 300 points on phones and double that on the iPad, so a mark of
// 350 gives 45 on the iPad but completes the balloon on an iPod. The speed then loses 6 a tick: 45
// adds 39 + 33 + 27 + 21 + 15 + 9 + 3 = 147 to the counter in seven ticks before it sinks again.
void InflationLayer::releaseInflatingSwipe() {
    const std::int64_t l = _lastDeltaY;
    const std::int64_t k = DeviceHardware::isPad() ? 2 : 1;  // the pad's limits are twice the phones'
    const bool clipPlaying = _inflationMoviePlayer && _inflationMoviePlayer->isPlaying();
    if (l < 40 * k) {
        // Even a plain tap gives a small puff, but only when the clip is idle; while it plays, a
        // short touch leaves the speed alone.
        if (!clipPlaying) {
            _blowSpeed = 25;
            _blowOrSwipe = "swiped";
        }
    } else {
        if (l < 150 * k) {
            _blowSpeed = 35;
        } else if (l < 200 * k) {
            _blowSpeed = 45;
        } else if (l < 300 * k) {
            _blowSpeed = 60;
        } else {
            if (_blowLevelRecorder) _blowLevelRecorder->stopRecording();
            _blowSpeed = 500;
            _currentInflationFrame = kInflationDone;
        }
        _blowOrSwipe = "swiped";
    }
    _lastDeltaY = 0;
}

// A cancelled touch gives no speed and schedules no hint; it only puts the blur clip back where a
// lifted finger would leave it.
void InflationLayer::knTouchesCancelled(const platform::TouchSet&, platform::Event*) {
    if (_moviePlayerType == 1 && _blurMoviePlayer) _blurMoviePlayer->resetMoviePlayerViewCenter(blurLiftCenter());
}

// Animal changes.

void InflationLayer::fWaitToBringNextAnimal(double) {
    unschedule(KN_SEL(InflationLayer::fWaitToBringNextAnimal));
    bringNextAnimal(true);
}

void InflationLayer::fWaitToBringPrevAnimal(double) {
    unschedule(KN_SEL(InflationLayer::fWaitToBringPrevAnimal));
    bringNextAnimal(false);
}

// Shuts the input, slides the new balloon in and the old clip out, then lets swapAnimal load the
// new clip. Touches and recording stay off until replaceCurrentSprite runs.
void InflationLayer::bringNextAnimal(bool next) {
    setTouchEnabled(false);
    if (_blowLevelRecorder) _blowLevelRecorder->stopRecording();
    if (_inflationMoviePlayer) _inflationMoviePlayer->pause();
    _currentInflationFrame = 0;
    _blowSpeed = 0;
    if (next) {
        // The name is taken before the selection moves, because giveNextAnimalName counts from the
        // current index. In the other order the picture would be one animal ahead of the clip,
        // which swapAnimal names after the current animal.
        addNextAnimalAtPosition(balloonEnteringNext(), giveNextAnimalName());
        changeCurrentAnimalToNext();
    } else {
        addNextAnimalAtPosition(balloonEnteringPrevious(), givePreviousAnimalName());
        changeCurrentAnimalToPrevious();
    }
    _nextAnimal->runAction(
        KNSequence::actions(KNEaseExponentialInOut::actionWithAction(KNMoveTo::actionWithDuration(0.75, balloonRest())),
                            KNCallFunc::actionWithTarget(this, KN_SEL(InflationLayer::swapAnimal))));
    if (_inflationMoviePlayer && _inflationMoviePlayer->avPlayerView()) {
        platform::View* clipView = _inflationMoviePlayer->avPlayerView();
        const Point to = next ? clipBelow() : clipAbove();
        platform::ViewAnimation::animate({.duration = 1.8}, [clipView, to] { clipView->setCenter(to); });
    }
    playSound("swipedSound");
}

void InflationLayer::addNextAnimalAtPosition(const Point& position, const std::string& name) {
    clearNextAnimal();
    _nextAnimal = KNSprite::spriteWithFile(name + "Inflation001.png");
    if (!_nextAnimal) {
        platform::log("InflationLayer: no balloon picture for %s", name.c_str());
        // An empty node takes the place of a missing picture, so the slide still runs and the call
        // at its end still loads the clip.
        _nextAnimal = KNSprite::node();
    }
    _currentInflationFrame = 0;
    addChild(_nextAnimal.get());
    _nextAnimal->setPosition(position);
    _nextAnimal->setRotation(-90);
}

void InflationLayer::swapAnimal() {
    ++_swipeTimes;
    _shouldSendSwipeTimes = true;
    if (_inflationMoviePlayer)
        _inflationMoviePlayer->replaceCurrentItemWithName(inflationClipName(_animalsData->currentAnimal()->name()),
                                                          "mp4");
    _willSlideOnEnter = false;
}

// Wraps at the end: with 5 animals, index 4 leads to (4 + 1) % 5 = 0. The early return also avoids
// a remainder by zero on an empty list.
std::string InflationLayer::giveNextAnimalName() const {
    const AnimalList& animals = _animalsData->animals();
    if (animals.empty()) return {};
    const std::size_t i = static_cast<std::size_t>(_animalsData->currentAnimalIndex());
    return animals[(i + 1) % animals.size()]->name();
}

std::string InflationLayer::givePreviousAnimalName() const {
    const AnimalList& animals = _animalsData->animals();
    if (animals.empty()) return {};
    const std::size_t i = static_cast<std::size_t>(_animalsData->currentAnimalIndex());
    // The size is added before 1 is taken off because the index is unsigned and 0 - 1 would wrap
    // to a huge value. With 5 animals, index 0 gives (0 + 5 - 1) % 5 = 4.
    return animals[(i + animals.size() - 1) % animals.size()]->name();
}

void InflationLayer::changeCurrentAnimalToNext() { _animalsData->selectNextAnimal(); }

void InflationLayer::changeCurrentAnimalToPrevious() { _animalsData->selectLastAnimal(); }

void InflationLayer::clearNextAnimal() {
    if (!_nextAnimal) return;
    _nextAnimal->removeFromParentAndCleanup(true);
    _nextAnimal = nullptr;
}

// Full inflation.

void InflationLayer::inflationMoviePlayerPlayFinished(InflationMoviePlayer*) { checkToStartFullInflation(); }

// Ends the inflation: input ticks and hints stop, the completion sound is prepared and the blur
// player is loaded shortly after by updateInflation. The end of that sound, not of the clip, calls
// gotoBlurScene. Reports that arrive once the blur clips are in charge are ignored.
void InflationLayer::checkToStartFullInflation() {
    if (_moviePlayerType == 1) return;
    _touchThresholdReached = true;
    if (_blowLevelRecorder) _blowLevelRecorder->stopRecording();
    unschedule(isSwipingMode() ? KN_SEL(InflationLayer::senseScribbleAndUpdateAnimation)
                               : KN_SEL(InflationLayer::senseBlowLevelAndUpdateAnimation));
    unschedule(KN_SEL(InflationLayer::showInflationHint));
    hideInflationHint();
    if (Sound* complete = sound("inflationCompleteSound")) {
        complete->setDelegate(this);
        complete->setOnCompleteEvent(KN_SEL(InflationLayer::gotoBlurScene));
    }
    if (deviceSystemVersion() < 6.0) {
        // A repeating schedule that acts once, as updateInflation unschedules itself on its first
        // call.
        schedule(KN_SEL(InflationLayer::updateInflation));
        scheduleOnce(KN_SEL(InflationLayer::fPlayInflationCompleteSound), 0.05);
    } else {
        const double interval = DeviceHardware::isPad() ? double(1.0f / 30) : double(1.0f / 15);
        scheduleOnce(KN_SEL(InflationLayer::fPlayInflationCompleteSound), interval);
        schedule(KN_SEL(InflationLayer::updateInflation), interval);
    }
    trackInflation();
}

void InflationLayer::trackInflation() {
    track("Inflated", _animalsData->currentAnimal()->name(), 1);
    // The time it took, as a positive number of seconds.
    track("Inflate Time", std::nullopt, platform::Display::main().now() - _readyDate);
    // The last input to set _blowOrSwipe decides: a swipe followed by a blow counts as "Blown". An
    // unset value is reported as "Swiped".
    track(_blowOrSwipe == std::optional<std::string>("blown") ? "Blown" : "Swiped", std::nullopt, 1);
}

void InflationLayer::fPlayInflationCompleteSound(double) { playSound("inflationCompleteSound"); }

void InflationLayer::updateInflation(double) {
    unschedule(KN_SEL(InflationLayer::updateInflation));
    setTouchEnabled(false);
    // With the delegate gone, the old clip can no longer report its end to the layer while the
    // blur player is loading.
    if (_inflationMoviePlayer) _inflationMoviePlayer->setDelegate(nullptr);
    loadBlurMoviePlayer();
}

// Slides the clip itself to its rest position and starts listening when that half-second move is
// due to end. The inflation clock restarts at the beginning of the slide.
void InflationLayer::bringMoviePlayerToCenter() {
    _readyDate = platform::Display::main().now();
    if (_inflationMoviePlayer && _inflationMoviePlayer->avPlayerView()) {
        platform::View* clipView = _inflationMoviePlayer->avPlayerView();
        const Point to = clipRest();
        platform::ViewAnimation::animate({.duration = 0.5}, [clipView, to] { clipView->setCenter(to); });
    }
    playSound("swipedSound");
    scheduleOnce(KN_SEL(InflationLayer::fListenForBlow), 0.5);
}

void InflationLayer::loadInflationFrames(const std::string& name) {
    char texture[256];
    std::snprintf(texture, sizeof texture, "%s_inflate.pvr", name.c_str());
    if (KNTexture2D* t = KNTextureCache::sharedTextureCache()->addImage(texture)) t->setAntiAliasTexParameters();
    KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(name + "_inflate.plist");
}

// Acts on whichever player is in charge, the blur one from type 1 on. Only a playing clip is told
// to wait, but resume is called whether or not it had been.
void InflationLayer::updateMoviePlayerWhenAlarmShow(bool shown) {
    InflationMoviePlayer* player = _moviePlayerType == 1 ? _blurMoviePlayer.get() : _inflationMoviePlayer.get();
    if (!player) return;
    if (shown) {
        if (player->isPlaying()) player->wait();
    } else {
        player->resume();
    }
}

void InflationLayer::releaseInflationMoviePlayer() {
    // knTouchesBegan calls this on each touch of the blur stages, so calls after the first must do
    // nothing.
    if (!_inflationMoviePlayer) return;
    _inflationMoviePlayer->setDelegate(nullptr);
    _inflationMoviePlayer = nullptr;
    // A balloon picture still here stood in for a clip that could not show;
    // it goes with the clip, not over the blur stages.
    clearNextAnimal();
}
