/*
 * Checks which callbacks a view controller gets, and in what order, as its view loads, appears, is
 * covered by a presented one, turns or goes away. Recorder controllers write their callbacks into
 * one shared journal, and the tests compare it with the whole expected sequence, clearing it
 * between steps. Appearance follows the view's place in a shown window, so installing a root,
 * showing or hiding the window and moving a view by hand lead to the same calls. Slides run on the
 * main display's clock, which the tests step themselves. The rotation tests use a second kind of
 * controller that logs orientations as numbers.
 */
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"
#include "support/platform/UITestSupport.h"

namespace view_controller_test_cpp {

using namespace platform;
using ui_test::makeView;
using ui_test::makeWindow;

namespace {

using Journal = std::vector<std::string>;

// Writes every callback as "name:event" into a shared journal.
struct Recorder : ViewController {
    Recorder(Journal* j, std::string n) : journal(j), name(std::move(n)) {}
    // Borrowed. Controllers share one journal so that the order between them shows, and it has to
    // outlive their last callback.
    Journal* journal;
    std::string name;
    void note(const std::string& what) { journal->push_back(name + ":" + what); }
    void loadView() override {
        note("loadView");
        // The base class makes the view. The note is written first, so the journal shows the call
        // even if making the view fails.
        ViewController::loadView();
    }
    void viewDidLoad() override { note("viewDidLoad"); }
    void viewWillAppear(bool) override { note("willAppear"); }
    void viewDidAppear(bool) override { note("didAppear"); }
    void viewWillDisappear(bool) override { note("willDisappear"); }
    void viewDidDisappear(bool) override { note("didDisappear"); }
    void didReceiveMemoryWarning() override { note("memoryWarning"); }
};

Ref<Recorder> recorder(Journal& j, const std::string& name) { return make<Recorder>(&j, name); }

// Gives each test an application of its own and an empty journal.
class ViewControllerTest : public ::testing::Test {
protected:
    ui_test::FreshApplication app;
    Journal journal;
};

}  // namespace

TEST_F(ViewControllerTest, ViewLoadsOnceOnFirstUse) {
    auto c = recorder(journal, "c");
    // Asking whether the view is loaded must not load it; the first `view()` call does that, and
    // the second returns the same view without a further callback.
    EXPECT_FALSE(c->isViewLoaded());
    View* v = c->view();
    EXPECT_EQ(c->view(), v);
    EXPECT_TRUE(c->isViewLoaded());
    EXPECT_EQ(journal, (Journal{"c:loadView", "c:viewDidLoad"}));
    // A view made by the default `loadView` covers the main screen.
    EXPECT_EQ(v->frame(), Screen::mainScreen()->bounds());
    EXPECT_EQ(v->viewController(), c.get());
}

TEST_F(ViewControllerTest, RootOnHiddenWindowAppearsWhenTheWindowIsShown) {
    auto window = makeWindow();
    auto root = recorder(journal, "root");
    EXPECT_TRUE(window->isHidden());
    window->setRootViewController(root);
    // Installing a root loads its view and puts it into the window at the window's size, but as
    // long as the window is hidden no appearance callback comes.
    EXPECT_EQ(journal, (Journal{"root:loadView", "root:viewDidLoad"}));
    EXPECT_EQ(root->view()->superview(), window.get());
    EXPECT_EQ(root->view()->frame(), window->bounds());

    window->makeKeyAndVisible();
    EXPECT_EQ(journal, (Journal{"root:loadView", "root:viewDidLoad", "root:willAppear", "root:didAppear"}));
    EXPECT_EQ(root->appearanceState(), ViewController::AppearanceState::Appeared);
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(Application::sharedApplication()->keyWindow(), window.get());

    window->makeKeyAndVisible();  // already shown: nothing new
    EXPECT_EQ(journal.size(), 4u);
}

TEST_F(ViewControllerTest, RootOnShownWindowAppearsAtOnceAndReplacesTheOldOne) {
    auto window = makeWindow();
    window->makeKeyAndVisible();
    auto first = recorder(journal, "first");
    window->setRootViewController(first);
    EXPECT_EQ(journal, (Journal{"first:loadView", "first:viewDidLoad", "first:willAppear", "first:didAppear"}));

    journal.clear();
    auto second = recorder(journal, "second");
    window->setRootViewController(second);
    // The old root has fully disappeared before the new one's view is even loaded, so the two are
    // never reported as shown together.
    EXPECT_EQ(journal, (Journal{"first:willDisappear", "first:didDisappear", "second:loadView", "second:viewDidLoad",
                                "second:willAppear", "second:didAppear"}));
    EXPECT_EQ(first->view()->superview(), nullptr);
    // The old root's view was taken out, not just covered.
    EXPECT_EQ(window->subviews().size(), 1u);

    journal.clear();
    // Hiding the window counts as disappearing, although the view stays in it.
    window->setHidden(true);
    EXPECT_EQ(journal, (Journal{"second:willDisappear", "second:didDisappear"}));
}

TEST_F(ViewControllerTest, ControllerWhoseViewIsAddedByHandAppearsWithTheTree) {
    // The engine's director is such a controller: its view is placed inside
    // the root controller's view before the root is installed.
    auto window = makeWindow();
    auto root = recorder(journal, "root");
    auto inner = recorder(journal, "inner");
    // Calling `view()` loads both controllers here, so the load callbacks fall before the clear
    // and the journal below holds appearances alone.
    root->view()->addSubview(inner->view());
    journal.clear();

    window->setRootViewController(root);
    EXPECT_TRUE(journal.empty());
    window->makeKeyAndVisible();
    // The whole tree is told that it will appear before any of it is told that it did, with the
    // outer controller ahead of the inner one in both rounds.
    EXPECT_EQ(journal, (Journal{"root:willAppear", "inner:willAppear", "root:didAppear", "inner:didAppear"}));

    journal.clear();
    // Taking a view out of a shown window makes its controller disappear, while the root around it
    // hears nothing.
    inner->view()->removeFromSuperview();
    EXPECT_EQ(journal, (Journal{"inner:willDisappear", "inner:didDisappear"}));
    journal.clear();
    root->view()->addSubview(inner->view());
    EXPECT_EQ(journal, (Journal{"inner:willAppear", "inner:didAppear"}));
    journal.clear();
    root->view()->addSubview(inner->view());  // a reorder inside a shown window is no appearance
    EXPECT_TRUE(journal.empty());
}

TEST_F(ViewControllerTest, AppearanceStatesAreReportedOnce) {
    auto c = recorder(journal, "c");
    // Calls are not counted but compared with the current state: the second begin finds the
    // controller already appearing, and the second end finds it already appeared, so neither is
    // reported.
    c->beginAppearanceTransition(true, false);
    c->beginAppearanceTransition(true, false);
    c->endAppearanceTransition();
    c->endAppearanceTransition();
    EXPECT_EQ(journal, (Journal{"c:willAppear", "c:didAppear"}));
}

TEST_F(ViewControllerTest, PresentedControllerCoversTheWindowUntilDismissed) {
    auto window = makeWindow();
    auto root = recorder(journal, "root");
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto sheet = recorder(journal, "sheet");
    journal.clear();

    bool presented = false;
    // Without animation the completion runs before the call returns, so the flag can be checked on
    // the next line.
    root->presentViewController(sheet, false, [&] { presented = true; });
    EXPECT_TRUE(presented);
    EXPECT_EQ(root->presentedViewController(), sheet.get());
    EXPECT_EQ(sheet->presentingViewController(), root.get());
    EXPECT_EQ(window->subviews().back().get(), sheet->view());  // on top
    EXPECT_EQ(sheet->view()->frame(), window->bounds());
    // The covered root gets no disappearance callback.
    EXPECT_EQ(journal, (Journal{"sheet:loadView", "sheet:viewDidLoad", "sheet:willAppear", "sheet:didAppear"}));
    // A controller presents one other at a time. While `sheet` is up, a second request throws
    // instead of replacing it or waiting.
    EXPECT_THROW(root->presentViewController(recorder(journal, "x"), false), Exception);

    journal.clear();
    bool dismissed = false;
    sheet->dismissViewControllerAnimated(false, [&] { dismissed = true; });  // asked of the presented one
    EXPECT_TRUE(dismissed);
    // Again the sheet alone is told: the root never disappeared and so does not appear anew.
    EXPECT_EQ(journal, (Journal{"sheet:willDisappear", "sheet:didDisappear"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    EXPECT_EQ(sheet->view()->superview(), nullptr);

    bool again = false;
    // With nothing presented the request is dropped together with its completion, so a caller
    // cannot count on being called back.
    root->dismissViewControllerAnimated(false, [&] { again = true; });  // nothing to dismiss
    EXPECT_FALSE(again);
}

TEST_F(ViewControllerTest, AnimatedPresentationSlidesUpAndDismissalSlidesDown) {
    auto window = makeWindow();
    auto root = recorder(journal, "root");
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto sheet = recorder(journal, "sheet");
    const double t = Display::main().now();
    const double d = ViewController::kModalTransitionDuration;
    const Rect full = window->bounds();

    std::vector<std::string> order;
    root->presentViewController(sheet, true, [&] { order.push_back("presented"); });
    EXPECT_TRUE(order.empty()) << "the completion waits for the slide";
    EXPECT_EQ(root->presentedViewController(), sheet.get());
    // The slide starts one full window height down, just below the lower edge.
    EXPECT_EQ(sheet->view()->frame(), full.offsetBy(0, full.height()));
    // Links and appearance state change at once; of the things checked here, the frame and the
    // completion are what wait for the slide.
    EXPECT_EQ(sheet->appearanceState(), ViewController::AppearanceState::Appeared);
    Display::main().stepTo(t + d / 2);
    // Ease out: three quarters of the way at half the time.
    EXPECT_NEAR(sheet->view()->frame().minY(), full.height() / 4, 1e-9);
    // The last step lands exactly on the window's bounds, so the frame can be compared without a
    // tolerance.
    Display::main().stepTo(t + d);
    EXPECT_EQ(sheet->view()->frame(), full);
    EXPECT_EQ(order, (std::vector<std::string>{"presented"}));

    root->dismissViewControllerAnimated(true, [&] { order.push_back("dismissed"); });
    // The link is cut at the start of the dismissal, but the view stays in the window until it has
    // slid out. During that time the root already counts as presenting nothing.
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->view()->superview(), window.get()) << "still sliding out";
    Display::main().stepTo(t + d * 1.5);
    // Ease out on the way down as well: at half the time it has covered three quarters of the
    // height.
    EXPECT_NEAR(sheet->view()->frame().minY(), full.height() * 3 / 4, 1e-9);
    EXPECT_EQ(order.size(), 1u);
    Display::main().stepTo(t + d * 2);
    EXPECT_EQ(sheet->view()->superview(), nullptr);
    EXPECT_EQ(sheet->appearanceState(), ViewController::AppearanceState::Disappeared);
    EXPECT_EQ(order, (std::vector<std::string>{"presented", "dismissed"}));

    // Presented again while it slides out: it stays.
    root->presentViewController(sheet, false);
    // Starts a slide out at t + 2d that would end at t + 3d and take the view from the window.
    // Presenting the same controller again has to call that removal off.
    root->dismissViewControllerAnimated(true);
    root->presentViewController(sheet, false);
    // Well past t + 3d, so a removal still pending would have happened by now.
    Display::main().stepTo(t + d * 4);
    EXPECT_EQ(sheet->view()->superview(), window.get());
    window->setHidden(true);
}

TEST_F(ViewControllerTest, APresentedViewStandsAsTheTurnedRootViewDoes) {
    // A landscape interface in a portrait window: the root view is turned a
    // quarter turn, and so is what it presents, sliding in from the bottom
    // of the turned screen.
    auto window = makeWindow({{0, 0}, {768, 1024}});
    auto root = recorder(journal, "root");
    window->setRootViewController(root);
    // The transform comes before the frame, so that the window's 768 by 1024 frame turns into
    // bounds of 1024 by 768 for the root view.
    root->view()->setTransform(AffineTransform::makeRotation(-M_PI / 2));
    root->view()->setFrame(window->bounds());
    window->makeKeyAndVisible();
    auto sheet = recorder(journal, "sheet");
    const double t = Display::main().now();
    root->presentViewController(sheet, true);
    // The sheet takes over the root view's turn and its landscape bounds, not the window's
    // portrait ones. A tolerance is needed because the sine and cosine of a quarter turn are not
    // exact in floating point.
    EXPECT_NEAR(sheet->view()->bounds().width(), 1024, 1e-9);
    EXPECT_NEAR(sheet->view()->bounds().height(), 768, 1e-9);
    // Turned by -90 degrees the view's downward axis is the window's +x.
    EXPECT_NEAR(sheet->view()->frame().minX(), 768, 1e-9);
    Display::main().stepTo(t + ViewController::kModalTransitionDuration);
    EXPECT_NEAR(sheet->view()->frame().minX(), 0, 1e-9);
    // In the window the sheet's frame is as high as its bounds are wide.
    EXPECT_NEAR(sheet->view()->frame().height(), 1024, 1e-9);
    root->dismissViewControllerAnimated(false);
    window->setHidden(true);
}

TEST_F(ViewControllerTest, DismissTakesAwayTheWholeStackAbove) {
    auto window = makeWindow();
    auto root = recorder(journal, "root");
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto a = recorder(journal, "a");
    auto b = recorder(journal, "b");
    root->presentViewController(a, false);
    a->presentViewController(b, false);
    journal.clear();
    // Asked of the lowest controller, which itself presents `a` alone; `b` has to go too, as it
    // stands on `a`.
    root->dismissViewControllerAnimated(false);
    // Taken down from the top: `b` is completely gone before `a` begins to disappear.
    EXPECT_EQ(journal, (Journal{"b:willDisappear", "b:didDisappear", "a:willDisappear", "a:didDisappear"}));
    // What is left is the root's own view.
    EXPECT_EQ(window->subviews().size(), 1u);
}

TEST_F(ViewControllerTest, PresentingFromOutsideAWindowIsRefused) {
    auto loose = recorder(journal, "loose");
    auto sheet = recorder(journal, "sheet");
    LogCapture capture;
    bool called = false;
    // The presenting controller's view is in no window, so there is nowhere to put the sheet. This
    // is refused with a log line and not with an exception: no link is made and the completion is
    // not called.
    loose->presentViewController(sheet, false, [&] { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(loose->presentedViewController(), nullptr);
    EXPECT_TRUE(capture.contains("not in the window hierarchy"));
}

TEST_F(ViewControllerTest, SettingAViewMovesItBetweenControllers) {
    auto a = recorder(journal, "a");
    auto b = recorder(journal, "b");
    auto v = makeView({});
    a->setView(v);
    // A view belongs to one controller at a time. Giving it to `b` takes it from `a`, which then
    // counts as not loaded, so the two never claim the same view.
    b->setView(v);
    EXPECT_EQ(v->viewController(), b.get());
    EXPECT_FALSE(a->isViewLoaded());
    // Setting null gives the view up and clears its link back to the controller.
    b->setView(nullptr);
    EXPECT_EQ(v->viewController(), nullptr);
    {
        // Destroyed at the end of this block while `v` lives on, so it has to clear the view's
        // link back to it; otherwise that would point to freed memory.
        auto c = recorder(journal, "c");
        c->setView(v);
    }
    EXPECT_EQ(v->viewController(), nullptr);  // a destroyed controller lets go
}

TEST_F(ViewControllerTest, RotationDefaultsFollowTheIdiom) {
    auto c = recorder(journal, "c");
    {
        ui_test::ProfileScope pad("ipad-retina");
        // The mask has bit 1 << n for orientation n, with portrait 1, upside down 2 and the
        // landscapes 3 and 4: 2 + 4 + 8 + 16 = 30. It is worked out from the device profile in
        // force at the call, which is why one controller gives two answers in this test.
        EXPECT_EQ(c->supportedInterfaceOrientations(), 30u);
        EXPECT_TRUE(c->shouldAutorotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft));
        EXPECT_TRUE(c->shouldAutorotateToInterfaceOrientation(InterfaceOrientation::PortraitUpsideDown));
    }
    {
        ui_test::ProfileScope phone("iphone");
        // All but upside down: 30 - 4 = 26.
        EXPECT_EQ(c->supportedInterfaceOrientations(), 26u);
        EXPECT_TRUE(c->shouldAutorotateToInterfaceOrientation(InterfaceOrientation::Portrait));
        // The single question is stricter than the mask on a phone: it accepts portrait but not
        // this landscape, whose bit is set in 26.
        EXPECT_FALSE(c->shouldAutorotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft));
    }
    // The two landscape bits, 8 + 16.
    EXPECT_EQ(InterfaceOrientationMaskLandscape, 24u);
    EXPECT_TRUE(c->shouldAutorotate());
}

TEST_F(ViewControllerTest, MemoryWarningReachesTheDelegateThenShownRootsAndWhatTheyPresent) {
    // Writes to the same journal as the controllers, so its place in the order can be checked.
    struct Delegate : ApplicationDelegate {
        Journal* journal;
        void applicationDidReceiveMemoryWarning(Application*) override { journal->push_back("delegate"); }
    } delegate;
    delegate.journal = &journal;
    Application::sharedApplication()->setDelegate(&delegate);

    auto window = makeWindow();
    auto root = recorder(journal, "root");
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto sheet = recorder(journal, "sheet");
    root->presentViewController(sheet, false);
    auto hiddenWindow = makeWindow();
    auto unseen = recorder(journal, "unseen");
    // The root of a window that is not shown. Its view is loaded, yet the warning passes it by.
    hiddenWindow->setRootViewController(unseen);
    journal.clear();

    Application::sharedApplication()->sendMemoryWarning();
    EXPECT_EQ(journal, (Journal{"delegate", "root:memoryWarning", "sheet:memoryWarning"}));
}

namespace {

// Logs rotation callbacks with the orientation's number: 1 is portrait, 3 landscape right, 4
// landscape left. `log` starts out null and is used unchecked, so it must be set before the
// controller is turned.
struct Turning : platform::ViewController {
    std::vector<std::string>* log = nullptr;
    std::string name;
    void willRotateToInterfaceOrientation(platform::InterfaceOrientation o, double) override {
        log->push_back(name + " will " + std::to_string(static_cast<long>(o)));
    }
    void willAnimateRotationToInterfaceOrientation(platform::InterfaceOrientation o, double) override {
        // Logs the current orientation next to the target. They are equal, as in "4/4", because
        // the controller has already taken on the new value when this is called.
        log->push_back(name + " animate " + std::to_string(static_cast<long>(interfaceOrientation())) + "/" +
                       std::to_string(static_cast<long>(o)));
    }
    void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override {
        log->push_back(name + " did from " + std::to_string(static_cast<long>(from)));
    }
};

TEST(ViewControllerRotationTest, RotationReachesPresentedControllersInOrder) {
    // Declared before window and controllers, so it outlives them; these tests do not use the
    // fixture.
    ui_test::FreshApplication app;
    std::vector<std::string> log;
    auto window = ui_test::makeWindow();
    auto root = platform::make<Turning>();
    root->log = &log;
    root->name = "root";
    auto modal = platform::make<Turning>();
    modal->log = &log;
    modal->name = "modal";
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    root->presentViewController(modal, false);
    root->rotateToInterfaceOrientation(platform::InterfaceOrientation::LandscapeLeft, 0.3);
    // A stage reaches the root and what it presents before the next stage begins. All of them are
    // over when the call returns, with no display step in between, even though a duration of 0.3
    // was given.
    EXPECT_EQ(log, (std::vector<std::string>{"root will 4", "modal will 4", "root animate 4/4", "modal animate 4/4",
                                             "root did from 1", "modal did from 1"}));
    log.clear();
    root->rotateToInterfaceOrientation(platform::InterfaceOrientation::LandscapeLeft);  // no change: no calls
    EXPECT_TRUE(log.empty());
    // The presented controller took on the new orientation along with the root.
    EXPECT_EQ(modal->interfaceOrientation(), platform::InterfaceOrientation::LandscapeLeft);
    root->dismissViewControllerAnimated(false);
    window->setHidden(true);
}

TEST(ViewControllerRotationTest, AShownWindowsRootAnnouncesTheInterfaceTurn) {
    ui_test::FreshApplication app;
    std::vector<std::string> log;
    auto* center = platform::NotificationCenter::defaultCenter();
    // Kept so that the observers can be removed again: they write to `log`, which ends with this
    // test.
    std::vector<platform::ObserverToken> tokens;
    for (const char* name : {platform::kApplicationWillChangeStatusBarOrientationNotification,
                             platform::kApplicationDidChangeStatusBarOrientationNotification})
        tokens.push_back(center->addObserver(name, nullptr, nullptr, [&](platform::Notification* n) {
            const auto o = n->userInfo()[platform::kApplicationStatusBarOrientationUserInfoKey].integerValue();
            log.push_back(n->name() + " " + std::to_string(o));
        }));
    auto window = ui_test::makeWindow();
    auto root = platform::make<Turning>();
    root->log = &log;
    root->name = "root";
    window->setRootViewController(root);
    auto loose = platform::make<Turning>();  // the root of no window
    loose->log = &log;
    loose->name = "loose";
    // Turning a controller outside a shown window runs its own callbacks but posts no
    // notification, as the interface on screen has not turned.
    loose->rotateToInterfaceOrientation(platform::InterfaceOrientation::LandscapeRight);
    root->rotateToInterfaceOrientation(platform::InterfaceOrientation::LandscapeRight);  // not shown yet
    EXPECT_EQ(log, (std::vector<std::string>{"loose will 3", "loose animate 3/3", "loose did from 1", "root will 3",
                                             "root animate 3/3", "root did from 1"}));
    log.clear();
    window->makeKeyAndVisible();
    root->rotateToInterfaceOrientation(platform::InterfaceOrientation::Portrait);
    root->rotateToInterfaceOrientation(platform::InterfaceOrientation::Portrait);  // no turn: nothing
    // The notifications enclose the controller's callbacks. The first carries the orientation to
    // come, 1, and the second the one left behind, 3.
    EXPECT_EQ(log, (std::vector<std::string>{"UIApplicationWillChangeStatusBarOrientationNotification 1", "root will 1",
                                             "root animate 1/1", "root did from 3",
                                             "UIApplicationDidChangeStatusBarOrientationNotification 3"}));
    // The center is shared, so observers left in it could be called after the log they write to is
    // gone.
    for (const auto& t : tokens) center->removeObserver(t);
    window->setHidden(true);
}

}  // namespace

}  // namespace view_controller_test_cpp
