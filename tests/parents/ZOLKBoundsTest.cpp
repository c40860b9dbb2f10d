// What the back end sends is bounded where it enters the parents section:
// the records a list may carry, the bytes of each field (and of the store
// lookup's names), the pictures (checked by their header, never decoded to
// be checked), the media folder with the downloads under way, and the cost
// of saving a list (one transaction, whatever its length).
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "ParentsTestSupport.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKAdsView.h"
#include "platform/foundation/Log.h"
#include "platform/ui/ImageHeader.h"
#include "platform/ui/OutsidePicture.h"
#include "support/CostComparison.h"
#include "support/parents/ParentsUITestSupport.h"

namespace zolk_bounds_test_cpp {

using namespace parents_test;
using platform::Value;
namespace fs = std::filesystem;

namespace {

Value application() {
    return Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", kAppID}};
}

Value promotion(const std::string& id, Value::Dictionary members = {}) {
    Value::Dictionary p{{"objectId", id},         {"updatedAt", "2014-03-01T10:00:00.000Z"},
                        {"active", true},         {"title", "Title " + id},
                        {"featured", "true"},     {"startDate", "2000-01-01"},
                        {"endDate", "2999-12-31"}};
    for (auto& [k, v] : members) p[k] = v;
    return Value::Dictionary{{"objectId", "board-" + id}, {"application", application()}, {"promotion", p}};
}

Value moreApp(const std::string& id, Value::Dictionary members = {}) {
    Value::Dictionary m{{"objectId", id},  {"updatedAt", "2014-02-01T00:00:00.000Z"},
                        {"active", true},  {"name", "App " + id},
                        {"ioas", "false"}, {"platForm", "universal"}};
    for (auto& [k, v] : members) m[k] = v;
    return Value::Dictionary{{"objectId", "mboard-" + id}, {"application", application()}, {"morefunapp", m}};
}

std::string board(const Value::Array& entries) { return *platform::jsonWrite(Value::Dictionary{{"results", entries}}); }

Value::Array promotions(std::size_t n) {
    Value::Array entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(promotion("promo" + std::to_string(i)));
    return entries;
}

Value::Array moreApps(std::size_t n) {
    Value::Array entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(moreApp("app" + std::to_string(i)));
    return entries;
}

void registerAndWait() {
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    ASSERT_TRUE(runMainUntil(listsFinal));
}

class ZOLKBoundsTest : public ParentsTest {
protected:
    std::string host() const { return "127.0.0.1:" + std::to_string(backend.server.port()); }
    Backend backend;
};

}  // namespace

// A list past its bound keeps its first records and says so in one line; a
// list at its bound is kept whole, silently.
TEST_F(ZOLKBoundsTest, AListKeepsItsFirstRecordsUpToItsBound) {
    const std::size_t ads = ZOLKParentsSectionLib::kMaxAds, apps = ZOLKParentsSectionLib::kMaxMoreApps;
    struct Case {
        std::size_t promotions, applications;
    } cases[] = {{ads, apps}, {ads + 1, apps + 1}, {7000, 7000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.promotions);
        newRun();
        TestBundle bundle(host());
        backend.promotions = board(promotions(c.promotions));
        backend.moreApps = board(moreApps(c.applications));
        platform::LogCapture log;
        registerAndWait();
        auto* lib = ZOLKParentsSectionLib::sharedInstance();
        std::vector<std::string> firstAds, firstApps;
        for (std::size_t i = 0; i < ads; ++i) firstAds.push_back("promo" + std::to_string(i));
        for (std::size_t i = 0; i < apps; ++i) firstApps.push_back("app" + std::to_string(i));
        EXPECT_EQ(ids(lib->adList()), firstAds);
        auto shownApps = ids(lib->moreAppList());
        std::sort(shownApps.begin(), shownApps.end());
        std::sort(firstApps.begin(), firstApps.end());
        EXPECT_EQ(shownApps, firstApps);
        const std::string adsLine = "ZOLKParentsSectionLib: the back end listed " + std::to_string(c.promotions) +
                                    " promotions; the first " + std::to_string(ads) + " are kept";
        const std::string appsLine = "ZOLKParentsSectionLib: the back end listed " + std::to_string(c.applications) +
                                     " applications; the first " + std::to_string(apps) + " are kept";
        EXPECT_EQ(log.contains(adsLine), c.promotions > ads) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.contains(appsLine), c.applications > apps);
        // The cache holds what the lists show, no more.
        auto stored =
            ZOLKCoreDataManager::defaultManager()->objectsForEntity(ZOLKAdEntity::kEntityName, std::nullopt, {});
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), ads);
    }
}

