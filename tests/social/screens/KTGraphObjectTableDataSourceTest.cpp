/*
 * Checks how a data source turns a flat run of graph objects into sections, rows and cells, and
 * how a selection sits on top of it. A source is given objects, update() builds its sections from
 * them, and a table bound afterwards fills its cells from the source. Laying out rows is what
 * starts picture work, so the picture tests run the main loop until the source's pending count
 * falls to zero. Decoded pictures, the shared disk cache and the preferred languages belong to the
 * process, so the fixtures and tests put them back. The selection acts as the table's delegate and
 * the source's selection delegate at once, and tells its own delegate of changes later, through
 * the run loop.
 */
#include "social/ui/KTGraphObjectTableDataSource.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/text/Text.h"
#include "social/GraphTestSupport.h"
#include "social/network/KTDataDiskCache.h"
#include "social/ui/KTGraphObjectTableCell.h"
#include "social/ui/KTGraphObjectTableSelection.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace kt_graph_object_table_data_source_test_cpp {

using platform::IndexPath;
using platform::Ref;
using screens_test::object;
using screens_test::objects;

namespace {

// Answers like a picker: the "name" as title, optional parts from fields.
struct Controller : KTGraphObjectViewControllerDelegate {
    std::string pictureBase;  // "https://host/pics/": the "pic" field is appended
    // Ids the filter turns away. While this is empty, every item passes.
    std::vector<std::string> excluded;
    // Counts the cells handed over for customizing, so a test can tell a cell filled once from one
    // filled again.
    int customized = 0;
    std::string graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource*, KTGraphObject* item) override {
        return KTStringField(item, "name").value_or("?");
    }
    std::optional<std::string> graphObjectTableDataSourceTitleSuffixOfItem(KTGraphObjectTableDataSource*,
                                                                           KTGraphObject* item) override {
        return KTStringField(item, "last");
    }
    std::optional<std::string> graphObjectTableDataSourceSubtitleOfItem(KTGraphObjectTableDataSource*,
                                                                        KTGraphObject* item) override {
        return KTStringField(item, "sub");
    }
    std::optional<std::string> graphObjectTableDataSourcePictureUrlOfItem(KTGraphObjectTableDataSource*,
                                                                          KTGraphObject* item) override {
        auto pic = KTStringField(item, "pic");
        // An item without the field answers nothing at all rather than the bare base, so no
        // connection is started for it.
        return pic ? std::optional<std::string>(pictureBase + *pic) : std::nullopt;
    }
    std::optional<bool> graphObjectTableDataSourceFilterIncludesItem(KTGraphObjectTableDataSource*,
                                                                     KTGraphObject* item) override {
        // An item without an id reads as the empty string, and so stays in the list unless the
        // empty string itself is excluded.
        auto id = KTStringField(item, "id").value_or("");
        return std::find(excluded.begin(), excluded.end(), id) == excluded.end();
    }
    void graphObjectTableDataSourceCustomizeTableCell(KTGraphObjectTableDataSource*, KTGraphObjectTableCell*) override {
        ++customized;
    }
};

// Answers only the one required message.
struct TitleOnly : KTGraphObjectViewControllerDelegate {
    // The other questions fall to the base class's own answers, which is how the tests see a
    // controller that leaves them out.
    std::string graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource*, KTGraphObject* item) override {
        return KTStringField(item, "name").value_or("?");
    }
};

struct NeedsData : KTGraphObjectDataSourceDataNeededDelegate {
    // Every request is kept in order, so a test sees a repeated request as well as a missing one.
    std::vector<IndexPath> asked;
    void graphObjectTableDataSourceNeedsData(KTGraphObjectTableDataSource*, IndexPath path) override {
        asked.push_back(path);
    }
};

// A new source with no delegates, grouping or pictures; whatever a test needs it sets itself
// before update().
Ref<KTGraphObjectTableDataSource> source() {
    return platform::make<KTGraphObjectTableDataSource>([](KTGraphObjectTableDataSource& s) { return s.init(); });
}

// Ids count from 1 in the order of the names, so "Bob" in {"Ann", "Bob"} has id "2", which other
// tests rely on. The names go into the JSON unescaped: one with a quote or a backslash would not
// parse as meant.
std::vector<Ref<KTGraphObject>> named(const std::vector<std::string>& names) {
    std::vector<Ref<KTGraphObject>> out;
    int id = 1;
    for (const auto& n : names)
        out.push_back(object(R"({"id":")" + std::to_string(id++) + R"(","name":")" + n + R"("})"));
    return out;
}

// Call it after update(), as binding already reads the sections. At 43 a row, the longest list
// shown here takes 4 x 43 = 172 of the 480 points, so all its rows lie inside the frame and have
// cells to look at.
Ref<platform::TableView> tableFor(KTGraphObjectTableDataSource* s, const platform::Rect& frame = {{0, 0}, {320, 480}}) {
    auto table = ui_test::makeView<platform::TableView>(frame);
    s->bindTableView(table.get());  // which loads the table
    EXPECT_EQ(table->rowHeight(), 43.0);
    table->layoutIfNeeded();
    return table;
}

// A section the source does not have gives an empty list, the same as a section without items. A
// name that is missing or not a string shows up as an empty string.
std::vector<std::string> titlesOfSection(KTGraphObjectTableDataSource* s, int section) {
    std::vector<std::string> out;
    if (const auto* items = s->sectionItemsForSection(section))
        for (const auto& i : *items) out.push_back(KTStringField(i.get(), "name").value_or(""));
    return out;
}

// Headers depend on the number of objects, not of sections: five objects in five sections have
// none, six objects in a single section do. The index needs more than one key as well.
TEST(KTGraphObjectTableDataSourceTest, SectionsAndIndexShowFromSixObjects) {
    struct Case {
        std::vector<std::string> names;
        bool headers;
        std::vector<std::string> index;
    };
    const Case cases[] = {
        {{"Ann", "Bob", "Cy", "Dee", "Eve"}, false, {}},
        {{"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"}, true, {"A", "B", "C", "D", "E", "F"}},
        // Six in one section: headers, but an index of one key is none.
        {{"Ann", "Al", "Amy", "Abe", "Ava", "Ada"}, true, {}},
    };
    for (const Case& c : cases) {
        auto s = source();
        s->setGroupByField("name");
        s->appendGraphObjects(named(c.names));
        s->update();
        EXPECT_EQ(s->titleForHeader(nullptr, 0).has_value(), c.headers) << c.names.size();
        EXPECT_EQ(s->sectionIndexTitles(nullptr), c.index);
    }
}

