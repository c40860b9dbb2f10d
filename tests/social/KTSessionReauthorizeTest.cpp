// Keeping an open session's token fresh against the graph server: more
// permissions through a new login (taken only for the same user), the repair
// of a broken token, the extension in the background and the daily
// permissions refresh.
#include <gtest/gtest.h>

#include <cmath>

#include "LoginTestSupport.h"
#include "platform/foundation/Exception.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"

namespace kt_session_reauthorize_test_cpp {

using platform::Value;
using social_test::InstalledApplications;
using social_test::ReauthLog;
using social_test::StateLog;

namespace {

// Runs a session against a simulated login. A login records the URL it opens on the shared
// application. `answer` then plays the browser for the latest URL and hands the result back to the
// session. A login must therefore have been started before `answer` is called, and whatever a test
// changes between the two steps, such as the user or a refusal, shapes the answer.
class KTSessionReauthorizeTest : public social_test::LoginTest {
protected:
    // A session logged in through the browser as `user`.
    platform::Ref<KTSession> loggedIn(StateLog& log, const std::string& user = "100") {
        setLoginUser(user);
        auto session = newSession(std::vector<std::string>{"public_profile"});
        // The list of opened URLs belongs to the shared application, so the count is compared
        // before and after. Without a new entry, `answer` would replay an older login's URL, or
        // call `back()` on an empty list.
        const std::size_t before = opened().size();
        session->openWithBehavior(KTSessionLoginBehaviorForcingSafari, log.handler());
        EXPECT_GT(opened().size(), before);
        EXPECT_TRUE(answer(session.get()));
        EXPECT_TRUE(session->isOpen());
        return session;
    }
    // Plays the browser for the URL opened last and opens its answer.
    bool answer(KTSession* session) {
        return KTAppCall::handleOpenURL(social_test::parsedURL(browse(opened().back())), "browser", session, nullptr);
    }
    // An open session holding `token` as if the browser had given it.
    platform::Ref<KTSession> holding(const std::string& token, double refreshedAgo = 0) {
        // Gets an open session without a browser. The token expires an hour from now, and
        // `refreshedAgo` moves its refresh date back by that many seconds. With the default 0 it
        // counts as refreshed at this moment.
        auto session = newSession();
        const double now = clock.load();
        platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
            token, std::vector<std::string>{"public_profile"}, platform::Date(now + 3600),
            KTSessionLoginTypeKithViaSafari, platform::Date(now - refreshedAgo), platform::Date(now)));
        // The session passes through the opening state without a token first, and receives the
        // token only with the step to open.
        EXPECT_TRUE(session->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
        EXPECT_TRUE(session->transitionToState(KTSessionStateOpen, data, false));
        // Marks the permissions refresh as attempted now, so that the daily refresh isn't due
        // while a test makes its own requests.
        session->setAttemptedPermissionsRefreshDate(platform::Date(now));
        return session;
    }
    static const std::vector<std::string>& opened() { return platform::Application::sharedApplication()->openedURLs(); }
};

TEST_F(KTSessionReauthorizeTest, MorePermissionsComeWithANewTokenOfTheSameUser) {
    InstalledApplications apps({"mailto"});
    StateLog log;
    auto session = loggedIn(log);
    // A copy, because the session's token is replaced below and both values are compared at the
    // end.
    const std::string first = *session->accessToken();
    {
        // The inner block releases the mutex before the new login starts, so nothing that needs it
        // has to wait for this test.
        std::lock_guard lock(mutex);
        permissionStatus = {{"public_profile", "granted"}, {"user_likes", "granted"}, {"email", "declined"}};
    }
    ReauthLog reauth;
    session->reauthorizeWithPermissions({"user_likes", "email"}, KTSessionLoginBehaviorForcingSafari, reauth.handler());
    const Value query(social_test::queryOf(opened().back()));
    EXPECT_EQ(query["auth_type"], Value("rerequest"));
    // Just the permissions asked for now are in the scope. `public_profile`, granted at the first
    // login, isn't repeated.
    EXPECT_EQ(query["scope"], Value("user_likes,email"));
    // The first reauthorization is still waiting for its answer here. The refused second call must
    // leave it intact, since the `answer` below has to complete it.
    EXPECT_THROW(session->reauthorizeWithPermissions({"user_birthday"}, KTSessionLoginBehaviorForcingSafari, nullptr),
                 platform::Exception)
        << "one reauthorization at a time";

    ASSERT_TRUE(answer(session.get()));
    // Taking the URL doesn't finish the reauthorization. The handler runs only after the server
    // has been asked about the tokens, so the test has to wait.
    ASSERT_TRUE(waitUntil([&] { return reauth.calls > 0; }));
    EXPECT_FALSE(reauth.error);
    EXPECT_EQ(session->state(), KTSessionStateOpenTokenExtended);
    EXPECT_NE(session->accessToken(), first);
    EXPECT_EQ(session->accessToken(), issuedToken());
    EXPECT_EQ(session->loginType(), KTSessionLoginTypeKithViaSafari) << "the first login's type stays";
    // The lists follow the server's statuses: "granted" entries become the permissions and
    // "declined" ones the declined list. That's why `public_profile` is present though the new
    // scope left it out.
    EXPECT_EQ(session->permissions(), (std::vector<std::string>{"public_profile", "user_likes"}));
    EXPECT_EQ(session->declinedPermissions(), std::vector<std::string>{"email"});
    EXPECT_EQ(log.states.back(), KTSessionStateOpenTokenExtended);
    // The identity was asked of the server with both tokens.
    std::set<std::string> asked;
    // A set ignores how often each token was used. A request without a token adds an empty string,
    // which makes the comparison fail.
    for (const auto& entry : graph.receivedBatchEntries())
        if (entry.path == "/v2.0/me")
            asked.insert(entry.query.count("access_token") ? entry.query.at("access_token") : "");
    EXPECT_EQ(asked, (std::set<std::string>{first, *session->accessToken()}));
}

TEST_F(KTSessionReauthorizeTest, AnotherUsersTokenIsRefusedAndTheSessionStaysAsItWas) {
    InstalledApplications apps({"mailto"});
    StateLog log;
    auto session = loggedIn(log);
    const auto before = session->accessTokenData();
    ReauthLog reauth;
    session->requestNewPublishPermissions({"publish_actions"}, KTSessionDefaultAudienceFriends, reauth.handler());
    // The session belongs to user 100. Switching after the login URL was opened but before it is
    // answered makes the browser return a token of user 200.
    setLoginUser("200");
    // True means only that the URL was handled. The refusal arrives later through the handler.
    ASSERT_TRUE(answer(session.get()));
    ASSERT_TRUE(waitUntil([&] { return reauth.calls > 0; }));
    EXPECT_EQ(reauth.reason(), KTErrorReauthorizeFailedReasonWrongUser());
    EXPECT_EQ(session->state(), KTSessionStateOpen);
    EXPECT_EQ(session->accessToken(), before->accessToken());
    EXPECT_EQ(session->permissions(), before->permissions());
    EXPECT_TRUE(session->declinedPermissions().empty());
    // The one entry comes from the first login, so the refused token caused no state change at
    // all.
    EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpen});
    EXPECT_EQ(loginEvents().back(), "kt_mobile_login_complete  error");
}

