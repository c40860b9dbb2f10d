// The one layer of the inflation scene. A flat balloon slides in; the child
// blows into the microphone (phones) or swipes along the screen's long side
// (iPad, iPod touch) and the inflation clip plays forwards, stops, or runs
// back with a leaking sound until it has played to its end. A swipe along the
// short side brings the next or the previous animal's balloon. When the
// balloon is full the blur clips take over: the child shakes (phones, iPod
// touch) or scribbles (iPad) through four stages, and "balloonDone" hands
// over to the moves-and-pop scene. Small animated hints show what to do after
// a pause in which the child does nothing.
//
//   auto layer = platform::make<InflationLayer>([](InflationLayer& l) { return l.initWithFirstBalloonSliding(true); });
//   if (layer) scene->addChild(layer, 1, kInflationLayerTag);
//
// Scene coordinates are portrait (768 x 1024 on iPad, 320 x 480 or 320 x 568
// on phones): the GL view is turned a quarter turn, and the layer's sprites
// are turned back by -90 degrees. Points handed to the clip players are in
// their views' coordinates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "game/InflationMoviePlayer.h"
#include "game/Sound.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNAction.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNSprite.h"
#include "platform/foundation/Geometry.h"

class AnimalsData;
class Recorder;

inline constexpr std::int64_t kInflationLayerTag = 101;

class InflationLayer : public KNLayer, public InflationMoviePlayerDelegate {
public:
    // The counter value from which the inflation can no longer be undone.
    static constexpr std::int32_t kInflationDone = 100000;

    virtual bool initWithFirstBalloonSliding(bool slide);

    void onEnter() override;
    void onEnterTransitionDidFinish() override;
    void onExit() override;

    // Inflation.
    virtual void animationFirstAnimalAndInitMoviePlayer();
    virtual void loadMoviePlayer();
    virtual void listenForBlow();
    void senseBlowLevelAndUpdateAnimation(double elapsed);
    void senseScribbleAndUpdateAnimation(double elapsed);
    // One blowing tick with the meters' readings: the ambient mean and the
    // recorder's level.
    void blowTick(std::int64_t averageNoise, int level);
    virtual void changeInflationFrame();
    void playInflationInReverse(double elapsed);
    void fWaitToBringNextAnimal(double elapsed);
    void fWaitToBringPrevAnimal(double elapsed);
    virtual void bringNextAnimal(bool next);
    void addNextAnimalAtPosition(const platform::Point& position, const std::string& name);
    void swapAnimal();
    std::string giveNextAnimalName() const;
    std::string givePreviousAnimalName() const;
    void changeCurrentAnimalToNext();
    void changeCurrentAnimalToPrevious();
    void clearNextAnimal();
    void checkToStartFullInflation();
    void updateInflation(double elapsed);
    void bringMoviePlayerToCenter();
    void loadInflationFrames(const std::string& name);
    void updateMoviePlayerWhenAlarmShow(bool shown);

    void knTouchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void knTouchesMoved(const platform::TouchSet& touches, platform::Event* event) override;
    void knTouchesEnded(const platform::TouchSet& touches, platform::Event* event) override;
    void knTouchesCancelled(const platform::TouchSet& touches, platform::Event* event) override;

    // The clip players' reports.
    void replaceCurrentSprite() override;
    void inflationMoviePlayerPlayFinished(InflationMoviePlayer* player) override;
    void replaceInflationMoviePlayer() override;
    void blurMoviePlayerLoadMovieFile() override;
    void goToNextBlurStage() override;

    // Blur stages.
    void loadBlurMoviePlayer();
    void gotoBlurScene();
    void accelerometerDidAccelerate(platform::Accelerometer* accelerometer,
                                    const platform::Acceleration& acceleration) override;
    platform::Point checkXYBounds(const platform::Point& point) const;
    void playShakeSound();
    void stopShakeSound();
    void resetAnimating(double elapsed);
    void goToMovesPopScene();

    // Hints.
    void addInflationHintWithName(const std::string& frameName);
    void makeAnimationForInflationHints(const std::string& name, double delay);
    void showInflationHint(double elapsed);
    void hideInflationHint();
    void fSetBlowHintVisible();
    void playInflationHintSound();
    void addBlurHintWithName(const std::string& frameName);
    void makeAnimationForBlurHints(const std::string& name, double delay);
    void showBlurHint(double elapsed);
    void hideBlurHint();
    void playBlurHintSound(double elapsed);
    void fPlayDelayedBlurHintSound();
    void stopBlurHintSound();

    // The input mode and the device classes, asked afresh each time.
    static bool isIPod();
    static bool isTallScreen();
    static bool isSwipingMode() { return DeviceHardware::isPad() || isIPod(); }
    // A position by device: iPad, 4-inch phone, other phone.
    static platform::Point byDevice(platform::Point pad, platform::Point tall, platform::Point other);
    // The inflation clip's centre at rest, above and below the screen.
    static platform::Point clipRest();
    static platform::Point clipAbove();
    static platform::Point clipBelow();
    static std::string inflationClipName(const std::string& animal);