// Text past its bound is cut at a character boundary; an address past its
// bound is left out; a record whose id is past its bound is no record.
TEST_F(ZOLKBoundsTest, FieldsAreBoundedWhereTheyEnter) {
    const std::size_t name = ZOLKFieldBounds::kMaxNameBytes, text = ZOLKFieldBounds::kMaxTextBytes,
                      address = ZOLKFieldBounds::kMaxAddressBytes;
    const std::string at = "http://127.0.0.1/" + std::string(address - 17, 'a');
    ASSERT_EQ(at.size(), address);
    // "é" is two bytes: one past the bound falls in the middle of it.
    const std::string straddling = std::string(name - 1, 'n') + "\xC3\xA9";
    struct Case {
        const char* attribute;
        Value sent;
        std::optional<std::string> kept;
    } cases[] = {
        {"title", std::string(name, 't'), std::string(name, 't')},
        {"title", straddling, std::string(name - 1, 'n')},
        {"title", std::string(60 * 1024, 'x'), std::string(name, 'x')},
        {"featureText", std::string(text, 'f'), std::string(text, 'f')},
        {"featureText", std::string(text + 1, 'f'), std::string(text, 'f')},
        {"outlink", at, at},
        {"outlink", at + "b", std::nullopt},
        {"iPadLandscapeH", Value::Dictionary{{"url", at + "b"}}, std::nullopt},
        {"startDate", "2000-01-01" + std::string(60 * 1024, ' '), std::nullopt},
    };
    TestBundle bundle(host());
    Value::Array entries;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        entries.push_back(promotion("p" + std::to_string(i), {{cases[i].attribute, cases[i].sent}}));
    backend.promotions = board(entries);
    backend.moreApps = board({});
    registerAndWait();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.attribute) + " #" + std::to_string(i));
        platform::Ref<ZOLKManagedObject> record = ZOLKCoreDataManager::defaultManager()->findObjectForEntityName(
            ZOLKAdEntity::kEntityName, ZOLKPredicate{"objectId", "p" + std::to_string(i)});
        ASSERT_TRUE(record);
        auto value = record->string(c.attribute);
        if (std::string(c.attribute) == "startDate") {
            // A date cut to its bound no longer reads as one.
            ASSERT_TRUE(value);
            EXPECT_EQ(value->size(), name);
            continue;
        }
        EXPECT_EQ(value, c.kept);
    }

    // Ids: at the bound a record, past it none (and the list is not read).
    for (std::size_t length : {ZOLKFieldBounds::kMaxIdBytes, ZOLKFieldBounds::kMaxIdBytes + 1}) {
        SCOPED_TRACE(length);
        newRun();
        fs::remove(ZOLKCoreDataManager::storePath());
        backend.promotions = board({promotion(std::string(length, 'i'))});
        platform::LogCapture log;
        registerAndWait();
        const bool kept = length <= ZOLKFieldBounds::kMaxIdBytes;
        EXPECT_EQ(ids(ZOLKParentsSectionLib::sharedInstance()->adList()),
                  kept ? std::vector<std::string>{std::string(length, 'i')} : std::vector<std::string>{});
        EXPECT_EQ(log.contains("ZOLKParentsSectionLib: 1 of 1 promotions could not be read; the cache is kept"), !kept);
    }
}

