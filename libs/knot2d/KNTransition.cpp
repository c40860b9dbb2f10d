#include "knot2d/KNTransition.h"

namespace {

void setDispatchEvents(bool dispatchEvents) {
    if (auto set = KNNode::directorHooks().setDispatchEvents) set(dispatchEvents);
}

}  // namespace

KNTransitionScene* KNTransitionScene::node() {
    auto* scene = new KNTransitionScene();
    if (!scene->init()) {
        scene->release();
        return nullptr;
    }
    return platform::autorelease(scene);
}

void KNTransitionScene::onEnter() {
    KNScene::onEnter();
    setDispatchEvents(false);
}

void KNTransitionScene::onExit() {
    KNScene::onExit();
    setDispatchEvents(true);
}
