/*
 * Turns single touches into menu item selection and activation, and places the items about the
 * menu's own origin. A touch claimed in knTouchBegan moves the state from waiting to tracking; the
 * moved, ended and cancelled handlers assert that state, and ended, cancelled or onExit return it
 * to waiting. The selected item is held weakly between these calls, so each handler locks it
 * before use. The layouts visit the children in order, first to measure and then to place, and
 * they work in coordinates whose zero is the window's centre.
 */
#include "knot2d/KNMenu.h"

#include <algorithm>

#include "knot2d/KNDirector.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "platform/ui/View.h"

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// The window shows no status bar, so nothing is taken off the window's
// height when the menu is centred.
constexpr double kStatusBarHeight = 0;

Size menuWindowSize() {
    const KNNodeDirectorHooks& hooks = KNNode::directorHooks();
    // Without a hook the size is 0 by 0, which leaves a menu built from it at position (0, 0).
    return hooks.winSize ? hooks.winSize() : Size{};
}

// The platform's rectangle test: edges at the origin in, far edges out.
bool containsPoint(const Rect& r, const Point& p) {
    // Half-open edges mean two areas sharing a border never both hold a point: with x from 0 to
    // 40, 0 is inside and 40 is not. An area of zero width or height holds no point.
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

}  // namespace

// The unchecked cast relies on addChild, which asserts that every child is a KNMenuItem. The visit
// cannot be cut short, so a callback that wants only one match has to ignore the later items
// itself.
template <class F>
void KNMenu::forEachItem(F&& f) {
    if (!_children) return;
    for (platform::Object* child : *_children) f(static_cast<KNMenuItem*>(child));
}

KNMenu* KNMenu::menuWithArray(const std::vector<KNMenuItem*>& items) {
    return platform::makeAutoreleased<KNMenu>([&](KNMenu& m) { return m.initWithArray(items); });
}

KNMenu* KNMenu::menuWithItems(std::initializer_list<KNMenuItem*> items) {
    std::vector<KNMenuItem*> list;
    for (KNMenuItem* item : items) {
        // Items after the first null are dropped: {a, null, b} gives a menu of a alone.
        if (!item) break;
        list.push_back(item);
    }
    return menuWithArray(list);
}

bool KNMenu::init() { return initWithArray({}); }

bool KNMenu::initWithArray(const std::vector<KNMenuItem*>& items) {
    // The base is named explicitly because a plain init() would reach KNMenu::init, which calls
    // this method again without end.
    if (!KNLayerRGBA::init()) return false;
    // Not running yet: these only record the registration to make.
    setTouchPriority(kKNMenuHandlerPriority);
    setTouchMode(kKNTouchesOneByOne);
    setTouchEnabled(true);
    _enabled = true;

    // With the anchor ignored, the position places the menu's lower-left corner, so its origin
    // lands on the window's centre. In a 480 by 320 window that is (240, 160), and an item at (0,
    // 0) appears in the middle, which the layouts depend on.
    setIgnoreAnchorPointForPosition(true);
    setAnchorPoint(Point{0.5, 0.5});
    const Size size = menuWindowSize();
    setContentSize(size);
    setPosition(Point{size.width / 2, (size.height - kStatusBarHeight) / 2});

    std::int64_t z = 0;
    for (KNMenuItem* item : items) addChild(item, z++);

    _selectedItem = nullptr;
    _state = kKNMenuStateWaiting;
    setCascadeColorEnabled(true);
    setCascadeOpacityEnabled(true);
    return true;
}

void KNMenu::addChild(KNNode* child, std::int64_t z, std::int64_t tag) {
    // A null child fails this check too, since the cast of null is null.
    KNAssert(dynamic_cast<KNMenuItem*>(child) != nullptr, "Menu only supports MenuItem objects as children");
    KNLayerRGBA::addChild(child, z, tag);
}

void KNMenu::onExit() {
    // Once the layer stops running its touch registration ends, so no ended or cancelled call can
    // be counted on. A state left at tracking would make knTouchBegan refuse every touch after the
    // menu is entered again.
    if (_state == kKNMenuStateTrackingTouch) {
        if (platform::Ref<KNMenuItem> item = _selectedItem.lock()) item->unselected();
        _state = kKNMenuStateWaiting;
        _selectedItem = nullptr;
    }
    KNLayerRGBA::onExit();
}

void KNMenu::setHandlerPriority(std::int32_t priority) {
    if (KNTouchDispatcher* dispatcher = KNDirector::sharedDirector()->touchDispatcher())
        dispatcher->setPriority(priority, this);
}

KNMenuItem* KNMenu::itemForTouch(platform::Touch* touch) {
    const Point location = KNDirector::sharedDirector()->convertToGL(touch->locationInView(touch->view()));
    KNMenuItem* found = nullptr;
    // The point is converted into each item's own space, so its active area is tested in the
    // item's local coordinates. Where areas overlap, the earliest child wins.
    forEachItem([&](KNMenuItem* item) {
        if (found || !item->visible() || !item->isEnabled()) return;
        if (containsPoint(item->activeArea(), item->convertToNodeSpace(location))) found = item;
    });
    return found;
}

