#include "platform/widgets/ScrollView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"

namespace scroll_view_test_cpp {

using namespace platform;
using widget_test::makeView;

namespace {

// Records delegate calls; repeated didScroll calls count as one entry.
struct Recorder : ScrollViewDelegate {
    std::vector<std::string> calls;
    void add(const std::string& s) {
        if (s == "scroll" && !calls.empty() && calls.back() == "scroll") return;
        calls.push_back(s);
    }
    void scrollViewDidScroll(ScrollView*) override { add("scroll"); }
    void scrollViewWillBeginDragging(ScrollView*) override { add("willBeginDragging"); }
    void scrollViewDidEndDragging(ScrollView*, bool decelerate) override {
        add(decelerate ? "didEndDragging(decelerate)" : "didEndDragging");
    }
    void scrollViewWillBeginDecelerating(ScrollView*) override { add("willBeginDecelerating"); }
    void scrollViewDidEndDecelerating(ScrollView*) override { add("didEndDecelerating"); }
    void scrollViewDidEndScrollingAnimation(ScrollView*) override { add("didEndScrollingAnimation"); }
};

using Calls = std::vector<std::string>;

struct ScrollViewTest : ::testing::Test {
    ScrollViewTest() {
        Application::purgeSharedApplication();
        window = makeView<Window>({{0, 0}, {768, 1024}});
        scroll = makeView<ScrollView>({{0, 100}, {300, 200}});
        scroll->setContentSize({1500, 200});
        // A plain page view: it passes its touches on to the scroll view.
        scroll->addSubview(makeView({{0, 0}, {1500, 200}}));
        scroll->setDelegate(&recorder);
        window->addSubview(scroll);
        window->makeKeyAndVisible();
        t = Display::main().now();
    }
    ~ScrollViewTest() override {
        scroll->setDelegate(nullptr);
        window->setHidden(true);
        Application::purgeSharedApplication();
    }
    // Runs the display clock on for `seconds`, frame by frame.
    void run(double seconds) {
        const double end = Display::main().now() + seconds;
        while (Display::main().now() < end - 1e-9) Display::main().step();
    }

