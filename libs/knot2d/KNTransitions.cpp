/*
 * Plays the animations that lead from an outgoing scene to an incoming one. An onEnter here first
 * runs the base's onEnter, then puts `_inScene` and `_outScene` in their starting pose and starts
 * actions timed from `_duration`. One sequence per transition carries callFinish near its end, so
 * the hand-over is triggered from a single place. Small virtual hooks such as initScenes, action,
 * actionWithSize and sceneOrder let a variant change direction or stacking without repeating
 * onEnter. The cross-fade and grid kinds return early when handedOverWithoutAnimation answers
 * true, and the grid kinds run KNStopGrid after the finish.
 */
#include "knot2d/KNTransitions.h"

#include "knot2d/KNActionCamera.h"
#include "knot2d/KNActionEase.h"
#include "knot2d/KNActionGrid3D.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionTiledGrid.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNRenderTexture.h"
#include "knot2d/KNSprite.h"

using platform::Point;
using platform::Size;

namespace {

Size winSize() { return KNDirector::sharedDirector()->winSize(); }

// The one ease-out, at rate 2, that the move, slide and shrink-grow hooks share; a change here
// alters all three families.
KNActionInterval* easeOut(KNActionInterval* action) { return KNEaseOut::actionWithAction(action, 2.0f); }

// The columns of the tile transitions' grid: 12 rows, square-ish cells.
Size tileGrid() {
    const Size s = winSize();
    // Written as a negation, the test also catches a NaN size. The fallback is a single column,
    // and the division below never meets a zero height.
    if (!(s.width >= 1 && s.height >= 1)) return Size{1, 12};
    // The column count follows the window's aspect and drops any fraction: 480 by 320 gives 12 *
    // 1.5 = 18 columns beside the 12 rows.
    const auto gx = static_cast<std::int32_t>(12 * float(s.width / s.height));
    return Size{double(gx), 12};
}

// Callers vary only the start angle, the sweep and the tilt; the constant arguments are the same
// for every flip.
KNActionInterval* orbit(double t, float angleZ, float deltaZ, float angleX) {
    return KNOrbitCamera::actionWithDuration(float(t), 1, 0, angleZ, deltaZ, angleX, 0);
}

}  // namespace

// The outgoing scene turns away edge-on in the first half and hides, the
// incoming scene shows and turns in from edge-on in the second half; with
// `zoom` both shrink to half size at the middle.
void KNTransitionSceneOriented::flip(float inAngleX, float outAngleX, bool positive, bool zoom) {
    const double d = _duration;
    // The incoming scene must end square to the viewer, so start and sweep add up to a full turn
    // or to nothing: 270 + 90 = 360, or 90 - 90 = 0. The outgoing scene starts at 0 and uses the
    // same sweep, ending edge-on at 90 or -90.
    const float inAngleZ = positive ? 270 : 90;
    const float dz = positive ? 90 : -90;
    // Hidden until its own half begins; the KNShow in either branch brings it back after the delay
    // of d / 2.
    _inScene->setVisible(false);
    KNFiniteTimeAction* inA;
    KNFiniteTimeAction* outA;
    if (zoom) {
        // KNShow sits inside the spawn here, so the scene appears as the turn and the growth
        // start. For a duration of 0.6 that is at 0.3, and callFinish follows at 0.6.
        inA = KNSequence::actions(KNDelayTime::actionWithDuration(d / 2),
                                  KNSpawn::actions(orbit(d / 2, inAngleZ, dz, inAngleX),
                                                   KNScaleTo::actionWithDuration(d / 2, 1.0f), KNShow::action()),
                                  callFinish());
        // The closing delay pads this track to the full duration, the same length as the incoming
        // one, which alone carries callFinish.
        outA = KNSequence::actions(
            KNSpawn::actions(orbit(d / 2, 0, dz, outAngleX), KNScaleTo::actionWithDuration(d / 2, 0.5f)),
            KNHide::action(), KNDelayTime::actionWithDuration(d / 2));
        // KNScaleTo runs to 1.0 from the scale the scene has at that moment, so the half size has
        // to be set beforehand for the growth to be seen.
        _inScene->setScale(0.5f);
    } else {
        inA = KNSequence::actions(KNDelayTime::actionWithDuration(d / 2), KNShow::action(),
                                  orbit(d / 2, inAngleZ, dz, inAngleX), callFinish());
        outA = KNSequence::actions(orbit(d / 2, 0, dz, outAngleX), KNHide::action(),
                                   KNDelayTime::actionWithDuration(d / 2));
    }
    animate(_inScene.get(), inA);
    animate(_outScene.get(), outA);
}

