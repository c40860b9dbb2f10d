// Menus: registration, touches from a real window (selection follows the
// finger, activation on release over the item), what a menu refuses, items
// removed by their own callbacks, the layouts' arithmetic and a golden image
// of them.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "knot2d/KNLayer.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "support/knot2d/MenuTestSupport.h"

namespace kn_menu_test_cpp {

using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

using Lines = std::vector<std::string>;

// Fixture for touch and layout tests. Both items write to one log, so the order of events between
// them can be checked as well. The plain pointers a and b are set by twoItems and stay null in
// tests that do not call it; the menu is what holds the items.
class KNMenuTest : public menu_test::MenuTest {
protected:
    // Two items side by side, 40 x 30 each, left one's centre at the window
    // centre less 30, right one's plus 30.
    KNMenu* twoItems() {
        a = menu_test::RecordingItem::item("A", &log);
        b = menu_test::RecordingItem::item("B", &log);
        KNMenu* menu = KNMenu::menuWithItems({a, b, nullptr});
        // Positions count from the menu's origin at (160, 120). A therefore covers x 110 to 150
        // and B 170 to 210, both y 105 to 135, with a gap of 20 between them.
        a->setPosition({-30, 0});
        b->setPosition({30, 0});
        scene->addChild(menu);
        start();
        return menu;
    }
    // Swapping leaves the log empty, so each comparison sees just what happened since the one
    // before.
    Lines take() {
        Lines out;
        out.swap(log);
        return out;
    }

    // The window centre, where the menu's origin is.
    static constexpr Point kCentre{160, 120};
    static Point at(double dx, double dy) { return {kCentre.x + dx, kCentre.y + dy}; }

    Lines log;
    menu_test::RecordingItem* a = nullptr;
    menu_test::RecordingItem* b = nullptr;
};

// Catches what menus let through.
class BehindLayer : public KNLayer {
public:
    // Claims whatever reaches it, so the counter tells how many touches the menu let pass.
    bool knTouchBegan(platform::Touch*, platform::Event*) override {
        ++began;
        return true;
    }
    int began = 0;
};

TEST_F(KNMenuTest, AWindowSizedLayerAskedFirst) {
    auto* item = menu_test::RecordingItem::item("A", &log);
    // The second mention of the item comes after the null and is not read, so the item is added
    // once.
    KNMenu* menu = KNMenu::menuWithItems({item, nullptr, item});
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->contentSize(), (Size{320, 240}));
    EXPECT_EQ(menu->position(), (Point{160, 120}));
    EXPECT_TRUE(menu->ignoreAnchorPointForPosition());
    EXPECT_EQ(menu->children()->count(), 1u) << "the list ends at the first null";
    EXPECT_TRUE(menu->enabled());
    EXPECT_TRUE(menu->isCascadeColorEnabled());
    EXPECT_EQ(menu->touchPriority(), kKNMenuHandlerPriority);
    EXPECT_EQ(menu->touchMode(), kKNTouchesOneByOne);

    scene->addChild(menu);
    start();
    auto* handler = dynamic_cast<KNTargetedTouchHandler*>(director->touchDispatcher()->findHandler(menu));
    ASSERT_NE(handler, nullptr);
    // A plain layer has priority 0. The menu's lower number puts it ahead, so it can claim a touch
    // before ordinary layers see it.
    EXPECT_EQ(handler->priority(), -128);
    EXPECT_TRUE(handler->swallowsTouches());
    menu->setHandlerPriority(-7);
    // The running menu is registered again with the new priority, and the handler is looked up
    // afresh for that reason.
    EXPECT_EQ(director->touchDispatcher()->findHandler(menu)->priority(), -7);

    // The item already has a parent, but the null in front of it ends the list before it could be
    // added a second time. A menu without items has a null children array.
    EXPECT_EQ(KNMenu::menuWithItems({nullptr, item})->children(), nullptr) << "an empty menu";
    EXPECT_EQ(knot_test::assertionReason([&] { menu->addChild(KNNode::node()); }),
              "Menu only supports MenuItem objects as children");

