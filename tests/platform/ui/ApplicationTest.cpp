/*
 * Checks the application object itself: lifecycle events, addresses going in and out, the idle
 * timer, the key window and the status bar frame. Tests call the send methods in place of the
 * system and compare the strings gathered by a recording delegate, by notification observers, or
 * by both in one list where their order matters. Outgoing addresses are checked through the
 * application's own record of them. The application, notification center and device profile are
 * shared, so tests that add observers or change the profile undo it before they end.
 */
#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/platform/UITestSupport.h"

namespace application_test_cpp {

using namespace platform;

namespace {

struct Delegate : ApplicationDelegate {
    std::vector<std::string> events;
    // The answer given for an incoming address; a test clears it to act as a delegate that
    // refuses.
    bool handles = true;
    void applicationDidFinishLaunching(Application*) override { events.push_back("launch"); }
    void applicationWillResignActive(Application*) override { events.push_back("resign"); }
    void applicationDidBecomeActive(Application*) override { events.push_back("active"); }
    void applicationDidReceiveMemoryWarning(Application*) override { events.push_back("memory"); }
    void applicationSignificantTimeChange(Application*) override { events.push_back("time"); }
    void applicationWillTerminate(Application*) override { events.push_back("terminate"); }
    bool applicationOpenURL(Application*, const std::string& url, const std::string& source) override {
        events.push_back("open " + url + " from " + source);
        return handles;
    }
};

class ApplicationTest : public ::testing::Test {
protected:
    // Declared before app, so that the shared application is fetched only after this helper has
    // been constructed.
    ui_test::FreshApplication fresh;
    Application* app = Application::sharedApplication();
};

}  // namespace

TEST_F(ApplicationTest, LifecycleEventsReachTheDelegateInOrder) {
    Delegate d;
    app->setDelegate(&d);
    EXPECT_EQ(app->delegate(), &d);
    app->sendLaunch();
    app->sendBecomeActive();
    app->sendResignActive();
    app->sendBecomeActive();
    app->sendSignificantTimeChange();
    app->sendMemoryWarning();
    app->sendTerminate();
    EXPECT_EQ(d.events,
              (std::vector<std::string>{"launch", "active", "resign", "active", "time", "memory", "terminate"}));
    // Termination does not undo the launch: the flag is still set after the last event.
    EXPECT_TRUE(app->isLaunched());
}

TEST_F(ApplicationTest, EachEventIsPostedAfterTheDelegateHadIt) {
    Delegate d;
    app->setDelegate(&d);
    auto* center = NotificationCenter::defaultCenter();
    std::vector<ObserverToken> tokens;
    const char* names[] = {
        kApplicationDidFinishLaunchingNotification,      kApplicationDidBecomeActiveNotification,
        kApplicationWillResignActiveNotification,        kApplicationSignificantTimeChangeNotification,
        kApplicationDidReceiveMemoryWarningNotification, kApplicationWillTerminateNotification};
    for (const char* name : names) {
        // Observers write to the same list as the delegate, so the comparison below shows the
        // order of the two: "launch" has to come directly before its "posted" entry, and so on for
        // all six events.
        tokens.push_back(center->addObserver(name, app, nullptr, [&d, this](Notification* n) {
            EXPECT_EQ(n->object(), app);
            d.events.push_back("posted " + n->name());
        }));
    }
    app->sendLaunch();
    app->sendBecomeActive();
    app->sendResignActive();
    app->sendSignificantTimeChange();
    app->sendMemoryWarning();
    app->sendTerminate();
    app->sendLaunch();  // ignored: no second post either
    // The callbacks hold a reference to the local d, so they must be gone before the test returns.
    for (const ObserverToken& t : tokens) center->removeObserver(t);
    EXPECT_EQ(d.events, (std::vector<std::string>{"launch", "posted UIApplicationDidFinishLaunchingNotification",
                                                  "active", "posted UIApplicationDidBecomeActiveNotification", "resign",
                                                  "posted UIApplicationWillResignActiveNotification", "time",
                                                  "posted UIApplicationSignificantTimeChangeNotification", "memory",
                                                  "posted UIApplicationDidReceiveMemoryWarningNotification",
                                                  "terminate", "posted UIApplicationWillTerminateNotification"}));
}

TEST_F(ApplicationTest, SecondLaunchIsLoggedAndIgnored) {
    Delegate d;
    app->setDelegate(&d);
    LogCapture capture;
    app->sendLaunch();
    // The repeat leaves a log line but does not reach the delegate, so the list still holds a
    // single entry.
    app->sendLaunch();
    EXPECT_EQ(d.events, (std::vector<std::string>{"launch"}));
    EXPECT_TRUE(capture.contains("launch reported twice"));
}

TEST_F(ApplicationTest, EventsWithoutADelegateAreHarmless) {
    app->sendLaunch();
    app->sendResignActive();
    app->sendMemoryWarning();
    // With no delegate there is nobody to accept the address, so the answer is false.
    EXPECT_FALSE(app->sendOpenURL("kt123://bridge"));
}

TEST_F(ApplicationTest, HandedOverAddressesGoToTheDelegate) {
    Delegate d;
    app->setDelegate(&d);
    // The result is the delegate's own answer, true here and false once handles is cleared. The
    // second call also shows that the source may be left out.
    EXPECT_TRUE(app->sendOpenURL("kt123://bridge?x=1", "com.example.other"));
    d.handles = false;
    EXPECT_FALSE(app->sendOpenURL("kt123://other"));
    EXPECT_EQ(d.events.front(), "open kt123://bridge?x=1 from com.example.other");
}

TEST_F(ApplicationTest, OpeningAnAddressIsRecordedAndLoggedNotLaunched) {
    struct Case {
        const char* url;
        bool opens;
    };
    // An accepted address has a scheme that starts with a letter and goes on with letters, digits,
    // plus, dot or hyphen, then a colon and something after it, with no space anywhere. So
    // "x+y.z-w:rest" passes, while "https:" fails for having nothing after the colon and "1http"
    // for its leading digit.
    const Case cases[] = {
        {"https://store.example.com/app/id123", true},
        {"mailto:feedback@example.com", true},
        {"itms-apps://example.com/x", true},
        {"x+y.z-w:rest", true},
        {"", false},
        {"no scheme here", false},
        {"noscheme", false},
        {":empty-scheme", false},
        {"https:", false},
        {"1http://digit.first", false},
        {"http://with space.example.com", false},
        {"ht@tp://bad.scheme", false},
    };
    LogCapture capture;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The query and the opening must agree on every case; a refused address must also stay out
        // of the record compared at the end.
        EXPECT_EQ(app->canOpenURL(c.url), c.opens);
        EXPECT_EQ(app->openURL(c.url), c.opens);
        if (c.opens) {
            expected.push_back(c.url);
            EXPECT_TRUE(capture.contains(std::string("open URL ") + c.url));
        }
    }
    EXPECT_EQ(app->openedURLs(), expected);
}

