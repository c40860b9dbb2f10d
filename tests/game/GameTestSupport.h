// Shared by the game suites: a fresh sandbox and user defaults per test, and
// the generated bundle as the main bundle where a suite needs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "game/AnimalsData.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Device.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace knot_test {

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

class GameTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(home.str());
        platform::UserDefaults::resetStandardUserDefaults();
        AnimalsData::purgeSharedAnimalsdata();
    }
    void TearDown() override {
        AnimalsData::purgeSharedAnimalsdata();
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
    }

    TempDir home;
};

}  // namespace knot_test
