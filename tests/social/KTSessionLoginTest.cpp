// Logging in against the graph server, every way this platform has: the
// browser, the network's application (a stand-in installed for its scheme),
// the web view's answers, and the system account's "not available" falling
// through to the next way; forged answers; the return to the application.
#include <gtest/gtest.h>

#include "LoginTestSupport.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/widgets/WebView.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/session/KTSessionLoginStrategy.h"
#include "social/ui/KTDialog.h"

namespace kt_session_login_test_cpp {

using platform::Value;
using social_test::InstalledApplications;
using social_test::StateLog;

namespace {

// The tests share one course: start a login, take the login URL the system was asked to open, get
// an answer to it from the graph server or write one by hand, and pass that answer back in as the
// system would. Web view logins open no URL and are followed through the session's dialog instead.
class KTSessionLoginTest : public social_test::LoginTest {
protected:
    // Opens `session` with the behaviour and returns the login URL the
    // system was asked to open.
    std::string startLogin(KTSession* session, int behavior, StateLog& log) {
        // The list of opened URLs keeps growing during a test, so the size is compared before and
        // after. Without that, a login that opens nothing, such as one in the web view, would
        // return the URL of an earlier login instead of "".
        const std::size_t before = opened().size();
        session->openWithBehavior(behavior, log.handler());
        if (opened().size() == before) return "";
        return opened().back();
    }
    static const std::vector<std::string>& opened() { return platform::Application::sharedApplication()->openedURLs(); }
    // Hands a URL to the application as the system would.
    static bool openIntoApplication(const std::string& url, KTSession* session, const std::string& from = "browser") {
        // The session may be null, as when an answer arrives after its session has already failed.
        return KTAppCall::handleOpenURL(social_test::parsedURL(url), from, session, nullptr);
    }
    // Waits until the login dialog's page is in, so that no load is under
    // way when the test goes on.
    static bool dialogPageLoaded(KTSession* session) {
        // The cast gives null when the session has no dialog, and the result is then false without
        // waiting. The reference holds the dialog during the wait, even if the session lets go of
        // it.
        platform::Ref<KTLoginDialog> dialog(dynamic_cast<KTLoginDialog*>(session->loginDialog()));
        return dialog && waitUntil([&] { return !dialog->webView()->isLoading(); });
    }
    static Value clientStateOf(const std::string& loginURL) {
        // Only for URLs whose state is JSON, since the decoded result is dereferenced unchecked.
        return *KTUtility::simpleJSONDecode(clientStateText(loginURL));
    }
    static std::string clientStateText(const std::string& loginURL) {
        // The text comes back unescaped, so a test that puts it into an answer has to escape it
        // again.
        return social_test::queryOf(loginURL)["state"].string();
    }
};

TEST_F(KTSessionLoginTest, TheBrowserLogsInAndTheAnswerURLOpensTheSession) {
    InstalledApplications apps({"mailto"});
    auto session = newSession(std::vector<std::string>{"email", "user_likes"});
    // Set before the login page is visited, so that the server grants one of the two permissions
    // asked for and declines the other.
    declined = {"user_likes"};
    StateLog log;
    const std::string url = startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log);
    ASSERT_NE(url.find("/dialog/oauth?"), std::string::npos) << url;
    // The session stays in this state while the user is away in the browser. The pending login
    // type records that an answer URL is awaited and which way it should come.
    EXPECT_EQ(session->state(), KTSessionStateCreatedOpening);
    EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), KTSessionLoginTypeKithViaSafari);
    const Value query(social_test::queryOf(url));
    EXPECT_EQ(query["client_id"], Value("4242"));
    // The reply address is built from the application's id: "kt", then 4242, then "://authorize".
    // It is the scheme under which the system finds its way back to this application.
    EXPECT_EQ(query["redirect_uri"], Value("kt4242://authorize"));
    EXPECT_EQ(query["response_type"], Value("token"));
    EXPECT_EQ(query["scope"], Value("email,user_likes"));
    EXPECT_EQ(query["legacy_override"], Value("v2.0"));
    EXPECT_FALSE(query.contains("auth_type"));
    EXPECT_TRUE(query.contains("e2e"));
    const Value state = clientStateOf(url);
    // The state is a JSON object that travels to the server and back. Besides these marks it
    // carries a nonce and the id of the login's event logger, which later checks use.
    EXPECT_TRUE(state[std::string(kKTSDKPrefix) + "_client_state"].boolValue());
    EXPECT_TRUE(state["is_open_session"].boolValue());
    EXPECT_EQ(state["3_method"], Value("browser_auth"));

    const std::string answer = browse(url);
    // A successful answer carries its values after "#" and not after "?", so a parser that looks
    // only at the query would find no token.
    ASSERT_EQ(answer.rfind("kt4242://authorize#access_token=", 0), 0u) << answer;
    EXPECT_TRUE(openIntoApplication(answer, session.get()));
    EXPECT_EQ(session->state(), KTSessionStateOpen);
    EXPECT_EQ(session->accessToken(), issuedToken());
    EXPECT_EQ(session->loginType(), KTSessionLoginTypeKithViaSafari);
    // The permissions come from what was granted, not from what was asked: "email,user_likes" went
    // out and only "email" is held.
    EXPECT_EQ(session->permissions(), std::vector<std::string>{"email"}) << "from granted_scopes";
    EXPECT_EQ(session->declinedPermissions(), std::vector<std::string>{"user_likes"});
    // An hour from when the answer came (by the wall clock).
    EXPECT_GE(session->expirationDate()->timeIntervalSince1970(), platform::Date::now().timeIntervalSince1970() + 3000);
    // The present time is read after the answer was taken, so the expiry cannot lie more than 3600
    // seconds ahead. The lower bound of 3000 leaves ten minutes for a slow run.
    EXPECT_LE(session->expirationDate()->timeIntervalSince1970(), platform::Date::now().timeIntervalSince1970() + 3600);
    // Zero means that no answer is awaited any more.
    EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), 0);
    // The handler hears of the end only: the change to the opening state is not reported to it.
    EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
    EXPECT_FALSE(log.error);

    // An entry is the event's name, its method and its result with a blank between them. An empty
    // field leaves its blank behind, hence the two blanks in "kt_mobile_login_complete  success".
    EXPECT_EQ(loginEvents(),
              (std::vector<std::string>{"kt_mobile_login_start  ", "kt_mobile_login_method_start browser_auth ",
                                        "kt_mobile_login_method_complete browser_auth success",
                                        "kt_mobile_login_complete  success"}));
    // A set with a single member: the events of one login all carry the same id, the one that went
    // out in the state.
    EXPECT_EQ(loginEventIDs(), std::set<std::string>{state["0_auth_logger_id"].string()});
    // The flag makes the test fail when the event is missing; the checks inside the loop would
    // then simply not run.
    bool e2eLogged = false;
    for (const Value& e : events())
        if (e["_eventName"] == Value("kt_dialogs_web_login_dialog_complete")) {
            e2eLogged = true;
            // The times are JSON text inside the event's value, so they need a decoding of their
            // own.
            const auto times = KTUtility::simpleJSONDecode(e["kt_web_login_e2e"].stringValue());
            ASSERT_TRUE(times);
            EXPECT_TRUE((*times)["init"].isNumber());
            EXPECT_TRUE((*times)["close"].isNumber());
        }
    EXPECT_TRUE(e2eLogged);

    // The same answer again is taken no more.
    EXPECT_FALSE(session->handleOpenURL(answer));
}

