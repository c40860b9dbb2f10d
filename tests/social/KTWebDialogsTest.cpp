// Web dialogs against the graph server's dialog pages: the parameters they
// load with, how they complete, cancel and fail, the delegate's say, and the
// frictionless recipient cache that makes a request to allowed friends
// invisible.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "SocialGraphTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "social/ui/KTWebDialogs.h"
#include "social/ui/Kith.h"

namespace kt_web_dialogs_test_cpp {

using platform::Value;

namespace {

// What one completion block heard.
struct Ended {
    // A count, not a flag, so a test can tell one completion from two. It is also what waitFor
    // polls.
    int calls = 0;
    KTWebDialogResult result = KTWebDialogResultDialogCompleted;
    std::optional<std::string> url;
    std::optional<platform::Error> error;
    // The block captures this, so the Ended must stay alive at the same address until the dialog
    // has finished. The block of a copied Ended would still write to the original.
    KTWebDialogHandler handler() {
        return
            [this](KTWebDialogResult r, const std::optional<std::string>& u, const std::optional<platform::Error>& e) {
                ++calls;
                result = r;
                url = u;
                error = e;
            };
    }
};

// Gives each test its own key window, which dialogIn and openDialogIn search for dialogs. Handlers
// arrive through the main run loop, so a test has to run that loop, as waitFor does, before it
// looks at an Ended.
class KTWebDialogsTest : public social_test::SocialGraphTest {
protected:
    void SetUp() override {
        SocialGraphTest::SetUp();
        // Purged here and again in TearDown, so no application object is carried from one test
        // into the next.
        platform::Application::purgeSharedApplication();
        window = platform::make<platform::Window>();
        window->setFrame(platform::Screen::mainScreen()->bounds());
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        // The condition never holds, so this runs the loop for the full 0.1 seconds and lets
        // pending dialog work finish while the window still exists.
        platform::RunLoop::main()->runUntil([] { return false; }, 0.1);
        window->setHidden(true);
        window = nullptr;
        platform::Application::purgeSharedApplication();
        SocialGraphTest::TearDown();
    }
    // The dialog pages (under the graph version, as the dialog base address
    // has it) end at once: at the redirect, or with a cancel.
    void pagesEndAt(const std::string& dialog, const std::string& location) {
        // The dialog name goes into a regular expression, hence the escaped dot here, whereas
        // page() compares the plain path.
        graph.on("GET", R"(/v2\.0/dialog/)" + dialog, knot_test::GraphReply::redirect(302, location));
    }
    // Returns false when the event wait runs out with no completion. It returns at the first call,
    // so a test that cares about a second one must let the loop go on before checking the count.
    bool waitFor(const Ended& ended) {
        return platform::RunLoop::main()->runUntil([&] { return ended.calls > 0; }, knot_test::kEventWait);
    }
    // Gives the earliest matching request. A test that opens the same dialog several times has to
    // clear the received list in between, or it would read the first request again.
    std::optional<knot_test::GraphReceived> page(const std::string& dialog) const {
        for (const auto& r : graph.received())
            if (r.path == "/v2.0/dialog/" + dialog) return r;
        return std::nullopt;
    }
    bool dialogOnScreen() const { return dialogIn(window.get()); }
    // Searches the whole tree depth first. A hidden dialog does not count, but its subviews are
    // still searched. Only the dialog's own hidden flag is read, not that of the views above it.
    static bool dialogIn(platform::View* view) {
        for (const auto& v : view->subviews())
            if ((dynamic_cast<KTDialog*>(v.get()) && !v->isHidden()) || dialogIn(v.get())) return true;
        return false;
    }
    // The dialog in `view` that has not ended, or null.
    static KTDialog* openDialogIn(platform::View* view) {
        for (const auto& v : view->subviews()) {
            // A dialog that has ended may still be in the tree while it fades out, so being
            // present is not enough. Having a loading URL is what marks it as open.
            if (auto* dialog = dynamic_cast<KTDialog*>(v.get()); dialog && dialog->loadingURL()) return dialog;
            if (KTDialog* inside = openDialogIn(v.get())) return inside;
        }
        return nullptr;
    }

