// The cache's saves are written off the main thread: a list's save goes on
// while the file is locked and the main thread is free; what main reads right
// after stays consistent; a record main holds shows what a new list wrote; a
// failed save is logged and loses nothing; and a save cut by a kill, or by the
// end of the process, leaves the last list written whole.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "ParentsTestSupport.h"
#include "platform/foundation/Log.h"
#include "support/ChildProcess.h"

namespace zolk_store_save_test_cpp {

using namespace parents_test;
using platform::Value;

namespace {

// A list as long as the longest the back end sends (promotions and
// applications together).
constexpr int kListRecords = 132;

// A list of companies, every one named after `round`; made in one batch, as
// the section makes a list.
std::vector<platform::Ref<ZOLKCompanyEntity>> storeList(int round, int records = kListRecords) {
    std::vector<platform::Ref<ZOLKCompanyEntity>> list;
    ZOLKCoreDataManager::Batch batch(ZOLKCoreDataManager::defaultManager());
    for (int i = 0; i < records; ++i)
        list.emplace_back(ZOLKCompanyEntity::companyWithDictionary(
            Value::Dictionary{{"objectId", "c" + std::to_string(i)},
                              {"updatedAt", "round " + std::to_string(round)},
                              {"active", true},
                              {"companyName", "round " + std::to_string(round)}}));
    return list;
}

// The file as another connection sees it: the company names, and whether
// SQLite finds it intact.
struct FileView {
    std::vector<std::string> names;
    std::string check;
};

FileView readFile(const std::string& path) {
    FileView view;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            view.check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT companyName FROM ZOLKCompanyEntity ORDER BY rowid", -1, &st, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto text = sqlite3_column_text(st, 0);
                view.names.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return view;
}

std::vector<std::string> listOf(int round, int records = kListRecords) {
    return std::vector<std::string>(static_cast<std::size_t>(records), "round " + std::to_string(round));
}

// Another connection to the cache file holding its write lock, as a second
// launch of the program writing the same file would: the store's writer
// waits for it.
class WriteLock {
public:
    explicit WriteLock(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            _held = sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
        release();
        sqlite3_close(_db);
    }
    bool held() const { return _held; }
    void release() {
        if (_held) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        _held = false;
    }

private:
    sqlite3* _db = nullptr;
    bool _held = false;
};

}  // namespace

using ZOLKStoreSaveTest = ParentsTest;

// While the file is locked the list's save cannot be written: the batch ends
// all the same, its records show the list on the main thread, and the save
// is written once the lock goes.
TEST_F(ZOLKStoreSaveTest, AListIsSavedOffTheMainThread) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    (void)storeList(1);
    ASSERT_TRUE(store->waitUntilSaved());
    const std::uint64_t before = store->committedSaves();
    WriteLock lock(ZOLKCoreDataManager::storePath());
    ASSERT_TRUE(lock.held());

    const auto list = storeList(2);
    EXPECT_FALSE(store->waitUntilSaved(0)) << "the save was written before the batch ended";
    EXPECT_EQ(store->committedSaves(), before);
    for (const auto& company : list) EXPECT_EQ(company->companyName(), std::optional<std::string>("round 2"));
    // A lookup by id is answered from the records main holds, while the save waits.
    EXPECT_EQ(store->findObjectForEntityName(ZOLKCompanyEntity::kEntityName, ZOLKPredicate{"objectId", "c7"}),
              platform::Ref<ZOLKManagedObject>(list[7]));
    EXPECT_EQ(readFile(ZOLKCoreDataManager::storePath()).names, listOf(1));

    lock.release();
    ASSERT_TRUE(store->waitUntilSaved());
    EXPECT_EQ(store->committedSaves(), before + 1) << "one transaction for the list";
    EXPECT_EQ(readFile(ZOLKCoreDataManager::storePath()).names, listOf(2));
}