bool KNMenu::knTouchBegan(platform::Touch* touch, platform::Event*) {
    // Waiting is required here, so a second finger is refused while the first is being followed.
    if (_state != kKNMenuStateWaiting || !_visible || !_enabled) return false;
    // The visible flag is each node's own, so a hidden ancestor has to be looked for up the whole
    // parent chain.
    for (KNNode* ancestor = _parent; ancestor; ancestor = ancestor->parent())
        if (!ancestor->visible()) return false;

    KNMenuItem* item = itemForTouch(touch);
    // Stored even when null, so a touch that misses also forgets the item kept from the previous
    // one.
    _selectedItem = item;
    if (!item) return false;
    item->selected();
    _state = kKNMenuStateTrackingTouch;
    return true;
}

void KNMenu::knTouchMoved(platform::Touch* touch, platform::Event*) {
    KNAssert(_state == kKNMenuStateTrackingTouch, "[Menu knTouchMoved] -- invalid state");
    platform::Ref<KNMenu> keep(this);
    KNMenuItem* current = itemForTouch(touch);
    platform::Ref<KNMenuItem> previous = _selectedItem.lock();
    // Moving within one item stops here, so the item is not unselected and selected again on every
    // move.
    if (current == previous.get()) return;
    if (previous) previous->unselected();
    _selectedItem = current;
    if (current) current->selected();
}

void KNMenu::knTouchEnded(platform::Touch*, platform::Event*) {
    KNAssert(_state == kKNMenuStateTrackingTouch, "[Menu knTouchEnded] -- invalid state");
    // The item's callback may take the item or the menu out of the scene.
    platform::Ref<KNMenu> keep(this);
    if (platform::Ref<KNMenuItem> item = _selectedItem.lock()) {
        item->unselected();
        item->activate();
    }
    // Set only after activate returns: a touch begun from inside the callback is refused, and if
    // the callback leads to onExit, the tracking branch there still runs.
    _state = kKNMenuStateWaiting;
}

void KNMenu::knTouchCancelled(platform::Touch*, platform::Event*) {
    KNAssert(_state == kKNMenuStateTrackingTouch, "[Menu knTouchCancelled] -- invalid state");
    platform::Ref<KNMenu> keep(this);
    if (platform::Ref<KNMenuItem> item = _selectedItem.lock()) item->unselected();
    _state = kKNMenuStateWaiting;
}

// --- Lines ------------------------------------------------------------------------------

void KNMenu::alignItemsVertically() { alignItemsVerticallyWithPadding(5); }

void KNMenu::alignItemsVerticallyWithPadding(float padding) {
    // Starting at minus one padding leaves gaps only between items. Two items 40 high with padding
    // 5 give 85, so the top is 42.5 and the items go to 22.5 and -22.5.
    float height = -padding;
    forEachItem(
        [&](KNMenuItem* item) { height += static_cast<float>(item->contentSize().height * item->scaleY()) + padding; });
    float y = height / 2.0f;
    forEachItem([&](KNMenuItem* item) {
        const auto h = static_cast<float>(item->contentSize().height * item->scaleY());
        item->setPosition(Point{0, y - h / 2.0f});
        y -= h + padding;
    });
}

void KNMenu::alignItemsHorizontally() { alignItemsHorizontallyWithPadding(5); }

void KNMenu::alignItemsHorizontallyWithPadding(float padding) {
    // Widths 30 and 50 with padding 10 total 90: the left edge is -45, and the items are placed at
    // -30 and 20.
    float width = -padding;
    forEachItem(
        [&](KNMenuItem* item) { width += static_cast<float>(item->contentSize().width * item->scaleX()) + padding; });
    float x = -width / 2.0f;
    forEachItem([&](KNMenuItem* item) {
        const auto w = static_cast<float>(item->contentSize().width * item->scaleX());
        item->setPosition(Point{x + w / 2.0f, 0});
        x += w + padding;
    });
}

// --- Grids ------------------------------------------------------------------------------
//
// The row heights and column widths are kept as whole numbers: each is the
// largest item size so far, truncated. Rows are 5 points apart; columns count
// 10 points apart in the total width but advance by 5.

void KNMenu::alignItemsInColumns(std::initializer_list<std::uint64_t> columns) {
    alignItemsInColumnsWithArray(std::vector<std::uint64_t>(columns));
}