TEST_F(ApplicationTest, IdleTimerAndKeyWindow) {
    EXPECT_FALSE(app->isIdleTimerDisabled());
    app->setIdleTimerDisabled(true);
    EXPECT_TRUE(app->isIdleTimerDisabled());

    EXPECT_EQ(app->keyWindow(), nullptr);
    {
        auto first = ui_test::makeWindow();
        auto second = ui_test::makeWindow();
        first->makeKeyAndVisible();
        EXPECT_EQ(app->keyWindow(), first.get());
        // Making another window key takes the status away from the first without any call on the
        // first.
        second->makeKeyAndVisible();
        EXPECT_EQ(app->keyWindow(), second.get());
        EXPECT_FALSE(first->isKeyWindow());
        // A window passes on what it does not handle to the application, the next link in the
        // responder chain.
        EXPECT_EQ(second->nextResponder(), app);
    }
    EXPECT_EQ(app->keyWindow(), nullptr);  // a destroyed window is no key window
}

TEST_F(ApplicationTest, PurgeGivesAFreshInstance) {
    app->setIdleTimerDisabled(true);
    app->openURL("https://example.com");
    Application::purgeSharedApplication();
    // The fixture's app was fetched before the purge, so the checks go through a newly fetched
    // pointer.
    Application* next = Application::sharedApplication();
    EXPECT_FALSE(next->isIdleTimerDisabled());
    EXPECT_TRUE(next->openedURLs().empty());
}

