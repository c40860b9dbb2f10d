/*
 * Builds the parents menu from the configuration and runs it as a table whose data source and
 * delegate are the menu itself. setupMenu turns the "Menu" entries into records, a layout picks
 * the sizes for the device and orientation, and applyLayout stores them and reloads the table,
 * which reads records and sizes back through the callbacks below. The records must therefore be
 * current before a layout runs, since the phone row heights are computed from their count. Taps on
 * a row or on the header's button end in calls to the delegate, which may be null.
 */
#include "parents/ZOLKMenu.h"

#include <algorithm>

#include "parents/GlobalFunctions.h"
#include "platform/foundation/Bundle.h"
#include "platform/widgets/Button.h"

using platform::Color;
using platform::Rect;

namespace {

constexpr Color kMenuTitleColor{123 / 255.0, 121 / 255.0, 121 / 255.0, 1};
constexpr Color kHighlight{62 / 255.0, 62 / 255.0, 62 / 255.0, 0.33};
constexpr Color kHeaderGrey{244 / 255.0, 244 / 255.0, 244 / 255.0, 1};
constexpr Color kPressedHeader{62 / 255.0, 62 / 255.0, 62 / 255.0, 0.3};
constexpr Color kSeparator{0, 0, 0, 0.2};
constexpr Color kClear{0, 0, 0, 0};

// A view made with a zero frame that does not take touches of its own, so
// that a tap on it reaches the row.
template <class V>
platform::Ref<V> passiveView() {
    auto v = platform::make<V>([](V& x) { return x.initWithFrame({}); });
    v->setUserInteractionEnabled(false);
    return v;
}

}  // namespace

// ZOLKMenuCell ----------------------------------------------------------------

bool ZOLKMenuCell::initWithStyle(Style style, const std::string& reuseIdentifier) {
    // The highlight is added last so that it lies over the icon square and the title; being
    // translucent, it tints them rather than covering them. It starts hidden, and the menu shows
    // it on a tap.
    if (!TableViewCell::initWithStyle(style, reuseIdentifier)) return false;
    _iconBgView = passiveView<platform::View>();
    _iconView = passiveView<platform::ImageView>();
    _titleLab = passiveView<platform::Label>();
    _selectedBgView = passiveView<platform::View>();
    _titleLab->setFont(platform::Font::systemFontOfSize(GlobalFunctions::isIPAD() ? 25 : 16));
    _titleLab->setAdjustsFontSizeToFitWidth(true);
    _titleLab->setMinimumScaleFactor(0.5);
    _titleLab->setTextColor(kMenuTitleColor);
    _selectedBgView->setBackgroundColor(kHighlight);
    _selectedBgView->setHidden(true);
    _iconBgView->addSubview(_iconView.get());
    addSubview(_iconBgView.get());
    addSubview(_titleLab.get());
    addSubview(_selectedBgView.get());
    return true;
}

void ZOLKMenuCell::draw(platform::Canvas& canvas, const Rect& bounds) {
    canvas.fillRect(bounds, {1, 1, 1, 1});
    canvas.fillRect({{bounds.minX(), bounds.maxY() - 0.5}, {bounds.width(), 0.5}}, kSeparator);
}

// ZOLKMenu --------------------------------------------------------------------

bool ZOLKMenu::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    configure();
    return true;
}

ZOLKMenu::~ZOLKMenu() {
    // The table holds plain pointers to the menu, and another owner could keep the table alive
    // longer, so both are cleared here. The table is null if initWithFrame failed before configure
    // ran.
    if (_menuTable) {
        _menuTable->setDataSource(nullptr);
        _menuTable->setDelegate(nullptr);
    }
}

void ZOLKMenu::configure() {
    // The records are built before the table exists, so a table that asks for its row count early
    // already gets the right one.
    setupMenu();
    _menuTable = platform::make<platform::TableView>(
        [&](platform::TableView& t) { return t.initWithStyle(bounds(), platform::TableView::Style::Plain); });
    _menuTable->setBackgroundColor(kClear);
    _menuTable->setDataSource(this);
    _menuTable->setDelegate(this);
    addSubview(_menuTable.get());
}

