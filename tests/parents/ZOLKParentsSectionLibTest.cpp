#include <sqlite3.h>

#include <filesystem>

#include "ParentsTestSupport.h"
#include "analytics/PAIBatchingDispatcher.h"
#include "analytics/PAIFields.h"
#include "parents/GlobalFunctions.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"

namespace zolk_parents_section_lib_test_cpp {

using namespace parents_test;
namespace fs = std::filesystem;

namespace {

// Counts the section's two notifications.
struct Announcements {
    int ads = 0, features = 0;
    platform::ObserverToken a, f;
    Announcements() {
        auto* center = platform::NotificationCenter::defaultCenter();
        a = center->addObserver(kZOLKAdDataLoadedNotification, nullptr, nullptr, [this](auto*) { ++ads; });
        f = center->addObserver(kZOLKFeatureDataLoadedNotification, nullptr, nullptr, [this](auto*) { ++features; });
    }
    ~Announcements() {
        platform::NotificationCenter::defaultCenter()->removeObserver(a);
        platform::NotificationCenter::defaultCenter()->removeObserver(f);
    }
};

std::string media(const std::string& name) { return GlobalFunctions::cachePath() + "/" + name; }

bool allExist(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!fs::exists(media(n))) return false;
    return true;
}

// Rows of a table of the cache file: rowid and one column.
std::vector<std::pair<long long, std::string>> rows(const std::string& table, const std::string& column) {
    // The lists are saved off the main thread: what was handed over is read
    // once written.
    ZOLKCoreDataManager::defaultManager()->waitUntilSaved();
    sqlite3* db = nullptr;
    std::vector<std::pair<long long, std::string>> out;
    if (sqlite3_open_v2(ZOLKCoreDataManager::storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT rowid, " + column + " FROM " + table + " ORDER BY rowid";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto text = sqlite3_column_text(st, 1);
                out.emplace_back(sqlite3_column_int64(st, 0), text ? reinterpret_cast<const char*>(text) : "<null>");
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Registers as the game does and waits for both lists and, when asked, for
// the media and the store lookup.
void registerAndWait(bool withMedia) {
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    lib->registerApplication();
    ASSERT_TRUE(runMainUntil(listsFinal));
    if (!withMedia) return;
    ASSERT_TRUE(runMainUntil([] {
        auto apps = ZOLKParentsSectionLib::sharedInstance()->moreAppList();
        return allExist({"p1-land.png", "p1-port.png", "p2-land.mp4", "p2-port.mp4", "zebra.png", "apple.png"}) &&
               apps && !apps->empty() && apps->front()->name() == std::optional<std::string>("Zebra Stripes");
    }));
}

}  // namespace

using ZOLKParentsSectionLibTest = ParentsTest;

TEST_F(ZOLKParentsSectionLibTest, RegistrationFetchesListsAndMediaAndASecondRunOfflineShowsTheCache) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
    Announcements heard;
    registerAndWait(true);
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    EXPECT_EQ(lib->appID(), std::optional<std::string>(kAppID));
    // Active, current promotions, "true" before "false"; the featured list follows.
    EXPECT_EQ(ids(lib->adList()), (std::vector<std::string>{"promo1", "promo2"}));
    EXPECT_EQ(ids(lib->featureList()), std::vector<std::string>{"promo1"});
    EXPECT_EQ(heard.ads, 1);
    EXPECT_EQ(heard.features, 1);
    // Store apps first, then by name; the iPhone-only and inactive ones are left out.
    EXPECT_EQ(ids(lib->moreAppList()), (std::vector<std::string>{"app-zebra", "app-apple"}));
    EXPECT_EQ(lib->moreAppList()->front()->artwork100URL(), backend.base() + "/media/zebra-art.png");
    // Media are kept as they came: pictures not re-encoded, movies byte for byte.
    EXPECT_EQ(platform::stringFromData(*platform::readFile(media("p1-land.png"))),
              pngBytes(2, static_cast<std::uint8_t>(std::string("p1-land.png").size())));
    EXPECT_EQ(platform::stringFromData(*platform::readFile(media("p2-land.mp4"))), Backend::movieBytes("p2-land.mp4"));
    // The expired promotion is stored, though not listed.
    EXPECT_EQ(rows("ZOLKAdEntity", "objectId").size(), 4u);

    // The where-clauses of the two board queries.
    auto wheres = backend.whereClauses();
    ASSERT_EQ(wheres.size(), 2u);
    for (const auto& w : wheres) {
        auto where = platform::jsonParse(w);
        ASSERT_TRUE(where) << w;
        EXPECT_EQ((*where)["application"], ZOLKAPI::pointer("Application", kAppID));
        std::string member = (*where).contains("promotion") ? "promotion" : "morefunapp";
        EXPECT_EQ((*where)[member]["$inQuery"]["where"],
                  (platform::Value(platform::Value::Dictionary{{"active", true}, {"isOnline", true}})));
    }

    // A second run with the back end down shows the cached lists.
    backend.server.stop();
    newRun();
    Announcements again;
    registerAndWait(false);
    lib = ZOLKParentsSectionLib::sharedInstance();
    EXPECT_EQ(ids(lib->adList()), (std::vector<std::string>{"promo1", "promo2"}));
    EXPECT_EQ(ids(lib->featureList()), std::vector<std::string>{"promo1"});
    EXPECT_EQ(ids(lib->moreAppList()), (std::vector<std::string>{"app-zebra", "app-apple"}));
    EXPECT_EQ(lib->moreAppList()->front()->name(), std::optional<std::string>("Zebra Stripes"));
    EXPECT_EQ(again.ads, 1);
    EXPECT_EQ(again.features, 1);
}

TEST_F(ZOLKParentsSectionLibTest, FailedRepliesFallBackToTheCache) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const Case cases[] = {{"not JSON", Reply::NotJSON},
                          {"HTTP 500", Reply::ServerError},
                          {"time-out", Reply::Hang},
                          {"no results", Reply::NoResults},
                          {"results not an array", Reply::ResultsNotArray}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        knot_test::TempDir home;
        platform::Sandbox::setHome(home.str());
        Backend backend;
        TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
        newRun();
        registerAndWait(false);
        backend.reply = c.reply;
        newRun();
        ZOLKAPI::sharedInstance()->setTimeoutInterval(0.5);
        Announcements heard;
        int before = backend.boardRequests;
        registerAndWait(false);
        auto* lib = ZOLKParentsSectionLib::sharedInstance();
        // A request the half-second time-out gave up on, on a busy machine,
        // may reach the server after the lists fell back to the cache.
        EXPECT_TRUE(runMainUntil([&] { return backend.boardRequests - before >= 2; }));
        EXPECT_EQ(backend.boardRequests - before, 2);
        EXPECT_EQ(ids(lib->adList()), (std::vector<std::string>{"promo1", "promo2"}));
        EXPECT_EQ(ids(lib->moreAppList()), (std::vector<std::string>{"app-zebra", "app-apple"}));
        EXPECT_EQ(heard.ads, 1);
        EXPECT_EQ(heard.features, 1);
        // Nothing was lost from the cache.
        EXPECT_EQ(rows("ZOLKAdEntity", "objectId").size(), 4u);
        backend.release.open();
        ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
        newRun();
    }
}

// A slow, trickling, oversized or unreadable reply: the cache's lists are
// there (and announced) as soon as the section registers, they stay when the
// reply fails, and nothing of the cache or its media goes.
TEST_F(ZOLKParentsSectionLibTest, HostileRepliesLeaveTheCacheShownAndIntact) {
    struct Case {
        const char* name;
        Reply reply;
        const char* logged;  // a line the failure leaves, or ""
        double timeout;      // the requests' time-out: short only where it is what ends the reply
    };
    // An oversized or unreadable reply must fail for what it is, however
    // slowly a busy machine moves its 10 MB: a short time-out would end it first.
    const Case cases[] = {
        {"slow", Reply::Hang, "", 1},
        {"trickling", Reply::Trickle, "", 1},
        {"oversized", Reply::Oversized, "is larger than", knot_test::kEventWait},
        {"unreadable entries", Reply::UnreadableEntries, "could not be read; the cache is kept", knot_test::kEventWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        knot_test::TempDir home;
        platform::Sandbox::setHome(home.str());
        Backend backend;
        TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
        newRun();
        registerAndWait(true);
        const auto adRows = rows("ZOLKAdEntity", "updatedAt"), appRows = rows("ZOLKMoreAppsEntity", "updatedAt");
        ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);

        backend.reply = c.reply;
        newRun();
        ZOLKAPI::sharedInstance()->setTimeoutInterval(c.timeout);
        platform::LogCapture log;
        Announcements heard;
        auto* lib = ZOLKParentsSectionLib::sharedInstance();
        lib->registerApplication();
        // Shown at once, before any reply.
        EXPECT_FALSE(lib->getAdsFinished());
        EXPECT_EQ(ids(lib->adList()), (std::vector<std::string>{"promo1", "promo2"}));
        EXPECT_EQ(ids(lib->featureList()), std::vector<std::string>{"promo1"});
        EXPECT_EQ(ids(lib->moreAppList()), (std::vector<std::string>{"app-zebra", "app-apple"}));
        EXPECT_EQ(heard.ads, 1);
        // The reply fails one way or another, and the lists stay.
        ASSERT_TRUE(runMainUntil(listsFinal, knot_test::kEventWait));
        EXPECT_EQ(ids(lib->adList()), (std::vector<std::string>{"promo1", "promo2"}));
        EXPECT_EQ(ids(lib->moreAppList()), (std::vector<std::string>{"app-zebra", "app-apple"}));
        EXPECT_EQ(heard.ads, 1) << "the same list is not announced again";
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
        }
        EXPECT_EQ(rows("ZOLKAdEntity", "updatedAt"), adRows);
        EXPECT_EQ(rows("ZOLKMoreAppsEntity", "updatedAt"), appRows);
        EXPECT_TRUE(allExist({"p1-land.png", "p1-port.png", "p2-land.mp4", "p2-port.mp4", "zebra.png"}));
        backend.release.open();
        ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
        newRun();
    }
}