// --- Roto-zoom, jump-zoom --------------------------------------------------------------

void KNTransitionRotoZoom::onEnter() {
    KNTransitionScene::onEnter();
    // The incoming scene plays the reversed action, which multiplies its scale by 1000, so it must
    // start at 0.001 to arrive at 1. Changing one of the two factors means changing the other.
    _inScene->setScale(0.001f);
    _outScene->setScale(1.0f);
    _inScene->setAnchorPoint({0.5, 0.5});
    _outScene->setAnchorPoint({0.5, 0.5});
    // Shrink and two full turns (720 degrees) fill the first half, a delay the second. Reversed,
    // the delay comes first, so the incoming scene waits while the outgoing one spins away and
    // then unwinds.
    auto* rotoZoom = static_cast<KNActionInterval*>(
        KNSequence::actions(KNSpawn::actions(KNScaleBy::actionWithDuration(_duration / 2, 0.001f),
                                             KNRotateBy::actionWithDuration(_duration / 2, 720)),
                            KNDelayTime::actionWithDuration(_duration / 2)));
    animate(_outScene.get(), rotoZoom);
    animate(_inScene.get(), KNSequence::actions(rotoZoom->reverse(), callFinish()));
}

void KNTransitionJumpZoom::onEnter() {
    KNTransitionScene::onEnter();
    const Size s = winSize();
    // The incoming scene waits one window width to the right at half size, and the jump by -width
    // brings it to x = 0.
    _inScene->setScale(0.5f);
    _inScene->setPosition({s.width, 0});
    _inScene->setAnchorPoint({0.5, 0.5});
    _outScene->setAnchorPoint({0.5, 0.5});
    // Four quarters make up the duration: the outgoing scene shrinks, then jumps off to the left;
    // the incoming one jumps in, then grows. At a width of 480 the jump covers -480 in two hops,
    // each 120 high.
    KNActionInterval* jump = KNJumpBy::actionWithDuration(_duration / 4, {-s.width, 0}, s.width / 4, 2);
    KNActionInterval* scaleIn = KNScaleTo::actionWithDuration(_duration / 4, 1.0f);
    KNActionInterval* scaleOut = KNScaleTo::actionWithDuration(_duration / 4, 0.5f);
    // The sequences copy nothing: the same jump runs in both, one after the other.
    animate(_outScene.get(), KNSequence::actions(scaleOut, jump));
    animate(_inScene.get(), KNSequence::actions(KNDelayTime::actionWithDuration(_duration / 2),
                                                KNSequence::actions(jump, scaleIn), callFinish()));
}

// --- Move in ---------------------------------------------------------------------------

void KNTransitionMoveInL::onEnter() {
    KNTransitionScene::onEnter();
    // The start position is set before the action runs, because the move ends at a fixed point but
    // begins wherever the scene stands.
    initScenes();
    animate(_inScene.get(), KNSequence::actions(easeActionWithAction(action()), callFinish()));
}

