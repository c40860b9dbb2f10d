// Access tokens are secrets: whatever the client does with every logging
// behaviour on (requests, connections, app events, the install ping, the data
// disk cache), no token shows in a log line, in a file the client writes
// (other than the token cache, which exists to keep it, privately), or in the
// URL of a POST.
#include <cctype>
#include <filesystem>
#include <fstream>

#include "SocialGraphTestSupport.h"
#include "platform/foundation/Log.h"
#include "social/network/KTDataDiskCache.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"
#include "support/TestSupport.h"

namespace kt_access_token_secrecy_test_cpp {

using platform::Ref;
using platform::Value;

namespace {

constexpr const char* kUserToken = "USER-SECRET-TOKEN-4711";
constexpr const char* kClientToken = "CLIENT-SECRET-0815";

class KTAccessTokenSecrecyTest : public social_test::SocialGraphTest {
protected:
    // Runs one request on its own connection until its handler was called.
    static void run(KTRequest* request, const std::optional<std::string>& cacheIdentity = std::nullopt) {
        bool done = false;
        auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
        connection->addRequest(request, [&](KTRequestConnection*, const KTGraphValue&,
                                            const std::optional<platform::Error>&) { done = true; });
        connection->startWithCacheIdentity(cacheIdentity, false);
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return done; }, knot_test::kEventWait));
    }
    static std::string contentsOf(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(KTAccessTokenSecrecyTest, NoTokenInALogLineAFileOrTheURLOfAPost) {
    KTSettings::setLoggingBehavior(
        {KTLoggingBehaviorKTRequests, KTLoggingBehaviorKTURLConnections, KTLoggingBehaviorSessionStateTransitions,
         KTLoggingBehaviorPerformanceCharacteristics, KTLoggingBehaviorAppEvents, KTLoggingBehaviorInformational,
         KTLoggingBehaviorCacheErrors, KTLoggingBehaviorDeveloperErrors});
    platform::LogCapture log;
    KTSettings::setClientToken(kClientToken);
    identifiable();
    auto cache = platform::make<KTDataDiskCache>([&](KTDataDiskCache& c) { return c.initWithPath(dir.file("cache")); });
    KTDataDiskCache::setSharedCache(cache);
    graph.on("GET", R"(/v2\.0/me)", knot_test::GraphReply::json(R"({"id":"1","name":"Ann"})"));
    graph.on("POST", R"(/v2\.0/me/feed)", knot_test::GraphReply::json(R"({"id":"1_2"})"));

    Ref<KTSession> user = session(kUserToken);
    KTSession::setActiveSession(user);
    const std::string appToken = std::string(kAppID) + "|" + kClientToken;

    // The install ping (the app's token), app events of the user and of a
    // session without a token (the app's token again), a cached GET and a
    // POST of the user.
    bool pinged = false;
    KTSettings::publishInstall(kAppID, [&](const Value&, const std::optional<platform::Error>&) { pinged = true; });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return pinged; }, knot_test::kEventWait));
    KTAppEvents::logEvent("by_the_user");
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(2));
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [] { return !KTAppEvents::singleton()->lastSessionLoggedTo()->appEventsState()->requestInFlight(); },
        knot_test::kEventWait));
    Ref<KTSession> anonymous = session(std::nullopt);
    KTAppEvents::logEvent("by_the_app", std::nullopt, std::nullopt, anonymous);
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(3));
    run(platform::make<KTRequest>([&](KTRequest& r) { return r.initWithSession(user, "me"); }), "me-cache");
    run(platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(user, "me/feed", KTRequestParameters{{"message", "hello"}}, std::string("POST"));
    }));
    settle();
    KTDataDiskCache::setSharedCache(nullptr);
    cache = nullptr;

    // The tokens did travel: in the body of each POST, never in its URL.
    std::vector<std::string> bodyTokens;
    std::size_t posts = 0;
    for (const knot_test::GraphReceived& r : graph.received()) {
        if (r.method != "POST") continue;
        ++posts;
        EXPECT_EQ(r.target.find(kUserToken), std::string::npos) << r.target;
        EXPECT_EQ(r.target.find(kClientToken), std::string::npos) << r.target;
        EXPECT_EQ(r.query.count("access_token"), 0u) << r.target;
        bodyTokens.push_back(r.field("access_token").value_or(""));
    }
    EXPECT_EQ(posts, 4u);
    EXPECT_EQ(std::count(bodyTokens.begin(), bodyTokens.end(), kUserToken), 2);
    EXPECT_EQ(std::count(bodyTokens.begin(), bodyTokens.end(), appToken), 2);

    // Nothing logged shows them, though much was logged.
    EXPECT_GT(log.lines().size(), 10u);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(kUserToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kClientToken), std::string::npos) << line;
    }

    // No file the client wrote holds them: the data cache (its index keys and
    // data), the user defaults, the persisted events.
    std::size_t files = 0;
    for (const std::string& root : {dir.file("cache"), dir.file("home")}) {
        if (!std::filesystem::exists(root)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path().string().find("KTTokenCache") != std::string::npos) continue;
            ++files;
            const std::string text = entry.path().string() + "\n" + contentsOf(entry.path());
            EXPECT_EQ(text.find(kUserToken), std::string::npos) << entry.path();
            EXPECT_EQ(text.find(kClientToken), std::string::npos) << entry.path();
        }
    }
    EXPECT_GT(files, 1u);
}

}  // namespace