TEST_F(ZOLKParentsSectionLibTest, AnEmptyListIsTheBackEndsAnswerAndEmptiesTheCache) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
    registerAndWait(true);
    backend.reply = Reply::EmptyResults;
    newRun();
    Announcements heard;
    registerAndWait(false);
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    EXPECT_TRUE(lib->adList()->empty());
    EXPECT_TRUE(lib->moreAppList()->empty());
    EXPECT_EQ(heard.ads, 2) << "the cache's list at once, then the back end's empty one";
    // Withdrawn records and their media are gone; the companies and
    // applications they pointed at stay.
    EXPECT_TRUE(rows("ZOLKAdEntity", "objectId").empty());
    EXPECT_TRUE(rows("ZOLKMoreAppsEntity", "objectId").empty());
    EXPECT_EQ(rows("ZOLKAppEntity", "objectId").size(), 1u);
    // The media go once the list's save is written.
    EXPECT_TRUE(runMainUntil([] { return fs::is_empty(GlobalFunctions::cachePath()); }));
}

TEST_F(ZOLKParentsSectionLibTest, RecordsUpdateInPlace) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
    registerAndWait(true);
    auto firstRows = rows("ZOLKAdEntity", "title");
    int mediaBefore = backend.mediaRequests;

    // promo1 changes (new "updatedAt"); promo2 changes its title but not its
    // "updatedAt", so it is not rewritten.
    replaceAll(backend.promotions, "2014-03-01T10:00:00.000Z", "2014-04-01T10:00:00.000Z");
    replaceAll(backend.promotions, "Spring balloons", "Spring balloons again");
    replaceAll(backend.promotions, "Summer clip", "Summer clip renamed");
    newRun();
    registerAndWait(false);
    auto secondRows = rows("ZOLKAdEntity", "title");
    ASSERT_EQ(secondRows.size(), firstRows.size());
    for (std::size_t i = 0; i < firstRows.size(); ++i) EXPECT_EQ(secondRows[i].first, firstRows[i].first);
    EXPECT_EQ(secondRows[0].second, "Spring balloons again");
    EXPECT_EQ(secondRows[1].second, "Summer clip");
    // Only the rewritten promotion fetched its two media again.
    EXPECT_TRUE(runMainUntil([&] { return backend.mediaRequests - mediaBefore >= 2; }));
    ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
    EXPECT_EQ(backend.mediaRequests - mediaBefore, 2);
}

