/*
 * Drives the friend picker against a test graph server, from the first request to the choice the
 * user confirms. The fixture serves eight friends in two pages, followed by an empty one, and
 * hands out pickers that report to a shared Watcher. A typical test puts the picker on a Stage,
 * calls loadData(), waits in loaded() for pages and pictures, then reads the sections, the table
 * or what the Watcher recorded. Some tests replace the friends route with their own handler first.
 * Others fill the cache through a descriptor and count requests to tell the cache from the
 * network.
 */
#include "social/ui/KTFriendPickerViewController.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/foundation/Locale.h"
#include "social/GraphTestSupport.h"
#include "social/session/KTSessionUtility.h"
#include "social/ui/KTFriendPickerCacheDescriptor.h"
#include "social/ui/KTGraphObjectTableCell.h"
#include "social/ui/KTGraphObjectTableDataSource.h"
#include "social/ui/KTPlacePickerViewController.h"
#include "support/platform/Autoreleased.h"

namespace kt_friend_picker_view_controller_test_cpp {

using knot_test::GraphReply;
using platform::Ref;

namespace {

// Records what the picker tells its delegate, and filters by id. With `excluded` empty every
// friend with an id is listed. Only Done is noted in `buttons`; a cancel is judged by the usage
// event instead.
struct Watcher : KTFriendPickerDelegate {
    int selectionChanges = 0, dataChanges = 0;
    std::vector<platform::Error> errors;
    std::vector<std::string> excluded;
    std::vector<std::string> buttons;
    void friendPickerViewControllerSelectionDidChange(KTFriendPickerViewController*) override { ++selectionChanges; }
    std::optional<bool> friendPickerViewControllerShouldIncludeUser(KTFriendPickerViewController*,
                                                                    KTGraphObject* user) override {
        const auto id = KTStringField(user, "id").value_or("");
        return std::find(excluded.begin(), excluded.end(), id) == excluded.end();
    }
    void friendPickerViewControllerDataDidChange(KTFriendPickerViewController*) override { ++dataChanges; }
    void friendPickerViewControllerHandleError(KTFriendPickerViewController*, const platform::Error& e) override {
        errors.push_back(e);
    }
    void kithViewControllerDoneWasPressed(KTViewController*) override { buttons.push_back("done"); }
};

// Friends with first, middle and last names; pictures at /pics/<id>.png.
const char* const kFriends[][4] = {
    {"1", "Émile", "", "Zola"},  {"2", "Ann", "Marie", "Lee"},  {"3", "Bob", "", "Émond"},
    {"4", "Zoë", "", "Adams"},   {"5", "Юрий", "", "Гагарин"},  {"6", "eve", "", "Brown"},
    {"7", "Øyvind", "", "Berg"}, {"8", "Carl", "", "Ångström"},
};

// `i` is an index into kFriends, not an id: friendJSON(1, ...) is Ann, whose id is "2". The text
// is left open after the last name so that a middle name can follow, and the final piece closes
// the object.
std::string friendJSON(int i, const std::string& host) {
    const auto& f = kFriends[i];
    std::string out = std::string(R"({"id":")") + f[0] + R"(","name":")" + f[1] + " " + f[3] + R"(","first_name":")" +
                      f[1] + R"(","last_name":")" + f[3] + "\"";
    // A friend without a middle name gets no such field at all, rather than an empty one.
    if (*f[2]) out += std::string(R"(,"middle_name":")") + f[2] + "\"";
    out += R"(,"picture":{"data":{"url":"https://)" + host + "/pics/" + f[0] + R"(.png"}}})";
    return out;
}

// Holds the session, the Watcher and the request count that the tests share. A full load through
// the handler below makes three requests.
class KTFriendPickerTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // The sections depend on the preferred language, so it is fixed before a picker is made.
        // TearDown() resets it, as it outlives the fixture.
        platform::Locale::setPreferredLanguages({"en"});
        session = openSession("token-of-the-friend-list");
        // The pickers are given no session of their own; loadData() takes the active one.
        KTSession::setActiveSession(session.get());
        // Two pages of friends, then an empty one.
        std::string first, second;
        // The first five friends go to page one and the other three to page two. `i % 5` is 0 for
        // 0 and 5, the first entry of each page, which therefore gets no comma.
        for (int i = 0; i < 8; ++i)
            (i < 5 ? first : second) += std::string(i % 5 ? "," : "") + friendJSON(i, graph.host());
        graph.on("GET", "/v2.0/me/friends",
                 GraphReply::json(R"({"data":[)" + first + R"(],"paging":{"next":"https://)" + graph.host() +
                                  R"(/v2.0/me/friends?after=p2"}})"));
        // The pages are captured by value because they are locals of SetUp(), while requests
        // arrive later. Without `after` the first page is sent, with "p2" the second, and with any
        // other value an empty list, which ends the paging.
        graph.onRequest("GET", "/v2.0/me/friends", [this, first, second](const knot_test::GraphReceived& r) {
            ++friendRequests;
            if (r.query.count("after") && r.query.at("after") == "p2")
                return GraphReply::json(R"({"data":[)" + second + R"(],"paging":{"next":"https://)" + graph.host() +
                                        R"(/v2.0/me/friends?after=p3"}})");
            if (r.query.count("after")) return GraphReply::json(R"({"data":[]})");
            return GraphReply::json(R"({"data":[)" + first + R"(],"paging":{"next":"https://)" + graph.host() +
                                    R"(/v2.0/me/friends?after=p2"}})");
        });
        // A different colour for each friend shows in the golden pictures whether a picture landed
        // in the right row.
        const std::uint8_t colours[][3] = {{200, 60, 60},  {60, 160, 60},  {60, 90, 200},   {220, 160, 30},
                                           {150, 60, 180}, {40, 170, 170}, {120, 120, 120}, {230, 100, 150}};
        for (int i = 0; i < 8; ++i)
            graph.on(
                "GET", std::string("/pics/") + kFriends[i][0] + "\\.png",
                GraphReply::text(screens_test::pngOfColour(colours[i][0], colours[i][1], colours[i][2]), "image/png"));
    }
    void TearDown() override {
        platform::Locale::resetPreferredLanguages();
        GraphTest::TearDown();
    }

    // The Watcher is a member of the fixture and so outlives the pickers, which are locals of the
    // tests.
    Ref<KTFriendPickerViewController> picker() {
        auto p = platform::make<KTFriendPickerViewController>([](KTFriendPickerViewController& c) { return c.init(); });
        p->setDelegate(&watcher);
        return p;
    }
    // Loads and waits until every page and picture is in.
    static bool loaded(KTFriendPickerViewController* p) {
        // Pages and pictures are fetched separately, so all three conditions are needed: no
        // further page expected, no page request under way, and no picture pending. The result is
        // false on a timeout, hence the ASSERT_TRUE around the calls.
        return screens_test::runUntil([p] {
            return !p->dataSource()->expectingMoreGraphObjects() && p->loader()->connection() == nullptr &&
                   p->dataSource()->pendingURLConnectionCount() == 0;
        });
    }
    // Gives the ids of a section in their listed order. A title without a section gives an empty
    // list, so the tests can check that a friend is not shown.
    static std::vector<std::string> section(KTFriendPickerViewController* p, const std::string& title) {
        std::vector<std::string> out;
        auto it = p->dataSource()->indexMap().find(title);
        if (it != p->dataSource()->indexMap().end())
            for (const auto& f : it->second) out.push_back(KTStringField(f.get(), "id").value_or(""));
        return out;
    }
    // The loaded friend with this id.
    static Ref<KTGraphObject> loadedFriend(KTFriendPickerViewController* p, const std::string& id) {
        for (const auto& f : *p->dataSource()->data())
            if (KTStringField(f.get(), "id") == id) return f;
        return nullptr;
    }
    // The row is scrolled into view and laid out first, because the touch goes to a point of the
    // window and has to hit the row there. A failed ASSERT_TRUE leaves only this helper; the test
    // itself goes on.
    void tap(screens_test::Stage& stage, KTFriendPickerViewController* p, const std::string& id) {
        auto path = p->dataSource()->indexPathForItem(loadedFriend(p, id).get());
        ASSERT_TRUE(path) << id;
        p->tableView()->scrollToSection(path->section);
        p->tableView()->layoutIfNeeded();
        const platform::Point at =
            p->tableView()->convertPointToView(p->tableView()->rectForRow(*path).center(), nullptr);
        stage.window->beginTouch(9, at);
        stage.window->endTouch(9, at);
    }

    Ref<KTSession> session;
    Watcher watcher;
    int friendRequests = 0;
};

