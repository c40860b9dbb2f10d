/*
 * Turns a data source's sections and rows into a scrolling column of reusable cells. reloadData
 * asks for counts, titles and heights once and stores the running positions in _sections; the
 * rectangles, hit tests, decorations and tiling work from those numbers, so a change in the data
 * shows after the next reload. Scrolling comes in through setBounds, which calls tileCells to pool
 * the cells that left the screen and fetch those that came in. Decorations must be laid out before
 * the cells are tiled, because cells are inserted at the index just above them.
 */
#include "platform/widgets/TableView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace platform {

namespace {
// Serves as the height of a plain table's footer bar too.
constexpr double kPlainHeader = 22;
constexpr double kGroupedHeader = 36;
constexpr double kGroupedFooter = 30;
// Added both above and below a grouped section, so two neighbours stand 20 apart.
constexpr double kGroupSpacing = 10;
constexpr Color kTint{0.2, 0.4, 0.85, 1};
}  // namespace

// TableViewCell -------------------------------------------------------------

TableViewCell* TableViewCell::cellWithStyle(Style style, const std::string& reuseIdentifier) {
    return makeAutoreleased<TableViewCell>([&](TableViewCell& c) { return c.initWithStyle(style, reuseIdentifier); });
}

// The frame is a starting size; tileCells gives the cell its row's rectangle. A false return means
// that the base or one of the labels could not be set up.
bool TableViewCell::initWithStyle(Style style, const std::string& reuseIdentifier) {
    if (!initWithFrame({{0, 0}, {320, 44}})) return false;
    _style = style;
    _reuseIdentifier = reuseIdentifier;
    _text = make<Label>([](Label& l) { return l.initWithFrame({}); });
    if (!_text) return false;
    // The label takes no touches of its own, so a tap on the text is not stopped there.
    _text->setUserInteractionEnabled(false);
    addSubview(_text);
    if (style == Style::Subtitle) {
        _detail = make<Label>([](Label& l) { return l.initWithFrame({}); });
        if (!_detail) return false;
        _detail->setFont(Font::systemFontOfSize(12));
        _detail->setTextColor({0.5, 0.5, 0.5, 1});
        _detail->setUserInteractionEnabled(false);
        addSubview(_detail);
    }
    return true;
}

// Needs a new layout as well as a redraw, since the room kept free on the right depends on the
// accessory.
void TableViewCell::setAccessory(Accessory accessory) {
    _accessory = accessory;
    setNeedsDisplay();
    setNeedsLayout();
}

void TableViewCell::setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    setNeedsDisplay();
}

void TableViewCell::setSelectionStyle(SelectionStyle style) {
    _selectionStyle = style;
    setNeedsDisplay();
}

void TableViewCell::setDrawsBackground(bool draws) {
    _drawsBackground = draws;
    setNeedsDisplay();
}

// Keeps 15 free on the left and 10 on the right, or 34 with an accessory: a 320 wide cell gives
// its text 295 or 271. With a subtitle at height 44 the split lies at 24.2, so the text runs from
// 4 to 24.2 and the detail from there to 40.
void TableViewCell::layoutSubviews() {
    const Rect b = bounds();
    const double right = _accessory == Accessory::None ? 10 : 34;
    const double width = std::max(0.0, b.width() - 15 - right);
    if (_detail) {
        _text->setFrame({{b.minX() + 15, b.minY() + 4}, {width, b.height() * 0.55 - 4}});
        _detail->setFrame({{b.minX() + 15, b.minY() + b.height() * 0.55}, {width, b.height() * 0.45 - 4}});
    } else {
        _text->setFrame({{b.minX() + 15, b.minY()}, {width, b.height()}});
    }
}

void TableViewCell::draw(Canvas& canvas, const Rect& bounds) {
    cairo_t* cr = canvas.cairo();
    // Selection wins over the plain background. With neither, nothing is filled and whatever lies
    // behind the cell shows through, as a grouped table wants.
    if (_selected && _selectionStyle == SelectionStyle::Default)
        canvas.fillRect(bounds, {0.85, 0.9, 1, 1});
    else if (_drawsBackground)
        canvas.fillRect(bounds, {1, 1, 1, 1});
    // The separator along the bottom.
    canvas.fillRect({{bounds.minX() + 15, bounds.maxY() - 0.5}, {bounds.width() - 15, 0.5}}, {0.8, 0.8, 0.82, 1});
    // Centres the accessory 20 from the right edge. The checkmark, the wider of the two, covers 14
    // to 26 from that edge and so stays inside the 34 that layoutSubviews keeps free.
    const double cx = bounds.maxX() - 20, cy = bounds.midY();
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (_accessory == Accessory::Checkmark) {
        cairo_set_source_rgba(cr, kTint.red, kTint.green, kTint.blue, 1);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, cx - 6, cy);
        cairo_line_to(cr, cx - 2, cy + 5);
        cairo_line_to(cr, cx + 6, cy - 6);
        cairo_stroke(cr);
    } else if (_accessory == Accessory::DisclosureIndicator) {
        cairo_set_source_rgba(cr, 0.7, 0.7, 0.72, 1);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, cx - 2, cy - 6);
        cairo_line_to(cr, cx + 4, cy);
        cairo_line_to(cr, cx - 2, cy + 6);
        cairo_stroke(cr);
    }
}

