/*
 * Checks the cached promotion, more-apps and application records, the SQLite store behind them and
 * the media files they download, on the shared ParentsTest fixture. Dictionaries go in as the back
 * end would send them. An entity's class method finds or makes the record by its object id, and
 * the assertions read it through the record, the store or the disk. The store, the device profile
 * and the cache folder are shared by the whole process, so tests use distinct ids, and newRun()
 * comes before a check of what the file itself holds. Downloads finish later, so those tests keep
 * the main loop running with runMainUntil until a file or callback appears.
 */
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "ParentsTestSupport.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKFeatureView.h"
#include "platform/foundation/URL.h"

namespace zolk_records_test_cpp {

using namespace parents_test;
namespace fs = std::filesystem;

namespace {

// Gives the date in the machine's own time zone, moved by whole days of 86400 seconds; a negative
// offset goes back. The text takes ten characters and a terminator, so it fits the 16-byte buffer.
std::string localDay(int offsetDays) {
    std::time_t t = std::time(nullptr) + offsetDays * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

// The members come by value, so adding the id leaves the caller's table as it was. The record's
// fields sit one level down, under "promotion", where adWithDictionary looks for them.
platform::Value promotion(const std::string& id, platform::Value::Dictionary members) {
    members["objectId"] = id;
    return platform::Value::Dictionary{{"promotion", members}};
}

}  // namespace

using ZOLKRecordsTest = ParentsTest;

TEST_F(ZOLKRecordsTest, PromotionDatesAndFeatures) {
    struct Case {
        const char* name;
        platform::Value::Dictionary members;
        bool expired;
        bool featured;
    };
    // Worked out at run time, so the cases keep their meaning whatever day the test runs.
    const std::string today = localDay(0), tomorrow = localDay(1), yesterday = localDay(-1);
    // The end date is inclusive: a promotion ending today still runs, and the same holds for the
    // end of its featuring. One that has not started counts as expired, and a date that cannot be
    // read counts as absent. "featured later" has a yes value, so its start date alone must hold
    // it back.
    const Case cases[] = {
        {"ends today", {{"endDate", today}}, false, false},
        {"ended yesterday", {{"endDate", yesterday}}, true, false},
        {"starts tomorrow", {{"startDate", tomorrow}}, true, false},
        {"no dates", {}, false, false},
        {"unreadable dates", {{"startDate", "soon"}, {"endDate", "2014/01/01"}}, false, false},
        {"featured now", {{"featured", "true"}, {"featureEndDate", today}}, false, true},
        {"featured with white space and Y", {{"featured", "  Yes"}}, false, true},
        {"featured as a boolean", {{"featured", true}}, false, true},
        {"featured later", {{"featured", "1"}, {"featureStartDate", tomorrow}}, false, false},
        {"not featured", {{"featured", "false"}}, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an id of its own, p0, p1 and so on; with a shared id, a later case would
        // update the record of an earlier one instead of starting clean.
        auto ad = ZOLKAdEntity::adWithDictionary(promotion("p" + std::to_string(n++), c.members));
        ASSERT_TRUE(ad);
        EXPECT_EQ(ad->isExpired(), c.expired);
        EXPECT_EQ(ad->isFeaturedValid(), c.featured);
    }
}

TEST_F(ZOLKRecordsTest, DevicesStoreLinksAndLookups) {
    struct Case {
        const char* platForm;
        bool ipad, iphone, ipod;
    };
    // The value is compared with its case, so "iPhone" matches no device. "iphone" covers the iPod
    // too, while "ipad" covers neither of the small devices; an unknown or empty value shows the
    // app nowhere.
    const Case cases[] = {{"universal", true, true, true},
                          {"iphone", false, true, true},
                          {"ipad", true, false, false},
                          {"iPhone", false, false, false},
                          {"", false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platForm);
        auto app = ZOLKMoreAppsEntity::moreAppsWithDictionary(platform::Value::Dictionary{
            {"morefunapp",
             platform::Value::Dictionary{{"objectId", std::string("m-") + c.platForm}, {"platForm", c.platForm}}}});
        ASSERT_TRUE(app);
        for (auto [profile, expected] :
             {std::pair{"ipad-retina", c.ipad}, std::pair{"iphone-4inch", c.iphone}, std::pair{"ipod", c.ipod}}) {
            // isMatchTheDevice takes no argument and answers for the current profile, so the
            // profile has to be set before each question.
            ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
            EXPECT_EQ(app->isMatchTheDevice(), expected) << profile;
        }
    }
    // The id is the run of digits after "id" and ends at the query, so the 8 and the 1 of
    // "mt=8&ls=1" stay out of it.
    EXPECT_EQ(ZOLKMoreAppsEntity::appIDWithLinkString("http://127.0.0.1/app/zebra/id123456?mt=8&ls=1"), "123456");
    // An earlier part that looks like an id is passed over: "id9" comes first, yet the last one,
    // 777, is taken.
    EXPECT_EQ(ZOLKMoreAppsEntity::appIDWithLinkString("http://127.0.0.1/id9/app/id777"), "777");

    // The lookup takes digits only, and plain HTTP only to this machine.
    TestBundle bundle("127.0.0.1:8372");
    EXPECT_EQ(ZOLKMoreAppsEntity::lookupURLForStoreID("123456"), "http://127.0.0.1:8372/lookup?id=123456");
    // Most of these begin with good digits, so checking only the start would let them in. Pasted
    // into the address, "&" would add a parameter, and "#" would cut the rest off as a fragment.
    for (const char* id : {"", "12&country=xx", "1/../x", "12#", "12 3"})
        EXPECT_FALSE(ZOLKMoreAppsEntity::lookupURLForStoreID(id)) << id;
    bundle.config().set("StoreLookup", "http://store.example/lookup");
    bundle.write();
    // This id was accepted above, so the refusal can only come from the configured address: plain
    // HTTP to another host.
    EXPECT_FALSE(ZOLKMoreAppsEntity::lookupURLForStoreID("123456"));
    bundle.config().set("StoreLookup", "https://store.example/lookup");
    bundle.write();
    EXPECT_EQ(ZOLKMoreAppsEntity::lookupURLForStoreID("1"), "https://store.example/lookup?id=1");
}

TEST_F(ZOLKRecordsTest, UpsertsRewriteOnlyChangedRecordsAndPointersClearNothing) {
    platform::Value full = platform::Value::Dictionary{
        {"objectId", "a1"}, {"updatedAt", "u1"}, {"name", "Knotterbeast"}, {"active", true}};
    auto app = ZOLKAppEntity::appWithDictionary(full);
    ASSERT_TRUE(app);
    // Nothing here calls saveContext, so a clean record shows that the upsert sees to its own
    // saving.
    EXPECT_FALSE(app->hasChanges());

    // A pointer keeps what is stored.
    auto again = ZOLKAppEntity::appWithDictionary(ZOLKAPI::pointer("Application", "a1"));
    // Compares references: both must be the same object, not two records with equal values. The
    // checks through app further down rely on this.
    EXPECT_EQ(again, app);
    EXPECT_EQ(again->name(), std::optional<std::string>("Knotterbeast"));
    EXPECT_TRUE(again->isActive());

    // The same "updatedAt" rewrites nothing; a new one rewrites all, and an
    // absent member clears its attribute.
    full.set("name", "Renamed");
    // The name differs but "updatedAt" is still "u1", so the dictionary is taken as already known
    // and the old name stays.
    EXPECT_EQ(ZOLKAppEntity::appWithDictionary(full)->name(), std::optional<std::string>("Knotterbeast"));
    full.set("updatedAt", "u2");
    full.mutableDictionary().erase("active");
    EXPECT_EQ(ZOLKAppEntity::appWithDictionary(full)->name(), std::optional<std::string>("Renamed"));
    // Read through the reference made at the start, which shows that the update changed the record
    // in place.
    EXPECT_FALSE(app->isActive());

    // What was saved is what a new run reads.
    newRun();
    auto stored = ZOLKCoreDataManager::defaultManager()->findObjectForEntityName(ZOLKAppEntity::kEntityName,
                                                                                 ZOLKPredicate{"objectId", "a1"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->string("name"), std::optional<std::string>("Renamed"));
    // The stamp must be stored with the values, since the next upsert compares against it to
    // decide whether to rewrite.
    EXPECT_EQ(stored->string("updatedAt"), std::optional<std::string>("u2"));

    // Dictionaries without an object id make no record.
    EXPECT_FALSE(ZOLKAppEntity::appWithDictionary(platform::Value::Dictionary{{"name", "x"}}));
    EXPECT_FALSE(ZOLKAdEntity::adWithDictionary(platform::Value::Dictionary{{"promotion", "x"}}));
}

TEST_F(ZOLKRecordsTest, StoreFetchesSortsAndSchemaVersions) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    EXPECT_FALSE(store->objectsForEntity("ZOLKAppEntity", std::nullopt, {}));  // none rather than empty
    for (const char* id : {"b", "c", "a"})
        (void)ZOLKAppEntity::appWithDictionary(platform::Value::Dictionary{{"objectId", id}, {"name", id}});
    // With no sort given, records come back in the order they were made, not by id.
    auto inOrder = store->objectsForEntity("ZOLKAppEntity", std::nullopt, {});
    ASSERT_TRUE(inOrder);
    std::vector<std::string> names;
    for (const auto& r : *inOrder) names.push_back(*r->objectId());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a"}));
    // The false asks for descending order and the 2 is the limit: of a, b and c, this gives c and
    // then b.
    auto sorted = store->objectsForEntity("ZOLKAppEntity", std::nullopt, {{"name", false}}, 2);
    ASSERT_TRUE(sorted);
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_EQ(sorted->front()->objectId(), std::optional<std::string>("c"));
    // Attributes outside the schema fetch nothing (they never reach SQL).
    EXPECT_FALSE(store->objectsForEntity("ZOLKAppEntity", ZOLKPredicate{"name; DROP TABLE x", "a"}, {}));
    EXPECT_FALSE(store->objectsForEntity("NoSuchEntity", std::nullopt, {}));
    // A value with quotes is only a value.
    (void)ZOLKAppEntity::appWithDictionary(platform::Value::Dictionary{{"objectId", "x' OR '1'='1"}});
    // Spliced into the SQL text, this value would turn the condition into one that is true for
    // every row and fetch all four records; bound as a value, it matches one.
    EXPECT_EQ(store->objectsForEntity("ZOLKAppEntity", ZOLKPredicate{"objectId", "x' OR '1'='1"}, {})->size(), 1u);

    // Four records are stored by now, b, c, a and the quoted one, so three remain after this
    // deletion.
    store->deleteObject(store->findObjectForEntityName("ZOLKAppEntity", ZOLKPredicate{"objectId", "b"}));
    store->saveContext();
    EXPECT_EQ(store->objectsForEntity("ZOLKAppEntity", std::nullopt, {})->size(), 3u);

    // A file of another schema version starts empty.
    newRun();
    {
        // Changes the file through a separate connection, before the new run's store first opens
        // it. SQLite keeps user_version inside the database file, so the next open finds it there.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(ZOLKCoreDataManager::storePath().c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // None, as for an entity never filled: the three records of the other version are not read.
    EXPECT_FALSE(ZOLKCoreDataManager::defaultManager()->objectsForEntity("ZOLKAppEntity", std::nullopt, {}));
}

TEST_F(ZOLKRecordsTest, ServerNamesNeverWriteOutsideTheMediaFolder) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
    const std::string folder = GlobalFunctions::cachePath();
    struct Case {
        const char* path;        // as the server writes it after the host
        const char* expectName;  // the kept name, or "" for a digest name
        bool served = true;      // false: the client sends "/media/.." as "/", which has no media
    };
    // The encoded cases matter because a name that looks harmless in the address can decode to
    // "../", a leading "/" or a NUL byte. In the last case only the path gives the name, so the
    // "../../" in the query plays no part.
    const Case cases[] = {
        {"/media/plain.png", "plain.png"},
        {"/media/..", "", false},
        {"/media/%2E%2E%2F%2E%2E%2Fescape.png", ""},
        {"/media/..%2Fescape.png", ""},
        {"/media/%2Fetc%2Fescape.png", ""},
        {"/media/nul%00.png", ""},
        {"/media/.hidden", ""},
        {"/media/a%20b.png", ""},
        {"/media/x.png?name=../../escape.png", "x.png"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string url = backend.base() + c.path;
        auto path = GlobalFunctions::cacheFilePathForURL(url);
        ASSERT_TRUE(path);
        // Comparing the parent folder catches both kinds of escape: a name that climbs with ".."
        // and one that starts again from the root.
        EXPECT_EQ(fs::path(*path).parent_path(), fs::path(folder));
        std::string name = fs::path(*path).filename().string();
        EXPECT_TRUE(platform::Sandbox::isSafeFileName(name)) << name;
        // An empty expectName leaves the digest itself unchecked; such a case only has to give a
        // safe name inside the folder.
        if (*c.expectName) {
            EXPECT_EQ(name, c.expectName);
        }
        // End to end: a promotion with this address downloads into the folder.
        (void)ZOLKAdEntity::adWithDictionary(
            promotion("evil" + std::to_string(n++),
                      {{"mediaType", "image"}, {"iPadLandscapeH", platform::Value::Dictionary{{"url", url}}}}));
        if (c.served) {
            // The download ends on a later turn of the main loop, so the file is waited for at the
            // path worked out above, which also shows that the download uses that same path.
            EXPECT_TRUE(runMainUntil([&] { return fs::exists(*path); })) << *path;
        }
    }
    // Nothing was written anywhere else in the home.
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        auto p = entry.path().string();
        bool inMedia = entry.path().parent_path() == fs::path(folder);
        // Compared as a prefix, because SQLite puts its journal files beside the database under
        // the same path with a suffix added.
        bool isStore = p.starts_with(ZOLKCoreDataManager::storePath());
        EXPECT_TRUE(inMedia || isStore) << p;
    }
    EXPECT_FALSE(GlobalFunctions::cacheFilePathForURL(""));
}

// A media file past the cap fails its download with a log line naming it and
// leaves nothing in the folder, not even its temporary file; one within the
// cap is kept.
TEST_F(ZOLKRecordsTest, AMediaFilePastTheCapLeavesNoFile) {
    knot_test::LoopbackServer server;
    // Indexed by the digit in the address: 0.mp4 is 1 MiB over the cap, 1.mp4 is 4096 bytes.
    const std::size_t sizes[] = {ZOLKBoardRecord::kMaxMediaBytes + 1024 * 1024, 4096};
    server.http().Get(R"(/media/(\d)\.mp4)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::size_t total = sizes[std::stoi(req.matches[1])];
        // The body is produced piece by piece, so the large file never has to be in memory whole.
        // The std::min keeps the last piece within the total: for 1.mp4 it writes 4096 bytes, not
        // 256 KiB.
        res.set_content_provider(total, "video/mp4", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
            static const std::string chunk(256 * 1024, 'm');
            return sink.write(chunk.data(), std::min(length, chunk.size()));
        });
    });
    server.start();
    platform::LogCapture log;
    const std::string folder = GlobalFunctions::cachePath();
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        const std::string url = server.url("/media/" + std::to_string(i) + ".mp4");
        // The outer optional tells whether the callback has run, the inner one whether a file was
        // kept. A single optional could not tell a failed download from one still going on.
        std::optional<std::optional<std::string>> kept;
        ZOLKBoardRecord::downloadMedia(url, std::nullopt, [&](const std::optional<std::string>& path) { kept = path; });
        ASSERT_TRUE(runMainUntil([&] { return kept.has_value(); }, knot_test::kEventWait));
        if (i == 0) {
            EXPECT_FALSE(*kept);
            EXPECT_TRUE(log.contains("ZOLK: the reply from " + url + " is larger than"))
                << ::testing::PrintToString(log.lines());
            // This holds only because the oversized file comes first; after the kept one the
            // folder would no longer be empty.
            EXPECT_TRUE(fs::is_empty(folder));
        } else {
            ASSERT_TRUE(*kept);
            EXPECT_EQ(fs::file_size(**kept), sizes[1]);
        }
    }
    server.stop();
}