// The store lookup's name is bounded like the back end's.
TEST_F(ZOLKBoundsTest, TheStoreLookupsNameIsBounded) {
    knot_test::LoopbackServer lookup;
    const std::string longName = std::string(ZOLKFieldBounds::kMaxNameBytes - 1, 'z') + "\xE2\x82\xAC" +  // "€"
                                 std::string(60 * 1024, 'z');
    lookup.http().Get("/lookup", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(*platform::jsonWrite(Value::Dictionary{
                            {"results", Value::Array{Value::Dictionary{
                                            {"trackName", longName},
                                            {"artworkUrl100", "http://127.0.0.1/" + std::string(4096, 'a')}}}}}),
                        "application/json");
    });
    lookup.start();
    TestBundle bundle(host());
    bundle.config().set("StoreLookup", lookup.url("/lookup"));
    bundle.write();
    backend.promotions = board({});
    backend.moreApps = board({moreApp("app-long", {{"ioas", "true"}, {"appStoreLink", "http://127.0.0.1/id42"}})});
    registerAndWait();
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    ASSERT_TRUE(runMainUntil([&] {
        return lib->moreAppList() && !lib->moreAppList()->empty() &&
               lib->moreAppList()->front()->name() != std::optional<std::string>("App app-long");
    }));
    EXPECT_EQ(lib->moreAppList()->front()->name(), std::string(ZOLKFieldBounds::kMaxNameBytes - 1, 'z'));
    EXPECT_EQ(lib->moreAppList()->front()->artwork100URL(), std::nullopt);
    lookup.stop();
}

// A list is saved in one transaction, however many records it holds, so
// that the disk's flush is waited for once per list.
TEST_F(ZOLKBoundsTest, AListIsSavedInOneTransaction) {
    TestBundle bundle(host());
    std::vector<std::uint64_t> saves;
    for (std::size_t n : {std::size_t{1}, ZOLKParentsSectionLib::kMaxAds}) {
        SCOPED_TRACE(n);
        newRun();
        fs::remove(ZOLKCoreDataManager::storePath());
        backend.promotions = board(promotions(n));
        backend.moreApps = board(moreApps(n));
        auto* store = ZOLKCoreDataManager::defaultManager();
        const std::uint64_t before = store->committedSaves();
        registerAndWait();
        ASSERT_TRUE(store->waitUntilSaved());
        saves.push_back(store->committedSaves() - before);
        auto stored = store->objectsForEntity(ZOLKMoreAppsEntity::kEntityName, std::nullopt, {});
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), n);
    }
    EXPECT_EQ(saves[0], saves[1]);
    EXPECT_LE(saves[1], 2u) << "one for each list";
}

// A record the back end no longer lists goes in the same transaction as the
// list that withdrew it, and a fetch right after the list no longer finds it.
TEST_F(ZOLKBoundsTest, AWithdrawnRecordGoesInTheListsOwnSave) {
    TestBundle bundle(host());
    backend.promotions = board(promotions(3));
    backend.moreApps = board(moreApps(2));
    registerAndWait();
    newRun();
    // promo0 changes, promo2 is withdrawn.
    backend.promotions = board(
        {promotion("promo0", {{"updatedAt", "2014-04-01T10:00:00.000Z"}, {"title", "Again"}}), promotion("promo1")});
    auto* store = ZOLKCoreDataManager::defaultManager();
    ASSERT_TRUE(store->waitUntilSaved());
    const std::uint64_t before = store->committedSaves();
    registerAndWait();
    auto stored = store->objectsForEntity(ZOLKAdEntity::kEntityName, std::nullopt, {});
    ASSERT_TRUE(stored);
    EXPECT_EQ(ids(&*stored), (std::vector<std::string>{"promo0", "promo1"}));
    EXPECT_FALSE(store->findObjectForEntityName(ZOLKAdEntity::kEntityName, ZOLKPredicate{"objectId", "promo2"}));
    EXPECT_EQ(stored->front()->string("title"), std::optional<std::string>("Again"));
    // The fetches above were answered without waiting for the save.
    ASSERT_TRUE(store->waitUntilSaved());
    EXPECT_EQ(store->committedSaves() - before, 1u) << "one save for the changed record and the withdrawn one";
}