// The key is a whole character, not a byte: "émile" gives "É", a key of its own beside "E" because
// no collation is in use here. The seven objects make four keys, with "bob" and "Bea" sharing "B".
TEST(KTGraphObjectTableDataSourceTest, KeysAreUpperCaseFirstLettersAndMissingValuesFallUnderEmpty) {
    auto s = source();
    s->setGroupByField("name");
    s->setSortingBySingleField("name", true);
    s->appendGraphObjects(
        objects({R"({"id":"1","name":"bob"})", R"({"id":"2","name":"Bea"})", R"({"id":"3","name":""})", R"({"id":"4"})",
                 R"({"id":"5","name":7})", R"({"id":"6","name":"émile"})", R"({"id":"7","name":"E"})"}));
    s->update();
    EXPECT_EQ(s->indexKeys(), (std::vector<std::string>{"", "B", "E", "É"}));
    EXPECT_EQ(titlesOfSection(s.get(), 1), (std::vector<std::string>{"Bea", "bob"})) << "sorted without case";
    EXPECT_EQ(s->sectionItemsForSection(0)->size(), 3u) << "empty, missing and not a string";
    // The key is worked out from the object alone: this one was never appended to the source.
    EXPECT_EQ(s->indexKeyOfItem(object(R"({"id":"9","name":"zed"})").get()), "Z");
}

TEST(KTGraphObjectTableDataSourceTest, WithCollationNamesFallIntoTheLanguagesSections) {
    // Set before the source and its collation are made, as the section titles follow the language.
    platform::Locale::setPreferredLanguages({"en"});
    auto s = source();
    s->setGroupByField("name");
    s->setUseCollation(true);
    s->setSortingBySingleField("name", true);
    // Four of the names begin with a letter outside plain A to Z that English still files under a
    // Latin one or under "#": É goes to E, å to A, Ø to O, while the Cyrillic Ю has no Latin
    // section.
    s->appendGraphObjects(named({"Émile", "eve", "Zoë", "Юрий", "ångström", "Adam", "Øyvind", "42"}));
    s->update();
    const auto& titles = s->collation()->sectionTitles();
    // Looks sections up by title so that the checks don't depend on positions. A title that is not
    // there gives the number of titles, one past the last section.
    auto section = [&](const std::string& t) {
        return static_cast<int>(std::find(titles.begin(), titles.end(), t) - titles.begin());
    };
    // The 26 letters and "#". Without collation only keys that have items become sections.
    EXPECT_EQ(s->numberOfSections(nullptr), 27) << "every section counts, empty ones too";
    EXPECT_EQ(titlesOfSection(s.get(), section("A")), (std::vector<std::string>{"Adam", "ångström"}));
    EXPECT_EQ(titlesOfSection(s.get(), section("E")), (std::vector<std::string>{"Émile", "eve"}));
    EXPECT_EQ(titlesOfSection(s.get(), section("O")), (std::vector<std::string>{"Øyvind"}));
    // Digits and letters of other scripts share the last section, digits first.
    EXPECT_EQ(titlesOfSection(s.get(), section("#")), (std::vector<std::string>{"42", "Юрий"}));
    EXPECT_EQ(s->sectionIndexTitles(nullptr), titles);
    EXPECT_EQ(s->titleForHeader(nullptr, section("B")), std::nullopt) << "an empty section has no header";
    EXPECT_EQ(s->titleForHeader(nullptr, section("E")), "E");
    EXPECT_EQ(s->sectionForSectionIndexTitle(nullptr, "E", section("E")), section("E"));

    // In Swedish, Å is a letter of its own at the end of the alphabet.
    platform::Locale::setPreferredLanguages({"sv"});
    auto sv = source();
    sv->setGroupByField("name");
    sv->setUseCollation(true);
    sv->appendGraphObjects(named({"ångström", "Adam"}));
    sv->update();
    // No sorting is set on this source, and data() keeps the order of appending, so item 0 is
    // "ångström".
    EXPECT_EQ(sv->indexKeyOfItem(sv->data()->at(0).get()), "Å");
    // The Swedish titles end in Å, Ä, Ö and "#", which puts Å four from the end.
    EXPECT_EQ(sv->indexPathForItem(sv->data()->at(0).get())->section,
              static_cast<int>(sv->collation()->sectionTitles().size()) - 4);
    // The checks above are all EXPECTs, which go on after a failure, so this line is reached even
    // then and later tests don't run in Swedish.
    platform::Locale::resetPreferredLanguages();
}