TEST_F(KTSessionReauthorizeTest, AnExpiredOrBlankTokenEndsTheReauthorizationAndTheOldTokenStays) {
    InstalledApplications apps({"mailto"});
    struct Case {
        const char* name;
        const char* replace;  // in the network's answer
        const char* with;
    } cases[] = {
        {"expired", "expires_in=3600", "expires_in=-60"},
        {"blanks", "access_token=tok-", "access_token=%20%20&x=tok-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateLog log;
        auto session = loggedIn(log);
        const auto before = session->accessTokenData();
        ReauthLog reauth;
        session->reauthorizeWithPermissions({"user_likes"}, KTSessionLoginBehaviorForcingSafari, reauth.handler());
        // This local string hides the fixture's `answer` method, so the edited URL is passed to
        // `handleOpenURL` directly.
        std::string answer = browse(opened().back());
        const std::size_t at = answer.find(c.replace);
        // Stops if the text to replace isn't there, since `replace` throws when its position is
        // `npos`.
        ASSERT_NE(at, std::string::npos) << answer;
        answer.replace(at, std::string(c.replace).size(), c.with);
        ASSERT_TRUE(KTAppCall::handleOpenURL(social_test::parsedURL(answer), "browser", session.get(), nullptr));
        ASSERT_TRUE(waitUntil([&] { return reauth.calls > 0; }));
        EXPECT_EQ(reauth.reason(), KTErrorLoginFailedReasonUserLoginOtherError());
        EXPECT_EQ(session->state(), KTSessionStateOpen);
        EXPECT_EQ(session->accessToken(), before->accessToken());
        EXPECT_EQ(session->expirationDate(), before->expirationDate());
    }
}

TEST_F(KTSessionReauthorizeTest, ReauthorizingAnUnopenedSessionRaises) {
    auto session = newSession();
    EXPECT_THROW(session->requestNewReadPermissions({"email"}, nullptr), platform::Exception);
}

TEST_F(KTSessionReauthorizeTest, ABrokenTokenIsRepairedWithANewLogin) {
    InstalledApplications apps({"mailto"});
    auto session = holding("broken");
    ReauthLog repair;
    session->repairWithHandler(repair.handler());
    // Set as soon as the repair starts, before the browser has answered.
    EXPECT_TRUE(session->isRepairing());
    ReauthLog second;
    // The second handler is called with its error before this call returns, hence no waiting. The
    // first repair goes on and is completed below.
    session->repairWithHandler(second.handler());
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.error->code(), KTErrorSessionReconnectInProgress);

    ASSERT_TRUE(answer(session.get()));
    ASSERT_TRUE(waitUntil([&] { return repair.calls > 0; }));
    EXPECT_FALSE(repair.error);
    EXPECT_FALSE(session->isRepairing());
    EXPECT_EQ(session->state(), KTSessionStateOpenTokenExtended);
    EXPECT_EQ(session->accessToken(), issuedToken());
    EXPECT_EQ(session->permissions(), std::vector<std::string>{"public_profile"})
        << "kept: the old token could not say";
}