TEST_F(KTFriendPickerTest, PagesInSortedIntoTheLanguagesSectionsAndReportsTheChoice) {
    screens_test::Stage stage;
    auto p = picker();
    int handled = 0;
    p->presentModallyFromViewController(stage.root.get(), false, [&](KTViewController*, bool finished) {
        EXPECT_TRUE(finished);
        ++handled;
    });
    ASSERT_NE(p->dataSource()->defaultPicture(), nullptr) << "shown while a picture loads";
    EXPECT_EQ(p->dataSource()->defaultPicture()->size(), (platform::Size{50, 50}));
    p->loadData();
    EXPECT_EQ(p->session(), session.get());
    ASSERT_TRUE(loaded(p.get()));
    EXPECT_EQ(friendRequests, 3) << "two pages and the empty end";
    const auto got = graph.received();
    // Looks for the first friends request by its path, since the server's record also holds the
    // picture requests.
    auto first = std::find_if(got.begin(), got.end(), [](const auto& r) { return r.path == "/v2.0/me/friends"; });
    ASSERT_NE(first, got.end());
    EXPECT_EQ(first->query.at("fields"), "first_name,id,last_name,middle_name,name,picture");
    {
        // The block ends the profile before the later checks. Under it the 50 point picture is
        // asked for at 100 x 100 pixels, while the request above named no size. The extra field is
        // merged into the same alphabetical order.
        ui_test::ProfileScope retina("iphone-retina");
        EXPECT_EQ(KTFriendPickerViewController::requestWithUserID("me", {"birthday"}, p->dataSource(), nullptr)
                      ->parameters()
                      .at("fields")
                      .text(),
                  "birthday,first_name,id,last_name,middle_name,name,picture.width(100).height(100)");
    }
    EXPECT_EQ(first->query.at("access_token"), "token-of-the-friend-list");

    // Grouped by the first name's section in English, sorted by first name.
    EXPECT_EQ(section(p.get(), "A"), std::vector<std::string>{"2"});
    EXPECT_EQ(section(p.get(), "E"), (std::vector<std::string>{"1", "6"})) << "Émile before eve";
    EXPECT_EQ(section(p.get(), "O"), std::vector<std::string>{"7"});
    EXPECT_EQ(section(p.get(), "Z"), std::vector<std::string>{"4"});
    EXPECT_EQ(section(p.get(), "#"), std::vector<std::string>{"5"});
    EXPECT_EQ(p->dataSource()->sectionIndexTitles(p->tableView()).size(), 27u);

    // Tapped against the order of the list, where Ann comes before eve. The selection must keep
    // the order of the taps, "6" and then "2".
    tap(stage, p.get(), "6");
    tap(stage, p.get(), "2");
    ASSERT_TRUE(screens_test::runUntil([&] { return watcher.selectionChanges == 2; }));
    std::vector<std::string> picked;
    for (const auto& f : p->selection()) picked.push_back(KTStringField(f.get(), "id").value_or(""));
    EXPECT_EQ(picked, (std::vector<std::string>{"6", "2"}));

    // One press has three effects checked here: the delegate hears of it, the handler passed at
    // presentation runs once, and a usage event is logged to the session with the number picked.
    p->doneButton()->trigger();
    EXPECT_EQ(watcher.buttons, std::vector<std::string>{"done"});
    EXPECT_EQ(handled, 1);
    const auto& events = session->appEventsState()->accumulatedEvents();
    ASSERT_FALSE(events.empty());
    const platform::Value& usage = events.back()["event"];
    EXPECT_EQ(usage["_eventName"].stringValue(), "kt_friend_picker_usage");
    EXPECT_EQ(usage["kt_dialog_outcome"].stringValue(), "Completed");
    EXPECT_EQ(usage["num_friends_picked"].integerValue(-1), 2);
}