// TableView -----------------------------------------------------------------

bool TableView::initWithFrame(const Rect& frame) { return initWithStyle(frame, Style::Plain); }

bool TableView::initWithStyle(const Rect& frame, Style style) {
    _style = style;
    // The qualified call matters: this class's own initWithFrame calls initWithStyle, so an
    // unqualified call would recurse without end.
    if (!ScrollView::initWithFrame(frame)) return false;
    setBackgroundColor(style == Style::Grouped ? Color{0.94, 0.94, 0.96, 1} : Color{1, 1, 1, 1});
    return true;
}

void TableView::setRowHeight(double height) {
    // Heights below 1 are raised to 1. The reload is needed because the top of a row is the sum of
    // what stands above it.
    _rowHeight = std::max(1.0, height);
    reloadData();
}

// Gives 0 for a section that does not exist, so callers may pass a number they have not checked.
int TableView::numberOfRows(int section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return static_cast<int>(_sections[section].rowTops.size());
}

// Rebuilds the table in a fixed order: cells to the pool, new measurements, selection check,
// decorations, offset, cells.
void TableView::reloadData() {
    // Holds the table through the callbacks below, which might drop the last outside reference to
    // it.
    Ref<TableView> keep(this);
    // Pooling the cells first lets the data source dequeue them again when tileCells asks for the
    // same rows at the end.
    for (auto& [key, cell] : _visible) {
        cell->removeFromSuperview();
        _reusable[cell->reuseIdentifier()].push_back(cell);
    }
    _visible.clear();
    _sections.clear();
    _indexTitles.clear();
    if (_dataSource) {
        // A negative count is taken as no sections; the row count below is treated alike.
        const int count = std::max(0, _dataSource->numberOfSections(this));
        double y = 0;
        // Stacks the sections with y as the running bottom edge. A grouped section with a title,
        // two rows of 44 and a footer gets top 10, rows at 46 and 90, rowsBottom 134 and bottom
        // 164; the next section's top is then 184.
        for (int s = 0; s < count; ++s) {
            Section sec;
            if (_tableDelegate) sec.headerView = _tableDelegate->viewForHeader(this, s);
            // The title is not asked for when the delegate supplies a view.
            if (!sec.headerView) sec.title = _dataSource->titleForHeader(this, s);
            if (_style == Style::Grouped) y += kGroupSpacing;
            sec.top = y;
            sec.headerHeight =
                sec.title || sec.headerView ? (_style == Style::Grouped ? kGroupedHeader : kPlainHeader) : 0;
            // The delegate's height replaces the style's, even for a section with neither title
            // nor view; a negative one becomes 0.
            if (_tableDelegate)
                if (auto custom = _tableDelegate->heightForHeader(this, s)) sec.headerHeight = std::max(0.0, *custom);
            y += sec.headerHeight;
            const int rows = std::max(0, _dataSource->numberOfRows(this, s));
            for (int r = 0; r < rows; ++r) {
                double h = _rowHeight;
                if (_tableDelegate)
                    if (auto custom = _tableDelegate->heightForRow(this, {s, r})) h = std::max(0.0, *custom);
                sec.rowTops.push_back(y);
                sec.rowHeights.push_back(h);
                y += h;
            }
            sec.rowsBottom = y;
            sec.footer = _dataSource->titleForFooter(this, s);
            if (sec.footer) y += _style == Style::Grouped ? kGroupedFooter : kPlainHeader;
            sec.bottom = y;
            if (_style == Style::Grouped) y += kGroupSpacing;
            _sections.push_back(std::move(sec));
        }
        // Must be known before the layout below, since rows and decorations give up kIndexWidth
        // when there are titles.
        _indexTitles = _dataSource->sectionIndexTitles(this);
        setContentSize({bounds().width(), y});
    } else {
        setContentSize({bounds().width(), 0});
    }
    // The selection is kept by position, not by content: row 3 stays selected whatever it now
    // shows, and is dropped without a delegate call once the section has three rows or fewer.
    if (_selected && (_selected->section >= numberOfSections() || _selected->row >= numberOfRows(_selected->section)))
        _selected.reset();
    layoutDecorations();
    setContentOffset(contentOffset());  // clamped to the new content
    // A changed offset already tiles through setBounds; this call covers the case where the offset
    // stayed the same.
    tileCells();
}