    Ref<Window> window;
    Ref<ScrollView> scroll;
    Recorder recorder;
    double t = 0;
};

TEST_F(ScrollViewTest, ADragThatStopsEndsWithoutDeceleration) {
    window->beginTouch(1, {200, 200}, t);
    window->moveTouch(1, {195, 200}, t + 0.1);  // within the threshold: no drag yet
    EXPECT_FALSE(scroll->isDragging());
    window->moveTouch(1, {150, 200}, t + 0.5);
    EXPECT_TRUE(scroll->isDragging());
    EXPECT_EQ(scroll->contentOffset(), (Point{50, 0}));
    window->moveTouch(1, {120, 210}, t + 0.8);
    window->moveTouch(1, {120, 210}, t + 1.2);  // held still
    window->endTouch(1, {120, 210}, t + 1.3);
    EXPECT_EQ(scroll->contentOffset(), (Point{80, 0}));  // no vertical room to move
    EXPECT_EQ(recorder.calls, (Calls{"willBeginDragging", "scroll", "didEndDragging"}));
}

TEST_F(ScrollViewTest, ADragPastAnEdgeBouncesBack) {
    scroll->setContentOffset({80, 0});
    recorder.calls.clear();
    // 300 points to the right: 80 to the edge, then half of the other 220.
    window->beginTouch(1, {100, 200}, t);
    window->moveTouch(1, {400, 210}, t + 1);
    EXPECT_EQ(scroll->contentOffset(), (Point{-110, 0}));
    window->moveTouch(1, {400, 210}, t + 2);  // held still
    window->endTouch(1, {400, 210}, t + 2.1);
    EXPECT_TRUE(scroll->isDecelerating());
    Display::main().stepTo(Display::main().now() + ScrollView::kBounceBackDuration / 2);
    EXPECT_LT(scroll->contentOffset().x, 0);
    EXPECT_GT(scroll->contentOffset().x, -110);
    run(ScrollView::kBounceBackDuration);
    EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
    EXPECT_EQ(recorder.calls, (Calls{"willBeginDragging", "scroll", "didEndDragging(decelerate)",
                                     "willBeginDecelerating", "scroll", "didEndDecelerating"}));

    // Past the far edge too; a touch that catches the bounce drags on from
    // where it stands, and letting go without a drag still returns.
    window->beginTouch(2, {290, 200}, t + 3);
    window->moveTouch(2, {290 - 1200 - 100, 200}, t + 4);
    EXPECT_EQ(scroll->contentOffset(), (Point{1250, 0}));
    window->endTouch(2, {290 - 1200 - 100, 200}, t + 4);
    run(0.1);
    const Point caught = scroll->contentOffset();
    EXPECT_GT(caught.x, 1200);
    window->beginTouch(3, {200, 200}, t + 5);
    EXPECT_EQ(scroll->contentOffset(), caught);
    window->endTouch(3, {200, 200}, t + 5);
    run(1);
    EXPECT_EQ(scroll->contentOffset(), (Point{1200, 0}));

    // Thrown hard at the far edge: past it, then back, one end of deceleration.
    scroll->setContentOffset({1000, 0});
    recorder.calls.clear();
    window->beginTouch(6, {250, 200}, t + 5.5);
    window->moveTouch(6, {230, 200}, t + 5.52);
    window->moveTouch(6, {200, 200}, t + 5.54);  // 1500 points per second
    window->endTouch(6, {200, 200}, t + 5.55);
    double furthest = 0;
    for (int frame = 0; frame < 600 && scroll->isDecelerating(); ++frame) {
        Display::main().step();
        furthest = std::max(furthest, scroll->contentOffset().x);
    }
    EXPECT_GT(furthest, 1200);
    EXPECT_LE(furthest, 1200 + 300 * ScrollView::kMaxOvershoot + 1e-9);
    EXPECT_EQ(scroll->contentOffset(), (Point{1200, 0}));
    EXPECT_EQ(recorder.calls, (Calls{"willBeginDragging", "scroll", "didEndDragging(decelerate)",
                                     "willBeginDecelerating", "scroll", "didEndDecelerating"}));

    // Without bouncing the drag stops at the edge.
    scroll->setBounces(false);
    window->beginTouch(4, {100, 200}, t + 6);
    window->moveTouch(4, {400, 200}, t + 7);
    window->moveTouch(4, {400, 200}, t + 7.05);  // held still
    window->endTouch(4, {400, 200}, t + 7.1);
    run(1);
    EXPECT_EQ(scroll->contentOffset(), (Point{900, 0}));
    window->beginTouch(5, {100, 200}, t + 8);
    window->moveTouch(5, {1500, 200}, t + 9);
    EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
    window->endTouch(5, {1500, 200}, t + 9.1);
}

TEST_F(ScrollViewTest, PagedFlingsAndDragsLandOnPages) {
    scroll->setPagingEnabled(true);
    // A quick flick of 40 points goes on to the next page.
    window->beginTouch(1, {200, 200}, t);
    window->moveTouch(1, {180, 200}, t + 0.02);
    window->moveTouch(1, {160, 200}, t + 0.04);
    window->endTouch(1, {160, 200}, t + 0.05);
    EXPECT_TRUE(scroll->isDecelerating());
    run(0.5);
    EXPECT_EQ(scroll->contentOffset(), (Point{300, 0}));
    EXPECT_EQ(recorder.calls, (Calls{"willBeginDragging", "scroll", "didEndDragging(decelerate)",
                                     "willBeginDecelerating", "scroll", "didEndDecelerating"}));
    // A slow drag past half a page lands on the nearest page; one short of
    // half goes back.
    for (const auto& [moveTo, page] : std::vector<std::pair<double, double>>{{40, 600}, {140, 600}}) {
        recorder.calls.clear();
        const double now = Display::main().now();
        window->beginTouch(2, {200, 200}, now);
        window->moveTouch(2, {moveTo, 200}, now + 1);
        window->moveTouch(2, {moveTo, 200}, now + 2);
        window->endTouch(2, {moveTo, 200}, now + 2);
        run(0.5);
        EXPECT_EQ(scroll->contentOffset(), (Point{page, 0})) << moveTo;
        EXPECT_EQ(recorder.calls.back(), "didEndDecelerating");
    }
}

TEST_F(ScrollViewTest, ProgrammaticScrolling) {
    scroll->setContentOffset({600, 0}, Animated::Yes);
    EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
    Display::main().stepTo(t + ScrollView::kScrollAnimationDuration / 2);
    EXPECT_NEAR(scroll->contentOffset().x, 300, 1e-9);  // halfway on the in-out curve
    Display::main().stepTo(t + ScrollView::kScrollAnimationDuration);
    EXPECT_EQ(scroll->contentOffset(), (Point{600, 0}));
    EXPECT_EQ(recorder.calls, (Calls{"scroll", "didEndScrollingAnimation"}));
    recorder.calls.clear();
    scroll->setContentOffset({5000, 80});  // clamped
    EXPECT_EQ(scroll->contentOffset(), (Point{1200, 0}));
    EXPECT_EQ(recorder.calls, (Calls{"scroll"}));
}

// A finger that lands on a paging view in the middle of its slide stops it;
// lifted without a drag, the view settles on the nearest page instead of
// staying between two.
TEST_F(ScrollViewTest, ATapDuringAPagedSlideSettlesOnAPage) {
    scroll->setPagingEnabled(true);
    struct Case {
        double stopAt;  // share of the slide run when the finger lands
        double page;    // the page it settles on
    };
    for (const Case c : {Case{0.3, 0}, Case{0.7, 1}}) {
        SCOPED_TRACE(c.stopAt);
        scroll->setContentOffset({0, 0});
        recorder.calls.clear();
        const double start = Display::main().now();
        scroll->setContentOffset({300, 0}, Animated::Yes);
        Display::main().stepTo(start + ScrollView::kScrollAnimationDuration * c.stopAt);
        const double caught = scroll->contentOffset().x;
        ASSERT_GT(caught, 0);
        ASSERT_LT(caught, 300);
        window->beginTouch(1, {150, 200});
        window->endTouch(1, {150, 200});
        run(ScrollView::kPageSettleDuration + 0.1);
        EXPECT_EQ(scroll->contentOffset(), (Point{300 * c.page, 0}));
        EXPECT_EQ(recorder.calls, (Calls{"scroll", "willBeginDecelerating", "scroll", "didEndDecelerating"}));
    }
}

TEST_F(ScrollViewTest, AThrowSlowsDownAndStopsInside) {
    window->beginTouch(1, {250, 200}, t);
    window->moveTouch(1, {230, 200}, t + 0.02);
    window->moveTouch(1, {200, 200}, t + 0.04);  // 1500 points per second
    window->endTouch(1, {200, 200}, t + 0.05);
    EXPECT_TRUE(scroll->isDecelerating());
    const double released = scroll->contentOffset().x;
    run(0.1);
    const double early = scroll->contentOffset().x - released;
    run(0.1);
    const double later = scroll->contentOffset().x - released - early;
    EXPECT_GT(early, later);  // slowing down
    run(3);
    EXPECT_FALSE(scroll->isDecelerating());
    EXPECT_NEAR(scroll->contentOffset().x, released + 1500 / ScrollView::kFriction, 1e-9);
    EXPECT_EQ(recorder.calls.back(), "didEndDecelerating");
    // A touch stops a moving view where it is.
    scroll->setContentOffset({0, 0}, Animated::Yes);
    run(0.1);
    window->beginTouch(2, {100, 200});
    const Point held = scroll->contentOffset();
    run(0.5);
    EXPECT_EQ(scroll->contentOffset(), held);
    window->endTouch(2, {100, 200});
}

}  // namespace

}  // namespace scroll_view_test_cpp