TEST(KTGraphObjectTableDataSourceTest, TheLoadingRowEndsTheLastSectionWhileMoreIsExpected) {
    auto s = source();
    NeedsData needs;
    s->setGroupByField("name");
    s->appendGraphObjects(named({"Ann", "Bob"}));
    s->update();
    EXPECT_EQ(s->numberOfRows(nullptr, 1), 1) << "no data-needed delegate: no loading row";
    // Setting the delegate is enough to bring the loading row: no further update() is needed,
    // because a new source already expects more objects.
    s->setDataNeededDelegate(&needs);
    EXPECT_EQ(s->numberOfRows(nullptr, 0), 1);
    EXPECT_EQ(s->numberOfRows(nullptr, 1), 2);
    // The loading row's place is the last section and the row just after its items: section 1
    // holds only Bob at row 0, so the loading row is {1, 1}. The same row number in section 0 is
    // simply out of range.
    EXPECT_TRUE(s->isActivityIndicatorIndexPath({1, 1}));
    EXPECT_FALSE(s->isActivityIndicatorIndexPath({0, 1}));

    screens_test::Stage stage;
    auto table = tableFor(s.get());
    auto* cell = dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({1, 1}));
    ASSERT_NE(cell, nullptr);
    ASSERT_NE(cell->activityIndicator(), nullptr);
    EXPECT_TRUE(cell->activityIndicator()->isAnimating());
    EXPECT_EQ(cell->title(), std::nullopt);
    // One entry only: the row was filled during the layout in tableFor, and neither the row counts
    // above nor fetching the finished cell asks again.
    EXPECT_EQ(needs.asked, (std::vector<IndexPath>{{1, 1}})) << "showing the loading row asks for data";

    // Appending nothing, as opposed to an empty list, tells the source that the data has come to
    // its end. The loading row then goes although the delegate is still set.
    s->appendGraphObjects(std::nullopt);
    s->update();
    EXPECT_FALSE(s->expectingMoreGraphObjects());
    EXPECT_EQ(s->numberOfRows(nullptr, 1), 1);
    // Drops the objects and expects more again, but leaves the built sections alone, so a table
    // has something to show until the next update().
    s->prepareForNewRequest();
    EXPECT_TRUE(s->expectingMoreGraphObjects());
    EXPECT_FALSE(s->hasGraphObjects());
    EXPECT_EQ(s->indexKeys().size(), 2u) << "the old sections stay until new data comes";
    // Unlike prepareForNewRequest, this empties the sections at once, with no update() in between.
    s->clearGraphObjects();
    EXPECT_TRUE(s->indexKeys().empty());
}

TEST(KTGraphObjectTableDataSourceTest, FilterArithmeticAndFields) {
    auto s = source();
    Controller controller;
    controller.excluded = {"2"};
    s->setControllerDelegate(&controller);
    s->setGroupByField("name");
    s->appendGraphObjects(named({"Ann", "Bob", "Cy"}));
    s->update();
    // With Bob filtered out his key goes too, so Cy moves from section 2 to section 1.
    EXPECT_EQ(s->indexKeys(), (std::vector<std::string>{"A", "C"}));
    // Items are matched by id, not by address, which lets objects fetched anew find their rows.
    Ref<KTGraphObject> sameAsCy = object(R"({"id":"3","name":"Cy"})");
    EXPECT_EQ(s->indexPathForItem(sameAsCy.get()), (IndexPath{1, 0})) << "another instance with the same id";
    EXPECT_EQ(s->indexPathForItem(object(R"({"id":"2","name":"Bob"})").get()), std::nullopt) << "filtered out";
    // These four paths step just outside each end: a row past the only item of section 1, a
    // section before the first, a section past the last, and a negative row. Each gives null
    // instead of reading out of range.
    EXPECT_EQ(s->itemAtIndexPath({1, 1}), nullptr);
    EXPECT_EQ(s->itemAtIndexPath({-1, 0}), nullptr);
    EXPECT_EQ(s->itemAtIndexPath({2, 0}), nullptr);
    EXPECT_EQ(s->itemAtIndexPath({0, -1}), nullptr);

    // The fields given in both arguments are joined with the group-by field, here "name", and
    // sorted without regard to case. By bytes "Last_name" would come first, since capitals sort
    // before small letters.
    EXPECT_EQ(s->fieldsForRequestIncluding({"picture", "Last_name"}, {"id", "first_name"}),
              "first_name,id,Last_name,name,picture");
    s->setGroupByField(std::nullopt);
    // With no grouping, "name" is no longer added.
    EXPECT_EQ(s->fieldsForRequestIncluding({}, {"id"}), "id");
}

TEST(KTGraphObjectTableDataSourceTest, CellsShowWhatTheControllerAnswersAndOptionalAnswersMayBeMissing) {
    screens_test::Stage stage;
    for (bool full : {true, false}) {
        auto s = source();
        Controller controller;
        TitleOnly titleOnly;
        if (full)
            s->setControllerDelegate(&controller);
        else
            s->setControllerDelegate(&titleOnly);
        // All three parts are turned on in both rounds, so any difference between the cells comes
        // from the delegate's answers alone.
        s->setItemTitleSuffixEnabled(true);
        s->setItemSubtitleEnabled(true);
        s->setItemPicturesEnabled(true);
        s->appendGraphObjects(objects({R"({"id":"1","name":"Ann","last":"Lee","sub":"Cook"})"}));
        s->update();
        auto table = tableFor(s.get());
        auto* cell = dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({0, 0}));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->title(), "Ann");
        EXPECT_EQ(cell->titleSuffix(), full ? std::optional<std::string>("Lee") : std::nullopt);
        EXPECT_EQ(cell->subtitle(), full ? std::optional<std::string>("Cook") : std::nullopt);
        EXPECT_EQ(cell->picture(), nullptr) << "no picture address and no default picture";
        // The table has a single row, so one call means the cell was filled once; fetching it from
        // the table above did not fill it again.
        EXPECT_EQ(controller.customized, full ? 1 : 0);
    }
}

