// The bridge schemes: probing the installed application's versions per
// dialog, the beta fall-backs, and the dialog URLs.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "SocialTestSupport.h"
#include "platform/foundation/Log.h"
#include "social/deviceapi/KTAppBridgeScheme.h"
#include "social/deviceapi/KTDialogsParams.h"

namespace kt_app_bridge_scheme_test_cpp {

using platform::Value;
using social_test::InstalledApplications;

namespace {

// The factories return plain pointers. The pool is a member, so objects autoreleased in a test
// body last until the fixture goes, and a scheme may be used across the inner blocks of a test.
class KTAppBridgeSchemeTest : public social_test::SocialTest {
protected:
    platform::AutoreleasePool pool;
};

// Turns a null scheme into "(none)", so a factory that finds no application can be compared, and
// printed on failure, like one that does.
std::string versionOf(KTAppBridgeScheme* scheme) { return scheme ? scheme->version() : "(none)"; }

}  // namespace

// Runs the version probe over a table of installed schemes. A version is returned only if it is
// installed and, for a known minimum, not older than it.
TEST_F(KTAppBridgeSchemeTest, ProbesTheNewestInstalledVersionNotOlderThanTheMinimum) {
    struct Case {
        std::vector<std::string> installed;
        const char* method;
        const char* minVersion;
        const char* expected;  // null: none
    };
    // In the first row 20130702 is installed and newer than 20130410, so it is the answer. In the
    // second the same application is too old for "like" with minimum 20140410. In the third
    // 20130214 falls below the minimum, which leaves 20140116.
    const Case cases[] = {
        {{"ktapi20130702"}, "share", "20130410", "20130702"},
        {{"ktapi20130702"}, "like", "20140410", nullptr},
        {{"ktapi20130214", "ktapi20140116"}, "share", "20130410", "20140116"},
        {{"ktapi20130214"}, "share", "20130410", nullptr},     // older than the minimum: never tried
        {{"ktapi20130214"}, "share", "19990101", "20130214"},  // unknown minimum: walk to the oldest
        {{}, "share", "20130214", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.minVersion);
        // Declared inside the loop, so each case probes only its own set of applications.
        InstalledApplications apps(c.installed);
        auto version = KTAppBridgeScheme::installedKTNativeAppVersionForMethod(c.method, c.minVersion);
        EXPECT_EQ(version.value_or("(none)"), c.expected ? c.expected : "(none)");
    }
    // Both families know the method "share" but probe different scheme prefixes. With just the
    // messenger installed, its family finds a version and the Kith app's family finds none.
    InstalledApplications messenger({"kt-messenger-api20140430"});
    EXPECT_EQ(_KTMAppBridgeScheme::installedKTNativeAppVersionForMethod("share", "20140430"), "20140430");
    EXPECT_FALSE(KTAppBridgeScheme::installedKTNativeAppVersionForMethod("share", "20130214"));
}

// Goes through the factories, which choose the method and minimum themselves. The three blocks use
// an application of middle age, one too old without beta features, and a recent pair.
TEST_F(KTAppBridgeSchemeTest, FactoriesHonourMinimumsAndBetaMasks) {
    {
        InstalledApplications apps({"ktapi20130702"});
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(nullptr)), "20130702");
        // The version that is good enough for sharing links is too old for likes and for photos,
        // and the messenger is not installed at all.
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForLike()), "(none)");
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogPhotos()), "(none)");
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogPhotos()), "(none)");
    }
    {
        InstalledApplications apps({"ktapi20130214"});
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(nullptr)), "(none)");
        // The first mask lowers the minimum for the link dialog alone: 20130214 is now accepted
        // there, while the story dialog still gives none.
        KTSettings::enableBetaFeature(1);
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(nullptr)), "20130214");
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForStoryActionShareDialogParams(nullptr)), "(none)");
        // The second mask opens the story dialog to the old application, but only as long as the
        // action holds no image, as the next steps show.
        KTSettings::enableBetaFeature(2);
        platform::Ref<KTStoryActionParams> story = platform::make<KTStoryActionParams>();
        story->initWithAction(KTAppBridgeValue::Dictionary{{"dog", "x"}}, "kb:pop", "dog");
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForStoryActionShareDialogParams(story.get())),
                  "20130214");
        // An old application cannot take images inside the action.
        story->action->emplace("image", KTAppBridgeValue::Array{social_test::smallImage()});
        // Capturing starts after the successful lookup, so the message found below comes from the
        // refusal of the image.
        platform::LogCapture log;
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForStoryActionShareDialogParams(story.get())),
                  "(none)");
        EXPECT_TRUE(log.contains("the current Kith app does not support embedding UIImages."));
    }
    {
        InstalledApplications apps({"ktapi20140410", "kt-messenger-api20140430"});
        EXPECT_EQ(versionOf(KTAppBridgeScheme::bridgeSchemeForKTAppForLike()), "20140410");
        auto* messenger = KTAppBridgeScheme::bridgeSchemeForKTMessengerForStoryActionShareDialogParams(nullptr);
        ASSERT_TRUE(messenger);
        // The version alone would not tell which application was chosen, so the prefix of the
        // family is compared.
        EXPECT_EQ(messenger->family().prefix, "kt-messenger-api");
    }
}