void ZOLKMenu::setupMenu() {
    const platform::Value menu = GlobalFunctions::getConfiguration()["Menu"];
    _menuInfo.clear();
    // A missing "Menu" or one that isn't an array leaves the list empty, and the table then shows
    // the header alone.
    if (menu.isArray()) _menuInfo = menu.arrayValue();
    _menuList.clear();
    const platform::Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
    for (const platform::Value& entry : _menuInfo) {
        _menuList.push_back({.identifier = entry["id"].string(),
                             .title = bundle->localizedStringForKey(entry["title"].string()),
                             .icon = entry["icon"].string(),
                             .color = GlobalFunctions::colorWithHexColor(entry["icon-color"].string())});
    }
}

void ZOLKMenu::layoutWithOrientation(platform::InterfaceOrientation orientation) {
    if (orientation == platform::InterfaceOrientation::Portrait ||
        orientation == platform::InterfaceOrientation::PortraitUpsideDown)
        portraitLayout();
    else
        landscapeLayout();
}

void ZOLKMenu::portraitLayout() {
    // Counting at least one row keeps the phone formula from dividing by zero when the menu is
    // empty.
    const double rows = static_cast<double>(std::max<std::size_t>(_menuList.size(), 1));
    if (GlobalFunctions::isIPAD()) {
        // Five rows fill the frame exactly, 64 + 5 * 96 = 544, and so do six, 64 + 6 * 80 = 544.
        applyLayout({{0, 0}, {768, 544}}, 64, _menuList.size() < 6 ? 96 : 80, 130);
    } else {
        const double height = GlobalFunctions::is4InchScreen() ? 302 : 287;
        // With five rows a 4-inch phone gets (302 - 32) / 5 = 54 points a row, and other phones
        // (287 - 32) / 5 = 51.
        applyLayout({{0, 0}, {320, height}}, 32, (height - 32) / rows, 65);
    }
}

void ZOLKMenu::landscapeLayout() {
    const double rows = static_cast<double>(std::max<std::size_t>(_menuList.size(), 1));
    if (GlobalFunctions::isIPAD()) {
        applyLayout({{0, 0}, {407, 768}}, 78, _menuList.size() < 6 ? 138 : 116, 92);
    } else {
        const double header = _menuList.size() < 6 ? 35 : 32;
        // Five rows give (320 - 35) / 5 = 57 points each; six give (320 - 32) / 6 = 48.
        applyLayout({{0, 0}, {GlobalFunctions::is4InchScreen() ? 200.0 : 190.0, 320}}, header, (320 - header) / rows,
                    45);
    }
}

void ZOLKMenu::applyLayout(const Rect& frame, double header, double row, double icon) {
    setFrame(frame);
    // bounds() follows the frame set just above, so the order matters. The three sizes below must
    // likewise be stored before reloadData, because the table's callbacks answer from them.
    _menuTable->setFrame(bounds());
    _heightForHeader = header;
    _heightForRow = row;
    _widthForIcon = icon;
    _menuTable->reloadData();
}

void ZOLKMenu::reloadMenu() {
    setupMenu();
    // A full layout rather than a bare reload, because a changed number of rows can change the row
    // and header heights too.
    layoutWithOrientation(GlobalFunctions::getOrientation());
}

// Clearing works through cellForRow, which hides the highlight of each cell it fills.
void ZOLKMenu::unSelectAll() { _menuTable->reloadData(); }

void ZOLKMenu::backButtonPressed() {
    if (_delegate) _delegate->menuDidClickBack();
}

int ZOLKMenu::numberOfRows(platform::TableView*, int) { return static_cast<int>(_menuList.size()); }

std::optional<double> ZOLKMenu::heightForRow(platform::TableView*, platform::IndexPath) { return _heightForRow; }

std::optional<double> ZOLKMenu::heightForHeader(platform::TableView*, int) { return _heightForHeader; }

