/*
 * Runs a place picker against scripted search and picture replies and checks what it asks for,
 * what it shows and what it tells its delegate. The fixture opens a session, makes it active and
 * records the searches that reach its handler, so tests can count requests and read their
 * parameters. A typical test configures the picker, presents it, calls loadData and waits until
 * the loader and the pictures are idle before reading the table. The table may ask for a second
 * page by itself, so first pages are counted apart from later ones.
 */
#include "social/ui/KTPlacePickerViewController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/foundation/Locale.h"
#include "social/GraphTestSupport.h"
#include "social/session/KTSessionUtility.h"

namespace kt_place_picker_view_controller_test_cpp {

using knot_test::GraphReply;
using platform::Ref;

namespace {

// Counts calls and does not act on them. Errors are copied, so their codes can be checked after
// the callback has returned.
struct Watcher : KTPlacePickerDelegate {
    int selectionChanges = 0, dataChanges = 0;
    std::vector<platform::Error> errors;
    void placePickerViewControllerSelectionDidChange(KTPlacePickerViewController*) override { ++selectionChanges; }
    void placePickerViewControllerDataDidChange(KTPlacePickerViewController*) override { ++dataChanges; }
    void placePickerViewControllerHandleError(KTPlacePickerViewController*, const platform::Error& e) override {
        errors.push_back(e);
    }
};

class KTPlacePickerTest : public social_test::GraphTest {
protected:
    // The base fixture comes first because the session and the scripted server used below are its
    // own.
    void SetUp() override {
        GraphTest::SetUp();
        // Subtitles group digits by the preferred language, so it is pinned: 12345 reads "12,345"
        // here whatever the machine is set to.
        platform::Locale::setPreferredLanguages({"en"});
        session = openSession("token-for-places");
        KTSession::setActiveSession(session.get());
        // The handler records under the mutex, and whoever reads `searches` must hold the same
        // mutex.
        graph.onRequest("GET", "/v2.0/search", [this](const knot_test::GraphReceived& r) {
            std::lock_guard<std::mutex> lock(mutex);
            searches.push_back(r);
            // `after` appears only in the link to the next page. That page is empty and has no
            // paging entry, so the fetching ends there.
            if (r.query.count("after")) return GraphReply::json(R"({"data":[]})");
            const std::string q = r.query.count("q") ? r.query.at("q") : "";
            // The three places differ on purpose. Pictures come both as an object with data.url
            // and as a plain string, the library has no visitor count and the park has no
            // category. The search text is worked into the first name, so "tea" gives "Café tea"
            // and a row shows which search filled it.
            return GraphReply::json(
                R"({"data":[)"
                R"({"id":"p1","name":")" +
                (q.empty() ? std::string("Harbour Café") : "Café " + q) +
                R"(","category":"coffee shop","were_here_count":12345,"picture":{"data":{"url":"https://)" +
                graph.host() +
                R"(/pics/p1.png"}}},)"
                R"({"id":"p2","name":"Old Town Library","category":"library","picture":"https://)" +
                graph.host() +
                R"(/pics/p2.png"},)"
                R"({"id":"p3","name":"Riverside Park","were_here_count":7,"picture":{"data":{"url":"https://)" +
                graph.host() +
                R"(/pics/p3.png"}}})"
                R"(],"paging":{"next":"https://)" +
                graph.host() + R"(/v2.0/search?after=2&q=)" + q + R"("}})");
        });
        // A different colour for each place makes a picture in the wrong row visible in the image
        // comparison.
        graph.on("GET", "/pics/p1\\.png", GraphReply::text(screens_test::pngOfColour(150, 90, 40), "image/png"));
        graph.on("GET", "/pics/p2\\.png", GraphReply::text(screens_test::pngOfColour(70, 70, 160), "image/png"));
        graph.on("GET", "/pics/p3\\.png", GraphReply::text(screens_test::pngOfColour(50, 150, 60), "image/png"));
    }
    void TearDown() override {
        // The language setting reaches beyond this fixture and one test switches it to German, so
        // it is put back after each test.
        platform::Locale::resetPreferredLanguages();
        GraphTest::TearDown();
    }
    // Neither presented nor loaded yet, so a test can still change the radius, the limit or the
    // search text before the first request is built.
    Ref<KTPlacePickerViewController> picker() {
        auto p = platform::make<KTPlacePickerViewController>([](KTPlacePickerViewController& c) { return c.init(); });
        p->setDelegate(&watcher);
        p->setLocationCoordinate({59.3293, 18.0686});
        return p;
    }
    // Leaves out requests for further pages, which a short table makes without being asked and
    // which would upset the counts. Returns a copy, so the caller can read it without the lock. Do
    // not call it with `mutex` held: the mutex is not recursive.
    std::vector<knot_test::GraphReceived> firstPages() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<knot_test::GraphReceived> out;
        for (const auto& s : searches)
            if (!s.query.count("after")) out.push_back(s);
        return out;
    }
    // Three things must hold together: there are rows, no search is in flight and no picture is
    // still loading. Rows alone would let a test look at the table before the pictures are in.
    // False means the wait ran out.
    static bool shown(KTPlacePickerViewController* p) {
        return screens_test::runUntil([p] {
            return p->dataSource()->hasGraphObjects() && !p->loader()->connection() &&
                   p->dataSource()->pendingURLConnectionCount() == 0;
        });
    }

    // Keeps the session alive for the whole test, and is also where the usage events are read
    // from.
    Ref<KTSession> session;
    // Shared by the pickers a test makes, so its counts add up over them.
    Watcher watcher;
    std::mutex mutex;
    std::vector<knot_test::GraphReceived> searches;
};