TEST_F(KTSessionLoginTest, TheSystemAccountIsNotAvailableAndTheNetworksApplicationLogsIn) {
    InstalledApplications apps({"ktauth"});
    auto session = newSession();
    StateLog log;
    // This behaviour begins with the system account. As none is available, the first thing that
    // leaves the application is the call to the network's application.
    const std::string call = startLogin(session.get(), KTSessionLoginBehaviorUseSystemAccountIfPresent, log);
    ASSERT_EQ(call.rfind("ktauth://authorize?", 0), 0u) << call;
    EXPECT_EQ(social_test::queryOf(call)["redirect_uri"], Value("ktconnect://success"));
    EXPECT_EQ(clientStateOf(call)["3_method"], Value("kt_application_web_auth"));

    // The stand-in application answers with this application's reply URL.
    const std::string answer = networkApplicationAnswer(call);
    ASSERT_EQ(answer.rfind("kt4242://authorize#", 0), 0u) << answer;
    EXPECT_TRUE(openIntoApplication(answer, session.get(), "example.kith.app"));
    EXPECT_EQ(session->state(), KTSessionStateOpen);
    EXPECT_EQ(session->loginType(), KTSessionLoginTypeKithApplication);
    EXPECT_EQ(session->accessToken(), issuedToken());

    const std::vector<Value> login = loginEventValues();
    // Four events, as many as for a plain browser login, so the try at the system account adds
    // none of its own. The first is the start of the login and the second the start of the method,
    // and the indexes below rely on that order.
    ASSERT_EQ(login.size(), 4u);
    const Value methodStart = login[1];
    EXPECT_EQ(methodStart["3_method"], Value("kt_application_web_auth"));
    // The extras explain why this way was chosen: no system account store, but a registered scheme
    // for the answer to come back by.
    const auto extras = KTUtility::simpleJSONDecode(methodStart["6_extras"].stringValue());
    ASSERT_TRUE(extras);
    EXPECT_EQ((*extras)["systemAccountStoreAvailable"], Value(false));
    EXPECT_EQ((*extras)["isURLSchemeRegistered"], Value(true));
    const Value start = login[0];
    const auto startExtras = KTUtility::simpleJSONDecode(start["6_extras"].stringValue());
    EXPECT_EQ((*startExtras)["tryIntegratedAuth"], Value(true));
    EXPECT_EQ((*startExtras)["tryFallback"], Value(false));
}

TEST_F(KTSessionLoginTest, AnAnswerThisSessionDidNotAskForLeavesItAsItWas) {
    InstalledApplications apps({"mailto"});
    auto session = newSession();
    // Before any login: a token URL nobody asked for.
    const std::string forged = "kt4242://authorize#access_token=tok-666-1&expires_in=3600";
    EXPECT_FALSE(openIntoApplication(forged, session.get()));
    // The session was not waiting for anything, so the URL is turned down and does not even move
    // it to a failed state.
    EXPECT_EQ(session->state(), KTSessionStateCreated);

    StateLog log;
    const std::string url = startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log);
    Value otherState = clientStateOf(url);
    // Everything else in the state stays as the login sent it, so the refusal can come from the
    // nonce alone.
    otherState.set("nonce", "made-up");
    const std::string otherText = *KTUtility::simpleJSONEncode(otherState);
    Value noNonce = clientStateOf(url);
    // The third variant has a nonce that is null, which must not pass as a match either.
    noNonce.set("nonce", Value());
    for (const std::string& state : {std::string(), otherText, *KTUtility::simpleJSONEncode(noNonce)}) {
        std::string answer = forged;
        // The empty text stands for an answer without any state parameter, not for one with an
        // empty value.
        if (!state.empty()) answer += "&state=" + KTUtility::stringByURLEncodingString(state);
        EXPECT_FALSE(openIntoApplication(answer, session.get())) << state;
        // The answer is tried on both ways in, through the application's URL handling and on the
        // session directly, as the state has to be checked on either.
        EXPECT_FALSE(session->handleOpenURL(answer)) << state;
        EXPECT_EQ(session->state(), KTSessionStateCreatedOpening);
        EXPECT_FALSE(session->accessToken());
        // The login stays pending after a refusal. If a wrong answer ended it, anyone able to open
        // a URL could stop the real login, and the genuine answer further down would find nobody
        // waiting.
        EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), KTSessionLoginTypeKithViaSafari);
    }
    EXPECT_TRUE(log.states.empty());
    // The real answer still logs in.
    EXPECT_TRUE(openIntoApplication(browse(url), session.get()));
    EXPECT_EQ(session->state(), KTSessionStateOpen);
    EXPECT_EQ(session->accessToken(), issuedToken());
}

