/*
 * Runs a KTGraphObjectPagingLoader against the test Graph server and checks how it walks a paged
 * friend list, when it stops and what it leaves in the data source. A test registers replies on
 * graph, builds a loader over the fixture's data source and starts it, then pumps with runUntil
 * until the delegate's log reaches the state it waits for. The results are read from three places:
 * the log for the order of callbacks, the data source for the rows, and the server's record for
 * the requests that went out. The immediate mode follows links once a table is set, the viewless
 * one without a table, and the as-needed one when the loading row shows. The fixture's source, log
 * and server record outlive a single load, so tests that load repeatedly clear the first two and
 * compare request counts before and after.
 */
#include "social/ui/KTGraphObjectPagingLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "social/GraphTestSupport.h"
#include "social/network/KTErrorUtility.h"

namespace kt_graph_object_paging_loader_test_cpp {

using knot_test::GraphReply;
using platform::Ref;

namespace {

// Turns the delegate callbacks into short strings, so that one vector comparison checks both which
// callbacks came and in what order. A normal one-page load of two friends gives "will load",
// "loaded 2", "finished".
struct Events : KTGraphObjectPagingLoaderDelegate {
    std::vector<std::string> log;
    std::vector<std::string> urls;
    std::vector<platform::Error> errors;
    void pagingLoaderWillLoadURL(KTGraphObjectPagingLoader*, const std::string& url) override {
        log.push_back("will load");
        // Pushed together with the "will load" entry, so urls[n] is the address behind the n-th
        // "will load" in the log.
        urls.push_back(url);
    }
    void pagingLoaderDidLoadData(KTGraphObjectPagingLoader*, KTGraphObject* page) override {
        // Counts the entries of the page as received, before the data source drops or merges any,
        // so this number can be larger than the number of rows a page adds.
        log.push_back("loaded " + std::to_string(page->objectForKey("data").graphArray()->count()));
    }
    void pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader*) override { log.push_back("finished"); }
    void pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error& error) override {
        log.push_back("error " + std::to_string(error.code()));
        // Kept whole besides the code in the log, so that a test can look at the domain and
        // details after the load is over.
        errors.push_back(error);
    }
    void pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) override { log.push_back("cancelled"); }
    // An error does not count as the end, because the loader reports "finished" after it; waiting
    // for the error alone would miss that last callback. The empty check has to come first, since
    // back() on an empty vector is undefined.
    bool ended() const { return !log.empty() && (log.back() == "finished" || log.back() == "cancelled"); }
};

// `count` people named "<prefix>00".."<prefix>NN", ids "<prefix>-<n>".
std::string people(const std::string& prefix, int count, int first = 0) {
    // The first argument shifts the range and count stays a length: people("A", 3, 1) gives A01,
    // A02 and A03 with ids A-01 to A-03. Two pages overlap when their ranges do, because the id
    // depends on nothing but prefix and number.
    std::string out;
    for (int i = first; i < first + count; ++i) {
        // The padding makes text order equal number order up to 99, which the expected name lists
        // rely on as the data source sorts by name.
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        // The literal is wrapped in std::string because the conditional yields a const char
        // pointer, and two of those cannot be added.
        out += (out.empty() ? "" : ",") + std::string(R"({"id":")") + prefix + "-" + n + R"(","name":")" + prefix + n +
               R"("})";
    }
    return out;
}

// `count` people named "<prefix>00".."<prefix>NN" whose ids are JSON
// numbers, <first>..; `asText` writes the ids from that one on as text.
std::string numbered(const std::string& prefix, int count, int first = 0, int asText = 1000) {
    std::string out;
    for (int i = first; i < first + count; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        // The id is not padded as the name is, since a JSON number may not begin with a zero. With
        // first 1 and asText 2, three people get the ids 1, "2" and "3". The default of 1000
        // leaves the ids of the small pages here as numbers.
        const std::string id = i >= asText ? "\"" + std::to_string(i) + "\"" : std::to_string(i);
        out += (out.empty() ? "" : ",") + std::string(R"({"id":)") + id + R"(,"name":")" + prefix + n + R"("})";
    }
    return out;
}

