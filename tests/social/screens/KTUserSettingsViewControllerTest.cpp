/*
 * Drives the user settings page through login, logout, failures, missing resources and rotation,
 * and checks its labels, button, pictures and delegate calls. The fixture adds a profile picture
 * reply to the login test base, copies the resource bundle into the application's bundle and
 * offers helpers to present the page and press its button. Presenting the page already starts a
 * login attempt, so cached tokens, permissions, scripted replies and resources have to be in place
 * before that. Results that come from the network are awaited on the run loop, while a logout is
 * checked at once.
 */
#include "social/ui/KTUserSettingsViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "social/LoginTestSupport.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/session/KTSessionTokenCachingStrategy.h"
#include "support/BuildPaths.h"

using platform::Ref;
using Controller = KTUserSettingsViewController;

namespace {

// What the delegate heard, in order.
struct Heard : KTUserSettingsDelegate {
    std::vector<std::string> log;
    void loginViewControllerWillAttemptToLogUserIn(Controller*) override { log.push_back("will log in"); }
    void loginViewControllerDidLogUserIn(Controller*) override { log.push_back("did log in"); }
    void loginViewControllerWillLogUserOut(Controller*) override { log.push_back("will log out"); }
    void loginViewControllerDidLogUserOut(Controller*) override { log.push_back("did log out"); }
    void loginViewControllerReceivedError(Controller*, const platform::Error&) override { log.push_back("error"); }
    void kithViewControllerDoneWasPressed(KTViewController*) override { log.push_back("done"); }
    // For tests where it matters that a call came, or did not, rather than its place in the order.
    bool heard(const std::string& what) const { return std::find(log.begin(), log.end(), what) != log.end(); }
};

class KTUserSettingsViewControllerTest : public social_test::LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        // Pictures are cached by name, and the tests differ in which files they ship. Without the
        // purge a picture loaded by one test could hide its absence in the next.
        platform::purgeNamedImages();
        // Answers for whichever ID stands in the path. The picture is made in the width asked for,
        // so `width=100` gives size 100, and a request without a width gets 64.
        graph.onRequest("GET", R"(/v2\.0/[^/]+/picture)", [](const knot_test::GraphReceived& r) {
            const int size = r.query.count("width") ? std::stoi(r.query.at("width")) : 64;
            return knot_test::GraphReply::text(screens_test::pngOfColour(200, 120, 40, size), "image/png");
        });
    }
    void TearDown() override {
        platform::purgeNamedImages();
        LoginTest::TearDown();
    }

    // The resource bundle as the build drew it, in the application's bundle.
    std::filesystem::path shipResources() {
        const std::filesystem::path to = std::filesystem::path(bundleFolder()) / "KTUserSettingsViewResources.bundle";
        std::filesystem::copy(knot_test::socialUserSettingsResources(), to, std::filesystem::copy_options::recursive);
        return to;
    }
    // Leaves the page unpresented, so a test can still set permissions or show the view some other
    // way; the delegate is in place before the first login attempt.
    static Ref<Controller> controller(KTUserSettingsDelegate* delegate = nullptr) {
        auto c = platform::make<Controller>([](Controller& s) { return s.init(); });
        c->setDelegate(delegate);
        return c;
    }
    // Shown over the stage's root as an application would show it.
    static Ref<Controller> present(screens_test::Stage& stage, KTUserSettingsDelegate* delegate = nullptr) {
        Ref<Controller> c = controller(delegate);
        c->presentModallyFromViewController(stage.root.get(), false, nullptr);
        return c;
    }
    // A token of user 100 in the client's token cache, as an earlier run
    // would have left it.
    void cacheToken(const std::string& token) {
        KTSessionTokenCachingStrategy::defaultInstance()->cacheKTAccessTokenData(heldToken(token).get());
    }
    // Sends the button's action directly, with no touch or hit testing, so it does not show that
    // the button can be reached on screen.
    static void press(Controller* c) {
        c->loginLogoutButton()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    }
    static const std::vector<std::string>& opened() { return platform::Application::sharedApplication()->openedURLs(); }
    // The name alone is not enough: the profile request and the picture load end on their own, and
    // a check or a rendered picture taken earlier would depend on timing.
    static bool showsUser(Controller* c, const std::string& name) {
        return c->connectedStateLabel()->text() == name && c->profileRequest() == nullptr &&
               !c->profilePicture()->isLoading();
    }
    // Expects the default English texts, so it does not suit a test that ships a string table of
    // its own. No loop is turned here: the page must already show this state.
    static void expectLoggedOut(Controller* c) {
        EXPECT_EQ(c->connectedStateLabel()->text(), "Not logged in");
        EXPECT_EQ(c->loginLogoutButton()->currentTitle(), "Log In...");
        EXPECT_TRUE(c->profilePicture()->isHidden());
        EXPECT_EQ(c->profilePicture()->profileID(), std::nullopt);
        EXPECT_FALSE(c->me());
    }
    // The usage events of the page, as "<key> <value>", once `count` are in,
    // sorted: they go out in a post per session (logged out, then logged in),
    // and two posts may land in either order.
    std::vector<std::string> usage(std::size_t count) {
        std::vector<std::string> out;
        platform::RunLoop::main()->runUntil(
            [&] {
                // The whole event list is read again at each poll, so without this the earlier
                // finds would be counted twice.
                out.clear();
                for (const platform::Value& e : events("kt_user_settings_vc_usage")) {
                    if (e["_eventName"].stringValue() != "kt_user_settings_vc_usage") continue;
                    for (const char* key : {"view_will_appear", "logging_in"})
                        if (!e[key].isNull())
                            out.push_back(std::string(key) + " " + platform::jsonWrite(e[key]).value_or("?"));
                }
                return out.size() >= count;
            },
            knot_test::kEventWait);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(KTUserSettingsViewControllerTest, LogsInThroughTheBrowserShowsTheUserAndLogsOut) {
    shipResources();
    social_test::InstalledApplications apps({"mailto"});
    screens_test::Stage stage;
    Heard heard;
    // Built and presented in two steps because the read permissions must be set before presenting
    // starts the first attempt.
    Ref<Controller> c = controller(&heard);
    c->setReadPermissions(std::vector<std::string>{"email"});
    c->presentModallyFromViewController(stage.root.get(), false, nullptr);

    // No cached token: the silent attempt goes nowhere and the attempt stays
    // open.
    EXPECT_EQ(heard.log, std::vector<std::string>{"will log in"});
    EXPECT_TRUE(c->attemptingLogin());
    EXPECT_TRUE(opened().empty());
    expectLoggedOut(c.get());
    EXPECT_EQ(c->cancelButton(), nullptr);
    EXPECT_NE(c->doneButton(), nullptr) << "presented: Done closes it";

    press(c.get());
    // Fatal, since back() on an empty list is undefined.
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_EQ(social_test::queryOf(opened().back())["scope"], platform::Value("email"));
    // browse() plays the browser's part and gives the URL that leads back to the application;
    // handing it to handleOpenURL completes the login.
    const std::string answer = browse(opened().back());
    ASSERT_TRUE(KTAppCall::handleOpenURL(social_test::parsedURL(answer), "browser", nullptr, nullptr));
    ASSERT_TRUE(screens_test::runUntil([&] { return showsUser(c.get(), "User 100"); }));
    // The first "will log in" comes from presenting the page, the second from the press. Just one
    // "did log in" may follow them.
    EXPECT_EQ(heard.log, (std::vector<std::string>{"will log in", "will log in", "did log in"}));
    EXPECT_FALSE(c->attemptingLogin());
    EXPECT_EQ(c->loginLogoutButton()->currentTitle(), "Log Out");
    EXPECT_FALSE(c->profilePicture()->isHidden());
    EXPECT_EQ(c->profilePicture()->profileID(), std::optional<std::string>("100"));
    EXPECT_EQ(c->me().name(), std::optional<std::string>("User 100"));
    EXPECT_EQ(c->me().objectID(), std::optional<std::string>("100"));
    // White text with a shadow goes with the logged-in page; the shadow must be gone again after
    // the logout.
    EXPECT_EQ(c->connectedStateLabel()->textColor(), (platform::Color{1, 1, 1, 1}));
    EXPECT_TRUE(c->connectedStateLabel()->shadowColor().has_value());

    // Logging out asks nothing more: the button is the whole question.
    heard.log.clear();
    // The same button now logs out. Both calls are expected before the press returns, as no loop
    // is turned before the log is compared.
    press(c.get());
    EXPECT_EQ(heard.log, (std::vector<std::string>{"will log out", "did log out"}));
    EXPECT_FALSE(KTSession::activeSession()->isOpen());
    EXPECT_FALSE(KTSession::activeSession()->accessTokenData());
    // Closing the session is not enough: a token left in the cache would log the user straight
    // back in the next time the page is shown.
    EXPECT_FALSE(KTSessionTokenCachingStrategy::defaultInstance()->fetchKTAccessTokenData()) << "the token is gone";
    expectLoggedOut(c.get());
    EXPECT_FALSE(c->connectedStateLabel()->shadowColor().has_value());

    // One appearance, one login and one logout. The silent attempt made on presenting told the
    // delegate "will log in" but is expected to add no "logging_in true" of its own.
    EXPECT_EQ(usage(3), (std::vector<std::string>{"logging_in false", "logging_in true", "view_will_appear true"}));

    // Done closes the page and tells the delegate.
    c->doneButton()->trigger();
    EXPECT_TRUE(heard.heard("done"));
    EXPECT_EQ(stage.root->presentedViewController(), nullptr);
}

TEST_F(KTUserSettingsViewControllerTest, ACachedTokenLogsInWithoutAnyLoginScreen) {
    shipResources();
    social_test::InstalledApplications apps({"mailto"});
    cacheToken("tok-100-7");
    screens_test::Stage stage;
    Heard heard;
    Ref<Controller> c = present(stage, &heard);
    ASSERT_TRUE(screens_test::runUntil([&] { return showsUser(c.get(), "User 100"); }));
    // A single "will log in" here: the attempt started by presenting the page succeeds by itself,
    // with no press and no URL opened.
    EXPECT_EQ(heard.log, (std::vector<std::string>{"will log in", "did log in"}));
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(KTSession::activeSession()->accessToken(), std::optional<std::string>("tok-100-7"));
}

// The page follows the active session whoever opens or closes it; a state
// it did not start is no login of its own for the delegate.
TEST_F(KTUserSettingsViewControllerTest, FollowsLoginsAndLogoutsMadeElsewhere) {
    shipResources();
    screens_test::Stage stage;
    Heard heard;
    Ref<Controller> c = present(stage, &heard);
    expectLoggedOut(c.get());
    // Opened after the page is up, so the page has to notice the change in the active session by
    // itself.
    openActiveSession("tok-100-1");
    ASSERT_TRUE(screens_test::runUntil([&] { return showsUser(c.get(), "User 100"); }));
    KTSession::activeSession()->closeAndClearTokenInformation();
    expectLoggedOut(c.get());
    // The one entry is from the attempt made on presenting; neither the login nor the logout above
    // adds to it.
    EXPECT_EQ(heard.log, std::vector<std::string>{"will log in"});
}

TEST_F(KTUserSettingsViewControllerTest, ALoginThatFailsIsReportedAndEndsTheAttempt) {
    shipResources();
    social_test::InstalledApplications apps({"mailto"});
    // Has to be set before browse() runs, since the answer it gives then carries the refusal.
    refuseLogin = true;
    screens_test::Stage stage;
    Heard heard;
    Ref<Controller> c = present(stage, &heard);
    press(c.get());
    ASSERT_EQ(opened().size(), 1u);
    const std::string answer = browse(opened().back());
    KTAppCall::handleOpenURL(social_test::parsedURL(answer), "browser", nullptr, nullptr);
    ASSERT_TRUE(screens_test::runUntil([&] { return heard.heard("error"); }));
    EXPECT_FALSE(heard.heard("did log in"));
    // A refusal closes the attempt, unlike the silent attempt without a cached token, which leaves
    // it open.
    EXPECT_FALSE(c->attemptingLogin());
    expectLoggedOut(c.get());
}

// A profile reply that is no object, an object whose fields are of other
// types, or a server error: the page stays logged in and shows what it
// shows before a profile is known.
TEST_F(KTUserSettingsViewControllerTest, AProfileThatCannotBeReadLeavesThePageLoggedIn) {
    shipResources();
    struct Case {
        knot_test::GraphReply reply;
        // True for the third case alone: its reply is an object, so it is kept even though its
        // `id` is a number and its `name` an array. Neither field is then shown.
        bool known;  // kept as `me`
    };
    const Case cases[] = {
        {knot_test::GraphReply::json(R"([1,2])"), false},
        {knot_test::GraphReply::json(R"("just text")"), false},
        {knot_test::GraphReply::json(R"({"id":100,"name":["User"]})"), true},
        {knot_test::GraphReply::error(500, 1, "An unknown error occurred"), false},
    };
    for (const Case& k : cases) {
        screens_test::Stage stage;
        // The session of the previous pass is dropped first, and the reply is scripted before the
        // page is there to ask for the profile.
        KTSession::resetActiveSession();
        graph.on("GET", R"(/v2\.0/me)", k.reply);
        openActiveSession("tok-100-1");
        Heard heard;
        Ref<Controller> c = present(stage, &heard);
        ASSERT_TRUE(screens_test::runUntil([&] { return c->profileRequest() == nullptr; }));
        EXPECT_EQ(static_cast<bool>(c->me()), k.known);
        // The general text stands in for the name, and the picture view is visible but has no
        // profile ID.
        EXPECT_EQ(c->connectedStateLabel()->text(), "Logged in");
        EXPECT_EQ(c->profilePicture()->profileID(), std::nullopt);
        EXPECT_FALSE(c->profilePicture()->isHidden());
        EXPECT_EQ(c->loginLogoutButton()->currentTitle(), "Log Out");
        // Even the server error stays away from the delegate, because the login itself did not
        // fail.
        EXPECT_FALSE(heard.heard("error"));
    }
}

TEST_F(KTUserSettingsViewControllerTest, TheBackgroundFollowsTheDeviceAndTheOrientation) {
    shipResources();
    // `before` and `after` are the parts of the picture's name that change: "IPadLandscape" leads
    // to images/loginBackgroundIPadLandscape.jpg. The phone supports portrait alone, so its two
    // names are equal.
    struct Case {
        const char* profile;
        platform::InterfaceOrientation turnTo;
        const char* before;
        const char* after;
        unsigned long supported;
    };
    const Case cases[] = {
        {"ipad", platform::InterfaceOrientation::LandscapeLeft, "IPadPortrait", "IPadLandscape",
         platform::InterfaceOrientationMaskAll},
        {"iphone-retina", platform::InterfaceOrientation::Portrait, "IPhonePortrait", "IPhonePortrait",
         platform::InterfaceOrientationMaskPortrait},
    };
    for (const Case& k : cases) {
        ui_test::ProfileScope scope(k.profile);
        screens_test::Stage stage;
        Ref<Controller> c = present(stage);
        const auto shown = [&](const char* which) {
            const std::string name =
                std::string("KTUserSettingsViewResources.bundle/images/loginBackground") + which + ".jpg";
            platform::Image* image = platform::imageNamed(name);
            // Compares pointers, which works because a named picture comes from the cache as the
            // same object; purging between the page's load and this check would break it. The null
            // test keeps a picture that could not be found from matching an empty image view.
            return image && c->backgroundImageView()->image() == image;
        };
        EXPECT_TRUE(shown(k.before)) << k.profile;
        EXPECT_EQ(c->supportedInterfaceOrientations(), k.supported) << k.profile;
        c->rotateToInterfaceOrientation(k.turnTo);
        EXPECT_TRUE(shown(k.after)) << k.profile;
        // Checked after the turn, so the background must have followed the canvas to its new size.
        EXPECT_EQ(c->backgroundImageView()->frame(), c->canvasView()->bounds());
        EXPECT_FALSE(c->backgroundImageView()->isUserInteractionEnabled());
    }
}

// Without the resource bundle the page says so once (under "informational")
// and still works: the page's blue, a drawn button, the English texts. A
// picture missing from a bundle that is there is logged and replaced the
// same way. Texts of the bundle's own table win over the defaults.
TEST_F(KTUserSettingsViewControllerTest, MissingPicturesFallBackAndAreLogged) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorInformational, KTLoggingBehaviorDeveloperErrors});
    {
        // Capturing starts before the page is made, since the warnings come while it is being
        // built and shown.
        platform::LogCapture logs;
        screens_test::Stage stage;
        // No resources have been shipped at this point, so this block has to stay ahead of the one
        // that ships them.
        Ref<Controller> c = present(stage);
        EXPECT_EQ(c->bundle(), nullptr);
        EXPECT_TRUE(
            logs.contains("WARNING: KTUserSettingsViewController could not find KTUserSettingsViewResources.bundle"));
        EXPECT_FALSE(logs.contains("could not find the picture")) << "the one warning says it all";
        EXPECT_EQ(c->backgroundImageView()->image(), nullptr);
        EXPECT_EQ(c->logoImageView()->image(), nullptr);
        EXPECT_EQ(c->loginLogoutButton()->frame().size, (platform::Size{280, 44}));
        EXPECT_EQ(c->loginLogoutButton()->backgroundImage(platform::ControlState::Normal), nullptr);
        expectLoggedOut(c.get());
        EXPECT_TRUE(screens_test::viewMatches(c->view(), "user_settings_no_resources", "ipad"));
    }
    {
        // Drops whatever the first block looked up, so the shipped files are read afresh.
        platform::purgeNamedImages();
        const std::filesystem::path resources = shipResources();
        // The plain and the @2x file both go, or the lookup could still find the picture at the
        // other scale.
        std::filesystem::remove(resources / "images/silver-button-pressed.png");
        std::filesystem::remove(resources / "images/silver-button-pressed@2x.png");
        std::filesystem::remove(resources / "images/loginBackgroundIPadPortrait.jpg");
        std::filesystem::remove(resources / "images/loginBackgroundIPadPortrait@2x.jpg");
        std::filesystem::create_directories(resources / "en.lproj");
        // Overrides two texts by their keys; the label and the button are checked against them at
        // the end.
        std::ofstream(resources / "en.lproj/Localizable.strings")
            << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            << "<key>KTUSVC:NotLoggedIn</key><string>Nobody here</string>"
            << "<key>KTUSVC:LogIn</key><string>Come in</string></dict></plist>";
        platform::LogCapture logs;
        screens_test::Stage stage;
        Ref<Controller> c = present(stage);
        ASSERT_NE(c->bundle(), nullptr);
        EXPECT_FALSE(logs.contains("could not find KTUserSettingsViewResources.bundle"));
        EXPECT_TRUE(
            logs.contains("could not find the picture "
                          "KTUserSettingsViewResources.bundle/images/silver-button-pressed.png"));
        EXPECT_TRUE(
            logs.contains("could not find the picture "
                          "KTUserSettingsViewResources.bundle/images/loginBackgroundIPadPortrait.jpg"));
        EXPECT_EQ(c->backgroundImageView()->image(), nullptr);
        // The logo's file was left in place, so one missing picture must not cost the page the
        // others.
        EXPECT_NE(c->logoImageView()->image(), nullptr);
        // The normal picture is still in the bundle but is given up along with the missing pressed
        // one, and the drawn button takes over in its fallback size of 280 by 44.
        EXPECT_EQ(c->loginLogoutButton()->backgroundImage(platform::ControlState::Normal), nullptr)
            << "one state's picture alone would leave the other bare";
        EXPECT_EQ(c->loginLogoutButton()->frame().size, (platform::Size{280, 44}));
        EXPECT_EQ(c->connectedStateLabel()->text(), "Nobody here");
        EXPECT_EQ(c->loginLogoutButton()->currentTitle(), "Come in");
    }
}

