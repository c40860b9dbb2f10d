/*
 * Runs the cache index against a real SQLite database in the test's folder and compares three
 * views of it: what the index answers, which file names its delegate was told to write or delete,
 * and the rows a second connection reads. Storing and removing leave work on the index's database
 * queue, so a test waits with settle before it looks at rows, files or usage. Letting the last
 * reference go closes the index, which the restart tests use to get everything into the database.
 */
#include "social/network/KTCacheIndex.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "SocialTestSupport.h"

namespace kt_cache_index_test_cpp {

namespace {

// Keeps the files the index asks for in memory, as names.
class RecordingFiles : public KTCacheIndexFileDelegate {
public:
    // The overload with data means write, the one without means delete. The bytes are ignored,
    // since the tests compare names alone. The lock is needed because the index may call from a
    // thread other than the test's.
    void cacheIndex(KTCacheIndex*, const std::string& name, const platform::Data&) override {
        std::lock_guard lock(_mutex);
        _files.insert(name);
    }
    void cacheIndex(KTCacheIndex*, const std::string& name) override {
        std::lock_guard lock(_mutex);
        _files.erase(name);
        _deleted.push_back(name);
    }
    // Returns a copy made under the lock, so the caller can compare it while the delegate goes on
    // changing the set.
    std::set<std::string> files() {
        std::lock_guard lock(_mutex);
        return _files;
    }
    std::vector<std::string> deleted() {
        std::lock_guard lock(_mutex);
        return _deleted;
    }

private:
    std::mutex _mutex;
    std::set<std::string> _files;
    std::vector<std::string> _deleted;
};

// Every row of the index database, read with SQLite directly.
struct Row {
    std::string uuid, key, token;
    double accessTime;
    int size;
};
// Opens a new connection on each call and so sees only what has been committed. The query has no
// ORDER BY, so a caller that wants a certain row has to match its uuid.
std::vector<Row> rowsOf(const std::string& folder) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    // Read-only without the create flag: a missing database fails here instead of appearing as a
    // new, empty one.
    EXPECT_EQ(sqlite3_open_v2((folder + "/cache.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // A NULL token becomes an empty string, because building a std::string from a null pointer is
    // undefined. The uuid and key have no such guard and must not be NULL.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT uuid, key, ifnull(token, ''), access_time, file_size FROM cache_index", -1,
                                 &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW)
        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), sqlite3_column_double(s, 3),
                        sqlite3_column_int(s, 4)});
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

class KTCacheIndexTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        // The damage test searches the log for a cache error message, so this kind of logging has
        // to be on.
        KTSettings::setLoggingBehavior({KTLoggingBehaviorCacheErrors});
        std::filesystem::create_directories(folder());
    }
    std::string folder() const { return dir.file("cache"); }
    // The only owner of the index is the caller, so that the index closes
    // when the caller lets it go.
    platform::Ref<KTCacheIndex> open(std::uint64_t capacity = 1 << 20) {
        platform::Ref<KTCacheIndex> index;
        {
            // The static constructor leaves its count with the pool and the Ref takes one of its
            // own. The pool has to end inside open, or the index would stay alive after the caller
            // dropped it.
            platform::AutoreleasePool pool;
            index = KTCacheIndex::indexWithCacheFolder(folder());
        }
        EXPECT_TRUE(index);
        // EXPECT_TRUE records a failure and carries on, and ASSERT_TRUE cannot be used in a
        // function that returns a value, so a null index leaves here before it is dereferenced.
        if (!index) return index;
        index->setDelegate(&files);
        index->setDiskCapacity(capacity);
        return index;
    }
    // Works as a barrier: the empty block runs after the work queued before it, so that work is
    // done when sync returns. Work queued later is not covered.
    static void settle(KTCacheIndex* index) {
        index->databaseQueue()->sync([] {});
    }
    // Access times have a resolution finer than this; the pause keeps them apart.
    static void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

    // A member of the fixture, so it outlives the indexes local to a test body, which were given
    // its address as their delegate.
    RecordingFiles files;
};

