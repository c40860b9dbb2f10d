/*
 * Animates a scene change by drawing one scene once into a render texture and showing that
 * snapshot through a progress timer. onEnter drives it: setupTransition picks the scene and the
 * percentage range, progressTimerNodeWithRenderTexture supplies the timer, and the end of the
 * progress action calls finish. By default the outgoing scene's snapshot runs from 100 down to 0;
 * the InOut kind runs the incoming scene's from 0 up to 100.
 */
#include "knot2d/KNTransitionProgress.h"

#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionProgressTimer.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNProgressTimer.h"
#include "knot2d/KNRenderTexture.h"
#include "knot2d/KNSprite.h"
#include "knot2d/knMacros.h"

using platform::Point;
using platform::Size;

namespace {

// Radial timers read only reverse, bars only midpoint and barChangeRate. The percentage should
// equal the _from of the transition, so that the first frame does not jump.
struct TimerShape {
    KNProgressTimerType type;
    bool reverse;
    Point midpoint;
    Point barChangeRate;
    float percentage;
};

// The timer over the window with the texture's sprite, set up in the order
// that builds its geometry once: flip, type, direction or bar, percentage.
KNProgressTimer* timerWith(KNRenderTexture* texture, const TimerShape& shape) {
    KNProgressTimer* node = KNProgressTimer::progressWithSprite(texture->sprite());
    if (!node) return nullptr;
    node->sprite()->setFlipY(true);
    node->setType(shape.type);
    if (shape.type == kKNProgressTimerTypeRadial) {
        node->setReverseDirection(shape.reverse);
    } else {
        node->setMidpoint(shape.midpoint);
        node->setBarChangeRate(shape.barChangeRate);
    }
    node->setPercentage(shape.percentage);
    const Size s = KNDirector::sharedDirector()->winSize();
    node->setPosition({s.width / 2, s.height / 2});
    node->setAnchorPoint({0.5, 0.5});
    return node;
}

}  // namespace

void KNTransitionProgress::sceneOrder() { _inSceneOnTop = false; }

void KNTransitionProgress::setupTransition() {
    _sceneToBeModified = _outScene.get();
    _from = 100;
    _to = 0;
}

// Where asserts do not stop the program, the null makes onEnter hand over without animation.
KNProgressTimer* KNTransitionProgress::progressTimerNodeWithRenderTexture(KNRenderTexture*) {
    KNAssert(false, "override me - abstract class");
    return nullptr;
}

void KNTransitionProgress::onEnter() {
    KNTransitionScene::onEnter();
    // The handover is already scheduled here, so no snapshot or timer may follow.
    if (handedOverWithoutAnimation()) return;
    setupTransition();
    const Size s = KNDirector::sharedDirector()->winSize();
    KNRenderTexture* texture = s.width >= 1 && s.height >= 1 ? KNRenderTexture::renderTextureWithWidth(
                                                                   std::int32_t(s.width), std::int32_t(s.height))
                                                             : nullptr;
    KNProgressTimer* node = nullptr;
    if (texture) {
        texture->sprite()->setAnchorPoint({0.5, 0.5});
        texture->setPosition({s.width / 2, s.height / 2});
        texture->setAnchorPoint({0.5, 0.5});
        texture->clear(0, 0, 0, 1);
        texture->begin();
        _sceneToBeModified->visit();
        texture->end();
        // Hidden only after its visit, or the snapshot would be empty. The live incoming scene
        // then shows wherever the timer uncovers it. An incoming snapshot skips this: the live
        // outgoing scene stays visible, drawn over the incoming one, until finish.
        if (_sceneToBeModified == _outScene.get()) hideOutShowIn();
        node = progressTimerNodeWithRenderTexture(texture);
    }
    if (!node) {
        // No snapshot: hand over without the animation.
        hideOutShowIn();
        finish();
        return;
    }
    node->runAction(KNSequence::actions(KNProgressFromTo::actionWithDuration(_duration, _from, _to), callFinish()));
    addChild(node, 2, kKNSceneRadial);
}

void KNTransitionProgress::onExit() {
    // The progress action was run on the timer itself, not through animate, so the base's
    // takeAnimationOff would not find it; it has to go with the timer.
    removeChildByTag(kKNSceneRadial, true);
    KNTransitionScene::onExit();
}

KNProgressTimer* KNTransitionProgressRadialCCW::progressTimerNodeWithRenderTexture(KNRenderTexture* texture) {
    return timerWith(texture, {kKNProgressTimerTypeRadial, false, {}, {}, 100});
}

KNProgressTimer* KNTransitionProgressRadialCW::progressTimerNodeWithRenderTexture(KNRenderTexture* texture) {
    return timerWith(texture, {kKNProgressTimerTypeRadial, true, {}, {}, 100});
}

// A rate of {1, 0} changes the bar in width only, leaving its height full.
KNProgressTimer* KNTransitionProgressHorizontal::progressTimerNodeWithRenderTexture(KNRenderTexture* texture) {
    return timerWith(texture, {kKNProgressTimerTypeBar, false, {1, 0}, {1, 0}, 100});
}

KNProgressTimer* KNTransitionProgressVertical::progressTimerNodeWithRenderTexture(KNRenderTexture* texture) {
    return timerWith(texture, {kKNProgressTimerTypeBar, false, {0, 0}, {0, 1}, 100});
}

void KNTransitionProgressInOut::sceneOrder() { _inSceneOnTop = false; }

// The live incoming scene lies beneath the outgoing one, so it is seen at first only through its
// growing snapshot.
void KNTransitionProgressInOut::setupTransition() {
    _sceneToBeModified = _inScene.get();
    _from = 0;
    _to = 100;
}

// Changes on both axes about the centre, starting at 0 to match _from.
KNProgressTimer* KNTransitionProgressInOut::progressTimerNodeWithRenderTexture(KNRenderTexture* texture) {
    return timerWith(texture, {kKNProgressTimerTypeBar, false, {0.5, 0.5}, {1, 1}, 0});
}

// The same centred bar, but full at the start, for a range that begins at 100.
KNProgressTimer* KNTransitionProgressOutIn::progressTimerNodeWithRenderTexture(KNRenderTexture* texture) {
    return timerWith(texture, {kKNProgressTimerTypeBar, false, {0.5, 0.5}, {1, 1}, 100});
}
