/*
 * Checks the global helpers against fixed inputs: strict parsing of colours and dates, values read
 * through the configuration, names of devices, the cache folder and the opening of addresses.
 * Parsers report bad text by an empty result, which the tests compare as such. The device checks
 * switch the platform's current profile, so each answer belongs to the profile set just before it.
 */
#include "parents/GlobalFunctions.h"

#include <filesystem>

#include "ParentsTestSupport.h"
#include "platform/ui/Application.h"

namespace global_functions_test_cpp {

using namespace parents_test;

using GlobalFunctionsTest = ParentsTest;

TEST_F(GlobalFunctionsTest, HexadecimalColours) {
    struct Case {
        const char* text;
        std::optional<platform::Color> colour;
    };
    // Each pair of digits is one channel over 255: 1E is 30, 9F is 159, C0 is 192. Eight digits
    // are accepted, but the last pair does not set the alpha: AA still gives 1.
    const Case cases[] = {
        {"1E9FC0", platform::Color{30 / 255.0, 159 / 255.0, 192 / 255.0, 1}},
        {"1e9fc0", platform::Color{30 / 255.0, 159 / 255.0, 192 / 255.0, 1}},
        {"FFFFFFAA", platform::Color{1, 1, 1, 1}},
        {"FFF", std::nullopt},
        {"", std::nullopt},
        {"12345G", std::nullopt},
        {"#12345", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GlobalFunctions::colorWithHexColor(c.text), c.colour) << c.text;
}

TEST_F(GlobalFunctionsTest, ConfigurationDevicesAndFolders) {
    TestBundle bundle("127.0.0.1:1");
    EXPECT_EQ(GlobalFunctions::getConfiguration()["PAID"].string(), "PA-1-1");
    EXPECT_EQ(GlobalFunctions::applicationVersion(), "1.4");
    EXPECT_EQ(GlobalFunctions::shareDictionaryWithType("Email")["Subject"].string(), "s");
    EXPECT_TRUE(GlobalFunctions::shareDictionaryWithType("Gift").isDictionary());
    EXPECT_EQ(GlobalFunctions::shareDictionaryWithType("Gift").count(), 0u);

    struct Device {
        const char* profile;
        bool ipad, fourInch;
    };
    for (auto d : {Device{"ipad", true, false}, Device{"iphone-4inch", false, true}, Device{"iphone", false, false}}) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(d.profile));
        EXPECT_EQ(GlobalFunctions::isIPAD(), d.ipad) << d.profile;
        EXPECT_EQ(GlobalFunctions::is4InchScreen(), d.fourInch) << d.profile;
    }
    // Identifiers that are not in the table, such as iPhone9,9, come back unchanged.
    EXPECT_EQ(UIDeviceHardware::platformString("iPad3,2"), "iPad 3 (CDMA)");
    EXPECT_EQ(UIDeviceHardware::platformString("iPad3,3"), "iPad 3 (GSM)");
    EXPECT_EQ(UIDeviceHardware::platformString("x86_64"), "Simulator");
    EXPECT_EQ(UIDeviceHardware::platformString("iPhone9,9"), "iPhone9,9");

    std::string path = GlobalFunctions::cachePath();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(GlobalFunctions::cachePath(), path);
    EXPECT_TRUE(path.starts_with(platform::Sandbox::cachesDirectory()));

    auto* app = platform::Application::sharedApplication();
    // The application object is shared, so the count is compared with its value here and not with
    // zero.
    std::size_t opened = app->openedURLs().size();
    GlobalFunctions::openURL("no address");
    EXPECT_EQ(app->openedURLs().size(), opened);
    GlobalFunctions::openURL("http://127.0.0.1/rate");
    EXPECT_EQ(app->openedURLs().size(), opened + 1);

    auto* image = ZOLKImage::pureImageWithColor({1, 0, 0, 1});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 1);
}

TEST_F(GlobalFunctionsTest, DatesByFormat) {
    auto day = ZOLKString::dateFromFormat("2014-03-09", "yyyy-MM-dd");
    ASSERT_TRUE(day);
    std::time_t t = static_cast<std::time_t>(day->timeIntervalSince1970());
    std::tm tm{};
    localtime_r(&t, &tm);
    // Years count from 1900 and months from 0, so 114 and 2 mean March 2014.
    EXPECT_EQ(tm.tm_year, 114);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 9);
    EXPECT_EQ(tm.tm_hour, 0);  // local midnight
    // Matching is strict: a missing digit, trailing text, month 13 and 30 February all fail
    // instead of rolling over.
    for (const char* bad : {"2014-3-09", "2014-03-09x", "2014-13-01", "2014-02-30", "", "yyyy-MM-dd"})
        EXPECT_FALSE(ZOLKString::dateFromFormat(bad, "yyyy-MM-dd")) << bad;
}

}  // namespace global_functions_test_cpp
