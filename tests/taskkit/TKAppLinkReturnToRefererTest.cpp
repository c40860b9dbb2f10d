/*
 * Exercises the bar that leads back to the application a user came from. An address carrying the
 * referer goes in, and the tests read back frames, opened addresses and delegate calls. The
 * fixture builds a window with a navigation controller and attaches the bar's controller to it;
 * showReferer then waits until the navigation bar has moved down. Touches go through the window,
 * and animations advance when a test steps the display. Device profile and shared application are
 * global, so show() must run first in each test and TearDown() puts both back.
 */
#include "taskkit/TKAppLinkReturnToRefererController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TaskKitTestSupport.h"
#include "golden/Golden.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/Window.h"
#include "platform/widgets/Label.h"
#include "taskkit/TKAppLinkNavigation.h"
#include "taskkit/TKURL.h"

namespace tk_app_link_return_to_referer_test_cpp {

using platform::Rect;
using platform::Ref;
using platform::URL;

namespace {

// The URL with which a referring application opened this one.
URL openedByReferer(const std::string& refererURL = "referer://back/1", const char* refererName = "Referer App") {
    platform::Value data = platform::Value::Dictionary{{"target_url", "https://example.com/item"}};
    platform::Value referer = platform::Value::Dictionary{{"url", refererURL}};
    // Without a name the key is left out altogether, and the bar then counts as having no referer.
    if (refererName) referer.set("app_name", refererName);
    data.set("referer_app_link", referer);
    // The JSON holds quotes, colons and slashes, so it is escaped to stay one query parameter.
    return *URL::parse("thisapp://item?al_applink_data=" +
                       TKAppLinkNavigation::stringByEscapingQueryString(*platform::jsonWrite(data)));
}

// Writes both callbacks into one list of strings, so a single comparison covers their order, their
// link and the resulting type.
class RecordingDelegate : public TKAppLinkReturnToRefererControllerDelegate {
public:
    void returnToRefererControllerWillNavigateToAppLink(TKAppLinkReturnToRefererController*, TKAppLink* link) override {
        calls.push_back("will " + link->sourceURL().string());
    }
    void returnToRefererControllerDidNavigateToAppLinkType(TKAppLinkReturnToRefererController*, TKAppLink* link,
                                                           TKAppLinkNavigationType type) override {
        calls.push_back("did " + link->sourceURL().string() + " " + std::to_string(type));
    }
    std::vector<std::string> calls;
};

// A device profile, a fresh application with the referer installed, and a
// shown window whose navigation controller has the bar above it.
class ReturnToRefererTest : public ::testing::Test {
protected:
    void show(const char* profileName) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(profileName));
        platform::DeviceProfile profile = platform::Device::currentProfile();
        // Only "referer" can be opened; a referer with another scheme counts as not installed.
        profile.installedApplicationSchemes = std::vector<std::string>{"referer"};
        platform::Device::setCurrentProfile(profile);
        platform::Application::purgeSharedApplication();

        // The frame comes from the current screen, which is why the device profile is set before
        // the window is made.
        window = platform::make<platform::Window>(
            [](platform::Window& w) { return w.initWithFrame(platform::Screen::mainScreen()->bounds()); });
        nav = platform::make<platform::NavigationController>();
        auto content = platform::make<platform::ViewController>();
        auto text = platform::make<platform::Label>([](platform::Label& l) {
            return l.initWithFrame({{20, 20}, {280, 30}});
        });
        text->setText("Item 1");
        content->view()->addSubview(text);
        content->view()->setBackgroundColor(platform::Color{0.95, 0.95, 0.9, 1});
        nav->pushViewController(content, {.title = "Item"});
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        // Attached once the window is visible and has its root controller, so the bar joins a
        // hierarchy that is already in place.
        controller = platform::make<TKAppLinkReturnToRefererController>(
            [&](TKAppLinkReturnToRefererController& c) { return c.initForDisplayAboveNavController(nav.get()); });
        controller->setDelegate(&delegate);
    }
    void TearDown() override {
        // The controller goes first because it points at the delegate, the fixture's last member
        // and so the first to be destroyed.
        controller = nullptr;
        window = nullptr;
        // Ends whatever a test left running, so that the next one can count animations from zero.
        platform::ViewAnimation::finishAll();
        platform::Device::setCurrentProfile(saved);
        platform::Application::purgeSharedApplication();
    }

