// The parents menu: its sizes per device, orientation and number of rows;
// rows built from the configuration in file order; taps on the rows and on
// the back header reaching the delegate, highlights that stay until the table
// reloads; and its pictures.
#include "parents/ZOLKMenu.h"

#include <gtest/gtest.h>

#include "ParentsScreenTestSupport.h"
#include "golden/Golden.h"
#include "platform/ui/Compositor.h"

namespace zolk_menu_test_cpp {

using platform::InterfaceOrientation;
using platform::Rect;
using platform::Ref;

namespace {

// Notes each callback as a word in call order, so a test can compare the whole vector and catch a
// missing, repeated or misordered call as well as a wrong one.
struct Recorder : ZOLKMenuDelegate {
    std::vector<std::string> calls;
    void menuDidClickBack() override { calls.push_back("back"); }
    void menuDidClickShare() override { calls.push_back("share"); }
    void menuDidClickRate() override { calls.push_back("rate"); }
    void menuDidClickFeedback() override { calls.push_back("feedback"); }
    void menuDidClickInfo() override { calls.push_back("info"); }
    void menuDidClickMoreFunApps() override { calls.push_back("moreapps"); }
};

// A test first writes the configuration it needs, then makes the menu, since the rows are built
// from what was last written; shownMenu() must run before tapRow(), which sends its touches
// through window_.
class ZOLKMenuTest : public parents_screen_test::ParentsScreenTest {
protected:
    // The window, and with it the menu that points at recorder, is hidden and let go before the
    // base fixture tears down. Tests that only call makeMenu() leave window_ null, hence the
    // check.
    void TearDown() override {
        if (window_) window_->setHidden(true);
        window_ = nullptr;
        ParentsScreenTest::TearDown();
    }
    // The starting frame is the iPad landscape one; layoutWithOrientation() replaces it with the
    // frame for the current profile, as the size cases show.
    Ref<ZOLKMenu> makeMenu() {
        return platform::make<ZOLKMenu>([](ZOLKMenu& m) { return m.initWithFrame({{0, 0}, {407, 768}}); });
    }
    // A menu in a shown window, laid out for `orientation`.
    Ref<ZOLKMenu> shownMenu(InterfaceOrientation orientation = InterfaceOrientation::LandscapeLeft) {
        // Larger than the iPad menu in either orientation (768 x 544 and 407 x 768), so the whole
        // menu lies inside the window and every row can be touched. A second call replaces the
        // previous window.
        window_ = ui_test::makeWindow({{0, 0}, {1024, 1024}});
        window_->makeKeyAndVisible();
        Ref<ZOLKMenu> menu = makeMenu();
        menu->setDelegate(&recorder);
        menu->layoutWithOrientation(orientation);
        window_->addSubview(menu.get());
        window_->layoutIfNeeded();
        return menu;
    }
    // Sends a real touch through the window rather than calling the menu, so hit testing and row
    // selection are covered too. The ASSERT leaves only this helper when the row has no cell; the
    // calling test goes on.
    void tapRow(ZOLKMenu* menu, int row) {
        platform::TableViewCell* cell = menu->menuTable()->cellForRow({0, row});
        ASSERT_NE(cell, nullptr);
        // The touch is given to the window, so the cell's centre is converted out of the cell's
        // own coordinates first.
        const platform::Point p = cell->convertPointToView(cell->bounds().center(), nullptr);
        window_->beginTouch(3, p);
        window_->endTouch(3, p);
    }
    // Reads the highlight from the visibility of the cell's selected background. A row without a
    // cell, or with a cell of another class, counts as not highlighted.
    static bool highlighted(ZOLKMenu* menu, int row) {
        auto* cell = dynamic_cast<ZOLKMenuCell*>(menu->menuTable()->cellForRow({0, row}));
        return cell && !cell->selectedBgView()->isHidden();
    }
    // Only the number of rows matters to the size cases, so every row shares one identifier, icon
    // and colour. Call it before the menu is made.
    void setRows(int count) {
        platform::Value rows = platform::Value::Array{};
        for (int i = 0; i < count; ++i)
            rows.append(platform::Value::Dictionary{{"id", "info"},
                                                    {"title", "Row " + std::to_string(i)},
                                                    {"icon", "Assets.bundle/icon-menu-info.png"},
                                                    {"icon-color", "EDDE41"}});
        config.set("Menu", rows);
        writeConfig();
    }