// `count` people named "<prefix>00".."<prefix>NN" without ids.
std::string withoutIDs(const std::string& prefix, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (out.empty() ? "" : ",") + std::string(R"({"name":")") + prefix + (i < 10 ? "0" : "") +
               std::to_string(i) + R"("})";
    return out;
}

// Holds one session, one data source and one event log per test, with helpers that build replies,
// loaders and tables around them. A loader from here reports to events and fills source, so two
// loads in a test add to the same state unless it is cleared in between.
class KTGraphObjectPagingLoaderTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        session = openSession("token-for-lists");
        source = platform::make<KTGraphObjectTableDataSource>([](KTGraphObjectTableDataSource& s) { return s.init(); });
        // Grouping and sorting by the same field makes the sections follow the initials and the
        // rows follow the names, so the expected order does not depend on the order in which pages
        // arrive.
        source->setGroupByField("name");
        source->setSortingBySingleField("name", true);
    }
    // Wraps the objects in the shape of a Graph reply. The next argument is a path with an
    // optional query, to which the test server's host is added, so that following the link leads
    // back to that server. An empty next leaves out the paging object altogether, which marks a
    // last page; empty objects give an empty data array.
    std::string page(const std::string& objects, const std::string& next = "") {
        return R"({"data":[)" + objects + "]" +
               (next.empty() ? "" : R"(,"paging":{"next":"https://)" + graph.host() + next + R"("})") + "}";
    }
    // The loader comes back wired to the source, session and event log but without a table and not
    // started. Tests of the immediate mode must still call setTableView, or the load stops after
    // its first page.
    Ref<KTGraphObjectPagingLoader> loader(KTGraphObjectPagingMode mode) {
        auto l = platform::make<KTGraphObjectPagingLoader>(
            [&](KTGraphObjectPagingLoader& p) { return p.initWithDataSource(source.get(), mode); });
        l->setSession(session.get());
        l->setDelegate(&events);
        return l;
    }
    Ref<KTRequest> friends() {
        return request(std::string("me/friends"), {{"fields", "id,name"}}, std::nullopt, session.get());
    }
    // Reads the rows section by section through the index, in the order a table shows them. The
    // value() call needs a text name on each listed item, so the test with a numeric name checks
    // indexKeys instead.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const std::string& key : source->indexKeys())
            for (const auto& item : source->indexMap().at(key))
                out.push_back(KTStringField(item.get(), "name").value());
        return out;
    }
    // The requests for the list and its pages (the client sends others of
    // its own, such as its activation report).
    std::size_t listRequests() const {
        // The count covers the whole test and does not start again with a new load. Loops
        // therefore take it before a load and compare the difference.
        std::size_t n = 0;
        for (const auto& got : graph.received())
            if (got.path == "/v2.0/me/friends" || got.path.starts_with("/pages/")) ++n;
        return n;
    }
    // Binds the table to the data source but not to a loader, so tests pass it to setTableView
    // themselves. The height decides how many rows fit, and thereby whether the loading row is on
    // screen at first.
    Ref<platform::TableView> table(double height = 480) {
        auto t = ui_test::makeView<platform::TableView>({{0, 0}, {320, height}});
        source->bindTableView(t.get());
        return t;
    }

    screens_test::Stage stage;
    Ref<KTSession> session;
    Ref<KTGraphObjectTableDataSource> source;
    // Loaders hold the address of this member. Assigning a fresh Events to it clears the log in
    // place and keeps that address valid for a loader that is used again.
    Events events;
};

