// The open-URL entry point with login: a login answer through the bridge
// ("auth3") opens a session only when it answers a login this application
// started; the deferred app link is asked of the server once.
#include <gtest/gtest.h>

#include "LoginTestSupport.h"
#include "social/deviceapi/KTAppCall.h"

namespace kt_app_call_login_test_cpp {

using platform::Value;
using social_test::InstalledApplications;
using social_test::StateLog;

namespace {

// Records how often the fallback handler ran and the last call it was given. The handler captures
// this object's address, so a Heard must stay in place and outlive whatever may still call the
// handler. The Ref keeps the call readable after the callback has returned.
struct Heard {
    int calls = 0;
    platform::Ref<KTAppCall> call;
    KTAppCall::Handler handler() {
        return [this](KTAppCall* c) {
            ++calls;
            call = c;
        };
    }
};

class KTAppCallLoginTest : public social_test::LoginTest {
protected:
    // The network application's answer to a native login, plain, for a call
    // this application no longer waits for.
    static std::string nativeLoginAnswer(const Value& clientState, const std::string& token) {
        // The client state is encoded twice: first to a JSON string of its own, then as a string
        // member of the bridge arguments, which are encoded again. The receiving side therefore
        // has to decode it in two steps.
        const Value bridgeArgs =
            Value::Dictionary{{"action_id", "call-1"}, {"client_state", *KTUtility::simpleJSONEncode(clientState)}};
        const Value results = Value::Dictionary{
            {"access_token", token}, {"permissions", Value::Array{"email"}}, {"expires", "4102444800"}};
        return "kt4242://bridge/auth3?" + KTUtility::stringBySerializingQueryParameters(Value::Dictionary{
                                              {"version", "20140410"},
                                              {"bridge_args", *KTUtility::simpleJSONEncode(bridgeArgs)},
                                              {"method_args", "{}"},
                                              {"method_results", *KTUtility::simpleJSONEncode(results)}});
    }
    // Starts a browser login of a new active session, then has the user come
    // back without an answer; returns the login's client state.
    Value startedAndGivenUp() {
        auto session = newSession();
        KTSession::setActiveSession(session.get());
        StateLog log;
        // Forcing the browser makes the login leave as an opened URL, which is where its client
        // state can be read.
        session->openWithBehavior(KTSessionLoginBehaviorForcingSafari, log.handler());
        const std::string url = platform::Application::sharedApplication()->openedURLs().back();
        // Becoming active with no answer URL handled before it is what ends the pending login as
        // failed.
        KTAppCall::handleDidBecomeActive();
        EXPECT_EQ(session->state(), KTSessionStateClosedLoginFailed);
        // The state is taken from the URL the session itself produced, because an answer is
        // accepted on the strength of it; a state put together by hand is refused, as a later test
        // shows.
        return *KTUtility::simpleJSONDecode(social_test::queryOf(url)["state"].string());
    }
    static bool open(const std::string& url, Heard& heard) {
        // The return value and the handler report different things: true says the URL was
        // recognised, while the handler hears of it when no session took the answer. True with no
        // call, true with one call and false with no call all occur below.
        return KTAppCall::handleOpenURL(social_test::parsedURL(url), "example.kith.app", nullptr, heard.handler());
    }
};

TEST_F(KTAppCallLoginTest, ANativeLoginAnswerOfAStartedLoginOpensTheSession) {
    InstalledApplications apps({"mailto"});
    const Value state = startedAndGivenUp();
    // This session was closed by the abandoned login and is not reopened, so the accepted answer
    // has to show up in a different active session.
    KTSession* given = KTSession::activeSessionIfExists();
    Heard heard;
    EXPECT_TRUE(open(nativeLoginAnswer(state, "tok-100-5"), heard));
    EXPECT_EQ(heard.calls, 0) << "the session took it";
    KTSession* active = KTSession::activeSessionIfExists();
    ASSERT_NE(active, given);
    EXPECT_TRUE(active->isOpen());
    EXPECT_EQ(active->accessToken(), std::optional<std::string>("tok-100-5"));
    // The login started in the browser, yet the type follows the way the answer came, which was
    // the native application.
    EXPECT_EQ(active->loginType(), KTSessionLoginTypeKithApplication);
    EXPECT_EQ(active->permissions(), std::vector<std::string>{"email"});
}

TEST_F(KTAppCallLoginTest, ANativeLoginAnswerNobodyAskedForOpensNothing) {
    InstalledApplications apps({"mailto"});
    auto session = newSession();
    KTSession::setActiveSession(session.get());
    // This state has the outer shape of a real one but a nonce that no login here handed out. The
    // empty state in the loop lacks even the shape, and both must end the same way.
    Value forged = Value::Dictionary{
        {std::string(kKTSDKPrefix) + "_client_state", true}, {"is_open_session", true}, {"nonce", "guessed"}};
    for (const Value& state : {forged, Value(Value::Dictionary{})}) {
        Heard heard;
        EXPECT_TRUE(open(nativeLoginAnswer(state, "tok-666-1"), heard));
        // The URL is still recognised as a bridge answer, so the refusal reaches the handler as an
        // error without token data.
        ASSERT_EQ(heard.calls, 1);
        ASSERT_TRUE(heard.call->error());
        EXPECT_EQ(heard.call->error()->code(), KTErrorLoginFailedOrCancelled);
        EXPECT_FALSE(heard.call->accessTokenData());
        // The waiting session is neither replaced nor moved on; it can still be opened by a login
        // of its own.
        EXPECT_EQ(KTSession::activeSessionIfExists(), session.get());
        EXPECT_EQ(session->state(), KTSessionStateCreated);
    }
    // A token URL nobody asked for gives nobody a token either.
    Heard heard;
    // Here the token sits in the URL fragment, in the form of a browser login's answer. With no
    // login pending the URL is not claimed at all: the result is false and the handler stays
    // silent.
    const std::string url = "kt4242://authorize#access_token=tok-666-2&expires_in=3600&state=" +
                            KTUtility::stringByURLEncodingString(*KTUtility::simpleJSONEncode(forged));
    EXPECT_FALSE(open(url, heard));
    EXPECT_EQ(heard.calls, 0);
    EXPECT_EQ(session->state(), KTSessionStateCreated);
}

TEST_F(KTAppCallLoginTest, TheDeferredAppLinkIsAskedForOnceAndOpened) {
    InstalledApplications apps({"beast"});
    std::atomic<int> asked{0};
    graph.onRequest("POST", R"(/v2\.0/4242/activities)", [&](const knot_test::GraphReceived& r) {
        // Other activity events come to the same address; they get a plain answer and stay out of
        // the count.
        if (r.field("event") != std::string("DEFERRED_APP_LINK")) return knot_test::GraphReply::json("true");
        ++asked;
        return knot_test::GraphReply::json(R"({"applink_url":"beast://balloon?colour=red","click_time":"1700000000"})");
    });
    int calls = 0;
    KTAppCall::openDeferredAppLink([&](const std::optional<platform::Error>&) { ++calls; });
    ASSERT_TRUE(waitUntil([&] { return !platform::Application::sharedApplication()->openedURLs().empty(); }));
    // The click time from the reply is added to the link as a further parameter, joined with an
    // ampersand because the link already has a query.
    EXPECT_EQ(platform::Application::sharedApplication()->openedURLs().back(),
              "beast://balloon?colour=red&kt_click_time_utc=1700000000");
    EXPECT_EQ(calls, 0) << "the link was opened instead";
    // Starts out holding an error, so that finding it empty later proves the handler was called
    // with no error, not merely that nothing was written.
    std::optional<platform::Error> second = platform::Error("unset", 1);
    KTAppCall::openDeferredAppLink([&](const std::optional<platform::Error>& e) {
        ++calls;
        second = e;
    });
    // The first request left the count at 0, so reaching 1 means the second request's handler has
    // run, and with asked still at 1 it ran without another question to the server.
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    EXPECT_FALSE(second);
    EXPECT_EQ(asked.load(), 1);
    // The server stops before the locals its handlers read go.
    graph.stop();
}

TEST_F(KTAppCallLoginTest, ADeferredAppLinkThatFailsReachesTheHandler) {
    InstalledApplications apps({"beast"});
    graph.onRequest("POST", R"(/v2\.0/4242/activities)", [](const knot_test::GraphReceived&) {
        return knot_test::GraphReply::error(500, 1, "An unknown error occurred");
    });
    std::optional<platform::Error> heard;
    int calls = 0;
    KTAppCall::openDeferredAppLink([&](const std::optional<platform::Error>& e) {
        ++calls;
        heard = e;
    });
    // Waiting for the handler first makes the check for opened URLs meaningful, since by then the
    // request has finished.
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    EXPECT_TRUE(heard);
    EXPECT_TRUE(platform::Application::sharedApplication()->openedURLs().empty());
}

}  // namespace

}  // namespace kt_app_call_login_test_cpp