TEST_F(KTFriendPickerTest, SortingAndShowingByLastNameAndTheBoldPart) {
    screens_test::Stage stage;
    auto p = picker();
    // Here 1 sorts by last name and 0 shows the first name first. The two settings are
    // independent, and the bold part of a cell follows the sorting, not the place where it is
    // shown.
    p->setSortOrdering(1);
    p->setDisplayOrdering(0);
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(loaded(p.get()));
    // Indexed by the last name's section.
    EXPECT_EQ(section(p.get(), "A"), (std::vector<std::string>{"4", "8"})) << "Adams, Ångström";
    EXPECT_EQ(section(p.get(), "E"), std::vector<std::string>{"3"});
    EXPECT_EQ(section(p.get(), "L"), std::vector<std::string>{"2"});
    // Built from the same JSON but separate from the loaded friends. The title functions need no
    // data source, so null is passed for it.
    Ref<KTGraphObject> ann = screens_test::object(friendJSON(1, graph.host()));
    Ref<KTGraphObject> bob = screens_test::object(friendJSON(2, graph.host()));
    EXPECT_EQ(p->graphObjectTableDataSourceTitleOfItem(nullptr, ann.get()), "Ann Marie");
    EXPECT_EQ(p->graphObjectTableDataSourceTitleSuffixOfItem(nullptr, ann.get()), "Lee");
    EXPECT_EQ(p->graphObjectTableDataSourceTitleOfItem(nullptr, bob.get()), "Bob") << "no middle name";
    p->setDisplayOrdering(1);
    EXPECT_EQ(p->graphObjectTableDataSourceTitleOfItem(nullptr, ann.get()), "Lee");
    EXPECT_EQ(p->graphObjectTableDataSourceTitleSuffixOfItem(nullptr, ann.get()), "Ann Marie");
    // Put back before the cell is read, since the checks below expect the first name in the title
    // and the last name in the suffix.
    p->setDisplayOrdering(0);

    // Finds the row although `ann` is not the loaded object, so the lookup does not go by pointer.
    auto path = p->dataSource()->indexPathForItem(ann.get());
    ASSERT_TRUE(path);
    // Brings the row on screen and lays it out, so that there is a cell to ask for.
    p->tableView()->scrollToSection(path->section);
    p->tableView()->layoutIfNeeded();
    auto* cell = dynamic_cast<KTGraphObjectTableCell*>(p->tableView()->cellForRow(*path));
    ASSERT_NE(cell, nullptr);
    EXPECT_FALSE(cell->boldTitle());
    EXPECT_TRUE(cell->boldTitleSuffix()) << "sorted by last name, shown first name first";
    EXPECT_EQ(cell->title(), "Ann Marie");
}

