/*
 * Exercises the SQLite store of analytics hits on files in temporary directories. Adding and
 * deleting change what the same store fetches at once, but reach the file only with save, so the
 * tests open a second store on the same path to see what is really on disk. save and the delete
 * calls return an optional error, which is why EXPECT_FALSE around them means success. Further
 * tests cover trimming to the hit limit, a damaged file, a full disk and a write lock held by
 * another connection.
 */
#include "analytics/PAIDataStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>

#include "AnalyticsTestSupport.h"
#include "analytics/PAIThread.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Application.h"
#include "support/TestSupport.h"

namespace pai_data_store_test_cpp {

namespace {

// Each call makes a separate store over the file. It sees what others have saved, not what they
// still hold unsaved.
platform::Ref<PAIDataStore> openStore(const std::string& path) {
    return platform::make<PAIDataStore>([&](PAIDataStore& s) { return s.initWithPath(path); });
}

// Times are seconds since 1970. The null "&ea" is there to show that a null value is stored as
// such and not dropped. The id is left at 0, because addHit returns the one to use afterwards.
PAIStoredHit hitAt(double seconds, const std::string& label) {
    return PAIStoredHit{0, platform::Date(seconds), PAIParameters{{"&t", "event"}, {"&el", label}, {"&ea", nullptr}}};
}

// Throws when a hit has no "&el", so every hit read through here needs that label.
std::vector<std::string> labels(const std::vector<PAIStoredHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.parameters.at("&el").string());
    return out;
}

}  // namespace

TEST(PAIDataStoreTest, ClientIdIsMadeOnceAndKeptAcrossStarts) {
    knot_test::TempDir home;
    platform::Sandbox::setHome(home.str());
    std::string id;
    {
        // The inner scope drops this reference before the id is asked for again, so that the
        // second dataStore() call plays the part of a later start.
        platform::Ref<PAIDataStore> store = PAIDataStore::dataStore();
        id = store->clientId();
        EXPECT_EQ(store->path(), home.str() + "/Library/pulseanalytics-v3.sql");
    }
    EXPECT_TRUE(std::filesystem::exists(home.file("Library/pulseanalytics-v3.sql")));
    ASSERT_EQ(id.size(), 36u);
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
    EXPECT_EQ(PAIDataStore::dataStore()->clientId(), id);
    // The home is a static setting shared by the whole process, so it must not go on pointing at
    // this test's directory.
    platform::Sandbox::setHome("");
}

