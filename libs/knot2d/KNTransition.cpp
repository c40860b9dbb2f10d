#include "knot2d/KNTransition.h"

#include "knot2d/KNActionInstant.h"
#include "knot2d/KNCamera.h"
#include "knot2d/KNDirector.h"
#include "knot2d/knMacros.h"

namespace {

// Marks the actions a transition runs on its scenes.
constexpr std::int64_t kTransitionAnimationTag = 0x4B4E5452;

// Where a transition leads: the incoming scene of the last transition in a
// row of transitions given as incoming scenes.
KNScene* destination(KNScene* scene) {
    while (auto* transition = dynamic_cast<KNTransitionScene*>(scene)) {
        if (!transition->inScene()) break;
        scene = transition->inScene();
    }
    return scene;
}

void setDispatchEvents(bool dispatchEvents) {
    if (auto set = KNNode::directorHooks().setDispatchEvents) set(dispatchEvents);
}

// Visible as asked, at the origin, unscaled, unrotated, default camera.
void neutral(KNScene* scene, bool visible) {
    scene->setVisible(visible);
    scene->setPosition({0, 0});
    scene->setScale(1.0f);
    scene->setRotation(0);
    scene->camera()->restore();
}

}  // namespace

KNTransitionScene* KNTransitionScene::node() {
    return platform::makeAutoreleased<KNTransitionScene>(&KNTransitionScene::init);
}

KNTransitionScene* KNTransitionScene::transitionWithDuration(double duration, KNScene* scene) {
    return platform::makeAutoreleased<KNTransitionScene>(
        [&](KNTransitionScene& t) { return t.initWithDuration(duration, scene); });
}

bool KNTransitionScene::initWithDuration(double duration, KNScene* scene) {
    KNAssert(scene != nullptr, "Argument scene must be non-nil");
    if (!KNScene::init()) return false;
    _duration = duration;
    _inScene = destination(scene);
    _outScene = destination(KNDirector::sharedDirector()->runningScene());
    KNAssert(_inScene != _outScene, "Incoming scene must be different from the outgoing scene");
    // The first scene run has nothing before it: an empty scene plays the
    // outgoing part, so that every kind animates its incoming scene alone.
    if (!_outScene) {
        _outScene = KNScene::node();
        _outSceneStandsIn = true;
    }
    sceneOrder();
    return true;
}

void KNTransitionScene::sceneOrder() { _inSceneOnTop = true; }

void KNTransitionScene::draw() {
    KNScene::draw();
    KNScene* first = _inSceneOnTop ? _outScene.get() : _inScene.get();
    KNScene* second = _inSceneOnTop ? _inScene.get() : _outScene.get();
    if (first) first->visit();
    if (second) second->visit();
}

void KNTransitionScene::onEnter() {
    KNScene::onEnter();
    setDispatchEvents(false);
    // An outgoing scene that left the director before this started (it was
    // popped, or the director ended) is not told of the transition again;
    // an empty scene takes its part, so that the animation plays.
    if (!_outSceneStandsIn && _outScene && !_outScene->isRunning()) {
        _outScene = KNScene::node();
        _outSceneStandsIn = true;
    }
    // The stand-in runs so that the actions the transition gives it play.
    if (_outSceneStandsIn && !_outScene->isRunning()) _outScene->onEnter();
    if (_outScene) _outScene->onExitTransitionDidStart();
    if (_inScene && !_inScene->isRunning()) _inScene->onEnter();
}

void KNTransitionScene::onExit() {
    KNScene::onExit();
    setDispatchEvents(true);
    if (_outScene && _outScene->isRunning()) _outScene->onExit();
    if (!_inScene) return;
    if (_inSceneStays) {
        if (_inScene->isRunning()) _inScene->onEnterTransitionDidFinish();
        return;
    }
    // Left for another scene: the incoming scene, which entered with the
    // transition, leaves with it, and both scenes lose the transition's
    // animations and come back as they were, for a later run.
    if (_inScene->isRunning()) {
        _inScene->onExitTransitionDidStart();
        _inScene->onExit();
    }
    takeAnimationOff();
}