TEST_F(KTSessionLoginTest, AnAnswersLifetimeIsReadWholeAndAnUnusableTokenIsAFailedLogin) {
    // The network's answer, with its lifetime or token replaced. A lifetime
    // is read as a 64-bit number and stops at the distant future; a token
    // that expired already, or one of blanks, opens nothing.
    InstalledApplications apps({"mailto"});
    constexpr double kDistantFuture = 1e300;  // stands for the distant future
    // The lifetimes sit around the limits of integers: 2147483648 is one more than a signed 32-bit
    // number holds, 3000000000 seconds are about 95 years, and the twenty nines go beyond 64 bits
    // as well. The negative ones put the expiry before the present moment.
    struct Case {
        const char* name;
        const char* expiresIn;
        const char* token;               // nullptr: the one the network gave
        std::optional<double> lifetime;  // nothing: the login fails
    } cases[] = {
        {"95 years", "3000000000", nullptr, 3000000000.0},
        {"2^31 seconds", "2147483648", nullptr, 2147483648.0},
        {"beyond the distant future", "99999999999999999999", nullptr, kDistantFuture},
        {"expired a minute ago", "-60", nullptr, std::nullopt},
        {"expired long ago", "-3000000000", nullptr, std::nullopt},
        {"a token of blanks", "3600", "%20%20%20", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has a cache of its own, so that a token stored by one case cannot be loaded
        // by the session of the next.
        auto cache = platform::make<KTSessionManualTokenCachingStrategy>(
            [](KTSessionManualTokenCachingStrategy& m) { return m.init(); });
        auto session = platform::make<KTSession>(
            [&](KTSession& s) { return s.initWithAppID(kAppID, std::nullopt, std::nullopt, cache.get()); });
        StateLog log;
        std::string answer = browse(startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log));
        const std::size_t lifetime = answer.find("expires_in=3600");
        ASSERT_NE(lifetime, std::string::npos) << answer;
        // 15 is the length of "expires_in=3600". The rest of the answer, its state included, stays
        // as the server wrote it, so it is still accepted as the answer to this login.
        answer.replace(lifetime, 15, std::string("expires_in=") + c.expiresIn);
        if (c.token) {
            // 13 is the length of "access_token=", so start is the token's first character; the
            // replacement runs up to the next "&".
            const std::size_t start = answer.find("access_token=") + 13;
            answer.replace(start, answer.find('&', start) - start, c.token);
        }
        // True even where the login fails: the URL is recognised as this login's answer, whatever
        // comes of it.
        EXPECT_TRUE(openIntoApplication(answer, session.get()));
        if (!c.lifetime) {
            EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateClosedLoginFailed});
            EXPECT_FALSE(session->accessToken());
            ASSERT_TRUE(log.error);
            EXPECT_EQ(log.reason(), KTErrorLoginFailedReasonUserLoginOtherError());
            // A token that opened nothing must not reach the cache either, or the next launch
            // would load it.
            EXPECT_FALSE(cache->accessToken()) << "nothing cached";
            continue;
        }
        EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
        EXPECT_EQ(session->accessToken(), issuedToken());
        ASSERT_TRUE(session->expirationDate());
        // The marker 1e300 is only compared and never added to a time. Other lifetimes are checked
        // to the second, counted from the fixture's clock.
        if (*c.lifetime == kDistantFuture)
            EXPECT_EQ(session->expirationDate(), KTDistantFuture());
        else
            EXPECT_EQ(session->expirationDate()->timeIntervalSince1970(), clock.load() + *c.lifetime);
        // The next launch finds the token in its cache.
        auto next = platform::make<KTSession>(
            [&](KTSession& s) { return s.initWithAppID(kAppID, std::nullopt, std::nullopt, cache.get()); });
        // The second session shares only the cache with the first, so finding the token there
        // shows that the login stored it with a usable expiry.
        EXPECT_EQ(next->state(), KTSessionStateCreatedTokenLoaded);
        EXPECT_EQ(next->accessToken(), issuedToken());
    }
}

