#include "game/InflationScene.h"

#include "game/AnimalsData.h"
#include "game/InflationLayer.h"

InflationScene::~InflationScene() { removeAllChildrenWithCleanup(true); }

bool InflationScene::initWithFirstBalloonSlidingOnEnter(bool slide, bool playIntroMovie) {
    if (!KNScene::init()) return false;
    _animalsData = AnimalsData::sharedAnimalsdata();
    (void)playIntroMovie;
    auto* layer = new InflationLayer;
    const bool made = layer->initWithFirstBalloonSliding(slide);
    if (made) addChild(layer, 1, kInflationLayerTag);
    layer->release();
    return made;
}

void InflationScene::updateMoviePlayerWhenAlarmShow(bool shown) {
    if (auto* layer = dynamic_cast<InflationLayer*>(getChildByTag(kInflationLayerTag)))
        layer->updateMoviePlayerWhenAlarmShow(shown);
}