TEST_F(KTPlacePickerTest, SearchesAroundTheCoordinateWithItsParameters) {
    screens_test::Stage stage;
    auto p = picker();
    // The defaults are read before the setters below change them.
    EXPECT_EQ(p->radiusInMeters(), 1000);
    EXPECT_EQ(p->resultsLimit(), 100);
    ASSERT_NE(p->dataSource()->defaultPicture(), nullptr) << "the generic place";
    EXPECT_EQ(p->dataSource()->defaultPicture()->size(), (platform::Size{50, 50}));
    p->setRadiusInMeters(250);
    p->setResultsLimit(20);
    p->setFieldsForRequest({"phone"});
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(shown(p.get()));
    auto got = firstPages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query.at("type"), "place");
    // Coordinates are written with six decimals, latitude first: 59.3293 becomes 59.329300.
    EXPECT_EQ(got[0].query.at("center"), "59.329300,18.068600");
    EXPECT_EQ(got[0].query.at("distance"), "250");
    EXPECT_EQ(got[0].query.at("limit"), "20");
    EXPECT_EQ(got[0].query.count("q"), 0u) << "no search text, no q";
    // The extra field "phone" joins the ones the picker asks for anyway, and the list is in
    // alphabetical order.
    EXPECT_EQ(got[0].query.at("fields"), "category,id,location,name,phone,picture,were_here_count");
    EXPECT_EQ(got[0].query.at("access_token"), "token-for-places");
    // One section in the service's order, without headers or index.
    EXPECT_EQ(p->dataSource()->indexKeys(), std::vector<std::string>{""});
    EXPECT_EQ(p->dataSource()->titleForHeader(p->tableView(), 0), std::nullopt);
    EXPECT_TRUE(p->dataSource()->sectionIndexTitles(p->tableView()).empty());
    // Row 1 is the second place of the reply, so the service's order is kept.
    EXPECT_EQ(KTStringField(p->dataSource()->itemAtIndexPath({0, 1}), "id"), "p2");
}

