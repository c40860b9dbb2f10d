/*
 * Drives the social dialogs against a local test server and checks what their delegates hear. A
 * test builds a dialog around a recorder, shows it, runs the main run loop until the page has
 * loaded or an ending is recorded, and compares the recorded lines with the expected ones.
 * Navigation decisions are also asked for directly, by calling the web view callback with a
 * made-up request. The device profile must be chosen before the window is opened, and animations
 * move only when the test steps the display. The fixture owns the window, while recorder and
 * dialog live inside each test.
 */
#include "social/ui/KTDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GraphTestSupport.h"
#include "golden/Golden.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "social/core/KTAccessTokenData.h"
#include "social/ui/KTFrictionlessRequestSettings.h"

namespace kt_dialog_test_cpp {

namespace {

using platform::Ref;
using platform::Value;
using Events = std::vector<std::string>;

// Everything both delegates hear, in order, as lines.
struct Recorder : KTDialogDelegate, KTLoginDialogDelegate {
    // Tests compare the whole list with ==, so a callback that comes twice, in another order or in
    // addition makes them fail.
    Events events;
    // Filled by the failure callback alone; it stays empty when a dialog completes, is cancelled
    // or ends as a login.
    std::optional<platform::Error> error;
    std::optional<platform::Date> expirationDate;
    Value::Dictionary loginParams;
    // The answer given when a dialog asks whether a tapped address may open in the browser. The
    // question is recorded whatever the answer is.
    bool openOutside = true;

    void dialogDidComplete(KTDialog*) override { events.push_back("didComplete"); }
    void dialogCompleteWithUrl(const std::string& url) override { events.push_back("completeWithUrl " + url); }
    // A dialog ended by the user has no address, which shows up as "(none)" and so differs from an
    // empty address.
    void dialogDidNotCompleteWithUrl(const std::optional<std::string>& url) override {
        events.push_back("notCompleteWithUrl " + url.value_or("(none)"));
    }
    void dialogDidNotComplete(KTDialog*) override { events.push_back("didNotComplete"); }
    void dialogDidFailWithError(KTDialog*, const platform::Error& e) override {
        error = e;
        events.push_back("fail " + e.domain() + " " + std::to_string(e.code()));
    }
    bool dialogShouldOpenURLInExternalBrowser(KTDialog*, const std::string& url) override {
        events.push_back("openOutside? " + url);
        return openOutside;
    }
    // Both fields are stored before the line is added, so a test that waits for the "login" line
    // finds the date and the parameters in place.
    void ktDialogLogin(const std::string& token, const std::optional<platform::Date>& expires,
                       const Value::Dictionary& params) override {
        expirationDate = expires;
        loginParams = params;
        events.push_back("login " + token);
    }
    void ktDialogNotLogin(bool cancelled) override {
        events.push_back(cancelled ? "notLogin cancelled" : "notLogin error");
    }
    // Tells whether a closing callback has come. The lines "completeWithUrl", "notCompleteWithUrl"
    // and "openOutside?" do not count: the first two come just before the closing "didComplete" or
    // "didNotComplete", and the last leaves the dialog open. A wait that stopped at them could
    // miss the line that follows.
    bool ended() const {
        for (const auto& e : events)
            if (e == "didComplete" || e == "didNotComplete" || e.starts_with("fail") || e.starts_with("login") ||
                e.starts_with("notLogin"))
                return true;
        return false;
    }
};

// The links matter to the tests: tapLink looks for "/help" and "tel:5550100" exactly as written
// here. "Continue as Test User" is a plain block without a link, so the login test loads the
// confirm address itself instead of tapping it.
const char* const kLoginPage = R"(<html><head><title>Log in</title></head>
<body style="margin:0; font-family: sans-serif; background: #ffffff">
<div style="background:#3b5998; color:#ffffff; padding:10px; font-size:22px; font-weight:bold">kith</div>
<p style="margin:12px; font-size:15px">Knotterbeast would like to know who you are.</p>
<div style="margin:12px; padding:8px; background:#5b74a8; color:#ffffff; font-size:18px">Continue as Test User</div>
<p style="margin:12px; font-size:13px"><a href="/dialog/oauth/cancel">Not now</a></p>
<p style="margin:12px; font-size:13px"><a href="/help">Help</a> <a href="tel:5550100">Call us</a></p>
</body></html>)";

// Holds the set-up shared by the dialog tests: the login page on the server, the window, and
// helpers that build dialogs, wait and tap.
class KTDialogTest : public social_test::GraphTest {
protected:
    // The base class goes first because the reply is registered on its server. Purging the shared
    // application keeps addresses opened by an earlier test out of this one's count. A test may
    // register another reply for the same path later.
    void SetUp() override {
        GraphTest::SetUp();
        platform::Application::purgeSharedApplication();
        graph.on("GET", "/dialog/oauth", knot_test::GraphReply::text(kLoginPage, "text/html; charset=utf-8"));
    }
    // Undoes things in reverse: the window is hidden before its reference is dropped, then the
    // application and the device profile are put back, and the base class comes last. Without
    // resetting the profile, a test that chose a phone would change the screen size for the tests
    // after it.
    void TearDown() override {
        if (window) window->setHidden(true);
        window = nullptr;
        platform::Application::purgeSharedApplication();
        platform::Device::setCurrentProfile(platform::Device::profiles().front());
        GraphTest::TearDown();
    }

