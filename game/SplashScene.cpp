#include "game/SplashScene.h"

#include "platform/foundation/Log.h"

bool SplashScene::initWithFromXpromo(bool) {
    platform::log("SplashScene: not built yet");
    return KNScene::init();
}
