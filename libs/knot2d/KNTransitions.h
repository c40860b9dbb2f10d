// The animated scene transitions. Each sets the two scenes up in onEnter,
// runs engine or grid actions on them (or on itself) and ends its sequence
// with a call of `finish`, which hands over to the incoming scene.
//
//   director->replaceScene(KNTransitionSlideInR::transitionWithDuration(0.4, next));
//   director->replaceScene(KNTransitionFlipX::transitionWithDuration(0.6, next,
//                                                                   kKNTransitionOrientationRightOver));
#pragma once

#include <cstdint>

#include "knot2d/KNTransition.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Geometry.h"

class KNGridAction;

// The class operations of a transition class.
template <class T, class Base>
class KNTransitionOf : public Base {
public:
    static T* transitionWithDuration(double duration, KNScene* scene) {
        return platform::makeAutoreleased<T>([&](T& t) { return t.initWithDuration(duration, scene); });
    }

protected:
    ~KNTransitionOf() override = default;
};

template <class T>
class KNTransitionOrientedOf : public KNTransitionSceneOriented {
public:
    static T* transitionWithDuration(double duration, KNScene* scene, std::int32_t orientation) {
        return platform::makeAutoreleased<T>([&](T& t) { return t.initWithDuration(duration, scene, orientation); });
    }

protected:
    ~KNTransitionOrientedOf() override = default;
};

// The incoming scene shrinks to nothing and spins in reverse back to full size.
class KNTransitionRotoZoom : public KNTransitionOf<KNTransitionRotoZoom, KNTransitionScene> {
public:
    void onEnter() override;
};

// The outgoing scene shrinks and jumps away; the incoming one jumps in.
class KNTransitionJumpZoom : public KNTransitionOf<KNTransitionJumpZoom, KNTransitionScene> {
public:
    void onEnter() override;
};

// The incoming scene moves in from the left over the outgoing one.
class KNTransitionMoveInL : public KNTransitionOf<KNTransitionMoveInL, KNTransitionScene>,
                            public KNTransitionEaseScene {
public:
    void onEnter() override;
    virtual void initScenes();
    virtual KNActionInterval* action();
    KNActionInterval* easeActionWithAction(KNActionInterval* action) override;
};

class KNTransitionMoveInR : public KNTransitionOf<KNTransitionMoveInR, KNTransitionMoveInL> {
public:
    void initScenes() override;
};

class KNTransitionMoveInT : public KNTransitionOf<KNTransitionMoveInT, KNTransitionMoveInL> {
public:
    void initScenes() override;
};

class KNTransitionMoveInB : public KNTransitionOf<KNTransitionMoveInB, KNTransitionMoveInL> {
public:
    void initScenes() override;
};

// Both scenes slide together, the incoming one from the left.
class KNTransitionSlideInL : public KNTransitionOf<KNTransitionSlideInL, KNTransitionScene>,
                             public KNTransitionEaseScene {
public:
    void onEnter() override;
    void sceneOrder() override;
    virtual void initScenes();
    virtual KNActionInterval* action();
    KNActionInterval* easeActionWithAction(KNActionInterval* action) override;
};

class KNTransitionSlideInR : public KNTransitionOf<KNTransitionSlideInR, KNTransitionSlideInL> {
public:
    void sceneOrder() override;
    void initScenes() override;
    KNActionInterval* action() override;
};

class KNTransitionSlideInT : public KNTransitionOf<KNTransitionSlideInT, KNTransitionSlideInL> {
public:
    void sceneOrder() override;
    void initScenes() override;
    KNActionInterval* action() override;
};

class KNTransitionSlideInB : public KNTransitionOf<KNTransitionSlideInB, KNTransitionSlideInL> {
public:
    void sceneOrder() override;
    void initScenes() override;
    KNActionInterval* action() override;
};

// The outgoing scene shrinks away while the incoming one grows.
class KNTransitionShrinkGrow : public KNTransitionOf<KNTransitionShrinkGrow, KNTransitionScene>,
                               public KNTransitionEaseScene {
public:
    void onEnter() override;
    KNActionInterval* easeActionWithAction(KNActionInterval* action) override;
};

// The scenes turn over like a card, about the vertical axis, the horizontal
// axis or a diagonal. With the right-over (or down-over) orientation the turn
// is positive.
class KNTransitionFlipX : public KNTransitionOrientedOf<KNTransitionFlipX> {
public:
    void onEnter() override;
};