TEST_F(KTGraphObjectPagingLoaderTest, ImmediateModeFollowsEveryNextLinkUntilAnEmptyPage) {
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 3), "/pages/2?after=x&access_token=t")));
    graph.on("GET", "/pages/2", GraphReply::json(page(people("B", 2), "/pages/3")));
    graph.on("GET", "/pages/3", GraphReply::json(page("")));
    auto t = table();
    auto l = loader(KTGraphObjectPagingModeImmediate);
    l->setTableView(t.get());
    l->startLoadingWithRequest(friends().get(), "KTFriendPicker", false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    // The empty third page is announced with "will load" but has no "loaded 0" entry; the load
    // goes straight to "finished".
    EXPECT_EQ(events.log,
              (std::vector<std::string>{"will load", "loaded 3", "will load", "loaded 2", "will load", "finished"}));
    EXPECT_NE(events.urls[0].find("/me/friends"), std::string::npos);
    EXPECT_EQ(events.urls[1], "https://" + graph.host() + "/pages/2?after=x&access_token=t");
    EXPECT_EQ(names(), (std::vector<std::string>{"A00", "A01", "A02", "B00", "B01"}));
    EXPECT_FALSE(source->expectingMoreGraphObjects());
    EXPECT_EQ(l->nextLink(), std::nullopt);
    EXPECT_EQ(l->connection(), nullptr);
    // One section for A and one for B, so no further section is left for a loading row.
    EXPECT_EQ(t->numberOfSections(), 2);
    // The link went out as it stands, its own query kept.
    std::vector<std::string> targets;
    for (const auto& got : graph.received())
        if (got.path.starts_with("/pages/")) targets.push_back(got.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/pages/2?after=x&access_token=t", "/pages/3"}));
}

TEST_F(KTGraphObjectPagingLoaderTest, APageWithoutANextLinkIsTheLastPage) {
    for (KTGraphObjectPagingMode mode : {KTGraphObjectPagingModeImmediate, KTGraphObjectPagingModeImmediateViewless,
                                         KTGraphObjectPagingModeAsNeeded}) {
        SCOPED_TRACE(mode);
        graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 2))));
        // The source and the log are shared by the three passes. Without clearing them, ended()
        // would be true from the pass before and the rows checked could be old ones.
        source->clearGraphObjects();
        events = Events{};
        auto t = table();
        auto l = loader(mode);
        l->setTableView(t.get());
        const std::size_t before = listRequests();
        l->startLoadingWithRequest(friends().get(), std::nullopt, false);
        ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
        EXPECT_EQ(events.log, (std::vector<std::string>{"will load", "loaded 2", "finished"}));
        EXPECT_EQ(names(), (std::vector<std::string>{"A00", "A01"}));
        EXPECT_FALSE(source->expectingMoreGraphObjects());
        EXPECT_EQ(t->numberOfRows(0), 2) << "no loading row";
        EXPECT_EQ(listRequests() - before, 1u);
    }
}

