#include "game/MovesPopScene.h"

#include "platform/foundation/Log.h"

bool MovesPopScene::init() {
    platform::log("MovesPopScene: not built yet");
    return KNScene::init();
}

void MovesPopScene::updateMoviePlayerWhenAlarmShow(bool) {}
