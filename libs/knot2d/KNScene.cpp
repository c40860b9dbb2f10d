#include "knot2d/KNScene.h"

KNScene* KNScene::node() {
    auto* scene = new KNScene();
    if (!scene->init()) {
        scene->release();
        return nullptr;
    }
    return platform::autorelease(scene);
}

bool KNScene::init() {
    if (!KNNode::init()) return false;
    const KNNodeDirectorHooks& hooks = directorHooks();
    const platform::Size winSize = hooks.winSize ? hooks.winSize() : platform::Size{};
    setIgnoreAnchorPointForPosition(true);
    // Written straight into the field: setContentSize below then derives the
    // anchor in points from it.
    _anchorPoint = platform::Point{0.5, 0.5};
    setContentSize(winSize);
    return true;
}