void KNTransitionMoveInL::initScenes() { _inScene->setPosition({-winSize().width, 0}); }
// An absolute target of the origin serves all four directions, so the R, T and B variants override
// initScenes alone.
KNActionInterval* KNTransitionMoveInL::action() { return KNMoveTo::actionWithDuration(_duration, {0, 0}); }
KNActionInterval* KNTransitionMoveInL::easeActionWithAction(KNActionInterval* action) { return easeOut(action); }
void KNTransitionMoveInR::initScenes() { _inScene->setPosition({winSize().width, 0}); }
void KNTransitionMoveInT::initScenes() { _inScene->setPosition({0, winSize().height}); }
void KNTransitionMoveInB::initScenes() { _inScene->setPosition({0, -winSize().height}); }

// --- Slide in --------------------------------------------------------------------------

void KNTransitionSlideInL::onEnter() {
    KNTransitionScene::onEnter();
    initScenes();
    // The hook is called twice because both scenes move at the same time and each needs an action
    // object of its own.
    KNActionInterval* in = action();
    KNActionInterval* out = action();
    animate(_inScene.get(), easeActionWithAction(in));
    animate(_outScene.get(), KNSequence::actions(easeActionWithAction(out), callFinish()));
}

// Decides which scene covers the other along the half-point strip where they overlap. The base
// initialiser asks for it, so it must not depend on anything set up in onEnter.
void KNTransitionSlideInL::sceneOrder() { _inSceneOnTop = false; }
// Half a point less than the width makes the scenes overlap slightly instead of leaving a seam. At
// a width of 320 the incoming scene starts at -319.5 and moves by +319.5 to exactly 0, while the
// outgoing one ends at 319.5.
void KNTransitionSlideInL::initScenes() { _inScene->setPosition({-(winSize().width - 0.5), 0}); }
KNActionInterval* KNTransitionSlideInL::action() {
    return KNMoveBy::actionWithDuration(_duration, {winSize().width - 0.5, 0});
}
KNActionInterval* KNTransitionSlideInL::easeActionWithAction(KNActionInterval* action) { return easeOut(action); }

void KNTransitionSlideInR::sceneOrder() { _inSceneOnTop = true; }
void KNTransitionSlideInR::initScenes() { _inScene->setPosition({winSize().width - 0.5, 0}); }
// The move is relative, so it must be the exact opposite of the offset in initScenes; a variant
// that overrides one has to override the other, or the incoming scene stops off the origin.
KNActionInterval* KNTransitionSlideInR::action() {
    return KNMoveBy::actionWithDuration(_duration, {-(winSize().width - 0.5), 0});
}

void KNTransitionSlideInT::sceneOrder() { _inSceneOnTop = false; }
void KNTransitionSlideInT::initScenes() { _inScene->setPosition({0, winSize().height - 0.5}); }
KNActionInterval* KNTransitionSlideInT::action() {
    return KNMoveBy::actionWithDuration(_duration, {0, -(winSize().height - 0.5)});
}

void KNTransitionSlideInB::sceneOrder() { _inSceneOnTop = true; }
void KNTransitionSlideInB::initScenes() { _inScene->setPosition({0, -(winSize().height - 0.5)}); }
KNActionInterval* KNTransitionSlideInB::action() {
    return KNMoveBy::actionWithDuration(_duration, {0, winSize().height - 0.5});
}

// --- Shrink and grow -------------------------------------------------------------------

void KNTransitionShrinkGrow::onEnter() {
    KNTransitionScene::onEnter();
    _inScene->setScale(0.001f);
    _outScene->setScale(1.0f);
    // The scenes scale about different points, the incoming one two thirds across and the outgoing
    // one a third across, which keeps them apart as they change size together. The float divisor
    // matters: 2 / 3 in integers would be 0.
    _inScene->setAnchorPoint({2 / 3.0f, 0.5});
    _outScene->setAnchorPoint({1 / 3.0f, 0.5});
    animate(_inScene.get(), easeActionWithAction(KNScaleTo::actionWithDuration(_duration, 1.0f)));
    animate(_outScene.get(),
            KNSequence::actions(easeActionWithAction(KNScaleTo::actionWithDuration(_duration, 0.01f)), callFinish()));
}

