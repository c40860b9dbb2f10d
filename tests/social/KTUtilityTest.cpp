/*
 * Checks the stateless helpers the SDK leans on: URL encoding and building, JSON, identifiers and
 * expiry dates, permissions, localized strings, and the parameters sent with events. Many tests
 * run a table of inputs through one helper, with the row's name in the trace. The helpers read
 * global state such as the settings, the information list, the clock and the current device
 * profile, so a test sets that state first and then calls the helper. Tests that depend on the
 * device use a second fixture, which starts without an advertising service and puts the first
 * profile back afterwards.
 */
#include "social/core/KTUtility.h"

#include <filesystem>
#include <regex>
#include <set>

#include "SocialTestSupport.h"
#include "platform/ui/Device.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/TableView.h"
#include "social/core/KTAccessTokenData.h"

namespace kt_utility_test_cpp {

using platform::Value;

namespace {

class KTUtilityTest : public social_test::SocialTest {};

TEST_F(KTUtilityTest, URLEncodingEscapesEveryReservedCharacter) {
    // Encoding works on the bytes of the UTF-8 text, so the one curly quote E2 80 99 becomes three
    // escapes. Letters, digits and the marks - . _ ~ pass unchanged, and a space becomes %20, not
    // a plus sign.
    EXPECT_EQ(KTUtility::stringByURLEncodingString(":!*();@/&?#[]+$,='%\xE2\x80\x99\" a-._~Z9"),
              "%3A%21%2A%28%29%3B%40%2F%26%3F%23%5B%5D%2B%24%2C%3D%27%25%E2%80%99%22%20a-._~Z9");
    // Decoding is more lenient than encoding: it reads a plus sign as a space too. A literal plus
    // therefore has to arrive as %2B.
    EXPECT_EQ(KTUtility::stringByURLDecodingString("a+b%20c%C3%A9"), "a b c\xC3\xA9");
    // One broken escape voids the whole string; no half-decoded text comes back.
    EXPECT_EQ(KTUtility::stringByURLDecodingString("bad%zz"), std::nullopt);
}

TEST_F(KTUtilityTest, QueryStrings) {
    EXPECT_EQ(KTUtility::stringBySerializingQueryParameters(std::nullopt), "");
    // Values are escaped but keys are not: "a b" keeps its space while "x&y" becomes x%26y. True
    // is written as 1.
    EXPECT_EQ(KTUtility::stringBySerializingQueryParameters(
                  Value::Dictionary{{"a b", "x&y"}, {"n", 12}, {"r", 1.5}, {"t", true}}),
              "a b=x%26y&n=12&r=1.5&t=1");

    // Covers the odd forms in one string: an empty pair is skipped, a name without "=" is kept, a
    // repeated name takes its last value (a is 2), and the split is at the first "=", so d becomes
    // "1=2".
    EXPECT_EQ(KTUtility::dictionaryByParsingURLQueryPart("a=1&&b&c=x%20y+z&a=2&d=1=2"),
              (Value::Dictionary{{"a", "2"}, {"b", ""}, {"c", "x y z"}, {"d", "1=2"}}));
    // Query and fragment go into one dictionary, and the fragment wins where both name a key: b is
    // 3, not 2.
    EXPECT_EQ(KTUtility::queryParamsDictionaryFromKTURL("kt123://authorize?a=1&b=2#b=3&access_token=T"),
              (Value::Dictionary{{"a", "1"}, {"b", "3"}, {"access_token", "T"}}));
}

TEST_F(KTUtilityTest, NetworkURLs) {
    const std::string graph = KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph);
    // A path keeps its own version if it starts with "v", digits, a dot and digits, as /v12.1/me
    // does. /v2/me has no dot and /vx.0/me no number, so both get the default v2.0 in front. An
    // explicit version such as v9.9 replaces the default.
    const struct {
        std::optional<std::string> post;
        std::optional<std::string> version;
        const char* expected;
    } cases[] = {
        {"/me", std::nullopt, "https://graph.kith.example/v2.0/me"},
        {"/v2.0/me", std::nullopt, "https://graph.kith.example/v2.0/me"},
        {"/v12.1/me", std::nullopt, "https://graph.kith.example/v12.1/me"},
        {"/v2/me", std::nullopt, "https://graph.kith.example/v2.0/v2/me"},
        {"/vx.0/me", std::nullopt, "https://graph.kith.example/v2.0/vx.0/me"},
        {"/v", std::nullopt, "https://graph.kith.example/v2.0/v"},
        {std::nullopt, std::nullopt, "https://graph.kith.example/v2.0"},
        {"/me", "", "https://graph.kith.example/me"},
        {"/me", "v9.9", "https://graph.kith.example/v9.9/me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(KTUtility::buildKithUrlWithPre(graph, c.post, c.version), c.expected);
    }
    KTSettings::enablePlatformCompatibility(true);
    // `graph` was read before this call, yet the URL below contains "beta". The domain part is
    // thus added when the URL is built and is not stored in the prefix.
    KTSettings::setKithDomainPart("beta");
    EXPECT_EQ(KTUtility::buildKithUrlWithPreWithPost(graph, "/me"), "https://graph.beta.kith.example/v1.0/me");
    EXPECT_EQ(KTUtility::dialogBaseURL(), "https://m.beta.kith.example/v1.0/dialog/");

    EXPECT_EQ(KTUtility::stringAppBaseUrlFromAppId("123", std::nullopt), "kt123://authorize");
    // The suffix is joined straight to the app id within the scheme, so two apps with one id can
    // be told apart.
    EXPECT_EQ(KTUtility::stringAppBaseUrlFromAppId("123", "lite"), "kt123lite://authorize");
    // Accepted with or without a leading dot.
    EXPECT_TRUE(KTUtility::isKithBundleIdentifier("example.kith.Messenger"));
    EXPECT_TRUE(KTUtility::isKithBundleIdentifier(".example.kith.Messenger"));
    EXPECT_FALSE(KTUtility::isKithBundleIdentifier("com.other.app"));
}

TEST_F(KTUtilityTest, RegisteredURLSchemesComeFromTheInformationList) {
    // The schemes are spread over two entries, so a search that stopped at the first would miss
    // kt123lite.
    writeInfo(Value::Dictionary{
        {"CFBundleURLTypes", Value::Array{Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"kt123", "other"}}},
                                          Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"kt123lite"}}}}}});
    EXPECT_TRUE(KTUtility::isRegisteredURLScheme("kt123"));
    EXPECT_TRUE(KTUtility::isRegisteredURLScheme("kt123lite"));
    EXPECT_FALSE(KTUtility::isRegisteredURLScheme("kt999"));
}

