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
    // A clip put in place of another shows the other's last picture while it
    // loads, so that one clip hands over to the next without an empty frame.
    if (item && item->status() == PlayerItem::Status::Unknown && _picture) return _picture.get();
    if (!item || item->status() != PlayerItem::Status::ReadyToPlay) {
        _picture.reset();
        _pictureItem = nullptr;
        return nullptr;
    }
    std::shared_ptr<const Picture> picture = item->currentPicture();
    if (_pictureItem.get() != item) {
        // Until the new clip has a picture of its own, the last one stays.
        if (!picture) return _picture.get();
        _pictureItem = item;
    }
    if (picture) _picture = std::move(picture);
    return _picture.get();
}

}  // namespace platform