TableViewCell* TableView::dequeueReusableCell(const std::string& identifier) {
    auto it = _reusable.find(identifier);
    if (it == _reusable.end() || it->second.empty()) return nullptr;
    // This reference keeps the cell alive when pop_back drops the one in the pool.
    Ref<TableViewCell> cell = it->second.back();
    it->second.pop_back();
    cell->prepareForReuse();
    // The pool's count goes to the autorelease pool, which keeps the cell
    // until the data source hands it back.
    return platform::autorelease(cell.leak());
}

// A path outside the table gives an empty rectangle, which selectRow uses as its check.
Rect TableView::rectForRow(IndexPath path) const {
    if (path.section < 0 || path.section >= numberOfSections() || path.row < 0 ||
        path.row >= numberOfRows(path.section))
        return {};
    const Section& s = _sections[path.section];
    const double inset = rowInset();
    const double indexRoom = _indexTitles.empty() ? 0 : kIndexWidth;
    // In a grouped table 320 wide with an index column, a row starts at x 10 and is 320 - 20 - 20
    // = 280 wide.
    return {{inset, s.rowTops[path.row]}, {bounds().width() - 2 * inset - indexRoom, s.rowHeights[path.row]}};
}

Rect TableView::rectForSection(int section) const {
    if (section < 0 || section >= numberOfSections()) return {};
    const Section& s = _sections[section];
    // The spacing around a grouped section is not part of its rectangle.
    return {{0, s.top}, {bounds().width(), s.bottom - s.top}};
}

// Without a footer, bottom equals rowsBottom and the height is 0.
Rect TableView::rectForFooter(int section) const {
    if (section < 0 || section >= numberOfSections()) return {};
    const Section& s = _sections[section];
    return {{0, s.rowsBottom}, {bounds().width(), s.bottom - s.rowsBottom}};
}

// Tries the rows one after another, in content coordinates. A point on a header, a footer or a gap
// finds nothing.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(const Point& point) const {
    for (int s = 0; s < numberOfSections(); ++s)
        for (int r = 0; r < numberOfRows(s); ++r)
            if (rectForRow({s, r}).contains(point)) return IndexPath{s, r};
    return std::nullopt;
}

TableViewCell* TableView::cellForRow(IndexPath path) const {
    auto it = _visible.find({path.section, path.row});
    return it == _visible.end() ? nullptr : it->second.get();
}

// The paths come out sorted by section, then row, because the map is ordered by that pair.
std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
    std::vector<IndexPath> out;
    for (const auto& [key, cell] : _visible) out.push_back({key.first, key.second});
    return out;
}

// Changes the selection without telling the delegate; touchesEnded does that for taps. A row off
// screen has no cell to mark, so tileCells sets the state when its cell comes in.
void TableView::selectRow(IndexPath path) {
    if (rectForRow(path).isEmpty()) return;
    // The path is passed by value, so it stays valid while deselectRow resets _selected.
    if (_selected) deselectRow(*_selected);
    _selected = path;
    if (TableViewCell* cell = cellForRow(path)) cell->setSelected(true);
}

void TableView::deselectRow(IndexPath path) {
    if (_selected == path) _selected.reset();
    if (TableViewCell* cell = cellForRow(path)) cell->setSelected(false);
}

void TableView::scrollToSection(int section, Animated animated) {
    // The data source picks the section for an index title, so a number out of range can come in
    // here; it scrolls nowhere.
    if (section < 0 || section >= numberOfSections()) return;
    setContentOffset({contentOffset().x, _sections[section].top}, animated);
}

// A moved origin is a scroll and needs new cells at once. A new width changes the row and
// decoration rectangles, so it asks for a full layout instead.
void TableView::setBounds(const Rect& bounds) {
    const Rect before = this->bounds();
    ScrollView::setBounds(bounds);
    // Bounds that change while cells are being tiled start neither another pass nor a layout
    // request.
    if (_tiling) return;
    if (!(before.origin == this->bounds().origin)) tileCells();
    if (before.size.width != this->bounds().size.width) setNeedsLayout();
}

void TableView::layoutSubviews() {
    ScrollView::layoutSubviews();
    layoutDecorations();
    // Cells already shown must be resized here, because tileCells skips rows that have one.
    for (auto& [key, cell] : _visible) cell->setFrame(rectForRow({key.first, key.second}));
    tileCells();
}

