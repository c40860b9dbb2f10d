#include "knot2d/KNTransition.h"

namespace {

void setDispatchEvents(bool dispatchEvents) {
    if (auto set = KNNode::directorHooks().setDispatchEvents) set(dispatchEvents);
}

}  // namespace

KNTransitionScene* KNTransitionScene::node() {
    return platform::makeAutoreleased<KNTransitionScene>(&KNTransitionScene::init);
}

void KNTransitionScene::onEnter() {
    KNScene::onEnter();
    setDispatchEvents(false);
}

void KNTransitionScene::onExit() {
    KNScene::onExit();
    setDispatchEvents(true);
}