// The first pass checks the counts and sums the row heights, the second places the items. With
// counts {2, 1}, items 40 high and a 480-wide window, the height is 85 and the top 42 after
// integer division. Row one sits at x -80 and 80, y 22; row two at x 0, y -23.
void KNMenu::alignItemsInColumnsWithArray(const std::vector<std::uint64_t>& rows) {
    std::int64_t height = -5;
    std::size_t row = 0;
    std::uint64_t rowHeight = 0;
    std::uint64_t columnsOccupied = 0;
    forEachItem([&](KNMenuItem* item) {
        KNAssert(row < rows.size(), "Too many menu items for the amount of rows/columns.");
        const std::uint64_t rowColumns = rows[row];
        KNAssert(rowColumns != 0, "Can't have zero columns on a row");
        rowHeight = static_cast<std::uint64_t>(
            std::max(static_cast<float>(rowHeight), static_cast<float>(item->contentSize().height)));
        ++columnsOccupied;
        if (columnsOccupied >= rowColumns) {
            height += static_cast<std::int64_t>(rowHeight) + 5;
            columnsOccupied = 0;
            rowHeight = 0;
            ++row;
        }
    });
    // A partly filled last row stops here. The second pass also relies on this zero, as it does
    // not reset columnsOccupied.
    KNAssert(columnsOccupied == 0, "Too many rows/columns for available menu items.");

    const Size winSize = menuWindowSize();
    row = 0;
    rowHeight = 0;
    std::uint64_t rowColumns = 0;
    float w = 0;
    float x = 0;
    float y = static_cast<float>(height / 2);
    forEachItem([&](KNMenuItem* item) {
        // Zero marks the start of a row, which works because the first pass rejects zero counts.
        // Dividing the width by one more than the count leaves equal spaces at both ends and
        // between positions.
        if (rowColumns == 0) {
            rowColumns = rows[row];
            w = static_cast<float>(winSize.width / static_cast<double>(1 + rowColumns));
            x = w;
        }
        rowHeight = static_cast<std::uint64_t>(
            std::max(static_cast<float>(rowHeight), static_cast<float>(item->contentSize().height)));
        // Each item hangs from the row's top by its own height. The unscaled content size is used,
        // unlike in the line layouts.
        item->setPosition(Point{x - winSize.width / 2, y - item->contentSize().height / 2});
        x += w;
        ++columnsOccupied;
        if (columnsOccupied >= rowColumns) {
            y -= static_cast<float>(rowHeight + 5);
            columnsOccupied = 0;
            rowColumns = 0;
            rowHeight = 0;
            ++row;
        }
    });
}

void KNMenu::alignItemsInRows(std::initializer_list<std::uint64_t> rows) {
    alignItemsInRowsWithArray(std::vector<std::uint64_t>(rows));
}

// Measures every column first, because placing an item needs the full width and height of its
// column. With counts {2, 1} and items 60 wide, the total is 130, so x starts at -65; the first
// column is placed at x -35 and the second, after an advance of 65, at 30.
void KNMenu::alignItemsInRowsWithArray(const std::vector<std::uint64_t>& columns) {
    std::vector<std::uint64_t> columnWidths;
    std::vector<std::int64_t> columnHeights;
    std::int64_t width = -10;
    std::int64_t columnHeight = -5;
    std::size_t column = 0;
    std::uint64_t columnWidth = 0;
    std::uint64_t rowsOccupied = 0;
    forEachItem([&](KNMenuItem* item) {
        KNAssert(column < columns.size(), "Too many menu items for the amount of rows/columns.");
        const std::uint64_t columnRows = columns[column];
        KNAssert(columnRows != 0, "Can't have zero rows on a column");
        columnWidth = static_cast<std::uint64_t>(
            std::max(static_cast<float>(columnWidth), static_cast<float>(item->contentSize().width)));
        // Truncated after each item, so fractions never build up: two items 40.6 high give 40,
        // then 85.
        columnHeight = static_cast<std::int64_t>(static_cast<double>(columnHeight) + item->contentSize().height + 5);
        ++rowsOccupied;
        if (rowsOccupied >= columnRows) {
            columnWidths.push_back(columnWidth);
            columnHeights.push_back(columnHeight);
            width += static_cast<std::int64_t>(columnWidth) + 10;
            rowsOccupied = 0;
            columnWidth = 0;
            columnHeight = -5;
            ++column;
        }
    });
    KNAssert(rowsOccupied == 0, "Too many rows/columns for available menu items.");

    const Size winSize = menuWindowSize();
    column = 0;
    columnWidth = 0;
    std::uint64_t columnRows = 0;
    float x = static_cast<float>(-(width / 2));
    float y = 0;
    forEachItem([&](KNMenuItem* item) {
        if (columnRows == 0) {
            columnRows = columns[column];
            // Half the window height is taken off again when the item is placed, so a column 85
            // high starts at 42.5 above the menu's origin.
            y = static_cast<float>((winSize.height + static_cast<double>(columnHeights[column])) / 2);
        }
        columnWidth = static_cast<std::uint64_t>(
            std::max(static_cast<float>(columnWidth), static_cast<float>(item->contentSize().width)));
        // Uses the width from the first pass, since columnWidth still grows while the column is
        // being filled and would give its items different x positions. The shift halves and rounds
        // down, 61 to 30.
        item->setPosition(Point{x + static_cast<float>(columnWidths[column] >> 1), y - winSize.height / 2});
        y -= static_cast<float>(item->contentSize().height + 10);
        ++rowsOccupied;
        if (rowsOccupied >= columnRows) {
            x += static_cast<float>(columnWidth + 5);
            rowsOccupied = 0;
            columnRows = 0;
            columnWidth = 0;
            ++column;
        }
    });
}