TEST_F(KTSessionReauthorizeTest, ARepairDoesNotTakeAnotherUsersToken) {
    InstalledApplications apps({"mailto"});
    // Unlike "broken", this token still leads to user 100, so the new login's user can be compared
    // with it.
    auto session = holding("tok-100-0");
    ReauthLog repair;
    session->repairWithHandler(repair.handler());
    setLoginUser("200");
    ASSERT_TRUE(answer(session.get()));
    ASSERT_TRUE(waitUntil([&] { return repair.calls > 0; }));
    EXPECT_EQ(repair.reason(), KTErrorReauthorizeFailedReasonWrongUser());
    EXPECT_FALSE(session->isRepairing());
    EXPECT_EQ(session->accessToken(), std::optional<std::string>("tok-100-0"));
    EXPECT_EQ(session->state(), KTSessionStateOpen);
}

TEST_F(KTSessionReauthorizeTest, ACancelledReauthorizationEndsTheHandlerAndKeepsTheToken) {
    InstalledApplications apps({"mailto"});
    StateLog log;
    auto session = loggedIn(log);
    ReauthLog reauth;
    session->reauthorizeWithPermissions({"user_likes"}, KTSessionLoginBehaviorForcingSafari, reauth.handler());
    refuseLogin = true;
    ASSERT_TRUE(answer(session.get()));
    // No waiting here: a refused login brings no token to check with the server, and the handler
    // runs while the URL is being handled.
    ASSERT_EQ(reauth.calls, 1);
    EXPECT_EQ(reauth.reason(), KTErrorReauthorizeFailedReasonUserCancelled);
    // The permission asked for is recorded as declined, although the login was cancelled as a
    // whole.
    EXPECT_EQ(session->declinedPermissions(), std::vector<std::string>{"user_likes"});
    EXPECT_EQ(session->state(), KTSessionStateOpen);
    // Closing while one waits ends it too.
    ReauthLog waiting;
    // Being able to start again shows that the cancelled reauthorization no longer blocks a new
    // one. This one is never answered; `close` itself calls the handler.
    session->reauthorizeWithPermissions({"user_likes"}, KTSessionLoginBehaviorForcingSafari, waiting.handler());
    session->close();
    EXPECT_EQ(waiting.reason(), KTErrorReauthorizeFailedReasonSessionClosed());
}