// Link and picture addresses are checked by scheme, without regard to case.
TEST_F(KTAppBridgeSchemeTest, ShareLinksMustBeWebAddresses) {
    InstalledApplications apps({"ktapi20140410"});
    platform::Ref<KTLinkShareParams> params = platform::make<KTLinkShareParams>();
    EXPECT_TRUE(KTAppBridgeScheme::isSupportedScheme("HTTPS"));
    EXPECT_FALSE(KTAppBridgeScheme::isSupportedScheme("ftp"));
    params->setLink(social_test::parsedURL("HTTPS://example.org/kite"));
    EXPECT_TRUE(KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(params.get()));
    params->setPicture(social_test::parsedURL("ftp://example.org/p.png"));  // refused by the setter
    // The refused picture is not kept, so the parameters stay valid and the lookup that follows
    // still succeeds.
    EXPECT_FALSE(params->picture());
    EXPECT_TRUE(KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(params.get()));
}

// Checks the layout of a dialog URL, then which of two installed schemes a scheme object picks.
TEST_F(KTAppBridgeSchemeTest, DialogURLsCarrySchemeVersionMethodAndQuery) {
    // With no parameters and no version for the query the URL still ends in a bare "?".
    EXPECT_EQ(KTAppBridgeScheme::urlForMethod("share", std::nullopt, "20130410", std::nullopt),
              "ktapi20130410://dialog/share?");
    // The version is given twice: the third argument goes into the URL's scheme, the fourth into
    // the query. The space in "12 3" shows that values are escaped and read back unchanged.
    const std::string url = KTAppBridgeScheme::urlForMethod("share", Value::Dictionary{{"app_id", "12 3"}}, "20130410",
                                                            std::string("20130410"));
    const auto parsed = social_test::parsedURL(url);
    EXPECT_EQ(parsed.scheme(), "ktapi20130410");
    EXPECT_EQ(parsed.host(), "dialog");
    EXPECT_EQ(parsed.path(), "/share");
    EXPECT_EQ(social_test::queryOf(url), (Value::Dictionary{{"app_id", "12 3"}, {"version", "20130410"}}));

    // Made before either set of applications is installed. The one object yields different URLs
    // below, so the installed schemes are looked up when a URL is built.
    auto* scheme = KTAppBridgeScheme::schemeWithVersion("20140116");
    {
        InstalledApplications apps({"ktapi20140116"});
        EXPECT_EQ(social_test::parsedURL(scheme->urlForMethod("like", {})).scheme(), "ktapi20140116");
    }
    {
        // If the plain "ktapi" scheme is installed it wins over the versioned one. The version
        // then has to travel in the query, since the scheme no longer shows it.
        InstalledApplications apps({"ktapi", "ktapi20140116"});
        const std::string unversioned = scheme->urlForMethod("like", {});
        EXPECT_EQ(social_test::parsedURL(unversioned).scheme(), "ktapi");
        EXPECT_EQ(social_test::queryOf(unversioned)["version"], Value("20140116"));
    }
    // An empty version raises an exception instead of returning null.
    EXPECT_THROW(KTAppBridgeScheme::schemeWithVersion(""), platform::Exception);
}

}  // namespace kt_app_bridge_scheme_test_cpp