// Calls the subtitle method directly, so nothing has to be presented or loaded.
TEST_F(KTPlacePickerTest, TheSubtitleHasTheCategoryAndTheVisitors) {
    auto p = picker();
    struct Case {
        const char* json;
        const char* subtitle;
    };
    // The bullet appears only between two parts that both exist. Each word gets a capital and the
    // rest goes to lower case, so "LOCAL business" becomes "Local Business". A value of the wrong
    // type counts as missing: the last case has both keys but yields an empty subtitle.
    const Case cases[] = {
        {R"({"id":"1","category":"coffee shop","were_here_count":12345})", "Coffee Shop \u2022 12,345 were here"},
        {R"({"id":"1","category":"coffee shop"})", "Coffee Shop"},
        {R"({"id":"1","category":"LOCAL business"})", "Local Business"},
        {R"({"id":"1","were_here_count":7})", "7 were here"},
        {R"({"id":"1"})", ""},
        {R"({"id":"1","category":["not","text"],"were_here_count":"many"})", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p->graphObjectTableDataSourceSubtitleOfItem(nullptr, screens_test::object(c.json).get()), c.subtitle)
            << c.json;
    // The picker was made under English, so the language is looked up when the subtitle is built.
    // Only the digit grouping follows it; the words stay English.
    platform::Locale::setPreferredLanguages({"de"});
    EXPECT_EQ(p->graphObjectTableDataSourceSubtitleOfItem(
                  nullptr, screens_test::object(R"({"id":"1","were_here_count":12345})").get()),
              "12.345 were here");
}

TEST_F(KTPlacePickerTest, TypingSearchesAtOnceAndThenAtMostOncePerTick) {
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    // The run loop does not turn between these five calls. The first load goes out with "b" and
    // starts the timer, and the other four only leave a newer text for the tick to pick up.
    for (const char* text : {"b", "ba", "bak", "bake", "baker"}) {
        p->setSearchText(std::string(text));
        p->loadData();
    }
    ASSERT_NE(p->searchTextChangedTimer(), nullptr);
    // Five loads become two requests; "ba", "bak" and "bake" are never sent.
    ASSERT_TRUE(screens_test::runUntil([&] { return firstPages().size() == 2; }));
    auto got = firstPages();
    EXPECT_EQ(got[0].query.at("q"), "b") << "the first keystroke searches at once";
    EXPECT_EQ(got[1].query.at("q"), "baker") << "the tick searches the latest text";
    // A tick without a change stops the throttle; the next call searches at once.
    ASSERT_TRUE(screens_test::runUntil([&] { return p->searchTextChangedTimer() == nullptr; }));
    EXPECT_EQ(firstPages().size(), 2u);
    // Empty text is the same as none: the request goes out without `q`. With the timer gone, it
    // does not have to wait for a tick.
    p->setSearchText(std::string(""));
    p->loadData();
    ASSERT_TRUE(screens_test::runUntil([&] { return firstPages().size() == 3; }));
    EXPECT_EQ(firstPages()[2].query.count("q"), 0u);
}

TEST_F(KTPlacePickerTest, OnePlaceAtATimeAndTheUsageEvent) {
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(shown(p.get()));
    // Converts the centre of the row to window coordinates and touches the window there, so the
    // tap takes the ordinary path through hit testing. The row must therefore be visible.
    auto tap = [&](int row) {
        const platform::Point at =
            p->tableView()->convertPointToView(p->tableView()->rectForRow({0, row}).center(), nullptr);
        stage.window->beginTouch(3, at);
        stage.window->endTouch(3, at);
    };
    // The second tap replaces the first choice: one item is left, p3, and row 0 loses its mark.
    tap(0);
    tap(2);
    ASSERT_NE(p->selection(), nullptr);
    EXPECT_EQ(KTStringField(p->selection(), "id"), "p3");
    EXPECT_EQ(p->selectionManager()->selection().size(), 1u);
    EXPECT_EQ(p->tableView()->cellForRow({0, 0})->accessory(), platform::TableViewCell::Accessory::None);
    // One notice per tap. Dropping p1 in favour of p3 must not add a third.
    ASSERT_TRUE(screens_test::runUntil([&] { return watcher.selectionChanges == 2; }));
    // The usage event is recorded when the picker ends, and it is read as the newest one the
    // session holds.
    p->doneButton()->trigger();
    const platform::Value& usage = session->appEventsState()->accumulatedEvents().back()["event"];
    EXPECT_EQ(usage["_eventName"].stringValue(), "kt_place_picker_usage");
    EXPECT_EQ(usage["kt_dialog_outcome"].stringValue(), "Completed");
    EXPECT_EQ(usage["num_places_picked"].integerValue(-1), 1);

    // A second picker, closed without loading or choosing, has to report its own outcome. The
    // events add up in the shared session, so back() is the cancelled one.
    auto none = picker();
    none->presentModallyFromViewController(stage.root.get(), false, nullptr);
    none->cancelButton()->trigger();
    const platform::Value& cancelled = session->appEventsState()->accumulatedEvents().back()["event"];
    EXPECT_EQ(cancelled["kt_dialog_outcome"].stringValue(), "Cancelled");
    // The fallback of -1 keeps a missing entry from passing as a count of zero.
    EXPECT_EQ(cancelled["num_places_picked"].integerValue(-1), 0);
}

TEST_F(KTPlacePickerTest, ScrollingToTheEndFetchesTheNextPage) {
    // The window's size matters: it has to be tall enough for three rows and the loading row, so
    // that the next page is requested without any scrolling.
    screens_test::Stage stage({{0, 0}, {320, 480}});
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(shown(p.get()));
    // The three rows and the loading row fit: the loading row was shown, and
    // asked for the next page, which is empty.
    ASSERT_TRUE(screens_test::runUntil([&] { return !p->dataSource()->expectingMoreGraphObjects(); }));
    // Reads `searches` directly because the second page is wanted here, which firstPages() leaves
    // out.
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly two: the empty second page ends the fetching and does not prompt a third request.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[1].query.at("after"), "2");
}