KNActionInterval* KNTransitionShrinkGrow::easeActionWithAction(KNActionInterval* action) { return easeOut(action); }

// --- Flips -----------------------------------------------------------------------------

void KNTransitionFlipX::onEnter() {
    KNTransitionScene::onEnter();
    flip(0, 0, _orientation == kKNTransitionOrientationRightOver, false);
}

void KNTransitionFlipY::onEnter() {
    KNTransitionScene::onEnter();
    // Here the up-over orientation selects the positive turn; the tilt of 90 is what sets this
    // flip apart from the X one.
    flip(90, 90, _orientation == kKNTransitionOrientationUpOver, false);
}

void KNTransitionFlipAngular::onEnter() {
    KNTransitionScene::onEnter();
    // The two scenes are tilted by opposite angles, -45 coming in and 45 going out.
    flip(-45, 45, _orientation == kKNTransitionOrientationRightOver, false);
}

void KNTransitionZoomFlipX::onEnter() {
    KNTransitionScene::onEnter();
    flip(0, 0, _orientation == kKNTransitionOrientationRightOver, true);
}

void KNTransitionZoomFlipY::onEnter() {
    KNTransitionScene::onEnter();
    flip(90, 90, _orientation == kKNTransitionOrientationUpOver, true);
}

// The same orientation turns the same way as the plain angular flip.
void KNTransitionZoomFlipAngular::onEnter() {
    KNTransitionScene::onEnter();
    flip(-45, 45, _orientation == kKNTransitionOrientationRightOver, true);
}

// --- Fade ------------------------------------------------------------------------------

KNTransitionFade* KNTransitionFade::transitionWithDuration(double duration, KNScene* scene) {
    return transitionWithDuration(duration, scene, knColor3B{0, 0, 0});
}

KNTransitionFade* KNTransitionFade::transitionWithDuration(double duration, KNScene* scene, const knColor3B& color) {
    return platform::makeAutoreleased<KNTransitionFade>(
        [&](KNTransitionFade& t) { return t.initWithDuration(duration, scene, color); });
}

bool KNTransitionFade::initWithDuration(double duration, KNScene* scene) {
    return initWithDuration(duration, scene, knColor3B{0, 0, 0});
}

bool KNTransitionFade::initWithDuration(double duration, KNScene* scene, const knColor3B& color) {
    // If the base initialiser refuses, the result is false and the colour stays unset.
    if (!KNTransitionScene::initWithDuration(duration, scene)) return false;
    // Only the three channels are copied. The alpha keeps its initial 0, so the layer built from
    // `_color` starts fully transparent and the fade-in has something to raise.
    _color.r = color.r;
    _color.g = color.g;
    _color.b = color.b;
    return true;
}

void KNTransitionFade::onEnter() {
    KNTransitionScene::onEnter();
    KNLayerColor* layer = KNLayerColor::layerWithColor(_color);
    // The incoming scene stays hidden until the colour has covered the window at half the
    // duration, when callHideOutShowIn swaps the scenes behind it.
    _inScene->setVisible(false);
    addChild(layer, 2, kSceneFade);
    KNNode* f = getChildByTag(kSceneFade);
    f->runAction(KNSequence::actions(KNFadeIn::actionWithDuration(_duration / 2), callHideOutShowIn(),
                                     KNFadeOut::actionWithDuration(_duration / 2), callFinish()));
}

void KNTransitionFade::onExit() {
    KNTransitionScene::onExit();
    removeChildByTag(kSceneFade, true);
}

// --- Cross-fade ------------------------------------------------------------------------