// Links that go back to a page of the same load end it there, from the
// network and from the cache alike, as does a page that adds nobody new, and a
// friend on two pages is listed once, whether the id is a number or text.
TEST_F(KTGraphObjectPagingLoaderTest, LinksBackToAPageOfTheLoadEndItAndNoRowIsListedTwice) {
    // One chain of pages with the result expected of it: names are the rows in sorted order, and
    // requests is what the network pass may send, the first page included. The pass from the cache
    // must give the same names with no request at all.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pages;  // path, reply
        std::vector<std::string> names;
        std::size_t requests;
    };
    const std::string friendsPath = "/v2.0/me/friends";
    const Case cases[] = {
        {"a page naming itself",
         {{friendsPath, page(people("A", 3), "/pages/2")}, {"/pages/2", page(people("B", 2), "/pages/2")}},
         {"A00", "A01", "A02", "B00", "B01"},
         2},
        {"a page naming an earlier one",
         {{friendsPath, page(people("A", 2), "/pages/2")},
          {"/pages/2", page(people("B", 2), "/pages/3")},
          {"/pages/3", page(people("C", 1), "/pages/2")}},
         {"A00", "A01", "B00", "B01", "C00"},
         3},
        {"pages that overlap",
         {{friendsPath, page(people("A", 3), "/pages/2")},
          {"/pages/2", page(people("A", 3, 1), "/pages/3")},
          {"/pages/3", page(people("A", 2, 2))}},
         {"A00", "A01", "A02", "A03"},
         3},
        // An id is one whether it is written as a number or as text.
        {"pages that overlap, ids as numbers",
         {{friendsPath, page(numbered("A", 3), "/pages/2")},
          {"/pages/2", page(numbered("A", 3, 1, 2), "/pages/3")},
          {"/pages/3", page(numbered("A", 2, 3))}},
         {"A00", "A01", "A02", "A03", "A04"},
         3},
        // Ids beyond 2^63 are told apart by every digit (a real would merge
        // the first two), and one is one whether written as a number or as
        // text.
        {"ids beyond 64 bits",
         {{friendsPath, page(R"({"id":18446744073709551616,"name":"B0"},{"id":18446744073709551617,"name":"B1"},)"
                             R"({"id":-9223372036854775809,"name":"B2"})",
                             "/pages/2")},
          {"/pages/2", page(R"({"id":"18446744073709551616","name":"B0"},{"id":"18446744073709551617","name":"B1"},)"
                            R"({"id":"-9223372036854775809","name":"B2"},{"id":"18446744073709551618","name":"B3"})",
                            "/pages/3")},
          {"/pages/3", page("")}},
         {"B0", "B1", "B2", "B3"},
         3},
        // Rows without ids under ever new cursors: nothing tells a row from
        // one listed before, so a page without a new id is the last.
        {"rows without ids under new links",
         {{friendsPath, page(people("A", 2), "/pages/2?after=1")},
          {"/pages/2", page(withoutIDs("X", 2), "/pages/3?after=2")},
          {"/pages/3", page(withoutIDs("Y", 2), "/pages/4?after=3")},
          {"/pages/4", page(withoutIDs("Z", 2), "/pages/5?after=4")}},
         {"A00", "A01", "X00", "X01"},
         2},
        // A cursor that is new on every page while the rows repeat: the
        // first page that adds nobody ends the load.
        {"rows that repeat under new links",
         {{friendsPath, page(people("A", 2), "/pages/2?after=1")},
          {"/pages/2", page(people("A", 2, 1), "/pages/3?after=2")},
          {"/pages/3", page(people("A", 3), "/pages/4?after=3")},
          {"/pages/4", page(people("A", 3), "/pages/5?after=4")},
          {"/pages/5", page(people("A", 3), "/pages/6?after=5")},
          {"/pages/6", page(people("A", 3), "/pages/7?after=6")}},
         {"A00", "A01", "A02"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering a path again replaces its earlier reply, which lets the cases reuse the same
        // paths. A page left over from a longer case does no harm to a shorter one, as no link
        // there leads to it.
        for (const auto& [path, reply] : c.pages) graph.on("GET", path, GraphReply::json(reply));
        // The network's pages go into the response cache, from which the
        // second load takes every page.
        for (const bool fromCache : {false, true}) {
            SCOPED_TRACE(fromCache ? "from the cache" : "from the network");
            source->clearGraphObjects();
            events = Events{};
            auto l = loader(KTGraphObjectPagingModeImmediateViewless);
            const std::size_t before = listRequests();
            // The cases share one request and one cache name, so the network pass has to come
            // first: it replaces the pages of the preceding case before the cached pass reads
            // them.
            l->startLoadingWithRequest(friends().get(), "KTFriendPicker", fromCache);
            ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
            EXPECT_EQ(events.log.back(), "finished");
            EXPECT_EQ(names(), c.names);
            // Checked besides the names, so that a repeated object held by the source but missing
            // from the index would show up too.
            EXPECT_EQ(source->data()->size(), c.names.size());
            EXPECT_EQ(listRequests() - before, fromCache ? 0u : c.requests);
            EXPECT_EQ(l->isResultFromCache(), fromCache);
        }
    }
}

TEST_F(KTGraphObjectPagingLoaderTest, AServerThatPagesForEverWithoutNewIdsIsLeftAfterOnePage) {
    // Every page a new cursor, and rows without ids or with ids listed
    // already, for as long as it is asked.
    std::atomic<int> served{0};
    // Page n links to page n + 1 with the cursor n, so no link repeats and the loader cannot stop
    // by recognising an address. Three rows have no id and two are A00 and A01 from the first
    // page, so it has to stop because the page holds no new id. The counter is atomic because the
    // handler runs on the server's side while the test waits.
    graph.onRequest("GET", R"(/pages/\d+)", [&](const knot_test::GraphReceived&) {
        const int n = ++served;
        return GraphReply::json(page(withoutIDs("X", 3) + "," + people("A", 2),
                                     "/pages/" + std::to_string(n + 1) + "?after=" + std::to_string(n)));
    });
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 2), "/pages/1")));
    for (KTGraphObjectPagingMode mode : {KTGraphObjectPagingModeImmediate, KTGraphObjectPagingModeImmediateViewless}) {
        SCOPED_TRACE(mode);
        source->clearGraphObjects();
        events = Events{};
        served = 0;
        auto t = table();
        auto l = loader(mode);
        l->setTableView(t.get());
        l->startLoadingWithRequest(friends().get(), std::nullopt, false);
        ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
        EXPECT_EQ(events.log.back(), "finished");
        EXPECT_EQ(served.load(), 1) << "the first page without a new id ends the load";
        // The page that ends the load is still listed: its X rows are added, while A00 and A01 are
        // not doubled.
        EXPECT_EQ(names(), (std::vector<std::string>{"A00", "A01", "X00", "X01", "X02"}));
        EXPECT_FALSE(source->expectingMoreGraphObjects());
    }
    // The server stops before the locals its handlers read go.
    graph.stop();
}