TEST_F(KTPlacePickerTest, ErrorsGoToTheDelegateAndTheResultsStay) {
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(shown(p.get()));
    // While the throttle's timer runs, a new search waits for its tick. Once it is gone, the load
    // below goes out at once.
    ASSERT_TRUE(screens_test::runUntil([&] { return p->searchTextChangedTimer() == nullptr; }));
    // Replaces the fixture's handler. `data` is an object where a list is expected, so the reply
    // is sound JSON but breaks the protocol. Searches from here on are not recorded.
    graph.onRequest("GET", "/v2.0/search",
                    [](const knot_test::GraphReceived&) { return GraphReply::json(R"({"data":{"id":"p9"}})"); });
    p->setSearchText(std::string("tea"));
    p->loadData();
    // Waits for the error and for the end of the request, so the row count below is the settled
    // one.
    ASSERT_TRUE(screens_test::runUntil([&] { return !watcher.errors.empty() && !p->loader()->connection(); }));
    EXPECT_EQ(watcher.errors[0].code(), KTErrorProtocolMismatch);
    // The three rows of the first search are still there; a failed search does not empty the
    // table.
    EXPECT_EQ(p->tableView()->numberOfRows(0), 3);
}

TEST_F(KTPlacePickerTest, ADescriptorWarmsTheCacheAndThePickerRefreshesAtOnce) {
    screens_test::Stage stage;
    // The factory returns a plain pointer, and keep() turns it into a Ref that lasts until the end
    // of the test. A radius and a limit of 0 ask for the defaults, as the two checks below show.
    Ref<KTPlacePickerCacheDescriptor> descriptor = screens_test::keep([] {
        return KTPlacePickerViewController::cacheDescriptorWithLocationCoordinate({59.3293, 18.0686}, 0, "bread", 0,
                                                                                  {});
    });
    EXPECT_EQ(descriptor->radiusInMeters(), 1000);
    EXPECT_EQ(descriptor->resultsLimit(), 100);
    descriptor->prefetchAndCacheForSession(session.get());
    // Only the first page: nothing asks for more, and the prefetch ends.
    ASSERT_TRUE(screens_test::runUntil([&] { return !descriptor->isPrefetching(); }));
    EXPECT_TRUE(descriptor->hasCompletedFetch());
    // The test's own Ref is the only one left, so nothing that took part in the prefetch still
    // holds the descriptor.
    EXPECT_EQ(descriptor->retainCount(), 1u);
    auto got = firstPages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query.at("q"), "bread");
    EXPECT_EQ(got[0].query.at("distance"), "1000");
    EXPECT_EQ(got[0].query.at("limit"), "100");

    // The picker shows the cached page, then asks the network again at once.
    auto p = picker();
    // Copies the search from the descriptor before loading. The request must be the same as the
    // prefetched one, or the cache would not answer it.
    p->configureUsingCachedDescriptor(descriptor.get());
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    // Rows have arrived while the server has still seen only the prefetch. The second request
    // follows by itself, without another loadData.
    ASSERT_TRUE(screens_test::runUntil([&] { return watcher.dataChanges >= 1; }));
    EXPECT_EQ(firstPages().size(), 1u) << "the first page came from the cache";
    EXPECT_TRUE(p->loader()->isResultFromCache());
    ASSERT_TRUE(screens_test::runUntil([&] { return firstPages().size() == 2; }));
    EXPECT_EQ(firstPages()[1].query.at("q"), "bread");
}