void KNTransitionScene::leaveFor(KNScene* next) {
    auto* nextTransition = dynamic_cast<KNTransitionScene*>(next);
    const bool stays = next && (next == _inScene.get() || (nextTransition && nextTransition->outScene() == _inScene));
    if (stays) finishNow();
    _inSceneStays = stays;
}

void KNTransitionScene::finishNow() {
    _inSceneStays = true;
    if (_handedOver) return;
    unschedule(KN_SEL(KNTransitionScene::setNewScene));
    takeAnimationOff();
    _handedOver = true;
}

bool KNTransitionScene::handedOverWithoutAnimation() {
    const platform::Size s = KNDirector::sharedDirector()->winSize();
    if (s.width >= 1 && s.height >= 1) return false;
    hideOutShowIn();
    finish();
    return true;
}

void KNTransitionScene::takeAnimationOff() {
    _animations.clear();
    for (KNScene* scene : {_inScene.get(), _outScene.get()}) {
        if (!scene) continue;
        while (KNAction* action = scene->getActionByTag(kTransitionAnimationTag)) scene->stopAction(action);
        if (scene->grid() && scene->grid()->active()) scene->grid()->setActive(false);
        neutral(scene, true);
    }
}

void KNTransitionScene::cleanup() {
    KNScene::cleanup();
    if (_outSceneStandsIn && _outScene) _outScene->cleanup();
}

void KNTransitionScene::finish() {
    // An action of the animation that would still take its last step in
    // this tick (the scenes' actions step in the order their scenes first
    // ran any) is stopped first: a relative move that came after this would
    // carry the scene off its neutral place again.
    for (const platform::WeakRef<KNAction>& animation : _animations) {
        platform::Ref<KNAction> action = animation.lock();
        if (!action || !action->target() || action->isDone()) continue;
        static_cast<KNNode*>(action->originalTarget())->stopAction(action.get());
    }
    _animations.clear();
    if (_inScene) neutral(_inScene.get(), true);
    if (_outScene) neutral(_outScene.get(), false);
    schedule(KN_SEL(KNTransitionScene::setNewScene), 0);
}

void KNTransitionScene::setNewScene(double) {
    unschedule(KN_SEL(KNTransitionScene::setNewScene));
    _handedOver = true;
    _inSceneStays = true;
    KNDirector::sharedDirector()->replaceScene(_inScene.get());
    if (_outScene) _outScene->setVisible(true);
}

void KNTransitionScene::hideOutShowIn() {
    _inScene->setVisible(true);
    if (_outScene) _outScene->setVisible(false);
}

KNFiniteTimeAction* KNTransitionScene::callFinish() {
    return KNCallFunc::actionWithTarget(this, KN_SEL(KNTransitionScene::finish));
}

void KNTransitionScene::animate(KNScene* scene, KNAction* action) {
    action->setTag(kTransitionAnimationTag);
    scene->runAction(action);
    _animations.emplace_back(action);
}

KNFiniteTimeAction* KNTransitionScene::callHideOutShowIn() {
    return KNCallFunc::actionWithTarget(this, KN_SEL(KNTransitionScene::hideOutShowIn));
}

KNTransitionSceneOriented* KNTransitionSceneOriented::transitionWithDuration(double duration, KNScene* scene,
                                                                             std::int32_t orientation) {
    return platform::makeAutoreleased<KNTransitionSceneOriented>(
        [&](KNTransitionSceneOriented& t) { return t.initWithDuration(duration, scene, orientation); });
}

bool KNTransitionSceneOriented::initWithDuration(double duration, KNScene* scene, std::int32_t orientation) {
    if (!KNTransitionScene::initWithDuration(duration, scene)) return false;
    _orientation = orientation;
    return true;
}
