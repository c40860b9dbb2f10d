// The scene where each animal begins: a flat balloon slides in, the child
// blows it up (or swipes it up), then shakes or scribbles it through the
// four blur stages; at the end the moves-and-pop scene takes over. Its one
// layer is an InflationLayer (tag kInflationLayerTag).
//
//   auto* scene = new InflationScene;
//   if (scene->initWithFirstBalloonSlidingOnEnter(true, false)) director->replaceScene(scene);
//   scene->release();
#pragma once

#include "knot2d/KNScene.h"

class AnimalsData;

class InflationScene : public KNScene {
public:
    bool initWithFirstBalloonSlidingOnEnter(bool slide, bool playIntroMovie);
    // Pauses (shown) or resumes (not shown) the clip player that is active.
    void updateMoviePlayerWhenAlarmShow(bool shown);

protected:
    ~InflationScene() override;

private:
    AnimalsData* _animalsData = nullptr;  // not retained
};