TEST_F(KTPlacePickerTest, ConfiguredFromADescriptorOnlyOfItsOwnKind) {
    auto p = picker();
    KTPlacePickerCacheDescriptor* descriptor =
        KTPlacePickerViewController::cacheDescriptorWithLocationCoordinate({1.5, 2.5}, 300, "tea", 7, {"phone"});
    // All five values are taken over from the descriptor, including the coordinate, which picker()
    // had already set.
    p->configureUsingCachedDescriptor(descriptor);
    EXPECT_EQ(p->locationCoordinate(), (KTLocationCoordinate2D{1.5, 2.5}));
    EXPECT_EQ(p->radiusInMeters(), 300);
    EXPECT_EQ(p->resultsLimit(), 7);
    EXPECT_EQ(p->searchText(), "tea");
    EXPECT_EQ(p->fieldsForRequest(), std::set<std::string>{"phone"});
    // A descriptor of the base kind is refused with an exception and not ignored. ADD_FAILURE is
    // reached only if nothing was thrown.
    auto other = platform::make<KTCacheDescriptor>();
    try {
        p->configureUsingCachedDescriptor(other.get());
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), KTInvalidOperationException());
        EXPECT_EQ(e.reason(),
                  "KTPlacePickerViewController: An attempt was made to configure an instance with a cache descriptor "
                  "object that was not created by the KTPlacePickerViewController class");
    }
}

TEST_F(KTPlacePickerTest, LooksLikeSearchResultsWithPicturesAndSubtitles) {
    for (const auto& profile : screens_test::kProfiles) {
        SCOPED_TRACE(profile.name);
        ui_test::ProfileScope scope(profile.name);
        screens_test::Stage stage({{0, 0}, profile.screen});
        auto p = picker();
        p->setTitle("Nearby");
        // The search text shows up in the first row, which then reads "Café tea".
        p->setSearchText(std::string("tea"));
        p->presentModallyFromViewController(stage.root.get(), false, nullptr);
        p->loadData();
        ASSERT_TRUE(shown(p.get()));
        // The loading row goes once the empty second page is in. Without this wait the comparison
        // could catch the table with or without it.
        ASSERT_TRUE(screens_test::runUntil([&] { return !p->dataSource()->expectingMoreGraphObjects(); }));
        // Selects the library, the second place, through the selection manager and without a
        // touch.
        p->selectionManager()->selectItems({p->dataSource()->data()->at(1)}, p->tableView());
        EXPECT_TRUE(screens_test::viewMatches(p->view(), "social_place_picker", profile.name));
    }
}

}  // namespace

}  // namespace kt_place_picker_view_controller_test_cpp