    // Shows the bar and waits for the navigation bar to move under it.
    void showReferer(const URL& opened = openedByReferer()) {
        controller->showViewForRefererURL(opened);
        // Read after the call, when the bar already has its height; the wait below is for the
        // navigation bar to reach the same value.
        const double height = controller->view()->frame().height();
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return nav->navigationBar()->frame().minY() == height; },
                                                        knot_test::kEventWait));
    }
    // Measured at the bar's current width, since the width can decide how many lines the text
    // takes.
    double labelHeight() {
        auto* bar = controller->view();
        return bar->labelView()->textSize(bar->frame().width()).height;
    }
    void tap(platform::View* view) {
        platform::Window::layoutVisibleWindows();  // as the display does before a frame
        // The window expects touches in its own coordinates, so the middle of the view is
        // converted first; the null view stands for the window.
        const platform::Point centre =
            view->convertPointToView({view->bounds().midX(), view->bounds().midY()}, nullptr);
        window->beginTouch(1, centre);
        // The same touch number and the same point as at the start make this a tap and not a drag.
        window->endTouch(1, centre);
    }
    const std::vector<std::string>& opened() { return platform::Application::sharedApplication()->openedURLs(); }
    // Moves the display's time to 0.05 beyond the animation's length, so a test need not wait for
    // real time to pass.
    void stepAnimations() {
        platform::Display::main().stepTo(platform::Display::main().now() +
                                         TKAppLinkReturnToRefererController::kAnimationDuration + 0.05);
        platform::Display::main().step();
    }

    // Initialised when the fixture is constructed, before show() changes the profile.
    platform::DeviceProfile saved = platform::Device::currentProfile();
    Ref<platform::Window> window;
    Ref<platform::NavigationController> nav;
    Ref<TKAppLinkReturnToRefererController> controller;
    RecordingDelegate delegate;
};

}  // namespace

TEST_F(ReturnToRefererTest, TheBarSitsAboveTheNavigationBarOnAPhoneAndATablet) {
    for (const char* profile : {"iphone-retina", "ipad"}) {
        SCOPED_TRACE(profile);
        show(profile);
        showReferer();
        auto* bar = controller->view();
        EXPECT_EQ(bar->labelView()->text(), "Touch to return to Referer App");
        // For instance, a label 20 high would give a bar of 37. The label is measured and not
        // written as a number, because it depends on the font.
        const double height = labelHeight() + 17.0;  // the status bar is hidden
        EXPECT_EQ(bar->frame(), (Rect{{0, 0}, {window->bounds().width(), height}}));
        EXPECT_EQ(nav->navigationBar()->frame().minY(), height);
        EXPECT_EQ(nav->topViewController()->view()->frame().minY(), height + platform::NavigationBar::kHeight);
        // The content loses height at the top and still ends at the window's lower edge; it is not
        // pushed out of view.
        EXPECT_EQ(nav->topViewController()->view()->frame().maxY(), window->bounds().maxY());
        platform::Window::layoutVisibleWindows();  // as the display does before a frame
        // A further layout pass must not move the navigation bar back to the top.
        EXPECT_EQ(nav->navigationBar()->frame().minY(), height);
        platform::Compositor compositor;
        // Each profile has its own reference image, named after it.
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(window.get()),
                                             std::string("taskkit_return_to_referer_") + profile));
        // Called by hand so that the second profile starts from a new window and application. The
        // framework calls it once more at the end, so it has to work when the pointers are already
        // null.
        TearDown();
    }
}