    Recorder recorder;
    Ref<platform::Window> window_;
};

TEST_F(ZOLKMenuTest, SizesPerDeviceOrientationAndRows) {
    // Header and rows normally fill the frame's height: iPad portrait gives 64 + 5 * 96 = 544 and
    // 64 + 6 * 80 = 544. Heights are whole numbers, and six rows in iPad landscape come to 78 + 6
    // * 116 = 774, 6 more than the frame's 768. Unknown is laid out like landscape.
    struct Case {
        const char* profile;
        InterfaceOrientation orientation;
        int rows;
        Rect frame;
        double header, row, icon;
    } cases[] = {
        {"ipad", InterfaceOrientation::Portrait, 5, {{0, 0}, {768, 544}}, 64, 96, 130},
        {"ipad", InterfaceOrientation::Portrait, 6, {{0, 0}, {768, 544}}, 64, 80, 130},
        {"ipad", InterfaceOrientation::LandscapeLeft, 5, {{0, 0}, {407, 768}}, 78, 138, 92},
        {"ipad", InterfaceOrientation::LandscapeRight, 6, {{0, 0}, {407, 768}}, 78, 116, 92},
        {"ipad", InterfaceOrientation::Unknown, 5, {{0, 0}, {407, 768}}, 78, 138, 92},
        {"iphone-4inch", InterfaceOrientation::Portrait, 5, {{0, 0}, {320, 302}}, 32, 54, 65},
        {"iphone-retina", InterfaceOrientation::PortraitUpsideDown, 5, {{0, 0}, {320, 287}}, 32, 51, 65},
        {"iphone-4inch", InterfaceOrientation::LandscapeLeft, 5, {{0, 0}, {200, 320}}, 35, 57, 45},
        {"iphone", InterfaceOrientation::LandscapeLeft, 6, {{0, 0}, {190, 320}}, 32, 48, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(static_cast<int>(c.orientation)) + " " +
                     std::to_string(c.rows));
        // Must be in force before the menu is made and laid out, as the expected sizes depend on
        // the profile.
        ui_test::ProfileScope scope(c.profile);
        setRows(c.rows);
        Ref<ZOLKMenu> menu = makeMenu();
        menu->layoutWithOrientation(c.orientation);
        EXPECT_EQ(menu->frame(), c.frame);
        EXPECT_EQ(menu->menuTable()->View::frame(), (Rect{{0, 0}, c.frame.size}));
        EXPECT_EQ(menu->heightForHeader(), c.header);
        EXPECT_EQ(menu->heightForRow(), c.row);
        EXPECT_EQ(menu->widthForIcon(), c.icon);
        // The bottom of the last row shows that the table really uses the header and row heights
        // reported above, with no gaps between rows.
        EXPECT_EQ(menu->menuTable()->rectForRow({0, c.rows - 1}).maxY(), c.header + c.rows * c.row);
    }
}

TEST_F(ZOLKMenuTest, RowsComeFromTheConfigurationInFileOrder) {
    // The first entry is well formed; the second has an unknown identifier, a title that is not in
    // the string table, an icon that does not exist and a colour that is not hexadecimal. It must
    // still become a row.
    config.set("Menu", platform::Value::Array{
                           platform::Value::Dictionary{{"id", "info"},
                                                       {"title", "Share with friends"},  // in the string table
                                                       {"icon", "Assets.bundle/icon-menu-info.png"},
                                                       {"icon-color", "1e9FC0"}},
                           platform::Value::Dictionary{{"id", "party"},
                                                       {"title", "Untranslated title"},
                                                       {"icon", "Assets.bundle/missing.png"},
                                                       {"icon-color", "zz"}}});
    writeConfig();
    Ref<ZOLKMenu> menu = shownMenu();
    ASSERT_EQ(menu->menuList().size(), 2u);
    EXPECT_EQ(menu->menuInfo().size(), 2u);
    const ZOLKMenu::MenuRecord& first = menu->menuList()[0];
    EXPECT_EQ(first.identifier, "info");
    EXPECT_EQ(first.title, "Share with friends");
    ASSERT_TRUE(first.color);
    // Hex digits of either case are read: 1e is 30, 9F is 159 and C0 is 192, with alpha 1.
    EXPECT_EQ(*first.color, (platform::Color{30 / 255.0, 159 / 255.0, 192 / 255.0, 1}));
    EXPECT_EQ(menu->menuList()[1].title, "Untranslated title") << "the key itself";
    // A colour that cannot be parsed leaves the field empty instead of dropping the row.
    EXPECT_FALSE(menu->menuList()[1].color);

    auto* cell = dynamic_cast<ZOLKMenuCell*>(menu->menuTable()->cellForRow({0, 0}));
    ASSERT_NE(cell, nullptr);
    // The icon at its natural size in the middle of its square; the title beside it.
    EXPECT_EQ(cell->iconBgView()->frame(), (Rect{{0, 0}, {92, 138}}));
    // Centred in the 92 x 138 square: (92 - 36) / 2 = 28 and (138 - 36) / 2 = 51. Two rows are as
    // tall as five would be; they do not stretch to fill the table.
    EXPECT_EQ(cell->iconView()->frame(), (Rect{{28, 51}, {36, 36}}));
    // Starts 13 after the square, 92 + 13 = 105, and runs to the right edge, 105 + 302 = 407. Its
    // middle, 54 + 15 = 69, is the middle of the row.
    EXPECT_EQ(cell->titleLab()->frame(), (Rect{{105, 54}, {407 - 92 - 13, 30}}));
    EXPECT_EQ(cell->titleLab()->text(), "Share with friends");
    auto* second = dynamic_cast<ZOLKMenuCell*>(menu->menuTable()->cellForRow({0, 1}));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->iconView()->image(), nullptr) << "a missing icon leaves the square empty";