// Pins the exact layout of a 320 x 43 cell twice: first with title and suffix only, then with
// picture and subtitle in place of the suffix.
TEST(KTGraphObjectTableDataSourceTest, ACellLaysTheSuffixRightAfterTheTitleAndASpace) {
    screens_test::Stage stage;
    auto cell = platform::make<KTGraphObjectTableCell>(
        [](KTGraphObjectTableCell& c) { return c.initWithStyle(platform::TableViewCell::Style::Subtitle, "c"); });
    cell->setFrame({{0, 0}, {320, 43}});
    cell->setTitle("Ann");
    cell->setTitleSuffix("Lee");
    cell->setBoldTitleSuffix(true);
    cell->layoutIfNeeded();
    platform::Font* font = cell->textLabel()->font();
    // So large that the measured widths are those of the text itself, neither wrapped nor clipped.
    const platform::Size huge{1e9, 1e9};
    const double t = platform::sizeWithFont("Ann", font, huge, platform::LineBreakMode::Clip).width +
                     platform::sizeWithFont(" ", font, huge, platform::LineBreakMode::Clip).width;
    // The label's width includes the trailing space, and that is why the suffix can start exactly
    // where the label ends, at 4 + t. With no subtitle the 20 points of title sit near the middle
    // of the row, 11 above and 12 below.
    EXPECT_EQ(cell->textLabel()->frame(), (platform::Rect{{4, 11}, {t, 20}}));
    EXPECT_EQ(cell->titleSuffixLabel()->frame().minX(), 4 + t);
    // Hidden views take no room: the title starts at 4 here, and at 46 once there is a picture.
    EXPECT_TRUE(cell->pictureView()->isHidden());
    EXPECT_TRUE(cell->detailTextLabel()->isHidden());

    auto picture = platform::make<platform::Image>([](platform::Image& i) {
        // 2 x 2 pixels of four bytes each make the 16 bytes. The picture view keeps its 40 x 40
        // square however small the picture is.
        return i.initWithRGBA(2, 2, std::vector<std::uint8_t>(16, 200), platform::ImageAlphaInfo::None);
    });
    cell->setPicture(picture.get());
    cell->setSubtitle("Cook");
    cell->setTitleSuffix(std::nullopt);
    cell->layoutIfNeeded();
    EXPECT_EQ(cell->pictureView()->frame(), (platform::Rect{{1, 1}, {40, 40}}));
    // The picture ends at 41 and the text starts 5 further on. A width of 270 brings it to 316,
    // leaving 4 at the right edge. Without a suffix the title takes all of this width rather than
    // just what its text needs.
    EXPECT_EQ(cell->textLabel()->frame(), (platform::Rect{{46, 3}, {320 - 50, 20}}));
    // The subtitle starts at 23, where the title, 3 + 20, ends.
    EXPECT_EQ(cell->detailTextLabel()->frame(), (platform::Rect{{46, 23}, {320 - 50, 15}}));
    EXPECT_TRUE(cell->titleSuffixLabel()->isHidden());
    EXPECT_EQ(KTGraphObjectTableCell::rowHeight(), 43.0);
}

// The decoded pictures are kept for the process: each test starts with none
// and the usual bound.
class KTGraphObjectTablePictureTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        KTGraphObjectTableDataSource::removeAllKeptPictures();
    }
    void TearDown() override {
        // A test may have lowered the bound, which is static and would otherwise go on holding for
        // later tests.
        KTGraphObjectTableDataSource::setKeptPictureByteLimit(KTGraphObjectTableDataSource::kKeptPictureBytes);
        KTGraphObjectTableDataSource::removeAllKeptPictures();
        // The disk cache these tests share lies in the inherited dir, so it is unset before the
        // base fixture tears down.
        KTDataDiskCache::setSharedCache(nullptr);
        GraphTest::TearDown();
    }
};

// A list of pictures the data disk cache holds, as a picker opened anew
// shows them.
class KTGraphObjectTableKeptPictureTest : public KTGraphObjectTablePictureTest {
protected:
    void SetUp() override {
        KTGraphObjectTablePictureTest::SetUp();
        // Held as an optional so that TearDown can end the stage before the base fixtures are
        // taken down; a plain member would last until the fixture itself is destroyed.
        stage.emplace();
        cache = platform::make<KTDataDiskCache>([&](KTDataDiskCache& c) { return c.initWithPath(dir.file("cache")); });
        KTDataDiskCache::setSharedCache(cache);
        // The cache is looked up by full address, so the pictures below must be stored under
        // exactly the address the controller builds: this base followed by the "pic" field.
        controller.pictureBase = "https://" + graph.host() + "/pics/";
        // One colour for each file name below, in the same order, so that no two pictures have the
        // same bytes. A fifth name would need a fifth colour.
        const std::uint8_t colours[][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}};
        int index = 0;
        for (const char* pic : {"ann.png", "bob.png", "cy.png", "dee.png"}) {
            const auto& c = colours[index++];
            const std::string png = screens_test::pngOfColour(c[0], c[1], c[2]);
            cache->setData(platform::Data(png.begin(), png.end()), controller.pictureBase + pic);
        }
        // Tests compare pointers with this image: a row that shows it is still waiting for its own
        // picture.
        fallback = platform::make<platform::Image>([](platform::Image& i) {
            return i.initWithRGBA(1, 1, {1, 2, 3, 255}, platform::ImageAlphaInfo::None);
        });
    }

    // A source and the table bound to it. Members are destroyed in reverse order, so the table is
    // let go before the source it reads from.
    struct List {
        Ref<KTGraphObjectTableDataSource> source;
        Ref<platform::TableView> table;
        // Gives null both when the row has no cell of this kind and when its cell has no picture.
        // The pointer is not owned: it lasts only as long as a cell or the kept pictures hold the
        // image.
        platform::Image* picture(int row) const {
            auto* cell = dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({0, row}));
            return cell ? cell->picture() : nullptr;
        }
        // The pending count covers decoding as well as loading: these pictures come from the disk
        // cache, and a row still counts until its picture is decoded. False means that the wait
        // ran out.
        bool decoded() const {
            return screens_test::runUntil([&] { return source->pendingURLConnectionCount() == 0; });
        }
    };
    // A new list of the given pictures, one row each, laid out.
    List open(const std::vector<std::string>& pics) {
        List list{source(), nullptr};
        list.source->setControllerDelegate(&controller);
        list.source->setItemPicturesEnabled(true);
        // Must be set before the table is bound, as the cells take it while they are being filled.
        list.source->setDefaultPicture(fallback.get());
        std::vector<std::string> rows;
        // Ids follow the row, not the picture: "ann.png" is id 1 in one list and may be id 2 in
        // the next. A kept picture found again was therefore not found by the object's id.
        int id = 1;
        for (const std::string& pic : pics)
            rows.push_back(R"({"id":")" + std::to_string(id++) + R"(","name":")" + pic + R"(","pic":")" + pic + "\"}");
        list.source->appendGraphObjects(objects(rows));
        list.source->update();
        list.table = tableFor(list.source.get());
        return list;
    }
    // Reads the bound in force at the moment, so it also holds after a test has changed it.
    static void expectWithinBound() {
        EXPECT_LE(KTGraphObjectTableDataSource::keptPictureBytes(),
                  KTGraphObjectTableDataSource::keptPictureByteLimit());
    }

    void TearDown() override {
        stage.reset();
        KTGraphObjectTablePictureTest::TearDown();
    }

    Ref<KTDataDiskCache> cache;
    Controller controller;
    Ref<platform::Image> fallback;
    std::optional<screens_test::Stage> stage;
};