TEST_F(KTSessionLoginTest, OneAnswerOpensTheSameThroughTheBrowserAndTheWebView) {
    // The network's answer with its token or lifetime written in ways a
    // server may write them, back through the browser and from the login
    // dialog's page: a lifetime is read as a number, in any decimal form; a
    // token of nothing but white space or control characters (whichever
    // Unicode has, "+" a blank in a query) is no token, on either way.
    InstalledApplications apps({"mailto"});
    constexpr double kDistantFuture = 1e300;  // stands for the distant future
    struct Case {
        const char* name;
        const char* token;  // as the answer carries it
        const char* expiresIn;
        std::optional<double> lifetime;  // nothing: the login fails
    };
    // Exponents count as numbers, so "1e3" is 1000 seconds, and "1e30" ends at the distant future.
    // A fraction is cut off, not rounded: "3600.75" gives 3600 and not 3601. Tokens are written as
    // they stand in the URL and become white space or control characters only once unescaped.
    const Case cases[] = {
        {"1e3 seconds", "tok-100-1", "1e3", 1000.0},
        {"1e30 seconds", "tok-100-1", "1e30", kDistantFuture},
        {"a fraction of a second more", "tok-100-1", "3600.75", 3600.0},
        {"a line break", "%0A", "3600", std::nullopt},
        {"a carriage return and line break", "%0D%0A", "3600", std::nullopt},
        {"NUL", "%00", "3600", std::nullopt},
        {"a no-break space", "%C2%A0", "3600", std::nullopt},
        {"an ideographic space", "%E3%80%80", "3600", std::nullopt},
        {"a tab and a next line", "%09%C2%85", "3600", std::nullopt},
        {"a plus", "+", "3600", std::nullopt},
    };
    // Atomic because the server's handler reads it while the test moves from case to case.
    std::atomic<const Case*> current{nullptr};
    // The login page answers at once with the case's answer and the state
    // the login sent.
    graph.onRequest("GET", R"(.*/dialog/oauth)", [&current](const knot_test::GraphReceived& r) {
        // Read once, so that token and lifetime come from the same case.
        const Case* c = current.load();
        return knot_test::GraphReply::redirect(
            302,
            std::string("ktconnect://success#access_token=") + c->token + "&expires_in=" + c->expiresIn +
                "&state=" + KTUtility::stringByURLEncodingString(r.query.count("state") ? r.query.at("state") : ""));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before either login starts, since the server may be asked for the page as soon as
        // the web view opens.
        current = &c;
        for (const bool webView : {false, true}) {
            SCOPED_TRACE(webView ? "the web view" : "the browser");
            // Both ways get a new session, as one that has opened or failed cannot show what the
            // second answer does.
            auto session = newSession();
            StateLog log;
            if (webView) {
                session->openWithBehavior(KTSessionLoginBehaviorForcingWebView, log.handler());
                // The web view loads its page in its own time, so the result has to be waited for.
                // On the browser's way the answer is handed over by a direct call and the handler
                // has run when that call returns.
                ASSERT_TRUE(waitUntil([&] { return !log.states.empty(); }));
            } else {
                const std::string url = startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log);
                // The server is not visited here. The answer is written by hand with the same
                // token and lifetime as in the handler above, plus the state this login sent,
                // without which it would be refused.
                const std::string answer = std::string("kt4242://authorize#access_token=") + c.token +
                                           "&expires_in=" + c.expiresIn +
                                           "&state=" + KTUtility::stringByURLEncodingString(clientStateText(url));
                EXPECT_TRUE(openIntoApplication(answer, session.get()));
            }
            if (!c.lifetime) {
                EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateClosedLoginFailed});
                EXPECT_FALSE(session->accessToken());
                EXPECT_EQ(log.reason(), KTErrorLoginFailedReasonUserLoginOtherError());
                continue;
            }
            EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
            // The token can be compared as written because the cases that open the session use one
            // without escapes.
            EXPECT_EQ(session->accessToken(), std::optional<std::string>(c.token));
            ASSERT_TRUE(session->expirationDate());
            if (*c.lifetime == kDistantFuture)
                EXPECT_EQ(session->expirationDate(), KTDistantFuture());
            else
                EXPECT_EQ(session->expirationDate()->timeIntervalSince1970(), clock.load() + *c.lifetime);
        }
    }
    // The server stops before the locals its handlers read go.
    graph.stop();
}

TEST_F(KTSessionLoginTest, ARefusedLoginEndsAsCancelled) {
    InstalledApplications apps({"mailto"});
    // Set before the login page is visited, so that the server's answer is a refusal.
    refuseLogin = true;
    auto session = newSession();
    StateLog log;
    const std::string url = startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log);
    // A refusal is still an answer to this login, so it is taken and ends the login at once.
    EXPECT_TRUE(openIntoApplication(browse(url), session.get()));
    EXPECT_EQ(session->state(), KTSessionStateClosedLoginFailed);
    EXPECT_EQ(log.reason(), KTErrorLoginFailedReasonUserCancelledValue);
    // The code is kept as text, so it is compared with "200" and not with the number.
    EXPECT_EQ(log.error->detail(KTErrorLoginFailedOriginalErrorCode), Value("200"));
    EXPECT_EQ(log.error->object(KTErrorSessionKey), session.get()) << "the session the login failed in";
    EXPECT_EQ(loginEvents().back(), "kt_mobile_login_complete  cancelled");
}

TEST_F(KTSessionLoginTest, AnErrorMessageEndsAsAnError) {
    InstalledApplications apps({"mailto"});
    auto session = newSession();
    StateLog log;
    const std::string url = startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log);
    // An error comes in the query, after "?", unlike a token, which comes after "#". It has to
    // carry the login's state too. The message is unescaped on the way, so "Server%20busy" reaches
    // the error as "Server busy".
    const std::string answer = "kt4242://authorize?error_code=2&error_message=Server%20busy&state=" +
                               KTUtility::stringByURLEncodingString(social_test::queryOf(url)["state"].string());
    EXPECT_TRUE(openIntoApplication(answer, session.get()));
    EXPECT_EQ(session->state(), KTSessionStateClosedLoginFailed);
    // Unlike a refusal this does not count as the user's cancel, and the closing event says
    // "error" and not "cancelled".
    EXPECT_EQ(log.reason(), KTErrorLoginFailedReasonUserLoginOtherError());
    EXPECT_EQ(log.error->localizedDescription(), "Server busy");
    EXPECT_EQ(loginEvents().back(), "kt_mobile_login_complete  error");
}