TEST_F(KTCacheIndexTest, StoresFindsAndReplacesAKey) {
    auto index = open();
    const std::string first = index->storeFileForKey("http://a/1", platform::Data(100));
    // There is no settle before these lookups: a key has to be found as soon as the store returns,
    // whether or not the database has caught up.
    EXPECT_EQ(index->fileNameForKey("http://a/1"), first);
    EXPECT_FALSE(index->fileNameForKey("http://a/2"));

    // Storing under the same key gives a new file name rather than reusing the old one. The 100
    // bytes of the first file must leave the usage, giving 30 and not 130.
    const std::string second = index->storeFileForKey("http://a/1", platform::Data(30));
    settle(index);
    EXPECT_NE(first, second);
    EXPECT_EQ(index->fileNameForKey("http://a/1"), second);
    EXPECT_EQ(files.files(), std::set<std::string>{second});  // the replaced file went
    ASSERT_EQ(rowsOf(folder()).size(), 1u);
    // Only the file that is kept counts.
    EXPECT_EQ(index->currentDiskUsage(), 30u);

    index->removeEntryForKey("http://a/1");
    // A key that was not stored must change nothing; a size wrongly subtracted for it would show
    // in the usage below.
    index->removeEntryForKey("http://never/stored");
    settle(index);
    EXPECT_FALSE(index->fileNameForKey("http://a/1"));
    EXPECT_TRUE(files.files().empty());
    EXPECT_EQ(index->currentDiskUsage(), 0u);
}

TEST_F(KTCacheIndexTest, SurvivesARestartWithItsUsageAndAccessTimes) {
    std::string name;
    {
        auto index = open();
        name = index->storeFileForKey("http://a/kept", platform::Data(700));
        index->storeFileForKey("http://a/other", platform::Data(300));
        settle(index);
    }
    // Either of the two rows will do as the reference: both were stored before the pause, and the
    // use recorded below comes after it.
    const double storedAt = rowsOf(folder())[0].accessTime;
    nextTick();
    {
        auto index = open();
        settle(index);
        // A new index has to count what the earlier one stored, 700 + 300 bytes.
        EXPECT_EQ(index->currentDiskUsage(), 1000u);
        EXPECT_EQ(index->fileNameForKey("http://a/kept"), name);  // records a use
    }
    // The use recorded in memory reached the database when the index closed.
    for (const Row& row : rowsOf(folder())) {
        if (row.uuid == name) {
            EXPECT_GT(row.accessTime, storedAt);
        }
    }
}

TEST_F(KTCacheIndexTest, TrimsTheLeastRecentlyUsedByCost) {
    auto index = open(1000);
    std::vector<std::string> names;
    // Four entries of 200 bytes make 800, under the capacity of 1000, so nothing is trimmed until
    // the store after the loop.
    for (int i = 0; i < 4; ++i) {
        names.push_back(index->storeFileForKey("http://a/" + std::to_string(i), platform::Data(200)));
        settle(index);
        nextTick();
    }
    // The oldest is read again, so the second oldest is now the least recent.
    ASSERT_TRUE(index->fileNameForKey("http://a/0"));
    nextTick();
    // 1100 bytes over a capacity of 1000: the oldest entries whose sizes add
    // up to at most 1100 - 800 = 300 bytes go, here the least recent one.
    index->storeFileForKey("http://a/4", platform::Data(300));
    settle(index);
    // 1100 - 200 = 900. Removing the next oldest entry as well would free 400 bytes, more than the
    // 300 allowed, so trimming stops after one.
    EXPECT_EQ(index->currentDiskUsage(), 900u);
    EXPECT_FALSE(index->fileNameForKey("http://a/1"));
    for (const char* kept : {"http://a/0", "http://a/2", "http://a/3", "http://a/4"})
        EXPECT_TRUE(index->fileNameForKey(kept)) << kept;
    EXPECT_FALSE(files.files().count(names[1]));
    EXPECT_EQ(rowsOf(folder()).size(), 4u);
}

