// The legacy session object against the graph server: its token and
// expiry, the session it builds under its requests, the daily extension of
// the token, requests answered through legacy delegates, and its dialogs.
#include <gtest/gtest.h>

#include "SocialGraphTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "social/ui/Kith.h"

namespace kith_test_cpp {

using platform::Value;

namespace {

struct Answers : KTRequestDelegate {
    std::vector<Value> loaded;
    std::vector<platform::Error> failed;
    void requestDidLoad(KTRequest*, const KTGraphValue& result) override { loaded.push_back(result.jsonValue()); }
    void requestDidFailWithError(KTRequest*, const platform::Error& error) override { failed.push_back(error); }
};

struct Heard : KTSessionDelegate {
    std::vector<std::string> events;
    void ktDidLogin() override { events.push_back("login"); }
    void ktDidNotLogin(bool cancelled) override { events.push_back(cancelled ? "notLogin cancelled" : "notLogin"); }
    void ktDidExtendToken(const std::string& token, const platform::Date&) override {
        events.push_back("extended " + token);
    }
    void ktDidLogout() override { events.push_back("logout"); }
};

struct DialogEnd : KTDialogDelegate {
    int ended = 0;
    void dialogDidComplete(KTDialog*) override { ++ended; }
    void dialogDidNotComplete(KTDialog*) override { ++ended; }
    void dialogDidFailWithError(KTDialog*, const platform::Error&) override { ++ended; }
};

class KithTest : public social_test::SocialGraphTest {
protected:
    void SetUp() override {
        SocialGraphTest::SetUp();
        graph.on("GET", R"(/v2\.0/me)", knot_test::GraphReply::json(R"({"id":"7","name":"Ann"})"));
        graph.onRequest("GET", R"(/v2\.0/method/auth\.extendSSOAccessToken)", [this](const knot_test::GraphReceived&) {
            ++extensions;
            return knot_test::GraphReply::json(R"({"access_token":"extended-2","expires_at":)" +
                                               std::to_string(static_cast<long long>(kNow + 90000)) + "}");
        });
        kith = platform::make<Kith>([&](Kith& k) { return k.initWithAppId(kAppID, &heard); });
    }
    void TearDown() override {
        kith = nullptr;
        SocialGraphTest::TearDown();
    }
    bool waitFor(const std::function<bool()>& done) {
        return platform::RunLoop::main()->runUntil(done, knot_test::kEventWait);
    }
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : graph.received()) n += r.path == path;
        return n;
    }

    Heard heard;
    std::atomic<int> extensions{0};
    platform::Ref<Kith> kith;
    platform::AutoreleasePool pool;
};

}  // namespace

TEST_F(KithTest, ValidWithATokenAndAnExpiryStillAhead) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<double> expiresIn;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{{"ahead", "t", 60, true},
                                           {"now", "t", 0, false},
                                           {"past", "t", -1, false},
                                           {"no expiry", "t", std::nullopt, false},
                                           {"no token", std::nullopt, 60, false},
                                           {"an empty token", "", 60, false},
                                           {"a blank token", " \t\n", 60, false}}) {
        SCOPED_TRACE(c.name);
        kith->setAccessToken(c.token);
        kith->setExpirationDate(c.expiresIn ? std::optional<platform::Date>(platform::Date(kNow + *c.expiresIn))
                                            : std::nullopt);
        EXPECT_EQ(kith->isSessionValid(), c.valid);
        EXPECT_TRUE(kith->hasUpdatedAccessToken());
    }
    EXPECT_EQ(kith->getOwnBaseUrl(), "kt4242://authorize");
}

