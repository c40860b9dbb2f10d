/*
 * Checks the process-wide settings, whose values come from what was set in code, then from the
 * information list of the main bundle, then from built-in defaults. A value read from the list is
 * kept, so a test that changes the list for a value already read calls reset() first. The limit on
 * event usage is also stored in the user defaults and so survives a reset. One test reads the
 * logging behaviour on a second thread while the main bundle is swapped under it.
 */
#include "social/core/KTSettings.h"

#include <atomic>
#include <set>
#include <thread>

#include "SocialTestSupport.h"

namespace kt_settings_test_cpp {

using platform::Value;

namespace {

class KTSettingsTest : public social_test::SocialTest {};

// Plain function pointers to the static getter and setter let one test body run over all the
// string settings. A getter gives nullopt when the value is neither set nor listed; a setter takes
// nullopt to clear it.
struct StringSetting {
    const char* key;
    std::optional<std::string> (*get)();
    void (*set)(const std::optional<std::string>&);
};

// A further row here is enough to put another string setting through the whole fallback test.
const StringSetting kStringSettings[] = {
    {"KithAppVersion", KTSettings::appVersion, KTSettings::setAppVersion},
    {"KithClientToken", KTSettings::clientToken, KTSettings::setClientToken},
    {"KithAppID", KTSettings::defaultAppID, KTSettings::setDefaultAppID},
    {"KithDisplayName", KTSettings::defaultDisplayName, KTSettings::setDefaultDisplayName},
    {"KithUrlSchemeSuffix", KTSettings::defaultUrlSchemeSuffix, KTSettings::setDefaultUrlSchemeSuffix},
    {"KithDomainPart", KTSettings::kithDomainPart, KTSettings::setKithDomainPart},
    {"KithBundleName", KTSettings::resourceBundleName, KTSettings::setResourceBundleName},
};

TEST_F(KTSettingsTest, StringSettingsFallBackToTheInformationList) {
    for (const auto& s : kStringSettings) {
        SCOPED_TRACE(s.key);
        KTSettings::reset();
        writeInfo(Value::Dictionary{});
        EXPECT_EQ(s.get(), std::nullopt);
        // An absent key is asked for again at the next read.
        writeInfo(Value::Dictionary{{s.key, "from-info"}});
        EXPECT_EQ(s.get(), "from-info");
        // What was read is kept, whatever the list says afterwards.
        writeInfo(Value::Dictionary{{s.key, "changed"}});
        EXPECT_EQ(s.get(), "from-info");
        // A set value wins; clearing it brings the information list back.
        s.set("set");
        EXPECT_EQ(s.get(), "set");
        s.set(std::nullopt);
        // The answer is "changed" and not "from-info": clearing drops the value kept from the
        // earlier read as well, so the present list is consulted.
        EXPECT_EQ(s.get(), "changed");
    }
}

TEST_F(KTSettingsTest, LoggingBehaviorDefaults) {
    // A missing key and an empty array are different things: the first gives the default developer
    // errors, the second turns all behaviours off.
    const struct {
        const char* name;
        Value info;
        std::set<std::string> expected;
    } cases[] = {
        {"no key", Value::Dictionary{}, {"developer_errors"}},
        {"empty array", Value::Dictionary{{"KithLoggingBehavior", Value::Array{}}}, {}},
        {"array",
         Value::Dictionary{{"KithLoggingBehavior", Value::Array{"app_events", "kt_requests"}}},
         {"app_events", "kt_requests"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, the set read in the previous case would be kept and the new list
        // never looked at.
        KTSettings::reset();
        writeInfo(c.info);
        EXPECT_EQ(KTSettings::loggingBehavior(), c.expected);
    }
    KTSettings::setLoggingBehavior({"informational"});
    EXPECT_TRUE(KTSettings::isLoggingBehaviorEnabled("informational"));
    // Setting replaces the whole set, so "app_events" from the last case above is gone.
    EXPECT_FALSE(KTSettings::isLoggingBehaviorEnabled("app_events"));
}

TEST_F(KTSettingsTest, LoggingBehaviorIsReadOnAnotherThreadWhileTheMainBundleIsReplaced) {
    // A cache's queue logs (and so reads the behaviours from the information
    // list) while the main thread starts over with another main bundle.
    const std::set<std::string> behaviors[] = {{"cache_errors", std::string(200, 'a')},
                                               {"app_events", std::string(200, 'b')}};
    std::string folders[2];
    for (int i = 0; i < 2; ++i) {
        folders[i] = dir.file("bundle" + std::to_string(i));
        std::filesystem::create_directories(folders[i]);
        Value::Array list(behaviors[i].begin(), behaviors[i].end());
        ASSERT_TRUE(platform::writePropertyList(Value::Dictionary{{"KithLoggingBehavior", list}},
                                                folders[i] + "/Info.plist", platform::PropertyListFormat::XML));
    }
    platform::Bundle::setMainBundlePath(folders[0]);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> wrong{0};
    std::thread logger([&] {
        while (!stop) {
            const std::set<std::string> read = KTSettings::loggingBehavior();
            // Compares one local copy with both sets, so a swap between the two comparisons does
            // no harm. The built-in default counts as wrong too, which catches a moment in which
            // no list is found.
            if (read != behaviors[0] && read != behaviors[1]) ++wrong;
            ++reads;
        }
    });
    // No waiting for the logger in between: it reads the list anew after
    // each reset, at whatever moment the next replacement comes.
    ASSERT_TRUE(knot_test::waitUntil([&] { return reads > 0; }));
    for (int round = 0; round < 20000; ++round) {
        // The reset makes the logger go back to the list just as the bundle is replaced. Folder 0
        // is in place at the start, so round 0 takes folder 1 and each round brings a real change.
        KTSettings::reset();
        platform::Bundle::setMainBundlePath(folders[(round + 1) % 2]);
    }
    // Has to come before the join, as the logger loops until it sees this flag.
    stop = true;
    logger.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(KTSettingsTest, LimitEventUsagePersistsAcrossLaunches) {
    EXPECT_FALSE(KTSettings::limitEventAndDataUsage());
    KTSettings::setLimitEventAndDataUsage(true);
    EXPECT_TRUE(KTSettings::limitEventAndDataUsage());
    platform::UserDefaults::resetStandardUserDefaults();  // the next launch reads the file
    // Drops the value held in memory, so that true can only be the stored one.
    KTSettings::reset();
    EXPECT_TRUE(KTSettings::limitEventAndDataUsage());
    EXPECT_EQ(
        platform::UserDefaults::standardUserDefaults()->objectForKey("example.kith.sdk:KTAppEventsLimitEventUsage"),
        Value(true));
}

TEST_F(KTSettingsTest, BetaFeaturesAreBitMasks) {
    // Asking for no bits is satisfied whatever is enabled, also at the end when a feature has been
    // turned off.
    EXPECT_TRUE(KTSettings::isBetaFeatureEnabled(0));
    KTSettings::enableBetaFeature(1);
    // Every bit asked for must be on: with 1 enabled, 3 (1 and 2) fails. Enabling 2 adds to the
    // mask and makes it 3; disabling 1 leaves 2.
    EXPECT_FALSE(KTSettings::isBetaFeatureEnabled(3));
    KTSettings::enableBetaFeatures(2);
    EXPECT_TRUE(KTSettings::isBetaFeatureEnabled(3));
    KTSettings::disableBetaFeature(1);
    EXPECT_FALSE(KTSettings::isBetaFeatureEnabled(3));
    EXPECT_TRUE(KTSettings::isBetaFeatureEnabled(2));
    EXPECT_TRUE(KTSettings::isBetaFeatureEnabled(0));
}

TEST_F(KTSettingsTest, VersionsFlagsAndDefaults) {
    EXPECT_EQ(KTSettings::sdkVersion(), "3.14.1");
    EXPECT_EQ(KTSettings::platformVersion(), "v2.0");
    // Compatibility mode alone changes the reported platform version, from v2.0 to v1.0.
    KTSettings::enablePlatformCompatibility(true);
    EXPECT_TRUE(KTSettings::isPlatformCompatibilityEnabled());
    EXPECT_EQ(KTSettings::platformVersion(), "v1.0");

    EXPECT_DOUBLE_EQ(KTSettings::defaultJPEGCompressionQuality(), 0.9);
    KTSettings::setdefaultJPEGCompressionQuality(0.5);
    EXPECT_DOUBLE_EQ(KTSettings::defaultJPEGCompressionQuality(), 0.5);
    EXPECT_TRUE(KTSettings::shouldAutoPublishInstall());
    KTSettings::setShouldAutoPublishInstall(false);
    EXPECT_FALSE(KTSettings::shouldAutoPublishInstall());
    EXPECT_EQ(KTSettings::restrictedTreatment(), 0u);
    KTSettings::setRestrictedTreatment(1);
    EXPECT_EQ(KTSettings::restrictedTreatment(), 1u);
}

TEST_F(KTSettingsTest, DefaultURLScheme) {
    EXPECT_EQ(KTSettings::defaultURLSchemeWithAppID("123", std::nullopt), "kt123");
    writeInfo(Value::Dictionary{{"KithAppID", "777"}, {"KithUrlSchemeSuffix", "lite"}});
    // The suffix was absent when the first line asked for it. An absent value is not kept, so
    // "lite" is found without a reset; "kt" + "777" + "lite" makes the scheme.
    EXPECT_EQ(KTSettings::defaultURLSchemeWithAppID(std::nullopt, std::nullopt), "kt777lite");
    // Arguments win over the information list, which still holds 777 and "lite".
    EXPECT_EQ(KTSettings::defaultURLSchemeWithAppID("1", "x"), "kt1x");
}

TEST_F(KTSettingsTest, NetworkLocationIsConfiguration) {
    EXPECT_EQ(KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph), "https://graph.");
    EXPECT_EQ(KTSettings::networkURLPrefix(KTNetworkSubdomain::MobileSite), "https://m.");
    EXPECT_EQ(KTSettings::networkURLPrefix(KTNetworkSubdomain::GraphVideo), "https://graph-video.");
    EXPECT_EQ(KTSettings::networkHost(), "kith.example");

    KTSettings::reset();
    writeInfo(Value::Dictionary{{"KithNetworkScheme", "http"},
                                {"KithNetworkHost", "127.0.0.1:8080"},
                                {"KithSubdomainPrefixes", Value::Dictionary{{"graph", ""}}}});
    EXPECT_EQ(KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph), "http://");
    EXPECT_EQ(KTSettings::networkURLPrefix(KTNetworkSubdomain::MobileSite), "http://m.");
    EXPECT_EQ(KTSettings::networkHost(), "127.0.0.1:8080");

    // Values set in code win over the listed ones, here without a reset.
    KTSettings::setNetworkSubdomainPrefix(KTNetworkSubdomain::MobileSite, "");
    KTSettings::setNetworkScheme("https");
    EXPECT_EQ(KTSettings::networkURLPrefix(KTNetworkSubdomain::MobileSite), "https://");
}

}  // namespace

}  // namespace kt_settings_test_cpp