TEST_F(ReturnToRefererTest, TappingTheBarOpensTheRefererWithAppLinkDataAndClosesTheBarAtOnce) {
    show("iphone-retina");
    showReferer();
    tap(controller->view()->labelView());

    ASSERT_EQ(opened().size(), 1u);
    Ref<TKURL> received(TKURL::URLWithURL(*URL::parse(opened()[0])));
    EXPECT_EQ(received->inputURL().string().substr(0, 17), "referer://back/1?");
    ASSERT_TRUE(received->appLinkData());
    EXPECT_EQ(received->targetURL().string(), "referer://back/1");
    // The delegate hears of the navigation before it starts and again with its outcome.
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"will referer://back/1",
                                        "did referer://back/1 " + std::to_string(TKAppLinkNavigationTypeApp)}));
    // Closed without an animation: already now.
    EXPECT_TRUE(controller->view()->closed());
    // No display step lies between the tap and these checks, so the layout must already be back in
    // its place.
    EXPECT_EQ(controller->view()->frame().height(), 0);
    EXPECT_EQ(nav->navigationBar()->frame().minY(), 0);
    EXPECT_EQ(nav->topViewController()->view()->frame().minY(), platform::NavigationBar::kHeight);
    // A closed bar stays closed.
    controller->showViewForRefererURL(openedByReferer());
    // A valid referer is passed again, and still the height stays zero.
    EXPECT_EQ(controller->view()->frame().height(), 0);
}

TEST_F(ReturnToRefererTest, ARefererThatIsNotInstalledIsNotOpenedButTheBarStillCloses) {
    show("ipad");
    // The scheme is missing from the list in show(), so the bar appears as usual but its link
    // cannot be opened.
    showReferer(openedByReferer("elsewhere://back"));
    tap(controller->view()->labelView());
    EXPECT_TRUE(opened().empty());
    ASSERT_EQ(delegate.calls.size(), 2u);
    // The second call comes even when nothing opened; the type in it is how the delegate learns of
    // the failure.
    EXPECT_EQ(delegate.calls.back(), "did elsewhere://back " + std::to_string(TKAppLinkNavigationTypeFailure));
    EXPECT_TRUE(controller->view()->closed());
}

TEST_F(ReturnToRefererTest, TheCrossClosesTheBarInAnAnimationWithoutOpeningAnything) {
    show("ipad");
    showReferer();
    tap(controller->view()->closeButton());
    // The tap only starts the animation; code that needs the bar gone has to wait for closed().
    EXPECT_FALSE(controller->view()->closed());  // until the animation ends
    stepAnimations();
    ASSERT_TRUE(
        platform::RunLoop::main()->runUntil([&] { return controller->view()->closed(); }, knot_test::kEventWait));
    EXPECT_EQ(controller->view()->frame().height(), 0);
    EXPECT_EQ(nav->navigationBar()->frame().minY(), 0);
    EXPECT_TRUE(opened().empty());
    // The cross leads nowhere, so the delegate gets neither of its calls.
    EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(ReturnToRefererTest, WithoutARefererTheBarHasNoTextAndNoHeight) {
    show("ipad");
    // The first address has a referer without a name, the second no app link data at all; both are
    // treated as no referer.
    for (const URL& url : {openedByReferer("referer://back", nullptr), *URL::parse("thisapp://item?plain=1")}) {
        controller->showViewForRefererURL(url);
        EXPECT_EQ(controller->view()->labelView()->text(), "");
        EXPECT_EQ(controller->view()->frame().height(), 0);
        EXPECT_FALSE(controller->view()->hasRefererData());
    }
}

TEST_F(ReturnToRefererTest, TheStatusBarCountsAsTheSettingAndTheSystemVersionSay) {
    show("ipad");
    struct Case {
        const char* name;
        TKIncludeStatusBarInSize include;
        const char* systemVersion;
        bool hidden;
        bool landscape;
        double statusBar;
    };
    // The setting that starts at 7.0 includes 7.0 itself. A hidden status bar counts as zero even
    // under "always", and in landscape the height is read from the frame's width, 30 and not 1024.
    const Case cases[] = {
        {"never", TKIncludeStatusBarInSizeNever, "7.0", false, false, 0},
        {"from 7.0 on 7.0", TKIncludeStatusBarInSizeIOS7AndLater, "7.0", false, false, 20},
        {"from 7.0 on 7.1", TKIncludeStatusBarInSizeIOS7AndLater, "7.1", false, false, 20},
        {"from 7.0 on 6.1", TKIncludeStatusBarInSizeIOS7AndLater, "6.1", false, false, 0},
        {"always on 6.1", TKIncludeStatusBarInSizeAlways, "6.1", false, false, 20},
        {"always, hidden", TKIncludeStatusBarInSizeAlways, "7.0", true, false, 0},
        {"always, landscape: the frame's width", TKIncludeStatusBarInSizeAlways, "7.0", false, true, 30},
    };
    // A sideways frame, as the status bar has in landscape.
    platform::Application* app = platform::Application::sharedApplication();
    // Made without a controller, because a bar attached to a navigation controller always counts
    // the status bar and the setting would not show.
    Ref<TKAppLinkReturnToRefererView> bar =
        platform::make<TKAppLinkReturnToRefererView>([](TKAppLinkReturnToRefererView& v) {
            return v.initWithFrame({{0, 0}, {320, 0}});
        });
    EXPECT_EQ(bar->includeStatusBarInSize(), TKIncludeStatusBarInSizeIOS7AndLater);
    // Without a referer the bar would have no text and no height to measure.
    bar->setRefererAppLink(TKURL::URLWithURL(openedByReferer())->appLinkReferer());
    // Uses the same width of 320 as the size request below, so both measure the same text layout.
    const double label = bar->labelView()->textSize(320).height;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::DeviceProfile profile = platform::Device::currentProfile();
        profile.systemVersion = c.systemVersion;
        platform::Device::setCurrentProfile(profile);
        app->setStatusBarHidden(c.hidden);
        app->setStatusBarFrame(c.landscape ? Rect{{0, 0}, {30, 1024}} : Rect{{0, 0}, {768, 20}});
        // Turning the frame is not enough: the interface orientation decides which side of it is
        // the height.
        nav->rotateToInterfaceOrientation(c.landscape ? platform::InterfaceOrientation::LandscapeLeft
                                                      : platform::InterfaceOrientation::Portrait);
        bar->setIncludeStatusBarInSize(c.include);
        EXPECT_EQ(bar->statusBarHeight(), c.statusBar);
        // The width is returned as given, while the height comes from the content: the 500 offered
        // is not used.
        EXPECT_EQ(bar->sizeThatFits({320, 500}), (platform::Size{320, label + 17.0 + c.statusBar}));
    }
}

