// Progress transitions: one scene is captured once into a render texture and
// shown through a progress timer over the window, whose percentage runs from
// one end to the other: the outgoing scene's snapshot is eaten away radially,
// from one side or from the edges in; the in-out kind grows the incoming
// scene's snapshot from the centre out.
//
//   director->replaceScene(KNTransitionProgressRadialCW::transitionWithDuration(1, next));
#pragma once

#include "knot2d/KNTransitions.h"

class KNProgressTimer;
class KNRenderTexture;

// The tag of the timer node while the transition runs.
inline constexpr std::int64_t kKNSceneRadial = 0xC001;

class KNTransitionProgress : public KNTransitionOf<KNTransitionProgress, KNTransitionScene> {
public:
    void sceneOrder() override;
    void onEnter() override;
    void onExit() override;
    // The timer that shows the snapshot; asserts "override me - abstract
    // class" on this base.
    virtual KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture);

protected:
    // Which scene is captured and the percentages to run between.
    virtual void setupTransition();

    float _to = 0;
    float _from = 0;
    KNScene* _sceneToBeModified = nullptr;  // one of the two scenes, retained by the base
};

class KNTransitionProgressRadialCCW : public KNTransitionOf<KNTransitionProgressRadialCCW, KNTransitionProgress> {
public:
    KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture) override;
};

class KNTransitionProgressRadialCW : public KNTransitionOf<KNTransitionProgressRadialCW, KNTransitionProgress> {
public:
    KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture) override;
};

class KNTransitionProgressHorizontal : public KNTransitionOf<KNTransitionProgressHorizontal, KNTransitionProgress> {
public:
    KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture) override;
};

class KNTransitionProgressVertical : public KNTransitionOf<KNTransitionProgressVertical, KNTransitionProgress> {
public:
    KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture) override;
};

class KNTransitionProgressInOut : public KNTransitionOf<KNTransitionProgressInOut, KNTransitionProgress> {
public:
    void sceneOrder() override;
    KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture) override;

protected:
    void setupTransition() override;
};

class KNTransitionProgressOutIn : public KNTransitionOf<KNTransitionProgressOutIn, KNTransitionProgress> {
public:
    KNProgressTimer* progressTimerNodeWithRenderTexture(KNRenderTexture* texture) override;
};