// Each picker opened anew is a new list: pictures a list decoded before show
// in it at once, as the same pictures, with nothing decoded again.
TEST_F(KTGraphObjectTableKeptPictureTest, ANewListShowsPicturesDecodedBeforeAtOnce) {
    // This list lives to the end of the test, so the pictures compared by pointer below cannot be
    // freed and have their addresses used again.
    List first = open({"ann.png", "bob.png", "cy.png"});
    for (int row = 0; row < 3; ++row) EXPECT_EQ(first.picture(row), fallback.get()) << "first sight: decoded first";
    ASSERT_TRUE(first.decoded());
    for (int row = 0; row < 3; ++row) ASSERT_NE(first.picture(row), fallback.get()) << row;

    // Outlives the list it was taken from: the second list is gone when the third is compared with
    // it, and only the kept pictures still hold the image.
    platform::Image* dee = nullptr;
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE("list " + std::to_string(again + 2));
        // The order differs from the first list's, so row 0 here must match row 2 there. A match
        // by row would show the wrong picture.
        List next = open({"cy.png", "ann.png", "bob.png", "dee.png"});
        // Dee's, new to the second list, is decoded there; the third has all.
        EXPECT_EQ(next.source->pendingURLConnectionCount(), again == 0 ? 1u : 0u);
        EXPECT_EQ(next.picture(0), first.picture(2));
        EXPECT_EQ(next.picture(1), first.picture(0));
        EXPECT_EQ(next.picture(2), first.picture(1));
        EXPECT_EQ(next.picture(3), again == 0 ? fallback.get() : dee);
        ASSERT_TRUE(next.decoded());
        dee = next.picture(3);
        EXPECT_NE(dee, fallback.get());
    }
    for (const knot_test::GraphReceived& r : graph.received())
        EXPECT_FALSE(r.path.starts_with("/pics/")) << r.path << ": the cache answers every picture";
    // Eleven rows were shown over the three lists, but there are only four addresses.
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 4u);
}

// The kept pictures never pass their bound in bytes: the least recently
// shown goes first, a list shows an evicted picture after decoding it again,
// and a picture larger than the bound is shown but not kept.
TEST_F(KTGraphObjectTableKeptPictureTest, KeptPicturesStayWithinTheirBoundLeastRecentlyShownFirst) {
    // Kept in the order Ann, Bob, Cy; then Ann shown again.
    for (const char* pic : {"ann.png", "bob.png", "cy.png"}) ASSERT_TRUE(open({pic}).decoded()) << pic;
    // Each list above was a temporary and is gone by now, so the three are held by the process and
    // not by a cell.
    ASSERT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 3u);
    const std::size_t three = KTGraphObjectTableDataSource::keptPictureBytes();
    // Showing a kept picture renews it. The order from oldest to newest is now Bob, Cy, Ann,
    // though Ann was decoded first.
    EXPECT_NE(open({"ann.png"}).picture(0), fallback.get());

    // One byte short of three: Bob goes.
    KTGraphObjectTableDataSource::setKeptPictureByteLimit(three - 1);
    // Lowering the bound lets pictures go at once, not at the next decoding. With three pictures
    // of p bytes each the bound is 3p - 1: two fit, and a third would pass it by one byte.
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 2u);
    expectWithinBound();
    // Laying this out renews Ann and then Cy, in row order, while Bob has to be decoded. That
    // makes Ann the oldest when Bob's picture is kept again.
    List list = open({"ann.png", "bob.png", "cy.png"});
    EXPECT_NE(list.picture(0), fallback.get());
    EXPECT_EQ(list.picture(1), fallback.get()) << "Bob's was let go";
    EXPECT_NE(list.picture(2), fallback.get());
    // Bob's decoded again pushes out Ann's, shown longest ago.
    ASSERT_TRUE(list.decoded());
    // Bob's new picture reaches its row, and the count stays at two because Ann's made room for
    // it.
    EXPECT_NE(list.picture(1), fallback.get());
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 2u);
    expectWithinBound();
    List later = open({"ann.png", "bob.png", "cy.png"});
    EXPECT_EQ(later.picture(0), fallback.get());
    EXPECT_NE(later.picture(1), fallback.get());
    EXPECT_NE(later.picture(2), fallback.get());
    ASSERT_TRUE(later.decoded());
    expectWithinBound();

    // A bound smaller than any picture keeps none, and each is still shown.
    KTGraphObjectTableDataSource::setKeptPictureByteLimit(1000);
    // Even the most recently shown picture goes when it does not fit by itself.
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 0u);
    List small = open({"dee.png"});
    ASSERT_TRUE(small.decoded());
    // Keeping and showing are separate: the cell holds the decoded picture itself, so the row has
    // it although nothing was kept.
    EXPECT_NE(small.picture(0), fallback.get());
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 0u);
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureBytes(), 0u);
}

