#include "knot2d/KNScene.h"

KNScene* KNScene::node() { return platform::makeAutoreleased<KNScene>(&KNScene::init); }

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