    std::string server() const { return "https://" + graph.host(); }
    // Takes its size from the main screen at the moment of the call, so a device profile has to be
    // set before this, not after. A second call replaces the window held so far.
    void openWindow() {
        window = platform::make<platform::Window>();
        window->setFrame(platform::Screen::mainScreen()->bounds());
        window->setBackgroundColor(platform::Color{0.85, 0.88, 0.92, 1});
        window->makeKeyAndVisible();
    }
    static Value::Dictionary loginParams() {
        return {{"client_id", "4711"},
                {"redirect_uri", "ktconnect://success"},
                {"type", "user_agent"},
                {"display", "touch"}};
    }
    // The dialog gets a bare pointer to the recorder as its delegate. Tests therefore declare the
    // recorder before the dialog, so that the dialog's reference is dropped first.
    Ref<KTLoginDialog> loginDialog(Recorder& recorder) {
        return platform::make<KTLoginDialog>(
            [&](KTLoginDialog& d) { return d.initWithURL(server() + "/dialog/oauth", loginParams(), &recorder); });
    }
    // The default parameters are an empty dictionary, not an absent one; generateURL treats the
    // two differently, adding a "?" for the empty one. The recorder and the settings are passed as
    // bare pointers and must outlive the use of the dialog.
    Ref<KTDialog> dialog(Recorder& recorder, std::optional<Value::Dictionary> params = Value::Dictionary{},
                         bool invisible = false, KTFrictionlessRequestSettings* settings = nullptr) {
        return platform::make<KTDialog>([&](KTDialog& d) {
            return d.initWithURL(server() + "/dialog/feed", std::move(params), invisible, settings, &recorder);
        });
    }
    // Runs the main run loop, so loads and callbacks can go on while the test waits. It gives
    // false when the time runs out, which is why callers wrap it in ASSERT_TRUE: the checks that
    // follow would have nothing to look at.
    static bool waitUntil(const std::function<bool()>& condition) {
        return platform::RunLoop::main()->runUntil(condition, knot_test::kEventWait);
    }
    // Both halves are needed: a web view that has not begun to load is not loading either, but it
    // has no document yet.
    static bool pageShown(KTDialog* d) { return !d->webView()->isLoading() && d->webView()->document(); }
    // Plays the view animations to their ends.
    static void settleAnimations() {
        // Moves the display's clock on by 2 seconds in 20 steps of 0.1, so an animation that
        // begins during one step can still play in the later ones.
        auto& display = platform::Display::main();
        for (int i = 0; i < 20; ++i) display.stepTo(display.now() + 0.1);
    }
    // Taps the link to `href` on the dialog's page, as a finger on the window would.
    void tapLink(KTDialog* d, const std::string& href) {
        platform::WebView* web = d->webView();
        // Searches a grid of points from (1, 1), 4 apart across and 2 apart down, until one lies
        // on the wanted link. Across it stops before 200, so a link must have some part within the
        // left 200 points and be wide enough not to fall between two grid points.
        for (double y = 1; y < web->bounds().height(); y += 2)
            for (double x = 1; x < 200; x += 4)
                if (web->document()->linkAt({x, y}) == href) {
                    // Touches are given in window coordinates, so the point is converted from the
                    // web view first. The window must be open and the dialog shown in it.
                    const platform::Point at = web->convertPointToView({x, y}, nullptr);
                    window->beginTouch(1, at);
                    window->endTouch(1, at);
                    // Stops at the first hit, because the neighbouring grid points lie on the same
                    // link and would tap it again.
                    return;
                }
        // Leaves this helper alone: the failure is recorded, but the calling test goes on to its
        // next line.
        FAIL() << "no link to " << href;
    }

