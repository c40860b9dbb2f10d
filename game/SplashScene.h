// The first scene: background, title and logo, a balloon that floats in and
// drifts until the child taps it, and the parents section's lock bar above
// the GL view. Tapping the balloon pops it and hands over to the inflation
// scene.
//
//   auto* scene = new SplashScene;
//   if (scene->initWithFromXpromo(false)) director->runWithScene(scene);
//   scene->release();
#pragma once

#include "knot2d/KNScene.h"

class SplashScene : public KNScene {
public:
    bool initWithFromXpromo(bool fromXpromo);
};
