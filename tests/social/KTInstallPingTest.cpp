// The install ping against the graph server: once per application id, the
// answers it keeps, and what each failure leaves behind.
#include <atomic>
#include <vector>

#include "SocialGraphTestSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "social/network/KTURLConnection.h"
#include "social/session/KTInsights.h"
#include "support/TestSupport.h"

namespace kt_install_ping_test_cpp {

using platform::Value;

namespace {

// Drives KTSettings::publishInstall against the test graph server. ping() turns the asynchronous
// call into a returned Answer, and stored() reads what the ping left in the user defaults.
class KTInstallPingTest : public social_test::SocialGraphTest {
protected:
    struct Answer {
        bool called = false;
        Value result;
        std::optional<platform::Error> error;
    };
    // Pings and runs the main loop until the handler was called (bounded).
    Answer ping(const std::optional<std::string>& appID = kAppID) {
        // The handler shares ownership of the answer. If the wait below runs out and ping()
        // returns, a late call still writes to a live object and not to a dead local.
        auto answer = std::make_shared<Answer>();
        KTSettings::publishInstall(appID, [answer](const Value& result, const std::optional<platform::Error>& error) {
            answer->called = true;
            answer->result = result;
            answer->error = error;
        });
        // The check is not fatal: after a timeout the caller gets an Answer with called false and
        // no error, so a test expecting an error fails on that as well.
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return answer->called; }, knot_test::kEventWait));
        return *answer;
    }
    static Value stored(const std::string& key) {
        return platform::UserDefaults::standardUserDefaults()->objectForKey(key);
    }
    // No error reads as empty text, so the callers can search the message without testing for one
    // first.
    static std::string text(const std::optional<platform::Error>& error) {
        return error ? error->localizedDescription() : "";
    }
};

TEST_F(KTInstallPingTest, ThePingIsSentOncePerApplication) {
    identifiable();
    graph.on("POST", R"(/v2\.0/4242/activities)", knot_test::GraphReply::json(R"({"success":true})"));
    Answer first = ping();
    ASSERT_FALSE(first.error) << first.error->description();
    EXPECT_TRUE(first.result["success"].boolValue());
    ASSERT_EQ(activityPosts().size(), 1u);
    const knot_test::GraphReceived post = activityPosts()[0];
    EXPECT_EQ(post.field("event"), "MOBILE_APP_INSTALL");
    EXPECT_EQ(post.field("attribution"), "attr-1");
    EXPECT_EQ(post.field("advertiser_id"), "ad-1");
    // The post tells the two kinds of ping apart: "0" for one asked for by hand, "1" for the
    // automatic one.
    EXPECT_EQ(post.field("auto_publish"), "0");
    EXPECT_EQ(stored(KTSettings::lastAttributionPingKey(kAppID)).dateValue().timeIntervalSince1970(), kNow);
    EXPECT_TRUE(stored(KTSettings::lastInstallResponseKey(kAppID))["success"].boolValue());
    EXPECT_FALSE(KTSettings::shouldAutoPublishInstall()) << "a manual ping turns the automatic one off";

    // Later pings answer from the store, in a later run as well.
    platform::UserDefaults::resetStandardUserDefaults();
    // Drops the requests of the first ping, so the count of zero below speaks only of the second.
    graph.clearReceived();
    Answer again = ping();
    EXPECT_FALSE(again.error);
    EXPECT_TRUE(again.result["success"].boolValue());
    // Gives a stray request time to arrive; checked at once, the count could be zero merely
    // because the request was still on its way.
    settle();
    EXPECT_EQ(graph.receivedCount(), 0u);

    // Another application is pinged on its own, with its own settings.
    graph.on("GET", R"(/v2\.0/99)", knot_test::GraphReply::json(settingsReply));
    graph.on("POST", R"(/v2\.0/99/activities)", knot_test::GraphReply::json("true"));
    EXPECT_FALSE(ping("99").error);
    EXPECT_EQ(received("GET", "/v2.0/99").size(), 1u);
    EXPECT_EQ(received("POST", "/v2.0/99/activities").size(), 1u);
}