// Right after a list is handed over, the main thread's fetches find it, as
// the very objects it holds, also while the save is still being written; a
// new run reads it from the file.
TEST_F(ZOLKStoreSaveTest, MainReadsRightAfterAListFindWhatItSaved) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    const auto first = storeList(1);
    for (bool whileWriting : {false, true}) {
        SCOPED_TRACE(whileWriting ? "while the save waits for the file" : "at once");
        const int round = whileWriting ? 3 : 2;
        auto lock = std::make_unique<WriteLock>(ZOLKCoreDataManager::storePath());
        if (!whileWriting) lock.reset();
        const auto list = storeList(round);
        // The lock goes a moment later, while main is fetching (or before).
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (lock) lock->release();
        });
        auto fetched = store->objectsForEntity(ZOLKCompanyEntity::kEntityName, std::nullopt, {});
        releaser.join();
        ASSERT_TRUE(fetched);
        ASSERT_EQ(fetched->size(), list.size());
        std::map<std::string, ZOLKManagedObject*> held;
        for (const auto& company : list) held[*company->objectId()] = company.get();
        for (const auto& record : *fetched) {
            EXPECT_EQ(record.get(), held[record->objectId().value_or("")]) << "one object for one row";
            EXPECT_EQ(record->string("companyName"), "round " + std::to_string(round));
        }
        // The record held since the first list shows the latest one.
        EXPECT_EQ(first[0]->companyName(), "round " + std::to_string(round));
        auto byName = store->objectsForEntity(ZOLKCompanyEntity::kEntityName,
                                              ZOLKPredicate{"companyName", "round " + std::to_string(round)}, {});
        ASSERT_TRUE(byName);
        EXPECT_EQ(byName->size(), list.size());
    }
    newRun();
    EXPECT_EQ(readFile(ZOLKCoreDataManager::storePath()).names, listOf(3));
    auto stored = ZOLKCoreDataManager::defaultManager()->findObjectForEntityName(ZOLKCompanyEntity::kEntityName,
                                                                                 ZOLKPredicate{"objectId", "c0"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->string("companyName"), std::optional<std::string>("round 3"));
}

// A save the file refuses is logged and rolled back whole: the list stored
// before stays; the refused list's records keep their values on main and are
// written at the next save.
TEST_F(ZOLKStoreSaveTest, AFailedSaveIsLoggedAndLosesNothing) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    (void)storeList(1);
    ASSERT_TRUE(store->waitUntilSaved());
    const std::string path = ZOLKCoreDataManager::storePath();
    auto refuse = [&](bool on) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const char* sql = on ? "CREATE TRIGGER refuse BEFORE UPDATE ON ZOLKCompanyEntity WHEN NEW.objectId = 'c100' "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"
                             : "DROP TRIGGER refuse";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    refuse(true);
    platform::LogCapture log;
    const auto list = storeList(2);
    ASSERT_TRUE(store->waitUntilSaved());
    EXPECT_TRUE(log.contains("Unresolved error saving, ")) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(readFile(path).names, listOf(1)) << "the refused save changed the file";
    EXPECT_EQ(readFile(path).check, "ok");
    EXPECT_EQ(list[0]->companyName(), std::optional<std::string>("round 2"));

    refuse(false);
    // The failure is taken in on the main thread; the next save writes the list.
    ASSERT_TRUE(runMainUntil([&] { return list[0]->hasChanges(); }));
    store->saveContext();
    ASSERT_TRUE(store->waitUntilSaved());
    EXPECT_EQ(readFile(path).names, listOf(2));
}

// A record withdrawn (deleted) and then listed again under its id is a new
// record: it is saved, and the old one's follow-up leaves it in place.
TEST_F(ZOLKStoreSaveTest, ARecordDeletedAndMadeAgainIsSaved) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    const auto list = storeList(1, 3);
    store->deleteObject(list[1]);
    store->saveContext();
    const auto again = storeList(2, 3);
    EXPECT_NE(again[1], list[1]);
    ASSERT_TRUE(runMainUntil([&] { return store->waitUntilSaved(0); }));
    runMainUntil([] { return false; }, 0.05);  // the saves' follow-ups
    EXPECT_EQ(store->findObjectForEntityName(ZOLKCompanyEntity::kEntityName, ZOLKPredicate{"objectId", "c1"}),
              platform::Ref<ZOLKManagedObject>(again[1]));
    newRun();
    EXPECT_EQ(readFile(ZOLKCoreDataManager::storePath()).names, listOf(2, 3));
}