TEST_F(KTFriendPickerTest, TheDelegatesFilterHidesFriendsAndTheirSelection) {
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(loaded(p.get()));
    p->setSelection({loadedFriend(p.get(), "2"), loadedFriend(p.get(), "3")});
    EXPECT_EQ(p->selection().size(), 2u);
    watcher.excluded = {"3"};
    // Changing `excluded` tells the picker nothing. updateView() makes it ask the delegate again,
    // and a friend filtered out then leaves the selection as well as the list.
    p->updateView();
    EXPECT_EQ(section(p.get(), "B"), std::vector<std::string>{}) << "Bob is not listed";
    ASSERT_EQ(p->selection().size(), 1u);
    EXPECT_EQ(KTStringField(p->selection()[0].get(), "id"), "2");
    EXPECT_EQ(watcher.selectionChanges, 0) << "setSelection sends no notice";

    p->cancelButton()->trigger();
    // A cancel is logged too, with the number still selected: two were chosen and the filter took
    // one, so 1.
    const platform::Value& usage = session->appEventsState()->accumulatedEvents().back()["event"];
    EXPECT_EQ(usage["kt_dialog_outcome"].stringValue(), "Cancelled");
    EXPECT_EQ(usage["num_friends_picked"].integerValue(-1), 1);
}

