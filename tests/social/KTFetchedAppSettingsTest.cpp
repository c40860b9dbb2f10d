#include "social/core/KTFetchedAppSettings.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "LoopbackServer.h"
#include "SocialTestSupport.h"
#include "platform/foundation/RunLoop.h"
#include "social/core/KTUtility.h"
#include "social/session/KTRequestConnection.h"
#include "support/TestSupport.h"

namespace kt_fetched_app_settings_test_cpp {

using platform::Date;
using platform::Ref;

namespace {

// The graph interface's application node, on 127.0.0.1.
struct Graph {
    knot_test::LoopbackServer server;
    std::atomic<int> requests{0};
    std::atomic<int> status{200};
    std::mutex mutex;
    std::string body = R"({"name":"Knotterbeast","supports_attribution":true,"supports_implicit_sdk_logging":false,)"
                       R"("gdpv4_nux_enabled":true,"gdpv4_nux_content":"Hello","id":"123"})";
    std::string lastTarget;
    std::string lastUserAgent;
    std::vector<std::string> paths;
    // When set, each reply (as it was when the request came) waits until
    // `release` opens.
    std::atomic<bool> holding{false};
    knot_test::Gate release;

    Graph() {
        server.http().Get(R"(/v2\.0/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string text;
            {
                std::lock_guard lock(mutex);
                ++requests;
                lastTarget = req.target;
                lastUserAgent = req.get_header_value("User-Agent");
                paths.push_back(req.path);
                res.status = status.load();
                text = body;
            }
            if (holding) release.wait();
            res.set_content(text, "application/json");
        });
        server.start();
    }
    // The server stops before the members its handlers read go.
    ~Graph() {
        release.open();
        server.stop();
    }
    void reply(int code, std::string text) {
        std::lock_guard lock(mutex);
        status = code;
        body = std::move(text);
    }
};

class KTFetchedAppSettingsTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        KTUtility::resetFetchedAppSettings();
        KTUtility::setClock([this] { return Date(clock.load()); });
        KTSettings::setNetworkScheme("http");
        KTSettings::setNetworkHost("127.0.0.1:" + std::to_string(graph.server.port()));
        KTSettings::setNetworkSubdomainPrefix(KTNetworkSubdomain::Graph, "");
        KTSettings::setLoggingBehavior({KTLoggingBehaviorInformational});
    }
    void TearDown() override {
        KTUtility::resetFetchedAppSettings();
        KTUtility::setClock(nullptr);
        SocialTest::TearDown();
    }

    struct Answer {
        bool called = false;
        bool synchronous = false;
        Ref<KTFetchedAppSettings> settings;
        std::optional<platform::Error> error;
    };
    // Fetches and runs the main loop until the callback came (bounded).
    Answer fetch(const std::string& appID = "123") {
        Answer answer;
        bool returned = false;
        KTUtility::fetchAppSettings(appID, [&](KTFetchedAppSettings* s, const std::optional<platform::Error>& e) {
            answer.called = true;
            answer.synchronous = !returned;
            answer.settings = s;
            answer.error = e;
        });
        returned = true;
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return answer.called; }, knot_test::kEventWait));
        return answer;
    }

    std::atomic<double> clock{1'700'000'000};
    Graph graph;
};