TEST_F(KTGraphObjectPagingLoaderTest, ImmediateModeContinuesAPageThatCameBeforeTheTable) {
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 2), "/pages/2")));
    graph.on("GET", "/pages/2", GraphReply::json(page("")));
    auto l = loader(KTGraphObjectPagingModeImmediate);
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    // Two entries mean "will load" and "loaded 2". Waiting for ended() would not work here, as the
    // load pauses with its next link in hand and reports no end.
    ASSERT_TRUE(screens_test::runUntil([&] { return events.log.size() == 2; }));
    EXPECT_EQ(l->nextLink(), "https://" + graph.host() + "/pages/2");
    EXPECT_EQ(listRequests(), 1u) << "no table, no second page";
    auto t = table();
    // Handing over the table is what resumes the load. The loader takes up the link it kept, so
    // the first page is not requested again and the total comes to two.
    l->setTableView(t.get());
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.log.back(), "finished");
    EXPECT_EQ(listRequests(), 2u);
}

TEST_F(KTGraphObjectPagingLoaderTest, AsNeededModeFollowsWhenTheLoadingRowShows) {
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 30), "/pages/2")));
    graph.on("GET", "/pages/2", GraphReply::json(page(people("B", 2))));
    auto t = table(200);
    stage.window->addSubview(t.get());
    auto l = loader(KTGraphObjectPagingModeAsNeeded);
    // In this mode the loader makes itself the source's dataNeededDelegate when it is created,
    // which is how the display of the loading row reaches it.
    EXPECT_EQ(source->dataNeededDelegate(), l.get());
    l->setTableView(t.get());
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.log.size() == 2; }));
    t->layoutIfNeeded();
    EXPECT_EQ(listRequests(), 1u) << "the end of the list is not on screen";
    // Scrolling to the end shows the loading row, which asks for the next page.
    t->setContentOffset({0, t->contentSize().height - 200});
    // The offset is the content height less the table height of 200, which puts the last row at
    // the lower edge. The layout pass then brings up the loading row, and with it the request for
    // page two.
    t->layoutIfNeeded();
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    // Entries 0 and 1 belong to the first page and entry 2 is the second "will load", so index 3
    // is the result of the page that scrolling asked for.
    EXPECT_EQ(events.log[3], "loaded 2");
    EXPECT_EQ(names().size(), 32u);
    // The window belongs to the fixture and outlives this local table, so the table is taken out
    // before the test ends.
    t->removeFromSuperview();
}