    platform::Ref<platform::Window> window;
    // Declared after the window, so it is destroyed first, and in any case only after TearDown has
    // run.
    platform::AutoreleasePool pool;
};

}  // namespace

TEST_F(KTWebDialogsTest, AFeedDialogLoadsItsParametersAndCompletesAtTheRedirect) {
    pagesEndAt("feed", "ktconnect://success?post_id=5");
    platform::Ref<KTSession> s = session("secret-token-77");
    // Starts capturing before the dialog opens, so the check at the end covers everything logged
    // during the load.
    platform::LogCapture log;
    Ended ended;
    // The four parameters are treated differently: display overrides a default, link is passed
    // through, access_token is dropped, and app_id 999 gives way to 4242.
    KTWebDialogs::presentFeedDialogModallyWithSession(
        s.get(),
        Value::Dictionary{
            {"display", "popup"}, {"link", "https://example.org/dog"}, {"access_token", "forged"}, {"app_id", "999"}},
        ended.handler());
    ASSERT_TRUE(waitFor(ended));
    settle();
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.result, KTWebDialogResultDialogCompleted);
    // The block gets the complete redirect address, query included, so the application can read
    // post_id from it.
    EXPECT_EQ(ended.url, std::optional<std::string>("ktconnect://success?post_id=5"));

    auto got = page("feed");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->query.at("display"), "popup");  // the caller may change it
    EXPECT_EQ(got->query.at("sdk"), "3.14.1");
    EXPECT_EQ(got->query.at("redirect_uri"), "ktconnect://success");
    EXPECT_EQ(got->query.at("link"), "https://example.org/dog");
    EXPECT_EQ(got->query.at("app_id"), "4242");  // but not the session's application
    // The session's token goes in a header, never in the address.
    EXPECT_EQ(got->query.count("access_token"), 0u);
    // The count above only rules out a parameter of that name. Searching the raw target also
    // catches a token sent under another name or in the path.
    EXPECT_EQ(got->target.find("secret-token-77"), std::string::npos);
    EXPECT_EQ(got->target.find("forged"), std::string::npos);
    EXPECT_EQ(got->header("Authorization"), "OAuth secret-token-77");
    EXPECT_FALSE(log.contains("secret-token-77"));
}

TEST_F(KTWebDialogsTest, ACancelOrAFailureEndsWithResultOne) {
    pagesEndAt("feed", "ktconnect://cancel");
    Ended cancelled;
    // Neither a session nor parameters are required: null and nullopt still open the dialog.
    KTWebDialogs::presentFeedDialogModallyWithSession(nullptr, std::nullopt, cancelled.handler());
    ASSERT_TRUE(waitFor(cancelled));
    EXPECT_EQ(cancelled.result, KTWebDialogResultDialogNotCompleted);
    // A cancel and a failure give the same result value. Only the error tells them apart: it is
    // absent here and set for the dropped page below.
    EXPECT_FALSE(cancelled.error);

    graph.on("GET", R"(/v2\.0/dialog/apprequests)", knot_test::GraphReply::dropped());
    Ended failed;
    KTWebDialogs::presentRequestsDialogModallyWithSession(nullptr, std::string("Come play"), std::string("Beast"),
                                                          std::nullopt, failed.handler());
    ASSERT_TRUE(waitFor(failed));
    settle();
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.result, KTWebDialogResultDialogNotCompleted);
    EXPECT_TRUE(failed.error);
    auto got = page("apprequests");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->query.at("message"), "Come play");
    EXPECT_EQ(got->query.at("title"), "Beast");
    EXPECT_EQ(got->header("Authorization"), "");  // no session, no token
}

TEST_F(KTWebDialogsTest, WithoutAnAppIDTheDialogStillShowsAndTheDeveloperIsTold) {
    KTSettings::setDefaultAppID(std::nullopt);
    // The message looked for below is a developer error, so that logging behavior is switched on
    // before the dialog opens.
    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    pagesEndAt("feed", "ktconnect://success");
    platform::LogCapture log;
    Ended ended;
    KTWebDialogs::presentDialogModallyWithSession(nullptr, "feed", std::nullopt, ended.handler());
    ASSERT_TRUE(waitFor(ended));
    EXPECT_TRUE(log.contains("You must specify an app_id via an KTSession, the parameters, or the plist"));
    // The missing app ID is only logged. The page is still requested, and its redirect completes
    // the dialog as usual.
    EXPECT_EQ(ended.result, KTWebDialogResultDialogCompleted);
}