TEST_F(KithTest, ATokenSetFromOutsideReachesTheNextRequestAndItsDelegate) {
    // The token was never extended, so the first request tries; here in vain.
    graph.on("GET", R"(/v2\.0/method/auth\.extendSSOAccessToken)", knot_test::GraphReply::error(500, 2, "down"));
    kith->setAccessToken("outside-1");
    kith->setExpirationDate(platform::Date(kNow + 3600));
    EXPECT_FALSE(kith->session());
    Answers answers;
    ASSERT_TRUE(kith->requestWithGraphPath("me", &answers));
    ASSERT_TRUE(waitFor([&] { return !answers.loaded.empty(); }));
    EXPECT_EQ(answers.loaded[0]["name"], Value("Ann"));
    ASSERT_TRUE(kith->session());
    EXPECT_TRUE(kith->session()->isOpen());
    EXPECT_TRUE(kith->session()->permissions().empty());
    EXPECT_FALSE(kith->hasUpdatedAccessToken());
    bool carried = false;
    // The request went with the session's permissions refresh, as a batch
    // whose token travels in its body.
    for (const auto& r : received("POST", "/v2.0")) carried = carried || r.body.find("outside-1") != std::string::npos;
    EXPECT_TRUE(carried);
}

TEST_F(KithTest, TheTokenIsExtendedOnceAfterADay) {
    kith->setAccessToken("old-1");
    kith->setExpirationDate(platform::Date(kNow + 3 * 86400));
    Answers answers;
    // Never extended: the first request extends it, once.
    kith->requestWithGraphPath("me", &answers);
    kith->requestWithGraphPath("me", &answers);
    ASSERT_TRUE(waitFor([&] { return answers.loaded.size() == 2 && !heard.events.empty(); }));
    settle();
    EXPECT_EQ(extensions.load(), 1);
    EXPECT_EQ(heard.events, std::vector<std::string>{"extended extended-2"});
    EXPECT_EQ(kith->accessToken(), std::optional<std::string>("extended-2"));
    EXPECT_EQ(kith->expirationDate()->timeIntervalSince1970(), kNow + 90000);

    // 23 hours and 59 minutes later: not yet.
    clock = kNow + 23 * 3600 + 59 * 60;
    kith->requestWithGraphPath("me", &answers);
    ASSERT_TRUE(waitFor([&] { return answers.loaded.size() == 3; }));
    settle();
    EXPECT_EQ(extensions.load(), 1);
    // A whole day: once more.
    clock = kNow + 24 * 3600;
    kith->requestWithGraphPath("me", &answers);
    // Delegates are not retained: the answers come in while they live.
    ASSERT_TRUE(waitFor([&] { return extensions.load() == 2 && answers.loaded.size() == 4; }));
    ASSERT_TRUE(waitFor([&] { return heard.events.size() == 2; }));
}

TEST_F(KithTest, AnExtensionThatExpiredAlreadyOrCameWithoutATokenIsRefused) {
    struct Case {
        const char* name;
        const char* token;  // JSON text
        double expiresIn;
        const char* logged;
    };
    const Case cases[] = {
        {"expired", R"("extended-2")", -60, "a token extension that expired already was refused"},
        {"an empty token", R"("")", 90000, "a token extension without a token was refused"},
        {"a blank token", R"("   ")", 90000, "a token extension without a token was refused"},
        {"a line break", R"("\n")", 90000, "a token extension without a token was refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graph.onRequest(
            "GET", R"(/v2\.0/method/auth\.extendSSOAccessToken)", [this, &c](const knot_test::GraphReceived&) {
                ++extensions;
                return knot_test::GraphReply::json(std::string(R"({"access_token":)") + c.token + R"(,"expires_at":)" +
                                                   std::to_string(static_cast<long long>(kNow + c.expiresIn)) + "}");
            });
        kith = platform::make<Kith>([&](Kith& k) { return k.initWithAppId(kAppID, &heard); });
        extensions = 0;
        heard.events.clear();
        kith->setAccessToken("old-1");
        kith->setExpirationDate(platform::Date(kNow + 3 * 86400));
        platform::LogCapture log;
        Answers answers;
        kith->requestWithGraphPath("me", &answers);
        ASSERT_TRUE(
            waitFor([&] { return answers.loaded.size() == 1 && (log.contains(c.logged) || !heard.events.empty()); }));
        EXPECT_EQ(extensions.load(), 1);
        EXPECT_TRUE(heard.events.empty());
        EXPECT_EQ(kith->accessToken(), std::optional<std::string>("old-1"));
        EXPECT_EQ(kith->expirationDate()->timeIntervalSince1970(), kNow + 3 * 86400);
        EXPECT_TRUE(kith->isSessionValid());
    }
}

