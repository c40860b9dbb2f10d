// A scrolling list of rows in sections, plain (section titles as bars that
// scroll with the rows) or grouped (each section a rounded white group with
// its title above). Rows come from a data source as cells, made only for
// the rows on screen and handed back for reuse by identifier as rows scroll
// away. A tap on a row (not a drag) selects it and tells the delegate. Index
// titles, when the data source gives them, stand in a column at the right
// edge; a tap there scrolls to the section of the title.
//
//   struct Languages : platform::TableViewDataSource, platform::TableViewDelegate {
//       int numberOfRows(platform::TableView*, int section) override { return 3; }
//       platform::TableViewCell* cellForRow(platform::TableView* table, platform::IndexPath path) override {
//           auto* cell = table->dequeueReusableCell("lang");
//           if (!cell) cell = platform::TableViewCell::cellWithStyle(platform::TableViewCell::Style::Subtitle, "lang");
//           cell->textLabel()->setText(names[path.row]);
//           return cell;
//       }
//       void didSelectRow(platform::TableView* table, platform::IndexPath path) override { ... }
//   };
//   table->setDataSource(&languages);  // neither is retained
//   table->setDelegate(&languages);
//   table->reloadData();
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/widgets/Label.h"
#include "platform/widgets/ScrollView.h"

namespace platform {

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath&) const = default;
};

class TableViewCell : public DrawnView {
public:
    // Default: one line of text. Subtitle: a line and a smaller grey line
    // below it.
    enum class Style { Default, Subtitle };
    enum class Accessory { None, Checkmark, DisclosureIndicator };

    static TableViewCell* cellWithStyle(Style style, const std::string& reuseIdentifier);  // autoreleased
    bool initWithStyle(Style style, const std::string& reuseIdentifier);

    Style cellStyle() const { return _style; }
    const std::string& reuseIdentifier() const { return _reuseIdentifier; }
    Label* textLabel() const { return _text.get(); }
    // Null for the default style.
    Label* detailTextLabel() const { return _detail.get(); }
    Accessory accessory() const { return _accessory; }
    void setAccessory(Accessory accessory);
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    // None: a selected row looks like any other (its accessory may show it).
    enum class SelectionStyle { Default, None };
    SelectionStyle selectionStyle() const { return _selectionStyle; }
    void setSelectionStyle(SelectionStyle style);
    // On by default; a grouped table turns it off, as its groups draw the
    // rounded white behind the rows.
    bool drawsBackground() const { return _drawsBackground; }
    void setDrawsBackground(bool draws);

    // Called before a cell is handed out again by dequeueReusableCell.
    virtual void prepareForReuse() { setSelected(false); }
    void layoutSubviews() override;

protected:
    ~TableViewCell() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    Style _style = Style::Default;
    std::string _reuseIdentifier;
    Ref<Label> _text;
    Ref<Label> _detail;
    Accessory _accessory = Accessory::None;
    bool _selected = false;
    SelectionStyle _selectionStyle = SelectionStyle::Default;
    bool _drawsBackground = true;
};

class TableView;

class TableViewDataSource {
public:
    virtual int numberOfSections(TableView* table) {
        (void)table;
        return 1;
    }
    virtual int numberOfRows(TableView* table, int section) = 0;
    virtual TableViewCell* cellForRow(TableView* table, IndexPath path) = 0;
    virtual std::optional<std::string> titleForHeader(TableView* table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }
    // A line below the section's rows: a bar in a plain table, grey text
    // under the group in a grouped one.
    virtual std::optional<std::string> titleForFooter(TableView* table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }
    // The index column's titles; the n-th title leads to section n unless
    // sectionForSectionIndexTitle says otherwise.
    virtual std::vector<std::string> sectionIndexTitles(TableView* table) {
        (void)table;
        return {};
    }
    // The section that a tap on the index title at `index` scrolls to.
    virtual int sectionForSectionIndexTitle(TableView* table, const std::string& title, int index) {
        (void)table, (void)title;
        return index;
    }

protected:
    ~TableViewDataSource() = default;
};