TEST_F(KTUtilityTest, JSON) {
    // A null value gives no text at all, rather than the JSON word null.
    EXPECT_EQ(KTUtility::simpleJSONEncode(Value()), std::nullopt);
    EXPECT_EQ(KTUtility::simpleJSONEncode(Value::Dictionary{{"a", Value::Array{1, "x"}}}), R"({"a":[1,"x"]})");
    std::optional<platform::Error> error;
    // JSON has no way to write infinity, so this is a reliable way to make the encoder fail and
    // fill the error.
    EXPECT_EQ(KTUtility::simpleJSONEncode(Value(std::numeric_limits<double>::infinity()), &error, 0), std::nullopt);
    EXPECT_TRUE(error);

    EXPECT_EQ(KTUtility::simpleJSONDecode(R"({"a":true})"), Value(Value::Dictionary{{"a", true}}));
    EXPECT_EQ(KTUtility::simpleJSONDecode(std::nullopt), std::nullopt);
    // The failed encoding above left an error here. Without the reset, the last check would pass
    // even if decoding reported nothing.
    error.reset();
    platform::LogCapture quiet;
    EXPECT_EQ(KTUtility::simpleJSONDecode("{broken", &error), std::nullopt);
    EXPECT_TRUE(error);
}

TEST_F(KTUtilityTest, IdentifiersAndTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // The pattern asks for a random UUID in upper case: the third group starts with the
        // version digit 4, and the fourth with 8, 9, A or B for the variant.
        auto uuid = KTUtility::newUUIDString();
        EXPECT_TRUE(
            std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
            << uuid;
        seen.insert(uuid);
    }
    // The set drops duplicates, so a size of 50 means that no identifier came twice.
    EXPECT_EQ(seen.size(), 50u);

    for (int i = 0; i < 50; ++i) {
        const double t = KTUtility::randomTimeInterval(2, 3);
        EXPECT_GE(t, 2);
        EXPECT_LE(t, 3);
    }

    // Both values are cut to whole milliseconds from separate clock readings; the 1 added below
    // forgives a difference from rounding.
    const auto before = static_cast<std::uint64_t>(platform::Date::now().timeIntervalSince1970() * 1000);
    const auto ms = KTUtility::currentTimeInMilliseconds();
    EXPECT_GE(ms + 1, before);

    EXPECT_EQ(KTUtility::expirationDateFromExpirationUnixTimeString("0"), std::nullopt);
    EXPECT_EQ(KTUtility::expirationDateFromExpirationUnixTimeString(std::nullopt), std::nullopt);
    // This variant reads an absolute time in seconds since 1970, while the interval variant below
    // counts from now.
    EXPECT_EQ(KTUtility::expirationDateFromExpirationUnixTimeString("1500000000"), platform::Date(1500000000));
    EXPECT_EQ(KTUtility::expirationDateFromExpirationTimeIntervalString("0"), std::nullopt);
    auto later = KTUtility::expirationDateFromExpirationTimeIntervalString("3600");
    ASSERT_TRUE(later);
    // Leaves 100 seconds of slack for a slow machine, since the real clock is in use here.
    EXPECT_GT(later->timeIntervalSinceNow(), 3500);
}