    KNMenu* ordered =
        KNMenu::menuWithArray({menu_test::RecordingItem::item("x", &log), menu_test::RecordingItem::item("y", &log)});
    // The z order follows the place in the list, so the second item gets 1.
    EXPECT_EQ(static_cast<KNNode*>(ordered->children()->objectAtIndex(1))->zOrder(), 1);
}

TEST_F(KNMenuTest, OffAndBackOnActivatesOnce) {
    twoItems();
    begin(at(-30, 0));
    move(at(100, 100));
    // Offset (5, 5) from A's centre is within its half size of 20 x 15, so coming back selects A
    // again. The release unselects first and then activates, once in spite of two selections.
    move(at(-25, 5));
    end(at(-25, 5));
    EXPECT_EQ(take(), (Lines{"A selected", "A unselected", "A selected", "A unselected", "A activated"}));
}

TEST_F(KNMenuTest, SelectionFollowsTheFinger) {
    KNMenu* menu = twoItems();
    begin(at(-30, 0));
    EXPECT_EQ(menu->state(), kKNMenuStateTrackingTouch);
    move(at(-28, 2));  // still on A: nothing new
    move(at(30, 0));
    end(at(30, 0));
    EXPECT_EQ(take(), (Lines{"A selected", "A unselected", "B selected", "B unselected", "B activated"}));
    EXPECT_EQ(menu->state(), kKNMenuStateWaiting);
    // The pointer outlives the touch, so a non-null selected item does not mean that a touch is in
    // progress; the state tells that.
    EXPECT_EQ(menu->selectedItem(), b) << "kept until the next touch";
}

TEST_F(KNMenuTest, ATouchThatEndsElsewhereActivatesNothing) {
    twoItems();
    begin(at(30, 0));
    move(at(0, 0));  // between the items
    end(at(0, 0));
    EXPECT_EQ(take(), (Lines{"B selected", "B unselected"}));

    begin(at(30, 0));
    // Cancelling takes the selection back like a release elsewhere, though the finger was still
    // over the item.
    cancel();
    EXPECT_EQ(take(), (Lines{"B selected", "B unselected"}));
}

TEST_F(KNMenuTest, TouchesTheMenuDoesNotClaimGoOn) {
    KNMenu* menu = twoItems();
    Ref<BehindLayer> behind = platform::make<BehindLayer>([](BehindLayer& l) { return l.init(); });
    // One-by-one mode makes it a targeted handler like the menu, so a touch the menu swallows does
    // not get here.
    behind->setTouchMode(kKNTouchesOneByOne);
    behind->setTouchEnabled(true);
    scene->addChild(behind);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    // Each arrangement is undone before the next, so one reason for refusal applies at a time.
    // Hiding the scene also hides the layer behind, which still receives the touch: visibility is
    // the menu's own condition.
    const Case cases[] = {
        {"outside every item", [] {}, [] {}},
        {"a disabled item", [&] { a->setIsEnabled(false); }, [&] { a->setIsEnabled(true); }},
        {"a hidden item", [&] { a->setVisible(false); }, [&] { a->setVisible(true); }},
        {"a disabled menu", [&] { menu->setEnabled(false); }, [&] { menu->setEnabled(true); }},
        {"a hidden menu", [&] { menu->setVisible(false); }, [&] { menu->setVisible(true); }},
        {"a hidden parent", [&] { scene->setVisible(false); }, [&] { scene->setVisible(true); }},
    };
    for (const Case& c : cases) {
        c.arrange();
        const int before = behind->began;
        // The first case changes no state; it differs by touching (120, 100) from the centre,
        // clear of both items. The others touch the middle of A.
        const Point where = std::string(c.name) == "outside every item" ? at(120, 100) : at(-30, 0);
        begin(where);
        end(where);
        EXPECT_EQ(behind->began, before + 1) << c.name;
        EXPECT_EQ(take(), Lines{}) << c.name;
        c.undo();
    }
    begin(at(-30, 0));
    end(at(-30, 0));
    EXPECT_EQ(take(), (Lines{"A selected", "A unselected", "A activated"}));
    // Six from the six cases. The last touch lands on an item that can take it, and the count does
    // not move.
    EXPECT_EQ(behind->began, 6) << "the menu swallows what it claims";
}

