// The launch's report to the social network: with a "KithAppID" in the
// information list the game sends the install ping (once per application id,
// with the attribution id and the home's advertising id) and the activation
// event to the graph server; without one it sends nothing.
#include <gtest/gtest.h>

#include "GraphServer.h"
#include "PlayTestSupport.h"
#include "platform/foundation/JSON.h"
#include "platform/ui/Device.h"
#include "platform/ui/Pasteboard.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSession.h"
#include "support/TestSupport.h"

namespace social_activation_test_cpp {

namespace {

class SocialActivationTest : public play_test::PlayTest {
protected:
    void SetUp() override {
        PlayTest::SetUp();
        resetSocialClient();
        graph.on("GET", R"(/v2\.0/4242)", knot_test::GraphReply::json(R"({"supports_attribution":true})"));
        graph.on("POST", R"(/v2\.0/4242/activities)", knot_test::GraphReply::json("true"));
        graph.start();
        graph.clearReceived();  // a second launch within a test sees only its own
        ASSERT_TRUE(platform::Pasteboard::pasteboardWithName("kt_app_attribution", true)->setString("attr-9"));
    }
    void TearDown() override {
        platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
        resetSocialClient();
        platform::Pasteboard::removePasteboardWithName("kt_app_attribution");
        graph.stop();
        PlayTest::TearDown();
    }
    static void resetSocialClient() {
        KTAppEvents::resetSingleton();
        KTSession::resetActiveSession();
        KTUtility::resetFetchedAppSettings();
        KTSettings::reset();
    }
    // The bundle's information list names the application and points the
    // client at the graph server.
    void nameTheApplication() {
        editBundleList("Info.plist", [&](platform::Value& info) {
            info.set("KithAppID", std::string("4242"));
            for (const auto& [key, value] : graph.settings()) info.set(key, value);
        });
        platform::Bundle::setMainBundlePath(bundlePath.string());
    }
    std::vector<knot_test::GraphReceived> posts() const {
        std::vector<knot_test::GraphReceived> found;
        for (auto& r : graph.received())
            if (r.method == "POST" && r.path == "/v2.0/4242/activities") found.push_back(r);
        return found;
    }
    // The "event" of each post, and for event posts the names of the events.
    std::vector<std::string> postedEvents() const {
        std::vector<std::string> out;
        for (const auto& post : posts()) {
            const std::string event = post.field("event").value_or("");
            if (event != "CUSTOM_APP_EVENTS") {
                out.push_back(event);
                continue;
            }
            const knot_test::MultipartPart* file = post.part("custom_events_file");
            auto events = file ? platform::jsonParse(file->content) : std::nullopt;
            if (events)
                for (const auto& e : events->arrayValue()) out.push_back(e["_eventName"].stringValue());
        }
        return out;
    }
    bool waitForPosts(std::size_t count) {
        return platform::RunLoop::main()->runUntil([&] { return posts().size() >= count; }, knot_test::kEventWait);
    }
    // The app events' minute goes by.
    static void minutePasses() { KTAppEvents::singleton()->flushTimer()->fire(); }

    knot_test::GraphServer graph;
};

TEST_F(SocialActivationTest, ALaunchWithAnAppIDReportsTheInstallOnceAndEveryActivation) {
    nameTheApplication();
    launch("ipad");
    EXPECT_EQ(KTSettings::defaultAppID(), "4242");
    ASSERT_TRUE(waitForPosts(1));
    minutePasses();
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(postedEvents(), (std::vector<std::string>{"MOBILE_APP_INSTALL", "kt_mobile_activate_app"}));
    EXPECT_EQ(posts()[0].field("attribution"), "attr-9");
    EXPECT_EQ(posts()[0].field("auto_publish"), "0");

    // The next launch (same device, new process) only reports the activation.
    TearDown();
    SetUp();
    nameTheApplication();
    launch("ipad");
    minutePasses();
    ASSERT_TRUE(waitForPosts(1));
    platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(postedEvents(), std::vector<std::string>{"kt_mobile_activate_app"});
}

// Without anything planted on the attribution pasteboard the device is
// known by the home's advertising identifier: the launch pings with it, and
// later launches of the same home never ping again for that id.
TEST_F(SocialActivationTest, ALaunchPingsWithTheHomesAdvertisingIdentifierOnce) {
    platform::Pasteboard::removePasteboardWithName("kt_app_attribution");
    nameTheApplication();
    launch("ipad");
    ASSERT_TRUE(waitForPosts(1));
    const std::optional<platform::AdvertisingIdentity> identity = platform::Device::advertisingIdentity();
    ASSERT_TRUE(identity);
    ASSERT_EQ(postedEvents().front(), "MOBILE_APP_INSTALL");
    EXPECT_EQ(posts()[0].field("advertiser_id"), identity->identifier);
    EXPECT_EQ(posts()[0].field("advertiser_tracking_enabled"), "1");
    EXPECT_EQ(posts()[0].field("attribution"), std::nullopt);
    minutePasses();
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(postedEvents(), (std::vector<std::string>{"MOBILE_APP_INSTALL", "kt_mobile_activate_app"}));

    for (int relaunch = 0; relaunch < 2; ++relaunch) {
        SCOPED_TRACE(relaunch);
        TearDown();
        SetUp();
        platform::Pasteboard::removePasteboardWithName("kt_app_attribution");
        nameTheApplication();
        launch("ipad");
        EXPECT_EQ(platform::Device::advertisingIdentity()->identifier, identity->identifier);
        minutePasses();
        ASSERT_TRUE(waitForPosts(1));
        platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
        EXPECT_EQ(postedEvents(), std::vector<std::string>{"kt_mobile_activate_app"});
    }
}

TEST_F(SocialActivationTest, ALaunchWithoutAnAppIDSendsNothing) {
    launch("ipad");
    platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(KTSettings::defaultAppID(), std::nullopt);
    EXPECT_EQ(graph.receivedCount(), 0u);
    EXPECT_EQ(KTSession::activeSessionIfExists(), nullptr);
}

}  // namespace

}  // namespace social_activation_test_cpp
