/*
 * Lays out numbered tiles in a flow layout and checks item frames, content size, cell reuse and
 * taps, scrolling down and sideways. The view asks the tiles object for its count and cells, makes
 * new cells through the registered factory and reports taps back to the same object. Each expected
 * frame follows from the item size, spacings and insets set in grid().
 */
#include "platform/widgets/CollectionView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/widgets/Label.h"

namespace collection_view_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

struct Tiles : CollectionViewDataSource, CollectionViewDelegate {
    int count = 10;
    // Counts the cells built by the factory, not the items shown, so a test can tell reuse from
    // building anew.
    int made = 0;
    std::vector<IndexPath> selected;
    int numberOfItems(CollectionView*, int) override { return count; }
    View* cellForItem(CollectionView* view, IndexPath path) override {
        // The cast holds because the factory registered for "tile" builds labels. A reused cell
        // still carries its last item's look, so both text and style are set on each call.
        auto* cell = static_cast<Label*>(view->dequeueReusableCell("tile", path));
        cell->setText(std::to_string(path.row + 1));
        const double shade = 0.4 + 0.05 * (path.row % 10);
        cell->setStyle({.fill = Color{0.2, shade, 0.8 - shade / 2, 1}, .cornerRadius = 10});
        return cell;
    }
    void didSelectItem(CollectionView*, IndexPath path) override { selected.push_back(path); }
};

Ref<CollectionView> grid(const Rect& frame, Tiles& tiles) {
    auto g = makeView<CollectionView>(frame);
    // The factory holds a reference to tiles, and the view is given its address twice below, so
    // tiles must outlive the grid; the tests declare it first for that reason.
    g->registerCell("tile", [&tiles] {
        ++tiles.made;
        auto l = make<Label>([](Label& v) { return v.initWithFrame({}); });
        l->setTextAlignment(TextAlignment::Center);
        l->setTextColor({1, 1, 1, 1});
        return Ref<View>(l.get());
    });
    g->setDataSource(&tiles);
    g->setDelegate(&tiles);
    g->setLayout({.itemSize = {60, 60},
                  .minimumInteritemSpacing = 10,
                  .minimumLineSpacing = 15,
                  .sectionInset = {10, 20, 10, 20}});
    return g;
}

TEST(CollectionViewTest, AFlowLayoutGrid) {
    Tiles tiles;
    EXPECT_TRUE(panelMatches("widgets_collection", {320, 240}, [&](View* root) {
        root->addSubview(grid({{0, 0}, {320, 240}}, tiles));
    }));
}

TEST(CollectionViewTest, FramesReuseAndTaps) {
    FreshApp app;
    Tiles tiles;
    tiles.count = 100;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto g = grid({{0, 0}, {320, 240}}, tiles);
    window->addSubview(g);
    window->makeKeyAndVisible();
    // Room of 280: four of 60 with spaces of 13.33 between them.
    EXPECT_EQ(g->frameForItem({0, 0}), (Rect{{20, 10}, {60, 60}}));
    // Four items and three least spaces need 270 of the 280; a fifth would need 340. The 40 left
    // over is split into three spaces, so the fourth item ends at 20 + 240 + 40 = 300.
    EXPECT_NEAR(g->frameForItem({0, 3}).maxX(), 300, 1e-9);
    EXPECT_EQ(g->frameForItem({0, 4}).origin, (Point{20, 85}));
    EXPECT_EQ(g->frameForItem({0, 100}), Rect{});
    // A hundred items at four a row make 25 rows with 24 line spaces between them: 1880 in all.
    EXPECT_EQ(g->contentSize().height, 10 + 25 * 60 + 24 * 15 + 10);
    EXPECT_EQ(g->visibleCellCount(), 16u);  // rows at 10, 85, 160, 235
    for (double y = 0; y < 2000; y += 50) g->setContentOffset({0, y});
    // The scroll passes all 100 items, so without reuse about 100 cells would have been made; 24
    // is six rows' worth.
    EXPECT_LE(tiles.made, 24);
    g->setContentOffset({0, 0});
    window->beginTouch(1, {120, 100});
    window->endTouch(1, {120, 100});
    // The point is in the second column (93.33 to 153.33) and second row (85 to 145): 1 * 4 + 1 =
    // 5.
    EXPECT_EQ(tiles.selected, (std::vector<IndexPath>{{0, 5}}));
    window->beginTouch(2, {85, 40});  // between items
    window->endTouch(2, {85, 40});
    EXPECT_EQ(tiles.selected.size(), 1u);
    window->setHidden(true);
}

TEST(CollectionViewTest, ScrollingSidewaysTheColumnsFollowEachOtherToTheRight) {
    FreshApp app;
    Tiles tiles;
    tiles.count = 100;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto g = grid({{0, 0}, {240, 320}}, tiles);
    // This is a copy of the layout, so the changed direction takes effect only once it is set
    // again.
    FlowLayout layout = g->layout();
    layout.scrollDirection = ScrollDirection::Horizontal;
    g->setLayout(layout);
    window->addSubview(g);
    window->makeKeyAndVisible();
    // Insets keep their edges: 20 at the ends, 10 above and below; a
    // column's room of 300 holds four of 60 with spaces of 20.
    EXPECT_EQ(g->frameForItem({0, 0}), (Rect{{20, 10}, {60, 60}}));
    EXPECT_NEAR(g->frameForItem({0, 3}).maxY(), 310, 1e-9);
    EXPECT_EQ(g->frameForItem({0, 4}).origin, (Point{95, 10}));
    EXPECT_EQ(g->contentSize(), (Size{20 + 25 * 60 + 24 * 15 + 20, 320}));
    EXPECT_EQ(g->visibleCellCount(), 12u);  // columns at 20, 95, 170
    g->setContentOffset({150, 0});
    // The view now shows x from 150 to 390. The fifth column, items 16 to 19, starts at 20 + 4 *
    // 75 = 320, while the first ended at 80 and its cells are gone.
    EXPECT_NE(g->cellForItem({0, 16}), nullptr);
    EXPECT_EQ(g->cellForItem({0, 0}), nullptr);
    window->beginTouch(1, {200, 120});  // the fifth column's second item
    window->endTouch(1, {200, 120});
    // Touches are in window coordinates: 200 plus the offset of 150 is 350, inside the fifth
    // column, and y 120 falls in its second item (90 to 150), so 4 * 4 + 1 = 17.
    EXPECT_EQ(tiles.selected, (std::vector<IndexPath>{{0, 17}}));
    window->setHidden(true);
}

}  // namespace

}  // namespace collection_view_test_cpp