TEST_F(ReturnToRefererTest, OnlyATallStatusBarCollapsesAndRegrowsTheBar) {
    show("ipad");
    platform::Application* app = platform::Application::sharedApplication();
    // The bar is hidden under the profile by default, so it has to be shown before the referer for
    // its 20 to count.
    app->setStatusBarHidden(false);
    showReferer();
    auto* bar = controller->view();
    const double label = labelHeight();
    EXPECT_EQ(bar->frame().height(), label + 17.0 + 20.0);  // attached: the status bar always counts

    app->setStatusBarFrame({{0, 0}, {768, 20}});
    // A frame of the ordinary height, 20, must not start an animation.
    EXPECT_EQ(platform::ViewAnimation::runningCount(), 0u);

    // 40 is taller than the ordinary status bar, which is what makes the bar collapse and grow
    // again.
    app->setStatusBarFrame({{0, 0}, {768, 40}});
    EXPECT_EQ(platform::ViewAnimation::runningCount(), 2u);  // collapse, then regrow
    stepAnimations();
    // The bar grows back to its new full height, with 40 in place of 20, and the navigation bar
    // follows it.
    EXPECT_EQ(bar->frame().height(), label + 17.0 + 40.0);
    EXPECT_EQ(nav->navigationBar()->frame().minY(), label + 17.0 + 40.0);
    // This collapse is only a passing state; had it counted as a close, the bar could not have
    // come back.
    EXPECT_FALSE(bar->closed());
}

TEST_F(ReturnToRefererTest, RemovedFromItsNavigationControllerTheBarIsGone) {
    show("ipad");
    showReferer();
    // A reference of the test's own keeps the view alive after the controller lets go of it, so
    // its superview can still be read.
    Ref<TKAppLinkReturnToRefererView> bar(controller->view());
    EXPECT_EQ(bar->superview(), nav->view());
    controller->removeFromNavController();
    EXPECT_EQ(bar->superview(), nullptr);
    EXPECT_EQ(controller->attachedToNavController(), nullptr);
}

}  // namespace tk_app_link_return_to_referer_test_cpp