TEST_F(KTGraphObjectTablePictureTest, PicturesLoadIntoTheirRowsAndBadBytesKeepTheDefault) {
    graph.on("GET", "/pics/ann.png", knot_test::GraphReply::text(screens_test::pngOfColour(200, 40, 40), "image/png"));
    // This download succeeds and even says image/png; the failure comes only at decoding. Cy's
    // fails earlier, at the download, and both must end with the default picture.
    graph.on("GET", "/pics/bob.png", knot_test::GraphReply::text("not a picture at all", "image/png"));
    graph.on("GET", "/pics/cy.png", knot_test::GraphReply::error(500, 1, "down"));
    screens_test::Stage stage;
    auto s = source();
    Controller controller;
    controller.pictureBase = "https://" + graph.host() + "/pics/";
    s->setControllerDelegate(&controller);
    s->setItemPicturesEnabled(true);
    auto fallback = platform::make<platform::Image>([](platform::Image& i) {
        return i.initWithRGBA(1, 1, {1, 2, 3, 255}, platform::ImageAlphaInfo::None);
    });
    s->setDefaultPicture(fallback.get());
    s->appendGraphObjects(
        objects({R"({"id":"1","name":"Ann","pic":"ann.png"})", R"({"id":"2","name":"Bob","pic":"bob.png"})",
                 R"({"id":"3","name":"Cy","pic":"cy.png"})", R"({"id":"4","name":"Dee"})"}));
    s->update();
    auto table = tableFor(s.get());
    auto cellAt = [&](int row) { return dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({0, row})); };
    for (int row = 0; row < 4; ++row) EXPECT_EQ(cellAt(row)->picture(), fallback.get()) << row;
    // Four rows but three connections: Dee has no address.
    EXPECT_EQ(s->pendingURLConnectionCount(), 3u);
    // The failed ones must leave the pending set too, or this wait would never be met.
    ASSERT_TRUE(screens_test::runUntil([&] { return s->pendingURLConnectionCount() == 0; }));
    ASSERT_NE(cellAt(0)->picture(), fallback.get());
    EXPECT_EQ(cellAt(0)->picture()->size(), (platform::Size{40, 40}));
    EXPECT_EQ(cellAt(1)->picture(), fallback.get()) << "undecodable bytes";
    EXPECT_EQ(cellAt(2)->picture(), fallback.get()) << "a failed download";
    EXPECT_EQ(cellAt(3)->picture(), fallback.get()) << "no address";
}

// A row's picture is decoded through the one place for pictures from
// outside, for the row's square at the largest scale of any profile: a
// larger one comes down to it, one whose header says 8192 x 8192 is refused
// (logged, naming the use) and leaves the default picture.
TEST_F(KTGraphObjectTablePictureTest, PicturesAreDecodedForTheRowsSquare) {
    // The size is only declared in the header, so the refusal has to come from the header.
    const picture_families::Bytes huge = picture_families::pngDeclaring(8192, 8192);
    graph.on("GET", "/pics/large.png",
             knot_test::GraphReply::text(screens_test::pngOfColour(200, 40, 40, 200), "image/png"));
    graph.on("GET", "/pics/huge.png", knot_test::GraphReply::text(std::string(huge.begin(), huge.end()), "image/png"));
    const platform::MediaUse& use = KTGraphObjectTableCell::pictureUse();
    // The row's square is 40 points a side, and 40 x 2 gives the 80 pixels.
    EXPECT_EQ(use.maxWidth, 80);
    EXPECT_EQ(use.maxHeight, 80);
    screens_test::Stage stage;
    auto s = source();
    Controller controller;
    controller.pictureBase = "https://" + graph.host() + "/pics/";
    s->setControllerDelegate(&controller);
    s->setItemPicturesEnabled(true);
    auto fallback = platform::make<platform::Image>([](platform::Image& i) {
        return i.initWithRGBA(1, 1, {1, 2, 3, 255}, platform::ImageAlphaInfo::None);
    });
    s->setDefaultPicture(fallback.get());
    // Started before any row is laid out, so that nothing logged while the pictures are decoded is
    // missed.
    platform::LogCapture log;
    s->appendGraphObjects(
        objects({R"({"id":"1","name":"Ann","pic":"large.png"})", R"({"id":"2","name":"Bob","pic":"huge.png"})"}));
    s->update();
    auto table = tableFor(s.get());
    auto cellAt = [&](int row) { return dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({0, row})); };
    ASSERT_TRUE(screens_test::runUntil([&] { return s->pendingURLConnectionCount() == 0; }));
    ASSERT_NE(cellAt(0)->picture(), fallback.get());
    EXPECT_EQ(cellAt(0)->picture()->width(), 80);
    EXPECT_EQ(cellAt(0)->picture()->height(), 80);
    EXPECT_EQ(cellAt(1)->picture(), fallback.get());
    EXPECT_TRUE(log.contains("a graph object list's picture"));
    EXPECT_TRUE(log.contains("8192 x 8192"));
}

