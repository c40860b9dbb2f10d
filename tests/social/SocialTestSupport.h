// The social client's test set-up: a fresh sandbox home, a main bundle whose
// information list the test writes, and the client's class-wide state
// (settings, logger tables) forgotten before and after every test, as if each
// test were a new process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "support/TestSupport.h"

namespace social_test {

class SocialTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bundleFolder());
        writeInfo(platform::Value::Dictionary{});
        platform::Sandbox::setHome(dir.file("home"));
        platform::UserDefaults::resetStandardUserDefaults();
        KTSettings::reset();
        KTLogger::reset();
    }
    void TearDown() override {
        KTSettings::reset();
        KTLogger::reset();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Bundle::setMainBundlePath({});
        platform::Sandbox::setHome({});
    }

    std::string bundleFolder() const { return dir.file("bundle"); }

    // Replaces the main bundle's information list.
    void writeInfo(platform::Value info) {
        info.set("CFBundleExecutable", "beastly");
        ASSERT_TRUE(
            platform::writePropertyList(info, bundleFolder() + "/Info.plist", platform::PropertyListFormat::XML));
        platform::Bundle::setMainBundlePath(bundleFolder());
    }

    knot_test::TempDir dir;
};

}  // namespace social_test