// A kept file's header, checked against a use: a picture the use shows, one
// it does not (the bytes' doing), and a file that cannot be read, which
// says nothing of any bytes and so refuses none.
TEST_F(ZOLKRecordsTest, APictureCheckTellsAnUnreadableFileFromARefusedOne) {
    using Check = ZOLKBoardRecord::PictureCheck;
    const platform::MediaUse tile{"a test tile", 300, 200};
    const std::string folder = GlobalFunctions::cachePath();
    std::ofstream(folder + "/small.png", std::ios::binary) << pngBytes(64, 90);
    std::ofstream(folder + "/huge.png", std::ios::binary) << pngBytes(2000, 90);
    std::ofstream(folder + "/text.png", std::ios::binary) << "no picture at all";
    // A folder with a picture's name exists but has no bytes to read, so it tests a failed read
    // apart from a missing file.
    fs::create_directories(folder + "/folder.png");
    struct Case {
        const char* name;
        Check check;
    } cases[] = {{"small.png", Check::Usable},
                 {"huge.png", Check::Refused},
                 {"text.png", Check::Refused},
                 {"folder.png", Check::Unreadable},
                 {"missing.png", Check::Unreadable}};
    platform::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZOLKBoardRecord::checkPicture(folder + "/" + c.name, c.name, tile), c.check);
    }
    EXPECT_TRUE(log.contains("huge.png is not kept: it is a PNG of 2000 x 2000 pixels"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("missing.png could not be read to check it"));
}