class TableViewDelegate {
public:
    // Nothing: the table's row height.
    virtual std::optional<double> heightForRow(TableView* table, IndexPath path) {
        (void)table, (void)path;
        return std::nullopt;
    }
    virtual void didSelectRow(TableView* table, IndexPath path) { (void)table, (void)path; }
    // A tap on another row took the selection from this one; called before
    // didSelectRow of the new row.
    virtual void didDeselectRow(TableView* table, IndexPath path) { (void)table, (void)path; }
    // A view of the delegate's own above the section's rows, in place of
    // the title bar, laid across the table's width; asked at every reload.
    // Nothing: the data source's title, if any.
    virtual View* viewForHeader(TableView* table, int section) {
        (void)table, (void)section;
        return nullptr;
    }
    // The header's height; nothing: the style's height for a title (0
    // without a title or view).
    virtual std::optional<double> heightForHeader(TableView* table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }

protected:
    ~TableViewDelegate() = default;
};

class TableView : public ScrollView {
public:
    enum class Style { Plain, Grouped };

    bool initWithFrame(const Rect& frame) override;  // plain
    bool initWithStyle(const Rect& frame, Style style);
    Style tableStyle() const { return _style; }

    void setDataSource(TableViewDataSource* source) { _dataSource = source; }
    void setDelegate(TableViewDelegate* delegate) { _tableDelegate = delegate; }
    double rowHeight() const { return _rowHeight; }
    void setRowHeight(double height);

    // Asks the data source again for everything.
    void reloadData();
    // A cell put aside for reuse with that identifier, or null.
    TableViewCell* dequeueReusableCell(const std::string& identifier);

    int numberOfSections() const { return static_cast<int>(_sections.size()); }
    int numberOfRows(int section) const;
    // In content coordinates; a section's rectangle holds its header and
    // footer.
    Rect rectForRow(IndexPath path) const;
    Rect rectForSection(int section) const;
    Rect rectForFooter(int section) const;
    std::optional<IndexPath> indexPathForRowAtPoint(const Point& point) const;
    // The cell shown for the row, or null when it is off screen.
    TableViewCell* cellForRow(IndexPath path) const;
    std::vector<IndexPath> indexPathsForVisibleRows() const;

    std::optional<IndexPath> indexPathForSelectedRow() const { return _selected; }
    void selectRow(IndexPath path);
    void deselectRow(IndexPath path);
    void scrollToSection(int section, Animated animated = Animated::No);

    // The width of the index column.
    static constexpr double kIndexWidth = 20;

    void layoutSubviews() override;
    void setBounds(const Rect& bounds) override;
    void touchesEnded(const TouchSet& touches, Event* event) override;

protected:
    ~TableView() override = default;

private:
    struct Section {
        std::optional<std::string> title;
        Ref<View> headerView;  // the delegate's, in place of the title
        std::optional<std::string> footer;
        double top = 0;  // of the section, header included
        double headerHeight = 0;
        std::vector<double> rowTops;
        std::vector<double> rowHeights;
        double rowsBottom = 0;  // the end of the rows, where a footer starts
        double bottom = 0;      // footer included
    };
    double rowInset() const { return _style == Style::Grouped ? 10 : 0; }
    void tileCells();
    void layoutDecorations();

    Style _style = Style::Plain;
    TableViewDataSource* _dataSource = nullptr;
    TableViewDelegate* _tableDelegate = nullptr;
    double _rowHeight = 44;
    std::vector<Section> _sections;
    std::vector<std::string> _indexTitles;
    std::map<std::pair<int, int>, Ref<TableViewCell>> _visible;
    std::map<std::string, std::vector<Ref<TableViewCell>>> _reusable;
    std::vector<Ref<View>> _decorations;  // headers, footers and group backgrounds
    Ref<Label> _index;
    std::optional<IndexPath> _selected;
    bool _tiling = false;
};

}  // namespace platform
