// The balloon-babies version of the inflation screen. The child blows (phones)
// or swipes upwards (iPad, iPod touch) to inflate the current animal's
// balloon, played as a clip under the GL view, then shakes or scribbles
// through the four blur clips into the moves-and-pop scene, as on the game's
// own inflation screen. What differs is the row of balloon pictures: every
// animal has a picture in a BalloonSprite, and the previous, current and next
// ones follow the finger sideways; a swipe past a threshold brings the
// neighbour in, a shorter one snaps back.
//
//   auto layer = platform::make<InflationBabiesLayer>(
//       [](InflationBabiesLayer& l) { return l.initWithFirstBalloonSliding(false); });
//   if (layer) scene->addChild(layer);
//
// Nothing in the game shows this screen; a scene that wants it adds the layer.
// The blur stages, the hints' pictures and sounds, the ticks and the full
// inflation are the game screen's (InflationLayer); this class replaces the
// balloon row, the touch rules and the clip's back-and-forth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game/InflationLayer.h"
#include "game/extras/ClippingNode.h"

class InflationBabiesLayer : public InflationLayer {
public:
    bool initWithFirstBalloonSliding(bool slide) override;

    void onEnterTransitionDidFinish() override;
    void onExit() override;

    // The balloon row.
    void resetBalloons();
    void reloadBalloons();
    void autoBringNextAnimal();
    void delayForTouch();
    void bringNextAnimal(bool next) override;

    void animationFirstAnimalAndInitMoviePlayer() override;
    void listenForBlow() override;
    void replaceCurrentSprite() override;
    void loadMoviePlayer() override;
    void changeInflationFrame() override;
    void playInflationReverse(double elapsed);
    void playReverseEnded();
    void blurMoviePlayerLoadMovieFile() override;

    void knTouchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void knTouchesMoved(const platform::TouchSet& touches, platform::Event* event) override;
    void knTouchesEnded(const platform::TouchSet& touches, platform::Event* event) override;

    // How long the row slides when a sideways swipe of `dx` points ends: back
    // into place for a short one, on to the neighbour for a long one.
    static double swipeSlideDuration(double dx);
    // The picture every animal shows in the row.
    static std::string balloonPictureFile(const std::string& animal);

    // What the tests look at.
    const std::vector<platform::Ref<BalloonSprite>>& balloons() const { return _balloons; }
    BalloonSprite* bgH() const { return _bgH; }
    BalloonSprite* bgM() const { return _bgM; }
    BalloonSprite* bgL() const { return _bgL; }
    bool canTouch() const { return _canTouch; }
    bool isInflationing() const { return _isInflationing; }
    bool isSwipingAnimal() const { return _isSwipingAnimal; }
    std::int64_t lastDeltaY() const { return _lastDeltaY; }

protected:
    ~InflationBabiesLayer() override;

    platform::Point inflationHintPosition() const override;
    platform::Point blurHintPosition() const override;
    void trackInflation() override;

private:
    void buildBalloons();
    BalloonSprite* balloonAt(int index) const;
    void placeCurrentBalloonAtCentre();
    // Slides `incoming` to the centre and the current picture off to `out`.
    void slideAnimal(BalloonSprite* incoming, const platform::Point& out, double duration, bool thenTouch);
    // Input off, the balloon flat and the current animal's clip asked for.
    void stopForNewClip();
    void inflationEnded();
    void animalSwipeEnded(const platform::Point& point);

    // Pictures in the animal list's order; the three named ones point into it.
    std::vector<platform::Ref<BalloonSprite>> _balloons;
    BalloonSprite* _bgH = nullptr;
    BalloonSprite* _bgM = nullptr;
    BalloonSprite* _bgL = nullptr;
    platform::Point _touchStartPoint;
    bool _isInflationing = false;
    bool _isSwipingAnimal = false;
    bool _canTouch = true;
    // The inflation clip in place and ready (replaceCurrentSprite), until a
    // new one is asked for.
    bool _clipReady = false;
};