// Pictures the connection answers from its cache: once decoded, the cell a
// row is given shows its picture at once, after every reload too, with
// nothing downloaded or decoded again; new bytes at an address are decoded
// again rather than shown as the older picture.
TEST_F(KTGraphObjectTablePictureTest, CachedPicturesShowAtOnceAcrossReloads) {
    auto cache = platform::make<KTDataDiskCache>([&](KTDataDiskCache& c) { return c.initWithPath(dir.file("cache")); });
    KTDataDiskCache::setSharedCache(cache);
    screens_test::Stage stage;
    Controller controller;
    controller.pictureBase = "https://" + graph.host() + "/pics/";
    // A picture's file name and the colour it must show. The rows stand in the order of the
    // objects below, so one index serves both.
    struct Row {
        const char* pic;
        std::uint8_t red, green, blue;
    };
    const Row rows[] = {{"ann.png", 200, 40, 40}, {"bob.png", 40, 200, 40}, {"cy.png", 40, 40, 200}};
    // Storing again under the same name replaces the bytes at that address, which the last part of
    // the test uses.
    auto store = [&](const std::string& pic, const std::string& png) {
        cache->setData(platform::Data(png.begin(), png.end()), controller.pictureBase + pic);
    };
    for (const Row& row : rows) store(row.pic, screens_test::pngOfColour(row.red, row.green, row.blue));
    auto s = source();
    s->setControllerDelegate(&controller);
    s->setItemPicturesEnabled(true);
    auto fallback = platform::make<platform::Image>([](platform::Image& i) {
        return i.initWithRGBA(1, 1, {1, 2, 3, 255}, platform::ImageAlphaInfo::None);
    });
    s->setDefaultPicture(fallback.get());
    s->appendGraphObjects(
        objects({R"({"id":"1","name":"Ann","pic":"ann.png"})", R"({"id":"2","name":"Bob","pic":"bob.png"})",
                 R"({"id":"3","name":"Cy","pic":"cy.png"})"}));
    s->update();
    auto table = tableFor(s.get());
    auto cellAt = [&](int row) { return dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({0, row})); };
    // The centre of a row's picture, as "r,g,b".
    auto centre = [](platform::Image* picture) {
        // The default picture is a single pixel, so it gives "none" and cannot be taken for a
        // colour.
        if (!picture || picture->width() < 2) return std::string("none");
        // Rows follow one another without padding, four bytes a pixel. For 40 x 40 the centre is
        // pixel 20 x 40 + 20 = 820, and its red is at byte 3280.
        const std::size_t at = (static_cast<std::size_t>(picture->height() / 2 * picture->width()) +
                                static_cast<std::size_t>(picture->width() / 2)) *
                               4;
        const auto& p = picture->pixels();
        return std::to_string(p[at]) + "," + std::to_string(p[at + 1]) + "," + std::to_string(p[at + 2]);
    };
    // First sight: each picture is decoded in a child, then shown.
    ASSERT_TRUE(screens_test::runUntil([&] { return s->pendingURLConnectionCount() == 0; }));
    // Bare pointers, used below to tell the same image from an equal one decoded again.
    std::vector<platform::Image*> shown;
    for (int row = 0; row < 3; ++row) {
        shown.push_back(cellAt(row)->picture());
        EXPECT_EQ(centre(shown.back()), std::to_string(rows[row].red) + "," + std::to_string(rows[row].green) + "," +
                                            std::to_string(rows[row].blue))
            << row;
        // A cell the data source fills now has it already.
        auto* cell = dynamic_cast<KTGraphObjectTableCell*>(s->cellForRow(table.get(), {0, row}));
        ASSERT_NE(cell, nullptr);
        // This cell comes straight from the source, not from the table, and has its picture
        // without the run loop turning in between.
        EXPECT_EQ(cell->picture(), shown.back()) << row;
    }
    // Twice, since a kept picture must still be there after it has been shown from the kept ones
    // once.
    for (int reload = 0; reload < 2; ++reload) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        table->reloadData();
        // Laid out at once, so the rows are filled again before the pending count is read.
        table->layoutIfNeeded();
        EXPECT_EQ(s->pendingURLConnectionCount(), 0u) << "nothing downloaded or decoded";
        for (int row = 0; row < 3; ++row) EXPECT_EQ(cellAt(row)->picture(), shown[static_cast<std::size_t>(row)]);
    }
    for (const knot_test::GraphReceived& r : graph.received())
        EXPECT_FALSE(r.path.starts_with("/pics/")) << r.path << ": the cache answers every picture";
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 3u);
    EXPECT_LE(KTGraphObjectTableDataSource::keptPictureBytes(), KTGraphObjectTableDataSource::kKeptPictureBytes);

    // Other bytes at Bob's address: the default until they are decoded.
    store("bob.png", screens_test::pngOfColour(250, 250, 0));
    table->reloadData();
    table->layoutIfNeeded();
    EXPECT_EQ(cellAt(0)->picture(), shown[0]);
    // A kept picture counts only for the bytes it was decoded from. The address alone would bring
    // back the old green picture here.
    EXPECT_EQ(cellAt(1)->picture(), fallback.get());
    ASSERT_TRUE(screens_test::runUntil([&] { return s->pendingURLConnectionCount() == 0; }));
    EXPECT_EQ(centre(cellAt(1)->picture()), "250,250,0");
    // The new picture takes the old one's place; keeping both would make four.
    EXPECT_EQ(KTGraphObjectTableDataSource::keptPictureCount(), 3u) << "one picture an address";
}

TEST_F(KTGraphObjectTablePictureTest, CancellingEmptiesThePendingSetAndAGoneSourceIsNotCalled) {
    // The replies wait at the gate, so the connections stay pending for as long as the test looks
    // at them.
    graph.onRequest("GET", "/pics/.*", [this](const knot_test::GraphReceived&) {
        gate.wait();
        return knot_test::GraphReply::text(screens_test::pngOfColour(0, 0, 200), "image/png");
    });
    screens_test::Stage stage;
    Controller controller;
    controller.pictureBase = "https://" + graph.host() + "/pics/";
    {
        auto s = source();
        s->setControllerDelegate(&controller);
        s->setItemPicturesEnabled(true);
        s->appendGraphObjects(
            objects({R"({"id":"1","name":"Ann","pic":"a.png"})", R"({"id":"2","name":"Bo","pic":"b.png"})"}));
        s->update();
        auto table = tableFor(s.get());
        EXPECT_EQ(s->pendingURLConnectionCount(), 2u);
        // The set is empty as soon as this returns, although the server has answered nothing yet.
        s->cancelPendingRequests();
        EXPECT_EQ(s->pendingURLConnectionCount(), 0u);
        // No default picture is set in this test, so a row without its own shows none.
        EXPECT_EQ(dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow({0, 0}))->picture(), nullptr);
    }
    platform::LogCapture capture;
    // The notice looked for below is a developer error, logged only while that behaviour is on.
    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    {
        auto s = source();
        s->setControllerDelegate(&controller);
        s->setItemPicturesEnabled(true);
        s->appendGraphObjects(objects({R"({"id":"1","name":"Ann","pic":"c.png"})"}));
        s->update();
        auto table = tableFor(s.get());
        EXPECT_EQ(s->pendingURLConnectionCount(), 1u);
        // The table goes first, so that the end of the block lets go of the source while its
        // connection is still pending.
        table = nullptr;
    }
    // Read before the gate opens: the notice comes from the source going away, not from a late
    // reply.
    const auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("KTGraphObjectTableDataSource pending connection did not retain self") != std::string::npos;
    }));
    // Lets the waiting replies finish; until then their handlers are held on the server.
    gate.open();
}

// Selection ------------------------------------------------------------------

struct Changes : KTGraphObjectSelectionChangedDelegate {
    int notices = 0;
    void graphObjectTableSelectionDidChange(KTGraphObjectTableSelection*) override { ++notices; }
};