TEST_F(KTFetchedAppSettingsTest, SettingsAreFetchedOnceAnHour) {
    Answer first = fetch();
    ASSERT_TRUE(first.settings) << (first.error ? first.error->description() : "");
    EXPECT_FALSE(first.synchronous);
    EXPECT_EQ(first.settings->appID(), "123");
    EXPECT_EQ(first.settings->serverAppName(), "Knotterbeast");
    EXPECT_TRUE(first.settings->supportsAttribution());
    EXPECT_FALSE(first.settings->supportsImplicitSdkLogging());
    EXPECT_TRUE(first.settings->enableLoginTooltip());
    EXPECT_EQ(first.settings->loginTooltipContent(), "Hello");
    // A graph request of the client: its parameters and User-Agent, and no
    // token (the settings need none).
    const std::string target = graph.lastTarget;
    const std::string query = target.substr(target.find('?') + 1);
    EXPECT_EQ(target.substr(0, target.find('?')), "/v2.0/123");
    EXPECT_EQ(KTUtility::dictionaryByParsingURLQueryPart(query),
              (platform::Value::Dictionary{{"fields",
                                            "name,supports_attribution,supports_implicit_sdk_logging,gdpv4_nux_enabled,"
                                            "gdpv4_nux_content"},
                                           {"format", "json"},
                                           {"sdk", "ios"}}));
    EXPECT_EQ(graph.lastUserAgent, KTRequestConnection::userAgent());

    // Within the hour the cache answers before the call returns.
    clock = clock + 3600;
    Answer cached = fetch();
    EXPECT_TRUE(cached.synchronous);
    EXPECT_EQ(cached.settings.get(), first.settings.get());
    EXPECT_FALSE(KTUtility::isFetchedKTAppSettingsStale());
    EXPECT_EQ(graph.requests.load(), 1);

    // After it, asking for the record refreshes it.
    clock = clock + 1;
    EXPECT_TRUE(KTUtility::isFetchedKTAppSettingsStale());
    graph.reply(200, R"({"name":"Renamed"})");
    EXPECT_EQ(KTUtility::fetchedAppSettings(), first.settings.get());
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return !KTUtility::isFetchedKTAppSettingsStale(); },
                                                    knot_test::kEventWait));
    EXPECT_EQ(graph.requests.load(), 2);
    EXPECT_EQ(KTUtility::fetchedAppSettings()->serverAppName(), "Renamed");
    EXPECT_FALSE(KTUtility::fetchedAppSettings()->supportsAttribution());
}

TEST_F(KTFetchedAppSettingsTest, AFailedFetchIsRetriedAfterAMinute) {
    graph.reply(500, R"({"error":{"message":"down","code":2}})");
    Answer failed = fetch();
    EXPECT_FALSE(failed.settings);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain(), "example.kith.sdk");
    EXPECT_EQ(failed.error->code(), 5);
    EXPECT_EQ(failed.error->detail("example.kith.sdk:HTTPStatusCode"), platform::Value(500));

    // For a minute the failure is the answer, without asking the server.
    clock = clock + 60;
    Answer remembered = fetch();
    EXPECT_TRUE(remembered.synchronous);
    EXPECT_EQ(remembered.error, failed.error);
    EXPECT_EQ(graph.requests.load(), 1);

    // Then the server is asked again, and its record replaces the failure.
    clock = clock + 1;
    graph.reply(200, R"({"name":"Back","supports_attribution":true})");
    Answer recovered = fetch();
    ASSERT_TRUE(recovered.settings);
    EXPECT_FALSE(recovered.error);
    EXPECT_EQ(recovered.settings->serverAppName(), "Back");
    EXPECT_EQ(graph.requests.load(), 2);
}

// A first fetch answered with JSON that is not an object has no record to
// fall back on: the caller still hears of it, as of a reply that is not JSON.
TEST_F(KTFetchedAppSettingsTest, AReplyThatIsNoObjectStillReachesTheCaller) {
    for (const char* body : {"[1,2]", "42", R"("settings")", "null", "true"}) {
        SCOPED_TRACE(body);
        KTUtility::resetFetchedAppSettings();
        graph.reply(200, body);
        Answer answer = fetch();
        ASSERT_TRUE(answer.called);
        EXPECT_FALSE(answer.settings);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "example.kith.sdk");
        EXPECT_EQ(answer.error->code(), 4);
    }
}

TEST_F(KTFetchedAppSettingsTest, AFailedOrOddRefreshKeepsTheRecord) {
    Answer first = fetch();
    ASSERT_TRUE(first.settings);
    const struct {
        const char* name;
        int status;
        const char* body;
    } cases[] = {
        {"server error", 503, "unavailable"},
        {"error in the reply", 200, R"({"error":{"message":"bad","code":100}})"},
        {"not a dictionary", 200, "[1,2]"},
        {"not JSON", 200, "<html>"},
    };
    platform::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock = clock + 3601;
        graph.reply(c.status, c.body);
        Answer again = fetch();
        EXPECT_EQ(again.settings.get(), first.settings.get());
        EXPECT_FALSE(again.error);
    }
    EXPECT_TRUE(log.contains("KTSDKLog: fetchAppSettings refresh failed with"));
    EXPECT_EQ(graph.requests.load(), 5);
}