TEST_F(KNMenuTest, OverlappingItemsTheEarlierWins) {
    twoItems();
    b->setPosition({-20, 0});  // over A's right half
    // A now covers offsets -50 to -10 and B -40 to 0, so the touch lies in both. A was added first
    // and wins.
    begin(at(-20, 0));
    end(at(-20, 0));
    EXPECT_EQ(take(), (Lines{"A selected", "A unselected", "A activated"}));
}

// The item, and the whole menu, may leave in the item's own callback.
TEST_F(KNMenuTest, AnItemRemovedByItsOwnCallbackIsSafe) {
    KNMenu* menu = twoItems();
    bool called = false;
    // Watches the item without keeping it alive, so it can tell when the last owner has let go.
    platform::WeakRef<KNMenuItem> watchA(a);
    // The clean-up drops the block while it runs; what it captured must
    // still be there afterwards.
    const std::string note(100, 'x');
    a->setBlock([&, note](KNMenuItem* sender) {
        sender->removeFromParentAndCleanup(true);
        // Draining here takes away references that merely wait in the pool, so the item has to be
        // held by the code that is calling the block. The captured string is read after this for
        // the same reason.
        pool.drain();
        sender->setColor({1, 2, 3});  // still alive while it runs
        called = note.size() == 100;
    });
    begin(at(-30, 0));
    end(at(-30, 0));
    EXPECT_TRUE(called);
    pool.drain();
    EXPECT_EQ(watchA.get(), nullptr) << "gone once the touch is handled";
    EXPECT_EQ(menu->children()->count(), 1u);

    // The next touch on the same spot finds nothing there.
    begin(at(-30, 0));
    // The first item is destroyed by now; a menu still holding it as selected would reach freed
    // memory here.
    end(at(-30, 0));

    platform::WeakRef<KNMenu> watchMenu(menu);
    b->setBlock([&](KNMenuItem*) {
        menu->removeFromParentAndCleanup(true);
        pool.drain();
    });
    begin(at(30, 0));
    end(at(30, 0));
    pool.drain();
    // Drawing a frame after the removal checks that the scene no longer refers to the menu either.
    render();
    EXPECT_EQ(watchMenu.get(), nullptr);
}

TEST_F(KNMenuTest, LeavingTheStageUnselects) {
    KNMenu* menu = twoItems();
    begin(at(30, 0));
    // Leaves in mid-touch and without clean-up. The exit itself must unselect B and end the
    // tracking, so the release that follows finds nothing to activate.
    menu->removeFromParentAndCleanup(false);
    EXPECT_EQ(menu->state(), kKNMenuStateWaiting);
    EXPECT_EQ(menu->selectedItem(), nullptr);
    end(at(30, 0));
    EXPECT_EQ(take(), (Lines{"B selected", "B unselected"}));
}