TEST_F(KTUtilityTest, ExpiriesAreReadAsDecimalNumbersAndStopAtTheDistantDates) {
    constexpr double kNow = 1.7e9;
    // With the clock held still, an interval has one exact result: "3600" must give kNow + 3600.
    KTUtility::setClock([] { return platform::Date(kNow); });
    // A destructor does the job because a failed ASSERT leaves the test early, and the fixed clock
    // would then carry over into later tests.
    struct ClockBack {
        ~ClockBack() { KTUtility::setClock(nullptr); }
    } clockBack;
    // The two limits that a date is held to. A number too large for any date, or even for a
    // double, ends at one of them.
    const double future = KTDistantFuture().timeIntervalSince1970();
    const double past = KTDistantPast().timeIntervalSince1970();
    struct Case {
        const char* text;
        std::optional<double> lifetime;  // the date as seconds from now (expires_in); nothing: no date
        std::optional<double> unixTime;  // the date as seconds since 1970 (expires_at); nothing: no date
    };
    // Fractions are dropped, so 3600.75 counts as 3600, and 0.4 becomes 0, which means no date.
    // Leading space and exponents are accepted, and negative numbers give dates before the base.
    // 1e400 overflows a double but still counts as a number and stops at the limit, whereas inf,
    // nan and 0x10 are turned down although C's strtod would read them.
    const Case cases[] = {
        {"3600", kNow + 3600, 3600.0},
        {"1e3", kNow + 1000, 1000.0},
        {"1.5e9", kNow + 1.5e9, 1.5e9},
        {"3600.75", kNow + 3600, 3600.0},
        {" 60", kNow + 60, 60.0},
        {"-60", kNow - 60, -60.0},
        {"1e30", future, future},
        {"1e400", future, future},
        {"-1e400", past, past},
        {"0", std::nullopt, std::nullopt},
        {"0.4", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"ten", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto lifetime = KTUtility::expirationDateFromExpirationTimeIntervalString(std::string(c.text));
        // Must be an ASSERT: past this point either both optionals hold a value or neither does,
        // which is what makes reading *c.lifetime valid.
        ASSERT_EQ(lifetime.has_value(), c.lifetime.has_value());
        if (lifetime) {
            // Exact comparison of doubles works here because the clock is fixed and the sums are
            // whole numbers that a double holds exactly.
            EXPECT_EQ(lifetime->timeIntervalSince1970(), *c.lifetime);
        }
        const auto unixTime = KTUtility::expirationDateFromExpirationUnixTimeString(std::string(c.text));
        ASSERT_EQ(unixTime.has_value(), c.unixTime.has_value());
        if (unixTime) {
            EXPECT_EQ(unixTime->timeIntervalSince1970(), *c.unixTime);
        }
    }
}

TEST_F(KTUtilityTest, Permissions) {
    // These need the right to publish or manage. The list below has near misses: ads_read shares a
    // start with ads_management, and xpublish has the word in the wrong place.
    for (const char* p :
         {"publish_actions", "manage_pages", "ads_management", "create_event", "user_games_activity", "rsvp_event"})
        EXPECT_TRUE(KTUtility::isPublishPermission(p)) << p;
    for (const char* p : {"email", "user_friends", "ads_read", "xpublish"})
        EXPECT_FALSE(KTUtility::isPublishPermission(p)) << p;
    // An empty list passes, as it contains nothing that breaks the rule. A single publish
    // permission among others is enough to fail.
    EXPECT_TRUE(KTUtility::areAllPermissionsReadPermissions({}));
    EXPECT_TRUE(KTUtility::areAllPermissionsReadPermissions({"email", "user_likes"}));
    EXPECT_FALSE(KTUtility::areAllPermissionsReadPermissions({"email", "publish_actions"}));

    std::vector<std::string> permissions{"user_likes"};
    // Called twice to show that it adds "email" once, at the end, and changes nothing when it is
    // already there.
    KTUtility::addBasicInfoPermission(permissions);
    KTUtility::addBasicInfoPermission(permissions);
    EXPECT_EQ(permissions, (std::vector<std::string>{"user_likes", "email"}));

    // Takes either an object with an "id" or the bare id itself, and a number comes back as text.
    EXPECT_EQ(KTUtility::stringKTIDFromObject(Value::Dictionary{{"id", "42"}}), "42");
    EXPECT_EQ(KTUtility::stringKTIDFromObject(Value(42)), "42");
}

TEST_F(KTUtilityTest, LocalizedStringsComeFromTheResourceBundle) {
    // No resource bundle exists yet, so the lookup gives null and the text passed as the default
    // is used.
    EXPECT_EQ(KTUtility::kithSDKBundle(), nullptr);
    EXPECT_EQ(KTUtility::localizedStringForKey("LoginView:LogIn", "Log In"), "Log In");

    const auto strings = std::filesystem::path(bundleFolder()) / "KithSDKResources.bundle" / "en.lproj";
    // Builds the layout the lookup expects: a folder named after the bundle, with a language
    // folder that holds the strings file, here written as a property list.
    std::filesystem::create_directories(strings);
    ASSERT_TRUE(platform::writePropertyList(Value::Dictionary{{"LoginView:LogIn", "Sign in"}},
                                            (strings / "Localizable.strings").string(),
                                            platform::PropertyListFormat::XML));
    KTSettings::setResourceBundleName("KithSDKResources");
    // The same call gave null at the start of the test, so an earlier miss must not stick once the
    // bundle's name is set and its folder exists.
    ASSERT_NE(KTUtility::kithSDKBundle(), nullptr);
    EXPECT_EQ(KTUtility::localizedStringForKey("LoginView:LogIn", "Log In"), "Sign in");
    // The bundle is found but lacks this key, so the fallback still applies key by key.
    EXPECT_EQ(KTUtility::localizedStringForKey("Missing", "Fallback"), "Fallback");
}

// The current device profile is shared by the whole process, which is why TearDown puts the first
// one back for tests that follow.
class KTUtilityDeviceTest : public KTUtilityTest {
protected:
    void SetUp() override {
        KTUtilityTest::SetUp();
        // Starts without an advertising service, so a test that says nothing about advertising
        // sees none of its parameters.
        advertising(std::nullopt, true);
    }
    void TearDown() override {
        platform::Device::setCurrentProfile(platform::Device::profiles().front());
        KTUtilityTest::TearDown();
    }
    // A device with an advertising service that gives `identifier`; without
    // one, a device that has no such service.
    static void advertising(std::optional<std::string> identifier, bool trackingEnabled) {
        // `auto` makes a copy, so the changes below reach the current profile but not the list it
        // was taken from.
        auto profile = platform::Device::profiles().front();
        profile.hardware.hasAdvertisingService = identifier.has_value();
        profile.hardware.advertisingIdentifier = std::move(identifier);
        profile.hardware.advertisingTrackingEnabled = trackingEnabled;
        platform::Device::setCurrentProfile(profile);
    }
};

// A device the profiles describe has the home's advertising identifier: made
// once per home and kept there, with the tracking flag the user may turn off.
TEST_F(KTUtilityDeviceTest, EachHomeGivesTheDeviceOneAdvertisingIdentifier) {
    // SetUp installed a profile without the service, so the plain one has to be chosen again for
    // an identifier to appear.
    platform::Device::setCurrentProfile(platform::Device::profiles().front());
    const std::optional<std::string> first = KTUtility::advertiserID();
    ASSERT_TRUE(first);
    EXPECT_TRUE(
        std::regex_match(*first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << *first;
    // A second request must give the same identifier rather than make a new one.
    EXPECT_EQ(KTUtility::advertiserID(), first);
    EXPECT_EQ(KTUtility::advertisingTrackingStatus(), KTAdvertisingTrackingAllowed);
    const std::string kept = platform::Sandbox::preferencesDirectory() + "/advertising-identifier.plist";
    ASSERT_TRUE(std::filesystem::exists(kept));

    // Another home, another identifier; the first home keeps its own.
    platform::Sandbox::setHome(dir.file("other-home"));
    // The process is the same and only the home has changed, so a value remembered across homes
    // would show up here as a repeat.
    const std::optional<std::string> second = KTUtility::advertiserID();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    platform::Sandbox::setHome(dir.file("home"));
    EXPECT_EQ(KTUtility::advertiserID(), first);

    // The user limits tracking in the home's setting.
    ASSERT_TRUE(platform::writePropertyList(
        Value::Dictionary{{"AdvertisingIdentifier", *first}, {"AdvertisingTrackingEnabled", false}}, kept,
        platform::PropertyListFormat::XML));
    // The file was changed behind the utility's back, and the next query already follows it. The
    // identifier stays, while the tracking status turns to disallowed.
    EXPECT_EQ(KTUtility::advertiserID(), first);
    EXPECT_EQ(KTUtility::advertisingTrackingStatus(), KTAdvertisingTrackingDisallowed);
}

TEST_F(KTUtilityDeviceTest, AttributionComesFromTheNamedPasteboard) {
    // With no such pasteboard there is no attribution, and the line below checks that asking did
    // not create one as a side effect.
    EXPECT_EQ(KTUtility::attributionID(), std::nullopt);
    EXPECT_EQ(platform::Pasteboard::pasteboardWithName("kt_app_attribution", false), nullptr);  // not made by asking
    ASSERT_TRUE(platform::Pasteboard::pasteboardWithName("kt_app_attribution", true)->setString("attr-123"));
    EXPECT_EQ(KTUtility::attributionID(), "attr-123");
}

TEST_F(KTUtilityDeviceTest, AdvertisingTrackingFollowsTheDeviceAndTheSettings) {
    // Restricted treatment outranks the device: it gives "disallowed" and the parameter "0" even
    // where no service exists. Without it, a missing service means "unspecified", and the
    // parameter is left out rather than sent as "0".
    const struct {
        const char* name;
        std::optional<std::string> identifier;
        bool trackingEnabled;
        std::uint64_t restricted;
        KTAdvertisingTrackingStatus status;
        const char* parameter;  // null: left out
    } cases[] = {
        {"no advertising service", std::nullopt, true, 0, KTAdvertisingTrackingUnspecified, nullptr},
        {"tracking allowed", "6F9619FF-8B86-4011-B42D-00C04FC964FF", true, 0, KTAdvertisingTrackingAllowed, "1"},
        {"tracking limited", "6F9619FF-8B86-4011-B42D-00C04FC964FF", false, 0, KTAdvertisingTrackingDisallowed, "0"},
        {"restricted treatment", "6F9619FF-8B86-4011-B42D-00C04FC964FF", true, 1, KTAdvertisingTrackingDisallowed, "0"},
        {"restricted without a service", std::nullopt, true, 1, KTAdvertisingTrackingDisallowed, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        advertising(c.identifier, c.trackingEnabled);
        KTSettings::setRestrictedTreatment(c.restricted);
        // The identifier depends on the device alone: it is still returned when tracking is
        // limited or treatment is restricted.
        EXPECT_EQ(KTUtility::advertiserID(), c.identifier);
        EXPECT_EQ(KTUtility::advertisingTrackingStatus(), c.status);
        // Made anew on each pass, as a key left over from the row before would hide one that
        // should be missing.
        Value::Dictionary parameters;
        KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
        if (c.parameter)
            EXPECT_EQ(parameters["advertiser_tracking_enabled"], Value(c.parameter));
        else
            EXPECT_FALSE(parameters.count("advertiser_tracking_enabled"));
    }
    EXPECT_FALSE(KTUtility::isSystemAccountStoreAvailable());
}

TEST_F(KTUtilityDeviceTest, EventParametersCarryTheBundle) {
    Value::Dictionary parameters;
    KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
    // No information list has been written and the device has no advertising service, so one entry
    // is left, the application's own tracking flag.
    EXPECT_EQ(parameters, (Value::Dictionary{{"application_tracking_enabled", "1"}}));

    writeInfo(Value::Dictionary{
        {"CFBundleIdentifier", "com.example.knotterbeast"},
        {"CFBundleVersion", "12"},
        {"CFBundleShortVersionString", ""},
        {"CFBundleURLTypes", Value::Array{Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"kt123", "beast"}}},
                                          Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"kt123lite"}}}}}});
    // Turns application_tracking_enabled from the "1" seen above to "0"; the bundle's entries are
    // sent all the same.
    KTSettings::setLimitEventAndDataUsage(true);
    // The helper adds to the dictionary it is given, so it is emptied to keep the first call's
    // entries out of the second check.
    parameters.clear();
    KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
    // The schemes of both entries are joined in order into one list, which travels as JSON text
    // and not as an array.
    EXPECT_EQ(parameters, (Value::Dictionary{{"application_tracking_enabled", "0"},
                                             {"bundle_id", "com.example.knotterbeast"},
                                             {"url_schemes", R"(["kt123","beast","kt123lite"])"},
                                             {"bundle_version", "12"}}));
}

