/*
 * Checks a table view's geometry, cell reuse, selection and section index against small data
 * sources that are the table's delegate as well. Letters answers the table's questions from plain
 * fields and records what the table tells it; two derived sources replace some answers to add
 * footers or a header view. The table() helper connects a source to a new table and loads it, so
 * fields are set before that call, and a later change needs another reloadData. Taps are sent
 * through a window, with the table at its origin so that both share coordinates. The tests declare
 * the source before the table, so it outlives the table that points to it.
 */
#include "platform/widgets/TableView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"

namespace table_view_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

// Letters A to E, each with `rows` entries.
struct Letters : TableViewDataSource, TableViewDelegate {
    // Rows in each section, the same for all five.
    int rows = 4;
    // Read only when a cell is made: a reused cell keeps the style it was born with.
    bool subtitles = false;
    // Counts cells newly made, not those taken from the reuse queue, so that a test can tell how
    // well cells are reused.
    int made = 0;
    std::vector<IndexPath> selected;
    std::vector<IndexPath> deselected;
    // Index titles that lead to a section other than their own position.
    std::vector<int> sectionOfIndexTitle;

    int numberOfSections(TableView*) override { return 5; }
    // A title without an entry in the list leads to the section at its own position, so an empty
    // list gives the plain one-to-one order.
    int sectionForSectionIndexTitle(TableView*, const std::string&, int index) override {
        return index < static_cast<int>(sectionOfIndexTitle.size()) ? sectionOfIndexTitle[index] : index;
    }
    int numberOfRows(TableView*, int) override { return rows; }
    std::optional<std::string> titleForHeader(TableView*, int section) override {
        return std::string(1, static_cast<char>('A' + section));
    }
    std::vector<std::string> sectionIndexTitles(TableView*) override { return {"A", "B", "C", "D", "E"}; }
    // Asks the queue first and makes a cell only when it has none to give. The new cell bears the
    // same identifier, "row", which is what lets a later dequeue find it.
    TableViewCell* cellForRow(TableView* table, IndexPath path) override {
        TableViewCell* cell = table->dequeueReusableCell("row");
        if (!cell) {
            ++made;
            cell = TableViewCell::cellWithStyle(
                subtitles ? TableViewCell::Style::Subtitle : TableViewCell::Style::Default, "row");
        }
        // Text and accessory are set on reused cells too, since these still show what their former
        // row had. Section 3, row 0 reads "D item 1".
        cell->textLabel()->setText(std::string(1, static_cast<char>('A' + path.section)) + " item " +
                                   std::to_string(path.row + 1));
        // The label may be null, depending on the cell's style.
        if (cell->detailTextLabel()) cell->detailTextLabel()->setText("Details of the item");
        // None is set explicitly for the other rows; otherwise a reused cell could keep the
        // checkmark of an earlier row 1.
        cell->setAccessory(path.row == 1   ? TableViewCell::Accessory::Checkmark
                           : path.row == 2 ? TableViewCell::Accessory::DisclosureIndicator
                                           : TableViewCell::Accessory::None);
        return cell;
    }
    void didSelectRow(TableView*, IndexPath path) override { selected.push_back(path); }
    void didDeselectRow(TableView*, IndexPath path) override { deselected.push_back(path); }
};

// The source and delegate must be in place before reloadData, which asks them for sections, rows
// and header views.
Ref<TableView> table(const Rect& frame, TableView::Style style, Letters& data) {
    auto t = make<TableView>([&](TableView& v) { return v.initWithStyle(frame, style); });
    t->setDataSource(&data);
    t->setDelegate(&data);
    t->reloadData();
    return t;
}

TEST(TableViewTest, PlainWithSectionsAndIndexAndGroupedWithSubtitles) {
    Letters plain, grouped;
    grouped.subtitles = true;
    grouped.rows = 2;
    EXPECT_TRUE(panelMatches("widgets_tables", {320, 300}, [&](View* root) {
        root->addSubview(table({{0, 0}, {158, 300}}, TableView::Style::Plain, plain));
        auto g = table({{162, 0}, {158, 300}}, TableView::Style::Grouped, grouped);
        // Selects from the program, without a touch, so the picture includes a selected row.
        g->selectRow({0, 0});
        root->addSubview(g);
    }));
}

// Two sections with a footer under each; the first without a header.
struct WithFooters : Letters {
    int numberOfSections(TableView*) override { return 2; }
    std::optional<std::string> titleForHeader(TableView*, int section) override {
        // No title means no header bar at all: the first section's rows start at y = 0.
        if (section == 0) return std::nullopt;
        return std::string("Second");
    }
    std::optional<std::string> titleForFooter(TableView*, int section) override {
        return section == 0 ? "Footer of the first" : "The end";
    }
    // Without index titles there is no strip on the right, and the rows get the table's full
    // width.
    std::vector<std::string> sectionIndexTitles(TableView*) override { return {}; }
};

