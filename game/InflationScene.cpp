#include "game/InflationScene.h"

#include "platform/foundation/Log.h"

bool InflationScene::initWithFirstBalloonSlidingOnEnter(bool, bool) {
    platform::log("InflationScene: not built yet");
    return KNScene::init();
}

void InflationScene::updateMoviePlayerWhenAlarmShow(bool) {}