namespace {

// A snapshot of the scene in a render texture of the window's size, centred.
KNRenderTexture* snapshot(KNScene* scene) {
    const Size s = winSize();
    // Callers must expect null: it is returned for a window under one point in either direction,
    // or NaN, and when the render texture can't be made.
    if (!(s.width >= 1 && s.height >= 1)) return nullptr;
    KNRenderTexture* texture = KNRenderTexture::renderTextureWithWidth(std::int32_t(s.width), std::int32_t(s.height));
    if (!texture) return nullptr;
    // The sprite is centred on the node's origin, the window's centre. The
    // node has the texture's size, so its own anchor stays at its origin.
    texture->sprite()->setAnchorPoint({0.5, 0.5});
    texture->setPosition({s.width / 2, s.height / 2});
    // What is visited between begin and end is drawn into the texture instead of the window, so
    // the two calls must stay paired around the visit.
    texture->begin();
    scene->visit();
    texture->end();
    return texture;
}

}  // namespace

void KNTransitionCrossFade::onEnter() {
    KNTransitionScene::onEnter();
    if (handedOverWithoutAnimation()) return;
    KNLayerColor* layer = KNLayerColor::layerWithColor(knColor4B{0, 0, 0, 0});
    KNRenderTexture* inTexture = snapshot(_inScene.get());
    KNRenderTexture* outTexture = snapshot(_outScene.get());
    if (!inTexture || !outTexture) {
        // No framebuffer for the snapshots: hand over at once.
        hideOutShowIn();
        finish();
        return;
    }
    // The incoming picture is added at full strength to what lies beneath it. The outgoing one,
    // added after it, is drawn on top with ordinary alpha blending, so lowering its opacity from
    // 255 to 0 uncovers the incoming picture.
    inTexture->sprite()->setBlendFunc(knBlendFunc{GL_ONE, GL_ONE});
    outTexture->sprite()->setBlendFunc(kKNBlendFuncStraightAlpha);
    layer->addChild(inTexture);
    layer->addChild(outTexture);
    inTexture->sprite()->setOpacity(255);
    outTexture->sprite()->setOpacity(255);
    outTexture->sprite()->runAction(
        KNSequence::actions(KNFadeTo::actionWithDuration(_duration, 0), callHideOutShowIn(), callFinish()));
    addChild(layer, 2, kSceneFade);
}

void KNTransitionCrossFade::onExit() {
    removeChildByTag(kSceneFade, true);
    KNTransitionScene::onExit();
}

// Left empty on purpose of the override: the snapshots in the layer make up the picture, and the
// transition itself draws nothing.
void KNTransitionCrossFade::draw() {}

// --- Tiles -----------------------------------------------------------------------------

void KNTransitionTurnOffTiles::onEnter() {
    KNTransitionScene::onEnter();
    if (handedOverWithoutAnimation()) return;
    KNActionInterval* tiles = KNTurnOffTiles::actionWithDuration(_duration, tileGrid());
    // KNStopGrid comes last and runs on the outgoing scene, the same node that carries the tile
    // grid.
    animate(_outScene.get(), KNSequence::actions(easeActionWithAction(tiles), callFinish(), KNStopGrid::action()));
}

// The outgoing scene lies on top, so each tile that switches off uncovers the incoming scene
// beneath.
void KNTransitionTurnOffTiles::sceneOrder() { _inSceneOnTop = false; }
KNActionInterval* KNTransitionTurnOffTiles::easeActionWithAction(KNActionInterval* action) { return action; }

void KNTransitionSplitCols::onEnter() {
    KNTransitionScene::onEnter();
    if (handedOverWithoutAnimation()) return;
    _inScene->setVisible(false);
    KNActionInterval* split = action();
    // The swap falls between the split and its reverse, while the columns are apart. Each part
    // takes half the duration, since action() is played twice: 0.5 and 0.5 for a duration of 1.
    auto* seq = static_cast<KNActionInterval*>(KNSequence::actions(split, callHideOutShowIn(), split->reverse()));
    // Runs on the transition itself rather than on a scene, because the grid has to carry the
    // outgoing picture in the first half and the incoming one in the second. The easing wraps the
    // whole sequence, not each half.
    runAction(KNSequence::actions(easeActionWithAction(seq), callFinish(), KNStopGrid::action()));
}