TEST_F(KTUtilityDeviceTest, ScreenAndTable) {
    // The profile set by SetUp is based on the first one, which has no retina screen; the switch
    // to a named profile shows that the answer follows the current device.
    EXPECT_FALSE(KTUtility::isRetinaDisplay());
    ASSERT_TRUE(platform::Device::setCurrentProfile("ipad-retina"));
    EXPECT_TRUE(KTUtility::isRetinaDisplay());
    EXPECT_TRUE(KTUtility::isMultitaskingSupported());
    // Nothing is checked afterwards; the call just has to get through without raising.
    KTUtility::deleteKithCookies();

    auto root = platform::make<platform::View>([](platform::View& v) { return v.initWithFrame({{0, 0}, {400, 600}}); });
    auto table = platform::make<platform::TableView>([](platform::TableView& t) {
        return t.initWithFrame({{10, 20}, {200, 230}});
    });
    auto spinner = platform::make<platform::View>([](platform::View& v) {
        return v.initWithFrame({{0, 0}, {20, 20}});
    });
    // Table and spinner are siblings, so the spinner's centre is measured in the root's
    // coordinates and the table's origin (10, 20) has to be added.
    root->addSubview(table);
    root->addSubview(spinner);
    table->setRowHeight(44);
    // For a table the view is centred on a row, not on the frame.
    KTUtility::centerView(spinner, table);
    // 230 / 44 = 5 whole rows; the middle one (2) starts at 88: centre 110.
    EXPECT_DOUBLE_EQ(spinner->center().x, 10 + 100);
    // 20 for the table's top, 88 for the two rows above and 22 for half a row make 130. The middle
    // of the frame would be 20 + 115 = 135, so the check can tell the two apart.
    EXPECT_DOUBLE_EQ(spinner->center().y, 20 + 22 + 88);
}

}  // namespace

}  // namespace kt_utility_test_cpp
