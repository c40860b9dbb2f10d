// An image menu item that greys while pressed: the engine's image item,
// tinted (122, 122, 122) while selected and back to white when let go. The
// screens of the game's extras use it for their buttons.
//
//   auto* back = KNMenuItemImageKnotterbeast::itemWithNormalImage("back.png", "back.png", this, KN_SEL(Ads::back));
//   menu->addChild(back);
#pragma once

#include <string>

#include "knot2d/KNMenuItem.h"

class KNMenuItemImageKnotterbeast : public KNMenuItemImage {
public:
    static KNMenuItemImageKnotterbeast* itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                            platform::Object* target,
                                                            const platform::Selector& selector);
    static KNMenuItemImageKnotterbeast* itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                            Block block);

    void selected() override;
    void unselected() override;

protected:
    ~KNMenuItemImageKnotterbeast() override = default;
};