TEST_F(KTCacheIndexTest, AnEntryPushedOutOfMemoryIsWrittenBack) {
    auto index = open();
    // With room for one entry in memory, touching another key pushes the first one out, so the
    // write-back can be seen without closing the index.
    index->setEntryCacheCountLimit(1);
    const std::string name = index->storeFileForKey("http://a/1", platform::Data(10));
    settle(index);
    const double storedAt = rowsOf(folder())[0].accessTime;
    nextTick();
    ASSERT_EQ(index->fileNameForKey("http://a/1"), name);      // dirty in memory
    index->storeFileForKey("http://a/2", platform::Data(10));  // pushes it out
    settle(index);
    for (const Row& row : rowsOf(folder())) {
        if (row.uuid == name) {
            EXPECT_GT(row.accessTime, storedAt);
        }
    }

    // A write-back never brings back a row that went meanwhile.
    ASSERT_TRUE(index->fileNameForKey("http://a/1"));  // dirty again, pushes a/2 out
    settle(index);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder() + "/cache.db").c_str(), &db), SQLITE_OK);
    // Deletes the row behind the index's back while its entry is still in memory with an access
    // time not yet written.
    ASSERT_EQ(
        sqlite3_exec(db, ("DELETE FROM cache_index WHERE uuid = '" + name + "'").c_str(), nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    // Pushes a/1 out. Its write-back must update an existing row and not insert one, or the
    // deleted uuid would be back in the table.
    index->storeFileForKey("http://a/3", platform::Data(10));
    settle(index);
    for (const Row& row : rowsOf(folder())) EXPECT_NE(row.uuid, name);
}

TEST_F(KTCacheIndexTest, KeysAndTokensAreStoredOnlyAsDigests) {
    const std::string token = "EAAB-secret-token";
    {
        auto index = open();
        index->storeFileForKey("https://graph.example/me/picture?access_token=" + token + "&type=large",
                               platform::Data(5));
        index->storeFileForKey("https://cdn.example/p.png", platform::Data(5));
        index->storeFileForKey("https://cdn.example/q.png?a=1#access_token=" + token, platform::Data(5));
        settle(index);
    }
    // Reads the file as raw bytes, after the index has closed, so that text left anywhere in it is
    // found and not just what a query returns.
    auto bytes = platform::readFile(folder() + "/cache.db");
    ASSERT_TRUE(bytes);
    const std::string raw = platform::stringFromData(*bytes);
    EXPECT_EQ(raw.find(token), std::string::npos);
    // This word is in the host of each of the three URLs, so its absence shows that no key was
    // written in clear.
    EXPECT_EQ(raw.find("example"), std::string::npos);
    int withToken = 0;
    for (const Row& row : rowsOf(folder())) {
        EXPECT_EQ(row.key.size(), 64u);
        if (!row.token.empty()) {
            ++withToken;
            // The digest depends on the token alone: this made-up key gives the same value as the
            // full URLs, with the token followed by another parameter or standing after the '#'.
            EXPECT_EQ(row.token, *KTCacheIndex::tokenDigestForKey("x?access_token=" + token));
        }
    }
    EXPECT_EQ(withToken, 2);
}

TEST_F(KTCacheIndexTest, RemovesTheEntriesOfASession) {
    auto index = open();
    index->storeFileForKey("https://cdn.example/public.png", platform::Data(1));
    index->storeFileForKey("https://graph.example/me?access_token=mine%2Bx", platform::Data(1));
    index->storeFileForKey("https://graph.example/me?fields=id&access_token=theirs", platform::Data(1));
    settle(index);

    index->removeEntriesWithoutAccessToken();
    settle(index);
    EXPECT_FALSE(index->fileNameForKey("https://cdn.example/public.png"));
    EXPECT_EQ(rowsOf(folder()).size(), 2u);

    // The token is passed decoded while the URL carries it percent-encoded: "mine%2Bx" in the key
    // has to match "mine+x" here.
    index->removeEntriesForAccessToken("mine+x");
    settle(index);
    EXPECT_FALSE(index->fileNameForKey("https://graph.example/me?access_token=mine%2Bx"));
    EXPECT_TRUE(index->fileNameForKey("https://graph.example/me?fields=id&access_token=theirs"));
    EXPECT_EQ(files.files().size(), 1u);
}

TEST_F(KTCacheIndexTest, SetsADamagedDatabaseAsideAndStartsAfresh) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> damage;
    };
    const std::vector<Case> cases = {
        {"not a database", [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); }},
        {"another layout",
         [](const std::string& path) {
             sqlite3* db = nullptr;
             sqlite3_open(path.c_str(), &db);
             // A valid database whose table has the expected name but lacks the token, access_time
             // and file_size columns, so opening the file succeeds and the layout has to be
             // checked.
             sqlite3_exec(db, "CREATE TABLE cache_index (uuid TEXT, key TEXT PRIMARY KEY)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"pages overwritten",
         [this](const std::string& path) {
             {
                 auto index = open();
                 // 200 keys of 64 characters take at least 12,800 bytes, so the file reaches well
                 // past the overwritten range, which ends at 1024 + 6000 = 7024.
                 for (int i = 0; i < 200; ++i)
                     index->storeFileForKey("http://a/" + std::to_string(i), platform::Data(1));
                 settle(index);
             }
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             // Skips the 100-byte SQLite header, so the file still looks like a database from its
             // start.
             file.seekp(1024);
             file << std::string(6000, '\xA5');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder; otherwise the damaged copy left by the case
        // before would satisfy the check below.
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        c.damage(folder() + "/cache.db");
        platform::LogCapture log;
        auto index = open();
        ASSERT_TRUE(index);
        EXPECT_TRUE(std::filesystem::exists(folder() + "/cache.db.damaged"));
        EXPECT_TRUE(log.contains("set the damaged"));
        settle(index);
        EXPECT_EQ(index->currentDiskUsage(), 0u);
        const std::string name = index->storeFileForKey("http://a/1", platform::Data(3));
        EXPECT_EQ(index->fileNameForKey("http://a/1"), name);
        settle(index);
        EXPECT_EQ(rowsOf(folder()).size(), 1u);
    }
}

TEST_F(KTCacheIndexTest, TheStaticConstructorHandsItsCountToThePool) {
    platform::Ref<KTCacheIndex> kept;
    {
        platform::AutoreleasePool pool;
        KTCacheIndex* index = KTCacheIndex::indexWithCacheFolder(folder());
        ASSERT_TRUE(index);
        settle(index);  // work the index queued holds a count until it ran
        EXPECT_EQ(index->retainCount(), 1u) << "the pool's count alone";
        // The Ref adds its own count, making two, and the pool takes one away at the brace.
        // Without it the raw pointer would dangle after the block.
        kept = index;
    }
    EXPECT_EQ(kept->retainCount(), 1u) << "the pool let its count go";
}

TEST_F(KTCacheIndexTest, AFolderWithoutRoomForTheDatabaseGivesNoIndex) {
    platform::LogCapture quiet;
    // SQLite creates a missing file but not the folders above it, so the database cannot be opened
    // and the result is null.
    EXPECT_FALSE(KTCacheIndex::indexWithCacheFolder(folder() + "/missing/folder"));
    std::filesystem::create_directories(folder() + "/cache.db");  // a folder in the database's place
    EXPECT_FALSE(KTCacheIndex::indexWithCacheFolder(folder()));
}

TEST_F(KTCacheIndexTest, ManyThreadsStoreAndReadAtOnce) {
    auto index = open(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread has ten keys of its own, so at most 4 * 10 entries of 100 bytes are
                // current, exactly the capacity of 4000.
                const std::string key = "http://a/" + std::to_string(t) + "/" + std::to_string(i % 10);
                index->storeFileForKey(key, platform::Data(100));
                index->fileNameForKey(key);
                // In the last ten rounds this hits i = 42 and 49, so keys 2 and 9 of each thread
                // end up removed and at most 32 entries remain.
                if (i % 7 == 0) index->removeEntryForKey(key);
            }
        });
    // Joining comes before settle, so that the work of every thread is already queued when the
    // barrier is.
    for (auto& thread : threads) thread.join();
    settle(index);
    std::uint64_t total = 0;
    for (const Row& row : rowsOf(folder())) total += row.size;
    EXPECT_EQ(index->currentDiskUsage(), total);
    EXPECT_LE(total, 4000u);
    EXPECT_EQ(files.files().size(), rowsOf(folder()).size());
}

}  // namespace

}  // namespace kt_cache_index_test_cpp