// With fallback, the network's application comes first, then the browser, and the web view when no
// answer could return by URL. The forced behaviours keep to their one way even with the
// application installed. Without fallback and without a registered scheme no way is left, and the
// login fails.
TEST_F(KTSessionLoginTest, EachBehaviourTriesItsOwnWays) {
    struct Case {
        int behavior;
        std::vector<std::string> installed;
        bool schemeRegistered;
        std::string opened;  // prefix of the URL opened, "" for none
        bool webView;
        KTSessionState state;
    } cases[] = {
        {KTSessionLoginBehaviorWithFallbackToWebView,
         {"ktauth"},
         true,
         "ktauth://",
         false,
         KTSessionStateCreatedOpening},
        {KTSessionLoginBehaviorWithFallbackToWebView,
         {"mailto"},
         true,
         "https://",
         false,
         KTSessionStateCreatedOpening},
        {KTSessionLoginBehaviorForcingSafari, {"ktauth"}, true, "https://", false, KTSessionStateCreatedOpening},
        {KTSessionLoginBehaviorForcingWebView, {"ktauth"}, true, "", true, KTSessionStateCreatedOpening},
        // Without this application's scheme no answer could come back.
        {KTSessionLoginBehaviorWithFallbackToWebView, {"ktauth"}, false, "", true, KTSessionStateCreatedOpening},
        {KTSessionLoginBehaviorWithNoFallbackToWebView, {"ktauth"}, false, "", false, KTSessionStateClosedLoginFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behavior);
        InstalledApplications apps(c.installed);
        // Done before the login starts, since whether the scheme is registered decides between
        // leaving the application and staying in it.
        writeLoginInfo(c.schemeRegistered);
        auto session = newSession();
        StateLog log;
        const std::string url = startLogin(session.get(), c.behavior, log);
        EXPECT_EQ(url.substr(0, c.opened.size()), c.opened);
        // An empty prefix fits any URL, so the check above proves nothing for the rows that expect
        // none; this one makes sure nothing was opened.
        EXPECT_EQ(url.empty(), c.opened.empty());
        // A dialog URL has to be there for the web view rows and for no others.
        EXPECT_EQ(session->loginDialogURL().has_value(), c.webView);
        EXPECT_EQ(session->state(), c.state);
        if (c.state == KTSessionStateClosedLoginFailed) {
            EXPECT_EQ(log.reason(), KTErrorLoginFailedReasonLoginNotCancelled());
        }
        if (c.webView) {
            // The wait comes before the row ends and its session goes, so that no page load is
            // left running into the next row.
            EXPECT_TRUE(dialogPageLoaded(session.get()));
            EXPECT_NE(session->loginDialogURL()->find("/dialog/oauth?"), std::string::npos);
            EXPECT_EQ(social_test::queryOf(*session->loginDialogURL())["redirect_uri"], Value("ktconnect://success"));
            EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), KTSessionLoginTypeWebView);
        }
    }
}

TEST_F(KTSessionLoginTest, WhenNeitherTheApplicationNorItsLinkOpensNoLoginIsLeftPending) {
    InstalledApplications apps({"mailto"});
    auto session = newSession();
    // The strategy is called directly here and not through an open, so the session is moved to the
    // opening state by hand.
    ASSERT_TRUE(session->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
    platform::Ref<KTSessionLoginStrategyParams> params = platform::make<KTSessionLoginStrategyParams>();
    params->setTryKTAppAuth(true);
    KTSessionAppSwitchingLoginStategy strategy;
    EXPECT_FALSE(strategy.tryPerformAuthorizeWithParams(params.get(), session.get(), nullptr));
    // A pending type left behind would make the session look as if it still expected an answer,
    // though nothing was sent out.
    EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), 0);
    // The two names differ: the strategy gives the native method as its own, while the state built
    // for the web parameters names the web method.
    EXPECT_EQ(strategy.methodName(), "kt_application_native_auth");
    // Without a logger the client state names none.
    const Value state = *KTUtility::simpleJSONDecode(Value(params->webParams())["state"].string());
    EXPECT_EQ(state["0_auth_logger_id"], Value(""));
    EXPECT_EQ(state["3_method"], Value("kt_application_web_auth"));
}

TEST_F(KTSessionLoginTest, WithoutALoginDialogTheWebViewLoginFailsAndSaysWhy) {
    // The dialogs register the session's login page; a program without them
    // has none to show.
    struct Unregistered {
        // The member is initialised before the constructor's body runs, so the old presenter is
        // saved before it is cleared. The destructor puts it back even when an ASSERT leaves the
        // test early; otherwise later tests would have no login dialog.
        KTLoginDialogPresenter registered = KTSession::loginDialogPresenter();
        Unregistered() { KTSession::setLoginDialogPresenter(nullptr); }
        ~Unregistered() { KTSession::setLoginDialogPresenter(registered); }
    } unregistered;
    // Had no presenter been registered to begin with, taking it away would change nothing and the
    // test would prove nothing.
    ASSERT_TRUE(unregistered.registered);
    InstalledApplications apps({"ktauth"});
    platform::LogCapture captured;
    auto session = newSession();
    StateLog log;
    startLogin(session.get(), KTSessionLoginBehaviorForcingWebView, log);
    // The failure is reported before the open returns, so there is nothing to wait for.
    EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateClosedLoginFailed});
    // As a page that failed: no cancel by the user inside.
    ASSERT_TRUE(log.error);
    // The inner error is stored in an encoded form among the details and has to be decoded before
    // its reason can be read.
    const auto inner = KTErrorUtility::decodeError(log.error->detail(KTErrorInnerErrorKey));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->detail(KTErrorLoginFailedReason).stringValue(), KTErrorLoginFailedReasonLoginNotCancelled());
    EXPECT_FALSE(session->loginDialog());
    EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), 0);
    EXPECT_TRUE(captured.contains("no login dialog can be shown")) << captured.lines().size();
}

