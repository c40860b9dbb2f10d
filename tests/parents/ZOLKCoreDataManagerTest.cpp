#include <sys/mount.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ParentsTestSupport.h"
#include "platform/foundation/Log.h"

namespace zolk_core_data_manager_test_cpp {

using namespace parents_test;
namespace fs = std::filesystem;

namespace {

// Stores `count` promotions through the records' own path.
void storePromotions(int count) {
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(ZOLKAdEntity::adWithDictionary(platform::Value::Dictionary{
            {"promotion", platform::Value::Dictionary{{"objectId", "p" + std::to_string(i)},
                                                      {"title", std::string(200, 'a' + i % 26)},
                                                      {"updatedAt", "2014-03-01"}}}}));
}

std::size_t storedPromotions() {
    auto records = ZOLKCoreDataManager::defaultManager()->objectsForEntity(ZOLKAdEntity::kEntityName, std::nullopt, {});
    return records ? records->size() : 0;
}

std::vector<fs::path> setAside(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("ZOLKCacheData.sqlite.damaged-")) out.push_back(entry.path());
    return out;
}

// A small tmpfs of its own, mounted over a temporary folder for one test.
class SmallFilesystem {
public:
    explicit SmallFilesystem(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", _dir.str().c_str(), "tmpfs", 0, options.c_str()) == 0)
            _mounted = true;
        else
            _why = std::strerror(errno);
    }
    ~SmallFilesystem() {
        if (_mounted) ::umount2(_dir.str().c_str(), MNT_DETACH);
    }
    bool mounted() const { return _mounted; }
    const std::string& why() const { return _why; }
    std::string str() const { return _dir.str(); }
    // Writes a filler file until the disk refuses more.
    void fill() const {
        std::ofstream filler(_dir.file("filler"), std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 1 << 20 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }

private:
    knot_test::TempDir _dir;
    bool _mounted = false;
    std::string _why;
};

}  // namespace

using ZOLKCoreDataManagerTest = ParentsTest;

// An intact cache opens on a disk with no room left: opening writes nothing
// when the file already holds this version's tables.
TEST_F(ZOLKCoreDataManagerTest, AnIntactCacheOpensOnAFullDisk) {
    SmallFilesystem disk(2 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << disk.why();
    platform::Sandbox::setHome(disk.str());
    newRun();
    storePromotions(20);
    ASSERT_EQ(storedPromotions(), 20u);
    newRun();  // the store is closed
    disk.fill();

    platform::LogCapture log;
    ASSERT_TRUE(ZOLKCoreDataManager::defaultManager()->isOpen()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(storedPromotions(), 20u);
    EXPECT_TRUE(setAside(fs::path(ZOLKCoreDataManager::storePath()).parent_path()).empty());
    // A save that cannot be written is reported, and the cache still reads.
    storePromotions(40);
    ASSERT_TRUE(ZOLKCoreDataManager::defaultManager()->waitUntilSaved());
    EXPECT_TRUE(log.contains("Unresolved error saving"));
    newRun();
    EXPECT_EQ(storedPromotions(), 20u);
    newRun();
    platform::Sandbox::setHome(home.str());
}

// A file that is no store, or a store with torn pages, is set aside under
// "<file>.damaged-<seconds>" and a new cache begins (and keeps what is saved).
TEST_F(ZOLKCoreDataManagerTest, ADamagedCacheIsSetAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> damage;
    };
    const Case cases[] = {
        {"not a database", [](const std::string& path) { std::ofstream(path) << std::string(5000, '?'); }},
        {"torn pages",
         [](const std::string& path) {
             // The header stays, the pages behind it are overwritten.
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096 + 100);
             const std::string junk(8192, '\x5a');
             file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        knot_test::TempDir caseHome;
        platform::Sandbox::setHome(caseHome.str());
        newRun();
        storePromotions(60);
        newRun();
        const std::string path = ZOLKCoreDataManager::storePath();
        c.damage(path);
        std::string damagedBytes = platform::stringFromData(*platform::readFile(path));

        platform::LogCapture log;
        ASSERT_TRUE(ZOLKCoreDataManager::defaultManager()->isOpen());
        EXPECT_EQ(storedPromotions(), 0u);
        const auto aside = setAside(fs::path(path).parent_path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(platform::stringFromData(*platform::readFile(aside[0].string())), damagedBytes);
        EXPECT_TRUE(log.contains("set the damaged cache aside as " + aside[0].string()))
            << ::testing::PrintToString(log.lines());
        storePromotions(3);
        newRun();
        EXPECT_EQ(storedPromotions(), 3u);
        EXPECT_EQ(setAside(fs::path(path).parent_path()).size(), 1u) << "the new cache is intact";
        newRun();
    }
    platform::Sandbox::setHome(home.str());
}

}  // namespace zolk_core_data_manager_test_cpp