TEST_F(KTFriendPickerTest, AClosedSessionClearsTheListAndNoSessionLoadsNothing) {
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(loaded(p.get()));
    p->setSelection({loadedFriend(p.get(), "2")});
    // The list, the selection and the table are checked without running the loop, so closing the
    // session must clear them at once.
    session->close();
    EXPECT_TRUE(p->dataSource()->indexKeys().empty());
    EXPECT_TRUE(p->selection().empty());
    EXPECT_EQ(p->tableView()->numberOfRows(0), 0);

    // With no active session the new picker finds none to use, and loadData() returns without
    // starting a connection.
    KTSession::resetActiveSession();
    auto lonely = picker();
    lonely->loadData();
    EXPECT_EQ(lonely->session(), nullptr);
    EXPECT_EQ(lonely->loader()->connection(), nullptr);
}

TEST_F(KTFriendPickerTest, ErrorsReachTheDelegateAndTheListStays) {
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(loaded(p.get()));
    const std::size_t shown = p->dataSource()->data()->size();
    // Replaces the route only after a complete load, so the failure meets a picker that already
    // shows friends.
    graph.onRequest("GET", "/v2.0/me/friends", [](const knot_test::GraphReceived&) {
        return GraphReply::error(500, 2, "Service temporarily unavailable");
    });
    // False asks the network even though the list is cached; otherwise the failing route might not
    // be reached.
    p->loadDataSkippingRoundTripIfCached(false);
    ASSERT_TRUE(screens_test::runUntil([&] { return !watcher.errors.empty() && !p->loader()->connection(); }));
    EXPECT_EQ(watcher.errors.size(), 1u);
    // By first name the sections are A, B, C, E, O, Z and "#". Émile and eve share E, which makes
    // seven for eight friends.
    EXPECT_EQ(p->dataSource()->indexMap().size(), 8u - 1u) << "eight friends in seven sections, still shown";
    EXPECT_EQ(shown, 8u);
    EXPECT_FALSE(p->spinner()->isAnimating());
}

TEST_F(KTFriendPickerTest, AListFromTheCacheIsFetchedAgainAfterItFinished) {
    screens_test::Stage stage;  // first: a fresh application empties the memory caches
    // keep() is given the function instead of its result, so that this Ref is the only owner left
    // and the retain count can be compared with 1. During the fetch the descriptor also holds
    // itself.
    Ref<KTFriendPickerCacheDescriptor> descriptor = screens_test::keep(KTFriendPickerViewController::cacheDescriptor);
    descriptor->prefetchAndCacheForSession(session.get());
    EXPECT_TRUE(descriptor->isPrefetching());
    ASSERT_TRUE(screens_test::runUntil([&] { return !descriptor->isPrefetching(); }));
    EXPECT_TRUE(descriptor->hasCompletedFetch());
    EXPECT_EQ(descriptor->retainCount(), 1u) << "the descriptor let go of itself";
    EXPECT_EQ(friendRequests, 3);

    auto p = picker();
    p->configureUsingCachedDescriptor(descriptor.get());
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    // Waits only for the end of the cached pages, not for loaded(), which would also wait for the
    // connection. The checks below need the moment between the cached list and the one from the
    // network.
    ASSERT_TRUE(screens_test::runUntil([&] { return !p->dataSource()->expectingMoreGraphObjects(); }));
    EXPECT_TRUE(p->loader()->isResultFromCache());
    EXPECT_EQ(friendRequests, 3) << "every page came from the cache";
    EXPECT_EQ(p->dataSource()->data()->size(), 8u);
    // The prefetch made 3 requests and the cached load none, so a complete second fetch brings the
    // count to 6.
    ASSERT_TRUE(screens_test::runUntil([&] { return friendRequests == 6; }))
        << "the network's list follows the cached one";
    ASSERT_TRUE(loaded(p.get()));
    EXPECT_FALSE(p->loader()->isResultFromCache());

    // The inner handler checks the name and the reason, then throws again so that EXPECT_THROW
    // sees the exception. If nothing were thrown, the outer check would still fail.
    EXPECT_THROW(
        {
            try {
                p->configureUsingCachedDescriptor(
                    KTPlacePickerViewController::cacheDescriptorWithLocationCoordinate({1, 2}, 0, "", 0, {}));
            } catch (const platform::Exception& e) {
                EXPECT_EQ(e.name(), KTInvalidOperationException());
                EXPECT_NE(e.reason().find("not created by the KTFriendPickerViewController class"), std::string::npos);
                throw;
            }
        },
        platform::Exception);
}

