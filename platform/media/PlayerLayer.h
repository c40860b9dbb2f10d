// The picture of a player, as a layer of a view: the compositor asks it for
// its contents when it builds a screen picture and scales them into the
// layer's frame by its gravity (ResizeAspect unless set otherwise). The
// contents are the decoded frame at the player's current time, so after a
// seek to n/24 s the layer shows frame n of a 24 frames-per-second clip.
// A compositor that converts colour on the GPU takes the frame as the
// decoder's planes (framePlanes); the RGBA picture is then made only when
// something asks for contents. The layer tells its player the size it is
// drawn at (its frame times the screen's scale), which a movie from outside
// decodes its frames at.
//
//   auto layer = platform::Ref<platform::PlayerLayer>(platform::PlayerLayer::playerLayerWithPlayer(player));
//   layer->setFrame(view->bounds());
//   view->addSublayer(layer);
#pragma once

#include <memory>

#include "platform/media/FrameConverter.h"
#include "platform/media/Player.h"
#include "platform/ui/Layer.h"

namespace platform {

class PlayerLayer : public Layer, public FramePlanesSource {
public:
    // Autoreleased; the layer retains its player.
    static PlayerLayer* playerLayerWithPlayer(Player* player);
    PlayerLayer();

    Player* player() const { return _player.get(); }
    void setPlayer(Player* player);

    // The frame at the player's current time; null without a player, without
    // a ready item, or before a first picture could be decoded. Where the
    // data at the current time is damaged, the last picture of the same
    // item stays; an item put in place of another shows the other's last
    // picture until it has one of its own (or fails).
    const Picture* contents() override;
    // The same frame as planes, under the same rules; null also when the
    // clip's pixel format has none (contents() shows it then).
    std::shared_ptr<const FramePlanes> framePlanes() override;

protected:
    ~PlayerLayer() override;
    // Tells the player the size its picture is drawn at.
    void frameDidChange() override;

private:
    friend class Player;
    enum class Form { Pixels, Planes };
    // The item's picture moved (its decoder ended): the frame held is taken
    // again from where it is now.
    void itemPictureChanged();
    // Brings the held frame to the player's current time, in the form asked
    // for where the clip has it.
    void update(Form wanted);

    Ref<Player> _player;
    WeakRef<PlayerItem> _pictureItem;  // whose frame is held
    // The held frame: its planes, its pixels, or both (one made from the
    // other when asked for).
    std::shared_ptr<const FramePlanes> _planes;
    std::shared_ptr<const Picture> _picture;
    FrameConverter _converter;  // pixels of held planes
};

}  // namespace platform