TEST_F(KTSessionLoginTest, TheWebViewsAnswersEndTheLogin) {
    InstalledApplications apps({"ktauth"});
    {
        auto session = newSession();
        StateLog log;
        startLogin(session.get(), KTSessionLoginBehaviorForcingWebView, log);
        ASSERT_TRUE(dialogPageLoaded(session.get()));
        // The page's answer carries the state the login sent.
        const Value state = social_test::queryOf(*session->loginDialogURL())["state"];
        // The dialog's callback is called directly, in place of a page that redirects. The state
        // is read from the dialog's URL beforehand, because that URL is gone once the login has
        // ended.
        session->ktDialogLogin("tok-100-7", platform::Date(clock.load() + 7200),
                               Value::Dictionary{{"granted_scopes", "email,user_likes"}, {"state", state}});
        EXPECT_FALSE(session->loginDialogURL());
        EXPECT_EQ(session->state(), KTSessionStateOpen);
        EXPECT_EQ(session->loginType(), KTSessionLoginTypeWebView);
        EXPECT_NEAR(session->expirationDate()->timeIntervalSince1970(),
                    platform::Date::now().timeIntervalSince1970() + 7200, 600)
            << "the dialog's expiry, as seconds from now";
        EXPECT_EQ(session->permissions(), (std::vector<std::string>{"email", "user_likes"}));
        EXPECT_EQ(loginEvents().back(), "kt_mobile_login_complete  success");
    }
    // To the outside both endings look like the user's cancel. Only the inner error tells them
    // apart: the inline cancel for a dialog that was closed, "not cancelled" for a page that
    // failed.
    for (bool cancelled : {true, false}) {
        auto session = newSession();
        StateLog log;
        startLogin(session.get(), KTSessionLoginBehaviorForcingWebView, log);
        ASSERT_TRUE(dialogPageLoaded(session.get()));
        session->ktDialogNotLogin(cancelled);
        EXPECT_EQ(session->state(), KTSessionStateClosedLoginFailed);
        EXPECT_EQ(log.reason(), KTErrorLoginFailedReasonUserCancelledValue);
        const auto inner = KTErrorUtility::decodeError(log.error->detail(KTErrorInnerErrorKey));
        ASSERT_TRUE(inner);
        EXPECT_EQ(
            inner->detail(KTErrorLoginFailedReason).stringValue(),
            cancelled ? KTErrorLoginFailedReasonInlineCancelledValue : KTErrorLoginFailedReasonLoginNotCancelled());
    }
}