TEST_F(KTFriendPickerTest, APrefetchThatFailsOrIsCancelledLetsGoOfItsDescriptor) {
    graph.onRequest("GET", "/v2.0/me/friends", [](const knot_test::GraphReceived&) {
        return GraphReply::error(500, 2, "Service temporarily unavailable");
    });
    // The descriptor needs arguments, so a lambda wraps the call for keep(). A user other than
    // "me" and an extra field let the search below recognise this request by its path and fields.
    Ref<KTFriendPickerCacheDescriptor> failed =
        screens_test::keep([] { return KTFriendPickerViewController::cacheDescriptorWithUserID("77", {"birthday"}); });
    failed->prefetchAndCacheForSession(session.get());
    ASSERT_TRUE(screens_test::runUntil([&] { return !failed->isPrefetching(); }));
    EXPECT_FALSE(failed->hasCompletedFetch());
    EXPECT_EQ(failed->retainCount(), 1u);
    const auto got = graph.received();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& r) {
        return r.path == "/v2.0/77/friends" && r.query.at("fields").find("birthday") != std::string::npos;
    }));

    // The gate holds back any answer until after the cancel, so the prefetch cannot complete
    // first.
    graph.onRequest("GET", "/v2.0/me/friends", [this](const knot_test::GraphReceived&) {
        gate.wait();
        return GraphReply::json(R"({"data":[]})");
    });
    Ref<KTFriendPickerCacheDescriptor> cancelled = screens_test::keep(KTFriendPickerViewController::cacheDescriptor);
    cancelled->setUsePageLimitOfOne();
    cancelled->prefetchAndCacheForSession(session.get());
    // The wait below comes before the gate is opened, so it is the cancel and not an answer that
    // ends the prefetch. The gate must still be opened afterwards, or a handler waiting at it
    // would never return.
    cancelled->loader()->cancel();
    ASSERT_TRUE(screens_test::runUntil([&] { return !cancelled->isPrefetching(); }));
    gate.open();
    EXPECT_FALSE(cancelled->hasCompletedFetch());
    EXPECT_EQ(cancelled->retainCount(), 1u);

    Ref<KTFriendPickerCacheDescriptor> none = KTFriendPickerViewController::cacheDescriptor();
    // Without a session no prefetch starts, so the descriptor has nothing to wait for or to let go
    // of.
    none->prefetchAndCacheForSession(nullptr);
    EXPECT_FALSE(none->isPrefetching());
}