// Pictures past what their use shows (here a promotion page) are refused by
// their header: never decoded, never kept. The ones at the bound are kept,
// in any format the program reads.
TEST_F(ZOLKBoundsTest, PicturesAreCheckedByTheirHeaderAlone) {
    const platform::MediaUse& page = ZOLKAdsView::pageUse();
    const auto widest = static_cast<std::uint32_t>(page.maxWidth * platform::OutsidePicture::kMaxFactor);
    using parents_ui_test::pngDeclaring;
    // A JPEG of 150 bytes declaring 8192 x 8192 pixels.
    std::string hostile = "\xFF\xD8\xFF\xE0";
    hostile += std::string("\x00\x70", 2) + std::string(110, 'J');
    hostile += std::string("\xFF\xC0\x00\x0B\x08\x20\x00\x20\x00\x01\x01\x11\x00", 13);
    hostile += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\xFF\xD9", 12);
    const std::string past = "pixels, larger than " + page.name + " shows";
    struct Case {
        const char* name;
        std::string bytes;
        bool kept;
        std::string why;
    } cases[] = {
        {"side.png", pngDeclaring(widest, 1024), true, ""},
        {"wide.png", pngDeclaring(widest + 1, 1), false, std::to_string(widest + 1) + " x 1 " + past},
        {"many.png", pngDeclaring(4097, 4096), false, "4097 x 4096 " + past},
        {"hostile.jpg", hostile, false, "8192 x 8192 " + past},
        {"moving.gif",
         std::string(
             "GIF89a\x10\x00\x10\x00\x00\x00\x00\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B", 29),
         true, ""},
        {"text.png", "<html>not found</html>", false, "is not kept: it is no picture the program reads"},
    };
    ASSERT_EQ(
        platform::readImageHeader(reinterpret_cast<const std::uint8_t*>(hostile.data()), hostile.size())->pixelCount(),
        8192ull * 8192);
    knot_test::LoopbackServer server;
    server.http().Get(R"(/media/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        for (const Case& c : cases)
            if (req.matches[1] == c.name) res.set_content(c.bytes, "image/png");
    });
    server.start();
    TestBundle bundle(host());
    platform::LogCapture log;
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    // Twelve hostile pictures at once, as a list of promotions would have them.
    std::vector<std::optional<std::optional<std::string>>> hostileDone(12);
    for (std::size_t i = 0; i < hostileDone.size(); ++i)
        ZOLKBoardRecord::downloadMedia(server.url("/media/hostile.jpg?" + std::to_string(i)), page,
                                       [&, i](const std::optional<std::string>& f) { hostileDone[i] = f; });
    ASSERT_TRUE(runMainUntil([&] {
        return std::all_of(hostileDone.begin(), hostileDone.end(), [](const auto& d) { return d.has_value(); });
    }));
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    for (const auto& d : hostileDone) EXPECT_FALSE(*d);
    // A decode of one would take 256 MB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB of peak memory";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::optional<std::string>> done;
        const std::string url = server.url(std::string("/media/") + c.name);
        ZOLKBoardRecord::downloadMedia(url, page, [&](const std::optional<std::string>& f) { done = f; });
        ASSERT_TRUE(runMainUntil([&] { return done.has_value(); }));
        EXPECT_EQ(done->has_value(), c.kept);
        EXPECT_EQ(fs::exists(*GlobalFunctions::cacheFilePathForURL(url)), c.kept);
        EXPECT_EQ(ZOLKBoardRecord::isRefusedMedia(url), !c.kept);
        if (!c.why.empty()) {
            const std::string line = "ZOLK: " + *GlobalFunctions::cacheFilePathForURL(url) + " ";
            const std::vector<std::string> lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.starts_with(line) && l.find(c.why) != std::string::npos;
            })) << ::testing::PrintToString(lines);
        }
    }
    server.stop();
}

