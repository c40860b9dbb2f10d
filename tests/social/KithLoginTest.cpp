// The legacy session object logging in against the graph server: through
// the browser, whose answer comes back as a URL the application is asked to
// open, and through the in-app login dialog; then keeping the token for its
// requests until it expires, telling its observers of the token, and logging
// out.
#include <gtest/gtest.h>

#include "LoginTestSupport.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/widgets/WebView.h"
#include "social/ui/Kith.h"

namespace kith_login_test_cpp {

using platform::Value;
using social_test::InstalledApplications;

namespace {

struct Heard : KTSessionDelegate {
    std::vector<std::string> events;
    void ktDidLogin() override { events.push_back("login"); }
    void ktDidNotLogin(bool cancelled) override { events.push_back(cancelled ? "notLogin cancelled" : "notLogin"); }
    void ktDidLogout() override { events.push_back("logout"); }
};

struct Answers : KTRequestDelegate {
    std::vector<Value> loaded;
    std::vector<platform::Error> failed;
    void requestDidLoad(KTRequest*, const KTGraphValue& result) override { loaded.push_back(result.jsonValue()); }
    void requestDidFailWithError(KTRequest*, const platform::Error& error) override { failed.push_back(error); }
};

class KithLoginTest : public social_test::LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        kith = platform::make<Kith>([&](Kith& k) { return k.initWithAppId(kAppID, &heard); });
    }
    void TearDown() override {
        kith = nullptr;
        LoginTest::TearDown();
    }
    // Starts a login and returns the URL the system was asked to open, if any.
    std::string authorize(const std::vector<std::string>& permissions) {
        const auto& opened = platform::Application::sharedApplication()->openedURLs();
        const std::size_t before = opened.size();
        kith->authorize(permissions);
        return opened.size() == before ? "" : opened.back();
    }
    // The in-app login dialog of the login under way, once its page is in.
    platform::Ref<KTLoginDialog> loadedLoginDialog() {
        platform::Ref<KTLoginDialog> dialog(
            kith->session() ? dynamic_cast<KTLoginDialog*>(kith->session()->loginDialog()) : nullptr);
        if (!dialog) return nullptr;
        platform::WebView* web = dialog->webView();
        if (!waitUntil([&] { return !web->isLoading() && web->document(); })) return nullptr;
        return dialog;
    }

    Heard heard;
    platform::Ref<Kith> kith;
    platform::AutoreleasePool pool;
};

TEST_F(KithLoginTest, TheBrowsersAnswerLogsInAndTheTokenServesRequestsUntilItExpires) {
    InstalledApplications apps({"mailto"});
    // What observers of the object's token saw, with the token as it stood.
    std::vector<std::string> seen;
    platform::ObserverToken watching =
        kith->addObserver("accessToken", [&](const std::string& key, platform::KeyValueChange change) {
            seen.push_back(key + (change == platform::KeyValueChange::Prior ? " before " : " after ") +
                           kith->accessToken().value_or("-"));
        });

    kith->setAccessToken("stale");
    const std::string url = authorize({"email"});
    ASSERT_NE(url.find("/dialog/oauth?"), std::string::npos) << url;
    const Value query(social_test::queryOf(url));
    EXPECT_EQ(query["redirect_uri"], Value("kt4242://authorize"));
    EXPECT_EQ(query["scope"], Value("email"));
    EXPECT_FALSE(kith->accessToken()) << "a new login starts from no token";
    EXPECT_TRUE(heard.events.empty());

    // An answer this login did not ask for logs nobody in.
    EXPECT_FALSE(kith->handleOpenURL("kt4242://authorize#access_token=tok-666-1&expires_in=3600"));
    EXPECT_TRUE(heard.events.empty());

    const std::string answer = browse(url);
    ASSERT_EQ(answer.rfind("kt4242://authorize#access_token=", 0), 0u) << answer;
    EXPECT_TRUE(kith->handleOpenURL(answer));
    EXPECT_EQ(heard.events, std::vector<std::string>{"login"});
    ASSERT_FALSE(issuedToken().empty());
    EXPECT_EQ(kith->accessToken(), issuedToken());
    EXPECT_EQ(kith->session()->state(), KTSessionStateOpen);
    EXPECT_TRUE(kith->isSessionValid());
    EXPECT_EQ(kith->lastAccessTokenUpdate().timeIntervalSince1970(), clock.load());
    EXPECT_FALSE(kith->handleOpenURL(answer)) << "taken once";
    EXPECT_EQ(seen, (std::vector<std::string>{"accessToken before -", "accessToken after stale",
                                              "accessToken before stale", "accessToken after -", "accessToken before -",
                                              "accessToken after " + issuedToken()}));

    // The token serves the object's requests: "me" answers the user who
    // logged in at the page.
    Answers answers;
    ASSERT_TRUE(kith->requestWithGraphPath("me", &answers));
    ASSERT_TRUE(waitUntil([&] { return !answers.loaded.empty() || !answers.failed.empty(); }));
    ASSERT_EQ(answers.loaded.size(), 1u);
    EXPECT_EQ(answers.loaded[0]["name"], Value("User 100"));

    // The page gave an hour: past it, the token is kept but no longer valid.
    ASSERT_TRUE(kith->expirationDate());
    clock = kith->expirationDate()->timeIntervalSince1970() + 1;
    EXPECT_FALSE(kith->isSessionValid());
    EXPECT_EQ(kith->accessToken(), issuedToken());

    seen.clear();
    kith->logout();
    EXPECT_EQ(heard.events, (std::vector<std::string>{"login", "logout"}));
    EXPECT_FALSE(kith->accessToken());
    EXPECT_FALSE(kith->isSessionValid());
    EXPECT_EQ(seen, (std::vector<std::string>{"accessToken before " + issuedToken(), "accessToken after -"}));
    EXPECT_TRUE(kith->removeObserver(watching));
}

