// The built-in macros of the device's facts, on each device profile.
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/Device.h"
#include "tagmanager/TAGMacroHandlers.h"

namespace tag_device_macros_test_cpp {

namespace {

// ASSERT macros cannot be used in a function that returns a value, so a missing macro is recorded
// as a failure and the early return avoids using the null reference.
std::string evaluate(const char* id) {
    auto macro = TAGMacroHandlers::macroWithFunctionId(id);
    EXPECT_TRUE(macro) << id;
    if (!macro) return "";
    EXPECT_TRUE(macro->isCacheable()) << id;
    return TAGTypes::valueToString(macro->evaluate({}))->string();
}

// The current profile is global to the process. It is saved when the fixture is constructed,
// before the body changes it, and put back afterwards so that other tests see the original device.
class TAGDeviceMacros : public ::testing::Test {
protected:
    void TearDown() override { platform::Device::setCurrentProfile(_previous); }

private:
    platform::DeviceProfile _previous = platform::Device::currentProfile();
};

}  // namespace

TEST_F(TAGDeviceMacros, NameVersionsAndResolutionOfEachProfile) {
    struct Row {
        const char* profile;
        const char* name;
        const char* version;
        const char* resolution;
    };
    for (Row row : {Row{"ipad", "iPad", "7.0", "768x1024"}, Row{"ipad-retina", "iPad", "7.0", "1536x2048"},
                    Row{"iphone", "iPhone", "6.1.6", "320x480"}, Row{"iphone-retina", "iPhone", "7.0", "640x960"},
                    Row{"iphone-4inch", "iPhone", "7.0", "640x1136"}}) {
        SCOPED_TRACE(row.profile);
        // Stops at a profile name that is not known; the checks below would otherwise run against
        // the previous row's device.
        ASSERT_TRUE(platform::Device::setCurrentProfile(row.profile));
        EXPECT_EQ(evaluate("_dn"), row.name);
        EXPECT_EQ(evaluate("_ov"), row.version);
        EXPECT_EQ(evaluate("_sv"), row.version);
        EXPECT_EQ(evaluate("_rs"), row.resolution);
    }
}

TEST_F(TAGDeviceMacros, AFractionalPixelSizeIsRoundedUp) {
    platform::DeviceProfile odd = platform::Device::currentProfile();
    // In pixels this is 300.75 by 601.5, hence 301x602; cutting off the fraction would give
    // 300x601.
    odd.screenSize = {100.25, 200.5};
    odd.scale = 3;
    platform::Device::setCurrentProfile(odd);
    EXPECT_EQ(evaluate("_rs"), "301x602");
}

}  // namespace tag_device_macros_test_cpp