// Settings fetched for one application say nothing about another: a second
// application whose settings have no install insights is told so, and not
// pinged with the first one's settings.
TEST_F(KTInstallPingTest, ASecondApplicationsPingFetchesItsOwnSettings) {
    identifiable();
    graph.on("GET", R"(/v2\.0/99)", knot_test::GraphReply::json(R"({"supports_attribution":false})"));
    graph.on("POST", R"(/v2\.0/99/activities)", knot_test::GraphReply::json("true"));
    // This ping fetches the settings of the first application, so they are already known when the
    // second one is pinged.
    ASSERT_FALSE(ping().error);
    Answer other = ping("99");
    ASSERT_TRUE(other.error);
    EXPECT_NE(text(other.error).find("not enabled"), std::string::npos) << text(other.error);
    EXPECT_EQ(received("GET", "/v2.0/99").size(), 1u);
    EXPECT_TRUE(received("POST", "/v2.0/99/activities").empty());
}

// Pings that overlap (two activations, or the automatic ping and an
// activation) post one install, and every caller hears its answer.
TEST_F(KTInstallPingTest, OverlappingPingsPostOneInstall) {
    knot_test::Gate settingsHeld[2];  // one per round
    // The server's request handler reads this while the test writes it, hence the atomic.
    std::atomic<int> round{0};
    graph.onRequest("GET", R"(/v2\.0/4242)", [&](const knot_test::GraphReceived&) {
        // Holds back the settings until the test opens the gate, so both pings of a round are
        // under way before either can post.
        settingsHeld[round.load()].wait();
        return knot_test::GraphReply::json(settingsReply);
    });
    for (bool automatic : {false, true}) {
        // Set before any request of the round. With the old index the handler would wait at a gate
        // that the first round has already opened, and the pings would no longer overlap.
        round = automatic ? 1 : 0;
        SCOPED_TRACE(automatic ? "the automatic ping and an activation" : "two activations");
        resetClient();
        graph.clearReceived();
        // The first round leaves a ping date behind. If it stayed, the second round would be
        // answered from the store and post nothing.
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey(KTSettings::lastAttributionPingKey(kAppID));
        identifiable();
        int answers = 0;
        auto handler = [&](const Value&, const std::optional<platform::Error>& error) {
            EXPECT_FALSE(error) << error->description();
            ++answers;
        };
        if (automatic) {
            // The pings by hand in the first round turned the automatic one off, so it has to be
            // turned on again here.
            KTSettings::setShouldAutoPublishInstall(true);
            KTSettings::autoPublishInstall(kAppID);
            // The automatic ping starts and waits for the held settings.
            ASSERT_TRUE(
                platform::RunLoop::main()->runUntil([&] { return received("GET", "/v2.0/4242").size() == 1; }, 10));
            KTSettings::publishInstall(kAppID, handler);
            // Both rounds can then wait for a count of 2: 0 + 2 handlers by hand, 1 + 1 here. The
            // assignment overwrites no answer, as the settings are still held and the handler
            // cannot have run.
            answers = 1;  // the automatic ping has no handler of its own
        } else {
            KTSettings::publishInstall(kAppID, handler);
            KTSettings::publishInstall(kAppID, handler);
        }
        // Lets both pings get as far as they can before the settings are released, and after the
        // answers a second settle() gives a wrong second post time to show.
        settle();
        settingsHeld[round.load()].open();
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return answers == 2; }, knot_test::kEventWait));
        settle();
        EXPECT_EQ(activityPosts().size(), 1u);
        EXPECT_FALSE(stored(KTSettings::lastAttributionPingKey(kAppID)).isNull());
    }
    // Opens the gates again for rounds that ended early or requests still waiting, so that no
    // request handler is blocked when the server stops.
    for (auto& gate : settingsHeld) gate.open();
    // The server stops before the locals its handlers read go.
    graph.stop();
}

// Settings that are valid JSON but no object end the ping with an error
// its handler hears, instead of leaving it waiting for ever.
TEST_F(KTInstallPingTest, SettingsThatAreNoObjectStillAnswerThePing) {
    identifiable();
    for (const char* body : {"[]", "null", "true", "\"x\""}) {
        SCOPED_TRACE(body);
        // Forgets the settings state of the previous body, so each one is fetched and judged
        // afresh.
        resetClient();
        graph.on("GET", R"(/v2\.0/4242)", knot_test::GraphReply::json(body));
        Answer answer = ping();
        EXPECT_TRUE(answer.called);
        ASSERT_TRUE(answer.error);
        // rfind with position 0 matches at the start only, so this tests the beginning of the
        // message and leaves its ending open.
        EXPECT_EQ(text(answer.error).rfind("The application's settings could not be fetched.", 0), 0u);
        EXPECT_TRUE(activityPosts().empty());
    }
}