TEST(PAIDataStoreTest, HitsComeBackOldestFirstWithUnsavedChanges) {
    knot_test::TempDir dir;
    platform::Ref<PAIDataStore> store = openStore(dir.file("hits.sql"));
    // Added in the order 300, 100, 200, so the expected a, b, c can come only from sorting by
    // time, not from the order of adding.
    ASSERT_TRUE(store->addHit(hitAt(300, "c")));
    ASSERT_TRUE(store->addHit(hitAt(100, "a")));
    platform::Result<std::int64_t> b = store->addHit(hitAt(200, "b"));
    ASSERT_TRUE(b);

    // A limit of 0 means no limit.
    auto all = store->fetchHitsWithLimit(0);
    ASSERT_TRUE(all);
    EXPECT_EQ(labels(*all), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE((*all)[0].parameters.at("&ea").isNull());  // null survives the store
    EXPECT_EQ((*all)[1].timestamp->timeIntervalSince1970(), 200);
    auto two = store->fetchHitsWithLimit(2);
    EXPECT_EQ(labels(*two), (std::vector<std::string>{"a", "b"}));

    // The unknown id 999999 is passed over without an error, and the known one is still deleted: 3
    // hits become 2.
    EXPECT_FALSE(store->deleteHitsWithIds({*b, 999999}));
    EXPECT_EQ(*store->hitCount(), 2);
    EXPECT_FALSE(store->save());

    // A hit without a time gets the time it was stored.
    double before = platform::Date::now().timeIntervalSince1970();
    ASSERT_TRUE(store->addHit(PAIStoredHit{0, std::nullopt, {{"&el", "now"}}}));
    // The current time is far later than 100 and 300 seconds after 1970, so the new hit sorts last
    // and back() finds it.
    auto last = store->fetchHitsWithLimit(0)->back();
    EXPECT_GE(last.timestamp->timeIntervalSince1970(), before);
    EXPECT_FALSE(store->save());

    // Saved changes are what a new store over the file finds.
    platform::Ref<PAIDataStore> again = openStore(dir.file("hits.sql"));
    EXPECT_EQ(labels(*again->fetchHitsWithLimit(0)), (std::vector<std::string>{"a", "c", "now"}));
    // Like adding, this takes effect on disk only with the save that follows, which a third store
    // then confirms.
    EXPECT_FALSE(again->deleteAllHits());
    EXPECT_FALSE(again->save());
    EXPECT_EQ(*openStore(dir.file("hits.sql"))->hitCount(), 0);
}

TEST(PAIDataStoreTest, UnsavedChangesAreNotOnDisk) {
    knot_test::TempDir dir;
    platform::Ref<PAIDataStore> store = openStore(dir.file("hits.sql"));
    ASSERT_TRUE(store->addHit(hitAt(1, "saved")));
    ASSERT_FALSE(store->save());
    ASSERT_TRUE(store->addHit(hitAt(2, "pending")));
    // Opened while "pending" is still unsaved, so it finds only the first hit.
    platform::Ref<PAIDataStore> reader = openStore(dir.file("hits.sql"));
    EXPECT_EQ(labels(*reader->fetchHitsWithLimit(0)), (std::vector<std::string>{"saved"}));
    ASSERT_FALSE(store->save());
    // The reader that was already open sees the new save on its next fetch, so it need not be
    // reopened.
    EXPECT_EQ(labels(*reader->fetchHitsWithLimit(0)), (std::vector<std::string>{"saved", "pending"}));
}

TEST(PAIDataStoreTest, SaveDropsTheOldestHitsBeyondTheLimit) {
    knot_test::TempDir dir;
    platform::Ref<PAIDataStore> store = openStore(dir.file("hits.sql"));
    ASSERT_EQ(store->maxHitCount(), 2000u);
    // Times run from 1000 to 3000 and make one hit more than the limit. Saving drops the oldest,
    // label "0", and leaves "1" to "2000".
    for (int i = 0; i < 2001; ++i) ASSERT_TRUE(store->addHit(hitAt(1000 + i, std::to_string(i))));
    platform::LogCapture log;
    ASSERT_FALSE(store->save());
    auto hits = store->fetchHitsWithLimit(0);
    ASSERT_EQ(hits->size(), 2000u);
    EXPECT_EQ(hits->front().parameters.at("&el").string(), "1");
    EXPECT_EQ(hits->back().parameters.at("&el").string(), "2000");

    store->setMaxHitCount(3);
    // With the 2000 hits kept above this makes 2001, so a limit of 3 drops 1998 of them in one
    // save. Time 5000 is later than 3000, which makes "newest" the last.
    ASSERT_TRUE(store->addHit(hitAt(5000, "newest")));
    ASSERT_FALSE(store->save());
    EXPECT_EQ(labels(*store->fetchHitsWithLimit(0)), (std::vector<std::string>{"1999", "2000", "newest"}));
}

TEST(PAIDataStoreTest, ADamagedFileIsMovedAsideAndANewStoreStarts) {
    knot_test::TempDir dir;
    const std::string path = dir.file("hits.sql");
    const std::string junk(8192, 'x');
    {
        // The inner scope closes the stream, so all the bytes are in the file before the store
        // opens it.
        std::ofstream out(path, std::ios::binary);
        out << "this is no database " << junk;
    }
    platform::LogCapture log;
    platform::Ref<PAIDataStore> store = openStore(path);
    ASSERT_TRUE(store->isSetUp());
    EXPECT_TRUE(log.contains("Corrupted database with URL file://" + path));
    EXPECT_TRUE(log.contains("Moved the damaged store aside to " + path + ".corrupt-"));

    // The damaged bytes are kept beside the new store.
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // Only the start of the name is compared, since the part after "corrupt-" is not known
        // here.
        if (entry.path().filename().string().rfind("hits.sql.corrupt-", 0) == 0) {
            ++aside;
            // 20 is the length of the text written before the junk, so the file must hold 20 +
            // 8192 = 8212 bytes, none lost or added.
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 20 + junk.size());
        }
    }
    EXPECT_EQ(aside, 1);

    EXPECT_EQ(store->clientId().size(), 36u);
    ASSERT_TRUE(store->addHit(hitAt(1, "after")));
    ASSERT_FALSE(store->save());
    EXPECT_EQ(labels(*openStore(path)->fetchHitsWithLimit(0)), (std::vector<std::string>{"after"}));
}