TEST_F(KTSessionLoginTest, TheLoginDialogShowsTheServersPageAndContinuingLogsIn) {
    InstalledApplications apps({"ktauth"});
    auto window = platform::make<platform::Window>();
    window->setFrame(platform::Screen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto session = newSession(std::vector<std::string>{"email"});
    StateLog log;
    session->openWithBehavior(KTSessionLoginBehaviorForcingWebView, log.handler());
    // Held by the test itself, because the session drops its dialog when the login ends and the
    // last checks still look at it.
    platform::Ref<KTLoginDialog> dialog(dynamic_cast<KTLoginDialog*>(session->loginDialog()));
    ASSERT_TRUE(dialog);
    platform::WebView* web = dialog->webView();
    // Both conditions are needed: the lines below use the document, and having stopped loading
    // does not by itself mean there is one.
    ASSERT_TRUE(waitUntil([&] { return !web->isLoading() && web->document(); }));
    EXPECT_EQ(web->document()->title(), "Log in");
    EXPECT_EQ(lastLoginQuery.at("redirect_uri"), "ktconnect://success");
    EXPECT_EQ(lastLoginQuery.at("scope"), "email");

    // The user goes on: the page's "Continue" is sent inside the web view
    // (as a form would be; a tapped link would leave for the browser), and
    // the server redirects to the final address.
    std::string confirm;
    // The page is probed point by point, every 2 units down and every 4 across the first 300,
    // until a link to the confirm address is hit. Once it is found, the conditions of both loops
    // end the search.
    for (double y = 1; y < web->bounds().height() && confirm.empty(); y += 2)
        for (double x = 1; x < 300 && confirm.empty(); x += 4)
            if (auto link = web->document()->linkAt({x, y});
                link && link->find("/dialog/oauth/confirm?") != std::string::npos)
                confirm = *link;
    ASSERT_FALSE(confirm.empty());
    // The link holds only a path and query, so the login host is put in front of it.
    web->loadRequest(platform::URLRequest::requestWithURL("https://" + graph.host() + confirm));
    ASSERT_TRUE(waitUntil([&] { return !log.states.empty(); }));
    EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
    EXPECT_EQ(session->accessToken(), issuedToken());
    EXPECT_EQ(session->loginType(), KTSessionLoginTypeWebView);
    EXPECT_EQ(session->permissions(), std::vector<std::string>{"email"});
    // The session lets go of its dialog once the answer is taken, and the login ends without any
    // URL having been passed in from outside.
    EXPECT_FALSE(session->loginDialog());
    EXPECT_FALSE(dialog->loadingURL()) << "dismissed";
    EXPECT_EQ(loginEvents(),
              (std::vector<std::string>{"kt_mobile_login_start  ", "kt_mobile_login_method_start fallback_auth ",
                                        "kt_mobile_login_method_complete fallback_auth success",
                                        "kt_mobile_login_complete  success"}));
    window->setHidden(true);
}

TEST_F(KTSessionLoginTest, APageTheLoginPageIsLedToCannotChooseTheSessionsToken) {
    // A third party that gets one redirect into the login page (an open
    // redirect that passes the login's query on) answers with a token of its
    // own: from another https host (a second server on 127.0.0.2) without
    // this login's state, with a guessed one, or with the very state it read
    // from its own request; the last also sent back through an open redirect
    // of the login host, so that the answer's own redirect comes from the
    // login host; or from a plain http page. None opens the session: the
    // https answers are refused for the page the login was led to, the plain
    // page is never loaded. The login host's own redirects still log in.
    InstalledApplications apps({"ktauth"});
    // Declared before the servers, whose handlers count on them.
    std::atomic<int> elsewhereLoads{0}, plainLoads{0};
    enum class State { None, Guessed, Echoed };
    std::atomic<State> sends{State::None};
    std::atomic<bool> backThroughTheLoginHost{false};
    // It has the same marks as a real state and only the nonce is made up, so a check for the
    // marks alone would let it through.
    const std::string guessedState = *KTUtility::simpleJSONEncode(Value::Dictionary{
        {std::string(kKTSDKPrefix) + "_client_state", true}, {"is_open_session", true}, {"nonce", "guessed"}});
    const std::string loginHost = "https://" + graph.host();
    knot_test::GraphServer elsewhere(200, "127.0.0.2");  // the same certificate: a trusted https server
    // The handler reads the settings of the row that is running. It counts its loads so that a
    // refused answer can be told from a page that was never asked for.
    elsewhere.onRequest("GET", ".*", [&](const knot_test::GraphReceived& r) {
        ++elsewhereLoads;
        std::string answer = "ktconnect://success#access_token=tok-666-1&expires_in=3600";
        if (sends == State::Guessed) answer += "&state=" + KTUtility::stringByURLEncodingString(guessedState);
        if (sends == State::Echoed && r.query.count("state"))
            answer += "&state=" + KTUtility::stringByURLEncodingString(r.query.at("state"));
        // The whole answer is escaped into the "to" parameter, so its own "&" and "#" do not break
        // up the address of the redirect.
        if (backThroughTheLoginHost) answer = loginHost + "/bounce?to=" + KTUtility::stringByURLEncodingString(answer);
        return knot_test::GraphReply::redirect(302, answer);
    });
    elsewhere.start();
    knot_test::LoopbackServer plain;
    plain.http().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        ++plainLoads;
        response.set_redirect("ktconnect://success#access_token=tok-666-2&expires_in=3600&state=" +
                              KTUtility::stringByURLEncodingString(request.get_param_value("state")));
    });
    plain.start();
    // Needed by the rows that pass through "/bounce" on the login host, the last of which has to
    // succeed.
    addOpenRedirect();

    struct Case {
        const char* name;
        std::string page;  // where the login page sends the user, its query appended
        State state;
        bool back;   // the answer goes back through the login host's open redirect
        bool opens;  // the login host's own answer
    };
    // The "?" at the end lets the login's query be appended as it is.
    const std::string forge = "https://" + elsewhere.host() + "/forge?";
    const Case cases[] = {
        {"https, no state", forge, State::None, false, false},
        {"https, guessed state", forge, State::Guessed, false, false},
        {"https, the login's own state", forge, State::Echoed, false, false},
        {"https, the login's own state, back through the login host", forge, State::Echoed, true, false},
        {"plain http", plain.url("/forge?"), State::None, false, false},
        {"the login host's own redirects", throughOpenRedirect(loginHost + "/dialog/oauth/confirm?"), State::None,
         false, true},
    };
    // Were the two hosts equal, the other server would count as the login host and the refusals
    // below would mean nothing.
    ASSERT_NE(elsewhere.host(), graph.host());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page is copied into the handler, which the graph server still holds when the table
        // of cases is gone.
        graph.onRequest("GET", R"(.*/dialog/oauth)", [page = c.page](const knot_test::GraphReceived& r) {
            // Takes what follows the "?". Without one, find gives npos, which plus one is 0, and
            // the whole target would be kept.
            std::string query = r.target.substr(r.target.find('?') + 1);
            // A query that goes on through the open redirect is escaped in it.
            if (page.find("/bounce?") != std::string::npos) query = KTUtility::stringByURLEncodingString(query);
            return knot_test::GraphReply::redirect(302, page + query);
        });
        // Counters and settings are put in place before the login opens, because the servers'
        // handlers use them from the first load on.
        elsewhereLoads = 0;
        plainLoads = 0;
        sends = c.state;
        backThroughTheLoginHost = c.back;
        platform::LogCapture captured;
        auto session = newSession();
        StateLog log;
        session->openWithBehavior(KTSessionLoginBehaviorForcingWebView, log.handler());
        ASSERT_TRUE(session->loginDialog());
        ASSERT_TRUE(waitUntil([&] { return !log.states.empty(); }));
        EXPECT_FALSE(session->loginDialog());
        if (c.opens) {
            EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
            EXPECT_EQ(session->accessToken(), issuedToken());
            // The login host's own redirects never lead to the other server, even though they pass
            // through the same open redirect.
            EXPECT_EQ(elsewhereLoads.load(), 0);
            continue;
        }
        EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateClosedLoginFailed});
        EXPECT_FALSE(session->accessToken());
        if (c.page.starts_with("https")) {
            // One load shows that the other host's page was really reached and that its answer was
            // refused afterwards, not that the redirect failed for some other reason.
            EXPECT_EQ(elsewhereLoads.load(), 1);
            EXPECT_TRUE(captured.contains("the dialog had loaded a page of https://" + elsewhere.host() +
                                          ", outside the network's hosts"));
        } else {
            EXPECT_EQ(plainLoads.load(), 0) << "the state went out over plain http";
        }
        // The prefix covers the made-up tokens of both servers.
        EXPECT_FALSE(captured.contains("tok-666")) << "the refused answer's token is not logged";
        // As a page that failed: no cancel by the user.
        ASSERT_TRUE(log.error);
        const auto inner = KTErrorUtility::decodeError(log.error->detail(KTErrorInnerErrorKey));
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->detail(KTErrorLoginFailedReason).stringValue(), KTErrorLoginFailedReasonLoginNotCancelled());
    }
    // Both servers stop while the counters and settings their handlers refer to still exist.
    elsewhere.stop();
    plain.stop();
}