TEST_F(KithTest, TheLoginPagesBlankTokenIsNoLogin) {
    kith->setAccessToken("old-1");
    kith->setExpirationDate(platform::Date(kNow + 3600));
    for (const char* blank : {"", "   ", "\r\n", "\xE3\x80\x80"}) {
        SCOPED_TRACE(blank);
        heard.events.clear();
        kith->ktDialogLogin(blank, platform::Date(kNow + 7200), {});
        EXPECT_EQ(heard.events, std::vector<std::string>{"notLogin"});
        EXPECT_EQ(kith->accessToken(), std::optional<std::string>("old-1"));
    }
}

TEST_F(KithTest, ARequestWithoutAMethodIsRefusedWithALogLine) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    platform::LogCapture log;
    Value::Dictionary params{{"format", "json"}};
    Answers answers;
    EXPECT_FALSE(kith->requestWithParams(params, &answers));
    EXPECT_TRUE(log.contains("API Method must be specified"));
}

TEST_F(KithTest, QueryParametersAreDecodedAndKeepEverythingAfterTheFirstEquals) {
    const Value::Dictionary got = Kith::parseURLParams("a%20b=c%3Dd=e&plain=1&novalue&empty=");
    EXPECT_EQ(got, (Value::Dictionary{{"a b", "c=d=e"}, {"plain", "1"}, {"empty", ""}}));
}

TEST_F(KithTest, ARequestDialogAsksTheFrictionlessSettingsAndKeepsTheTokenOutOfItsAddress) {
    graph.on(
        "GET", R"(/v2\.0/me/apprequestformerrecipients)",
        knot_test::GraphReply::json(R"({"data":[{"recipient_id":"1"},{"recipient_id":"2"},{"recipient_id":"3"}]})"));
    graph.on("GET", R"(/v2\.0/dialog/apprequests)",
             knot_test::GraphReply::redirect(302, "ktconnect://success?request=1"));
    platform::Application::purgeSharedApplication();
    auto window = platform::make<platform::Window>();
    window->setFrame(platform::Screen::mainScreen()->bounds());
    window->makeKeyAndVisible();

    // Logged in through the login page just now: no extension is due.
    kith->ktDialogLogin("dialog-token-9", platform::Date(kNow + 3600), {});
    kith->enableFrictionlessRequests();
    ASSERT_TRUE(waitFor([&] { return kith->frictionlessRequestSettings()->allowedRecipients().size() == 3; }));
    Value::Dictionary params{{"to", "1,2,3"}, {"message", "Play"}};
    DialogEnd end;
    kith->dialog("apprequests", params, &end);
    ASSERT_TRUE(kith->ktDialog());
    EXPECT_TRUE(kith->ktDialog()->isViewInvisible());
    ASSERT_TRUE(waitFor([&] { return end.ended > 0; }));
    const auto pages = received("GET", "/v2.0/dialog/apprequests");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].query.at("frictionless"), "1");
    EXPECT_EQ(pages[0].query.at("sdk"), "2");
    EXPECT_EQ(pages[0].query.at("app_id"), "4242");
    EXPECT_EQ(pages[0].target.find("dialog-token-9"), std::string::npos);
    EXPECT_EQ(pages[0].header("Authorization"), "OAuth dialog-token-9");
    window->setHidden(true);
    platform::Application::purgeSharedApplication();
}

TEST_F(KithTest, TheLoginDialogsTokenIsKeptAndLogoutForgetsIt) {
    kith->ktDialogLogin("from-page", platform::Date(kNow + 600), {});
    EXPECT_EQ(kith->accessToken(), std::optional<std::string>("from-page"));
    EXPECT_TRUE(kith->isSessionValid());
    EXPECT_EQ(heard.events, std::vector<std::string>{"login"});
    kith->ktDialogNotLogin(true);

    Heard other;
    kith->logout(&other);
    EXPECT_FALSE(kith->accessToken());
    EXPECT_FALSE(kith->isSessionValid());
    EXPECT_EQ(heard.events, (std::vector<std::string>{"login", "notLogin cancelled", "logout"}));
    EXPECT_EQ(other.events, std::vector<std::string>{"logout"});
    kith->logout(&heard);
    EXPECT_EQ(std::count(heard.events.begin(), heard.events.end(), "logout"), 2);
}

}  // namespace kith_test_cpp
