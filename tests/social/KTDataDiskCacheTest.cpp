/*
 * Exercises the data cache as a whole: a memory cache in front of data files, whose names and
 * sizes are kept by a cache index in the same folder. Data that is set can be read back at once,
 * while rows and files follow on two queues, so tests that look at the disk call settle first. To
 * tell the layers apart, the tests shrink the memory limit, delete files, or reopen the cache on
 * the same folder.
 */
#include "social/network/KTDataDiskCache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "SocialTestSupport.h"
#include "platform/foundation/Sandbox.h"

namespace kt_data_disk_cache_test_cpp {

namespace {

// Gives paths relative to the folder. Subfolders count as entries too, so the size checks below
// would also notice a stray folder. The folder must exist, or the iterator throws.
std::set<std::string> filesUnder(const std::filesystem::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        files.insert(std::filesystem::relative(entry.path(), folder).string());
    return files;
}

class KTDataDiskCacheTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        KTSettings::setLoggingBehavior({KTLoggingBehaviorCacheErrors});
    }
    platform::Ref<KTDataDiskCache> open() {
        return platform::make<KTDataDiskCache>([&](KTDataDiskCache& c) { return c.initWithPath(folder()); });
    }
    // Tests that call open first rely on the cache to create this folder.
    std::string folder() const { return dir.file("Caches/DataDiskCache"); }
    // The order matters: work on the index's queue can hand file jobs to the file queue, so
    // draining the file queue first could return with such jobs still waiting.
    static void settle(KTDataDiskCache* cache) {
        cache->cacheIndex()->databaseQueue()->sync([] {});
        cache->fileQueue()->sync([] {});
    }
    static platform::Data bytes(std::size_t size, std::uint8_t fill) { return platform::Data(size, fill); }
};

TEST_F(KTDataDiskCacheTest, ServesFromMemoryThenFromTheFile) {
    auto cache = open();
    cache->setData(bytes(64, 1), "https://cdn.example/a.png");
    EXPECT_EQ(cache->dataForURL("https://cdn.example/a.png"), bytes(64, 1));
    EXPECT_FALSE(cache->dataForURL("https://cdn.example/never.png"));
    settle(cache);

    // Too big for the memory cache: it comes back from its file, and stays.
    cache->setCacheSizeMemory(16);
    std::filesystem::path file;
    // One entry was stored, so the file that is not the database holds its data.
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        if (entry.path().filename() != "cache.db") file = entry.path();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(platform::readFile(file.string()), bytes(64, 1));
    // The limit of 16 dropped the 64 bytes from memory, so the next lookup has to read the file
    // and can now keep the result. The lookup after the file is removed depends on that.
    cache->setCacheSizeMemory(1 << 20);
    EXPECT_EQ(cache->dataForURL("https://cdn.example/a.png"), bytes(64, 1));
    std::filesystem::remove(file);
    EXPECT_EQ(cache->dataForURL("https://cdn.example/a.png"), bytes(64, 1));  // from memory now
}

TEST_F(KTDataDiskCacheTest, SurvivesARestart) {
    {
        auto cache = open();
        cache->setData(bytes(1000, 7), "https://cdn.example/a.png");
        cache->setData(bytes(10, 8), "https://cdn.example/b.png");
        // Removed straight after it was set, with no settle between, so the removal has to win
        // over a write that may still be queued. A leftover file would raise the count below to
        // three.
        cache->removeDataForUrl("https://cdn.example/b.png");
    }
    auto cache = open();
    EXPECT_EQ(cache->dataForURL("https://cdn.example/a.png"), bytes(1000, 7));
    EXPECT_FALSE(cache->dataForURL("https://cdn.example/b.png"));
    settle(cache);
    EXPECT_EQ(cache->cacheIndex()->currentDiskUsage(), 1000u);
    EXPECT_EQ(filesUnder(folder()).size(), 2u);  // the database and one file
}

TEST_F(KTDataDiskCacheTest, KeepsTheDiskUnderItsCapacity) {
    auto cache = open();
    cache->cacheIndex()->setDiskCapacity(4000);
    for (int i = 0; i < 12; ++i) {
        cache->setData(bytes(1000, std::uint8_t(i)), "https://cdn.example/" + std::to_string(i));
        settle(cache);
    }
    EXPECT_LE(cache->cacheIndex()->currentDiskUsage(), 4000u);
    // Adds up the real file sizes, so that the index's own figure is checked against the disk: a
    // trimmed row whose file stayed would make the two differ.
    std::uint64_t onDisk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        if (entry.path().filename() != "cache.db") onDisk += std::filesystem::file_size(entry.path());
    EXPECT_EQ(onDisk, cache->cacheIndex()->currentDiskUsage());
    // The newest stays; the oldest went from disk (memory no longer has it either).
    cache->setCacheSizeMemory(1);
    EXPECT_EQ(cache->dataForURL("https://cdn.example/11"), bytes(1000, 11));
    EXPECT_FALSE(cache->dataForURL("https://cdn.example/0"));
}

