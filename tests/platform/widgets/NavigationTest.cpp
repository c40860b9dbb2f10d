/*
 * Tests a container that keeps a stack of page controllers, shows the top one below a bar and
 * fills that bar from the item pushed with the page. Stub pages write their appear and disappear
 * callbacks into a log owned by the test, so the order of events can be compared as well as frames
 * and titles. Tests with a window make a fresh application first, install the container as root,
 * show the window, and hide it again before they end. The animated test steps the display clock
 * itself, which fixes the moments at which sliding views are measured.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/ui/DisplayLink.h"
#include "platform/widgets/NavigationController.h"
#include "support/platform/Autoreleased.h"

namespace navigation_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

// Both callbacks dereference `log` unchecked, so it must be set before the page can appear and
// must outlive the page's last callback.
struct Page : ViewController {
    std::vector<std::string>* log = nullptr;
    std::string name;
    void viewDidAppear(bool) override { log->push_back(name + " appeared"); }
    void viewDidDisappear(bool) override { log->push_back(name + " disappeared"); }
};

Ref<Page> page(const std::string& name, std::vector<std::string>* log) {
    auto p = make<Page>();
    p->name = name;
    p->log = log;
    return p;
}

TEST(NavigationTest, BarItemsAreMadeAutoreleased) {
    knot_test::expectAutoreleased(
        [] { return BarButtonItem::systemItem(BarButtonItem::SystemItem::FlexibleSpace, {}); });
    // The temporary view handle ends with the return statement; past that point the test holds no
    // reference to the view itself.
    knot_test::expectAutoreleased([] { return BarButtonItem::itemWithCustomView(makeView({{0, 0}, {10, 10}}).get()); });
}

TEST(NavigationTest, ABarWithTitleAndItems) {
    EXPECT_TRUE(panelMatches("widgets_navigation_bar", {320, 100}, [](View* root) {
        auto bar = makeView<NavigationBar>({{0, 0}, {320, NavigationBar::kHeight}});
        bar->setItem({.title = "Information",
                      .leftItem = BarButtonItem::systemItem(BarButtonItem::SystemItem::Cancel, {}),
                      .rightItem = BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, {})});
        root->addSubview(bar);
        // Starts at 50, under the first bar, so one panel covers both cases: a short title between
        // two buttons, and a long title beside a single right button.
        auto plain = makeView<NavigationBar>({{0, 50}, {320, NavigationBar::kHeight}});
        plain->setItem({.title = "A title far too long to fit between the buttons of the bar",
                        .rightItem = BarButtonItem::item("Share", BarButtonItem::Style::Plain, {})});
        root->addSubview(plain);
    }));
}

TEST(NavigationTest, PushPopAndBarItemsInAWindow) {
    FreshApp app;
    std::vector<std::string> log;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto nav = make<NavigationController>();
    int done = 0;
    // Pushed before the container is in a window. The log compared after showing it must hold
    // exactly one appearance, so an early or repeated callback would fail the test.
    nav->pushViewController(
        page("first", &log),
        {.title = "First", .rightItem = BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, [&] { ++done; })});
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    EXPECT_EQ(log, (std::vector<std::string>{"first appeared"}));
    ViewController* first = nav->topViewController();
    EXPECT_EQ(first->view()->frame(), (Rect{{0, 44}, {768, 1024 - 44}}));
    EXPECT_EQ(nav->navigationBar()->frame(), (Rect{{0, 0}, {768, 44}}));

    Button* doneButton = nav->navigationBar()->rightButton();
    ASSERT_NE(doneButton, nullptr);
    // With a null target the point comes out in window coordinates, as the window's touch calls
    // need.
    const Point p = doneButton->convertPointToView(doneButton->bounds().center(), nullptr);
    window->beginTouch(1, p);
    window->endTouch(1, p);
    EXPECT_EQ(done, 1);

    nav->pushViewController(page("second", &log), {.title = "Second"});
    EXPECT_EQ(nav->navigationBar()->item().title, "Second");
    EXPECT_EQ(nav->navigationBar()->rightButton(), nullptr);
    Ref<ViewController> popped = nav->popViewController();
    EXPECT_EQ(nav->navigationBar()->item().title, "First");
    EXPECT_EQ(nav->popViewController(), nullptr);  // the last one stays
    // Without animation the old page disappears before the new one appears, in both directions.
    // The refused last pop adds no entry.
    EXPECT_EQ(log, (std::vector<std::string>{"first appeared", "first disappeared", "second appeared",
                                             "second disappeared", "first appeared"}));
    window->setHidden(true);
}

TEST(NavigationTest, HeldControllersKnowTheirContainerAndItsItems) {
    FreshApp app;
    std::vector<std::string> log;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    // Held outside the inner scope so that the pages can still be asked for their parent once the
    // container is gone.
    Ref<Page> first = page("first", &log), second = page("second", &log);
    {
        auto nav = make<NavigationController>();
        nav->pushViewController(first, {.title = "First"});
        nav->pushViewController(second, {.title = "Second"});
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        EXPECT_EQ(NavigationController::of(first.get()), nav.get());
        // The lookup finds an enclosing container, so the container itself yields null.
        EXPECT_EQ(NavigationController::of(nav.get()), nullptr);

        // Only the top item shows in the bar.
        nav->setNavigationItemOf(
            second.get(),
            {.title = "Second", .rightItem = BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, {})});
        EXPECT_NE(nav->navigationBar()->rightButton(), nullptr);
        // The item of a covered page is stored without touching the bar; its new title shows up
        // after the pop below.
        nav->setNavigationItemOf(first.get(), {.title = "First again"});
        EXPECT_EQ(nav->navigationBar()->item().title, "Second");
        ASSERT_NE(nav->navigationItemOf(first.get()), nullptr);
        EXPECT_EQ(nav->navigationItemOf(first.get())->title, "First again");

        Ref<ViewController> popped = nav->popViewController();
        EXPECT_EQ(popped->parentViewController(), nullptr);
        EXPECT_EQ(nav->navigationItemOf(second.get()), nullptr);
        EXPECT_EQ(nav->navigationBar()->item().title, "First again");
        window->setHidden(true);
        // Drops the window's hold on the container, so the closing brace can release it while the
        // first page is still on its stack.
        window->setRootViewController(nullptr);
    }
    EXPECT_EQ(first->parentViewController(), nullptr) << "a container that goes lets its controllers go";
}

TEST(NavigationTest, AnimatedPushAndPopSlideTheViews) {
    FreshApp app;
    std::vector<std::string> log;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto nav = make<NavigationController>();
    nav->pushViewController(page("first", &log), {.title = "First"});
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    View* first = nav->topViewController()->view();
    const Rect content{{0, 44}, {768, 1024 - 44}};
    // Later clock targets count from this base: the push runs from t to t + d, the pop from t + d
    // to t + 2d.
    const double t = Display::main().now();
    const double d = NavigationController::kTransitionDuration;

    auto secondPage = page("second", &log);  // held: its view is looked at after the pop
    nav->pushViewController(secondPage, {.title = "Second"}, true);
    View* second = secondPage->view();
    EXPECT_EQ(nav->navigationBar()->item().title, "Second");
    // The bar changes at once, but the incoming view starts one full width to the right, at x =
    // 768.
    EXPECT_EQ(second->frame(), content.offsetBy(768, 0));
    Display::main().stepTo(t + d / 2);
    window->layoutIfNeeded();  // layout leaves sliding views alone
    EXPECT_NEAR(second->frame().minX(), 384, 1e-9);
    EXPECT_NEAR(first->frame().minX(), -384, 1e-9);
    // The outgoing view has to stay in the hierarchy while it slides; it is removed at the end of
    // the transition.
    EXPECT_EQ(first->superview(), nav->view());
    Display::main().stepTo(t + d);
    EXPECT_EQ(second->frame(), content);
    EXPECT_EQ(first->superview(), nullptr);
    // Animated, the new page's appearance is logged before the old page's disappearance, the
    // reverse of the unanimated order.
    EXPECT_EQ(log, (std::vector<std::string>{"first appeared", "second appeared", "first disappeared"}));

    log.clear();
    nav->popViewController(true);
    EXPECT_EQ(first->frame(), content.offsetBy(-768, 0));
    // Halfway through the pop, which began at t + d: the first view has come from -768 to -384 and
    // the second has gone from 0 to 384.
    Display::main().stepTo(t + d * 1.5);
    EXPECT_NEAR(first->frame().minX(), -384, 1e-9);
    EXPECT_NEAR(second->frame().minX(), 384, 1e-9);
    Display::main().stepTo(t + d * 2);
    EXPECT_EQ(first->frame(), content);
    EXPECT_EQ(second->superview(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first appeared", "second disappeared"}));

    // Pushed and popped again before the slide ends: the first view stays.
    auto third = page("third", &log);
    nav->pushViewController(third, {.title = "Third"}, true);
    nav->popViewController(true);
    // Both calls were made at t + 2d, so two durations are enough even if the slides ran one after
    // the other.
    Display::main().stepTo(t + d * 4);
    EXPECT_EQ(first->superview(), nav->view());
    EXPECT_EQ(first->frame(), content);
    EXPECT_EQ(third->view()->superview(), nullptr);
    window->setHidden(true);
}

}  // namespace

}  // namespace navigation_test_cpp