TEST_F(KTFetchedAppSettingsTest, TheRecordBelongsToTheDefaultAppUnlessTold) {
    KTSettings::setDefaultAppID("777");
    EXPECT_EQ(platform::make<KTFetchedAppSettings>([](KTFetchedAppSettings& s) { return s.init(); })->appID(), "777");
    EXPECT_EQ(
        platform::make<KTFetchedAppSettings>([](KTFetchedAppSettings& s) { return s.initWithAppID("1"); })->appID(),
        "1");
    KTUtility::callTheFetchAppSettingsCallback(nullptr);
    bool called = false;
    KTUtility::callTheFetchAppSettingsCallback(
        [&](KTFetchedAppSettings*, const std::optional<platform::Error>&) { called = true; });
    EXPECT_FALSE(called);  // nothing fetched yet
    EXPECT_EQ(KTUtility::fetchedAppSettings(), nullptr);
}

// The fetch is logged as the client's requests are.
TEST_F(KTFetchedAppSettingsTest, TheFetchIsLoggedAsARequest) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
    platform::LogCapture log;
    ASSERT_TRUE(fetch().settings);
    EXPECT_TRUE(log.contains("Request <#"));
    EXPECT_TRUE(log.contains("/v2.0/123?fields=name"));
    EXPECT_TRUE(log.contains("Response <#"));
}

// Valid JSON that holds no settings is a failed fetch: the callback hears
// it, with and without an earlier record.
TEST_F(KTFetchedAppSettingsTest, AReplyThatIsNoObjectReachesTheCallback) {
    for (const char* body : {"[]", "null", "true", "\"x\"", "<html>"}) {
        SCOPED_TRACE(body);
        KTUtility::resetFetchedAppSettings();
        graph.reply(200, body);
        Answer answer = fetch();
        EXPECT_TRUE(answer.called);
        EXPECT_FALSE(answer.settings);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "example.kith.sdk");
    }
}

// The record answers for its own application only: another one's settings
// are fetched for it, and each caller hears its own.
TEST_F(KTFetchedAppSettingsTest, AnotherApplicationFetchesItsOwnSettings) {
    Answer first = fetch("123");
    ASSERT_TRUE(first.settings);
    graph.reply(200, R"({"name":"Other","supports_attribution":false})");
    Answer other = fetch("456");
    ASSERT_TRUE(other.settings) << (other.error ? other.error->description() : "");
    EXPECT_EQ(other.settings->appID(), "456");
    EXPECT_EQ(other.settings->serverAppName(), "Other");
    EXPECT_FALSE(other.settings->supportsAttribution());
    EXPECT_EQ(graph.paths, (std::vector<std::string>{"/v2.0/123", "/v2.0/456"}));
}

// A reset forgets a fetch under way with the rest: it is cancelled (its
// connection closed, not left open to the server), its reply fills no record
// and its caller hears nothing.
TEST_F(KTFetchedAppSettingsTest, AResetCancelsTheFetchUnderWay) {
    graph.holding = true;
    graph.reply(200, R"({"name":"Before the reset"})");
    int staleCalls = 0;
    KTUtility::fetchAppSettings("123",
                                [&](KTFetchedAppSettings*, const std::optional<platform::Error>&) { ++staleCalls; });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return graph.requests.load() == 1; }, knot_test::kEventWait));
    KTUtility::resetFetchedAppSettings();
    graph.reply(200, R"({"name":"After the reset"})");
    graph.release.open();

    Answer fresh = fetch();
    ASSERT_TRUE(fresh.settings) << (fresh.error ? fresh.error->description() : "");
    EXPECT_EQ(fresh.settings->serverAppName(), "After the reset");
    // Long enough for a reply left on its way to have landed.
    platform::RunLoop::main()->runUntil([&] { return staleCalls > 0; }, 0.5);
    EXPECT_EQ(staleCalls, 0);
    ASSERT_TRUE(KTUtility::fetchedAppSettings());
    EXPECT_EQ(KTUtility::fetchedAppSettings()->serverAppName(), "After the reset");
}

}  // namespace

}  // namespace kt_fetched_app_settings_test_cpp