    // Built again, not added to.
    menu->setupMenu();
    menu->reloadMenu();
    EXPECT_EQ(menu->menuList().size(), 2u);
    EXPECT_EQ(menu->menuTable()->numberOfRows(0), 2);

    // With no "Menu" entry a reload empties both the list and the table; the earlier rows do not
    // linger.
    config.mutableDictionary().erase("Menu");
    writeConfig();
    menu->reloadMenu();
    EXPECT_TRUE(menu->menuList().empty());
    EXPECT_EQ(menu->menuTable()->numberOfRows(0), 0);
}

TEST_F(ZOLKMenuTest, RowsTellTheDelegateAndStayHighlightedUntilTheTableReloads) {
    Ref<ZOLKMenu> menu = shownMenu();
    // The taps follow one another without clearing, so the checks below also show that a new tap
    // does not remove the highlight of an earlier row.
    for (int row = 0; row < 5; ++row) tapRow(menu.get(), row);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"share", "rate", "feedback", "info", "moreapps"}));
    for (int row = 0; row < 5; ++row) EXPECT_TRUE(highlighted(menu.get(), row)) << row;
    menu->unSelectAll();
    for (int row = 0; row < 5; ++row) EXPECT_FALSE(highlighted(menu.get(), row)) << row;

    // The header is the back button, over its whole width.
    recorder.calls.clear();
    // The header is found by its frame, the full 407 width and the 78 landscape header height, so
    // a change to either size must be made here too.
    platform::View* header = nullptr;
    for (const auto& v : menu->menuTable()->subviews())
        if (v->frame() == Rect{{0, 0}, {407, 78}}) header = v.get();
    ASSERT_NE(header, nullptr);
    // x = 380 is close to the right edge of 407, far from where a small button at the left would
    // end.
    tap(header, platform::Point{380, 40});
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"back"}));

    // Without a delegate a tap only highlights.
    menu->setDelegate(nullptr);
    // unSelectAll() cleared this row above, so the highlight can only come from this tap; the one
    // recorded call is still the "back" from the header.
    tapRow(menu.get(), 1);
    EXPECT_TRUE(highlighted(menu.get(), 1));
    EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST_F(ZOLKMenuTest, ARowOfAnUnknownIdentifierOnlyHighlights) {
    config.set("Menu", platform::Value::Array{platform::Value::Dictionary{
                           {"id", "party"}, {"title", "Party"}, {"icon", ""}, {"icon-color", "FFFFFF"}}});
    writeConfig();
    Ref<ZOLKMenu> menu = shownMenu();
    tapRow(menu.get(), 0);
    EXPECT_TRUE(highlighted(menu.get(), 0));
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(ZOLKMenuTest, Pictures) {
    struct Case {
        const char* profile;
        InterfaceOrientation orientation;
        const char* name;
    } cases[] = {
        {"ipad", InterfaceOrientation::LandscapeLeft, "parents_menu_ipad_landscape"},
        {"iphone", InterfaceOrientation::Portrait, "parents_menu_iphone_portrait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_test::ProfileScope scope(c.profile);
        // Drops images kept by name, so this pass does not draw ones loaded under the previous
        // profile.
        platform::purgeNamedImages();
        Ref<ZOLKMenu> menu = shownMenu(c.orientation);
        tapRow(menu.get(), 2);  // one row highlighted
        // The menu had to be in a window to receive the tap; it is now placed in a white view of
        // its own size, which alone is drawn and compared.
        auto root = ui_test::makeView({{0, 0}, menu->frame().size});
        root->setBackgroundColor(platform::Color{1, 1, 1, 1});
        root->addSubview(menu.get());
        root->layoutIfNeeded();
        platform::Compositor compositor({.scale = 1});
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), c.name));
        // Lets the window go while this pass's profile is still in force, before the next pass
        // makes its own.
        window_->setHidden(true);
        window_ = nullptr;
    }
}

}  // namespace

}  // namespace zolk_menu_test_cpp