TEST_F(KTFriendPickerTest, TheSpinnerStopsAtALastPageWithoutANextLink) {
    std::string all;
    for (int i = 0; i < 8; ++i) all += std::string(i ? "," : "") + friendJSON(i, graph.host());
    // The answer has no "paging" at all, so the picker has to see the end of the list from the
    // missing link, not from an empty page as in the fixture.
    graph.onRequest("GET", "/v2.0/me/friends", [this, all](const knot_test::GraphReceived&) {
        ++friendRequests;
        return GraphReply::json(R"({"data":[)" + all + "]}");
    });
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    // The spinner starts within loadData(), before the run loop has turned.
    EXPECT_TRUE(p->spinner()->isAnimating());
    ASSERT_TRUE(loaded(p.get()));
    EXPECT_FALSE(p->spinner()->isAnimating());
    EXPECT_EQ(friendRequests, 1);
    EXPECT_EQ(p->dataSource()->data()->size(), 8u);
    EXPECT_EQ(watcher.dataChanges, 2) << "the page, then the end of the list";
}

// A list whose next page is itself: shown once, and the load ends; the same
// from the cache, where the network could not stop it.
TEST_F(KTFriendPickerTest, AListThatLinksToItselfShowsEachFriendOnceAndEnds) {
    std::string all;
    for (int i = 0; i < 8; ++i) all += std::string(i ? "," : "") + friendJSON(i, graph.host());
    // Each answer links to "after=same". The first request leads to that page, and the page then
    // names itself as its next, where the load must stop: two requests. The friends arrive twice,
    // 16 entries, and are kept once each.
    graph.onRequest("GET", "/v2.0/me/friends", [this, all](const knot_test::GraphReceived&) {
        ++friendRequests;
        return GraphReply::json(R"({"data":[)" + all + R"(],"paging":{"next":"https://)" + graph.host() +
                                R"(/v2.0/me/friends?after=same"}})");
    });
    screens_test::Stage stage;
    auto p = picker();
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(loaded(p.get()));
    EXPECT_FALSE(p->loader()->isResultFromCache());
    EXPECT_FALSE(p->spinner()->isAnimating());
    EXPECT_EQ(friendRequests, 2) << "the list, and its next page once";
    EXPECT_EQ(p->dataSource()->data()->size(), 8u);

    // With the server stopped only the cache can answer, and true allows the load to use it
    // without a round trip.
    graph.stop();
    p->loadDataSkippingRoundTripIfCached(true);
    ASSERT_TRUE(loaded(p.get()));
    EXPECT_TRUE(p->loader()->isResultFromCache());
    EXPECT_EQ(p->dataSource()->data()->size(), 8u);
    EXPECT_FALSE(p->spinner()->isAnimating());
}

TEST_F(KTFriendPickerTest, PickersHandOutTheirDescriptorsAndRequestsAutoreleased) {
    auto dataSource =
        platform::make<KTGraphObjectTableDataSource>([](KTGraphObjectTableDataSource& s) { return s.init(); });
    // The makers return pointers to different classes. std::function turns each into a
    // platform::Object*, so one loop can check them all.
    const std::pair<const char*, std::function<platform::Object*()>> makers[] = {
        {"friends", [] { return KTFriendPickerViewController::cacheDescriptor(); }},
        {"friends of a user",
         [] { return KTFriendPickerViewController::cacheDescriptorWithUserID("77", {"birthday"}); }},
        {"places",
         [] {
             return KTPlacePickerViewController::cacheDescriptorWithLocationCoordinate({1, 2}, 0, "", 0, {});
         }},
        {"friends request",
         [&] { return KTFriendPickerViewController::requestWithUserID("me", {}, dataSource.get(), session.get()); }},
        {"places request",
         [&] {
             return KTPlacePickerViewController::requestForPlacesSearchAtCoordinate({1, 2}, 10, 5, "tea", {},
                                                                                    dataSource.get(), session.get());
         }},
    };
    for (const auto& [name, make] : makers) {
        SCOPED_TRACE(name);
        knot_test::expectAutoreleased(make);
    }
}

