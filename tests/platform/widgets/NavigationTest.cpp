#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/widgets/NavigationController.h"

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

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

TEST(NavigationTest, ABarWithTitleAndItems) {
    EXPECT_TRUE(panelMatches("widgets_navigation_bar", {320, 100}, [](View* root) {
        auto bar = makeView<NavigationBar>({{0, 0}, {320, NavigationBar::kHeight}});
        bar->setItem({.title = "Information",
                      .leftItem = BarButtonItem::systemItem(BarButtonItem::SystemItem::Cancel, {}),
                      .rightItem = BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, {})});
        root->addSubview(bar);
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
    EXPECT_EQ(log, (std::vector<std::string>{"first appeared", "first disappeared", "second appeared",
                                             "second disappeared", "first appeared"}));
    window->setHidden(true);
}

}  // namespace