TEST_F(KNMenuTest, LinesAboutTheOrigin) {
    std::vector<KNMenuItem*> items;
    for (double h : {20.0, 30.0, 40.0}) items.push_back(menu_test::RecordingItem::item("i", &log, {h, h}));
    KNMenu* menu = KNMenu::menuWithArray(items);
    menu->alignItemsVerticallyWithPadding(5);
    // Heights 20, 30 and 40 with two gaps of 5 make 100, so the column starts at y = 50. The
    // centres are 50 - 10 = 40, then 25 - 15 = 10, then -10 - 20 = -30.
    EXPECT_EQ(items[0]->position(), (Point{0, 40}));
    EXPECT_EQ(items[1]->position(), (Point{0, 10}));
    EXPECT_EQ(items[2]->position(), (Point{0, -30}));

    items[1]->setScaleY(2);  // scaled sizes count
    menu->alignItemsVertically();
    // The middle item now counts as 60 high, and the default gap is 5 again: 130 in all, from y =
    // 65. The centres are 65 - 10 = 55, 40 - 30 = 10 and -25 - 20 = -45.
    EXPECT_EQ(items[0]->position(), (Point{0, 55}));
    EXPECT_EQ(items[1]->position(), (Point{0, 10}));
    EXPECT_EQ(items[2]->position(), (Point{0, -45}));

    items[1]->setScaleY(1);
    menu->alignItemsHorizontallyWithPadding(10);
    // Widths 20, 30, 40 and two gaps: 110 across, from -55.
    EXPECT_EQ(items[0]->position(), (Point{-45, 0}));
    // The second item starts at -55 + 20 + 10 = -25, and half its width brings the centre to -10;
    // the third starts at 15.
    EXPECT_EQ(items[1]->position(), (Point{-10, 0}));
    EXPECT_EQ(items[2]->position(), (Point{35, 0}));
}

TEST_F(KNMenuTest, RowsOfColumns) {
    std::vector<KNMenuItem*> items;
    for (int i = 0; i < 3; ++i) items.push_back(menu_test::RecordingItem::item("i", &log, {20, 10}));
    KNMenu* menu = KNMenu::menuWithArray(items);
    menu->alignItemsInColumns({2, 1});
    // Height -5 + 15 + 15 = 25, from y = 12; the first row's step 320 / 3.
    EXPECT_NEAR(items[0]->position().x, 320.0f / 3 - 160, 1e-4);
    EXPECT_EQ(items[0]->position().y, 7);
    EXPECT_NEAR(items[1]->position().x, 2 * (320.0f / 3) - 160, 1e-4);
    // The row starts at y = 12, and half of the item's height of 10 gives 7. The next row begins
    // 10 + 5 lower, at -3, and its centre is at -8. A single item in a row gets the step 320 / 2,
    // which is the middle.
    EXPECT_EQ(items[1]->position().y, 7);
    EXPECT_EQ(items[2]->position(), (Point{0, -8}));

    // Row heights are whole numbers: 10.7 counts as 10.
    items[0]->setContentSize({20, 10.7});
    menu->alignItemsInColumns({1, 1, 1});
    // Three rows of 10 make -5 + 3 * 15 = 40, so the first starts at y = 20. The item's own centre
    // still uses the full 10.7.
    EXPECT_EQ(items[0]->position().y, 20 - 10.7 / 2);

    EXPECT_EQ(knot_test::assertionReason([&] {
                  menu->alignItemsInColumns({1, 1});
              }),
              "Too many menu items for the amount of rows/columns.");
    // Four places for three items. The call before it offers two places, too few.
    EXPECT_EQ(knot_test::assertionReason([&] {
                  menu->alignItemsInColumns({2, 2});
              }),
              "Too many rows/columns for available menu items.");
    EXPECT_EQ(knot_test::assertionReason([&] {
                  // The numbers add up to the three items, so the zero is the one thing left to
                  // refuse.
                  menu->alignItemsInColumns({0, 3});
              }),
              "Can't have zero columns on a row");
}