TEST_F(KithLoginTest, TheInAppDialogLogsInAndItsCancelIsTheUsers) {
    InstalledApplications apps({"ktauth"});
    // Without its URL scheme the application cannot be answered from outside:
    // the login stays inside, in the login dialog.
    writeLoginInfo(false);
    auto window = platform::make<platform::Window>();
    window->setFrame(platform::Screen::mainScreen()->bounds());
    window->makeKeyAndVisible();

    EXPECT_EQ(authorize({"email"}), "");
    platform::Ref<KTLoginDialog> dialog = loadedLoginDialog();
    ASSERT_TRUE(dialog);
    platform::WebView* web = dialog->webView();
    EXPECT_EQ(web->document()->title(), "Log in");
    EXPECT_EQ(lastLoginQuery.at("scope"), "email");
    // The user goes on: "Continue" is loaded in the dialog, and the server
    // redirects to the dialog's final address.
    std::string confirm;
    for (double y = 1; y < web->bounds().height() && confirm.empty(); y += 2)
        for (double x = 1; x < 300 && confirm.empty(); x += 4)
            if (auto link = web->document()->linkAt({x, y});
                link && link->find("/dialog/oauth/confirm?") != std::string::npos)
                confirm = *link;
    ASSERT_FALSE(confirm.empty());
    web->loadRequest(platform::URLRequest::requestWithURL("https://" + graph.host() + confirm));
    ASSERT_TRUE(waitUntil([&] { return !heard.events.empty(); }));
    EXPECT_EQ(heard.events, std::vector<std::string>{"login"});
    EXPECT_EQ(kith->accessToken(), issuedToken());
    EXPECT_TRUE(kith->isSessionValid());
    EXPECT_EQ(kith->session()->loginType(), KTSessionLoginTypeWebView);

    // Logging in again: the user closes the dialog this time.
    heard.events.clear();
    authorize({"email"});
    dialog = loadedLoginDialog();
    ASSERT_TRUE(dialog);
    dialog->cancel();
    ASSERT_TRUE(waitUntil([&] { return !heard.events.empty(); }));
    EXPECT_EQ(heard.events, std::vector<std::string>{"notLogin cancelled"});
    EXPECT_FALSE(kith->accessToken());
    EXPECT_FALSE(kith->isSessionValid());

    // And once the dialog gives up on its own: not the user's doing.
    heard.events.clear();
    authorize({"email"});
    ASSERT_TRUE(loadedLoginDialog());
    kith->session()->ktDialogNotLogin(false);
    EXPECT_EQ(heard.events, std::vector<std::string>{"notLogin"});
    window->setHidden(true);
}

TEST_F(KithLoginTest, AFailedOrAbandonedLoginIsReportedAsTheSessionEndedIt) {
    InstalledApplications apps({"mailto"});
    struct Case {
        const char* name;
        std::function<void(const std::string& url)> end;
        std::string heard;
    };
    const std::vector<Case> cases{
        {"the network refuses",
         [&](const std::string& url) {
             refuseLogin = true;
             EXPECT_TRUE(kith->handleOpenURL(browse(url)));
             refuseLogin = false;
         },
         "notLogin"},
        {"the user comes back without an answer", [&](const std::string&) { kith->session()->handleDidBecomeActive(); },
         "notLogin cancelled"},
        {"a new login starts over it", [&](const std::string&) { authorize({}); }, "notLogin cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.events.clear();
        const std::string url = authorize({});
        ASSERT_FALSE(url.empty());
        c.end(url);
        EXPECT_EQ(heard.events, std::vector<std::string>{c.heard});
        EXPECT_FALSE(kith->isSessionValid());
    }
}

TEST_F(KithLoginTest, AnAnswerToAnEarlierLoginOrWithoutALoginIsNotTaken) {
    InstalledApplications apps({"mailto"});
    EXPECT_FALSE(kith->handleOpenURL("kt4242://authorize#access_token=tok-100-1&expires_in=3600"));

    const std::string first = browse(authorize({}));
    const std::string second = authorize({});
    heard.events.clear();
    EXPECT_FALSE(kith->handleOpenURL(first));
    EXPECT_TRUE(heard.events.empty());
    EXPECT_FALSE(kith->accessToken());
    EXPECT_TRUE(kith->handleOpenURL(browse(second)));
    EXPECT_EQ(heard.events, std::vector<std::string>{"login"});
    EXPECT_EQ(kith->accessToken(), issuedToken());
}

TEST_F(KithLoginTest, AnAnswerAfterTheObjectIsGoneReachesNobody) {
    InstalledApplications apps({"mailto"});
    const std::string url = authorize({});
    platform::Ref<KTSession> session(kith->session());
    kith = nullptr;
    EXPECT_TRUE(session->handleOpenURL(browse(url)));
    EXPECT_EQ(session->state(), KTSessionStateOpen);
    EXPECT_TRUE(heard.events.empty());
}

}  // namespace

}  // namespace kith_login_test_cpp
