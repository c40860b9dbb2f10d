// The main thread never waits for the cache's writer, a lock or the disk: a
// launch whose cache another connection holds locked, whose disk flushes
// slowly, or whose writer never comes back, turns its run loop as an ordinary
// launch does; a stop signal then ends the process within half a second; the
// cache is whole afterwards and the lists are written once the wait is over.
// What the cache file gives back is held to the back end's field bounds.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ParentsTestSupport.h"
#include "SlowSyncVfs.h"
#include "parents/ZOLKEntities.h"
#include "platform/foundation/DispatchQueue.h"
#include "support/ChildProcess.h"

namespace zolk_store_wait_test_cpp {

using namespace parents_test;

namespace {

// What the launch meets.
enum class Wait {
    None,
    // Another connection holds the write lock (a second launch saving, the
    // command-line shell in a transaction): reads go on, writes wait.
    WriteLock,
    // Another connection holds the file exclusively (a tool rewriting it):
    // reads wait too.
    ExclusiveLock,
    // Every flush to the disk takes 0.3 s more.
    SlowSync,
    // The writer's first flush never comes back while the launch runs.
    HeldSync,
};

const char* nameOf(Wait wait) {
    switch (wait) {
        case Wait::None: return "none";
        case Wait::WriteLock: return "write-lock";
        case Wait::ExclusiveLock: return "exclusive-lock";
        case Wait::SlowSync: return "slow-sync";
        case Wait::HeldSync: return "held-sync";
    }
    return "?";
}

Wait waitNamed(const std::string& name) {
    for (Wait w : {Wait::None, Wait::WriteLock, Wait::ExclusiveLock, Wait::SlowSync, Wait::HeldSync})
        if (name == nameOf(w)) return w;
    return Wait::None;
}

// Another connection to the cache file holding a lock until released.
class Lock {
public:
    Lock(const std::string& path, const char* begin) {
        if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK)
            _held = sqlite3_exec(_db, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Lock() {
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

// Puts `wait` in place on the cache of the current home; lets it go when
// destroyed (or at release()).
class WaitInPlace {
public:
    explicit WaitInPlace(Wait wait) {
        const std::string path = ZOLKCoreDataManager::storePath();
        auto& disk = SlowSyncVfs::installed();
        switch (wait) {
            case Wait::None: break;
            case Wait::WriteLock: _lock = std::make_unique<Lock>(path, "BEGIN IMMEDIATE"); break;
            case Wait::ExclusiveLock: _lock = std::make_unique<Lock>(path, "BEGIN EXCLUSIVE"); break;
            case Wait::SlowSync: disk.delaySyncs(0.3); break;
            case Wait::HeldSync: disk.holdSyncs(); break;
        }
    }
    ~WaitInPlace() { release(); }
    bool inPlace() const { return !_lock || _lock->held(); }
    void release() {
        if (_lock) _lock->release();
        SlowSyncVfs::installed().letGo();
    }

private:
    std::unique_ptr<Lock> _lock;
};

// The longest turn of the main run loop while it lives: the longest gap
// between two beats of a timer that asks for a beat every 2 ms.
class TurnClock {
public:
    TurnClock() : _state(std::make_shared<State>()) {
        _state->last = std::chrono::steady_clock::now();
        beat(_state);
    }
    ~TurnClock() { _state->stopped = true; }
    double longest() const { return _state->longest; }
    std::uint64_t beats() const { return _state->beats; }

private:
    struct State {
        std::chrono::steady_clock::time_point last;
        double longest = 0;
        std::uint64_t beats = 0;
        bool stopped = false;
    };
    static void beat(std::shared_ptr<State> state) {
        platform::DispatchQueue::main()->after(0.002, [state] {
            if (state->stopped) return;
            const auto now = std::chrono::steady_clock::now();
            state->longest = std::max(state->longest, std::chrono::duration<double>(now - state->last).count());
            state->last = now;
            ++state->beats;
            beat(state);
        });
    }
    std::shared_ptr<State> _state;
};

// The file as another connection sees it: whether SQLite finds it intact,
// and the applications' rows with their update times.
struct FileView {
    std::string check;
    std::vector<std::string> apps;  // "objectId updatedAt"
};

FileView readFile(const std::string& path) {
    FileView view;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            view.check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT objectId, updatedAt FROM ZOLKMoreAppsEntity ORDER BY objectId", -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                view.apps.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return view;
}

std::string hostOf(const Backend& backend) { return "127.0.0.1:" + std::to_string(backend.server.port()); }

// Every application of the back end's list stored with its update time of
// `year`.
bool fileHoldsListOf(const std::string& year) {
    const FileView view = readFile(ZOLKCoreDataManager::storePath());
    if (view.apps.empty()) return false;
    for (const auto& app : view.apps)
        if (app.find(" " + year + "-") == std::string::npos) return false;
    return true;
}

// A first launch stores the lists; the back end's next lists carry new update
// times, so that the next launch saves them again.
void storeFirstLists(Backend& backend) {
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    ASSERT_TRUE(parents_section_test::runMainUntil(listsFinal));
    ASSERT_TRUE(ZOLKCoreDataManager::defaultManager()->waitUntilSaved());
    ASSERT_TRUE(fileHoldsListOf("2014"));
    backend.replaceInLists("\"2014-", "\"2015-");
}

// A launch until its lists are in and the run loop has turned a while after
// (for the saves they handed over): the longest turn, in seconds.
double launchAndTime() {
    TurnClock clock;
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    std::uint64_t beatsAtLists = 0;
    EXPECT_TRUE(parents_section_test::runMainUntil([&] {
        if (!beatsAtLists && listsFinal()) beatsAtLists = clock.beats() + 1;
        return beatsAtLists && clock.beats() >= beatsAtLists + 100;
    }));
    return clock.longest();
}

}  // namespace

using ZOLKStoreWaitTest = ParentsTest;

// A table of waits against a launch's run loop: the main thread flushes
// nothing, its longest turn stays within 100 ms of an ordinary launch's (a
// wait for the writer's lock is 500 ms, a flush of the slow disk 300 ms),
// the lists come in, and once the wait is over the cache is whole and holds
// the new lists.
TEST_F(ZOLKStoreWaitTest, TheMainThreadNeverWaitsForTheCache) {
    Backend backend;
    TestBundle bundle(hostOf(backend));
    storeFirstLists(backend);
    newRun();
    double ordinary = launchAndTime();
    const auto shown = ids(ZOLKParentsSectionLib::sharedInstance()->moreAppList());
    ASSERT_FALSE(shown.empty());
    ASSERT_TRUE(runMainUntil([] { return fileHoldsListOf("2015"); }));

    int year = 2015;
    // A launch with `wait` in place, on lists of a new year (so that it
    // saves them anew): its longest turn, in seconds.
    const auto launchWith = [&](Wait wait) {
        newRun();
        const std::string last = std::to_string(year), next = std::to_string(++year);
        backend.replaceInLists("\"" + last + "-", "\"" + next + "-");
        WaitInPlace inPlace(wait);
        EXPECT_TRUE(inPlace.inPlace());
        const int mainSyncs = SlowSyncVfs::installed().mainThreadSyncs();
        const double longest = launchAndTime();
        EXPECT_EQ(SlowSyncVfs::installed().mainThreadSyncs(), mainSyncs) << "the main thread flushed the cache";
        EXPECT_EQ(ids(ZOLKParentsSectionLib::sharedInstance()->moreAppList()), shown);
        inPlace.release();
        // The saves refused meanwhile are handed over again: nothing is lost.
        EXPECT_TRUE(runMainUntil([&] { return fileHoldsListOf(next); }));
        EXPECT_EQ(readFile(ZOLKCoreDataManager::storePath()).check, "ok");
        return longest;
    };
    for (Wait wait : {Wait::WriteLock, Wait::ExclusiveLock, Wait::SlowSync, Wait::HeldSync}) {
        SCOPED_TRACE(nameOf(wait));
        double longest = launchWith(wait);
        if (!knot_test::kUnderSanitizer) {
            // A busy machine makes a turn late, never early: a pair over the
            // bound is made again, and the wait's shorter turn is held to the
            // ordinary launch's longer one. A wait on the main thread is in
            // both of the wait's launches.
            if (longest > ordinary + 0.100) {
                ordinary = std::max(ordinary, launchWith(Wait::None));
                longest = std::min(longest, launchWith(wait));
            }
            EXPECT_LE(longest, ordinary + 0.100) << "the longest turn took " << longest * 1000 << " ms, against "
                                                 << ordinary * 1000 << " ms in an ordinary launch";
        }
        RecordProperty(std::string(nameOf(wait)) + "_longest_turn_ms", static_cast<int>(longest * 1000));
    }
    RecordProperty("ordinary_longest_turn_ms", static_cast<int>(ordinary * 1000));
}

// A launch on a home without a cache, its disk slow or its flushes held: the
// main thread writes nothing (its open only reads), its fetches answer from
// the records it holds until the writer has written the tables, and once
// the disk lets it the file holds the tables and the records saved.
TEST_F(ZOLKStoreWaitTest, AFreshCacheIsMadeByTheWriterAlone) {
    for (Wait wait : {Wait::SlowSync, Wait::HeldSync}) {
        SCOPED_TRACE(nameOf(wait));
        newRun();
        std::error_code ec;
        std::filesystem::remove(ZOLKCoreDataManager::storePath(), ec);
        WaitInPlace inPlace(wait);
        const int mainSyncs = SlowSyncVfs::installed().mainThreadSyncs();
        const int syncs = SlowSyncVfs::installed().syncs();
        ZOLKCoreDataManager* store = ZOLKCoreDataManager::defaultManager();
        if (wait == Wait::HeldSync) {
            EXPECT_FALSE(store->hasTables());
        }
        const std::string id = std::string("fresh-") + nameOf(wait);
        platform::Ref<ZOLKCompanyEntity> company(ZOLKCompanyEntity::companyWithDictionary(platform::Value::Dictionary{
            {"objectId", id}, {"updatedAt", "1"}, {"active", true}, {"companyName", "fresh"}}));
        ASSERT_TRUE(company);
        store->saveContext();
        auto found = store->objectsForEntity(ZOLKCompanyEntity::kEntityName, std::nullopt, {});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().get(), company.get());
        const auto written = [&] { return store->hasTables() && store->committedSaves() > 0; };
        // A slow disk writes them while it is slow; a held one once let go.
        if (wait == Wait::SlowSync) {
            EXPECT_TRUE(runMainUntil(written));
        }
        inPlace.release();
        EXPECT_TRUE(runMainUntil(written));
        EXPECT_GE(SlowSyncVfs::installed().syncs(), syncs + 2) << "the tables and the record were not flushed";
        EXPECT_EQ(SlowSyncVfs::installed().mainThreadSyncs(), mainSyncs) << "the main thread flushed the cache";
        ASSERT_TRUE(store->waitUntilSaved());
        newRun();
        EXPECT_TRUE(ZOLKCoreDataManager::defaultManager()->hasTables());
        auto stored = ZOLKCoreDataManager::defaultManager()->findObjectForEntityName(ZOLKCompanyEntity::kEntityName,
                                                                                     ZOLKPredicate{"objectId", id});
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->string("companyName"), std::optional<std::string>("fresh"));
        EXPECT_EQ(readFile(ZOLKCoreDataManager::storePath()).check, "ok");
    }
}

// A save refused for the lock is not taken for written: its records stay
// changed, a retry is due, and the retry writes them once the lock is gone.
TEST_F(ZOLKStoreWaitTest, ASaveRefusedForTheLockIsWrittenLater) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    auto* company = ZOLKCompanyEntity::companyWithDictionary(platform::Value::Dictionary{
        {"objectId", "c1"}, {"updatedAt", "1"}, {"active", true}, {"companyName", "first"}});
    ASSERT_TRUE(company);
    ASSERT_TRUE(store->waitUntilSaved());
    platform::Ref<ZOLKCompanyEntity> held(company);
    const std::uint64_t committed = store->committedSaves();
    {
        Lock lock(ZOLKCoreDataManager::storePath(), "BEGIN IMMEDIATE");
        ASSERT_TRUE(lock.held());
        held->setValue("companyName", platform::Value("second"));
        store->saveContext();
        ASSERT_TRUE(runMainUntil([&] { return store->isRetryPending(); }));
        EXPECT_TRUE(held->hasChanges());
        EXPECT_EQ(store->committedSaves(), committed);
        // Main still reads the record's newest value.
        auto found =
            store->objectsForEntity(ZOLKCompanyEntity::kEntityName, ZOLKPredicate{"companyName", "second"}, {});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->front().get(), held.get());
    }
    ASSERT_TRUE(runMainUntil([&] { return store->committedSaves() > committed && !held->hasChanges(); }));
    newRun();
    auto stored = ZOLKCoreDataManager::defaultManager()->findObjectForEntityName(ZOLKCompanyEntity::kEntityName,
                                                                                 ZOLKPredicate{"objectId", "c1"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->string("companyName"), std::optional<std::string>("second"));
}

// A cache whose fields are past every bound (written by an older version, or
// by anything that can write the home) gives the records what a reply would:
// text cut to its bound, addresses past theirs left out, and no record for
// an id past its bound.
TEST_F(ZOLKStoreWaitTest, WhatTheCacheGivesBackIsBounded) {
    Backend backend;
    TestBundle bundle(hostOf(backend));
    storeFirstLists(backend);
    newRun();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(ZOLKCoreDataManager::storePath().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "UPDATE ZOLKMoreAppsEntity SET name = ?1, platForm = 'universal' || ?1, "
                                     "shortcut = ?2, ioas = ?1",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        const std::string name(32 * 1024, 'N'), address = "http://127.0.0.1/" + std::string(32 * 1024, 'a');
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, address.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        const std::string longId(ZOLKFieldBounds::kMaxIdBytes + 1, 'i');
        const std::string insert =
            "INSERT INTO ZOLKMoreAppsEntity (objectId, name, parentApp, active, platForm) "
            "VALUES ('" +
            longId + "', 'long id', '" + kAppID + "', 1, 'universal')";
        EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto records =
        ZOLKCoreDataManager::defaultManager()->objectsForEntity(ZOLKMoreAppsEntity::kEntityName, std::nullopt, {});
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 4u) << "the row keyed by an id past its bound is no record";
    for (const auto& record : *records) {
        SCOPED_TRACE(record->objectId().value_or("?"));
        ASSERT_LE(record->objectId()->size(), ZOLKFieldBounds::kMaxIdBytes);
        EXPECT_EQ(record->string("name"), std::string(ZOLKFieldBounds::kMaxNameBytes, 'N'));
        EXPECT_EQ(record->string("platForm")->size(), ZOLKFieldBounds::kMaxNameBytes);
        EXPECT_FALSE(record->string("shortcut")) << "an address cut short would be another";
    }
}

// Runs in a copy of this program (below): a launch of the section on the
// home and with the wait named in the environment, its run loop turning
// until a stop signal, as the game's does; then it returns, as the game's
// main does once a stop has ended its run.
std::atomic<int> gStop{0};
extern "C" void onStop(int signal) { gStop.store(signal); }

TEST(ZOLKStoreWaitChild, DISABLED_LaunchesUntilStopped) {
    const char* home = std::getenv("ZOLK_WAIT_HOME");
    const char* host = std::getenv("ZOLK_WAIT_BACK_END");
    ASSERT_TRUE(home && host);
    platform::Sandbox::setHome(home);
    ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    TestBundle bundle(host);
    const std::string collect = "http://" + parents_section_test::refusedHost() + "/collect";
    PAI::setCollectEndpoints(collect, collect);
    const Wait wait = waitNamed(std::getenv("ZOLK_WAIT") ? std::getenv("ZOLK_WAIT") : "");
    // The flushes are this process's own; the locks are held by the test.
    if (wait == Wait::SlowSync) SlowSyncVfs::installed().delaySyncs(2);
    if (wait == Wait::HeldSync) SlowSyncVfs::installed().holdSyncs();
    struct sigaction action {};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    TurnClock clock;
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    ASSERT_TRUE(parents_section_test::runMainUntil(listsFinal));
    std::printf("lists in\n");
    std::fflush(stdout);
    ASSERT_TRUE(parents_section_test::runMainUntil([] { return gStop.load() != 0; }));
}

// A stop signal sent while the cache waits is answered within what the same
// stop takes without the wait and the end's own wait for the writer
// (kExitWaitSeconds), nothing more; and the cache is whole afterwards,
// holding the last list written.
TEST_F(ZOLKStoreWaitTest, AStopIsTakenWhileTheCacheWaits) {
    Backend backend;
    TestBundle bundle(hostOf(backend));
    storeFirstLists(backend);
    // A launch of a copy of this program with the wait in place, stopped
    // once its lists are in: seconds from the stop signal to its end.
    const auto stopped = [&](Wait wait) {
        newRun();
        std::unique_ptr<Lock> lock;
        if (wait == Wait::WriteLock) lock = std::make_unique<Lock>(ZOLKCoreDataManager::storePath(), "BEGIN IMMEDIATE");
        if (wait == Wait::ExclusiveLock)
            lock = std::make_unique<Lock>(ZOLKCoreDataManager::storePath(), "BEGIN EXCLUSIVE");
        EXPECT_TRUE(!lock || lock->held());
        auto child =
            knot_test::ChildProcess::start("ZOLKStoreWaitChild.DISABLED_LaunchesUntilStopped",
                                           {"ZOLK_WAIT_HOME=" + home.str(), "ZOLK_WAIT_BACK_END=" + hostOf(backend),
                                            std::string("ZOLK_WAIT=") + nameOf(wait)});
        EXPECT_TRUE(child.started());
        std::optional<std::string> line;
        while ((line = child.readLine()) && *line != "lists in") {
        }
        EXPECT_TRUE(line) << "the child ended before its lists were in";
        const auto stop = std::chrono::steady_clock::now();
        EXPECT_TRUE(child.signal(SIGTERM));
        EXPECT_EQ(child.wait(), std::optional<int>(0));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
        lock.reset();
        const FileView view = readFile(ZOLKCoreDataManager::storePath());
        EXPECT_EQ(view.check, "ok");
        EXPECT_TRUE(fileHoldsListOf("2014") || fileHoldsListOf("2015")) << ::testing::PrintToString(view.apps);
        return seconds;
    };
    double ordinary = stopped(Wait::None);
    RecordProperty("none_end_after_stop_ms", static_cast<int>(ordinary * 1000));
    for (Wait wait : {Wait::WriteLock, Wait::ExclusiveLock, Wait::SlowSync, Wait::HeldSync}) {
        SCOPED_TRACE(nameOf(wait));
        double seconds = stopped(wait);
        // A busy machine makes a run late, never early. A pair over the
        // bound is made again, and the wait's earlier stop is held to the
        // ordinary one's later.
        if (!knot_test::kUnderSanitizer && seconds > ordinary + ZOLKCoreDataManager::kExitWaitSeconds) {
            ordinary = std::max(ordinary, stopped(Wait::None));
            seconds = std::min(seconds, stopped(wait));
        }
        RecordProperty(std::string(nameOf(wait)) + "_end_after_stop_ms", static_cast<int>(seconds * 1000));
        if (!knot_test::kUnderSanitizer) {
            EXPECT_LE(seconds, ordinary + ZOLKCoreDataManager::kExitWaitSeconds)
                << "the process ended " << seconds << " s after the stop signal, " << ordinary << " s without a wait";
        }
    }
}

}  // namespace zolk_store_wait_test_cpp
