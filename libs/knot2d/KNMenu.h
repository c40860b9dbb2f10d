// KNMenu: a full-screen layer of menu items that follows one finger at a
// time. It is asked about touches before ordinary layers (priority -128) and
// swallows the touches it claims.
//
//   KNMenu* menu = KNMenu::menuWithItems({play, options, nullptr});
//   menu->alignItemsVertically();            // centred on the menu, first on top
//   layer->addChild(menu);
//
// One touch:
//
//   began      an enabled, visible item under the finger (in the menu,
//              which must be visible down from the scene): it is selected
//              and the touch claimed; no item: the touch goes on
//   moved      the item under the finger, if another, is selected instead
//              (none when the finger is over no item)
//   ended      the selected item is unselected and activated
//   cancelled  the selected item is unselected
//
// An item's callback may remove the item, or the menu, from the scene: both
// are kept alive until the touch has been handled.
//
// The layouts place the items about the menu's position: a line (vertical
// or horizontal, with padding), rows of given column counts, or columns of
// given row counts, with the spacing and integer rounding menus always had.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "knot2d/KNLayer.h"
#include "knot2d/KNMenuItem.h"

// Menus are asked about touches before every ordinary handler.
inline constexpr std::int32_t kKNMenuHandlerPriority = -128;

enum KNMenuState : std::int32_t {
    kKNMenuStateWaiting = 0,
    kKNMenuStateTrackingTouch = 1,
};

class KNMenu : public KNLayerRGBA {
public:
    static KNMenu* menuWithArray(const std::vector<KNMenuItem*>& items);
    // The items up to the first null, as a terminated list reads.
    static KNMenu* menuWithItems(std::initializer_list<KNMenuItem*> items);

    KNMenu() = default;
    // No items.
    bool init() override;
    // Window-sized, centred on the window, touches one by one at -128; each
    // item added with its index as z-order.
    bool initWithArray(const std::vector<KNMenuItem*>& items);

    using KNLayerRGBA::addChild;
    // Asserts "Menu only supports MenuItem objects as children".
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    // Unselects an item still held and stops tracking.
    void onExit() override;

    void setHandlerPriority(std::int32_t priority);
    // The first visible, enabled child whose active area holds the touch.
    KNMenuItem* itemForTouch(platform::Touch* touch);

    bool knTouchBegan(platform::Touch* touch, platform::Event* event) override;
    void knTouchMoved(platform::Touch* touch, platform::Event* event) override;
    void knTouchEnded(platform::Touch* touch, platform::Event* event) override;
    void knTouchCancelled(platform::Touch* touch, platform::Event* event) override;

    // --- Layouts ---------------------------------------------------------------------
    void alignItemsVertically();
    void alignItemsVerticallyWithPadding(float padding);
    void alignItemsHorizontally();
    void alignItemsHorizontallyWithPadding(float padding);
    // One count per row: the number of items (columns) in that row. Asserts
    // "Too many menu items for the amount of rows/columns.", "Can't have zero
    // columns on a row" and "Too many rows/columns for available menu items.".
    void alignItemsInColumns(std::initializer_list<std::uint64_t> columns);
    void alignItemsInColumnsWithArray(const std::vector<std::uint64_t>& columns);
    // One count per column: the number of items (rows) in that column. The
    // same assertions, with "Can't have zero rows on a column".
    void alignItemsInRows(std::initializer_list<std::uint64_t> rows);
    void alignItemsInRowsWithArray(const std::vector<std::uint64_t>& rows);

    // A disabled menu claims no touches.
    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    KNMenuState state() const { return _state; }
    // The item last selected; it stays after the touch ends, until the next.
    KNMenuItem* selectedItem() const { return _selectedItem.get(); }

protected:
    ~KNMenu() override = default;

private:
    // Calls `f` with every child as a menu item, in children order.
    template <class F>
    void forEachItem(F&& f);

    KNMenuState _state = kKNMenuStateWaiting;
    // Not retained: one of the menu's children, observed so that an item
    // removed meanwhile is never touched once it is gone.
    platform::WeakRef<KNMenuItem> _selectedItem;
    bool _enabled = false;
};