TEST_F(KTWebDialogsTest, TheDelegateChangesTheParametersAndWhatTheBlockHears) {
    struct Delegate : KTWebDialogsDelegate {
        int dismissed = 0;
        // The dictionary is passed by reference before the page is requested, so an entry added
        // here reaches the server in the query.
        void webDialogsWillPresentDialog(const std::string&, Value::Dictionary& parameters, KTSession*) override {
            parameters["ref"] = "from-delegate";
        }
        void webDialogsWillDismissDialog(const std::string& dialog, const Value::Dictionary& parameters, KTSession*,
                                         KTWebDialogResult& result, std::optional<std::string>& url,
                                         std::optional<platform::Error>&) override {
            ++dismissed;
            EXPECT_EQ(dialog, "feed");
            // The parameters handed over at dismissal are those the dialog was opened with,
            // including what the delegate itself added.
            EXPECT_EQ(parameters.at("ref"), Value("from-delegate"));
            // Result and address are references read after this returns. The page ended with
            // success and post_id=1, yet the block hears not completed and "changed".
            result = KTWebDialogResultDialogNotCompleted;
            url = "changed";
        }
    } delegate;
    pagesEndAt("feed", "ktconnect://success?post_id=1");
    Ended ended;
    KTWebDialogs::presentDialogModallyWithSession(nullptr, "feed", std::nullopt, ended.handler(), &delegate);
    ASSERT_TRUE(waitFor(ended));
    settle();
    EXPECT_EQ(page("feed")->query.at("ref"), "from-delegate");
    EXPECT_EQ(delegate.dismissed, 1);
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.result, KTWebDialogResultDialogNotCompleted);
    EXPECT_EQ(ended.url, std::optional<std::string>("changed"));
}

TEST_F(KTWebDialogsTest, TheRecipientCacheIsFetchedAndAFailedFetchEmptiesIt) {
    graph.on("GET", R"(/v2\.0/me/apprequestformerrecipients)",
             knot_test::GraphReply::json(R"({"data":[{"recipient_id":"1"},{"recipient_id":"2"}]})"));
    platform::Ref<KTSession> s = session("tok");
    auto cache = platform::make<KTFrictionlessRecipientCache>([](KTFrictionlessRecipientCache& c) { return c.init(); });
    EXPECT_TRUE(cache->frictionlessSettings()->enabled());
    int done = 0;
    cache->prefetchAndCacheForSession(
        s.get(), [&](KTRequestConnection*, const KTGraphValue&, const std::optional<platform::Error>& error) {
            ++done;
            EXPECT_FALSE(error);
        });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return done > 0; }, knot_test::kEventWait));
    // The IDs come from the recipient_id fields, in the order the server sent them.
    EXPECT_EQ(cache->recipientIDs(), (std::vector<std::string>{"1", "2"}));
    // A recipient may be given as a string, whose surrounding spaces are ignored, or as a
    // dictionary with an id, as in the next line.
    EXPECT_TRUE(cache->isFrictionlessRecipient(Value(" 2 ")));
    EXPECT_TRUE(cache->isFrictionlessRecipient(Value::Dictionary{{"id", "1"}}));
    EXPECT_TRUE(cache->areFrictionlessRecipients({Value("1"), Value("2")}));
    // One recipient outside the cache is enough to refuse the list: 1 is cached, 3 is not.
    EXPECT_FALSE(cache->areFrictionlessRecipients({Value("1"), Value("3")}));
    // An empty list counts as allowed because nobody in it is missing. A request naming no
    // recipients is nevertheless shown, as the next test's last case checks.
    EXPECT_TRUE(cache->areFrictionlessRecipients({}));

    graph.on("GET", R"(/v2\.0/me/apprequestformerrecipients)", knot_test::GraphReply::error(500, 2, "down"));
    // Without this reset the wait below would end at once on the count left by the first fetch.
    done = 0;
    cache->prefetchAndCacheForSession(
        s.get(), [&](KTRequestConnection*, const KTGraphValue&, const std::optional<platform::Error>& error) {
            ++done;
            EXPECT_TRUE(error);
        });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return done > 0; }, knot_test::kEventWait));
    // The 1 and 2 of the first fetch are gone. Keeping them after a failure would let requests go
    // out invisibly on the strength of an outdated list.
    EXPECT_TRUE(cache->recipientIDs().empty());
}

