// The first scene: background, title and logo, a balloon that floats in and
// drifts until the child taps it, and the parents section's lock bar above
// the GL view. Tapping the balloon pops it and hands over to the inflation
// scene.
//
//   if (auto scene = platform::make<SplashScene>([](SplashScene& s) { return s.initWithFromXpromo(false); }))
//       director->runWithScene(scene);
//
// Timeline, in seconds of the director's clock:
//
//   0      entered: sprites, lock bar; phones fade their stripes in (0.5) and scroll them
//   0-3    the balloon flies in along a curve (no tap is taken yet)
//   3      it arrives: arrow and tap area on it; it drifts within a box
//   tap    library ended, lock bar gone, meter paused; pop sound at +0.05,
//          vibration at +0.1, fades (0.3), particles, balloon hidden
//   +0.85  (tablet) or +0.5 / +0.65 (phones, by the balloon's height)
//          the meter starts and the inflation scene replaces the splash
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game/SliderView.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNSprite.h"
#include "parents/ZOLKFeatureView.h"
#include "parents/ZOLKLockBar.h"
#include "parents/ZOLKParentsSectionLib.h"

class KNFileUtils;
class Sound;

class SplashScene : public KNScene {
public:
    // On phones, loads the sheet "splashFrames.plist" first.
    bool initWithFromXpromo(bool fromXpromo);

    // The files this screen reads on the current device profile that are
    // there but cannot be read, or lack what the screen takes from them,
    // each "name: why", as `files` (a lookup set up as the launch sets up the
    // shared one) finds them: on phones the sprite sheet, with the frames
    // the screen shows and its texture, and the stripes; on tablets the
    // pictures; and the property lists of the pop's particles with their
    // textures. A sheet or picture the screen cannot do without that is not
    // there at all counts too; one it stands in for does not. Pictures are
    // decoded whole; the stripes stay decoded for the screen.
    static std::vector<std::string> unreadableFiles(KNFileUtils& files);

protected:
    ~SplashScene() override;
};

class SplashLayer : public KNLayer,
                    public ZOLKLockBarDelegate,
                    public SliderViewDelegate,
                    public ZOLKParentsSectionDelegate {
public:
    static constexpr double kFlightDuration = 3.0;
    static constexpr double kPopSoundDelay = 0.05;
    static constexpr double kVibrateDelay = 0.1;
    static constexpr double kFadeDuration = 0.3;
    static constexpr double kPadHandOverDelay = 0.85;

    bool initWithFromXpromo(bool fromXpromo);

    void onEnter() override;
    void onEnterTransitionDidFinish() override;
    void onExit() override;
    void update(double dt) override;
    void knTouchesBegan(const platform::TouchSet& touches, platform::Event* event) override;

    void lockBarDidPressEnough(ZOLKLockBar* bar) override;
    bool implementsParentsSectionDidDismiss() const override { return true; }
    void parentsSectionDidDismiss() override {}

    // Steps of the screen.
    void loadSound();
    void setupAnimations();
    void setupBGAnimation();
    void showBGAnimation();
    void setupBalloonAnimation();
    void upFinish();
    void setBalloonSpeed();
    void moveBalloon();
    void moveBackground();
    void setupParentSection();
    void emitterTrigger();
    // How long the balloon's burst shows before the hand-over: 0.5 s when
    // the point's y lies strictly within 80 points of the scene's vertical
    // centre, else 0.65 s.
    static double checkBalloonPosition(const platform::Point& point);
    void fVibrate(double dt);
    void goToInflationScene(double dt);

    KNSprite* bgSprite() const { return _bgSprite; }
    KNSprite* titleSprite() const { return _titleSprite; }
    KNSprite* logoSprite() const { return _logoSprite; }
    KNSprite* stripeSprite1() const { return _stripeSprite1; }
    KNSprite* stripeSprite2() const { return _stripeSprite2; }
    KNSprite* balloonSprite() const { return _balloonSprite; }
    Sound* popSound() const { return _popSound.get(); }
    ZOLKLockBar* lockBar() const { return _lockBar.get(); }
    bool shouldMoveBalloon() const { return _shouldMoveBalloon; }
    double xSpeed() const { return _xSpeed; }
    double ySpeed() const { return _ySpeed; }
    void setSpeed(double x, double y) { _xSpeed = x, _ySpeed = y; }
    double xAcceleration() const { return _xAcceleration; }
    double yAcceleration() const { return _yAcceleration; }

protected:
    ~SplashLayer() override;

private:
    void playPopSound(double dt);
    // The distance the stripes leapfrog by.
    double stripeLength() const;

    // Children of the layer (its children array holds them).
    KNSprite* _bgSprite = nullptr;
    KNSprite* _titleSprite = nullptr;
    KNSprite* _logoSprite = nullptr;
    KNSprite* _stripeSprite1 = nullptr;
    KNSprite* _stripeSprite2 = nullptr;
    KNSprite* _balloonSprite = nullptr;
    platform::Ref<Sound> _popSound;
    platform::Ref<Sound> _slideDownSound;
    bool _shouldMoveBalloon = false;
    double _xSpeed = 0, _ySpeed = 0;
    double _xAcceleration = 0, _yAcceleration = 0;
    bool _fromXpromo = false;
    platform::Ref<ZOLKLockBar> _lockBar;
};