TEST(TableViewTest, SectionFootersStandBelowTheRows) {
    WithFooters plain, grouped;
    plain.rows = grouped.rows = 2;
    grouped.subtitles = true;
    {
        auto t = table({{0, 0}, {300, 400}}, TableView::Style::Plain, plain);
        // Rows, a 22-point footer bar, then the next section's header.
        EXPECT_EQ(t->rectForFooter(0), (Rect{{0, 88}, {300, 22}}));
        // Two rows of 44 and the 22-point footer make 110. The second section adds a 22-point
        // header, 88 of rows and a 22-point footer, 242 in all.
        EXPECT_EQ(t->rectForSection(0), (Rect{{0, 0}, {300, 110}}));
        EXPECT_EQ(t->rectForRow({1, 0}).minY(), 110 + 22);
        EXPECT_EQ(t->contentSize().height, 110 + 22 + 88 + 22);
        // Sections are 0 and 1, so 2 is out of range and gives an empty rectangle.
        EXPECT_EQ(t->rectForFooter(2), Rect{});
        EXPECT_EQ(t->indexPathForRowAtPoint({10, 95}), std::nullopt) << "the footer is no row";
    }
    EXPECT_TRUE(panelMatches("widgets_table_footers", {320, 300}, [&](View* root) {
        root->addSubview(table({{0, 0}, {158, 300}}, TableView::Style::Plain, plain));
        root->addSubview(table({{162, 0}, {158, 300}}, TableView::Style::Grouped, grouped));
    }));
}

// A header view of the delegate's own, with its own height, in place of the
// title; the rows start below it and a tap there reaches the view, not a row.
struct WithHeaderView : Letters {
    int headersMade = 0;
    int numberOfSections(TableView*) override { return 2; }
    std::vector<std::string> sectionIndexTitles(TableView*) override { return {}; }
    View* viewForHeader(TableView*, int section) override {
        if (section == 1) return nullptr;  // the second keeps its title bar
        ++headersMade;
        // The frame can stay empty because the table sets it, from its own width and
        // heightForHeader.
        auto* v = makeAutoreleased<View>([](View& x) { return x.initWithFrame({}); });
        v->setBackgroundColor(Color{0.9, 0.9, 0.9, 1});
        return v;
    }
    // No value leaves the height to the table, which uses 22 points for the title bar.
    std::optional<double> heightForHeader(TableView*, int section) override {
        return section == 0 ? std::optional<double>(60) : std::nullopt;
    }
};

TEST(TableViewTest, ADelegatesHeaderViewTakesTheTitlesPlace) {
    WithHeaderView data;
    data.rows = 2;
    auto t = table({{0, 0}, {200, 400}}, TableView::Style::Plain, data);
    // One load asks for the first section's view once; the second section returns before the
    // count.
    EXPECT_EQ(data.headersMade, 1);
    EXPECT_EQ(t->rectForRow({0, 0}), (Rect{{0, 60}, {200, 44}}));
    EXPECT_EQ(t->rectForRow({1, 0}).minY(), 60 + 88 + 22) << "the second section keeps its 22-point title bar";
    // The header gets its frame in layout, so this has to run before the subviews are examined.
    // The view is then recognised by its background colour.
    t->layoutIfNeeded();
    View* header = nullptr;
    for (View* v : t->subviews())
        if (v->backgroundColor() == Color{0.9, 0.9, 0.9, 1}) header = v;
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->frame(), (Rect{{0, 0}, {200, 60}}));
    // y = 30 lies within the 60-point header, so no row is there.
    EXPECT_EQ(t->indexPathForRowAtPoint({10, 30}), std::nullopt);
    t->reloadData();
    EXPECT_EQ(data.headersMade, 2) << "asked again at every reload";
}

TEST(TableViewTest, CellsAreMadeForTheScreenAndReused) {
    FreshApp app;
    Letters data;
    data.rows = 20;
    auto t = table({{0, 0}, {320, 220}}, TableView::Style::Plain, data);
    // Setting the same source again must not lead to more cells: the count below is still 5.
    t->setDataSource(&data);
    // 22 header + 5 rows of 44 on a 220-point screen.
    EXPECT_EQ(t->indexPathsForVisibleRows().size(), 5u);
    EXPECT_EQ(data.made, 5);
    // The first section takes 22 + 20 * 44 = 902 points and the second header 22 more, so this row
    // starts at 924. The index strip takes its width from the row.
    EXPECT_EQ(t->rectForRow({1, 0}), (Rect{{0, 22 + 20 * 44 + 22}, {320 - TableView::kIndexWidth, 44}}));
    // Steps of 37 are shorter than a row, so rows leave and enter a few at a time. A 220-point
    // height can touch at most six rows at once, five whole or some cut at the edges, which the
    // limit of 7 allows for.
    for (double y = 0; y < 3000; y += 37) t->setContentOffset({0, y});
    EXPECT_LE(data.made, 7);  // scrolling reuses what left the screen
    // Seven cells, a header for each of the five sections and the index.
    EXPECT_LE(t->subviews().size(), 7u + 5 + 1);
    t->setContentOffset({0, 0});
    ASSERT_NE(t->cellForRow({0, 0}), nullptr);
    // Back at the top, the cell has been through other rows, and its text must be that of the
    // first row again.
    EXPECT_EQ(t->cellForRow({0, 0})->textLabel()->text(), "A item 1");
    // A row outside the visible part has no cell, so the answer is null and must be checked before
    // use.
    EXPECT_EQ(t->cellForRow({3, 0}), nullptr);
    EXPECT_EQ(t->indexPathForRowAtPoint({10, 30}), (IndexPath{0, 0}));
    EXPECT_EQ(t->indexPathForRowAtPoint({10, 5}), std::nullopt);  // the header
    data.rows = 1;
    // The table learns of the new row count here. Five sections of one header and one row make 5 *
    // 66 = 330 points.
    t->reloadData();
    EXPECT_EQ(t->numberOfRows(0), 1);
    EXPECT_EQ(t->contentSize().height, 5 * (22 + 44));
}