using analytics_test::SmallDisk;

// After a commit that failed on a full disk, the store works again as soon
// as there is room: it does not stay on a transaction SQLite rolled back.
TEST(PAIDataStoreTest, AFullDiskFailsOneSaveAndTheStoreRecoversWhenThereIsRoomAgain) {
    SmallDisk disk("512k");
    // Mounting can be refused by the system the tests run on, which says nothing about the store,
    // so the test is skipped then.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.reason();
    {
        platform::Ref<PAIDataStore> store = openStore(disk.file("hits.sql"));
        ASSERT_TRUE(store->addHit(hitAt(100, "before")));
        ASSERT_FALSE(store->save());

        // Takes up the free space, so that the saves below soon run out of room.
        disk.fill("filler");
        std::optional<platform::Error> failed;
        // 200 hits of at least 8192 bytes come to over 1.6 million bytes, more than the whole 512k
        // disk, so the loop has ample tries to meet the failure.
        for (int i = 0; i < 200 && !failed; ++i) {
            PAIStoredHit big = hitAt(200 + i, "full");
            big.parameters["&cd"] = std::string(8192, 'y');
            // Leaves failed empty, so the assertion after the loop accepts only a failure reported
            // by save.
            if (!store->addHit(big)) break;
            failed = store->save();
        }
        ASSERT_TRUE(failed) << "the disk never filled";
        // SQLite's extended result codes keep the primary code in their low byte. The mask lets
        // any kind of SQLITE_FULL match.
        EXPECT_EQ(failed->code() & 0xff, SQLITE_FULL) << failed->description();

        std::filesystem::remove(disk.file("filler"));
        ASSERT_TRUE(store->addHit(hitAt(1000, "after")));
        std::optional<platform::Error> saved = store->save();
        EXPECT_FALSE(saved) << saved->description();
        ASSERT_TRUE(store->addHit(hitAt(1001, "later")));
        saved = store->save();
        EXPECT_FALSE(saved) << saved->description();
    }
    // What was saved before and after the full disk is on it.
    platform::Ref<PAIDataStore> again = openStore(disk.file("hits.sql"));
    auto hits = again->fetchHitsWithLimit(0);
    ASSERT_TRUE(hits);
    std::vector<std::string> found = labels(*hits);
    // How many of the big hits fitted before the disk was full is not fixed, so they are left out
    // of the comparison.
    std::erase(found, "full");
    EXPECT_EQ(found, (std::vector<std::string>{"before", "after", "later"}));
}

// The application's notices save the store without holding the main thread
// while the analytics thread waits: with another connection holding the
// file's write lock and a hit waiting for it on the analytics thread, the
// notice of going to the background returns before the hit is stored, and so
// does the end of the run, which waits only briefly. Once the lock is let go
// the hit, and the save the notice asked for, are on disk.
TEST(PAIDataStoreTest, TheApplicationsNoticesNeverWaitOutAnotherProcesssLock) {
    for (const char* notice :
         {platform::kApplicationWillResignActiveNotification, platform::kApplicationWillTerminateNotification}) {
        SCOPED_TRACE(notice);
        knot_test::TempDir dir;
        const std::string path = dir.file("hits.sql");
        platform::Ref<PAIDataStore> store = openStore(path);
        ASSERT_TRUE(store->isSetUp());
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::atomic<bool> adding{false}, added{false};
        // With false the call returns without waiting for the block. Waiting here would hang on
        // the lock that this same thread has to let go.
        PAIPerformOnAnalyticsThread(
            [&] {
                adding = true;
                EXPECT_TRUE(store->addHit(hitAt(1, "waited")));
                added = true;
            },
            false);
        ASSERT_TRUE(knot_test::waitUntil([&] { return adding.load(); }));
        platform::NotificationCenter::defaultCenter()->postNotification(notice, nullptr);
        EXPECT_FALSE(added.load()) << "the notice waited for the analytics thread, which waited for the lock";
        EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        // The block refers to locals of this loop pass, so the pass must not end before the block
        // has set its last flag.
        ASSERT_TRUE(knot_test::waitUntil([&] { return added.load(); }));
        // Asked on the analytics thread after the save the notice handed over.
        EXPECT_EQ(labels(*openStore(path)->fetchHitsWithLimit(0)), (std::vector<std::string>{"waited"}));
    }
}

}  // namespace pai_data_store_test_cpp
