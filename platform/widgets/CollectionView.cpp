/*
 * Lays out items in wrapped rows and keeps cells only for those that meet the visible bounds.
 * `computeLayout` asks the data source for counts and fills `_frames`, in content coordinates;
 * `tileCells` compares these with the bounds and moves cells between `_visible` and the
 * `_reusable` pools. Scrolling arrives through `setBounds`, size changes through `layoutSubviews`,
 * and new data needs `reloadData`. The data source is expected to get its cells from
 * `dequeueReusableCell`, which remembers each new cell's identifier so that it can return to the
 * right pool.
 */
#include "platform/widgets/CollectionView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Exception.h"

namespace platform {

void CollectionView::setLayout(const FlowLayout& layout) {
    _layout = layout;
    reloadData();
}

void CollectionView::registerCell(const std::string& identifier, CellFactory factory) {
    _factories[identifier] = std::move(factory);
}

View* CollectionView::dequeueReusableCell(const std::string& identifier, IndexPath) {
    auto pool = _reusable.find(identifier);
    // Pooled cells come back as they were last used, so the data source has to fill in their
    // content again. They are also handed out before a newly registered factory is asked.
    if (pool != _reusable.end() && !pool->second.empty()) {
        Ref<View> cell = pool->second.back();
        pool->second.pop_back();
        // The reference passes to the autorelease pool; a caller that wants to keep the cell must
        // retain it.
        return platform::autorelease(cell.leak());
    }
    auto factory = _factories.find(identifier);
    // Reached only when the pool has no cell to offer, so a missing registration shows up at the
    // first cell.
    assertion(factory != _factories.end(), "No cell registered for '" + identifier + "'",
              "CollectionView::dequeueReusableCell");
    Ref<View> cell = factory->second();
    if (!cell) return nullptr;
    _identifiers[cell.get()] = identifier;
    return platform::autorelease(cell.leak());
}

void CollectionView::computeLayout() {
    _frames.clear();
    // Remembered so that `layoutSubviews` can tell whether the rows still fit.
    _laidOutSize = bounds().size;
    const bool vertical = _layout.scrollDirection == ScrollDirection::Vertical;
    // Worked out as rows across the width and turned for sideways scrolling:
    // "across" is the fixed extent, "along" the scrolling one.
    const double across = vertical ? bounds().width() : bounds().height();
    const EdgeInsets& given = _layout.sectionInset;
    // For sideways scrolling the axes are swapped: the given top inset becomes the one before a
    // row's first item, and the given left inset the one before the first row.
    const EdgeInsets in =
        vertical ? given
                 : EdgeInsets{.top = given.left, .left = given.top, .bottom = given.right, .right = given.bottom};
    const Size item = vertical ? _layout.itemSize : Size{_layout.itemSize.height, _layout.itemSize.width};
    double along = 0;
    if (_dataSource && item.width > 0 && item.height > 0) {
        const int sections = std::max(0, _dataSource->numberOfSections(this));
        for (int s = 0; s < sections; ++s) {
            const double room = across - in.left - in.right;
            const double spacing = std::max(0.0, _layout.minimumInteritemSpacing);
            // One spacing is added to the room because n items have only n - 1 spaces. A room of
            // 300 with items of 90 and spacing 10 gives 310 / 100, so 3 in a row; an item wider
            // than the room still gets a row to itself.
            const int perRow = std::max(1, static_cast<int>(std::floor((room + spacing) / (item.width + spacing))));
            // The row's items spread so that the spaces between them are equal
            // and the row fills the room (one item alone sits at the left).
            const double gap = perRow > 1 ? std::max(spacing, (room - perRow * item.width) / (perRow - 1)) : 0;
            const int count = std::max(0, _dataSource->numberOfItems(this, s));
            std::vector<Rect> frames;
            along += in.top;
            for (int i = 0; i < count; ++i) {
                const int row = i / perRow, column = i % perRow;
                const double x = in.left + column * (item.width + gap);
                const double y = along + row * (item.height + _layout.minimumLineSpacing);
                frames.push_back(vertical ? Rect{{x, y}, item} : Rect{{y, x}, {item.height, item.width}});
            }
            // Rounds up: 7 items at 3 in a row make 3 rows. An empty section has no rows but still
            // takes its insets.
            const int rows = (count + perRow - 1) / perRow;
            if (rows > 0) along += rows * item.height + (rows - 1) * _layout.minimumLineSpacing;
            along += in.bottom;
            // Empty sections are added too, since the position in `_frames` is the section number.
            _frames.push_back(std::move(frames));
        }
    }
    setContentSize(vertical ? Size{across, along} : Size{along, across});
}

void CollectionView::reloadData() {
    Ref<CollectionView> keep(this);
    // The paths in `_visible` may mean other items after a change of data, so every cell goes back
    // to its pool, ready for the tiling below.
    for (auto& [key, entry] : _visible) {
        entry.second->removeFromSuperview();
        _reusable[entry.first].push_back(entry.second);
    }
    _visible.clear();
    computeLayout();
    setContentOffset(contentOffset());
    // Called outright because `setBounds` tiles only when the origin has moved.
    tileCells();
}

Rect CollectionView::frameForItem(IndexPath path) const {
    // A path outside the last computed layout gives an empty rectangle.
    if (path.section < 0 || path.section >= static_cast<int>(_frames.size())) return {};
    const auto& f = _frames[path.section];
    if (path.row < 0 || path.row >= static_cast<int>(f.size())) return {};
    return f[path.row];
}

std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(const Point& point) const {
    for (int s = 0; s < static_cast<int>(_frames.size()); ++s)
        for (int i = 0; i < static_cast<int>(_frames[s].size()); ++i)
            if (_frames[s][i].contains(point)) return IndexPath{s, i};
    return std::nullopt;
}

View* CollectionView::cellForItem(IndexPath path) const {
    auto it = _visible.find({path.section, path.row});
    // Null for an item that is scrolled out of view, even though it exists.
    return it == _visible.end() ? nullptr : it->second.second.get();
}

void CollectionView::tileCells() {
    // Adding cells or asking the data source can lead back here, and a nested pass would change
    // `_visible` in the middle of the loops.
    if (_tiling) return;
    _tiling = true;
    Ref<CollectionView> keep(this);
    const Rect shown = bounds();
    // Cells that left the view are pooled before new ones are requested, so one scroll step can
    // use them again at the other edge.
    for (auto it = _visible.begin(); it != _visible.end();) {
        if (!frameForItem({it->first.first, it->first.second}).intersects(shown)) {
            it->second.second->removeFromSuperview();
            _reusable[it->second.first].push_back(it->second.second);
            it = _visible.erase(it);
        } else {
            ++it;
        }
    }
    if (_dataSource) {
        for (int s = 0; s < static_cast<int>(_frames.size()); ++s)
            for (int i = 0; i < static_cast<int>(_frames[s].size()); ++i) {
                const Rect& f = _frames[s][i];
                if (!f.intersects(shown) || _visible.count({s, i})) continue;
                Ref<View> cell(_dataSource->cellForItem(this, {s, i}));
                // An item without a cell is not recorded, so the data source is asked for it again
                // at the next pass.
                if (!cell) continue;
                auto id = _identifiers.find(cell.get());
                // The layout has the last word on the frame, whatever the data source set.
                cell->setFrame(f);
                addSubview(cell);
                _visible[{s, i}] = {id == _identifiers.end() ? std::string() : id->second, cell};
            }
    }
    _tiling = false;
}

void CollectionView::setBounds(const Rect& bounds) {
    const Rect before = this->bounds();
    ScrollView::setBounds(bounds);
    if (_tiling) return;
    // Compared after the base class has run, with the origin that actually resulted. A change of
    // size alone is left to `layoutSubviews`.
    if (!(before.origin == this->bounds().origin)) tileCells();
}

void CollectionView::layoutSubviews() {
    ScrollView::layoutSubviews();
    const bool vertical = _layout.scrollDirection == ScrollDirection::Vertical;
    // Only the extent across the scrolling direction decides how many items fit in a row. A
    // vertical list that just gets taller keeps its frames and needs only the tiling below.
    if (vertical ? bounds().width() != _laidOutSize.width : bounds().height() != _laidOutSize.height) {
        computeLayout();
        for (auto& [key, entry] : _visible) entry.second->setFrame(frameForItem({key.first, key.second}));
    }
    tileCells();
}

void CollectionView::touchesEnded(const TouchSet& touches, Event* event) {
    // The drag state and the point are read before the base class handles the touch, as that may
    // end the drag or move the content.
    const bool tap = !isDragging() && !touches.empty();
    Point p;
    if (tap) p = (*touches.begin())->locationInView(this);
    ScrollView::touchesEnded(touches, event);
    if (!tap) return;
    // A tap in the space between items finds no path and selects nothing.
    if (auto path = indexPathForItemAtPoint(p))
        if (_collectionDelegate) _collectionDelegate->didSelectItem(this, *path);
}

}  // namespace platform
