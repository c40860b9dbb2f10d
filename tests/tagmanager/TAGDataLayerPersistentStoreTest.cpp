#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TAGTestLog.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Sandbox.h"
#include "platform/store/Database.h"
#include "support/ChildProcess.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGDataLayerModel.h"
#include "tagmanager/TAGTypes.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_data_layer_persistent_store_test_cpp {

using platform::Database;
using platform::Object;
using platform::Ref;
using platform::Statement;

namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVariable = "TAG_DATALAYER_TEST_HOME";
// What a child that ends with a full queue held its file with.
constexpr const char* kHolderVariable = "TAG_DATALAYER_TEST_HOLD";

Ref<TAGString> str(const std::string& s) { return TAGString::stringWithString(s); }
Ref<TAGNumber> num(std::int64_t n) { return TAGNumber::numberWithLongLong(n); }
std::string text(const Object* object) { return object ? TAGTypes::objectToString(object)->string() : "none"; }

Ref<TAGDictionary> map(std::vector<std::pair<std::string, Ref<Object>>> entries) {
    auto m = TAGDictionary::dictionary();
    for (auto& [key, value] : entries) m->setObject(value, key);
    return m;
}

// Every case has a home of its own, and leaves the home to the environment.
class TAGDataLayerStore : public ::testing::Test {
protected:
    void SetUp() override { platform::Sandbox::setHome(_home.str()); }
    void TearDown() override { platform::Sandbox::setHome(""); }

    std::string home() const { return _home.str(); }
    std::string databasePath() const { return platform::Sandbox::libraryDirectory() + "/pulse_tagmanager.db"; }

    static Ref<TAGDataLayerPersistentStoreImpl> newStore(std::uint64_t maxItems = 2000) {
        return platform::make<TAGDataLayerPersistentStoreImpl>([&](TAGDataLayerPersistentStoreImpl& s) {
            return maxItems == 2000 ? s.init()
                                    : s.initWithDatabaseName("pulse_tagmanager.db", maxItems,
                                                             platform::make<platform::OperationQueue>());
        });
    }
    static void finish(TAGDataLayerPersistentStoreImpl* store) {
        ASSERT_TRUE(store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    }

    // A store whose writes wait until the test lets its queue go on (resume):
    // writes as slow as they come.
    static Ref<TAGDataLayerPersistentStoreImpl> heldStore(std::uint64_t maxItems = 2000) {
        auto queue = platform::make<platform::OperationQueue>();
        queue->setSuspended(true);
        return platform::make<TAGDataLayerPersistentStoreImpl>([&](TAGDataLayerPersistentStoreImpl& s) {
            return s.initWithDatabaseName("pulse_tagmanager.db", maxItems, queue);
        });
    }
    static void resume(TAGDataLayerPersistentStoreImpl* store) {
        store->operationQueue()->setSuspended(false);
        finish(store);
    }

    // What a data layer holds once `store`'s rows are pushed back at a start,
    // as "key=value" lines of its top-level keys.
    static std::vector<std::string> modelAfterLoad(TAGDataLayerPersistentStoreImpl* store) {
        auto callback = platform::make<Rows>();
        store->loadSaved(callback);
        EXPECT_TRUE(knot_test::waitUntil([&] { return callback->done.load(); }));
        TAGDataLayerModel model;
        std::set<std::string> top;
        for (const auto& kv : callback->rows) {
            model.merge(kv->key(), kv->value());
            top.insert(kv->key().substr(0, kv->key().find('.')));
        }
        std::vector<std::string> lines;
        for (const std::string& key : top) lines.push_back(key + "=" + text(model.get(key).get()));
        return lines;
    }

    // True when a damaged file was set aside beside the store's.
    static bool aFileWasSetAside() {
        for (const auto& entry : fs::directory_iterator(platform::Sandbox::libraryDirectory()))
            if (entry.path().filename().string().rfind("pulse_tagmanager.db.damaged-", 0) == 0) return true;
        return false;
    }

    // Starts a store on the file a case prepared, saves new=2 and starts
    // again: the second start loads `loaded`, neither fails, and the file was
    // set aside or kept as `setAside` says.
    static void startsOverThePreparedFile(const std::vector<std::string>& loaded, bool setAside) {
        tag_test::LogCollector log;
        {
            Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
            load(store.get());
            save(store.get(), {{"new", num(2)}});
            finish(store.get());
        }
        EXPECT_EQ(load(newStore().get()), loaded);
        for (const auto& line : log->lines()) {
            EXPECT_EQ(line.find("Error initializing PTM database"), std::string::npos) << line;
            EXPECT_EQ(line.find("Failed to insert data"), std::string::npos) << line;
        }
        EXPECT_EQ(aFileWasSetAside(), setAside);
    }

    // What a load delivers, as "key=value" lines.
    static std::vector<std::string> load(TAGDataLayerPersistentStoreImpl* store) {
        auto callback = platform::make<Collector>();
        store->loadSaved(callback);
        EXPECT_TRUE(knot_test::waitUntil([&] { return callback->done.load(); }));
        std::lock_guard lock(callback->mutex);
        return callback->lines;
    }

    // A data layer over `store` whose saved entries are in: pushes made
    // before would wait in its queue.
    static Ref<TAGDataLayer> loadedLayer(const Ref<TAGDataLayerPersistentStoreImpl>& store) {
        auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
        EXPECT_TRUE(knot_test::waitUntil([&] { return layer->persistentStoreLoaded(); }));
        return layer;
    }

    static void save(TAGDataLayerPersistentStoreImpl* store,
                     const std::vector<std::pair<std::string, Ref<Object>>>& entries,
                     std::uint64_t lifetime = 3'600'000) {
        TAGKeyValues keyValues;
        for (const auto& [key, value] : entries) keyValues.push_back(TAGKeyValue::keyValue(key, value));
        store->saveKeyValues(keyValues, lifetime);
    }

    std::vector<std::string> keysInFile() const {
        auto db = Database::open(databasePath());
        std::vector<std::string> keys;
        Statement rows = db->prepare("SELECT key FROM datalayer ORDER BY ID");
        while (rows.step() == Statement::Step::Row) keys.push_back(rows.text(0));
        return keys;
    }

    class Rows : public TAGDataLayerPersistentStoreCallback {
    public:
        void onKeyValuesLoaded(const TAGKeyValues& keyValues) override {
            rows = keyValues;
            done = true;
        }
        TAGKeyValues rows;
        std::atomic<bool> done{false};
    };

    class Collector : public TAGDataLayerPersistentStoreCallback {
    public:
        void onKeyValuesLoaded(const TAGKeyValues& keyValues) override {
            {
                std::lock_guard lock(mutex);
                for (const auto& kv : keyValues) lines.push_back(kv->key() + "=" + text(kv->value()));
            }
            done = true;
        }
        std::mutex mutex;
        std::vector<std::string> lines;
        std::atomic<bool> done{false};
    };

private:
    knot_test::TempDir _home;
};

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back(prefix + std::to_string(i) + "=" + std::to_string(i));
    return lines;
}

