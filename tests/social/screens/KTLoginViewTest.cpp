/*
 * Drives a login button the way a user meets it. Taps go in through its button, and the results
 * are read from the URLs the application opened, the action sheet among its subviews, the calls a
 * recording delegate collected and the usage events posted. The active session is shared state, so
 * a test that starts logged in opens it before making the view, and loops over cases reset it each
 * round. Much of the outcome arrives through the run loop, so tests wait for a condition before
 * they read the log or the user.
 */
#include "social/ui/KTLoginView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/ui/Application.h"
#include "social/LoginTestSupport.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/ui/KTTooltipView.h"

namespace kt_login_view_test_cpp {

using platform::Ref;

namespace {

// What the delegate heard, in order.
struct Heard : KTLoginViewDelegate {
    // One entry per callback in call order, so a test can compare the whole sequence and catch a
    // repeated or misplaced call. A user without a name is logged as "user -".
    std::vector<std::string> log;
    void loginViewShowingLoggedInUser(KTLoginView*) override { log.push_back("logged in"); }
    void loginViewFetchedUserInfo(KTLoginView*, const KTGraphUser& user) override {
        log.push_back("user " + user.name().value_or("-"));
    }
    void loginViewShowingLoggedOutUser(KTLoginView*) override { log.push_back("logged out"); }
    void loginViewHandleError(KTLoginView*, const platform::Error&) override { log.push_back("error"); }
    // Matches a whole entry, not a part: "user" alone does not find "user User 100".
    bool heard(const std::string& what) const { return std::find(log.begin(), log.end(), what) != log.end(); }
};

class KTLoginViewTest : public social_test::LoginTest {
protected:
    // With no initializer given, the empty std::function tests false and plain init() is used. An
    // initializer returns whether it succeeded.
    static Ref<KTLoginView> loginView(const std::function<bool(KTLoginView&)>& init = {}) {
        return platform::make<KTLoginView>(init ? init : [](KTLoginView& v) { return v.init(); });
    }
    // The list belongs to the shared application and grows from tap to tap. Callers therefore read
    // back() or compare its size before and after, and do not expect it to start empty.
    static const std::vector<std::string>& opened() { return platform::Application::sharedApplication()->openedURLs(); }
    // The action sheet the view shows in itself.
    static platform::ActionSheet* sheetIn(platform::View* view) {
        // Looks at direct subviews only. The null result matters as much as the sheet: tests use
        // it to show that a sheet has gone.
        for (platform::View* v : view->subviews())
            if (auto* sheet = dynamic_cast<platform::ActionSheet*>(v)) return sheet;
        return nullptr;
    }
    // Whether a label in `view` (or below it) reads `text`.
    static bool shows(platform::View* view, const std::string& text) {
        // Searches depth first, starting with the view itself, and compares the full text, so a
        // label that merely contains the words does not count.
        if (auto* label = dynamic_cast<platform::Label*>(view); label && label->text() == text) return true;
        for (platform::View* v : view->subviews())
            if (shows(v, text)) return true;
        return false;
    }
    // Sends the event straight to the button, with no touch or hit testing involved. The index
    // should come from the sheet's cancel or destructive index where the role matters.
    static void tapSheetButton(platform::ActionSheet* sheet, int index) {
        sheet->buttonAtIndex(index)->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    }
    // Counts the whole tree. It is called on the window, so a bubble is found wherever it was
    // attached and not only inside the login view.
    static int tooltipsIn(platform::View* view) {
        int count = dynamic_cast<KTLoginTooltipView*>(view) ? 1 : 0;
        for (platform::View* v : view->subviews()) count += tooltipsIn(v);
        return count;
    }
    // Runs the run loop past everything due within `seconds` from now.
    static void settle(double seconds = 0.05) {
        // Serves checks that something did not happen, where there is no condition to wait for:
        // once this timer has fired, work due earlier has had its turn. A failed ASSERT here
        // returns from this helper only, and the calling test goes on.
        bool fired = false;
        platform::performAfterDelay(
            nullptr, [&fired] { fired = true; }, seconds);
        ASSERT_TRUE(screens_test::runUntil([&] { return fired; }));
    }
};

// A full round trip: logged out, login by way of the browser, a logout that is cancelled and one
// that is confirmed. Later steps depend on the session the earlier ones left.
TEST_F(KTLoginViewTest, LogsInThroughTheBrowserAndOutAfterConfirming) {
    social_test::InstalledApplications apps({"mailto"});
    screens_test::Stage stage;
    auto view = loginView([](KTLoginView& v) { return v.initWithReadPermissions({"email"}); });
    view->setLoginBehavior(KTSessionLoginBehaviorForcingSafari);
    Heard heard;
    view->setDelegate(&heard);
    stage.root->view()->addSubview(view.get());
    // The first announcement is awaited and then the whole log compared, which shows that one call
    // came and not several.
    ASSERT_TRUE(screens_test::runUntil([&] { return !heard.log.empty(); }));
    EXPECT_EQ(heard.log, std::vector<std::string>{"logged out"});
    EXPECT_EQ(view->label()->text(), "Log in with Kith");

    view->button()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    ASSERT_FALSE(opened().empty());
    EXPECT_EQ(social_test::queryOf(opened().back())["scope"], platform::Value("email"));
    // browse() plays the browser's part: it takes the URL the view opened and gives back the one
    // that would reopen the application. Handing that to handleOpenURL completes the login.
    const std::string answer = browse(opened().back());
    ASSERT_TRUE(KTAppCall::handleOpenURL(social_test::parsedURL(answer), "browser", nullptr, nullptr));
    // Waits for the user, the last of the three entries. Waiting for "logged in" would let the
    // comparison below run before the profile had arrived.
    ASSERT_TRUE(screens_test::runUntil([&] { return heard.heard("user User 100"); }));
    EXPECT_EQ(heard.log, (std::vector<std::string>{"logged out", "logged in", "user User 100"}));
    EXPECT_EQ(view->label()->text(), "Log out");
    EXPECT_EQ(view->session(), KTSession::activeSession());

    // While logged in, the same button asks first: the tap puts up a sheet and the session stays
    // open until the destructive button is pressed.
    view->button()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    platform::ActionSheet* sheet = sheetIn(view.get());
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->numberOfButtons(), 2);
    // Buttons are found through the sheet's own indexes, so the check ties each title to its role
    // and not to its position.
    EXPECT_EQ(sheet->buttonAtIndex(sheet->cancelButtonIndex())->currentTitle(), "Cancel");
    EXPECT_EQ(sheet->buttonAtIndex(sheet->destructiveButtonIndex())->currentTitle(), "Log out");
    // Cancel keeps the user logged in.
    tapSheetButton(sheet, sheet->cancelButtonIndex());
    EXPECT_TRUE(KTSession::activeSession()->isOpen());
    EXPECT_EQ(sheetIn(view.get()), nullptr);