KNActionInterval* KNTransitionSplitCols::action() { return KNSplitCols::actionWithDuration(_duration / 2, 3); }
KNActionInterval* KNTransitionSplitCols::easeActionWithAction(KNActionInterval* action) {
    return KNEaseInOut::actionWithAction(action, 3.0f);
}
KNActionInterval* KNTransitionSplitRows::action() { return KNSplitRows::actionWithDuration(_duration / 2, 3); }

void KNTransitionFadeTR::onEnter() {
    KNTransitionScene::onEnter();
    if (handedOverWithoutAnimation()) return;
    // Only this hook differs between the four sweep directions; order, easing and the closing
    // steps are shared.
    KNActionInterval* a = actionWithSize(tileGrid());
    animate(_outScene.get(), KNSequence::actions(easeActionWithAction(a), callFinish(), KNStopGrid::action()));
}

void KNTransitionFadeTR::sceneOrder() { _inSceneOnTop = false; }
KNActionInterval* KNTransitionFadeTR::actionWithSize(const Size& size) {
    return KNFadeOutTRTiles::actionWithDuration(_duration, size);
}
KNActionInterval* KNTransitionFadeTR::easeActionWithAction(KNActionInterval* action) { return action; }
KNActionInterval* KNTransitionFadeBL::actionWithSize(const Size& size) {
    return KNFadeOutBLTiles::actionWithDuration(_duration, size);
}
KNActionInterval* KNTransitionFadeUp::actionWithSize(const Size& size) {
    return KNFadeOutUpTiles::actionWithDuration(_duration, size);
}
KNActionInterval* KNTransitionFadeDown::actionWithSize(const Size& size) {
    return KNFadeOutDownTiles::actionWithDuration(_duration, size);
}

// --- Page turn -------------------------------------------------------------------------

KNTransitionPageTurn* KNTransitionPageTurn::transitionWithDuration(double duration, KNScene* scene, bool backwards) {
    // The direction has to be given on creation, as this class does not take the two-argument
    // factory of KNTransitionOf.
    return platform::makeAutoreleased<KNTransitionPageTurn>(
        [&](KNTransitionPageTurn& t) { return t.initWithDuration(duration, scene, backwards); });
}

bool KNTransitionPageTurn::initWithDuration(double duration, KNScene* scene, bool backwards) {
    // Set first: the base initialiser asks sceneOrder, which reads it.
    _back = backwards;
    return KNTransitionScene::initWithDuration(duration, scene);
}

// The page that moves must be on top: the outgoing scene when it curls away, the incoming one when
// it curls back in.
void KNTransitionPageTurn::sceneOrder() { _inSceneOnTop = _back; }

KNActionInterval* KNTransitionPageTurn::actionWithSize(const Size& size) {
    KNActionInterval* turn = KNPageTurn3D::actionWithDuration(_duration, size);
    return _back ? KNReverseTime::actionWithAction(turn) : turn;
}

void KNTransitionPageTurn::onEnter() {
    KNTransitionScene::onEnter();
    if (handedOverWithoutAnimation()) return;
    const Size s = winSize();
    // The finer division goes along the longer side; a square window takes the 12 by 16 grid.
    const Size grid = s.width > s.height ? Size{16, 12} : Size{12, 16};
    KNActionInterval* a = actionWithSize(grid);
    if (!_back) {
        animate(_outScene.get(), KNSequence::actions(a, callFinish(), KNStopGrid::action()));
    } else {
        // Hidden until the sequence starts, so the incoming page, which lies on top, is not shown
        // flat before its curl begins. KNShow is the first step for that reason.
        _inScene->setVisible(false);
        animate(_inScene.get(), KNSequence::actions(KNShow::action(), a, callFinish(), KNStopGrid::action()));
    }
}