TEST_F(TAGDataLayerStore, AFreshHomeGetsTheTableAndLoadsNothing) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    EXPECT_EQ(store->databaseName(), "pulse_tagmanager.db");
    EXPECT_EQ(store->maxNumStoredItems(), 2000u);
    EXPECT_EQ(store->operationQueue()->maxConcurrentOperationCount(), 1);
    EXPECT_FALSE(fs::exists(databasePath()));  // nothing opened before the first piece of work
    EXPECT_TRUE(load(store.get()).empty());
    EXPECT_EQ(store->databasePath(), home() + "/Library/pulse_tagmanager.db");
    ASSERT_TRUE(fs::exists(databasePath()));
    auto db = Database::open(databasePath());
    Statement columns = db->prepare("SELECT name, type FROM pragma_table_info('datalayer') ORDER BY cid");
    std::vector<std::string> seen;
    while (columns.step() == Statement::Step::Row) seen.push_back(columns.text(0) + " " + columns.text(1));
    EXPECT_EQ(seen, (std::vector<std::string>{"ID INTEGER", "key TEXT", "value BLOB", "expires INTEGER"}));
}

TEST_F(TAGDataLayerStore, SavesEveryKindOfValueAndLoadsItBackInOrder) {
    auto nested = map({{"k", TAGArray::arrayWithObjects({num(1), str("two"), TAGBoolean::booleanWithBool(false)})},
                       {"n", TAGNull::null()}});
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    save(store.get(), {{"s", str("text")},
                       {"i", num(-42)},
                       {"d", TAGNumber::numberWithDouble(2.5)},
                       {"b", TAGBoolean::booleanWithBool(true)},
                       {"m", nested},
                       {"z", TAGDistinctZero::distinctZero()}});
    save(store.get(), {{"later", str("x")}});
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"s=text", "i=-42", "d=2.5", "b=true",
                                                           "m={k=[1, two, false], n=<null>}", "z=0", "later=x"}));
}

TEST_F(TAGDataLayerStore, ExpiredRowsGoAtTheNextLoad) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    save(store.get(), {{"long", str("y")}});
    finish(store.get());
    {
        auto db = Database::open(databasePath());
        std::optional<platform::Data> value = platform::KeyedArchiver::archivedDataWithRootObject(str("v"));
        ASSERT_TRUE(value);
        // One that expired a second ago, one that expires this millisecond.
        const auto now = static_cast<std::int64_t>(platform::Date::now().timeIntervalSince1970() * 1000);
        Statement insert = db->prepare("INSERT INTO datalayer (key, value, expires) VALUES (?, ?, ?)");
        for (auto [key, expires] : {std::pair<const char*, std::int64_t>{"past", now - 1000}, {"now", now}}) {
            insert.reset();
            insert.bind(1, key).bind(2, *value).bind(3, expires);
            ASSERT_TRUE(insert.run());
        }
    }
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"long=y"}));
    EXPECT_EQ(keysInFile(), (std::vector<std::string>{"long"}));
}

// A lifetime past what the clock counts must not wrap into the past.
TEST_F(TAGDataLayerStore, AnEndlessLifetimeKeepsTheValue) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    save(store.get(), {{"forever", str("x")}}, std::numeric_limits<std::uint64_t>::max());
    save(store.get(), {{"long", str("y")}}, std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"forever=x", "long=y"}));
}