// Throws the decorations away and builds them anew for the whole table, not just for the part on
// screen. Runs on reload and on layout.
void TableView::layoutDecorations() {
    for (View* v : _decorations) v->removeFromSuperview();
    _decorations.clear();
    const double width = bounds().width() - (_indexTitles.empty() ? 0 : kIndexWidth);
    for (int s = 0; s < numberOfSections(); ++s) {
        const Section& sec = _sections[s];
        // The white group spans the rows alone, from under the header to rowsBottom: 46 to 134 in
        // a section with top 10, header 36 and two rows of 44. A section without rows gets none.
        if (_style == Style::Grouped && !sec.rowTops.empty()) {
            auto group = make<DrawnView>([&](DrawnView& v) {
                return v.initWithFrame({{rowInset(), sec.top + sec.headerHeight},
                                        {width - 2 * rowInset(), sec.rowsBottom - sec.top - sec.headerHeight}});
            });
            group->setStyle(
                {.fill = Color{1, 1, 1, 1}, .cornerRadius = 8, .borderWidth = 1, .borderColor = {0.8, 0.8, 0.82, 1}});
            _decorations.push_back(group);
        }
        if (sec.headerView) {
            sec.headerView->setFrame({{0, sec.top}, {width, sec.headerHeight}});
            _decorations.push_back(sec.headerView);
        } else if (sec.title) {
            auto header = make<Label>([](Label& l) { return l.initWithFrame({}); });
            header->setText(*sec.title);
            header->setUserInteractionEnabled(false);
            if (_style == Style::Grouped) {
                header->setFont(Font::systemFontOfSize(15));
                header->setTextColor({0.3, 0.32, 0.4, 1});
                header->setFrame({{rowInset() + 10, sec.top + 8}, {width - 2 * rowInset() - 10, sec.headerHeight - 8}});
                _decorations.push_back(header);
            } else {
                // A bar across the table with the title a little in.
                auto bar = make<DrawnView>([&](DrawnView& v) {
                    return v.initWithFrame({{0, sec.top}, {width, sec.headerHeight}});
                });
                bar->setStyle({.fill = Color{0.55, 0.6, 0.68, 1}});
                header->setFont(Font::fontWithName("DejaVu Sans Bold", 15));
                header->setTextColor({1, 1, 1, 1});
                // In the bar's coordinates, not the table's, since the label becomes a subview of
                // the bar.
                header->setFrame({{12, 0}, {width - 12, sec.headerHeight}});
                bar->addSubview(header);
                _decorations.push_back(bar);
            }
        }
        if (sec.footer) {
            auto footer = make<Label>([](Label& l) { return l.initWithFrame({}); });
            footer->setText(*sec.footer);
            footer->setUserInteractionEnabled(false);
            if (_style == Style::Grouped) {
                footer->setFont(Font::systemFontOfSize(13));
                footer->setTextColor({0.42, 0.44, 0.5, 1});
                footer->setTextAlignment(TextAlignment::Center);
                // Leaves 10 inside the group's edge on both sides, so the centred text lines up
                // with the middle of the group.
                footer->setFrame({{rowInset() + 10, sec.rowsBottom + 4},
                                  {width - 2 * rowInset() - 20, sec.bottom - sec.rowsBottom - 4}});
                _decorations.push_back(footer);
            } else {
                auto bar = make<DrawnView>([&](DrawnView& v) {
                    return v.initWithFrame({{0, sec.rowsBottom}, {width, sec.bottom - sec.rowsBottom}});
                });
                bar->setStyle({.fill = Color{0.85, 0.87, 0.9, 1}});
                footer->setFont(Font::systemFontOfSize(13));
                footer->setTextColor({0.3, 0.32, 0.4, 1});
                footer->setFrame({{12, 0}, {width - 12, sec.bottom - sec.rowsBottom}});
                bar->addSubview(footer);
                _decorations.push_back(bar);
            }
        }
    }
    // Decorations lie behind the cells.
    for (std::size_t i = 0; i < _decorations.size(); ++i) insertSubview(_decorations[i], i);
    // One label holds the whole column, a title per line; touchesEnded works out the title from
    // the height of the tap. The label is made once and kept for later reloads, and tileCells
    // places it.
    if (!_indexTitles.empty()) {
        if (!_index) {
            _index = make<Label>([](Label& l) { return l.initWithFrame({}); });
            _index->setFont(Font::fontWithName("DejaVu Sans Bold", 11));
            _index->setTextColor(kTint);
            _index->setTextAlignment(TextAlignment::Center);
            _index->setNumberOfLines(0);
            _index->setLineBreakMode(LineBreakMode::Clip);
            _index->setUserInteractionEnabled(false);
        }
        std::string text;
        for (const std::string& t : _indexTitles) text += (text.empty() ? "" : "\n") + t;
        _index->setText(text);
        addSubview(_index);
    } else if (_index) {
        _index->removeFromSuperview();
    }
}