class KNTransitionFlipY : public KNTransitionOrientedOf<KNTransitionFlipY> {
public:
    void onEnter() override;
};

class KNTransitionFlipAngular : public KNTransitionOrientedOf<KNTransitionFlipAngular> {
public:
    void onEnter() override;
};

// The same turns, the scenes shrinking to half size at the middle.
class KNTransitionZoomFlipX : public KNTransitionOrientedOf<KNTransitionZoomFlipX> {
public:
    void onEnter() override;
};

class KNTransitionZoomFlipY : public KNTransitionOrientedOf<KNTransitionZoomFlipY> {
public:
    void onEnter() override;
};

class KNTransitionZoomFlipAngular : public KNTransitionOrientedOf<KNTransitionZoomFlipAngular> {
public:
    void onEnter() override;
};

// Through a colour (black by default) that fades in and out.
class KNTransitionFade : public KNTransitionScene {
public:
    static KNTransitionFade* transitionWithDuration(double duration, KNScene* scene);
    static KNTransitionFade* transitionWithDuration(double duration, KNScene* scene, const knColor3B& color);
    bool initWithDuration(double duration, KNScene* scene);
    bool initWithDuration(double duration, KNScene* scene, const knColor3B& color);
    void onEnter() override;
    void onExit() override;

    knColor4B color() const { return _color; }

protected:
    ~KNTransitionFade() override = default;

private:
    knColor4B _color{0, 0, 0, 0};
};

// Snapshots of both scenes, the outgoing one fading out over the incoming one.
class KNTransitionCrossFade : public KNTransitionOf<KNTransitionCrossFade, KNTransitionScene> {
public:
    void onEnter() override;
    void onExit() override;
    void draw() override;
};

// The outgoing scene's tiles switch off in random order.
class KNTransitionTurnOffTiles : public KNTransitionOf<KNTransitionTurnOffTiles, KNTransitionScene>,
                                 public KNTransitionEaseScene {
public:
    void onEnter() override;
    void sceneOrder() override;
    KNActionInterval* easeActionWithAction(KNActionInterval* action) override;
};

// The picture splits into columns that slide out, then back in with the
// incoming scene.
class KNTransitionSplitCols : public KNTransitionOf<KNTransitionSplitCols, KNTransitionScene>,
                              public KNTransitionEaseScene {
public:
    void onEnter() override;
    virtual KNActionInterval* action();
    KNActionInterval* easeActionWithAction(KNActionInterval* action) override;
};

class KNTransitionSplitRows : public KNTransitionOf<KNTransitionSplitRows, KNTransitionSplitCols> {
public:
    KNActionInterval* action() override;
};

// The outgoing scene's tiles shrink away in a sweep towards the top-right.
class KNTransitionFadeTR : public KNTransitionOf<KNTransitionFadeTR, KNTransitionScene>, public KNTransitionEaseScene {
public:
    void onEnter() override;
    void sceneOrder() override;
    virtual KNActionInterval* actionWithSize(const platform::Size& size);
    KNActionInterval* easeActionWithAction(KNActionInterval* action) override;
};

class KNTransitionFadeBL : public KNTransitionOf<KNTransitionFadeBL, KNTransitionFadeTR> {
public:
    KNActionInterval* actionWithSize(const platform::Size& size) override;
};

class KNTransitionFadeUp : public KNTransitionOf<KNTransitionFadeUp, KNTransitionFadeTR> {
public:
    KNActionInterval* actionWithSize(const platform::Size& size) override;
};

class KNTransitionFadeDown : public KNTransitionOf<KNTransitionFadeDown, KNTransitionFadeTR> {
public:
    KNActionInterval* actionWithSize(const platform::Size& size) override;
};

// A page curling away from the bottom-right corner (or back in, backwards).
class KNTransitionPageTurn : public KNTransitionScene {
public:
    static KNTransitionPageTurn* transitionWithDuration(double duration, KNScene* scene, bool backwards);
    bool initWithDuration(double duration, KNScene* scene, bool backwards);
    void sceneOrder() override;
    void onEnter() override;
    KNActionInterval* actionWithSize(const platform::Size& size);

protected:
    ~KNTransitionPageTurn() override = default;

private:
    bool _back = false;
};

// Tags of the layers that transitions add to themselves.
inline constexpr std::int64_t kSceneFade = 0xFADEFADE;