TEST_F(TAGDataLayerStore, MakesRoomByDroppingTheOldestRows) {
    tag_test::LogCollector log;
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore(5);
    for (int i = 0; i < 5; ++i) save(store.get(), {{"k" + std::to_string(i), num(i)}});
    save(store.get(), {{"k5", num(5)}, {"k6", num(6)}, {"k7", num(7)}});
    EXPECT_EQ(load(store.get()), numbered("k", 3, 8));
    EXPECT_TRUE(log->has("info DataLayer store full, deleting 3 entries to make room."));
    // More than the limit at once: every older row goes, all new ones stay.
    std::vector<std::pair<std::string, Ref<Object>>> many;
    for (int i = 10; i < 17; ++i) many.emplace_back("m" + std::to_string(i), num(i));
    save(store.get(), many);
    EXPECT_EQ(load(store.get()), numbered("m", 10, 17));
}

// Row ids past 2^32: deleting the oldest must name them whole.
// Rows are few, but each may be large: the file keeps so many bytes. The
// oldest rows make room, and a value that cannot fit is not kept, nor an
// older value of its key that would come back in its place.
TEST_F(TAGDataLayerStore, KeepsSoManyBytesAndDropsTheOldestRowsToMakeRoom) {
    auto store = newStore();
    const std::string megabyte(1 << 20, 'x');
    for (int i = 0; i < 6; ++i) save(store.get(), {{"k" + std::to_string(i), str(megabyte)}});
    finish(store.get());
    EXPECT_EQ(keysInFile(), (std::vector<std::string>{"k3", "k4", "k5"}));
    save(store.get(), {{"k5", str(std::string(TAGDataLayerPersistentStoreImpl::kMaxStoredBytes, 'y'))}});
    finish(store.get());
    EXPECT_EQ(keysInFile(), (std::vector<std::string>{"k3", "k4"}));
    auto db = Database::open(databasePath());
    Statement bytes = db->prepare("SELECT SUM(length(key) + length(value)) FROM datalayer");
    ASSERT_EQ(bytes.step(), Statement::Step::Row);
    EXPECT_LE(bytes.int64(0), static_cast<std::int64_t>(TAGDataLayerPersistentStoreImpl::kMaxStoredBytes));
    // What the next start pushes back.
    EXPECT_EQ(load(store.get()).size(), 2u);
}

TEST_F(TAGDataLayerStore, DeletesRowsByTheirWhole64BitIds) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore(2);
    EXPECT_TRUE(load(store.get()).empty());
    {
        auto db = Database::open(databasePath());
        std::optional<platform::Data> value = platform::KeyedArchiver::archivedDataWithRootObject(str("v"));
        ASSERT_TRUE(value);
        Statement insert = db->prepare("INSERT INTO datalayer (ID, key, value, expires) VALUES (?, ?, ?, ?)");
        const std::int64_t base = (std::int64_t{1} << 32) + 1;
        for (std::int64_t id : {base, base + 1}) {
            insert.reset();
            insert.bind(1, id).bind(2, "old" + std::to_string(id - base)).bind(3, *value).bind(4, INT64_MAX);
            ASSERT_TRUE(insert.run());
        }
        // A row with id 1 is what a 32-bit binding of the first id would hit.
        ASSERT_FALSE(db->exec("UPDATE sqlite_sequence SET seq = 4294967298 WHERE name = 'datalayer'"));
    }
    save(store.get(), {{"new", str("n")}});
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"old1=v", "new=n"}));
}

TEST_F(TAGDataLayerStore, ClearsAKeyAndTheKeysBelowItLiterally) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    std::vector<std::pair<std::string, Ref<Object>>> entries;
    for (const char* key :
         {"a.b", "a.b.c", "a.bc", "A.B.c", "a_b", "a_b.x", "aXb", "aXb.x", "p%", "p%.x", "pq.x", "p.x"})
        entries.emplace_back(key, num(1));
    save(store.get(), entries);
    store->clearKeysWithPrefix("a.b");
    store->clearKeysWithPrefix("a_b");
    store->clearKeysWithPrefix("p%");
    finish(store.get());
    EXPECT_EQ(keysInFile(), (std::vector<std::string>{"a.bc", "A.B.c", "aXb", "aXb.x", "pq.x", "p.x"}));
}

TEST_F(TAGDataLayerStore, KeysComeBackAsTheyWereSaved) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    save(store.get(), {{"007", num(1)}, {"1e3", num(2)}, {"1.50", num(3)}, {" 4", num(4)}, {"", num(5)}});
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"007=1", "1e3=2", "1.50=3", " 4=4", "=5"}));
}

TEST_F(TAGDataLayerStore, SkipsAValueThatCannotBeReadAndLoadsTheRest) {
    tag_test::LogCollector log;
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    save(store.get(), {{"first", str("1")}, {"broken", str("2")}, {"last", str("3")}});
    finish(store.get());
    {
        auto db = Database::open(databasePath());
        Statement spoil = db->prepare("UPDATE datalayer SET value = ? WHERE key = 'broken'");
        spoil.bind(1, platform::dataFromString("not an archive"));
        ASSERT_TRUE(spoil.run());
    }
    Ref<TAGDataLayerPersistentStoreImpl> next = newStore();
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(next); });
    ASSERT_TRUE(knot_test::waitUntil([&] { return layer->persistentStoreLoaded(); }));
    layer->push(map({{"after", num(1)}}));
    EXPECT_EQ(text(layer->get("first").get()), "1");
    EXPECT_EQ(text(layer->get("broken").get()), "none");
    EXPECT_EQ(text(layer->get("last").get()), "3");
    EXPECT_TRUE(log->has("error Skipping a stored value that cannot be read, under the key broken"));
}

