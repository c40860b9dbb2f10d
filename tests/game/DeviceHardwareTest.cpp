/*
 * Checks hardware queries and the choice of language by setting global platform state and reading
 * it back. The hardware tests install a device profile as the current one, then compare what the
 * static DeviceHardware calls return with that profile or with a table of expected answers. Since
 * the current profile is shared, each query has to follow the call that sets it, and the fixture's
 * inherited teardown puts the "ipad" profile back. The language test works the same way on the
 * preferred languages, but has no fixture and resets them itself.
 */
#include <gtest/gtest.h>

#include "game/utilities/DeviceHardware.h"
#include "game/utilities/SupportedLanguage.h"
#include "platform/foundation/Locale.h"
#include "support/game/GameTestSupport.h"

namespace device_hardware_test_cpp {

namespace {

using knot_test::GameTest;

class DeviceHardwareTest : public GameTest {
protected:
    // Starts from a copy of the current profile, so the hardware figures carry over and only name,
    // machine and screen size change. The height stays 1024 even with a width of 320.
    static void useMachine(const std::string& machine, double width = 768) {
        platform::DeviceProfile profile = platform::Device::currentProfile();
        profile.name = "test";
        profile.machine = machine;
        profile.screenSize = {width, 1024};
        platform::Device::setCurrentProfile(profile);
    }
};

TEST_F(DeviceHardwareTest, MachineIdentifiersGiveFamilyNameAndBoard) {
    struct Case {
        const char* machine;
        double width;
        std::uint32_t type;
        const char* name;
        const char* board;
    };
    // Type, name and board are looked up separately: "iPad2,1" has the name "iPad 2G" but the
    // board "Unknown iPad". An unlisted model keeps its family, so "iPhone5,1" gives type 16,
    // while "Pixel" matches no family and gives 0.
    const Case cases[] = {
        {"iFPGA", 768, 19, "iFPGA", "Unknown iOS device"},
        {"iPhone1,1", 320, 4, "iPhone 1G", "M68"},
        {"iPhone1,2", 320, 5, "iPhone 3G", "N82"},
        {"iPhone2,1", 320, 6, "iPhone 3GS", "N88"},
        {"iPhone3,3", 320, 7, "iPhone 4", "N89"},
        {"iPhone4,1", 320, 8, "iPhone 5", "Unknown iPhone"},
        {"iPhone5,1", 320, 16, "Unknown iPhone", "Unknown iPhone"},
        {"iPod1,1", 320, 9, "iPod touch 1G", "N45"},
        {"iPod4,1", 320, 12, "iPod touch 4G", "N80"},
        {"iPod5,1", 320, 17, "Unknown iPod", "Unknown iPod"},
        {"iPad1,1", 768, 13, "iPad 1G", "K48"},
        {"iPad2,1", 768, 14, "iPad 2G", "Unknown iPad"},
        {"iPad2,5", 768, 18, "Unknown iPad", "Unknown iPad"},
        {"AppleTV2,1", 768, 15, "Apple TV 2G", "K66"},
        {"i386", 320, 2, "iPhone Simulator", "Unknown iOS device"},
        {"x86_64", 768, 3, "iPad Simulator", "Unknown iOS device"},
        {"Pixel", 768, 0, "Unknown iOS device", "Unknown iOS device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        useMachine(c.machine, c.width);
        EXPECT_EQ(DeviceHardware::platform(), c.machine);
        EXPECT_EQ(DeviceHardware::platformType(), c.type);
        EXPECT_EQ(DeviceHardware::platformString(), c.name);
        EXPECT_EQ(DeviceHardware::platformCode(), c.board);
    }
    // The overloads take a type number directly, which reaches values that no row above yields: 1,
    // and 20, just past the highest type in the table.
    EXPECT_EQ(DeviceHardware::platformString(1), "iPhone Simulator");
    EXPECT_EQ(DeviceHardware::platformCode(1), "iPhone Simulator");
    EXPECT_EQ(DeviceHardware::platformString(20), "Unknown iOS device");
}

TEST_F(DeviceHardwareTest, HardwareFiguresComeFromTheProfile) {
    for (const auto& profile : platform::Device::profiles()) {
        SCOPED_TRACE(profile.name);
        platform::Device::setCurrentProfile(profile);
        const auto& facts = profile.hardware;
        EXPECT_EQ(DeviceHardware::hwmodel(), facts.hardwareModel);
        EXPECT_FALSE(facts.hardwareModel.empty());
        EXPECT_EQ(DeviceHardware::cpuFrequency(), facts.cpuFrequency);
        EXPECT_EQ(DeviceHardware::busFrequency(), facts.busFrequency);
        EXPECT_EQ(DeviceHardware::totalMemory(), facts.totalMemory);
        EXPECT_EQ(DeviceHardware::userMemory(), facts.userMemory);
        EXPECT_EQ(DeviceHardware::maxSocketBufferSize(), facts.maxSocketBufferSize);
        EXPECT_EQ(DeviceHardware::getSysInfo(99), 0u);
        EXPECT_EQ(DeviceHardware::getSysInfoByName("kern.hostname"), "") << "nothing of this machine";
        EXPECT_LT(DeviceHardware::freeDiskSpace(), DeviceHardware::totalDiskSpace());
        const auto mac = DeviceHardware::macaddress();
        ASSERT_TRUE(mac);
        EXPECT_EQ(mac->size(), 12u);
        // No character outside the set is found, so the 12 characters are upper-case hex digits
        // without separators.
        EXPECT_EQ(mac->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    platform::DeviceProfile none = platform::Device::currentProfile();
    none.hardware.macAddress.reset();
    platform::Device::setCurrentProfile(none);
    // Capturing starts before the call, because the failed lookup logs its error while it runs.
    platform::LogCapture log;
    EXPECT_FALSE(DeviceHardware::macaddress());
    EXPECT_TRUE(log.contains("Error: if_nametoindex error"));
}

TEST(SupportedLanguageTest, FirstExactlySupportedPreference) {
    // The order of preference decides: "pt" is passed over and "fr" wins before "en" is reached.
    // An empty list gives no language.
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"de", "fr"}, "de"},      {{"pt", "fr", "en"}, "fr"},
        {{"en-GB"}, std::nullopt}, {{"zh-Hant", "zh-Hans"}, "zh-Hans"},
        {{}, std::nullopt},
    };
    for (const auto& [preferences, expected] : cases) {
        platform::Locale::setPreferredLanguages(preferences);
        EXPECT_EQ(SupportedLanguage::suportedCurrentLanguage(), expected);
    }
    platform::Locale::resetPreferredLanguages();
}

}  // namespace

}  // namespace device_hardware_test_cpp
