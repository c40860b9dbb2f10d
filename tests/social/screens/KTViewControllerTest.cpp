/*
 * Checks how a KTViewController arranges its bar and canvas, and whom its Done and Cancel buttons
 * notify, when it is presented through presentModallyFromViewController, presented plainly, or
 * pushed on a navigation controller. Tests put a Screen on a Stage and press buttons by calling
 * trigger() directly, then inspect the controller's state. Recorder keeps the delegate's calls,
 * while app events go to a separate log that the first test also lets its completion handler write
 * to, so that the order of the two can be compared.
 */
#include "social/ui/KTViewController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/ui/Application.h"
#include "platform/widgets/NavigationController.h"

namespace kt_view_controller_test_cpp {

using platform::BarButtonItem;
using platform::Rect;
using screens_test::Stage;

namespace {

struct Recorder : KTViewControllerDelegate {
    std::vector<std::string> calls;
    void kithViewControllerDoneWasPressed(KTViewController*) override { calls.push_back("done"); }
    void kithViewControllerCancelWasPressed(KTViewController*) override { calls.push_back("cancel"); }
};

class Screen : public KTViewController {
public:
    std::vector<std::string>* log = nullptr;
    // Replaces the base class's logging and does not call it, so a test sees just whether the
    // press counted as cancelled.
    void logAppEvents(bool cancelled) override {
        if (log) log->push_back(cancelled ? "events cancelled" : "events completed");
    }
};

platform::Ref<Screen> screen(std::vector<std::string>* log = nullptr) {
    auto s = platform::make<Screen>([](Screen& c) { return c.init(); });
    s->log = log;
    return s;
}

TEST(KTViewControllerTest, PresentedModallyItHasABarAndDismissesItselfOnEitherButton) {
    // Everything is built anew for each button, because one press dismisses the controller and
    // uses up its handler.
    for (bool done : {true, false}) {
        Stage stage;
        Recorder delegate;
        std::vector<std::string> log;
        auto c = screen(&log);
        c->setDelegate(&delegate);
        c->setTitle("Friends");
        int handled = 0;
        // The lambda holds the test's locals by reference, so it must run before they go out of
        // scope; the checks below expect it to have run by the time trigger() returns.
        c->presentModallyFromViewController(stage.root.get(), false, [&](KTViewController* sender, bool finished) {
            EXPECT_EQ(sender, c.get());
            log.push_back(finished ? "handler finished" : "handler cancelled");
            ++handled;
        });
        EXPECT_TRUE(c->autoDismiss());
        ASSERT_NE(c->navigationBar(), nullptr);
        EXPECT_EQ(c->navigationBar()->item().title, "Friends");
        EXPECT_EQ(c->navigationBar()->frame(), (Rect{{0, 0}, {768, 44}}));
        // The canvas takes what the 44-point bar leaves: it starts at y = 44 and is 980 high.
        EXPECT_EQ(c->canvasView()->frame(), (Rect{{0, 44}, {768, 1024 - 44}}));
        EXPECT_EQ(c->navigationBar()->item().leftItem.get(), c->cancelButton());
        EXPECT_EQ(c->navigationBar()->item().rightItem.get(), c->doneButton());

        (done ? c->doneButton() : c->cancelButton())->trigger();
        EXPECT_EQ(stage.root->presentedViewController(), nullptr);
        EXPECT_EQ(delegate.calls, std::vector<std::string>{done ? "done" : "cancel"});
        // One log for both sources fixes their order: the app events are logged first, then the
        // handler is called.
        EXPECT_EQ(log, (std::vector<std::string>{done ? "events completed" : "events cancelled",
                                                 done ? "handler finished" : "handler cancelled"}));
        EXPECT_FALSE(c->handler()) << "the handler runs once";
    }
}

TEST(KTViewControllerTest, PresentedOtherwiseOnlyTheDelegateHears) {
    Stage stage;
    Recorder delegate;
    std::vector<std::string> log;
    auto c = screen(&log);
    c->setDelegate(&delegate);
    stage.root->presentViewController(c.get(), false);
    EXPECT_FALSE(c->autoDismiss());
    // Both buttons can be pressed on the same controller here, since the first press leaves it on
    // screen.
    c->doneButton()->trigger();
    c->cancelButton()->trigger();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"done", "cancel"}));
    // An empty log means that logAppEvents was not reached, so plain presentation skips the event
    // logging as well as the dismissal.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(stage.root->presentedViewController(), c.get()) << "it does not dismiss itself";
}