TEST_F(KTSessionReauthorizeTest, AnOldTokenIsExtendedInTheBackground) {
    // Rounded down to whole seconds because the reply carries an integer. With a fraction, the
    // exact comparison of the expiration date below would fail.
    const double expires = std::floor(clock.load()) + 60 * 86400;
    graph.on("GET", R"(.*/method/auth\.extendSSOAccessToken)",
             knot_test::GraphReply::json(R"({"access_token":"tok-100-ext","expires_at":)" +
                                         std::to_string(static_cast<long long>(expires)) + "}"));
    // Last refreshed 25 hours (90000 seconds) ago, which makes the extension due.
    auto session = holding("tok-100-0", 25 * 3600);
    StateLog log;
    // Attached after the session was opened, so the log holds only what the extension causes.
    session->setStateChangeHandler(log.handler());
    int calls = 0;
    auto request = platform::make<KTRequest>(
        [&](KTRequest& r) { return r.initWithSession(session.get(), std::string("me"), std::nullopt, "GET"); });
    // The test never asks for the extension; an ordinary request sets it off.
    request->startWithCompletionHandler(
        [&](KTRequestConnection*, const KTGraphValue&, const std::optional<platform::Error>&) { ++calls; });
    // Waits for both, because the request's completion doesn't by itself show that the extended
    // token has been taken.
    ASSERT_TRUE(waitUntil([&] { return calls > 0 && session->state() == KTSessionStateOpenTokenExtended; }));
    EXPECT_EQ(session->accessToken(), std::optional<std::string>("tok-100-ext"));
    EXPECT_EQ(session->expirationDate()->timeIntervalSince1970(), expires);
    EXPECT_EQ(session->loginType(), KTSessionLoginTypeKithViaSafari);
    EXPECT_EQ(log.states, std::vector<KTSessionState>{KTSessionStateOpenTokenExtended});
    // Not again within the hour.
    EXPECT_FALSE(session->shouldExtendAccessToken());
}

TEST_F(KTSessionReauthorizeTest, PermissionsAreReadAgainFromTheServer) {
    {
        std::lock_guard lock(mutex);
        permissionStatus = {{"public_profile", "granted"}, {"email", "declined"}};
    }
    // Starts with `public_profile` alone, so the declined `email` can only have come from the
    // server.
    auto session = holding("tok-100-0");
    ReauthLog refreshed;
    session->refreshPermissionsWithCompletionHandler(refreshed.handler());
    ASSERT_TRUE(waitUntil([&] { return refreshed.calls > 0; }));
    EXPECT_FALSE(refreshed.error);
    EXPECT_EQ(session->permissions(), std::vector<std::string>{"public_profile"});
    EXPECT_EQ(session->declinedPermissions(), std::vector<std::string>{"email"});
    EXPECT_FALSE(session->shouldRefreshPermissions()) << "read just now";
    // A day later it is read again with the next request.
    clock = clock.load() + 86401;
    EXPECT_TRUE(session->shouldRefreshPermissions());
}

}  // namespace

}  // namespace kt_session_reauthorize_test_cpp