    // What the game reads (and the tests look at).
    std::int32_t currentInflationFrame() const { return _currentInflationFrame; }
    double blowSpeed() const { return _blowSpeed; }
    bool touchThresholdReached() const { return _touchThresholdReached; }
    const std::optional<std::string>& blowOrSwipe() const { return _blowOrSwipe; }
    std::uint64_t swipeTimes() const { return _swipeTimes; }
    bool shouldSendSwipeTimes() const { return _shouldSendSwipeTimes; }
    std::int32_t moviePlayerType() const { return _moviePlayerType; }
    std::int32_t blurStage() const { return _blurStage; }
    bool shakeToCreate() const { return _shakeToCreate; }
    bool isAnimating() const { return _isAnimating; }
    bool blowHintVisible() const { return _blowHintVisible; }
    InflationMoviePlayer* inflationMoviePlayer() const { return _inflationMoviePlayer.get(); }
    InflationMoviePlayer* blurMoviePlayer() const { return _blurMoviePlayer.get(); }
    KNSprite* nextAnimal() const { return _nextAnimal.get(); }
    KNSprite* inflationHint() const { return _inflationHint.get(); }
    KNSprite* blurHint() const { return _blurHint.get(); }
    Sound* sound(const std::string& key) const;
    // Seconds on the display clock when the current balloon became ready.
    double readyDate() const { return _readyDate; }

protected:
    ~InflationLayer() override;

    // What the two versions of the screen place differently.
    virtual platform::Point inflationHintPosition() const;
    virtual platform::Point blurHintPosition() const;
    // The events of a full inflation.
    virtual void trackInflation();
    // The speed an upward swipe leaves when the finger lifts, by how far it
    // went up (`_lastDeltaY`); the mark is then cleared.
    void releaseInflatingSwipe();
    // Moves the clip after a tick: forwards from frame `forwardFrom` on (true),
    // else paused, with `reverse` scheduled `reverseAfter` seconds later when
    // it was playing forwards.
    bool moveClipForFrame(std::int32_t forwardFrom, const platform::Selector& reverse, double reverseAfter);
    // Plays the clip backwards with the air leaking, unless it is fully
    // inflated.
    void runClipBackwards();
    // A finger on its way along the long side, `dy` points from where it
    // started: up sets the speed and the mark, back down lowers both.
    void moveInflatingSwipe(const platform::Point& point, std::int64_t dy);

    static void track(const std::string& category, const std::optional<std::string>& label,
                      std::optional<double> value);

    void loadSounds();
    void loadBlurSounds();
    void loadSoundList(const std::string& list);
    void playSound(const std::string& key);
    void stopSound(const std::string& key);
    void fPlaySwipedSound(double elapsed);
    void fListenForBlow(double elapsed);
    void fPlayInflationCompleteSound(double elapsed);
    void fPlayScribbleHintSound();
    void commonTickTail();
    void releaseInflationMoviePlayer();
    void enableBlurInput();
    platform::Point scenePoint(const platform::TouchSet& touches) const;
    platform::Point blurLiftCenter() const;
    KNRepeatForever* hintAction(const std::string& name, double delay, const platform::Selector& sound);
    void placeHint(KNSprite* hint, const platform::Point& position);

    AnimalsData* _animalsData = nullptr;  // not retained
    Recorder* _blowLevelRecorder = nullptr;
    double _blowSpeed = 1.0;
    std::int32_t _currentInflationFrame = 0;
    platform::Point _touchDown;
    std::int64_t _lastDeltaY = 0;
    bool _touchThresholdReached = false;
    bool _willSlideOnEnter = false;
    bool _canChangeAnimal = true;
    platform::Ref<KNSprite> _nextAnimal;
    std::map<std::string, platform::Ref<Sound>> _allSounds;
    platform::Ref<InflationMoviePlayer> _inflationMoviePlayer;
    std::int32_t _moviePlayerType = 0;
    std::optional<std::string> _blowOrSwipe;
    double _readyDate = 0;
    std::uint64_t _swipeTimes = 0;
    bool _shouldSendSwipeTimes = true;

    platform::Ref<InflationMoviePlayer> _blurMoviePlayer;
    std::int32_t _blurStage = 0;
    bool _shakeToCreate = false;
    bool _preLoadBlurMovie = false;
    bool _isAnimating = false;

    platform::Ref<KNSprite> _inflationHint;
    platform::Ref<KNSprite> _blurHint;
    platform::Ref<KNRepeatForever> _blowAction;
    platform::Ref<KNRepeatForever> _swipeAction;
    platform::Ref<KNRepeatForever> _shakeAction;
    platform::Ref<KNRepeatForever> _scribbleAction;
    bool _blowHintVisible = false;
};