TEST_F(KTInstallPingTest, EachFailureIsReportedAndLeavesNothingStored) {
    // One row per point of failure. posted says whether the activity request had already gone out
    // when the ping failed. An empty message marks failures of the request itself, for which only
    // the error domain is checked.
    struct Case {
        const char* name;
        bool identifiable;
        std::optional<std::string> appID;
        knot_test::GraphReply settings;
        social_test::Activities activities;
        std::string message;
        bool posted;
    };
    const Case cases[] = {
        {"no app id", true, std::nullopt, knot_test::GraphReply::json(settingsReply), social_test::Activities::Accept,
         "A valid App ID was not supplied or detected.", false},
        {"no attribution or advertising id", false, kAppID, knot_test::GraphReply::json(settingsReply),
         social_test::Activities::Accept, "A valid attribution ID or advertiser ID was not found.", false},
        {"settings not fetched", true, kAppID, knot_test::GraphReply::error(500, 1, "down"),
         social_test::Activities::Accept, "The application's settings could not be fetched.", false},
        {"post failed", true, kAppID, knot_test::GraphReply::json(settingsReply), social_test::Activities::Fail500, "",
         true},
        {"connection dropped", true, kAppID, knot_test::GraphReply::json(settingsReply), social_test::Activities::Drop,
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClient();
        graph.clearReceived();
        // Everything that could identify the application or the device is removed first, and
        // identifiable() puts it back where the row asks for it. In the other order the clean-up
        // would take away what had just been set.
        KTSettings::setDefaultAppID(std::nullopt);
        platform::Pasteboard::removePasteboardWithName("kt_app_attribution");
        withoutAdvertising();
        if (c.identifiable) identifiable();
        graph.on("GET", R"(/v2\.0/4242)", c.settings);
        activities = c.activities;

        Answer answer = ping(c.appID);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), kKTSDKPrefix);
        if (!c.message.empty()) {
            EXPECT_EQ(answer.error->code(), KTErrorInstallPing);
            EXPECT_EQ(text(answer.error).rfind(c.message, 0), 0u) << text(answer.error);
        }
        EXPECT_EQ(activityPosts().size(), c.posted ? 1u : 0u);
        // The ping date is what marks an application as done, so a failed ping must not leave one,
        // even when its post was sent.
        EXPECT_TRUE(stored(KTSettings::lastAttributionPingKey(kAppID)).isNull());

        // Nothing was kept, so the next ping, with all in order, sends.
        if (!c.appID) continue;
        identifiable();
        graph.on("GET", R"(/v2\.0/4242)", knot_test::GraphReply::json(settingsReply));
        activities = social_test::Activities::Accept;
        // Makes the retry fetch the settings again; otherwise it could work with what the failed
        // attempt left behind.
        KTUtility::resetFetchedAppSettings();
        Answer retried = ping(c.appID);
        EXPECT_FALSE(retried.error) << text(retried.error);
        EXPECT_FALSE(stored(KTSettings::lastAttributionPingKey(kAppID)).isNull());
        // The successful retry stored a date, which would let the next row be answered from the
        // store instead of failing as planned.
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey(KTSettings::lastAttributionPingKey(kAppID));
    }
}

TEST_F(KTInstallPingTest, AnApplicationWithoutInstallInsightsIsToldOnce) {
    identifiable();
    graph.on("GET", R"(/v2\.0/4242)", knot_test::GraphReply::json(R"({"supports_attribution":false})"));
    Answer first = ping();
    ASSERT_TRUE(first.error);
    EXPECT_NE(text(first.error).find("not enabled"), std::string::npos) << text(first.error);
    EXPECT_TRUE(activityPosts().empty());
    // The refusal is remembered: the second ping ends without an error and with a null result,
    // since there was never a response to keep.
    Answer later = ping();
    EXPECT_FALSE(later.error);
    EXPECT_TRUE(later.result.isNull());
}

