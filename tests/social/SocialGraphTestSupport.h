// Suites that talk to the graph server on 127.0.0.1 through the client's own
// settings: the information list points the client at the server, the app id
// is "4242", the server answers the settings fetch and the application's
// activities, and every process-wide object of the client (app events,
// active session, fetched settings, clock) starts afresh in each test.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "GraphServer.h"
#include "SocialTestSupport.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Device.h"
#include "platform/ui/Pasteboard.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSession.h"
#include "support/TestSupport.h"

namespace social_test {

// How the server answers the application's activities.
enum class Activities { Accept, Refuse400, Fail500, Drop };

class SocialGraphTest : public SocialTest {
protected:
    static constexpr double kNow = 1800000000.0;
    static constexpr const char* kAppID = "4242";

    void SetUp() override {
        SocialTest::SetUp();
        KTUtility::setClock([this] { return platform::Date(clock.load()); });
        resetClient();
        withoutAdvertising();
        KTSettings::setShouldAutoPublishInstall(false);
        KTSettings::setDefaultAppID(kAppID);
        graph.on("GET", R"(/v2\.0/4242)", knot_test::GraphReply::json(settingsReply));
        graph.onRequest("POST", R"(/v2\.0/4242/activities)", [this](const knot_test::GraphReceived&) {
            switch (activities.load()) {
                case Activities::Accept: return knot_test::GraphReply::json("true");
                case Activities::Refuse400: return knot_test::GraphReply::error(400, 100, "Invalid parameter");
                case Activities::Fail500: return knot_test::GraphReply::error(500, 1, "An unknown error occurred");
                case Activities::Drop: return knot_test::GraphReply::dropped();
            }
            return knot_test::GraphReply::json("true");
        });
        graph.start();
        writeInfo(platform::Value(graph.settings()));
    }
    void TearDown() override {
        // Completions still on their way land before the objects go.
        platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
        resetClient();
        KTUtility::setClock(nullptr);
        platform::Pasteboard::removePasteboardWithName("kt_app_attribution");
        platform::Device::setCurrentProfile(platform::Device::profiles().front());
        graph.stop();
        SocialTest::TearDown();
    }
    static void resetClient() {
        KTAppEvents::resetSingleton();
        KTSession::resetActiveSession();
        KTUtility::resetFetchedAppSettings();
    }
    // A device whose advertising id is known, and an attribution id.
    static void identifiable() {
        auto profile = platform::Device::profiles().front();
        profile.hardware.advertisingIdentifier = "ad-1";
        platform::Device::setCurrentProfile(profile);
        ASSERT_TRUE(platform::Pasteboard::pasteboardWithName("kt_app_attribution", true)->setString("attr-1"));
    }
    // A device without an advertising service (the tests' default), so that
    // only what a test plants identifies it.
    static void withoutAdvertising() {
        auto profile = platform::Device::profiles().front();
        profile.hardware.hasAdvertisingService = false;
        platform::Device::setCurrentProfile(profile);
    }

    // A session of the application: with a token, open with it and with its
    // permissions just read (so that its requests go alone, not in a batch).
    static platform::Ref<KTSession> session(const std::optional<std::string>& token) {
        auto s = platform::make<KTSession>([](KTSession& o) {
            return o.initWithAppID(kAppID, std::nullopt, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
        if (!token) return s;
        EXPECT_TRUE(s->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
        platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
            *token, {}, platform::Date(kNow + 3600), KTSessionLoginTypeWebView, platform::Date(kNow)));
        EXPECT_TRUE(s->transitionToState(KTSessionStateOpen, data, false));
        s->handleRefreshPermissions(platform::Value::Dictionary{
            {"data",
             platform::Value::Array{platform::Value::Dictionary{{"permission", "email"}, {"status", "granted"}}}}});
        return s;
    }

    // An open redirect of the graph server (a stand-in for the network's
    // hosts): "/bounce?to=<address>" sends anyone on to the address.
    void addOpenRedirect() {
        graph.onRequest("GET", "/bounce", [](const knot_test::GraphReceived& r) {
            return knot_test::GraphReply::redirect(302, r.query.count("to") ? r.query.at("to") : "/");
        });
    }
    // The address of that open redirect which leads on to `to`.
    std::string throughOpenRedirect(const std::string& to) const {
        return "https://" + graph.host() + "/bounce?to=" + KTUtility::stringByURLEncodingString(to);
    }

    std::vector<knot_test::GraphReceived> received(const std::string& method, const std::string& path) const {
        std::vector<knot_test::GraphReceived> found;
        for (auto& r : graph.received())
            if (r.method == method && r.path == path) found.push_back(r);
        return found;
    }
    std::vector<knot_test::GraphReceived> activityPosts() const { return received("POST", "/v2.0/4242/activities"); }
    // Runs the main loop until `count` posts of activities arrived (bounded).
    bool waitForActivityPosts(std::size_t count) {
        return platform::RunLoop::main()->runUntil([&] { return activityPosts().size() >= count; },
                                                   knot_test::kEventWait);
    }
    // Turns the main loop for a moment: long enough for work that was going
    // to happen to show, for tests that check that nothing did.
    static void settle() {
        platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
    }

    // The events of a post, as the server read its "custom_events_file".
    static platform::Value::Array eventsOf(const knot_test::GraphReceived& post) {
        const knot_test::MultipartPart* file = post.part("custom_events_file");
        if (!file) return {};
        std::optional<platform::Value> events = platform::jsonParse(file->content);
        return events ? events->arrayValue() : platform::Value::Array{};
    }
    static std::vector<std::string> namesOf(const knot_test::GraphReceived& post) {
        std::vector<std::string> names;
        for (const platform::Value& e : eventsOf(post)) names.push_back(e["_eventName"].stringValue());
        return names;
    }

    std::string settingsReply = R"({"supports_attribution":true,"supports_implicit_sdk_logging":true})";
    std::atomic<Activities> activities{Activities::Accept};
    std::atomic<double> clock{kNow};
    knot_test::GraphServer graph;
};

}  // namespace social_test