TEST_F(KTWebDialogsTest, ARequestToAllowedFriendsOnlyIsInvisible) {
    auto cache = platform::make<KTFrictionlessRecipientCache>([](KTFrictionlessRecipientCache& c) { return c.init(); });
    // Fills the cache directly, so this test needs no fetch and no session.
    cache->setRecipientIDs({"1", "2"});
    // The page ends before it has loaded: an invisible dialog never shows.
    pagesEndAt("apprequests", "ktconnect://success?request=7");
    struct Case {
        const char* name;
        std::optional<std::string> to;
        bool invisible;
    };
    // With 1 and 2 cached, "1,2" and the JSON list ["2","1"] are both covered whatever their
    // order, "1,3" fails on the 3, and a missing list never hides the dialog.
    for (const Case& c : std::vector<Case>{{"both allowed", "1,2", true},
                                           {"as JSON", R"(["2","1"])", true},
                                           {"one not allowed", "1,3", false},
                                           {"no recipients named", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        // page() returns the earliest match, so without this each later case would check the first
        // case's request.
        graph.clearReceived();
        Value::Dictionary params;
        if (c.to) params["to"] = *c.to;
        Ended ended;
        KTWebDialogs::presentRequestsDialogModallyWithSession(nullptr, std::string("Hi"), std::nullopt, params,
                                                              ended.handler(), cache.get());
        // A visible dialog shows at once, with its spinner.
        EXPECT_EQ(dialogOnScreen(), !c.invisible);
        EXPECT_EQ(cache->frictionlessShouldMakeViewInvisible(), c.invisible);
        ASSERT_TRUE(waitFor(ended));
        auto got = page("apprequests");
        ASSERT_TRUE(got);
        // Both parameters are expected in all four cases: they depend on a cache being passed, not
        // on the dialog being invisible.
        EXPECT_EQ(got->query.at("frictionless"), "1");
        EXPECT_EQ(got->query.at("get_frictionless_recipients"), "1");
        // The shown one fades out on the display's clock.
        auto& display = platform::Display::main();
        // At most 20 steps of 0.1, so 2 seconds of display time, with a short turn of the run loop
        // after each so that work set off by the animation can run. An invisible dialog skips the
        // loop.
        for (int i = 0; i < 20 && dialogOnScreen(); ++i) {
            display.stepTo(display.now() + 0.1);
            platform::RunLoop::main()->runUntil([] { return false; }, 0.01);
        }
        EXPECT_FALSE(dialogOnScreen());
    }
}

// Every dialog that takes a "ktconnect:" answer judges the whole way its
// page went since the dialog opened: once it has loaded a page outside the
// network's hosts (a second https server, on 127.0.0.2), no answer is taken,
// whether the outside page's own redirect goes back through an open
// redirect of the network's host, or a page of the network's host answers
// later. The network's own redirects still answer.
TEST_F(KTWebDialogsTest, NoDialogTakesAnAnswerOnceItHasLoadedAPageOutsideTheNetwork) {
    // Atomic because the server's handler increments it while the test body resets and reads it,
    // and the two need not share a thread.
    std::atomic<int> outsideLoads{0};  // before the server, whose handler counts
    knot_test::GraphServer outside(200, "127.0.0.2");
    outside.onRequest("GET", ".*", [&](const knot_test::GraphReceived& r) {
        ++outsideLoads;
        // One server plays two parts. A request without an answer gets an ordinary page that stays
        // shown; one with an answer is sent on to it by way of the network's open redirect.
        if (!r.query.count("answer"))
            return knot_test::GraphReply::text("<html><body><p>Elsewhere</p></body></html>", "text/html");
        return knot_test::GraphReply::redirect(302, throughOpenRedirect(r.query.at("answer")));
    });
    outside.start();
    // The test means nothing if both servers share a host, since the outside page would then count
    // as the network's own.
    ASSERT_NE(outside.host(), graph.host());
    addOpenRedirect();

    // Records login and dialog callbacks in one list, so comparing the whole list also catches an
    // extra or misplaced event.
    struct Heard : KTSessionDelegate, KTDialogDelegate {
        std::vector<std::string> events;
        void ktDidLogin() override { events.push_back("login"); }
        void ktDidNotLogin(bool) override { events.push_back("not logged in"); }
        void dialogCompleteWithUrl(const std::string& url) override { events.push_back("completed " + url); }
        void dialogDidFailWithError(KTDialog*, const platform::Error& e) override {
            events.push_back("failed " + std::to_string(e.code()));
        }
    } heard;
    auto kith = platform::make<Kith>([&](Kith& k) { return k.initWithAppId(kAppID, &heard); });
    Ended ended;
    const std::string post = "ktconnect://success?post_id=666";
    // The login answer carries its values in the fragment, the post answer in the query. Both
    // contain 666, which the log check at the end searches for.
    const std::string login = "ktconnect://success#access_token=tok-666&expires_in=3600";
    struct Kind {
        const char* name;
        const char* dialog;
        std::string answer;
        std::function<void()> open;
        // The exact event list expected when the answer is accepted and when it is refused.
        // Whichever happens, the application must hear exactly one event.
        std::vector<std::string> taken, refused;  // what the application hears
    };
    // A refused answer reaches the web dialog and the plain legacy dialog as a failure with this
    // code. The login dialog reports only that there was no login.
    const std::string refusedCode = std::to_string(platform::kURLErrorBadServerResponse);
    const Kind kinds[] = {
        {"web dialog",
         "feed",
         post,
         [&] { KTWebDialogs::presentFeedDialogModallyWithSession(nullptr, std::nullopt, ended.handler()); },
         {"web dialog completed " + post},
         {"web dialog failed " + refusedCode}},
        {"legacy dialog",
         "feed",
         post,
         [&] { kith->dialog("feed", &heard); },
         {"completed " + post},
         {"failed " + refusedCode}},
        {"legacy login dialog", "oauth", login, [&] { kith->dialog("oauth", &heard); }, {"login"}, {"not logged in"}},
    };
    // The first way is the control, showing that an open redirect alone does not spoil an answer.
    // The second leaves and returns within one redirect chain, the third through a separate load
    // after the outside page is shown.
    enum class Way { NetworksOwn, OutsideAndBack, OutsidePageThenNetwork };
    const std::pair<Way, const char*> ways[] = {
        {Way::NetworksOwn, "the network's own redirect"},
        {Way::OutsideAndBack, "outside, then back through the network's open redirect"},
        {Way::OutsidePageThenNetwork, "an outside page shown, then the network's page"},
    };
    for (const Kind& kind : kinds) {
        for (const auto& entry : ways) {
            const Way way = entry.first;
            SCOPED_TRACE(std::string(kind.name) + ", " + entry.second);
            const std::string answer = kind.answer;
            const std::string outsideHost = "https://" + outside.host();
            // The handler outlives this pass of the loop, so way, answer and host are captured by
            // value. The pattern leaves the path before /dialog/ open, so it does not depend on
            // the version there.
            graph.onRequest(
                "GET", std::string(".*/dialog/") + kind.dialog, [this, way, answer, outsideHost](const auto&) {
                    if (way == Way::NetworksOwn)
                        return knot_test::GraphReply::redirect(302, throughOpenRedirect(answer));
                    // The answer is encoded because it travels inside another address. Unencoded,
                    // the # of the login answer would end the query and its & would start a new
                    // parameter.
                    if (way == Way::OutsideAndBack)
                        return knot_test::GraphReply::redirect(
                            302, outsideHost + "/forge?answer=" + KTUtility::stringByURLEncodingString(answer));
                    return knot_test::GraphReply::redirect(302, outsideHost + "/page");
                });
            heard.events.clear();
            ended = Ended{};
            // An accepted login in an earlier pass may have left a token. Clearing it lets the
            // later check show that this pass stored none.
            kith->setAccessToken(std::nullopt);
            outsideLoads = 0;
            platform::LogCapture captured;
            kind.open();
            if (way == Way::OutsidePageThenNetwork) {
                // The outside page is shown; then the dialog goes to a page of
                // the network's host (as a form of the outside page would).
                KTDialog* shown = nullptr;
                // A web view that has not begun loading is not loading either, so the document is
                // checked too. Only then has the outside page really arrived.
                ASSERT_TRUE(platform::RunLoop::main()->runUntil(
                    [&] {
                        shown = openDialogIn(window.get());
                        return shown && !shown->webView()->isLoading() && shown->webView()->document();
                    },
                    knot_test::kEventWait));
                // This load touches only the network's host, so judging it by itself would accept
                // the answer. It must be refused because of the page loaded before it.
                shown->webView()->loadRequest(platform::URLRequest::requestWithURL(throughOpenRedirect(answer)));
            }
            // Web dialogs report through ended and legacy dialogs through heard, so the wait
            // accepts either, and both are merged into one list for comparison.
            ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return !heard.events.empty() || ended.calls > 0; },
                                                            knot_test::kEventWait));
            std::vector<std::string> events = heard.events;
            if (ended.calls > 0)
                events.push_back(ended.error ? "web dialog failed " + std::to_string(ended.error->code())
                                             : "web dialog completed " + ended.url.value_or(""));
            if (way == Way::NetworksOwn) {
                EXPECT_EQ(events, kind.taken);
                // Confirms that the control never left the network, so its acceptance says nothing
                // about outside pages.
                EXPECT_EQ(outsideLoads.load(), 0);
                continue;
            }
            EXPECT_EQ(events, kind.refused);
            EXPECT_EQ(kith->accessToken(), std::nullopt);
            // Exactly one outside load shows that the page really went there, so the refusal is
            // not due to some other failure.
            EXPECT_EQ(outsideLoads.load(), 1);
            // The log names only the scheme and host of the outside page. Its full address could
            // contain the answer, which the next check forbids.
            EXPECT_TRUE(captured.contains("the dialog had loaded a page of " + outsideHost));
            EXPECT_FALSE(captured.contains("666")) << "the refused answer is not logged";
        }
    }
    outside.stop();
}

}  // namespace kt_web_dialogs_test_cpp