    // Stays null in tests that do not call openWindow, hence the check in TearDown.
    Ref<platform::Window> window;
};

// The needle carries its "=", and the value runs up to the next "&" and is percent-decoded:
// "AB%2FC&expires_in=5" gives "AB/C". Just the first place where the needle occurs is looked at.
// In "xexpires_in=1&expires_in=2" that place follows an "x", so there is no value although the
// second one would fit. An empty value and a missing parameter are told apart as "" and nothing.
TEST_F(KTDialogTest, ReadsAParameterWhereItStartsTheTextOrFollowsASeparator) {
    struct Case {
        const char* url;
        const char* needle;
        std::optional<std::string> value;
    } cases[] = {
        {"ktconnect://success?expires_in=60&x=1", "expires_in=", "60"},
        {"ktconnect://success#access_token=AB%2FC&expires_in=5", "access_token=", "AB/C"},
        {"ktconnect://success?a=1&expires_in=7", "expires_in=", "7"},
        {"expires_in=9&a=1", "expires_in=", "9"},                                         // at the very start
        {"ktconnect://success?xexpires_in=1&expires_in=2", "expires_in=", std::nullopt},  // first one only
        {"ktconnect://success?a=b+c", "a=", "b+c"},                                       // "+" stays
        {"ktconnect://success?a=1", "missing=", std::nullopt},
        {"ktconnect://success?a=", "a=", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(KTDialog::getStringFromUrl(c.url, c.needle), c.value);
    }
    // Covers three inputs: "1" is true, "0" is false, and a parameter that is not there counts as
    // false too.
    EXPECT_TRUE(KTDialog::testBoolUrlParam("ktconnect://success?ok=1", "ok="));
    EXPECT_FALSE(KTDialog::testBoolUrlParam("ktconnect://success?ok=0", "ok="));
    EXPECT_FALSE(KTDialog::testBoolUrlParam("ktconnect://success", "ok="));
}

// What joins base and parameters depends on the base: "?" if it has none, "&" if it has a query,
// nothing if it already ends in "?". With base "…/feed" and {"to", "x y&z"}, the space becomes %20
// and the ampersand %26, so the value stays one parameter. Absent parameters leave the base
// untouched, while an empty dictionary still adds "?" to a base without one. A number such as 12
// is written as its text.
TEST_F(KTDialogTest, TheDialogAddressEscapesKeysAndValuesAndContinuesAQuery) {
    struct Case {
        const char* base;
        std::optional<Value::Dictionary> params;
        const char* url;
    } cases[] = {
        {"https://m.example/dialog/feed", std::nullopt, "https://m.example/dialog/feed"},
        {"https://m.example/dialog/feed", Value::Dictionary{}, "https://m.example/dialog/feed?"},
        {"https://m.example/dialog/feed", Value::Dictionary{{"a", "1"}, {"to", "x y&z"}},
         "https://m.example/dialog/feed?a=1&to=x%20y%26z"},
        // A key is escaped like a value: it cannot add parameters of its own.
        {"https://m.example/dialog/feed", Value::Dictionary{{"a&admin=1", "v"}},
         "https://m.example/dialog/feed?a%26admin%3D1=v"},
        // A base with a query of its own is continued with "&", not a second "?".
        {"https://m.example/dialog/feed?sdk=ios", Value::Dictionary{{"a", "1"}},
         "https://m.example/dialog/feed?sdk=ios&a=1"},
        {"https://m.example/dialog/feed?", Value::Dictionary{{"a", "1"}}, "https://m.example/dialog/feed?a=1"},
        {"https://m.example/dialog/feed?sdk=ios", Value::Dictionary{}, "https://m.example/dialog/feed?sdk=ios"},
        {"https://m.example/dialog/feed", Value::Dictionary{{"n", 12}}, "https://m.example/dialog/feed?n=12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(KTDialog::generateURL(c.base, c.params), c.url);
    }
}

// Checks which ending each address gives. Completion and plain cancel are reported twice, first
// with the address and then with the dialog. A cancel address with an error code is reported once,
// as a failure: "error_code=190&error_msg=Bad%20token" gives code 190 with the decoded message
// "Bad token" among the details.
TEST_F(KTDialogTest, TheNetworksFinalAddressEndsTheDialog) {
    struct Case {
        const char* url;
        Events events;
        Value::Dictionary details;
    } cases[] = {
        {"ktconnect://success?post_id=12", {"completeWithUrl ktconnect://success?post_id=12", "didComplete"}, {}},
        {"ktconnect://anything", {"completeWithUrl ktconnect://anything", "didComplete"}, {}},
        {"ktconnect://cancel", {"notCompleteWithUrl ktconnect://cancel", "didNotComplete"}, {}},
        {"ktconnect://cancel?error_code=190&error_msg=Bad%20token",
         {"fail kithErrDomain 190"},
         {{"error_msg", "Bad token"}}},
        // A code without a message: the error has no message detail.
        {"ktconnect://cancel?error_code=4201", {"fail kithErrDomain 4201"}, {}},
        // Specifiers shorter than "//cancel" are no cancel.
        {"ktconnect:", {"completeWithUrl ktconnect:", "didComplete"}, {}},
        {"ktconnect://can", {"completeWithUrl ktconnect://can", "didComplete"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder recorder;
        auto d = dialog(recorder);
        // The answer of the dialog's own page.
        d->show();
        // The page has to be there first. Without it the same address is refused as an answer, as
        // the last part of this test checks.
        ASSERT_TRUE(waitUntil([&] { return pageShown(d.get()); }));
        // The answer is false for each of these addresses: the dialog takes it as its result, so
        // the web view must not try to load it.
        EXPECT_FALSE(d->webViewShouldStartLoad(d->webView(), platform::URLRequest::requestWithURL(c.url),
                                               platform::WebViewNavigationType::Other));
        EXPECT_EQ(recorder.events, c.events);
        // Looks at the details for failures alone. For the code without a message they must be
        // empty, not hold an empty text.
        if (recorder.error) {
            EXPECT_EQ(recorder.error->details(), c.details);
        }
        EXPECT_EQ(d->loadingURL(), std::nullopt);
    }
    // An answer no page of the network gave is none.
    Recorder recorder;
    auto d = dialog(recorder);
    // This address ended the first case as a success. Here the dialog was not shown and has no
    // page, so the delegate hears one error instead, -1011, the code for a bad server response in
    // that domain.
    EXPECT_FALSE(d->webViewShouldStartLoad(d->webView(), platform::URLRequest::requestWithURL(cases[0].url),
                                           platform::WebViewNavigationType::Other));
    EXPECT_EQ(recorder.events, (Events{"fail NSURLErrorDomain -1011"}));
}

// Two results are checked for each request: whether the web view may load it, and whether it went
// to the application. A tapped web address that the delegate refuses does neither, so the tap has
// no effect. The type matters as well as the address: a request of type Other loads inside
// although its host is the same as that of the tapped ones.
TEST_F(KTDialogTest, OnlyTappedWebAddressesOpenOutsideAndTheDialogStays) {
    struct Case {
        const char* url;
        platform::WebViewNavigationType type;
        bool delegateAllows;
        bool loadsInside;
        bool opened;
    } cases[] = {
        {"https://127.0.0.1:9/help", platform::WebViewNavigationType::LinkClicked, true, false, true},
        {"http://127.0.0.1:9/help", platform::WebViewNavigationType::LinkClicked, true, false, true},
        {"https://127.0.0.1:9/help", platform::WebViewNavigationType::LinkClicked, false, false, false},
        // Other schemes could start a program or open a file: never handed on.
        {"tel:5550100", platform::WebViewNavigationType::LinkClicked, true, false, false},
        {"file:///etc/passwd", platform::WebViewNavigationType::LinkClicked, true, false, false},
        {"kith://profile/4", platform::WebViewNavigationType::LinkClicked, true, false, false},
        // Redirects and the dialog's own address load inside.
        {"https://127.0.0.1:9/next", platform::WebViewNavigationType::Other, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Starts each case with a fresh application; otherwise an address opened in an earlier
        // case would make the list look non-empty here.
        platform::Application::purgeSharedApplication();
        Recorder recorder;
        recorder.openOutside = c.delegateAllows;
        auto d = dialog(recorder);
        EXPECT_EQ(d->webViewShouldStartLoad(d->webView(), platform::URLRequest::requestWithURL(c.url), c.type),
                  c.loadsInside);
        const auto& opened = platform::Application::sharedApplication()->openedURLs();
        EXPECT_EQ(!opened.empty(), c.opened);
        EXPECT_FALSE(recorder.ended());
    }
}

// Follows a whole login: show, page loaded, taps on links, confirm, redirect with the token, fade
// out. The later steps need the state left by the earlier ones.
TEST_F(KTDialogTest, TheLoginPageOfTheServerEndsInATokenWhenTheUserContinues) {
    // The state stands in the query and the token in the fragment, so the login parameters checked
    // below show that both parts are read. "EAAB%2Ftoken" must arrive decoded, as "EAAB/token".
    graph.on(
        "GET", "/dialog/oauth/confirm",
        knot_test::GraphReply::redirect(302, "ktconnect://success?state=s1#access_token=EAAB%2Ftoken&expires_in=3600"));
    openWindow();
    Recorder recorder;
    auto d = loginDialog(recorder);
    d->show();
    EXPECT_EQ(d->superview(), d->modalBackgroundView());
    EXPECT_TRUE(d->everShown());
    EXPECT_FALSE(d->spinner()->isHidden());
    ASSERT_TRUE(waitUntil([&] { return pageShown(d.get()); }));
    EXPECT_TRUE(d->spinner()->isHidden());
    EXPECT_EQ(d->webView()->document()->title(), "Log in");

    // Exactly one request up to here: showing the dialog loads its page once, with the parameters
    // in the query.
    const auto got = graph.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/dialog/oauth");
    EXPECT_EQ(got[0].query.at("redirect_uri"), "ktconnect://success");
    EXPECT_EQ(got[0].query.at("client_id"), "4711");

    // Another site's link goes to the browser and leaves the dialog open.
    tapLink(d.get(), "/help");
    EXPECT_EQ(platform::Application::sharedApplication()->openedURLs().size(), 1u);
    // The count must still be 1 after this tap. The recorder would have allowed opening, so it is
    // the scheme that keeps the address from being handed on.
    tapLink(d.get(), "tel:5550100");
    EXPECT_EQ(platform::Application::sharedApplication()->openedURLs().size(), 1u);
    EXPECT_FALSE(recorder.ended());

    // The page's button sends its form: a load inside the web view, which
    // the server answers with the final redirect.
    const double before = platform::Date::now().timeIntervalSince1970();
    d->webView()->loadRequest(platform::URLRequest::requestWithURL(server() + "/dialog/oauth/confirm"));
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    EXPECT_EQ(recorder.events, (Events{"login EAAB/token"}));
    ASSERT_TRUE(recorder.expirationDate.has_value());
    EXPECT_GE(recorder.expirationDate->timeIntervalSince1970(), before + 3600);
    EXPECT_EQ(recorder.loginParams.at("state"), Value("s1"));
    EXPECT_EQ(recorder.loginParams.at("access_token"), Value("EAAB/token"));
    EXPECT_EQ(d->loadingURL(), std::nullopt);

    // The dialog fades out and is gone from the window.
    settleAnimations();
    EXPECT_EQ(d->modalBackgroundView()->superview(), nullptr);
    EXPECT_EQ(d->superview(), nullptr);
}

// Runs the same login page on both kinds of device and compares size and picture.
TEST_F(KTDialogTest, TheLoginDialogOnPhoneAndTabletShowsTheServersPage) {
    for (const char* profile : {"ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        // Comes before openWindow and loginDialog, because the window takes its frame from the
        // screen of the current profile.
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
        platform::Application::purgeSharedApplication();
        openWindow();
        Recorder recorder;
        auto d = loginDialog(recorder);
        d->show();
        ASSERT_TRUE(waitUntil([&] { return pageShown(d.get()); }));
        settleAnimations();
        const platform::Rect screen = platform::Screen::mainScreen()->bounds();
        // On the tablet the dialog takes 0.6 of each side, rounded down: a screen 768 wide gives
        // 460.8, so 460. On the phone it fills the screen.
        const double scale = std::string(profile) == "ipad" ? 0.6 : 1.0;
        EXPECT_EQ(d->bounds().width(), std::floor(screen.width() * scale));
        EXPECT_EQ(d->bounds().height(), std::floor(screen.height() * scale));
        // After the opening animation no scaling may be left; a leftover transform would also
        // change the picture compared below.
        EXPECT_TRUE(d->transform().isIdentity());
        platform::Compositor compositor;
        EXPECT_TRUE(
            knot_test::matchesGolden(compositor.compose(window.get()), std::string("social_login_dialog_") + profile));
        // Ends the dialog while its recorder still exists, before the next round makes a new
        // window and dialog.
        d->cancel();
        EXPECT_EQ(recorder.events, (Events{"notLogin cancelled"}));
        window->setHidden(true);
    }
}

// Checks how the final address becomes a login and an expiry date. A lifetime of 0, or one too
// large to read, gives the distant future, and a missing one gives no date. A missing or empty
// token counts as cancelled even when a lifetime is there, and an error code counts as an error.
TEST_F(KTDialogTest, TheLoginsFinalAddressGivesItsLifetimeOrNone) {
    constexpr double kDistantFuture = 1e300;  // stands for KTDistantFuture()
    struct Case {
        const char* location;
        Events events;
        std::optional<double> lifetime;  // seconds from now; nothing: no date
    } cases[] = {
        {"ktconnect://success#access_token=T1&expires_in=0", {"login T1"}, kDistantFuture},
        {"ktconnect://success#access_token=T2", {"login T2"}, std::nullopt},
        // Beyond 2^31 - 1 seconds, read whole (95 and 68 years ahead).
        {"ktconnect://success#access_token=T3&expires_in=3000000000", {"login T3"}, 3000000000.0},
        {"ktconnect://success#access_token=T4&expires_in=2147483648", {"login T4"}, 2147483648.0},
        {"ktconnect://success#access_token=T5&expires_in=99999999999999999999", {"login T5"}, kDistantFuture},
        // As given: the session refuses a token that expired already.
        {"ktconnect://success#access_token=T6&expires_in=-60", {"login T6"}, -60.0},
        {"ktconnect://success#access_token=&expires_in=60", {"notLogin cancelled"}, std::nullopt},
        {"ktconnect://success#expires_in=60", {"notLogin cancelled"}, std::nullopt},
        {"ktconnect://cancel?error_code=200&error_msg=denied", {"notLogin error"}, std::nullopt},
        {"ktconnect://cancel", {"notLogin cancelled"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Takes the place of the login page from SetUp, so the first load is answered with the
        // final address at once.
        graph.on("GET", "/dialog/oauth", knot_test::GraphReply::redirect(302, c.location));
        Recorder recorder;
        auto d = loginDialog(recorder);
        const double before = KTUtility::now().timeIntervalSince1970();
        d->show();
        ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
        // Together with the time taken before show, this brackets the moment at which the dialog
        // worked out the date. For -60 the date must lie between before - 60 and after - 60,
        // however long the load took.
        const double after = KTUtility::now().timeIntervalSince1970();
        EXPECT_EQ(recorder.events, c.events);
        ASSERT_EQ(recorder.expirationDate.has_value(), c.lifetime.has_value());
        // The line above has shown that there is no date either, so nothing is left to compare and
        // the lifetime must not be read.
        if (!c.lifetime) continue;
        if (*c.lifetime == kDistantFuture) {
            EXPECT_EQ(recorder.expirationDate, KTDistantFuture());
        } else {
            EXPECT_GE(recorder.expirationDate->timeIntervalSince1970(), before + *c.lifetime);
            EXPECT_LE(recorder.expirationDate->timeIntervalSince1970(), after + *c.lifetime);
        }
    }
}

// The server drops the connection instead of answering. The login delegate must hear this as an
// error, not as a cancel by the user.
TEST_F(KTDialogTest, APageThatFailsToLoadEndsTheLoginWithTheError) {
    graph.on("GET", "/dialog/oauth", knot_test::GraphReply::dropped());
    Recorder recorder;
    auto d = loginDialog(recorder);
    d->show();
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    EXPECT_EQ(recorder.events, (Events{"notLogin error"}));
}

TEST_F(KTDialogTest, TheCloseButtonCancels) {
    openWindow();
    Recorder recorder;
    auto d = dialog(recorder);
    d->show();
    ASSERT_TRUE(waitUntil([&] { return pageShown(d.get()); }));
    settleAnimations();
    // The point lies inside the button and is converted to window coordinates. The opening
    // animation is played to its end first, since the button's place in the window changes while
    // the dialog is still being scaled.
    const platform::Point at = d->closeButton()->convertPointToView({14, 14}, nullptr);
    window->beginTouch(1, at);
    window->endTouch(1, at);
    // No address ended the dialog, so the first line has none, yet both lines come, as for a
    // cancel address.
    EXPECT_EQ(recorder.events, (Events{"notCompleteWithUrl (none)", "didNotComplete"}));
}

// The setting is made before the dialog is shown. The failure is checked right after show without
// running the run loop, so it must be reported within that call, with no view added and no request
// sent.
TEST_F(KTDialogTest, RestrictedTreatmentFailsBeforeAnythingLoads) {
    KTSettings::setRestrictedTreatment(1);
    openWindow();
    Recorder recorder;
    auto d = dialog(recorder);
    d->show();
    EXPECT_EQ(recorder.events, (Events{"fail example.kith.sdk 15"}));
    EXPECT_EQ(d->superview(), nullptr);
    EXPECT_FALSE(d->webView()->isLoading());
    EXPECT_EQ(graph.receivedCount(), 0u);
}

// An invisible dialog loads without being in a view. The test sees it outside any view right after
// show, then waits for it to be added, which must not count as an ending.
TEST_F(KTDialogTest, AnInvisibleDialogShowsItselfOnlyOnceItsPageHasLoaded) {
    openWindow();
    Recorder recorder;
    auto d = dialog(recorder, Value::Dictionary{{"to", "12"}}, true);
    d->show();
    EXPECT_EQ(d->superview(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return d->superview() != nullptr; }));
    EXPECT_TRUE(d->everShown());
    EXPECT_FALSE(recorder.ended());
}

TEST_F(KTDialogTest, AFrictionlessRequestThatEndsBeforeItsPageLoadsIsNeverShown) {
    // The recipients decode to the list ["12",34], one text and one number. Both must come out as
    // texts, "12" and "34".
    graph.on("GET", "/dialog/feed",
             knot_test::GraphReply::redirect(
                 302, "ktconnect://success?request=9&frictionless_recipients=%5B%2212%22%2C34%5D"));
    openWindow();
    auto settings = platform::make<KTFrictionlessRequestSettings>();
    settings->enableWithKith(nullptr);
    Recorder recorder;
    auto d = dialog(recorder, Value::Dictionary{{"to", "12"}}, true, settings.get());
    d->show();
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    // The line before it, at index 0, holds the long final address and is left out of the
    // comparison.
    EXPECT_EQ(recorder.events[1], "didComplete");
    EXPECT_EQ(settings->allowedRecipients(), (std::vector<std::string>{"12", "34"}));
    // The condition is never true, so this simply lets the run loop work for 0.2 seconds. A
    // presentation still planned would happen in that time and be seen by the checks below.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.2);  // past the presentation delay
    EXPECT_FALSE(d->everShown());
    EXPECT_EQ(d->superview(), nullptr);
}

TEST_F(KTDialogTest, APhoneTurnedSidewaysTurnsTheDialogAndTheKeyboardGivesThePageMoreRoom) {
    // Set before the window is opened, so that window and dialog get the phone's 320 by 480
    // screen.
    ASSERT_TRUE(platform::Device::setCurrentProfile("iphone"));
    openWindow();
    auto root = platform::make<platform::ViewController>([](platform::ViewController& c) { return c.init(); });
    window->setRootViewController(root.get());
    Recorder recorder;
    auto d = dialog(recorder);
    d->show();
    settleAnimations();
    EXPECT_EQ(d->orientation(), platform::InterfaceOrientation::Portrait);
    EXPECT_EQ(d->bounds().size, (platform::Size{320, 480}));

    // The controller is turned first and the notification posted after it, so the new orientation
    // is already in place when the dialog responds.
    root->rotateToInterfaceOrientation(platform::InterfaceOrientation::LandscapeRight);
    platform::NotificationCenter::defaultCenter()->postNotification(KTDeviceOrientationDidChangeNotification, nullptr);
    settleAnimations();
    EXPECT_EQ(d->orientation(), platform::InterfaceOrientation::LandscapeRight);
    // Bounds are in the dialog's own coordinates: turning swaps width and height there, and the
    // quarter turn itself is in the transform.
    EXPECT_EQ(d->bounds().size, (platform::Size{480, 320}));
    EXPECT_EQ(d->transform(), platform::AffineTransform::makeRotation(M_PI / 2));

    // Kept to compare with twice: the page must grow while the keyboard shows and return to
    // exactly this frame when it hides.
    const platform::Rect page = d->webView()->View::frame();
    platform::NotificationCenter::defaultCenter()->postNotification(platform::kKeyboardWillShowNotification, nullptr);
    EXPECT_TRUE(d->showingKeyboard());
    // The page grows by 10 on each side, so its origin moves by -10 and each dimension gains 20.
    EXPECT_EQ(d->webView()->View::frame(),
              (platform::Rect{{page.minX() - 10, page.minY() - 10}, {page.width() + 20, page.height() + 20}}));
    platform::NotificationCenter::defaultCenter()->postNotification(platform::kKeyboardWillHideNotification, nullptr);
    EXPECT_FALSE(d->showingKeyboard());
    EXPECT_EQ(d->webView()->View::frame(), page);
    d->cancel();
    settleAnimations();
    EXPECT_EQ(d->superview(), nullptr);
}

// Sets no profile and so relies on the default one, which TearDown restores, being a tablet. The
// dialog still notes that the keyboard is up, but the page keeps its frame, unlike on the phone.
TEST_F(KTDialogTest, OnATabletTheKeyboardLeavesThePageAsItIs) {
    openWindow();
    Recorder recorder;
    auto d = dialog(recorder);
    d->show();
    const platform::Rect page = d->webView()->View::frame();
    platform::NotificationCenter::defaultCenter()->postNotification(platform::kKeyboardWillShowNotification, nullptr);
    EXPECT_TRUE(d->showingKeyboard());
    EXPECT_EQ(d->webView()->View::frame(), page);
    // Ended while its recorder lives: a load still under way must not reach
    // the recorder once the test has gone.
    d->cancel();
}

}  // namespace

}  // namespace kt_dialog_test_cpp