TEST_F(TAGDataLayerStore, ADamagedFileIsSetAsideAndWhatCanBeReadIsKept) {
    tag_test::LogCollector log;
    constexpr int kEntries = 300;
    {
        Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
        std::vector<std::pair<std::string, Ref<Object>>> entries;
        for (int i = 0; i < kEntries; ++i) entries.emplace_back("k" + std::to_string(i), num(i));
        save(store.get(), entries);
        finish(store.get());
    }
    // Spoil the file's last page: the newest rows live there.
    const auto size = fs::file_size(databasePath());
    ASSERT_GE(size, 8u * 4096);
    {
        std::fstream file(databasePath(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size - 4096));
        const std::string junk(4096, '\xA5');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    layer->push(map({{"after", num(1)}}));  // never held up by the damage
    std::vector<std::string> loaded = load(store.get());
    ASSERT_FALSE(loaded.empty());
    EXPECT_LT(loaded.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(loaded, numbered("k", 0, static_cast<int>(loaded.size())));
    EXPECT_EQ(text(layer->get("k0").get()), "0");
    EXPECT_TRUE(
        log->hasPrefix("warning Recovered " + std::to_string(loaded.size()) + " entries from the damaged store"));
    EXPECT_TRUE(aFileWasSetAside());
    // The rows carried over are in the new file for the next start.
    EXPECT_EQ(load(newStore().get()), loaded);
}

TEST_F(TAGDataLayerStore, AFileThatIsNoDatabaseIsReplaced) {
    fs::create_directories(platform::Sandbox::libraryDirectory());
    ASSERT_TRUE(platform::writeFile(databasePath(), platform::Data(10000, 0x42)));
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    Ref<TAGDataLayer> layer = loadedLayer(store);
    layer->push(map({{"v", str("x")}, {"ptm", map({{"lifetime", str("1h")}})}}));
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"v=x"}));
}

