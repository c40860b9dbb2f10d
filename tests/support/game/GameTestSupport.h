// Shared by the game suites: a fresh sandbox and user defaults per test, and
// the generated bundle as the main bundle where a suite needs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game/AnimalsData.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Device.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace knot_test {

// The device profiles a suite that replays the screen on every profile runs
// on: all of them, or under a sanitizer, many times slower, a tablet and a
// phone (every profile's layout still runs in the normal build; what
// AddressSanitizer looks for, the same drawing code shows on a large and a
// small picture), and under ThreadSanitizer the phone alone: the threads that
// decode clips and play sounds do the same on every profile.
inline std::vector<const char*> profilesForThisBuild() {
    if (kUnderThreadSanitizer) return {"iphone-4inch"};
    if (kUnderSanitizer) return {"ipad", "iphone-4inch"};
    return {"ipad", "ipad-retina", "iphone", "iphone-retina", "iphone-4inch", "ipod"};
}

// A profile's name as a test name ("iphone-4inch" gives "iphone_4inch").
inline std::string profileTestName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name) c = c == '-' ? '_' : c;
    return name;
}

// Which generated bundle a suite plays: the shipped one, or its test variant
// whose clip frames carry their numbers (readFrameStamp).
enum class BundleVariant { Shipped, Stamped };

// Makes the generated bundle the main bundle; false (the test should skip) in
// builds without it. The environment variables KNOT_TEST_BUNDLE and
// KNOT_TEST_STAMPED_BUNDLE name another build's bundles, so that the
// sanitizer build can run these suites too.
inline bool useGeneratedBundle(BundleVariant variant = BundleVariant::Shipped) {
    const bool stamped = variant == BundleVariant::Stamped;
    std::string path;
    if (const char* given = std::getenv(stamped ? "KNOT_TEST_STAMPED_BUNDLE" : "KNOT_TEST_BUNDLE")) path = given;
    if (path.empty()) path = stamped ? testStampedBundleDir() : testBundleDir();
    if (path.empty() || !std::filesystem::is_directory(path)) return false;
    platform::Bundle::setMainBundlePath(path);
    return true;
}

// The main bundle's files, each linked into a folder of the test's own
// except those damaged there, and that folder made the main bundle: a
// bundle with one clip missing, not a movie, or cut short.
class DamagedBundle {
public:
    enum class Damage { Missing, NotAMovie, Truncated };

    explicit DamagedBundle(const std::filesystem::path& dir) : _dir(dir) {
        EXPECT_TRUE(useGeneratedBundle());
        _source = platform::Bundle::mainBundle()->bundlePath();
        for (const auto& entry : std::filesystem::directory_iterator(_source))
            std::filesystem::create_symlink(entry.path(), _dir / entry.path().filename());
        platform::Bundle::setMainBundlePath(_dir.string());
    }
    // A truncated file keeps its first 40 per cent: the header and the
    // start of the pictures.
    void damage(const std::string& file, Damage how) {
        const std::filesystem::path target = _dir / file;
        ASSERT_TRUE(std::filesystem::is_symlink(target)) << file << " is not in the bundle";
        std::filesystem::remove(target);
        if (how == Damage::NotAMovie) {
            std::ofstream(target) << "not a movie";
        } else if (how == Damage::Truncated) {
            std::ifstream in(std::filesystem::path(_source) / file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(target, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 5);
        }
        // The bundle's lookups are made afresh.
        platform::Bundle::setMainBundlePath(_dir.string());
    }
    static const char* name(Damage how) {
        switch (how) {
            case Damage::Missing: return "missing";
            case Damage::NotAMovie: return "not a movie";
            case Damage::Truncated: return "truncated";
        }
        return "?";
    }

private:
    std::filesystem::path _dir;
    std::string _source;
};

class GameTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(home.str());
        platform::UserDefaults::resetStandardUserDefaults();
        AnimalsData::purgeSharedAnimalsdata();
    }
    void TearDown() override {
        AnimalsData::purgeSharedAnimalsdata();
        waitForWrites();  // the home goes with the test
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setHome("");
        platform::Bundle::setMainBundlePath("");
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    }
    // A new launch: the defaults are read again from the sandbox.
    static void relaunch() {
        (void)platform::UserDefaults::standardUserDefaults()->synchronize();
        platform::UserDefaults::resetStandardUserDefaults();
        AnimalsData::purgeSharedAnimalsdata();
        waitForWrites();
    }
    // Until the writes asked of the program's file writer are on the disk.
    static void waitForWrites() {
        if (const platform::FileWriter* writer = platform::FileWriter::existing()) writer->waitUntilDone();
    }

    TempDir home;
};

}  // namespace knot_test
