/*
 * Builds a scene around one tagged layer, finds it again by that tag, and passes the clip's pause
 * or resume on to it.
 */
#include "game/MovesPopScene.h"

#include "game/MovesPopLayer.h"

bool MovesPopScene::init() {
    if (!KNScene::init()) return false;
    auto* layer = platform::makeAutoreleased<MovesPopLayer>([](MovesPopLayer& l) { return l.init(); });
    // Without a working layer the scene's own init fails too.
    if (!layer) return false;
    addChild(layer, 0, kLayerTag);
    return true;
}

MovesPopScene::~MovesPopScene() { removeAllChildrenWithCleanup(true); }

MovesPopLayer* MovesPopScene::layer() const { return dynamic_cast<MovesPopLayer*>(getChildByTag(kLayerTag)); }

void MovesPopScene::updateMoviePlayerWhenAlarmShow(bool shown) {
    if (MovesPopLayer* l = layer()) l->updateMoviePlayerWhenAlarmShow(shown);
}