// A file whose table has another layout fails every start and every save:
// it is set aside as damaged, with what can be read from it carried over,
// and a new file starts. A layout that still takes the store's rows stays.
TEST_F(TAGDataLayerStore, ATableOfAnotherLayoutIsSetAside) {
    const std::string usual =
        "ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, expires INTEGER NOT "
        "NULL";
    struct Case {
        const char* what;
        std::string columns;
        bool setAside;
        std::vector<std::string> loaded;  // after saving new=2
    };
    const std::vector<Case> cases = {
        {"other columns", "name TEXT, data BLOB", true, {"new=2"}},
        {"a column the store never fills", usual + ", owner TEXT NOT NULL", true, {"old=1", "new=2"}},
        {"an ID that is no row id",
         "ID INTEGER NOT NULL, key TEXT, value BLOB, expires INTEGER",
         true,
         {"old=1", "new=2"}},
        {"one more column that may stay empty", usual + ", note TEXT", false, {"old=1", "new=2"}},
    };
    const platform::Data one = *platform::KeyedArchiver::archivedDataWithRootObject(num(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        knot_test::TempDir home;
        platform::Sandbox::setHome(home.str());
        fs::create_directories(platform::Sandbox::libraryDirectory());
        {
            auto db = Database::open(databasePath());
            ASSERT_TRUE(db);
            ASSERT_FALSE(db->exec(("CREATE TABLE datalayer (" + c.columns + ")").c_str()));
            if (c.columns.find("expires") != std::string::npos) {
                Statement insert =
                    db->prepare(std::string("INSERT INTO datalayer (ID, key, value, expires") +
                                (c.columns.find("owner") != std::string::npos ? ", owner) VALUES (1, ?, ?, ?, 'x')"
                                                                              : ") VALUES (1, ?, ?, ?)"));
                insert.bind(1, std::string("old")).bind(2, one).bind(3, std::numeric_limits<std::int64_t>::max());
                ASSERT_EQ(insert.step(), Statement::Step::Done);
            }
        }
        startsOverThePreparedFile(c.loaded, c.setAside);
    }
    platform::Sandbox::setHome(home());
}

// SQLite's names ignore case and tables, views and indexes share them: a
// table named in another case, or a view or an index under the table's name,
// would fail every start as a table of another layout did. Such a file is set
// aside in the same way; a table of the store's layout in another case stays.
TEST_F(TAGDataLayerStore, AnObjectOfTheTablesNameInAnotherCaseOrKindIsSetAside) {
    const std::string usual =
        "ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, expires INTEGER NOT "
        "NULL";
    struct Case {
        const char* what;
        std::string create;
        bool setAside;
        std::vector<std::string> loaded;  // after saving new=2
    };
    const std::vector<Case> cases = {
        {"a table of another layout, named in capitals",
         "CREATE TABLE DataLayer (name TEXT, data BLOB)",
         true,
         {"new=2"}},
        {"a view",
         "CREATE VIEW datalayer AS SELECT 1 AS ID, 'old' AS key, x'00' AS value, 0 AS expires",
         true,
         {"new=2"}},
        {"a view named in capitals", "CREATE VIEW DATALAYER AS SELECT 1 AS one", true, {"new=2"}},
        {"an index", "CREATE TABLE other (a TEXT); CREATE INDEX datalayer ON other (a)", true, {"new=2"}},
        {"the store's table named in capitals",
         "CREATE TABLE DATALAYER (" + usual + "); INSERT INTO DATALAYER (key, value, expires) VALUES ('old', ?, ?)",
         false,
         {"old=1", "new=2"}},
    };
    const platform::Data one = *platform::KeyedArchiver::archivedDataWithRootObject(num(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        knot_test::TempDir home;
        platform::Sandbox::setHome(home.str());
        fs::create_directories(platform::Sandbox::libraryDirectory());
        {
            auto db = Database::open(databasePath());
            ASSERT_TRUE(db);
            const std::size_t split = c.create.find("; ");
            ASSERT_FALSE(db->exec(c.create.substr(0, split).c_str()));
            if (split != std::string::npos) {
                const std::string sql = c.create.substr(split + 2);
                Statement second = db->prepare(sql);
                if (sql.find('?') != std::string::npos)
                    second.bind(1, one).bind(2, std::numeric_limits<std::int64_t>::max());
                ASSERT_EQ(second.step(), Statement::Step::Done);
            }
        }
        startsOverThePreparedFile(c.loaded, c.setAside);
    }
    platform::Sandbox::setHome(home());
}

// Another program holds the file: the load gives up at once, the saved rows
// stay in the file, and what is saved meanwhile is written once it is free.
TEST_F(TAGDataLayerStore, ALockedFileNeverHoldsUpAPushAndLosesNothing) {
    tag_test::LogCollector log;
    {
        Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
        save(store.get(), {{"before", str("1")}});
        finish(store.get());
    }
    auto holder = Database::open(databasePath());
    ASSERT_TRUE(holder);
    ASSERT_FALSE(holder->exec("BEGIN EXCLUSIVE"));

    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    Ref<TAGDataLayer> layer = loadedLayer(store);
    layer->push(map({{"during", str("2")}, {"ptm", map({{"lifetime", str("1h")}})}}));
    finish(store.get());
    EXPECT_TRUE(log->has("error Unable to open PTM database"));
    EXPECT_EQ(text(layer->get("before").get()), "none");  // could not be read now
    EXPECT_EQ(text(layer->get("during").get()), "2");

    ASSERT_FALSE(holder->exec("ROLLBACK"));
    holder.reset();
    layer->push(map({{"after", str("3")}, {"ptm", map({{"lifetime", str("1h")}})}}));
    finish(store.get());
    EXPECT_EQ(load(newStore().get()), (std::vector<std::string>{"before=1", "during=2", "after=3"}));
}

TEST_F(TAGDataLayerStore, AClearThatFindsTheFileLockedIsDoneLater) {
    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    save(store.get(), {{"a.b", str("1")}, {"c", str("2")}});
    finish(store.get());
    auto holder = Database::open(databasePath());
    ASSERT_FALSE(holder->exec("BEGIN EXCLUSIVE"));
    {
        tag_test::LogCollector quiet;
        store->clearKeysWithPrefix("a");
        finish(store.get());
    }
    ASSERT_FALSE(holder->exec("ROLLBACK"));
    holder.reset();
    EXPECT_EQ(load(store.get()), (std::vector<std::string>{"c=2"}));
}

// Saves and clears that wait for a slow file are written as the file would
// have them had each been written at once: a save that stands for an older
// one of its key is written in its place, a clear drops the saves of its
// keys before it, and what loads at the next start is the same. Lists merge
// element by element when loaded, so a list that does not cover an older one
// (shorter, or holding lists) leaves both.
TEST_F(TAGDataLayerStore, WaitingSavesAndClearsLoadAsIfWrittenOneByOne) {
    struct Step {
        std::string key;  // "-key" clears the key
        Ref<Object> value;
    };
    auto l = [](std::vector<Ref<Object>> objects) { return Ref<Object>(TAGArray::arrayWithObjects(objects)); };
    struct Case {
        const char* what;
        std::vector<Step> written;  // in the file before
        std::vector<Step> waiting;
        std::size_t rowsWritten;  // of the waiting ones, when they waited together
    };
    const std::vector<Case> cases = {
        {"a key saved again", {}, {{"a", str("1")}, {"a", str("2")}, {"b", num(3)}, {"a", num(4)}}, 2},
        {"a longer list over a shorter", {}, {{"a", l({num(1), num(2)})}, {"a", l({num(3), num(4), num(5)})}}, 1},
        {"a shorter list into a longer", {}, {{"a", l({num(1), num(2), num(3)})}, {"a", l({num(9)})}}, 2},
        {"a list of lists", {}, {{"a", l({l({num(1), num(2)})})}, {"a", l({l({num(3)})})}}, 2},
        {"a value between a saved list and a shorter one",
         {{"a", l({num(1), num(2), num(3)})}},
         {{"a", str("x")}, {"a", l({num(9)})}},
         2},
        {"a key, its parent, the key again", {}, {{"a.b", num(1)}, {"a", str("x")}, {"a.b", num(2)}}, 2},
        {"a clear after saves", {{"a.x", num(0)}}, {{"a.b", num(1)}, {"a.c", num(2)}, {"b", num(3)}, {"-a", {}}}, 1},
        {"a save after a clear", {{"a.b", num(1)}, {"a.c", num(2)}}, {{"-a", {}}, {"a.c", num(3)}}, 1},
        {"clears below a clear", {{"a.b.c", num(1)}, {"a", num(0)}}, {{"-a.b.c", {}}, {"-a.b", {}}, {"-a", {}}}, 0},
        {"a clear, a save, a clear", {{"x", num(1)}}, {{"-x", {}}, {"x", num(2)}, {"-x", {}}, {"y", num(3)}}, 1},
        {"a clear of a key's parent's sibling", {{"ab", num(1)}}, {{"a.b", num(2)}, {"-a", {}}, {"ab", num(3)}}, 1},
    };
    auto run = [&](TAGDataLayerPersistentStoreImpl* store, const std::vector<Step>& steps, bool oneByOne) {
        for (const Step& step : steps) {
            if (step.key[0] == '-')
                store->clearKeysWithPrefix(step.key.substr(1));
            else
                save(store, {{step.key, step.value}});
            if (oneByOne) finish(store);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> loaded[2];
        for (bool oneByOne : {true, false}) {
            knot_test::TempDir home;
            platform::Sandbox::setHome(home.str());
            Ref<TAGDataLayerPersistentStoreImpl> store = heldStore();
            store->operationQueue()->setSuspended(false);
            run(store.get(), c.written, true);
            const std::size_t before = keysInFile().size();
            store->operationQueue()->setSuspended(!oneByOne);
            run(store.get(), c.waiting, oneByOne);
            if (!oneByOne) {
                EXPECT_LE(store->operationQueue()->operationCount(), 1u);
                resume(store.get());
                EXPECT_LE(keysInFile().size(), before + c.rowsWritten);
            }
            loaded[oneByOne] = modelAfterLoad(newStore().get());
        }
        EXPECT_EQ(loaded[false], loaded[true]);
    }
    platform::Sandbox::setHome(home());
}

// Saves come faster than a slow file takes them: the queue holds one piece of
// work and no more than the file would keep (the newest rows within its
// bytes), and once written the file holds what it would have held had each
// save been written at once, the older rows having made room. Clears that do
// not fit in the queue's bytes are refused, one line each, and what they
// would have cleared stays.
TEST_F(TAGDataLayerStore, AQueueOfSlowWritesStaysWithinItsBytes) {
    constexpr std::size_t kValueBytes = 100'000;
    // 30 MB, seven times what the file keeps; under a sanitizer, whose
    // shadow of each new byte costs more than the save, 10 MB.
    constexpr int kSaves = knot_test::kUnderSanitizer ? 100 : 300;
    tag_test::LogCollector log;
    Ref<TAGDataLayerPersistentStoreImpl> store = heldStore();
    const std::size_t before = knot_test::heapBytesInUse();
    std::size_t most = 0;
    for (int i = 0; i < kSaves; ++i) {
        platform::AutoreleasePool pool;
        std::string value(kValueBytes, static_cast<char>('a' + i % 26));
        save(store.get(), {{"k" + std::to_string(i), str(value)}});
        most = std::max(most, knot_test::heapBytesInUse());
    }
    EXPECT_EQ(store->operationQueue()->operationCount(), 1u);
    EXPECT_LE(most - std::min(most, before), TAGLimits::kStoredBytes.value + (1u << 20));
    resume(store.get());
    const std::vector<std::string> keys = keysInFile();
    ASSERT_GE(keys.size(), 30u);
    // The newest, in order; each saved alone would have pushed the oldest out.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], "k" + std::to_string(kSaves - keys.size() + i));
    EXPECT_TRUE(log->has("info DataLayer store full, deleting " + std::to_string(kSaves - keys.size()) +
                         " entries to make room."));

    // Prefixes of 100 KB: the queue's bytes take about 80 of them.
    const auto prefix = [](int i) { return "p" + std::to_string(i) + std::string(kValueBytes, 'p'); };
    save(store.get(), {{prefix(119) + ".x", num(1)}});
    finish(store.get());
    log->clear();
    store->operationQueue()->setSuspended(true);
    for (int i = 0; i < 120; ++i) store->clearKeysWithPrefix(prefix(i));
    std::size_t refused = 0;
    for (const auto& line : log->lines()) {
        EXPECT_NE(line.find(TAGLimits::kStoreQueueBytes.name), std::string::npos) << line.substr(0, 200);
        ++refused;
    }
    EXPECT_GE(refused, 30u);
    EXPECT_LE(refused, 50u);
    resume(store.get());
    EXPECT_TRUE(keysInFile().back() == prefix(119) + ".x") << "a refused clear took its key out";
}

// Two threads push values with a lifetime while the store's writes wait:
// each thread's own keys and the one both write end up in the file as the
// data layer applied them, once the writes go on.
TEST_F(TAGDataLayerStore, PushesFromTwoThreadsToASlowStoreAreWrittenInTheirOrder) {
    Ref<TAGDataLayerPersistentStoreImpl> store = heldStore();
    store->operationQueue()->setSuspended(false);
    Ref<TAGDataLayer> layer = loadedLayer(store);
    store->operationQueue()->setSuspended(true);
    constexpr int kPushes = 2'000;
    auto pushes = [&](const std::string& name) {
        for (int i = 0; i < kPushes; ++i) {
            platform::AutoreleasePool pool;
            layer->push(map({{name, map({{"n" + std::to_string(i % 100), num(i)}})},
                             {"both", str(name + std::to_string(i))},
                             {"ptm", map({{"lifetime", str("1h")}})}}));
        }
    };
    std::thread first(pushes, "first");
    std::thread second(pushes, "second");
    first.join();
    second.join();
    EXPECT_LE(store->operationQueue()->operationCount(), 2u);
    ASSERT_TRUE(knot_test::waitUntil([&] {
        return text(layer->get("first.n99").get()) == std::to_string(kPushes - 1) &&
               text(layer->get("second.n99").get()) == std::to_string(kPushes - 1);
    }));
    const std::string both = text(layer->get("both").get());
    resume(store.get());
    Ref<TAGDataLayer> next = loadedLayer(newStore());
    for (const char* name : {"first", "second"})
        for (int n = 0; n < 100; ++n)
            EXPECT_EQ(text(next->get(std::string(name) + ".n" + std::to_string(n)).get()),
                      std::to_string(kPushes - 100 + n));
    EXPECT_EQ(text(next->get("both").get()), both);
    // A row for each key, and one more for each key of the last pushes if
    // their saves came after the writes went on.
    const std::vector<std::string> keys = keysInFile();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 201u);
    EXPECT_LE(keys.size(), 201u + 4);
}

TEST(TAGKeyAndSerialized, Description) {
    auto entry = TAGKeyAndSerialized::keyAndSerialized("k", platform::dataFromString("abc"));
    EXPECT_EQ(entry->description(), "KeyAndSerialized: key = k serialized hash = " +
                                        std::to_string(static_cast<unsigned long>(std::hash<std::string>()("abc"))));
}

// --- A second process on the same home ---------------------------------------------------

// Run only by the case below, in a process of its own: pushes values with and
// without a lifetime and leaves once the store has written them.
TEST(TAGDataLayerStoreProcess, DISABLED_Writer) {
    const char* home = std::getenv(kHomeVariable);
    ASSERT_NE(home, nullptr);
    platform::Sandbox::setHome(home);
    auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    ASSERT_TRUE(knot_test::waitUntil([&] { return layer->persistentStoreLoaded(); }));
    layer->push(map({{"user", map({{"id", str("u1")}, {"tags", TAGArray::arrayWithObjects({str("a"), str("b")})}})},
                     {"ptm", map({{"lifetime", str("1h")}})}}));
    layer->push(map({{"plain", str("memory only")}}));
    layer->push(map({{"cleared", map({{"x", num(1)}})}, {"ptm", map({{"lifetime", str("1d")}})}}));
    layer->clearPersistentKeysWithPrefix("cleared");
    // Last, so that no later piece of work finds it expired and drops it.
    layer->push(map({{"brief", str("gone soon")}, {"ptm", map({{"lifetime", str("1s")}})}}));
    ASSERT_TRUE(store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    std::ofstream(std::string(home) + "/writer-done") << "done";
}

namespace {

// A data layer on the default store of the home the parent named, once its
// saved values are back.
Ref<TAGDataLayer> childLayer(Ref<TAGDataLayerPersistentStoreImpl>& store) {
    const char* home = std::getenv(kHomeVariable);
    EXPECT_NE(home, nullptr);
    platform::Sandbox::setHome(home ? home : "");
    store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    EXPECT_TRUE(knot_test::waitUntil([&] { return layer->persistentStoreLoaded(); }));
    return layer;
}

Ref<TAGDictionary> kept(const std::string& key, Ref<Object> value, int n) {
    return map({{key, value}, {"n", num(n)}, {"ptm", map({{"lifetime", str("1h")}})}});
}

}  // namespace

// Run only by the case below, in a process of its own: pushes values of 200
// KB with a lifetime under fifteen keys (what the model holds) without end,
// saying each time ten more are written, until it is killed.
TEST(TAGDataLayerStoreProcess, DISABLED_WritesUntilKilled) {
    Ref<TAGDataLayerPersistentStoreImpl> store;
    Ref<TAGDataLayer> layer = childLayer(store);
    for (int i = 0;; ++i) {
        platform::AutoreleasePool pool;
        layer->push(kept("k" + std::to_string(i % 15), str(std::string(200'000, static_cast<char>('a' + i % 26))), i));
        if (i % 10 != 9) continue;
        ASSERT_TRUE(store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
        std::printf("written %d\n", i);
        std::fflush(stdout);
    }
}

// A process killed while its store writes leaves a file the next start
// loads whole: nothing set aside, nothing that cannot be read, and at least
// what it had said was written. Killed at different points, on the file the
// kill before left.
TEST_F(TAGDataLayerStore, AProcessKilledWhileItsStoreWritesLeavesAFileTheNextStartLoads) {
    for (int written : {1, 3, 6}) {
        SCOPED_TRACE(written);
        auto child = knot_test::ChildProcess::start("TAGDataLayerStoreProcess.DISABLED_WritesUntilKilled",
                                                    {std::string(kHomeVariable) + "=" + home()});
        ASSERT_TRUE(child.started());
        int said = 0;
        while (said < written) {
            std::optional<std::string> line = child.readLine();
            ASSERT_TRUE(line) << "the child ended or said nothing";
            if (line->rfind("written ", 0) == 0) ++said;
        }
        EXPECT_TRUE(child.kill());
        tag_test::LogCollector log;
        const std::vector<std::string> loaded = load(newStore().get());
        EXPECT_GE(loaded.size(), 10u);
        for (const auto& line : log->lines()) ADD_FAILURE() << line.substr(0, 200);
        EXPECT_FALSE(aFileWasSetAside());
    }
}

// Run only by the case below: saves a value, then holds its own file with a
// second connection, so that every write waits and keeps its rows, saves 200
// values of 10 KB (less than the file keeps, so that none pushes the first
// out), and ends the program with them waiting. The second connection lets
// go as the case ends, or before, while the store may be writing.
TEST(TAGDataLayerStoreProcess, DISABLED_EndsWithAFullQueue) {
    Ref<TAGDataLayerPersistentStoreImpl> store;
    Ref<TAGDataLayer> layer = childLayer(store);
    layer->push(kept("before", str("1"), 0));
    ASSERT_TRUE(store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    auto holder = Database::open(store->databasePath());
    ASSERT_TRUE(holder);
    ASSERT_FALSE(holder->exec("BEGIN EXCLUSIVE"));
    for (int i = 0; i < 200; ++i) {
        platform::AutoreleasePool pool;
        layer->push(kept("k" + std::to_string(i), str(std::string(10'000, static_cast<char>('a' + i % 26))), i));
    }
    if (std::getenv(kHolderVariable)) holder->exec("ROLLBACK");
    std::printf("queued %zu\n", store->operationQueue()->operationCount());
    std::fflush(stdout);
}

// The program ends while its store's queue is full and its file held, or
// with the file let go as it ends: it exits cleanly, and the next start loads
// the file (what the queue still held when the program ended is lost, as
// anything not yet written).
TEST_F(TAGDataLayerStore, AProgramEndingWithAFullQueueLeavesAFileTheNextStartLoads) {
    for (bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "the file let go as it ends" : "the file held to the end");
        std::vector<std::string> environment = {std::string(kHomeVariable) + "=" + home()};
        if (letGo) environment.push_back(std::string(kHolderVariable) + "=1");
        auto child =
            knot_test::ChildProcess::start("TAGDataLayerStoreProcess.DISABLED_EndsWithAFullQueue", environment);
        ASSERT_TRUE(child.started());
        std::optional<std::string> line;
        do line = child.readLine();
        while (line && line->rfind("queued ", 0) != 0);
        ASSERT_TRUE(line) << "the child ended or said nothing";
        EXPECT_LE(std::stoul(line->substr(7)), 2u);
        ASSERT_EQ(child.wait(), std::optional<int>(0));
        tag_test::LogCollector log;
        const std::vector<std::string> loaded = load(newStore().get());
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), "before=1"), loaded.end());
        // What was written as the program ended, whole.
        for (const std::string& row : loaded) {
            if (row.rfind("k", 0) != 0) continue;
            const int i = std::stoi(row.substr(1, row.find('=') - 1));
            EXPECT_EQ(row.substr(row.find('=') + 1), std::string(10'000, static_cast<char>('a' + i % 26)));
        }
        for (const auto& logged : log->lines()) ADD_FAILURE() << logged.substr(0, 200);
        EXPECT_FALSE(aFileWasSetAside());
    }
}

TEST_F(TAGDataLayerStore, ValuesWithALifetimeComeBackInANewProcess) {
    auto writer = knot_test::ChildProcess::start("TAGDataLayerStoreProcess.DISABLED_Writer",
                                                 {std::string(kHomeVariable) + "=" + home()});
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.wait(), std::optional<int>(0)) << "the writer failed or did not finish";
    ASSERT_TRUE(fs::exists(home() + "/writer-done"));

    // The brief value expires a second after it was pushed: wait until the
    // clock is past it (a writer slow enough finds it expired already and
    // leaves it out of the file).
    std::int64_t expires = 0;
    {
        auto db = Database::open(databasePath());
        Statement row = db->prepare("SELECT expires FROM datalayer WHERE key = 'brief'");
        if (row.step() == Statement::Step::Row) expires = row.int64(0);
    }
    ASSERT_TRUE(knot_test::waitUntil(
        [&] { return platform::Date::now().timeIntervalSince1970() * 1000 > static_cast<double>(expires) + 1; }));

    Ref<TAGDataLayerPersistentStoreImpl> store = newStore();
    Ref<TAGDataLayer> layer = loadedLayer(store);
    layer->push(map({{"started", num(1)}}));
    EXPECT_EQ(text(layer->get("user").get()), "{id=u1, tags=[a, b]}");
    EXPECT_EQ(text(layer->get("brief").get()), "none");
    EXPECT_EQ(text(layer->get("plain").get()), "none");
    EXPECT_EQ(text(layer->get("cleared").get()), "none");
    EXPECT_EQ(text(layer->get("ptm").get()), "none");
}

}  // namespace

}  // namespace tag_data_layer_persistent_store_test_cpp
