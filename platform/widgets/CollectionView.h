// A scrolling grid of items laid out by a flow layout: items of one size
// fill each row from the left, as many as fit with at least the minimum
// spacing between them, rows follow each other down the content, and each
// section starts on a new row inside its insets (or, scrolling sideways,
// the same turned: columns from the top, following each other rightwards). Cells are made by a factory
// registered per reuse identifier, only for the items on screen, and reused
// as items scroll away. A tap (not a drag) on an item tells the delegate.
//
//   grid->registerCell("app", [] { return platform::make<AppCell>([](AppCell& c) { return c.initWithFrame({}); }); });
//   grid->setLayout({.itemSize = {100, 120}, .minimumInteritemSpacing = 10, .minimumLineSpacing = 20,
//                    .sectionInset = {20, 20, 20, 20}});
//   grid->setDataSource(&apps);   // not retained
//   grid->reloadData();
//   // in cellForItem:  auto* cell = grid->dequeueReusableCell("app", path);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/widgets/ScrollView.h"
#include "platform/widgets/TableView.h"

namespace platform {

class CollectionView;

// Vertical: rows across the width, following each other downwards.
// Horizontal: columns down the height, following each other to the right
// (the interitem spacing is then between the items of a column, the line
// spacing between columns; insets keep their edges).
enum class ScrollDirection { Vertical, Horizontal };

struct FlowLayout {
    Size itemSize{50, 50};
    ScrollDirection scrollDirection = ScrollDirection::Vertical;
    double minimumInteritemSpacing = 10;
    double minimumLineSpacing = 10;
    EdgeInsets sectionInset;
};

class CollectionViewDataSource {
public:
    virtual int numberOfSections(CollectionView* view) {
        (void)view;
        return 1;
    }
    virtual int numberOfItems(CollectionView* view, int section) = 0;
    // `path.row` is the item's index in its section.
    virtual View* cellForItem(CollectionView* view, IndexPath path) = 0;

protected:
    ~CollectionViewDataSource() = default;
};

class CollectionViewDelegate {
public:
    virtual void didSelectItem(CollectionView* view, IndexPath path) { (void)view, (void)path; }

protected:
    ~CollectionViewDelegate() = default;
};

class CollectionView : public ScrollView {
public:
    using CellFactory = std::function<Ref<View>()>;

    void setLayout(const FlowLayout& layout);
    const FlowLayout& layout() const { return _layout; }
    void setDataSource(CollectionViewDataSource* source) { _dataSource = source; }
    void setDelegate(CollectionViewDelegate* delegate) { _collectionDelegate = delegate; }

    void registerCell(const std::string& identifier, CellFactory factory);
    // A cell put aside with that identifier, else a new one from the
    // identifier's factory; asserts for an identifier never registered.
    View* dequeueReusableCell(const std::string& identifier, IndexPath path);

    void reloadData();
    // In content coordinates; empty for an item that does not exist.
    Rect frameForItem(IndexPath path) const;
    std::optional<IndexPath> indexPathForItemAtPoint(const Point& point) const;
    View* cellForItem(IndexPath path) const;
    std::size_t visibleCellCount() const { return _visible.size(); }

    void layoutSubviews() override;
    void setBounds(const Rect& bounds) override;
    void touchesEnded(const TouchSet& touches, Event* event) override;

protected:
    ~CollectionView() override = default;

private:
    void computeLayout();
    void tileCells();

    FlowLayout _layout;
    CollectionViewDataSource* _dataSource = nullptr;
    CollectionViewDelegate* _collectionDelegate = nullptr;
    std::map<std::string, CellFactory> _factories;
    std::vector<std::vector<Rect>> _frames;  // per section, per item
    std::map<std::pair<int, int>, std::pair<std::string, Ref<View>>> _visible;
    std::map<std::string, std::vector<Ref<View>>> _reusable;
    std::map<const View*, std::string> _identifiers;
    Size _laidOutSize{-1, -1};
    bool _tiling = false;
};

}  // namespace platform