TEST(TableViewTest, TapsSelectRowsAndIndexTitlesScroll) {
    FreshApp app;
    Letters data;
    data.rows = 10;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto t = table({{0, 0}, {320, 440}}, TableView::Style::Plain, data);
    window->addSubview(t);
    window->makeKeyAndVisible();
    // Row 1 covers y = 66 to 110, below the 22-point header and row 0; the touch at 76 is inside
    // it.
    window->beginTouch(1, {100, 22 + 44 + 10});
    window->endTouch(1, {100, 22 + 44 + 10});
    EXPECT_EQ(data.selected, (std::vector<IndexPath>{{0, 1}}));
    EXPECT_EQ(t->indexPathForSelectedRow(), (IndexPath{0, 1}));
    EXPECT_TRUE(t->cellForRow({0, 1})->isSelected());
    // A drag is no tap.
    window->beginTouch(2, {100, 300});
    window->moveTouch(2, {100, 200});
    window->endTouch(2, {100, 200});
    EXPECT_EQ(data.selected.size(), 1u);
    // The index: the fourth title leads to section D.
    const double line = Font::fontWithName("DejaVu Sans Bold", 11)->lineHeight();
    // The five titles are centred on the table's middle, 440 / 2 = 220. The strip starts two and a
    // half lines above it, and the middle of the fourth title is 3.5 lines further down. With
    // 12-point lines that would be 220 - 30 + 42 = 232.
    const double y = 220 - line * 5 / 2 + line * 3.5;
    window->beginTouch(3, {315, y});
    window->endTouch(3, {315, y});
    // Section D starts at 3 * (22 + 10 * 44) = 1386, and enough content follows for the table to
    // scroll that far.
    EXPECT_EQ(t->contentOffset().y, t->rectForSection(3).minY());
    window->setHidden(true);
}

TEST(TableViewTest, IndexTitlesMayLeadElsewhereAndANewSelectionDeselectsTheOld) {
    FreshApp app;
    Letters data;
    data.rows = 10;
    // Entry 3 belongs to "D" and holds 1. The same touch as in the test before now ends at section
    // 1, y = 462.
    data.sectionOfIndexTitle = {0, 4, 1, 1, 2};  // "D" leads to section B
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto t = table({{0, 0}, {320, 440}}, TableView::Style::Plain, data);
    window->addSubview(t);
    window->makeKeyAndVisible();
    const double line = Font::fontWithName("DejaVu Sans Bold", 11)->lineHeight();
    const double y = 220 - line * 5 / 2 + line * 3.5;
    window->beginTouch(1, {315, y});
    window->endTouch(1, {315, y});
    EXPECT_EQ(t->contentOffset().y, t->rectForSection(1).minY());

    // The index tap has scrolled the table. It must be back at the top, with its cells laid out,
    // for the touches below to land on rows of section A.
    t->setContentOffset({0, 0});
    t->layoutIfNeeded();
    window->beginTouch(2, {100, 22 + 10});
    window->endTouch(2, {100, 22 + 10});
    EXPECT_TRUE(data.deselected.empty()) << "nothing was selected before";
    window->beginTouch(3, {100, 22 + 44 + 10});
    window->endTouch(3, {100, 22 + 44 + 10});
    // The second tap takes the selection from row 0 to row 1, and the delegate hears of the row
    // that lost it.
    EXPECT_EQ(data.deselected, (std::vector<IndexPath>{{0, 0}}));
    EXPECT_EQ(data.selected, (std::vector<IndexPath>{{0, 0}, {0, 1}}));
    window->beginTouch(4, {100, 22 + 44 + 10});
    window->endTouch(4, {100, 22 + 44 + 10});
    EXPECT_EQ(data.deselected.size(), 1u) << "a tap on the selected row takes nothing from another";
    window->setHidden(true);
}

}  // namespace

}  // namespace table_view_test_cpp