TEST_F(KTSessionLoginTest, ReturningToTheApplicationCancelsALoginThatLeftIt) {
    InstalledApplications apps({"mailto"});
    auto away = newSession();
    StateLog awayLog;
    startLogin(away.get(), KTSessionLoginBehaviorForcingSafari, awayLog);
    // The application becomes active again without an answer URL, which is what happens when the
    // user leaves the browser and comes back by hand.
    KTAppCall::handleDidBecomeActiveWithSession(away.get());
    EXPECT_EQ(away->state(), KTSessionStateClosedLoginFailed);
    EXPECT_EQ(away->loginTypeOfPendingOpenUrlCallback(), 0);

    auto inApp = newSession();
    StateLog inAppLog;
    startLogin(inApp.get(), KTSessionLoginBehaviorForcingWebView, inAppLog);
    ASSERT_TRUE(dialogPageLoaded(inApp.get()));
    // The same call as for the browser login above, but here the user never left, so the login
    // goes on waiting for its page.
    KTAppCall::handleDidBecomeActiveWithSession(inApp.get());
    EXPECT_EQ(inApp->state(), KTSessionStateCreatedOpening) << "the web view is inside the application";
}

TEST_F(KTSessionLoginTest, ALateAnswerToALoginThisApplicationStartedOpensANewActiveSession) {
    InstalledApplications apps({"mailto"});
    auto first = newSession();
    // Made the active session, because the return to the application is reported below without
    // naming a session.
    KTSession::setActiveSession(first.get());
    StateLog log;
    const std::string url = startLogin(first.get(), KTSessionLoginBehaviorForcingSafari, log);
    // The user came back before the answer: the login counts as cancelled.
    KTAppCall::handleDidBecomeActive();
    ASSERT_EQ(first->state(), KTSessionStateClosedLoginFailed);
    const std::string answer = browse(url);
    // No session is passed, as the first one has failed and cannot be opened again. The answer is
    // recognised by what this application kept of the login it started, and a new session is made
    // active for it.
    EXPECT_TRUE(openIntoApplication(answer, nullptr));
    KTSession* active = KTSession::activeSessionIfExists();
    ASSERT_NE(active, first.get());
    EXPECT_TRUE(active->isOpen());
    EXPECT_EQ(active->accessToken(), issuedToken());
    // Taken once only.
    KTSession::resetActiveSession();
    // The active session was reset first, so an open session cannot be the reason for the refusal:
    // the answer has been used up.
    EXPECT_FALSE(openIntoApplication(answer, nullptr));
}

TEST_F(KTSessionLoginTest, OpeningWithoutLoginUIOrFromATokenNeedsNoLogin) {
    InstalledApplications apps({"mailto"});
    // With no login UI allowed and no token at hand, the call gives up quietly: no session is left
    // behind and no URL is opened.
    EXPECT_FALSE(KTSession::openActiveSessionWithReadPermissions(std::nullopt, false, nullptr));
    EXPECT_FALSE(KTSession::activeSessionIfExists());
    EXPECT_TRUE(opened().empty());

    auto session = newSession();
    platform::Ref<KTAccessTokenData> token(KTAccessTokenData::createTokenFromString(
        "tok-100-3", std::vector<std::string>{"email"}, platform::Date(clock.load() + 60), KTSessionLoginTypeNone,
        std::nullopt));
    StateLog log;
    // The token lasts 60 seconds from the fixture's clock, so it is still valid here, and the
    // session opens during the call itself.
    EXPECT_TRUE(session->openFromAccessTokenData(token, log.handler()));
    EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
    EXPECT_EQ(session->accessToken(), std::optional<std::string>("tok-100-3"));
    EXPECT_TRUE(opened().empty());
    // The session is already open. The last argument decides how a second open is reported: with
    // false the call returns false, and by default it throws. Opening with only a handler throws
    // as well.
    EXPECT_FALSE(session->openFromAccessTokenData(token, nullptr, false));
    EXPECT_THROW(session->openFromAccessTokenData(token, nullptr), platform::Exception);
    EXPECT_THROW(session->openWithCompletionHandler(nullptr), platform::Exception);
}

TEST_F(KTSessionLoginTest, RestrictedTreatmentRefusesEveryOpen) {
    InstalledApplications apps({"mailto"});
    // Set before the session is made, so the login meets the restriction from the start and fails
    // before any URL leaves the application.
    KTSettings::setRestrictedTreatment(1);
    auto session = newSession();
    StateLog log;
    startLogin(session.get(), KTSessionLoginBehaviorForcingSafari, log);
    EXPECT_EQ(session->state(), KTSessionStateClosedLoginFailed);
    EXPECT_EQ(log.error->detail(KTErrorLoginFailedOriginalErrorCode), Value("15"));
    EXPECT_TRUE(opened().empty());
}

}  // namespace

}  // namespace kt_session_login_test_cpp
