// The information page laid out as it opens: its web view lays the privacy
// page out once, at the width the page is shown at, in a landscape window,
// in a portrait one, and in a portrait window whose root view is turned a
// quarter for a landscape interface, as the program's own window is. The
// layout is done off the main thread: the page opens with its web view's
// loading indicator turning, and shows the page once it is laid out.
//
// A layout whose helper process could not run (ended from outside, as a
// fork server that stood still is) leaves the page empty only until a
// helper runs again: the page asks again after a wait while it is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "GateTestSupport.h"
#include "parents/ZOLKInfoViewController.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/widgets/HTMLDocument.h"

namespace zolk_info_view_controller_test_cpp {

using platform::InterfaceOrientation;

// Read in each layout child, forked from this process: while set, the child
// is ended from outside before it reads the page.
std::atomic<bool> gEndLayouts{false};
void endedFromOutsideWhileAsked() {
    if (gEndLayouts.load()) kill(getpid(), SIGKILL);
}

// The clock a question that could not run waits on before it is asked again,
// moved on by the test rather than waited for.
std::atomic<std::chrono::steady_clock::duration::rep> gRetryClockAhead{0};
std::chrono::steady_clock::time_point retryClock() {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(gRetryClockAhead.load());
}

class ZOLKInfoViewControllerTest : public parents_ui_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        std::string html = "<h1>Privacy</h1>";
        for (int i = 0; i < 20; ++i)
            html += "<p>We keep nothing about your child. Paragraph " + std::to_string(i) + ".</p>";
        std::ofstream(bundle.file("privacy-policy.html")) << html;
    }
    void TearDown() override {
        if (root && root->presentedViewController()) root->dismissViewControllerAnimated(false);
        page = nullptr;
        ScreenTest::TearDown();
    }

    platform::Ref<ZOLKInfoViewController> page;
};

TEST_F(ZOLKInfoViewControllerTest, ThePageIsLaidOutOnceAtItsWidthAtEveryOpening) {
    struct Case {
        const char* name;
        InterfaceOrientation orientation;
        bool turnedRoot;  // a portrait window whose root view is turned a quarter
    };
    const Case cases[] = {
        {"a landscape window", InterfaceOrientation::LandscapeLeft, false},
        {"a portrait window", InterfaceOrientation::Portrait, false},
        {"a portrait window turned to landscape", InterfaceOrientation::LandscapeRight, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.turnedRoot) {
            showScreen(InterfaceOrientation::Portrait);
            root->view()->setTransform(platform::AffineTransform::makeRotation(M_PI / 2));
            root->view()->setFrame(window->bounds());
            window->layoutIfNeeded();
            root->rotateToInterfaceOrientation(c.orientation);
        } else {
            showScreen(c.orientation);
        }
        // The width the page shows at: the window's, turned as its root view is.
        const double shownWidth = root->view()->bounds().width();
        if (c.turnedRoot) {
            ASSERT_EQ(shownWidth, window->bounds().height());
        }
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE("opening " + std::to_string(opening + 1));
            page = platform::make<ZOLKInfoViewController>();
            root->presentViewController(page.get(), true);
            play(platform::ViewController::kModalTransitionDuration + 0.02);
            window->layoutIfNeeded();
            platform::WebView* web = page->theWebView();
            ASSERT_NE(web, nullptr);
            if (!web->document()) {
                EXPECT_TRUE(web->isLayingOut());
                EXPECT_FALSE(web->loadingIndicator()->isHidden());
            }
            ASSERT_TRUE(runMainUntil([&] { return !web->isLayingOut(); }));
            ASSERT_NE(web->document(), nullptr);
            EXPECT_TRUE(web->loadingIndicator()->isHidden());
            EXPECT_EQ(web->bounds().width(), shownWidth);
            EXPECT_EQ(web->contentSize().width, shownWidth) << "laid out at the width it shows";
            EXPECT_EQ(web->pageLayoutCount(), 1u);
            root->dismissViewControllerAnimated(false);
            page = nullptr;
        }
        window->setHidden(true);
    }
}

TEST_F(ZOLKInfoViewControllerTest, APageWhoseLayoutCouldNotRunIsAskedAgainWhileItIsOpen) {
    showScreen(InterfaceOrientation::LandscapeLeft);
    gEndLayouts = true;
    platform::HTMLDocument::setChildHook(endedFromOutsideWhileAsked);
    gRetryClockAhead = 0;
    platform::setChildRetryClock(retryClock);
    struct Unhook {
        ~Unhook() {
            gEndLayouts = false;
            platform::HTMLDocument::setChildHook(nullptr);
            platform::setChildRetryClock(nullptr);
            platform::forgetChildRetries();
        }
    } unhook;
    page = platform::make<ZOLKInfoViewController>();
    root->presentViewController(page.get(), true);
    play(platform::ViewController::kModalTransitionDuration + 0.02);
    window->layoutIfNeeded();
    platform::WebView* web = page->theWebView();
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return !web->isLayingOut(); }));
    EXPECT_EQ(web->document(), nullptr) << "its layout's helper was ended before it read the page";
    const std::size_t failed = web->pageLayoutCount();
    // Helpers run again, and the layout's wait before it is asked again is
    // over: the open page is laid out and shown without a touch, at its
    // width.
    gEndLayouts = false;
    gRetryClockAhead +=
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(platform::kChildFirstRetryWait).count();
    ASSERT_TRUE(runMainUntil([&] { return web->document() != nullptr; }))
        << "the page was not asked again once a helper could run";
    EXPECT_GT(web->pageLayoutCount(), failed);
    EXPECT_EQ(web->contentSize().width, root->view()->bounds().width());
    EXPECT_TRUE(web->loadingIndicator()->isHidden());
}

}  // namespace zolk_info_view_controller_test_cpp
