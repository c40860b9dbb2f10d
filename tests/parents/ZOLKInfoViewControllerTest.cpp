// The information page laid out as it opens: its web view lays the privacy
// page out once, at the width the page is shown at, in a landscape window
// and in a portrait one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "GateTestSupport.h"
#include "parents/ZOLKInfoViewController.h"

namespace zolk_info_view_controller_test_cpp {

using platform::InterfaceOrientation;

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
    for (const InterfaceOrientation orientation :
         {InterfaceOrientation::LandscapeLeft, InterfaceOrientation::Portrait}) {
        SCOPED_TRACE(orientation == InterfaceOrientation::Portrait ? "portrait" : "landscape");
        showScreen(orientation);
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE("opening " + std::to_string(opening + 1));
            page = platform::make<ZOLKInfoViewController>();
            root->presentViewController(page.get(), true);
            play(platform::ViewController::kModalTransitionDuration + 0.02);
            window->layoutIfNeeded();
            platform::WebView* web = page->theWebView();
            ASSERT_NE(web, nullptr);
            ASSERT_NE(web->document(), nullptr);
            EXPECT_EQ(web->bounds().width(), window->bounds().width());
            EXPECT_EQ(web->contentSize().width, window->bounds().width()) << "laid out at the width it shows";
            EXPECT_EQ(web->pageLayoutCount(), 1u);
            root->dismissViewControllerAnimated(false);
            page = nullptr;
        }
        window->setHidden(true);
    }
}

}  // namespace zolk_info_view_controller_test_cpp