platform::View* ZOLKMenu::viewForHeader(platform::TableView* table, int) {
    auto* header = platform::makeAutoreleased<platform::View>([&](platform::View& v) {
        return v.initWithFrame({{0, 0}, {table->bounds().width(), _heightForHeader}});
    });
    header->setBackgroundColor(kHeaderGrey);
    header->setOpaque(true);

    platform::Image* arrow = platform::imageNamed("Assets.bundle/icon-back.png");
    auto arrowView =
        platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(arrow); });
    // Without the image the size is zero, and the header still works because the button, not the
    // arrow, takes the tap.
    const platform::Size size = arrow ? arrow->size() : platform::Size{};
    arrowView->setFrame({{(_widthForIcon - size.width) / 2, (_heightForHeader - size.height) / 2}, size});
    arrowView->setUserInteractionEnabled(true);
    header->addSubview(arrowView.get());

    // The button covers the whole header and is added after the arrow, so it lies on top. Its
    // normal background is clear to let the arrow show through, and the pressed one only darkens
    // it.
    platform::Ref<platform::Button> back(platform::Button::buttonWithType(platform::Button::Type::Custom));
    back->setFrame(header->bounds());
    back->setBackgroundImage(ZOLKImage::pureImageWithColor(kPressedHeader), platform::ControlState::Highlighted);
    back->setBackgroundImage(ZOLKImage::pureImageWithColor(kClear), platform::ControlState::Normal);
    // The menu owns the table that shows this header, so a strong reference in the button's action
    // would close a loop and keep the menu alive. Locking also holds the menu for the length of
    // the call.
    platform::WeakRef<ZOLKMenu> weakMenu(this);
    back->addAction(platform::ControlEvent::TouchUpInside, [weakMenu](platform::Control*) {
        if (platform::Ref<ZOLKMenu> menu = weakMenu.lock()) menu->backButtonPressed();
    });
    header->addSubview(back.get());
    return header;
}

platform::TableViewCell* ZOLKMenu::cellForRow(platform::TableView* table, platform::IndexPath path) {
    auto* cell = dynamic_cast<ZOLKMenuCell*>(table->dequeueReusableCell(ZOLKMenuCell::kReuseIdentifier));
    if (!cell) {
        cell = platform::makeAutoreleased<ZOLKMenuCell>([](ZOLKMenuCell& c) {
            return c.initWithStyle(platform::TableViewCell::Style::Default, ZOLKMenuCell::kReuseIdentifier);
        });
    }
    const MenuRecord& record = _menuList.at(static_cast<std::size_t>(path.row));
    const double width = bounds().width();
    cell->selectedBgView()->setFrame({{0, 0}, {width, _heightForRow}});
    // A reused cell may still show the highlight of an earlier tap.
    cell->selectedBgView()->setHidden(true);
    cell->iconBgView()->setFrame({{0, 0}, {_widthForIcon, _heightForRow}});
    cell->iconBgView()->setBackgroundColor(record.color);
    platform::Image* icon = platform::imageNamed(record.icon);
    cell->iconView()->setImage(icon);
    const platform::Size size = icon ? icon->size() : platform::Size{};
    cell->iconView()->setFrame({{(_widthForIcon - size.width) / 2, (_heightForRow - size.height) / 2}, size});
    // On a landscape iPad with five rows the title starts at 92 + 13 = 105, is 407 - 105 = 302
    // wide, and sits (138 - 30) / 2 = 54 from the top.
    cell->titleLab()->setFrame({{_widthForIcon + 13, (_heightForRow - 30) / 2}, {width - _widthForIcon - 13, 30}});
    cell->titleLab()->setText(record.title);
    return cell;
}

void ZOLKMenu::didSelectRow(platform::TableView* table, platform::IndexPath path) {
    // The cast also covers a null cell, in which case nothing is highlighted but the delegate is
    // still told.
    if (auto* cell = dynamic_cast<ZOLKMenuCell*>(table->cellForRow(path))) cell->selectedBgView()->setHidden(false);
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= _menuList.size()) return;
    // The delegate may take the menu away while it is told.
    platform::Ref<ZOLKMenu> keep(this);
    // This refers into _menuList, which a delegate may rebuild through reloadMenu. That does no
    // harm here because id is not read again once a delegate method has been called.
    const std::string& id = _menuList[static_cast<std::size_t>(path.row)].identifier;
    if (!_delegate) return;
    if (id == "share")
        _delegate->menuDidClickShare();
    else if (id == "rate")
        _delegate->menuDidClickRate();
    else if (id == "feedback")
        _delegate->menuDidClickFeedback();
    else if (id == "info")
        _delegate->menuDidClickInfo();
    else if (id == "moreapps")
        _delegate->menuDidClickMoreFunApps();
}