// The temporary files of downloads cut short by a kill go when the section
// registers at the next start; cached media, other files and a download
// still being written stay.
TEST_F(ZOLKRecordsTest, TheLeftoversOfKilledDownloadsAreSweptAtRegistration) {
    knot_test::Gate release;
    knot_test::LoopbackServer server;
    // Set on the server's thread and read on the main one, hence atomic.
    std::atomic<bool> asked{false};
    server.http().Get("/media/slow.png", [&](const httplib::Request&, httplib::Response& res) {
        asked = true;
        // The wait has a limit, so a test that fails before opening the gate does not leave the
        // handler waiting for good.
        release.wait(knot_test::kEventWait);
        res.status = 404;
    });
    server.start();
    TestBundle bundle("127.0.0.1:1");
    const fs::path folder = GlobalFunctions::cachePath();
    fs::create_directories(folder);
    // Only the first two have the full shape of a leftover: a leading dot, the name, ".part-" and
    // six characters. The others each miss one part of it: "b.png.part-AbC123" has no leading dot,
    // and "toolongname" has eleven characters.
    for (const char* name : {".a.png.part-AbC123", ".movie.mp4.part-zz9Zz9", "a.png", ".hidden", "b.png.part-AbC123",
                             ".c.png.part-toolongname"})
        std::ofstream(folder / name) << "bytes";
    std::optional<std::optional<std::string>> slow;
    ZOLKBoardRecord::downloadMedia(server.url("/media/slow.png"), ZOLKFeatureView::bannerUse(),
                                   [&](const std::optional<std::string>& path) { slow = path; });
    // Once the server has been asked, the download is under way, and its reply is held back by the
    // gate while the sweep runs.
    ASSERT_TRUE(runMainUntil([&] { return asked.load(); }, knot_test::kEventWait));
    // The end of the temporary name is not known beforehand, so the file is found by its prefix.
    std::string writing;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".slow.png.part-")) writing = entry.path().filename();
    ASSERT_FALSE(writing.empty());

    platform::LogCapture log;
    // The folder is listed straight after this call, so the sweep must be done by the time it
    // returns.
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    // A directory is listed in no set order, and the place of the name in writing varies, so both
    // lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".c.png.part-toolongname", ".hidden", "a.png", "b.png.part-AbC123", writing};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(log.contains("ZOLK: removed .a.png.part-AbC123, left by a download that never finished"))
        << ::testing::PrintToString(log.lines());
    // Lets the handler answer with its 404, so the download now ends as a failure.
    release.open();
    ASSERT_TRUE(runMainUntil([&] { return slow.has_value(); }, knot_test::kEventWait));
    EXPECT_FALSE(fs::exists(folder / writing)) << "a failed download takes its temporary file with it";
    server.stop();
}

}  // namespace zolk_records_test_cpp