// The media folder's bound holds while downloads run: each reserves its
// kind's largest file before it starts, against the folder's files and the
// others' reservations. The server holds every movie until the test lets
// one go, so the downloads under way are seen at their most; those that do
// not fit wait and are all kept in the end, and one that the folder alone
// has no room for is never asked for. The folder is filled with a sparse
// file, which takes no disk.
TEST_F(ZOLKBoundsTest, DownloadsUnderWayCountAgainstTheMediaFolder) {
    constexpr std::uintmax_t kMB = 1024 * 1024;
    const std::uintmax_t movie = ZOLKBoardRecord::kMaxMediaBytes, picture = ZOLKBoardRecord::kMaxPictureBytes;
    const std::uintmax_t bound = ZOLKBoardRecord::kMaxMediaFolderBytes;
    static_assert(ZOLKBoardRecord::kMaxMediaFolderBytes == 256 * 1024 * 1024 &&
                      ZOLKBoardRecord::kMaxMediaBytes == 64 * 1024 * 1024,
                  "the rows' counts below follow from these");
    struct Row {
        const char* what;
        std::uintmax_t filler;  // the folder's bytes before
        int movies;
        int atOnce;  // the most downloads under way; 0: none starts
    } rows[] = {
        {"an almost empty folder: three movies at a time", 1 * kMB, 7, 3},
        {"a folder past half full: one movie at a time", 150 * kMB, 3, 1},
        {"no room for a movie even alone", bound - movie + 1, 2, 0},
    };

    std::mutex mutex;
    std::condition_variable changed;
    int underWay = 0, most = 0, asked = 0, lets = 0;
    bool ending = false;
    knot_test::LoopbackServer server;
    server.http().Get(R"(/media/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ++asked;
        most = std::max(most, ++underWay);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::duration<double>(knot_test::kEventWait),
                         [&] { return lets > 0 || ending; });
        if (lets > 0) --lets;
        --underWay;
        changed.notify_all();
        const bool isMovie = req.matches[1].str().ends_with(".mp4");
        res.set_content(isMovie ? std::string(64 * 1024, 'm') : pngBytes(2, 7), isMovie ? "video/mp4" : "image/png");
    });
    server.start();
    TestBundle bundle(host());
    const fs::path folder = GlobalFunctions::cachePath();
    // What the folder holds on disk now, files and parts alike.
    auto diskBytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code gone;  // a part renamed meanwhile is counted as its file
            const std::uintmax_t bytes = entry.file_size(gone);
            if (!gone) total += bytes;
        }
        return total;
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string prefix = "/media/row" + std::to_string(&row - rows) + "-";
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(folder / "filler");
        fs::resize_file(folder / "filler", row.filler);
        {
            std::lock_guard lock(mutex);
            most = asked = lets = 0;
        }
        platform::LogCapture log;
        std::vector<std::optional<std::optional<std::string>>> done(static_cast<std::size_t>(row.movies));
        for (int i = 0; i < row.movies; ++i)
            ZOLKBoardRecord::downloadMedia(server.url(prefix + std::to_string(i) + ".mp4"), std::nullopt,
                                           [&, i](const std::optional<std::string>& f) { done[i] = f; });
        auto ended = [&] { return std::all_of(done.begin(), done.end(), [](const auto& d) { return d.has_value(); }); };

        if (row.atOnce == 0) {
            ASSERT_TRUE(runMainUntil(ended));
            for (const auto& d : done) EXPECT_FALSE(*d);
            EXPECT_TRUE(log.contains("no room for " + server.url(prefix + "0.mp4") + "; not downloaded"))
                << ::testing::PrintToString(log.lines());
            std::lock_guard lock(mutex);
            EXPECT_EQ(asked, 0);
            continue;
        }
        // One movie let go at a time: the next waiting one starts once its
        // room is given back, and never more than the bound allows.
        for (int left = row.movies; left > 0; --left) {
            ASSERT_TRUE(runMainUntil([&] {
                std::lock_guard lock(mutex);
                return underWay == std::min(left, row.atOnce);
            })) << left
                << " left";
            EXPECT_LE(diskBytes() + ZOLKBoardRecord::reservedMediaBytes(), bound);
            EXPECT_LE(row.filler + ZOLKBoardRecord::reservedMediaBytes(), bound);
            std::lock_guard lock(mutex);
            ++lets;
            changed.notify_all();
        }
        ASSERT_TRUE(runMainUntil(ended));
        for (const auto& d : done) EXPECT_TRUE(*d) << "nothing is lost";
        EXPECT_EQ(ZOLKBoardRecord::reservedMediaBytes(), 0u);
        std::lock_guard lock(mutex);
        EXPECT_EQ(most, row.atOnce);
        EXPECT_EQ(asked, row.movies);
    }
    // A picture's reservation is its own kind's: it fits where a movie
    // does not.
    ASSERT_LE(bound - movie + 1 + picture, bound);
    std::optional<std::optional<std::string>> kept;
    {
        std::lock_guard lock(mutex);
        ++lets;
    }
    ZOLKBoardRecord::downloadMedia(server.url("/media/small.png"), ZOLKAdsView::pageUse(),
                                   [&](const std::optional<std::string>& f) { kept = f; });
    ASSERT_TRUE(runMainUntil([&] { return kept.has_value(); }));
    EXPECT_TRUE(*kept);
    {
        std::lock_guard lock(mutex);
        ending = true;
        changed.notify_all();
    }
    server.stop();
}

}  // namespace zolk_bounds_test_cpp