TEST_F(KNMenuTest, ColumnsOfRows) {
    std::vector<KNMenuItem*> items{menu_test::RecordingItem::item("i", &log, {40, 10}),
                                   menu_test::RecordingItem::item("i", &log, {30, 20}),
                                   menu_test::RecordingItem::item("i", &log, {50, 10})};
    KNMenu* menu = KNMenu::menuWithArray(items);
    menu->alignItemsInRows({2, 1});
    // Columns 40 and 50 wide, 35 and 10 high; total width -10 + 50 + 60 = 100.
    EXPECT_EQ(items[0]->position(), (Point{-30, 17.5}));
    // The column's upper item is at 35 / 2 = 17.5, and this one is lower by that item's height and
    // 10 more: 17.5 - 20 = -2.5. Both share the column's centre, -50 + 40 / 2 = -30.
    EXPECT_EQ(items[1]->position(), (Point{-30, -2.5}));
    // 20 is -50 + 40 + 5 + 50 / 2, and 5 is half of the second column's height of 10.
    EXPECT_EQ(items[2]->position(), (Point{20, 5}));

    EXPECT_EQ(knot_test::assertionReason([&] {
                  menu->alignItemsInRows({1, 1});
              }),
              "Too many menu items for the amount of rows/columns.");
    EXPECT_EQ(knot_test::assertionReason([&] { menu->alignItemsInRows({4}); }),
              "Too many rows/columns for available menu items.");
    EXPECT_EQ(knot_test::assertionReason([&] { menu->alignItemsInRows({0}); }), "Can't have zero rows on a column");
}

TEST_F(KNMenuTest, GoldenLayouts) {
    const std::array<std::uint8_t, 4> colours[] = {
        {230, 80, 60, 255}, {250, 190, 50, 255}, {90, 190, 90, 255}, {70, 140, 230, 255}, {190, 100, 220, 255}};
    const Size sizes[] = {{48, 32}, {32, 48}, {64, 24}, {40, 40}, {24, 56}};
    // Builds a fresh set of items on each call, because an item can belong to one menu at a time.
    // The count may be at most five, the length of both tables.
    auto itemsOf = [&](int count) {
        std::vector<KNMenuItem*> items;
        for (int i = 0; i < count; ++i)
            items.push_back(KNMenuItemSprite::itemWithNormalSprite(
                block(int(sizes[i].width), int(sizes[i].height), colours[i]), nullptr));
        return items;
    };
    KNMenu* vertical = KNMenu::menuWithArray(itemsOf(4));
    vertical->alignItemsVertically();
    KNMenu* horizontal = KNMenu::menuWithArray(itemsOf(5));
    horizontal->alignItemsHorizontallyWithPadding(8);
    KNMenu* columns = KNMenu::menuWithArray(itemsOf(5));
    columns->alignItemsInColumns({2, 3});
    KNMenu* rows = KNMenu::menuWithArray(itemsOf(5));
    rows->alignItemsInRows({3, 2});

    // Each menu lays out over the whole window; each is shown at half size
    // in a quadrant: vertical, horizontal / columns, rows.
    const Point corners[] = {{0, 120}, {160, 120}, {0, 0}, {160, 0}};
    KNMenu* menus[] = {vertical, horizontal, columns, rows};
    for (int q = 0; q < 4; ++q) {
        // The tile is 4 points smaller than its 160 x 120 quadrant each way and is set in by 2,
        // which leaves a dark frame round it. Its red goes from 30 to 75 across the four, and z
        // order -1 keeps it behind the menus.
        KNLayerColor* tile =
            KNLayerColor::layerWithColor({static_cast<std::uint8_t>(30 + 15 * q), 40, 70, 255}, 156, 116);
        tile->setPosition({corners[q].x + 2, corners[q].y + 2});
        scene->addChild(tile, -1);
        KNNode* quadrant = KNNode::node();
        // A menu has its origin at (160, 120). At half scale that becomes (80, 60), the centre of
        // the quadrant, so the menu can be added without moving it.
        quadrant->setScale(0.5f);
        quadrant->setPosition(corners[q]);
        quadrant->addChild(menus[q]);
        scene->addChild(quadrant);
    }
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "menu_layouts"));
}

}  // namespace

}  // namespace kn_menu_test_cpp
