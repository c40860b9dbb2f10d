// The fixture the bundle suites share: the generated bundle as the main
// bundle while a test runs, and a way to switch devices the way a launch on
// that device sets the engine up.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "knot2d/KNDirector.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Device.h"
#include "support/BuildPaths.h"

namespace knot_test {

inline bool isPad() { return platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad; }

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_directory(testBundleDir())) << "the bundle target has not been built";
        platform::Bundle::setMainBundlePath(testBundleDir());
    }
    void TearDown() override {
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
        knContentScaleFactor = 1;
        KNFileUtils::sharedFileUtils()->init();
        platform::Bundle::setMainBundlePath("");
    }

    // Switches the device and lets the engine's file lookup follow it.
    void useProfile(const platform::DeviceProfile& profile) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile.name));
        knContentScaleFactor = static_cast<float>(profile.scale);
        KNFileUtils* files = KNFileUtils::sharedFileUtils();
        files->init();
        configureFileLookup(files);
        files->purgeCachedEntries();
    }

    // Called by useProfile on the freshly reset lookup, before its cache is
    // purged; suites whose reader sets the lookup up its own way do so here.
    virtual void configureFileLookup(KNFileUtils*) {}
};

}  // namespace knot_test
