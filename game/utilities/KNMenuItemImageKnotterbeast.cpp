/*
 * Makes image menu items that darken while pressed. Both factories run the inherited initialiser
 * with an empty disabled-image name, and the two press hooks add a tint to the base class's own
 * change of state.
 */
#include "game/utilities/KNMenuItemImageKnotterbeast.h"

KNMenuItemImageKnotterbeast* KNMenuItemImageKnotterbeast::itemWithNormalImage(const std::string& normal,
                                                                              const std::string& selected,
                                                                              platform::Object* target,
                                                                              const platform::Selector& selector) {
    return platform::makeAutoreleased<KNMenuItemImageKnotterbeast>([&](KNMenuItemImageKnotterbeast& item) {
        return item.initWithNormalImage(normal, selected, "", target, selector);
    });
}

KNMenuItemImageKnotterbeast* KNMenuItemImageKnotterbeast::itemWithNormalImage(const std::string& normal,
                                                                              const std::string& selected,
                                                                              Block block) {
    // The block is moved out of the captured parameter, so this initialiser can use it only once.
    return platform::makeAutoreleased<KNMenuItemImageKnotterbeast>([&](KNMenuItemImageKnotterbeast& item) {
        return item.initWithNormalImage(normal, selected, "", std::move(block));
    });
}

void KNMenuItemImageKnotterbeast::selected() {
    KNMenuItemImage::selected();
    setColor({122, 122, 122});
}

// White is set whatever the colour was before the press, so a tint given to the item from outside
// does not survive it.
void KNMenuItemImageKnotterbeast::unselected() {
    KNMenuItemImage::unselected();
    setColor({255, 255, 255});
}