TEST_F(KTGraphObjectPagingLoaderTest, ServerErrorsAndMalformedPagesAreReportedAndKeepTheList) {
    struct Case {
        const char* name;
        GraphReply reply;
        std::int64_t code;
    };
    const Case cases[] = {
        {"server error", GraphReply::error(500, 2, "Service temporarily unavailable"), KTErrorHTTPErrorCode},
        {"an array", GraphReply::json("[1,2,3]"), KTErrorProtocolMismatch},
        {"data not an array", GraphReply::json(R"({"data":"nothing"})"), KTErrorProtocolMismatch},
        {"no data", GraphReply::json(R"({"paging":{"next":"x"}})"), KTErrorProtocolMismatch},
        {"not JSON", GraphReply::text("<html>busy</html>", "text/html"), KTErrorProtocolMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 2), "/pages/2")));
        // The bad reply is placed on the second page so that there are already two rows to keep. A
        // failure there ends the load with the error followed by "finished", and the source stops
        // expecting more.
        graph.on("GET", "/pages/2", c.reply);
        source->clearGraphObjects();
        events = Events{};
        auto l = loader(KTGraphObjectPagingModeImmediateViewless);
        l->startLoadingWithRequest(friends().get(), std::nullopt, false);
        ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
        EXPECT_EQ(events.log, (std::vector<std::string>{"will load", "loaded 2", "will load",
                                                        "error " + std::to_string(c.code), "finished"}));
        EXPECT_EQ(names(), (std::vector<std::string>{"A00", "A01"}));
        EXPECT_FALSE(source->expectingMoreGraphObjects());
        if (c.code == KTErrorProtocolMismatch) {
            EXPECT_EQ(events.errors[0].domain(), kKTSDKPrefix);
            EXPECT_FALSE(events.errors[0].detail(KTErrorParsedJSONResponseKey).isNull());
            EXPECT_EQ(events.errors[0].object(KTErrorSessionKey), session.get()) << "the session it belongs to";
        }
    }
}

TEST_F(KTGraphObjectPagingLoaderTest, EntriesAndLinksOfTheWrongShapeArePassedOver) {
    // Of six entries the first four are not objects. The fifth groups under A by its name, and the
    // sixth is an object whose name is a number, so it is listed without an initial.
    graph.on("GET", "/v2.0/me/friends",
             GraphReply::json(R"({"data":[1,"two",null,[3],{"id":"1","name":"Ann"},{"id":"2","name":42}],)"
                              R"("paging":{"next":5}})"));
    auto t = table();
    auto l = loader(KTGraphObjectPagingModeImmediate);
    l->setTableView(t.get());
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.log[1], "loaded 6") << "the page as it came";
    EXPECT_EQ(listRequests(), 1u);
    EXPECT_EQ(source->data()->size(), 2u) << "only the objects are listed";
    EXPECT_EQ(source->indexKeys(), (std::vector<std::string>{"", "A"})) << "a name that is no text groups under \"\"";
    EXPECT_EQ(l->nextLink(), std::nullopt) << "a next link that is no text is none";
    t->layoutIfNeeded();
    // Section 0 is the one with the empty key, so this asks for the cell of the object whose name
    // is a number and checks that such a row can still be drawn.
    EXPECT_NE(t->cellForRow({0, 0}), nullptr);
}

TEST_F(KTGraphObjectPagingLoaderTest, AFailedRefreshLeavesTheListThatWasShown) {
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 3))));
    auto t = table();
    auto l = loader(KTGraphObjectPagingModeImmediate);
    l->setTableView(t.get());
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    graph.on("GET", "/v2.0/me/friends", GraphReply::error(500, 2, "down"));
    // The log is not cleared, so the entries of the first load come before those of this one. That
    // is why the checks below count from the end of the log.
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.log.back(), "finished");
    // The 500 reply shows up as code 5, the number that the test of server errors writes as
    // KTErrorHTTPErrorCode.
    EXPECT_EQ(events.log[events.log.size() - 2], "error 5");
    EXPECT_EQ(names(), (std::vector<std::string>{"A00", "A01", "A02"}));
    EXPECT_EQ(t->numberOfRows(0), 3) << "the rows stay on screen, without the loading row";
}