    // The cancelled sheet has left the view, so a new tap and a new lookup are needed; the earlier
    // pointer must not be used again.
    view->button()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    sheet = sheetIn(view.get());
    ASSERT_NE(sheet, nullptr);
    tapSheetButton(sheet, sheet->destructiveButtonIndex());
    // back() is valid here because the log already holds three entries. The last must change from
    // "user User 100" to "logged out".
    ASSERT_TRUE(screens_test::runUntil([&] { return heard.log.back() == "logged out"; }));
    EXPECT_FALSE(KTSession::activeSession()->isOpen());
    EXPECT_EQ(view->label()->text(), "Log in with Kith");
    EXPECT_FALSE(view->user());

    // The usage events may go out in more than one post: read again (a
    // bounded number of times) until all three are in.
    std::vector<std::string> usage;
    // The first round reads at once and each later one waits 0.1 s first, so the wait adds up to
    // about 4.9 s at most. The list is cleared each round because the events are read afresh, and
    // keeping the old ones would count them twice.
    for (int round = 0; round < 50 && usage.size() < 3; ++round) {
        if (round) settle(0.1);
        usage.clear();
        for (const platform::Value& e : events("kt_login_view_usage"))
            if (e["_eventName"].stringValue() == "kt_login_view_usage")
                usage.push_back(platform::jsonWrite(e["logging_in"]).value_or("?"));
    }
    // One event per tap on the login button: the login, the cancelled sheet and the confirmed one.
    // The buttons inside the sheet add none.
    EXPECT_EQ(usage.size(), 3u) << "one login and two sheets";
}

// The name in the sheet comes from the fetched profile, so the user must be there before the tap.
TEST_F(KTLoginViewTest, TheSheetNamesTheUserOrSaysHowTheyLoggedIn) {
    screens_test::Stage stage;
    openActiveSession("tok-100-1");
    auto view = loginView();
    stage.root->view()->addSubview(view.get());
    ASSERT_TRUE(screens_test::runUntil([&] { return static_cast<bool>(view->user()); }));
    EXPECT_EQ(view->user().objectID(), std::optional<std::string>("100"));
    view->button()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    ASSERT_NE(sheetIn(view.get()), nullptr);
    EXPECT_TRUE(shows(sheetIn(view.get()), "Logged in as User 100"));
    tapSheetButton(sheetIn(view.get()), 0);
}

// A profile reply that is not an object, or a server error, leaves the view
// logged in without a user, reports the error, and the sheet says only how
// the user logged in.
TEST_F(KTLoginViewTest, AProfileThatCannotBeReadLeavesTheViewLoggedInWithoutAUser) {
    // The first two replies are valid JSON of the wrong shape, an array and a bare string, so they
    // pass the parser and must be turned down by type. The third fails as a server error. All
    // three have to end the same way.
    const knot_test::GraphReply replies[] = {knot_test::GraphReply::json(R"([1,2])"),
                                             knot_test::GraphReply::json(R"("just text")"),
                                             knot_test::GraphReply::error(500, 1, "An unknown error occurred")};
    for (const knot_test::GraphReply& reply : replies) {
        screens_test::Stage stage;
        // The order matters: the old session goes, the reply is put in place, and only then is a
        // session opened and a view made that will ask for the profile.
        KTSession::resetActiveSession();
        graph.on("GET", R"(/v2\.0/me)", reply);
        openActiveSession("tok-100-1");
        auto view = loginView();
        Heard heard;
        view->setDelegate(&heard);
        stage.root->view()->addSubview(view.get());
        ASSERT_TRUE(screens_test::runUntil([&] { return heard.heard("error"); }));
        // No request is left behind, so the error ended the fetch. The label still offers logout,
        // because a missing profile does not undo the login.
        EXPECT_EQ(view->request(), nullptr);
        EXPECT_FALSE(view->user());
        EXPECT_EQ(view->label()->text(), "Log out");
        view->button()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
        platform::ActionSheet* sheet = sheetIn(view.get());
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(shows(sheet, "Logged in using Kith"));
        tapSheetButton(sheet, sheet->cancelButtonIndex());
    }
}

// The view is never added to the stage here: the announcements follow from the session and the
// delegate alone.
TEST_F(KTLoginViewTest, AnOpenSessionShowsLoggedInAndEachStateIsAnnouncedOnce) {
    screens_test::Stage stage;
    openActiveSession("tok-100-1");
    auto view = loginView();
    Heard first;
    view->setDelegate(&first);
    ASSERT_TRUE(screens_test::runUntil([&] { return first.heard("user User 100"); }));
    EXPECT_EQ(view->label()->text(), "Log out");
    // The login is announced before the profile is fetched, so it must be the first entry.
    EXPECT_EQ(first.log.front(), "logged in");

    // A later delegate hears nothing until the state changes; the same one
    // set again neither.
    Heard second;
    // Set twice on purpose: neither a new delegate nor the same one again is told of a state that
    // was already announced. settle() gives a wrong call time to show up.
    view->setDelegate(&second);
    view->setDelegate(&second);
    settle();
    EXPECT_TRUE(second.log.empty());

    // The token extended: still open, announced no second time.
    KTSession::activeSession()->willChangeValueForKey("state");
    KTSession::activeSession()->didChangeValueForKey("state");
    settle();
    EXPECT_EQ(std::count(second.log.begin(), second.log.end(), "logged in"), 0);

    // A real change does reach the later delegate, which shows that its silence so far was not a
    // lost connection.
    KTSession::activeSession()->closeAndClearTokenInformation();
    ASSERT_TRUE(screens_test::runUntil([&] { return !second.log.empty(); }));
    EXPECT_EQ(second.log.back(), "logged out");
    EXPECT_EQ(std::count(second.log.begin(), second.log.end(), "logged in"), 0);
}

TEST_F(KTLoginViewTest, ATapOpensWithThePermissionsAsConfigured) {
    // `scope` must be written in alphabetical order, since the permissions found in the URL are
    // sorted before the comparison.
    struct Case {
        const char* what;
        std::function<bool(KTLoginView&)> init;
        std::string scope;
    };
    const Case cases[] = {
        {"read only",
         [](KTLoginView& v) {
             return v.initWithReadPermissions({"email", "user_likes"});
         },
         "email,user_likes"},
        {"publish and read",
         [](KTLoginView& v) {
             // Read permissions are added after a publish initializer, and the tap must ask for
             // both kinds together. A failed initializer is passed on as false.
             if (!v.initWithPublishPermissions({"publish_actions"}, KTSessionDefaultAudienceFriends)) return false;
             v.setReadPermissions(std::vector<std::string>{"email"});
             return true;
         },
         "email,publish_actions"},
        {"combined list", [](KTLoginView& v) { return v.initWithPermissions({"publish_actions"}); }, "publish_actions"},
    };
    for (const Case& c : cases) {
        social_test::InstalledApplications apps({"mailto"});
        screens_test::Stage stage;
        KTSession::resetActiveSession();
        auto view = loginView(c.init);
        view->setLoginBehavior(KTSessionLoginBehaviorForcingSafari);
        stage.root->view()->addSubview(view.get());
        // URLs from earlier cases are still in the list, so a tap is judged by growth of exactly
        // one.
        const std::size_t before = opened().size();
        view->button()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
        ASSERT_EQ(opened().size(), before + 1) << c.what;
        const platform::Value query(social_test::queryOf(opened().back()));
        std::vector<std::string> scope;
        std::string s = query["scope"].stringValue();
        // Splits at commas. "email,user_likes" gives "email" with the comma at 5, then
        // "user_likes" with no comma found, which empties the rest and ends the loop. An empty
        // scope yields no entries.
        for (std::size_t at; !s.empty();) {
            at = s.find(',');
            scope.push_back(s.substr(0, at));
            s = at == std::string::npos ? "" : s.substr(at + 1);
        }
        // The order of permissions in the URL is not part of the check: "publish_actions,email"
        // and "email,publish_actions" both join to the latter.
        std::sort(scope.begin(), scope.end());
        std::string joined;
        for (const auto& p : scope) joined += (joined.empty() ? "" : ",") + p;
        EXPECT_EQ(joined, c.scope) << c.what;
        // No browser answer is ever delivered in this test, so the login that the tap began is
        // closed before the next case.
        KTSession::activeSession()->close();
    }
}

TEST_F(KTLoginViewTest, ANarrowViewIsWidenedAndAWideOneKeepsItsWidth) {
    auto narrow = loginView([](KTLoginView& v) { return v.initWithFrame({{5, 6}, {20, 100}}); });
    const platform::Size preferred = KTLoginView::preferredSize();
    EXPECT_EQ(preferred.height, 46);
    // Only the height is fixed. The width gets a lower bound here and is then used as reported, so
    // the checks below hold for whatever width that is.
    EXPECT_GT(preferred.width, 46 + 28);
    // The origin stays, the width of 20 grows to the preferred one, and the height of 100 shrinks
    // to 46: a given width is a minimum, a given height is ignored.
    EXPECT_EQ(narrow->frame(), (platform::Rect{{5, 6}, preferred}));
    EXPECT_EQ(narrow->sizeThatFits({1, 1}), preferred);
    auto wide = loginView([&](KTLoginView& v) { return v.initWithFrame({{0, 0}, {preferred.width + 100, 10}}); });
    // A width above the preferred one is kept, while the height of 10 still becomes 46.
    EXPECT_EQ(wide->frame().size, (platform::Size{preferred.width + 100, 46}));
    EXPECT_EQ(wide->button()->frame(), (platform::Rect{{0, 0}, {preferred.width + 100, 46}}));
    // The extra 100 points all go to the label. Its left edge does not depend on the width and
    // lies at 46 - 13 = 33.
    EXPECT_EQ(wide->label()->frame().width(), narrow->label()->frame().width() + 100);
    EXPECT_EQ(narrow->label()->frame().minX(), 46 - 13);
}

TEST_F(KTLoginViewTest, TheTooltipIsOfferedAsItsBehaviourSays) {
    // `first` is the number of bubbles in the window after the view is added, `second` the number
    // after it is taken out and added again.
    struct Case {
        std::uint64_t behavior;
        bool loggedIn;
        int first, second;
    };
    // Forced display gives 1 and then 2 because the first bubble stays in the window when the view
    // leaves, and adding the view again shows another. An open session suppresses even a forced
    // bubble.
    const Case cases[] = {
        {KTLoginViewTooltipBehaviorForceDisplay, false, 1, 2},
        {KTLoginViewTooltipBehaviorDisable, false, 0, 0},
        {KTLoginViewTooltipBehaviorForceDisplay, true, 0, 0},
    };
    for (const Case& c : cases) {
        screens_test::Stage stage;
        KTSession::resetActiveSession();
        if (c.loggedIn) openActiveSession("tok-100-1");
        auto view = loginView([](KTLoginView& v) { return v.initWithFrame({{100, 400}, {10, 10}}); });
        view->setTooltipBehavior(c.behavior);
        stage.root->view()->addSubview(view.get());
        // Counted without running the run loop, so the bubble must already be in the window when
        // addSubview returns.
        EXPECT_EQ(tooltipsIn(stage.window.get()), c.first) << c.behavior << " " << c.loggedIn;
        view->removeFromSuperview();
        stage.root->view()->addSubview(view.get());
        EXPECT_EQ(tooltipsIn(stage.window.get()), c.second) << c.behavior << " " << c.loggedIn;
        // True in each case, including those with no bubble, so the flag cannot be read as proof
        // that one appeared.
        EXPECT_TRUE(view->hasShownTooltipBubble());
    }
}

TEST_F(KTLoginViewTest, LooksAsReviewedLoggedOutAndLoggedIn) {
    for (const screens_test::Profile& profile : screens_test::kProfiles) {
        for (bool loggedIn : {false, true}) {
            // The screen profile is in place before any view is made, and it lasts for one round.
            ui_test::ProfileScope scope(profile.name);
            KTSession::resetActiveSession();
            if (loggedIn) openActiveSession("tok-100-1");
            // The login view sits at y = 20 and takes its own height of 46, so 86 leaves 20 points
            // of ground above and below it.
            auto ground = platform::make<platform::View>([](platform::View& v) {
                return v.initWithFrame({{0, 0}, {260, 86}});
            });
            ground->setBackgroundColor(platform::Color{0.93, 0.94, 0.96, 1});
            auto view = loginView([](KTLoginView& v) { return v.initWithFrame({{20, 20}, {10, 10}}); });
            ground->addSubview(view.get());
            EXPECT_EQ(view->label()->text(), loggedIn ? "Log out" : "Log in with Kith");
            EXPECT_TRUE(screens_test::viewMatches(
                ground.get(), loggedIn ? "login_view_logged_in" : "login_view_logged_out", profile.name));
            // The result is deliberately not checked. The wait lets a profile request started by a
            // logged-in view finish before the next round resets the session beneath it.
            screens_test::runUntil([&] { return view->request() == nullptr; });
        }
    }
}

}  // namespace

}  // namespace kt_login_view_test_cpp
