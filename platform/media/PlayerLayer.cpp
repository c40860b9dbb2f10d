#include "platform/media/PlayerLayer.h"

namespace platform {

PlayerLayer* PlayerLayer::playerLayerWithPlayer(Player* player) {
    return makeAutoreleased<PlayerLayer>([&](PlayerLayer& layer) {
        layer.setPlayer(player);
        return true;
    });
}

PlayerLayer::PlayerLayer() { setGravity(Gravity::ResizeAspect); }

void PlayerLayer::setPlayer(Player* player) {
    _player = player;
    _picture.reset();
    _pictureItem = nullptr;
}

const Picture* PlayerLayer::contents() {
    PlayerItem* item = _player ? _player->currentItem() : nullptr;
    if (!item || item->status() != PlayerItem::Status::ReadyToPlay) {
        _picture.reset();
        _pictureItem = nullptr;
        return nullptr;
    }
    if (_pictureItem.get() != item) {
        _picture.reset();
        _pictureItem = item;
    }
    if (auto picture = item->currentPicture()) _picture = std::move(picture);
    return _picture.get();
}

}  // namespace platform