// Making the selection also sets it as the source's selection delegate, so the tests need no
// further step to join the two.
Ref<KTGraphObjectTableSelection> selectionOn(KTGraphObjectTableDataSource* s) {
    return platform::make<KTGraphObjectTableSelection>(
        [&](KTGraphObjectTableSelection& sel) { return sel.initWithDataSource(s); });
}

// The ids in the order of selecting. An object without an id shows as "?".
std::vector<std::string> ids(const std::vector<Ref<KTGraphObject>>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(KTStringField(i.get(), "id").value_or("?"));
    return out;
}

TEST(KTGraphObjectTableSelectionTest, TapsSelectAndUnselectWithCheckMarksAndOneLateNotice) {
    screens_test::Stage stage;
    auto s = source();
    TitleOnly controller;
    s->setControllerDelegate(&controller);
    s->appendGraphObjects(named({"Ann", "Bob", "Cy"}));
    s->update();
    auto selection = selectionOn(s.get());
    Changes changes;
    selection->setDelegate(&changes);
    auto table = tableFor(s.get());
    // Taps reach the selection only through the table's delegate; the source asks it separately
    // which rows to tick.
    table->setDelegate(selection.get());
    stage.window->addSubview(table.get());
    // Touches are given in the window's coordinates, which is what converting to a null view
    // yields. Going down and up at one point makes it a tap and not a drag.
    auto tap = [&](int row) {
        const platform::Point p = table->convertPointToView(table->rectForRow({0, row}).center(), nullptr);
        stage.window->beginTouch(1, p);
        stage.window->endTouch(1, p);
    };
    // Needs the row to have a cell, which all three rows have in a table 480 high.
    auto mark = [&](int row) { return table->cellForRow({0, row})->accessory(); };
    using A = platform::TableViewCell::Accessory;

    tap(0);
    tap(2);
    EXPECT_EQ(ids(selection->selection()), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(mark(0), A::Checkmark);
    EXPECT_EQ(mark(1), A::None);
    EXPECT_EQ(changes.notices, 0) << "never from inside the tap";
    ASSERT_TRUE(screens_test::runUntil([&] { return changes.notices == 2; }));
    tap(0);
    EXPECT_EQ(ids(selection->selection()), (std::vector<std::string>{"3"})) << "a tap on a ticked row unticks it";
    EXPECT_EQ(mark(0), A::None);
    // The rows are filled again, so a tick that lived only in the old cell would be lost here.
    table->reloadData();
    table->layoutIfNeeded();
    EXPECT_EQ(mark(2), A::Checkmark) << "the data source asks the selection";

    // Single selection: a second row takes the place of the first, with
    // one notice.
    selection->setAllowsMultipleSelection(false);
    // Only Cy is selected at this point, so one tap has to untick Cy's row and tick Bob's.
    tap(1);
    EXPECT_EQ(ids(selection->selection()), (std::vector<std::string>{"2"}));
    EXPECT_EQ(mark(2), A::None);
    EXPECT_EQ(mark(1), A::Checkmark);
    tap(0);
    EXPECT_EQ(ids(selection->selection()), (std::vector<std::string>{"1"}));
    // Two notices from the first taps, one from the untick and one for each of the two
    // replacements. Counting the row that goes and the row that comes separately would make seven.
    ASSERT_TRUE(screens_test::runUntil([&] { return changes.notices == 5; }));
    // The condition is never met, so the loop runs for its whole time and a sixth notice would
    // have arrived before the count is checked.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(changes.notices, 5);
    // The stage was made first and so goes last. Without this its window would still hold the
    // table after the source and the selection are gone.
    table->removeFromSuperview();
}

TEST(KTGraphObjectTableSelectionTest, SameIdsCountOnceAndClearingNoticesOnce) {
    auto s = source();
    s->appendGraphObjects(named({"Ann", "Bob"}));
    s->update();
    auto selection = selectionOn(s.get());
    EXPECT_EQ(s->selectionDelegate(), selection.get());
    Changes changes;
    selection->setDelegate(&changes);
    // Works without a table, and with false as the last argument no notice is sent: the single
    // notice counted at the end comes from the clearing.
    selection->selectItem(object(R"({"id":"1","name":"Ann"})").get(), nullptr, false);
    selection->selectItem(object(R"({"id":"1","name":"Ann again"})").get(), nullptr, false);
    // Id 2 is added and id 1 skipped, as it is already selected. The order stays that of
    // selecting, not that of this list.
    selection->selectItems(objects({R"({"id":"2"})", R"({"id":"1"})"}), nullptr);
    EXPECT_EQ(ids(selection->selection()), (std::vector<std::string>{"1", "2"}));
    // The source's own Bob is another instance than the selected one, which carries no name at
    // all, yet it counts as selected by its id.
    EXPECT_TRUE(
        s->selectionDelegate()->graphObjectTableDataSourceSelectionIncludesItem(s.get(), s->data()->at(1).get()));
    // Compares only the tail, from the first listed setting on, so whatever stands before it does
    // not matter.
    EXPECT_EQ(selection->description().substr(selection->description().find(", allowsMultipleSelection")),
              ", allowsMultipleSelection: YES, delegate: " +
                  platform::format("%p", static_cast<const void*>(&changes)) + ", selection: [1, 2]>");
    // An object without an id can be selected too; the description then gives its type in place of
    // the id.
    selection->selectItem(object(R"({"name":"nobody"})").get(), nullptr, false);
    EXPECT_NE(selection->description().find("[1, 2, <KTGraphObject>]>"), std::string::npos);
    selection->clearSelectionInTableView(nullptr);
    EXPECT_TRUE(selection->selection().empty());
    selection->clearSelectionInTableView(nullptr);  // nothing selected: no notice
    ASSERT_TRUE(screens_test::runUntil([&] { return changes.notices == 1; }));
    // Waits out the full time so that a second notice, from clearing an empty selection, would be
    // seen.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(changes.notices, 1);
    // The test held the last reference: the source does not own its selection, and its delegate
    // turns null when the selection goes.
    selection = nullptr;
    EXPECT_EQ(s->selectionDelegate(), nullptr) << "a gone selection is no longer asked";
}

}  // namespace

}  // namespace kt_graph_object_table_data_source_test_cpp