// Brings the cells in line with the bounds. Departing cells are pooled first, so the data source
// can get them back for the rows coming in during the same pass.
void TableView::tileCells() {
    // Guards against re-entry: the data source's code runs inside the loops below, and a nested
    // pass would change _visible under them.
    if (_tiling) return;
    _tiling = true;
    Ref<TableView> keep(this);
    const Rect shown = bounds();
    // Rows that left the screen go to the pool.
    for (auto it = _visible.begin(); it != _visible.end();) {
        if (!rectForRow({it->first.first, it->first.second}).intersects(shown)) {
            it->second->removeFromSuperview();
            _reusable[it->second->reuseIdentifier()].push_back(it->second);
            // erase returns the next entry, which keeps the loop valid after the removal.
            it = _visible.erase(it);
        } else {
            ++it;
        }
    }
    if (_dataSource) {
        for (int s = 0; s < numberOfSections(); ++s) {
            const Section& sec = _sections[s];
            // Skips a section that lies wholly off screen without computing its rows' rectangles.
            if (sec.bottom < shown.minY() || sec.top > shown.maxY()) continue;
            for (int r = 0; r < numberOfRows(s); ++r) {
                const Rect rect = rectForRow({s, r});
                // A row that still has its cell keeps it, so the data source is asked just for
                // rows that came into view.
                if (!rect.intersects(shown) || _visible.count({s, r})) continue;
                Ref<TableViewCell> cell(_dataSource->cellForRow(this, {s, r}));
                // A null cell leaves the row blank. Nothing is recorded for it, so the next pass
                // asks again.
                if (!cell) continue;
                cell->setFrame(rect);
                // A reused cell may have belonged to another row, so its selection is set from
                // _selected.
                cell->setSelected(_selected == IndexPath{s, r});
                cell->setDrawsBackground(_style == Style::Plain);
                // This index puts the cell directly above the decorations.
                insertSubview(cell, _decorations.size());
                _visible[{s, r}] = cell;
            }
        }
    }
    if (_index && _index->superview() == this) {
        // The frame follows the bounds, which move with the scrolling, so the column stands still
        // on screen.
        _index->setFrame({{shown.maxX() - kIndexWidth, shown.minY()}, {kIndexWidth, shown.height()}});
        bringSubviewToFront(_index);
    }
    _tiling = false;
}

void TableView::touchesEnded(const TouchSet& touches, Event* event) {
    // Whether this was a tap, and where, is read before ScrollView handles the touch, as that may
    // end the drag or move the content.
    const bool tap = !isDragging() && !touches.empty();
    Point p;
    if (tap) p = (*touches.begin())->locationInView(this);
    ScrollView::touchesEnded(touches, event);
    if (!tap || !bounds().contains(p)) return;
    Ref<TableView> keep(this);
    if (!_indexTitles.empty() && p.x >= bounds().maxX() - kIndexWidth && _index) {
        // The titles stand centred in the column, one line each.
        const double line = _index->font() ? _index->font()->lineHeight() : 13;
        const double top = bounds().midY() - line * _indexTitles.size() / 2;
        // With 5 titles, a line of 13 and the middle at 200, the column starts at 167.5; a tap at
        // 195 gives 27.5 / 13, so title 2. floor matters just above the column, where -0.4 must
        // become -1 and not 0.
        const int i = static_cast<int>(std::floor((p.y - top) / line));
        if (i >= 0 && i < static_cast<int>(_indexTitles.size()))
            scrollToSection(_dataSource ? _dataSource->sectionForSectionIndexTitle(this, _indexTitles[i], i) : i);
        // A tap in the column ends here even when it misses the titles, so it does not select the
        // row beside them.
        return;
    }
    if (auto path = indexPathForRowAtPoint(p)) {
        // Copied before selectRow overwrites it. A tap on the row already selected reports
        // didSelectRow again, but no didDeselectRow.
        const std::optional<IndexPath> previous = _selected;
        selectRow(*path);
        if (previous && previous != path && _tableDelegate) _tableDelegate->didDeselectRow(this, *previous);
        if (_tableDelegate) _tableDelegate->didSelectRow(this, *path);
    }
}

}  // namespace platform
