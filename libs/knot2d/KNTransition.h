// KNTransitionScene: the base of the scene transitions, a temporary scene
// that the director runs between an outgoing and an incoming scene.
//
//   director->replaceScene(KNTransitionFade::transitionWithDuration(0.5, next));
//
// The outgoing scene is the director's running scene when the transition is
// made. A transition stands between two scenes, never between transitions:
// made while another transition runs, it starts from the scene that one
// leads to (the director then finishes that one at once), and given a
// transition as its incoming scene, it leads where that one leads (which
// then never runs). The transition draws both scenes itself (in the order
// `sceneOrder` chose), and the director leaves the enter and exit messages
// of the two scenes to it. While it runs, no touches are delivered. When its
// animation ends, `finish` puts both scenes back to a neutral state and, on
// the next scheduler tick, the transition asks the director to replace it
// with the incoming scene. The director cleans up the outgoing scene once it
// no longer holds it (a pushed transition leaves it in the stack for a pop).
// A transition made before any scene runs, or whose outgoing scene no longer
// runs when it starts, animates its incoming scene over an empty stand-in
// scene. A transition that the director leaves for another scene before its
// handover takes its incoming scene out with it, unless the director runs
// that scene next (or the next transition starts from it). In a window
// without area (the director ended, or has no view) the kinds that draw
// through a render texture or a grid hand over at once, without drawing.
#pragma once

#include <cstdint>
#include <vector>

#include "knot2d/KNScene.h"

class KNFiniteTimeAction;
class KNActionInterval;

class KNTransitionScene : public KNScene {
public:
    // A transition with no scenes: it only switches touch delivery.
    static KNTransitionScene* node();
    static KNTransitionScene* transitionWithDuration(double duration, KNScene* scene);
    // Asserts a scene ("Argument scene must be non-nil") other than the
    // running one ("Incoming scene must be different from the outgoing scene").
    bool initWithDuration(double duration, KNScene* scene);

    // The incoming scene on top; subclasses change it.
    virtual void sceneOrder();
    // Both scenes, in the order of `inSceneOnTop`.
    void draw() override;
    // The node's enter, touch delivery off, the outgoing scene's exit starts,
    // the incoming scene enters.
    void onEnter() override;
    // The node's exit, touch delivery on, the outgoing scene exits, the
    // incoming scene's entry finishes. When the incoming scene does not stay
    // (see leaveFor) it exits instead, and both scenes are put back without
    // the animations.
    void onExit() override;
    // The node's cleanup, then the stand-in's (the director cleans up the
    // real outgoing scene).
    void cleanup() override;
    // Told by the director before the exit that leaves this transition for
    // `next` (null: nothing runs next): the incoming scene stays when it is
    // `next` or the transition `next` starts from it (the animation then
    // ends at once, see finishNow), and leaves otherwise, even after the
    // handover.
    void leaveFor(KNScene* next);

    // The animation is over: what is left of it stopped, both scenes
    // neutral (the outgoing one hidden), the handover on the next tick.
    void finish();
    // The incoming scene shown, the outgoing one hidden.
    void hideOutShowIn();
    // The handover, run once from the scheduler.
    void setNewScene(double dt);
    // Ends the animation at once, for a transition that the director runs
    // next from this one's incoming scene on: the animation is taken off both
    // scenes, which are put back, and the exit that follows is a handover
    // (the incoming scene stays, its entry finishes).
    void finishNow();

    KNScene* inScene() const { return _inScene.get(); }
    KNScene* outScene() const { return _outScene.get(); }
    double duration() const { return _duration; }
    bool isInSceneOnTop() const { return _inSceneOnTop; }
    // Whether the transition has asked the director for its incoming scene.
    bool handedOver() const { return _handedOver; }

protected:
    ~KNTransitionScene() override = default;
    // A call of `finish` (or another member) on this transition, for the
    // subclasses' action sequences.
    KNFiniteTimeAction* callFinish();
    KNFiniteTimeAction* callHideOutShowIn();
    // Runs an action of the animation on one of the two scenes, marked so
    // that it can be taken off again without the scene's own actions.
    void animate(KNScene* scene, KNAction* action);
    // For the onEnter of the kinds that draw into a render texture or a
    // grid of the window's size, after the base's: in a window without area
    // there is nothing to draw into, so the incoming scene is shown and the
    // handover comes on the next tick. Says whether it did so.
    bool handedOverWithoutAnimation();

    platform::Ref<KNScene> _inScene;
    platform::Ref<KNScene> _outScene;
    double _duration = 0;
    bool _inSceneOnTop = true;
    bool _handedOver = false;
    bool _inSceneStays = false;      // at the exit: the incoming scene's entry finishes
    bool _outSceneStandsIn = false;  // the outgoing scene is an empty stand-in
    // The actions `animate` ran on the scenes, until `finish` (observed: the
    // action manager owns them, and their calls of `finish` own this).
    std::vector<platform::WeakRef<KNAction>> _animations;

private:
    // The animation's actions and grids off both scenes, which are put back
    // at the origin, visible.
    void takeAnimationOff();
};

// The directions of the oriented (flip) transitions.
enum KNTransitionOrientation : std::int32_t {
    kKNTransitionOrientationLeftOver = 0,
    kKNTransitionOrientationRightOver = 1,
    kKNTransitionOrientationUpOver = 0,
    kKNTransitionOrientationDownOver = 1,
};

class KNTransitionSceneOriented : public KNTransitionScene {
public:
    static KNTransitionSceneOriented* transitionWithDuration(double duration, KNScene* scene, std::int32_t orientation);
    bool initWithDuration(double duration, KNScene* scene, std::int32_t orientation);

    std::int32_t orientation() const { return _orientation; }

protected:
    ~KNTransitionSceneOriented() override = default;
    // The card turn of the flip transitions, about the axis given by the
    // angles; `positive` turns by +90 degrees a half, `zoom` shrinks both
    // scenes to half size at the middle.
    void flip(float inAngleX, float outAngleX, bool positive, bool zoom);

    std::int32_t _orientation = 0;
};

// Transitions that wrap their main action in an easing.
class KNTransitionEaseScene {
public:
    virtual KNActionInterval* easeActionWithAction(KNActionInterval* action) = 0;

protected:
    ~KNTransitionEaseScene() = default;
};