TEST_F(KTUserSettingsViewControllerTest, ShownWithoutBeingPresentedItHasNoDoneButton) {
    shipResources();
    screens_test::Stage stage;
    Ref<Controller> c = controller();
    // Puts the view straight into the root's view; with nothing presented there is nothing for
    // Done to close, and so no navigation bar either.
    stage.root->view()->addSubview(c->view());
    EXPECT_EQ(c->doneButton(), nullptr);
    EXPECT_EQ(c->cancelButton(), nullptr);
    EXPECT_EQ(c->navigationBar(), nullptr);
    // The controller is released before the stage, so its view is taken out of the root first.
    c->view()->removeFromSuperview();
}

// The page logged out and logged in, on the tablet and on the phone.
TEST_F(KTUserSettingsViewControllerTest, LooksAsReviewedLoggedOutAndLoggedIn) {
    shipResources();
    for (const screens_test::Profile& profile : screens_test::kProfiles) {
        for (bool loggedIn : {false, true}) {
            SCOPED_TRACE(std::string(profile.name) + (loggedIn ? " logged in" : " logged out"));
            ui_test::ProfileScope scope(profile.name);
            // Purged inside the profile's scope, so that pictures loaded for the previous device
            // are not drawn for this one.
            platform::purgeNamedImages();
            // A logged-in pass leaves its session active, and the logged-out pass of the next
            // profile must not start with it.
            KTSession::resetActiveSession();
            // Opened before the page is presented, so the page finds the user logged in from the
            // start.
            if (loggedIn) openActiveSession("tok-100-1");
            screens_test::Stage stage({{0, 0}, profile.screen});
            Ref<Controller> c = present(stage);
            if (loggedIn) {
                // The name and the picture arrive later than the page; comparing sooner would
                // catch it half filled. The logged-out page has nothing to wait for.
                ASSERT_TRUE(screens_test::runUntil([&] { return showsUser(c.get(), "User 100"); }));
            }
            EXPECT_TRUE(screens_test::viewMatches(
                c->view(), loggedIn ? "user_settings_logged_in" : "user_settings_logged_out", profile.name));
        }
    }
}

}  // namespace