TEST_F(ZOLKParentsSectionLibTest, WithoutABackEndAddressTheListsStillBecomeFinal) {
    TestBundle bundle("", false, /*withHost=*/false);
    Announcements heard;
    std::optional<platform::Error> failure;
    ZOLKAPI::sharedInstance()->getCompanyListOnSuccess([](const platform::Value&) { FAIL(); },
                                                       [&](const platform::Error& e) { failure = e; });
    registerAndWait(false);
    ASSERT_TRUE(runMainUntil([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->domain(), "NKNetworkingErrorDomain");
    EXPECT_EQ(failure->code(), -1000);
    EXPECT_TRUE(ZOLKParentsSectionLib::sharedInstance()->adList()->empty());
    EXPECT_EQ(heard.ads, 1);
    EXPECT_EQ(heard.features, 1);
}

TEST_F(ZOLKParentsSectionLibTest, CompaniesAndDestroy) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    std::vector<std::string> companies;
    bool done = false;
    lib->fetchCompanyListSuccess(
        [&](const auto& list) {
            for (const auto& c : list) companies.push_back(c->companyName().value_or("?"));
            done = true;
        },
        [&](const platform::Error&) { done = true; });
    ASSERT_TRUE(runMainUntil([&] { return done; }));
    EXPECT_EQ(companies, std::vector<std::string>{"Knots"});

    registerAndWait(false);
    lib->destroy();
    EXPECT_EQ(lib->adList(), nullptr);
    EXPECT_EQ(lib->moreAppList(), nullptr);
    EXPECT_FALSE(lib->appID());
    // The featured list is no longer rebuilt.
    Announcements heard;
    platform::NotificationCenter::defaultCenter()->postNotification(kZOLKAdDataLoadedNotification, nullptr);
    EXPECT_EQ(heard.features, 0);
}

namespace {

std::vector<PAIStoredHit> storedHits() {
    PAIBatchingDispatcher::waitForAnalyticsThread();
    return *PAI::sharedInstance()->dispatcher()->dataStore()->fetchHitsWithLimit(0);
}

std::string param(const PAIParameters& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() ? "<missing>" : it->second.isNull() ? "<null>" : it->second.string();
}

}  // namespace

TEST_F(ZOLKParentsSectionLibTest, GameEventsReachTheAnalyticsStore) {
    TestBundle bundle("", false, false);
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    lib->registerApplication();
    auto* pai = PAI::sharedInstance();
    EXPECT_FALSE(pai->optOut());
    EXPECT_TRUE(pai->trackUncaughtExceptions());
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_EQ(pai->dispatchInterval(), 30);
    ASSERT_TRUE(pai->defaultTracker());

    lib->trackCategory("Balloon popped", std::nullopt, "sheep", 1);
    lib->destroy();  // analytics goes on
    lib->trackCategory("Parents section entered", std::nullopt, std::nullopt, 2.5);
    auto hits = storedHits();
    ASSERT_EQ(hits.size(), 2u);
    const auto& first = hits[0].parameters;
    EXPECT_EQ(param(first, "&t"), "event");
    EXPECT_EQ(param(first, "&tid"), "PA-1-1");
    EXPECT_EQ(param(first, "&ec"), "Balloon popped");
    EXPECT_EQ(param(first, "&el"), "sheep");
    EXPECT_EQ(param(first, "&ev"), "1");
    EXPECT_EQ(param(first, "&ea"), "<null>");
    EXPECT_EQ(param(hits[1].parameters, "&ec"), "Parents section entered");
    EXPECT_EQ(param(hits[1].parameters, "&el"), "<null>");
}

TEST_F(ZOLKParentsSectionLibTest, AStoredAllowTrackingFalseOptsOut) {
    TestBundle bundle("", false, false);
    platform::UserDefaults::standardUserDefaults()->setBool(false, kZOLKAllowTrackingKey);
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    EXPECT_TRUE(PAI::sharedInstance()->optOut());
}

}  // namespace zolk_parents_section_lib_test_cpp