namespace {

// URLs and form bodies carry a token percent-escaped ("4242|x" as
// "4242%7Cx"): the log hides those forms too, and the descriptions of a sent
// request, its connection and its metadata show no token at all.
TEST_F(KTAccessTokenSecrecyTest, EscapedTokensAndDescriptionsAfterASendShowNoToken) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests, KTLoggingBehaviorKTURLConnections});
    graph.on("GET", R"(/v2\.0/me)", knot_test::GraphReply::json(R"({"id":"1"})"));
    graph.on("POST", R"(/v2\.0/me/feed)", knot_test::GraphReply::json(R"({"id":"1_2"})"));
    KTSettings::setClientToken("CL+IENT/SEC=RET");
    const struct {
        const char* name;
        std::optional<std::string> userToken;  // none: the app's token
        const char* method;
        std::string token;
    } cases[] = {
        {"the app token in a GET", std::nullopt, "GET", std::string(kAppID) + "|CL+IENT/SEC=RET"},
        {"a user token with + / = in a GET", "US+ER/TOK=EN==", "GET", "US+ER/TOK=EN=="},
        {"a user token with + / = in a POST", "US+ER/TOK=EN==", "POST", "US+ER/TOK=EN=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTLogger::reset();
        graph.clearReceived();
        platform::LogCapture log;
        Ref<KTSession> user = c.userToken ? session(*c.userToken) : nullptr;
        const bool post = std::string(c.method) == "POST";
        Ref<KTRequest> request = platform::make<KTRequest>([&](KTRequest& r) {
            return r.initWithSession(user, post ? "me/feed" : "me",
                                     post ? KTRequestParameters{{"message", "hi"}} : KTRequestParameters{},
                                     std::string(c.method));
        });
        bool done = false;
        auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
        connection->addRequest(request, [&](KTRequestConnection*, const KTGraphValue&,
                                            const std::optional<platform::Error>&) { done = true; });
        connection->start();
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return done; }, knot_test::kEventWait));

        // The token did travel, escaped in the URL of the GET.
        ASSERT_EQ(graph.received().size(), 1u);
        knot_test::GraphReceived got = graph.received()[0];
        EXPECT_EQ(post ? got.field("access_token").value_or("") : got.query["access_token"], c.token);

        std::string upper, lower;
        for (unsigned char ch : c.token) {
            if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
                upper += static_cast<char>(ch);
                lower += static_cast<char>(ch);
            } else {
                upper += platform::format("%%%02X", ch);
                lower += platform::format("%%%02x", ch);
            }
        }
        EXPECT_GT(log.lines().size(), 2u);
        for (const std::string& line : log.lines())
            for (const std::string& form : {c.token, upper, lower})
                EXPECT_EQ(line.find(form), std::string::npos) << line;

        for (const std::string& description : {request->description(), connection->description(),
                                               connection->getRequestMetadata(request)->description()}) {
            EXPECT_EQ(description.find(c.token), std::string::npos) << description;
            EXPECT_NE(description.find("ACCESS_TOKEN_REMOVED"), std::string::npos) << description;
        }
    }
}

}  // namespace

}  // namespace kt_access_token_secrecy_test_cpp
