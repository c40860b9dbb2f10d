/*
 * Shows alerts over a view or a window and checks their picture, their size, the indices their
 * buttons report and their hold on the keyboard. Taps are sent through the window and land in a
 * recording delegate, which notes the click and the dismissal separately. The keyboard is one
 * shared object, so a test that shows a text field also has to see that the focus is given up
 * again.
 */
#include "platform/widgets/AlertView.h"

#include <gtest/gtest.h>

#include <vector>

#include "WidgetTestSupport.h"

namespace alert_view_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

// Each entry pairs the alert's tag with the button index, so a test sees which alert reported as
// well as which button. Clicks and dismissals are kept apart, so that one callback missing or sent
// twice shows up.
struct Clicks : AlertViewDelegate {
    std::vector<std::pair<int, int>> clicked;    // tag, index
    std::vector<std::pair<int, int>> dismissed;  // tag, index
    void alertViewClickedButtonAtIndex(AlertView* a, int i) override { clicked.push_back({a->tag(), i}); }
    void alertViewDidDismissWithButtonIndex(AlertView* a, int i) override { dismissed.push_back({a->tag(), i}); }
};

TEST(AlertViewTest, AnAlertWithATextField) {
    EXPECT_TRUE(panelMatches("widgets_alert", {320, 480}, [](View* root) {
        auto label = makeView<Label>({{20, 20}, {280, 40}});
        label->setText("Behind the alert");
        root->addSubview(label);
        Ref<AlertView> alert(
            AlertView::alert("Parents only", "Type the year you were born to go on.", "Cancel", {"OK"}));
        // The style comes first because it is what gives the alert a text field: an alert left in
        // its default style returns null from textField(), as the button test below checks.
        alert->setStyle(AlertView::Style::PlainTextInput);
        alert->textField()->setKeyboardType(TextField::KeyboardType::NumberPad);
        alert->textField()->setPlaceholder("Year");
        alert->show(root);
    }));
    // The alert was never dismissed here, so the focus on the shared keyboard is cleared by hand
    // before another test runs.
    Keyboard::shared().focus(nullptr);
}

// Shown over a screen before it has its final size, the alert follows the
// screen's size at the next layout pass, and again when the screen turns:
// it covers it whole, with the box in the middle.
TEST(AlertViewTest, AnAlertFollowsTheSizeOfTheViewItCovers) {
    FreshApp app;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto screen = makeView({{0, 0}, {768, 1024}});
    window->addSubview(screen);
    window->makeKeyAndVisible();
    Ref<AlertView> alert(AlertView::alert("Love", "Please rate us", "No, thanks", {"Rate now", "Ask me later"}));
    alert->show(screen);
    for (const Size size : {Size{1024, 768}, Size{768, 1024}}) {
        // Only the screen is resized; the alert is not touched, so its new frame has to come from
        // the layout pass. Going to 1024 x 768 and back to 768 x 1024 shows that it follows more
        // than once.
        screen->setFrame({{0, 0}, size});
        window->layoutIfNeeded();
        EXPECT_EQ(alert->frame(), (Rect{{0, 0}, size}));
        // The box has no accessor of its own, so it is reached as the parent of one of its
        // buttons.
        const View* box = alert->buttonAtIndex(0)->superview();
        EXPECT_NEAR(box->frame().midX(), size.width / 2, 1e-9);
        // The vertical middle may be off by up to a point, while the horizontal one must be exact
        // but for floating-point error.
        EXPECT_NEAR(box->frame().midY(), size.height / 2, 1);
    }
    alert->dismissWithClickedButtonIndex(0);
    window->setHidden(true);
}

TEST(AlertViewTest, ButtonsReportTheirIndexAndTheTag) {
    FreshApp app;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    window->makeKeyAndVisible();
    Clicks clicks;
    Ref<AlertView> alert(AlertView::alert("Title", "Message", "Cancel", {"One", "Two"}));
    alert->setTag(7);
    alert->setDelegate(&clicks);
    EXPECT_EQ(alert->numberOfButtons(), 3);
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_EQ(alert->buttonTitleAtIndex(2), "Two");
    EXPECT_EQ(alert->textField(), nullptr);
    alert->show(window);
    EXPECT_TRUE(alert->isVisible());
    // The screen behind takes no touches while the alert shows.
    EXPECT_EQ(window->hitTest({5, 5}), alert.get());
    Button* two = alert->buttonAtIndex(2);
    const Point p = two->convertPointToView(two->bounds().center(), nullptr);
    window->beginTouch(1, p);
    window->endTouch(1, p);
    // One tap gives one click and one dismissal, both with tag 7 and index 2, the last of Cancel
    // 0, One 1 and Two 2.
    EXPECT_EQ(clicks.clicked, (std::vector<std::pair<int, int>>{{7, 2}}));
    EXPECT_EQ(clicks.dismissed, (std::vector<std::pair<int, int>>{{7, 2}}));
    EXPECT_FALSE(alert->isVisible());

    // A text field takes the keyboard while the alert shows; typed digits
    // reach it.
    Ref<AlertView> ask(AlertView::alert("Year", "", "", {"OK"}));
    ask->setStyle(AlertView::Style::SecureTextInput);
    ask->textField()->setKeyboardType(TextField::KeyboardType::NumberPad);
    ask->show(window);
    // Showing the alert is enough to focus its field; the test never calls focus() itself.
    EXPECT_EQ(Keyboard::shared().client(), ask->textField());
    Keyboard::shared().typeText("1984");
    EXPECT_EQ(ask->textField()->text(), "1984");
    EXPECT_TRUE(ask->textField()->isSecureTextEntry());
    ask->dismissWithClickedButtonIndex(0);
    // Dismissing must also put the keyboard away, or it would stay up with a client whose alert is
    // gone.
    EXPECT_FALSE(Keyboard::shared().isVisible());
    window->setHidden(true);
}

}  // namespace

}  // namespace alert_view_test_cpp
