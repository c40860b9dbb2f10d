#include "platform/media/PlayerLayer.h"

#include <cmath>

#include "platform/ui/Screen.h"

namespace platform {

PlayerLayer* PlayerLayer::playerLayerWithPlayer(Player* player) {
    return makeAutoreleased<PlayerLayer>([&](PlayerLayer& layer) {
        layer.setPlayer(player);
        return true;
    });
}

PlayerLayer::PlayerLayer() { setGravity(Gravity::ResizeAspect); }

PlayerLayer::~PlayerLayer() {
    if (_player) std::erase(_player->_layers, this);
}

void PlayerLayer::setPlayer(Player* player) {
    if (_player) std::erase(_player->_layers, this);
    _player = player;
    _picture.reset();
    _planes.reset();
    _pictureItem = nullptr;
    if (_player) {
        _player->_layers.push_back(this);
        frameDidChange();
    }
}

void PlayerLayer::frameDidChange() {
    if (!_player) return;
    const double scale = Screen::mainScreen()->scale();
    const Rect f = frame();
    _player->setShownSize(static_cast<int>(std::lround(std::abs(f.width()) * scale)),
                          static_cast<int>(std::lround(std::abs(f.height()) * scale)));
}

void PlayerLayer::itemPictureChanged() {
    if (!_picture && !_planes) return;
    update(_planes ? Form::Planes : Form::Pixels);
}

void PlayerLayer::update(Form wanted) {
    PlayerItem* item = _player ? _player->currentItem() : nullptr;
    const bool holding = _picture || _planes;
    // A clip put in place of another shows the other's last picture while it
    // loads, so that one clip hands over to the next without an empty frame.
    if (item && item->status() == PlayerItem::Status::Unknown && holding) return;
    if (!item || item->status() != PlayerItem::Status::ReadyToPlay) {
        _picture.reset();
        _planes.reset();
        _pictureItem = nullptr;
        return;
    }
    std::shared_ptr<const FramePlanes> planes = wanted == Form::Planes ? item->currentPlanes() : nullptr;
    std::shared_ptr<const Picture> picture = planes ? nullptr : item->currentPicture();
    // Until the new clip has a picture of its own, the last one stays.
    if (!planes && !picture) return;
    _pictureItem = item;
    _planes = std::move(planes);
    _picture = std::move(picture);
}

const Picture* PlayerLayer::contents() {
    update(Form::Pixels);
    // Held planes of a clip no longer current (the hand-over above).
    if (!_picture && _planes) _picture = _converter.convert(*_planes);
    return _picture.get();
}

std::shared_ptr<const FramePlanes> PlayerLayer::framePlanes() {
    update(Form::Planes);
    return _planes;
}

}  // namespace platform
