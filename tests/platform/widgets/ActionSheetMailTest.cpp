/*
 * Drives an action sheet with touches sent through a window and reads the reported button indices
 * back from a recording delegate, then checks how recipients, subject and body are turned into a
 * mailto: address. The sheet is shown in a key, visible window, so a touch takes the same path as
 * a finger's. The mail test needs no window: what was opened is read back from the shared
 * application.
 */
#include <gtest/gtest.h>

#include <vector>

#include "WidgetTestSupport.h"
#include "platform/widgets/ActionSheet.h"
#include "platform/widgets/Mail.h"

namespace action_sheet_mail_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

struct Picks : ActionSheetDelegate {
    std::vector<int> picked;
    void actionSheetClickedButtonAtIndex(ActionSheet*, int i) override { picked.push_back(i); }
};

TEST(ActionSheetTest, Picture) {
    EXPECT_TRUE(panelMatches("widgets_action_sheet", {320, 300}, [](View* root) {
        Ref<ActionSheet> sheet(ActionSheet::sheet("Share this", "Cancel", "Delete", {"Copy link", "Mail"}));
        sheet->showInView(root);
    }));
}

TEST(ActionSheetTest, ButtonsAndTheDimmedAreaReportTheirIndex) {
    FreshApp app;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    window->makeKeyAndVisible();
    Picks picks;
    auto show = [&] {
        Ref<ActionSheet> sheet(ActionSheet::sheet("", "Cancel", "Delete", {"Copy"}));
        sheet->setDelegate(&picks);
        sheet->showInView(window);
        return sheet;
    };
    Ref<ActionSheet> sheet = show();
    EXPECT_EQ(sheet->destructiveButtonIndex(), 1);
    Button* copy = sheet->buttonAtIndex(2);
    // Converting to a null view gives window coordinates, which is what beginTouch takes.
    const Point p = copy->convertPointToView(copy->bounds().center(), nullptr);
    window->beginTouch(1, p);
    window->endTouch(1, p);
    EXPECT_FALSE(sheet->isVisible());
    sheet = show();
    window->beginTouch(2, {300, 100});  // the dimmed area
    window->endTouch(2, {300, 100});
    // Cancel is 0, Delete 1 and Copy 2, so the tap on Copy records 2; the touch on the dimmed area
    // reports 0, the cancel button's index, rather than nothing.
    EXPECT_EQ(picks.picked, (std::vector<int>{2, 0}));
    EXPECT_FALSE(sheet->isVisible());
    window->setHidden(true);
}

TEST(MailTest, NoComposerAndMailtoAddressesAreEncoded) {
    FreshApp app;
    EXPECT_FALSE(Mail::canSendMail());
    // Subject and body cannot add fields or recipients of their own.
    EXPECT_EQ(Mail::mailtoAddress({"help@example.org"}, "Hi & bye?", "Line 1\nbcc=x@y.z"),
              "mailto:help@example.org?subject=Hi%20%26%20bye%3F&body=Line%201%0Abcc%3Dx%40y.z");
    // The @ of a recipient stays while ? and = are escaped, so the second entry remains one
    // recipient and cannot open a cc field. With subject and body both empty, no ? part follows.
    EXPECT_EQ(Mail::mailtoAddress({"a@b.c", "d?cc=e@f.g"}, "", ""), "mailto:a@b.c,d%3Fcc%3De@f.g");
    ASSERT_TRUE(Mail::openMailAddress({"help@example.org"}, "Hello", ""));
    EXPECT_EQ(Application::sharedApplication()->openedURLs().back(), "mailto:help@example.org?subject=Hello");
}

}  // namespace

}  // namespace action_sheet_mail_test_cpp