TEST_F(KTInstallPingTest, MakingASessionPingsAutomaticallyOncePerRun) {
    identifiable();
    KTSettings::setShouldAutoPublishInstall(true);
    auto make = [] {
        return platform::make<KTSession>([](KTSession& s) {
            return s.initWithAppID(kAppID, std::nullopt, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
    };
    // Two sessions are made in a row, and both could start a ping; one post for the pair shows
    // that it happens once per run.
    auto first = make();
    auto second = make();
    ASSERT_TRUE(waitForActivityPosts(1));
    settle();
    ASSERT_EQ(activityPosts().size(), 1u);
    EXPECT_EQ(activityPosts()[0].field("auto_publish"), "1");
    // Unlike a ping by hand, the automatic one leaves its own switch on.
    EXPECT_TRUE(KTSettings::shouldAutoPublishInstall());

    // With the automatic ping turned off, a new run's session sends nothing.
    KTSettings::reset();
    KTSettings::setDefaultAppID(kAppID);
    // With the old date in place the silence below could come from the store; without it, only the
    // switch explains it.
    platform::UserDefaults::standardUserDefaults()->removeObjectForKey(KTSettings::lastAttributionPingKey(kAppID));
    KTSettings::setShouldAutoPublishInstall(false);
    graph.clearReceived();
    auto third = make();
    settle();
    EXPECT_TRUE(activityPosts().empty());
}

// The first URL connection of a run starts the automatic ping, for the
// default application, once.
TEST_F(KTInstallPingTest, AURLConnectionStartsTheAutomaticPing) {
    identifiable();
    KTSettings::setShouldAutoPublishInstall(true);
    graph.on("GET", R"(/picture)", knot_test::GraphReply::text("bytes", "image/png"));
    int done = 0;
    // Holds a reference to each connection until both have called their handlers.
    std::vector<platform::Ref<KTURLConnection>> connections;
    for (int i = 0; i < 2; ++i) {
        platform::Ref<platform::URLRequest> request =
            platform::URLRequest::requestWithURL("https://" + graph.host() + "/picture");
        connections.push_back(platform::make<KTURLConnection>([&](KTURLConnection& c) {
            return c.initWithRequest(request, false,
                                     [&](KTURLConnection*, const std::optional<platform::Error>&,
                                         platform::URLResponse*, const std::optional<platform::Data>&) { ++done; });
        }));
    }
    ASSERT_TRUE(waitForActivityPosts(1));
    // Both downloads have to finish as well: starting the ping must not get in the way of the
    // connection that set it off.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return done == 2; }, knot_test::kEventWait));
    settle();
    ASSERT_EQ(activityPosts().size(), 1u);
    EXPECT_EQ(activityPosts()[0].field("event"), "MOBILE_APP_INSTALL");
    EXPECT_EQ(activityPosts()[0].field("auto_publish"), "1");
}

TEST_F(KTInstallPingTest, TheInsightsFrontForwardsToTheAppEvents) {
    KTInsights::setAppVersion("1.2");
    EXPECT_EQ(KTSettings::appVersion(), "1.2");
    // Nothing is sent until flush(), so the events logged below travel together in one post.
    KTInsights::setFlushBehavior(KTAppEventsFlushBehaviorExplicitOnly);
    EXPECT_EQ(KTAppEvents::flushBehavior(), KTAppEventsFlushBehaviorExplicitOnly);
    KTInsights::logPurchase(0.99, "EUR");
    KTInsights::logConversionPixel("pixel", 3.0);
    KTInsights::logConversionPixel(std::nullopt, 3.0);  // refused
    KTInsights::flush();
    ASSERT_TRUE(waitForActivityPosts(1));
    const Value::Array events = eventsOf(activityPosts()[0]);
    // Three calls, two events: the pixel without an id adds nothing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["_eventName"].stringValue(), "kt_mobile_purchase");
    EXPECT_EQ(events[0]["kt_currency"].stringValue(), "EUR");
    EXPECT_EQ(events[0]["_valueToSum"].realValue(), 0.99);
    // The version set through KTInsights at the start has reached the logged event.
    EXPECT_EQ(events[0]["_appVersion"].stringValue(), "1.2");
    EXPECT_EQ(events[1]["_eventName"].stringValue(), "kt_log_offsite_pixel");
    EXPECT_EQ(events[1]["kt_offsite_pixel_id"].stringValue(), "pixel");
}

}  // namespace

}  // namespace kt_install_ping_test_cpp
