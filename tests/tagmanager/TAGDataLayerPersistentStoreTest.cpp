#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "TAGTestLog.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Sandbox.h"
#include "platform/store/Database.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGTypes.h"

namespace tag_data_layer_persistent_store_test_cpp {

using platform::Database;
using platform::Object;
using platform::Ref;
using platform::Statement;

namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVariable = "TAG_DATALAYER_TEST_HOME";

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