TEST(KTViewControllerTest, PushedOnANavigationControllerDoneIsTheRightItem) {
    Stage stage;
    Recorder delegate;
    std::vector<std::string> log;
    auto nav = platform::make<platform::NavigationController>();
    auto c = screen(&log);
    c->setDelegate(&delegate);
    nav->pushViewController(c.get(), {.title = "Places"});
    stage.root->presentViewController(nav.get(), false);
    c->view();  // loads, which brings the bar up to date
    EXPECT_EQ(c->navigationBar(), nullptr);
    // The controller has no bar of its own here, so its Done button has to appear in the
    // navigation controller's bar.
    EXPECT_EQ(nav->navigationBar()->item().rightItem.get(), c->doneButton());
    EXPECT_EQ(nav->navigationBar()->item().leftItem.get(), nullptr) << "the back button serves as Cancel";
    EXPECT_EQ(nav->navigationBar()->item().title, "Places");
    // Removing the button must reach the navigation controller's bar at once, with no layout or
    // reload in between.
    c->setDoneButton(nullptr);
    EXPECT_EQ(nav->navigationBar()->item().rightItem.get(), nullptr);
    EXPECT_TRUE(log.empty());
}

TEST(KTViewControllerTest, WithoutButtonsTheBarGoesAndTheCanvasTakesEverything) {
    Stage stage;
    auto c = screen();
    c->presentModallyFromViewController(stage.root.get(), false, nullptr);
    ASSERT_NE(c->navigationBar(), nullptr);
    // The buttons go one at a time: the bar must survive the loss of the first and disappear with
    // the second.
    c->setDoneButton(nullptr);
    EXPECT_NE(c->navigationBar(), nullptr) << "Cancel still needs the bar";
    EXPECT_EQ(c->navigationBar()->item().rightItem.get(), nullptr);
    c->setCancelButton(nullptr);
    EXPECT_EQ(c->navigationBar(), nullptr);
    EXPECT_EQ(c->canvasView()->frame(), c->contentBounds());
    // The line above would also hold if both rectangles were wrong in the same way; the literal
    // numbers rule that out.
    EXPECT_EQ(c->canvasView()->frame(), (Rect{{0, 0}, {768, 1024}}));
}

TEST(KTViewControllerTest, TheSameButtonAgainDoesNotRebuildTheBarAndAnEmptyTitleShowsNone) {
    Stage stage;
    auto c = screen();
    c->presentModallyFromViewController(stage.root.get(), false, nullptr);
    c->setTitle("");
    EXPECT_EQ(c->navigationBar()->item().title, "");
    // Kept for its identity: the same pointer afterwards shows that the bar left its button alone,
    // a different one that it made a new button.
    platform::Button* before = c->navigationBar()->rightButton();
    c->setDoneButton(c->doneButton());
    EXPECT_EQ(c->navigationBar()->rightButton(), before);
    c->setDoneButton(BarButtonItem::item("Pick", BarButtonItem::Style::Done, nullptr));
    EXPECT_NE(c->navigationBar()->rightButton(), before);
    EXPECT_EQ(c->navigationBar()->rightButton()->title(platform::ControlState::Normal), "Pick");
}

TEST(KTViewControllerTest, TheContentStartsBelowAVisibleStatusBar) {
    struct Case {
        platform::InterfaceOrientation orientation;
        double expectedTop;
    };
    // The status bar frame is in portrait terms: in landscape its width is
    // its thickness.
    for (const Case& k : {Case{platform::InterfaceOrientation::Portrait, 20},
                          Case{platform::InterfaceOrientation::LandscapeLeft, 24}}) {
        Stage stage;
        platform::Application::sharedApplication()->setStatusBarHidden(false);
        // Width and height differ so that the result tells which one was used: portrait must take
        // the height, 20, and landscape the width, 24.
        platform::Application::sharedApplication()->setStatusBarFrame({{0, 0}, {24, 20}});
        auto c = screen();
        EXPECT_EQ(c->edgesForExtendedLayout(), KTViewController::RectEdgeNone);
        // The view keeps this frame in both cases, so just the status bar changes the result: the
        // content is 768 - 20 = 748 high in portrait and 768 - 24 = 744 in landscape.
        c->view()->setFrame({{0, 0}, {1024, 768}});
        c->rotateToInterfaceOrientation(k.orientation);
        EXPECT_EQ(c->contentBounds().minY(), k.expectedTop);
        EXPECT_EQ(c->contentBounds().height(), 768 - k.expectedTop);
    }
    Stage stage;  // the status bar hidden, as the game keeps it
    auto c = screen();
    // With the status bar hidden the layout extends under all edges, and the content bounds are
    // the view's whole bounds.
    EXPECT_EQ(c->edgesForExtendedLayout(), KTViewController::RectEdgeAll);
    EXPECT_EQ(c->contentBounds(), c->view()->bounds());
}

}  // namespace

}  // namespace kt_view_controller_test_cpp
