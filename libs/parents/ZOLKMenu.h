// The parents menu: the strip of large coloured rows at the side (landscape)
// or top (portrait) of the parents screen. A header row is the back button;
// below it one row per entry of the configuration's "Menu" array, in file
// order, each a coloured icon square and a title. A tap highlights the row
// (until the table reloads) and tells the delegate which row it was.
//
//   auto menu = platform::make<ZOLKMenu>([](ZOLKMenu& m) { return m.initWithFrame({{0, 0}, {407, 768}}); });
//   menu->setDelegate(screen);                         // not retained
//   menu->layoutWithOrientation(GlobalFunctions::getOrientation());
//   screen->view()->addSubview(menu.get());
//
// Row identifiers and what they call: "share" menuDidClickShare, "rate"
// menuDidClickRate, "feedback" menuDidClickFeedback, "info" menuDidClickInfo,
// "moreapps" menuDidClickMoreFunApps; any other identifier only highlights.
//
// Sizes (points), set by the layouts, each of which reloads the table:
//
//   orientation  device         menu frame         header  row                      icon
//   portrait     iPad           0, 0, 768, 544     64      96 (< 6 rows), else 80   130
//   portrait     4-inch phone   0, 0, 320, 302     32      (302 - 32) / rows         65
//   portrait     other phone    0, 0, 320, 287     32      (287 - 32) / rows         65
//   landscape    iPad           0, 0, 407, 768     78      138 (< 6 rows), else 116  92
//   landscape    4-inch phone   0, 0, 200, 320     35 (< 6 rows), else 32;  rows fill the rest  45
//   landscape    other phone    0, 0, 190, 320     as the 4-inch phone                         45
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/ui/ViewController.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/TableView.h"

// What the menu tells the parents screen. The back row's operation is
// required; a row whose operation the delegate leaves alone does nothing.
class ZOLKMenuDelegate {
public:
    virtual void menuDidClickBack() = 0;
    virtual void menuDidClickShare() {}
    virtual void menuDidClickRate() {}
    virtual void menuDidClickFeedback() {}
    virtual void menuDidClickInfo() {}
    virtual void menuDidClickMoreFunApps() {}

protected:
    ~ZOLKMenuDelegate() = default;
};

// One row: the coloured icon square with the icon at its natural size, the
// title beside it, and the highlight over the whole row. The table's own
// selection never shows.
class ZOLKMenuCell : public platform::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "ZOLKCell";
    bool initWithStyle(Style style, const std::string& reuseIdentifier);

    platform::View* iconBgView() const { return _iconBgView.get(); }
    platform::ImageView* iconView() const { return _iconView.get(); }
    platform::Label* titleLab() const { return _titleLab.get(); }
    platform::View* selectedBgView() const { return _selectedBgView.get(); }

protected:
    ~ZOLKMenuCell() override = default;
    // The plain white row and its separator (black at 0.2, from the left
    // edge); nothing for the selection.
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    platform::Ref<platform::View> _iconBgView;
    platform::Ref<platform::ImageView> _iconView;
    platform::Ref<platform::Label> _titleLab;
    platform::Ref<platform::View> _selectedBgView;
};

class ZOLKMenu : public platform::View, public platform::TableViewDataSource, public platform::TableViewDelegate {
public:
    // A row as shown, made from one "Menu" entry.
    struct MenuRecord {
        std::string identifier;                // "id"
        std::string title;                     // "title", translated
        std::string icon;                      // "icon": an image of the main bundle
        std::optional<platform::Color> color;  // "icon-color"; none for a bad one
    };

    bool initWithFrame(const platform::Rect& frame) override;
    void configure();
    // (Re)builds the rows from the configuration; does not reload the table.
    void setupMenu();
    void layoutWithOrientation(platform::InterfaceOrientation orientation);
    void portraitLayout();
    void landscapeLayout();
    // setupMenu, then the layout of the current orientation.
    void reloadMenu();
    // Reloads the table, which clears every highlight.
    void unSelectAll();
    void backButtonPressed();

    platform::TableView* menuTable() const { return _menuTable.get(); }
    const std::vector<platform::Value>& menuInfo() const { return _menuInfo; }
    const std::vector<MenuRecord>& menuList() const { return _menuList; }
    ZOLKMenuDelegate* delegate() const { return _delegate; }
    // Not retained: the delegate clears it before it goes.
    void setDelegate(ZOLKMenuDelegate* delegate) { _delegate = delegate; }
    double heightForRow() const { return _heightForRow; }
    double heightForHeader() const { return _heightForHeader; }
    double widthForIcon() const { return _widthForIcon; }

    // Table data source and delegate.
    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, platform::IndexPath path) override;
    std::optional<double> heightForRow(platform::TableView* table, platform::IndexPath path) override;
    platform::View* viewForHeader(platform::TableView* table, int section) override;
    std::optional<double> heightForHeader(platform::TableView* table, int section) override;
    void didSelectRow(platform::TableView* table, platform::IndexPath path) override;

protected:
    ~ZOLKMenu() override;

private:
    void applyLayout(const platform::Rect& frame, double header, double row, double icon);

    platform::Ref<platform::TableView> _menuTable;
    std::vector<platform::Value> _menuInfo;
    std::vector<MenuRecord> _menuList;
    ZOLKMenuDelegate* _delegate = nullptr;  // not retained
    double _heightForRow = 0;
    double _heightForHeader = 0;
    double _widthForIcon = 0;
};