TEST_F(KTFriendPickerTest, LooksLikeAnIndexedListWithTicks) {
    // One page and the empty end: the picture does not depend on where a
    // second page left the rows.
    std::string all;
    for (int i = 0; i < 8; ++i) all += std::string(i ? "," : "") + friendJSON(i, graph.host());
    graph.onRequest("GET", "/v2.0/me/friends", [this, all](const knot_test::GraphReceived& r) {
        if (r.query.count("after")) return GraphReply::json(R"({"data":[]})");
        return GraphReply::json(R"({"data":[)" + all + R"(],"paging":{"next":"https://)" + graph.host() +
                                R"(/v2.0/me/friends?after=end"}})");
    });
    for (const auto& profile : screens_test::kProfiles) {
        SCOPED_TRACE(profile.name);
        // The profile is set before the Stage and the picker are made, so both are built for it.
        // Being locals of the loop, they are gone before the next profile begins.
        ui_test::ProfileScope scope(profile.name);
        screens_test::Stage stage({{0, 0}, profile.screen});
        auto p = picker();
        p->setTitle("Pick Friends");
        p->presentModallyFromViewController(stage.root.get(), false, nullptr);
        p->loadData();
        ASSERT_TRUE(loaded(p.get()));
        p->setSelection({loadedFriend(p.get(), "2"), loadedFriend(p.get(), "1")});
        // Reloads the rows so that they are drawn with the ticks of the new selection, then waits
        // again in case the new rows are still waiting for their pictures.
        p->tableView()->reloadData();
        ASSERT_TRUE(loaded(p.get()));
        // The golden shows the top of the list, so a scrolled table is reported here and not only
        // as a differing picture.
        EXPECT_EQ(p->tableView()->contentOffset().y, 0);
        EXPECT_TRUE(screens_test::viewMatches(p->view(), "social_friend_picker", profile.name));
    }
}

// Names in Chinese, Japanese and Korean and names with emoji draw with the
// faces that have their letters and in the emoji's own colours.
TEST_F(KTFriendPickerTest, LooksRightWithNamesInEveryScriptAndEmoji) {
    // Written as escapes, so the exact code points can be read without a font for them. The last
    // first name ends in two code points, a thumb and a skin tone, that have to be drawn as one
    // emoji.
    const char* const names[][3] = {
        {"11", "\u5c0f\u660e", "\u738b"},                 // Chinese
        {"12", "\u3086\u304d", "\u5c71\u7530"},           // Japanese, kana and kanji
        {"13", "\ubbfc\uc900", "\uae40"},                 // Korean
        {"14", "Zo\u00eb \U0001F388", "Adams"},           // a balloon
        {"15", "Ana \U0001F44D\U0001F3FD", "D\u00edaz"},  // thumbs up with a skin tone
    };
    std::string all;
    // These friends carry no picture link, unlike those from friendJSON(), so the golden depends
    // on the names and not on downloaded pictures.
    for (const auto& n : names)
        all += std::string(all.empty() ? "" : ",") + R"({"id":")" + n[0] + R"(","name":")" + n[1] + " " + n[2] +
               R"(","first_name":")" + n[1] + R"(","last_name":")" + n[2] + R"("})";
    // Nothing is counted here, so only the text is captured. It has no next link, and one answer
    // is the whole list.
    graph.onRequest("GET", "/v2.0/me/friends",
                    [all](const knot_test::GraphReceived&) { return GraphReply::json(R"({"data":[)" + all + "]}"); });
    ui_test::ProfileScope scope("iphone-retina");
    screens_test::Stage stage({{0, 0}, {320, 480}});
    auto p = picker();
    p->setTitle("Pick Friends");
    p->presentModallyFromViewController(stage.root.get(), false, nullptr);
    p->loadData();
    ASSERT_TRUE(loaded(p.get()));
    p->setSelection({loadedFriend(p.get(), "12")});
    p->tableView()->reloadData();
    EXPECT_TRUE(screens_test::viewMatches(p->view(), "social_friend_picker_scripts", "iphone-retina"));
}

}  // namespace

}  // namespace kt_friend_picker_view_controller_test_cpp