TEST_F(KTDataDiskCacheTest, WritesNoFileOutsideItsFolderWhateverTheKey) {
    std::filesystem::create_directories(folder());
    // Taken after the folder is made, so that the folder itself does not count as something new.
    const auto before = filesUnder(dir.path());
    auto cache = open();
    // The key with a zero byte is given its length, 3 + 1 + 4 = 8, because a plain literal would
    // end at the zero.
    const std::vector<std::string> keys = {"../../escape",
                                           "/etc/passwd",
                                           "..",
                                           "a/../../b",
                                           std::string("nul\0byte", 8),
                                           "https://cdn.example/../../x",
                                           std::string(5000, '/'),
                                           "~/x",
                                           "C:\\x"};
    for (const std::string& key : keys) cache->setData(bytes(3, 1), key);
    settle(cache);
    for (const std::string& path : filesUnder(dir.path()))
        if (!before.count(path)) {
            // rfind with position 0 matches at the start alone, so this asks whether the path
            // begins with the cache folder.
            EXPECT_EQ(path.rfind("Caches/DataDiskCache/", 0), 0u) << path;
        }
    // The database and one file for each of the nine keys, ten in all: no two keys share a file,
    // and no key creates a subfolder.
    EXPECT_EQ(filesUnder(folder()).size(), 1u + keys.size());
}

TEST_F(KTDataDiskCacheTest, RefusesFileNamesFromADoctoredIndex) {
    std::filesystem::create_directories(dir.file("Caches"));
    ASSERT_TRUE(platform::writeFile(dir.file("Caches/victim"), platform::dataFromString("keep me")));
    {
        // The cache is closed before the row is edited, so the second one has to take the name
        // from the database and not from memory.
        auto cache = open();
        cache->setData(bytes(3, 1), "https://cdn.example/a");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder() + "/cache.db").c_str(), &db), SQLITE_OK);
    // Seen from the cache folder, this name leads to Caches/victim, the file written above.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE cache_index SET uuid = '../victim'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    platform::LogCapture log;
    auto cache = open();
    EXPECT_FALSE(cache->dataForURL("https://cdn.example/a"));
    // Removing uses the stored name as well, so the refusal has to cover deletion and not just
    // reading.
    cache->removeDataForUrl("https://cdn.example/a");
    settle(cache);
    EXPECT_TRUE(std::filesystem::exists(dir.file("Caches/victim")));
    EXPECT_TRUE(log.contains("refusing the file name"));
}

TEST_F(KTDataDiskCacheTest, RemovesTheDataOfASessionThatEnds) {
    auto cache = open();
    const std::string publicURL = "https://cdn.example/p.png";
    const std::string mine = "https://graph.example/me/picture?access_token=mine";
    const std::string theirs = "https://graph.example/me/picture?access_token=theirs";
    for (const auto& url : {publicURL, mine, theirs}) cache->setData(bytes(5, 1), url);
    settle(cache);

    // Ending a session also drops the entries without a token, here the public picture, but leaves
    // those of other tokens.
    cache->removeDataForSession("mine");
    settle(cache);
    EXPECT_FALSE(cache->dataForURL(publicURL));
    EXPECT_FALSE(cache->dataForURL(mine));
    EXPECT_EQ(cache->dataForURL(theirs), bytes(5, 1));

    // An empty token must not match entries that carry one, so the other session's data stays.
    cache->removeDataForSession("");  // a session without a token
    settle(cache);
    EXPECT_EQ(cache->dataForURL(theirs), bytes(5, 1));
}

TEST_F(KTDataDiskCacheTest, TheSharedCacheLivesInTheSandboxCaches) {
    // Set before the shared cache is first asked for, because its path comes from the sandbox's
    // caches directory.
    platform::Sandbox::setHome(dir.str());
    KTDataDiskCache* shared = KTDataDiskCache::sharedCache();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared, KTDataDiskCache::sharedCache());
    EXPECT_EQ(shared->dataCachePath(), platform::Sandbox::cachesDirectory() + "/DataDiskCache");
    EXPECT_TRUE(std::filesystem::exists(shared->dataCachePath() + "/cache.db"));
    platform::Sandbox::setHome("");
}

// A damaged index is set aside with the data files only it knew: the new
// index starts with an empty folder but for the databases, and its own
// files stay.
TEST_F(KTDataDiskCacheTest, SettingADamagedIndexAsideRemovesItsDataFiles) {
    {
        auto cache = open();
        for (int i = 0; i < 3; ++i) cache->setData(bytes(100, 7), "https://cdn.example/" + std::to_string(i));
        settle(cache);
    }
    EXPECT_EQ(filesUnder(folder()).size(), 4u);  // three data files and the index
    // The cache above is closed by now. Truncating replaces the whole index, so the names of the
    // three data files are lost with it.
    std::ofstream(folder() + "/cache.db", std::ios::trunc) << std::string(4096, 'x');

    auto cache = open();
    // There is no settle here: the old data files must be gone by the time open returns, so that
    // the clean-up cannot catch files stored afterwards.
    EXPECT_EQ(filesUnder(folder()), (std::set<std::string>{"cache.db", "cache.db.damaged"}));
    cache->setData(bytes(10, 1), "https://cdn.example/new");
    settle(cache);
    // The new database, the damaged one and the new data file.
    EXPECT_EQ(filesUnder(folder()).size(), 3u);
    EXPECT_EQ(cache->dataForURL("https://cdn.example/new"), bytes(10, 1));
}

}  // namespace

}  // namespace kt_data_disk_cache_test_cpp