TEST_F(ApplicationTest, OnlyTheSchemesOfInstalledApplicationsOpenWhenTheProfileListsThem) {
    // The profile applies to the whole process, so it is saved here and put back at the end for
    // later tests.
    const DeviceProfile saved = Device::currentProfile();
    DeviceProfile profile = saved;
    // The mixed case is deliberate input: "other+app:x" must match this entry, just as
    // "EXAMPLEAPP" must match the lower-case one.
    profile.installedApplicationSchemes = std::vector<std::string>{"exampleapp", "Other+App"};
    Device::setCurrentProfile(profile);
    struct Case {
        const char* url;
        bool opens;
    };
    // Being listed does not replace the syntax check: "exampleapp" alone has no colon and is
    // refused. In the other direction, "itms-apps" is well formed but not listed, so it is refused
    // here although it opens when there is no list.
    const Case cases[] = {
        {"exampleapp://item/1", true},
        {"EXAMPLEAPP://item/2", true},
        {"other+app:x", true},
        {"notinstalled://item/1", false},
        {"itms-apps://example.com/x", false},
        {"https://example.com/page", true},  // the browser and mail are always there
        {"HTTP://example.com/page", true},
        {"mailto:someone@example.com", true},
        {"exampleapp", false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(app->canOpenURL(c.url), c.opens);
        EXPECT_EQ(app->openURL(c.url), c.opens);
        // Addresses are recorded as they were given, so "EXAMPLEAPP" and "HTTP" keep their
        // capitals.
        if (c.opens) expected.push_back(c.url);
    }
    EXPECT_EQ(app->openedURLs(), expected);

    // No list: any scheme may belong to some application.
    profile.installedApplicationSchemes.reset();
    Device::setCurrentProfile(profile);
    EXPECT_TRUE(app->canOpenURL("notinstalled://item/1"));
    Device::setCurrentProfile(saved);
}

TEST_F(ApplicationTest, TheStatusBarStartsHiddenAndItsFrameChangesAreAnnouncedBeforeAndAfter) {
    EXPECT_TRUE(app->isStatusBarHidden());
    EXPECT_EQ(app->statusBarFrame().height(), 20);
    std::vector<std::string> seen;
    NotificationCenter* center = NotificationCenter::defaultCenter();
    auto watch = [&](const char* name, const char* label) {
        // The label is captured by value because the parameter is gone by the time the observer
        // runs; seen outlives both observers and can be held by reference.
        return center->addObserver(name, app, nullptr, [&, label](Notification* n) {
            const std::optional<Rect> frame = Application::statusBarFrameFromUserInfo(n->userInfo());
            seen.push_back(std::string(label) + " " + (frame ? frame->toString() : "none") + " now " +
                           app->statusBarFrame().toString());
        });
    };
    const ObserverToken will = watch(kApplicationWillChangeStatusBarFrameNotification, "will");
    const ObserverToken did = watch(kApplicationDidChangeStatusBarFrameNotification, "did");
    // Both notifications carry the new frame, 768 by 40. What tells them apart is the
    // application's own frame, which still reads 0 by 20 during the first and has changed by the
    // second.
    app->setStatusBarFrame({{0, 0}, {768, 40}});
    center->removeObserver(will);
    center->removeObserver(did);
    EXPECT_EQ(seen, (std::vector<std::string>{"will {{0, 0}, {768, 40}} now {{0, 0}, {0, 20}}",
                                              "did {{0, 0}, {768, 40}} now {{0, 0}, {768, 40}}"}));
    EXPECT_EQ(app->statusBarFrame(), (Rect{{0, 0}, {768, 40}}));
    // A value under the right key that is not a rectangle gives an empty result, not a zero frame.
    EXPECT_FALSE(
        Application::statusBarFrameFromUserInfo(Value::Dictionary{{kApplicationStatusBarFrameUserInfoKey, "x"}}));
}

}  // namespace application_test_cpp