TEST_F(KTGraphObjectPagingLoaderTest, ACancelledLoadIsReportedOnlyAsCancelled) {
    graph.onRequest("GET", "/v2.0/me/friends", [this](const knot_test::GraphReceived&) {
        // Holds the reply back on the server, so the request is certain to be unanswered when
        // cancel is called.
        gate.wait();
        return GraphReply::json(R"({"data":[]})");
    });
    auto l = loader(KTGraphObjectPagingModeImmediateViewless);
    // Put in without a load, so that there is a shown list that the cancelled load could disturb.
    source->appendGraphObjects(screens_test::objects({R"({"id":"1","name":"Kept"})"}));
    source->update();
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    // The cancel has to wait until the server has received the request; otherwise it could come
    // before anything was sent.
    ASSERT_TRUE(screens_test::runUntil([&] { return listRequests() == 1; }));
    l->cancel();
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    // Opened after the cancellation was reported, so the reply cannot win the race against it, and
    // the handler is still released before the server is torn down.
    gate.open();
    EXPECT_EQ(events.log, (std::vector<std::string>{"will load", "cancelled"}));
    EXPECT_EQ(source->indexKeys(), std::vector<std::string>{"K"}) << "what was shown stays";
}

TEST_F(KTGraphObjectPagingLoaderTest, AppendingKeepsTheRowsTheUserLooksAtInPlace) {
    // The second page sorts before what is on screen: rows are added above.
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("M", 20), "/pages/2")));
    graph.on("GET", "/pages/2", GraphReply::json(page(people("C", 5))));
    auto t = table(200);
    stage.window->addSubview(t.get());
    auto l = loader(KTGraphObjectPagingModeAsNeeded);
    l->setTableView(t.get());
    l->startLoadingWithRequest(friends().get(), std::nullopt, false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.log.size() == 2; }));
    // Moves off the top so that there is content above the visible rows. The table shows 200
    // points, from 300 to 500.
    t->setContentOffset({0, 300});
    t->layoutIfNeeded();
    auto visible = t->indexPathsForVisibleRows();
    ASSERT_GE(visible.size(), 2u);
    // The item is held rather than its index path, because the path changes once the second page
    // is sorted in and the item is what can be looked up again.
    Ref<KTGraphObject> anchor(source->itemAtIndexPath(visible[1]));
    // The distance of the row from the top of the visible area. With a row at 320 and an offset of
    // 300 it is 20; if 240 points are added above, the row moves to 560 and the offset must become
    // 540 to keep it at 20.
    const double onScreen = t->rectForRow(visible[1]).minY() - t->contentOffset().y;
    // Asks for the next page directly, without scrolling to the loading row, since that would move
    // the rows being measured.
    l->followNextLink();
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    auto moved = source->indexPathForItem(anchor.get());
    ASSERT_TRUE(moved);
    // The M rows were section 0 and the new C section sorts before them, so the section number
    // grows by one while the row within it stays the same.
    EXPECT_EQ(*moved, (platform::IndexPath{visible[1].section + 1, visible[1].row})) << "a section came above";
    EXPECT_EQ(t->rectForRow(*moved).minY() - t->contentOffset().y, onScreen);
    t->removeFromSuperview();
}

TEST_F(KTGraphObjectPagingLoaderTest, ACachedListComesBackWithoutTheNetwork) {
    graph.on("GET", "/v2.0/me/friends", GraphReply::json(page(people("A", 2), "/pages/2")));
    graph.on("GET", "/pages/2", GraphReply::json(page("")));
    auto l = loader(KTGraphObjectPagingModeImmediateViewless);
    // The last argument being false skips reading the cache but not filling it: the pages fetched
    // here are what the second load finds under the same name.
    l->startLoadingWithRequest(friends().get(), "KTFriendPicker", false);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    EXPECT_FALSE(l->isResultFromCache());
    const std::size_t sent = listRequests();
    events = Events{};
    l->startLoadingWithRequest(friends().get(), "KTFriendPicker", true);
    ASSERT_TRUE(screens_test::runUntil([&] { return events.ended(); }));
    // The answer is about the latest load, as the same loader gave false after the first one.
    EXPECT_TRUE(l->isResultFromCache());
    EXPECT_EQ(listRequests(), sent) << "both pages from the cache";
    EXPECT_EQ(names(), (std::vector<std::string>{"A00", "A01"}));
}

}  // namespace

}  // namespace kt_graph_object_paging_loader_test_cpp
