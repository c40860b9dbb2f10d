// KNTransitionScene: the base of the scene transitions, a temporary scene
// that the director runs between an outgoing and an incoming scene. The
// director recognises the class at a scene switch and leaves the enter and
// exit messages of the two scenes to the transition. While a transition
// runs, no touches are delivered: its onEnter switches delivery off and its
// onExit switches it back on.
#pragma once

#include "knot2d/KNScene.h"

class KNTransitionScene : public KNScene {
public:
    static KNTransitionScene* node();

    // The node's onEnter, then touch delivery off.
    void onEnter() override;
    // The node's onExit, then touch delivery on.
    void onExit() override;

protected:
    ~KNTransitionScene() override = default;
};