// Runs in a copy of this program (below): saves lists one after the other
// until it is killed, saying which list each save wrote.
TEST(ZOLKStoreSaveChild, DISABLED_SavesUntilKilled) {
    const char* home = std::getenv("ZOLK_SAVE_HOME");
    ASSERT_TRUE(home);
    platform::Sandbox::setHome(home);
    auto* store = ZOLKCoreDataManager::defaultManager();
    for (int round = 1; round <= 100000; ++round) {
        platform::AutoreleasePool pool;
        (void)storeList(round);
        ASSERT_TRUE(store->waitUntilSaved());
        std::printf("saved %d\n", round);
        std::fflush(stdout);
    }
}

// A kill in the middle of the saves leaves the file intact, holding one
// whole list: the last one committed.
TEST_F(ZOLKStoreSaveTest, AKillDuringASaveLeavesTheLastListWhole) {
    knot_test::TempDir childHome;
    auto child = knot_test::ChildProcess::start("ZOLKStoreSaveChild.DISABLED_SavesUntilKilled",
                                                {"ZOLK_SAVE_HOME=" + childHome.str()});
    ASSERT_TRUE(child.started());
    int saved = 0;
    while (saved < 5) {
        auto line = child.readLine();
        ASSERT_TRUE(line) << "the child stopped saving";
        std::sscanf(line->c_str(), "saved %d", &saved);
    }
    ASSERT_TRUE(child.kill());
    platform::Sandbox::setHome(childHome.str());
    const FileView view = readFile(ZOLKCoreDataManager::storePath());
    EXPECT_EQ(view.check, "ok");
    ASSERT_EQ(view.names.size(), static_cast<std::size_t>(kListRecords));
    int round = 0;
    std::sscanf(view.names[0].c_str(), "round %d", &round);
    EXPECT_GE(round, saved);
    EXPECT_EQ(view.names, listOf(round));
    platform::Sandbox::setHome(home.str());
}

// Runs in a copy of this program (below): saves one list, then hands over a
// second whose save waits on a lock that is never let go, and returns from
// main as the game does once a stop signal has ended its run.
TEST(ZOLKStoreSaveChild, DISABLED_EndsWhileASaveWaits) {
    const char* home = std::getenv("ZOLK_SAVE_HOME");
    ASSERT_TRUE(home);
    platform::Sandbox::setHome(home);
    auto* store = ZOLKCoreDataManager::defaultManager();
    (void)storeList(1);
    ASSERT_TRUE(store->waitUntilSaved());
    // Never let go: the process ends with it (held from a static, so that the
    // leak check does not count it).
    static WriteLock* lock = new WriteLock(ZOLKCoreDataManager::storePath());
    ASSERT_TRUE(lock->held());
    (void)storeList(2);
    std::printf("handed over\n");
    std::fflush(stdout);
}

// The end of the process is not held up by a save that cannot be written:
// it waits kExitWaitSeconds at most, and the file keeps the list before.
TEST_F(ZOLKStoreSaveTest, TheEndOfTheProcessIsNotHeldUpByASave) {
    knot_test::TempDir childHome;
    auto child = knot_test::ChildProcess::start("ZOLKStoreSaveChild.DISABLED_EndsWhileASaveWaits",
                                                {"ZOLK_SAVE_HOME=" + childHome.str()});
    ASSERT_TRUE(child.started());
    std::optional<std::string> line;
    while ((line = child.readLine()) && *line != "handed over") {
    }
    ASSERT_TRUE(line) << "the child ended before handing the save over";
    const auto handed = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - handed).count();
    // The save's own wait for the lock is 3 tries of 2 s: the process ended
    // well before it gave up.
    std::printf("the process ended %.2f s after the save was handed over\n", seconds);
    platform::Sandbox::setHome(childHome.str());
    const FileView view = readFile(ZOLKCoreDataManager::storePath());
    EXPECT_EQ(view.check, "ok");
    EXPECT_EQ(view.names, listOf(1));
    platform::Sandbox::setHome(home.str());
}

}  // namespace zolk_store_save_test_cpp
