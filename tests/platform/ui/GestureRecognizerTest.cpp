/*
 * Sends timed touches through a window and checks when a tap recognizer on a parent view fires,
 * and what the child view under the finger receives meanwhile. The fixture counts the action's
 * calls and keeps the last location, while the child logs its touch callbacks in order. The times
 * passed in are part of the input, as taps are told apart by them.
 */
#include "platform/ui/GestureRecognizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/platform/UITestSupport.h"

namespace gesture_recognizer_test_cpp {

using namespace platform;
using ui_test::makeView;
using ui_test::makeWindow;

namespace {

struct EndView : View {
    std::vector<std::string> got;
    void touchesBegan(const TouchSet&, Event*) override { got.push_back("began"); }
    void touchesEnded(const TouchSet&, Event*) override { got.push_back("ended"); }
    void touchesCancelled(const TouchSet&, Event*) override { got.push_back("cancelled"); }
};

// The recognizer sits on `area`, not on `child`, so touches at (150, 150) reach the child while
// the parent's recognizer watches them.
struct GestureTest : ::testing::Test {
    GestureTest() {
        window = makeWindow();
        area = makeView({{0, 0}, {400, 400}});
        child = makeView<EndView>({{100, 100}, {100, 100}});
        area->addSubview(child);
        window->addSubview(area);
        window->makeKeyAndVisible();
        tap = make<TapGestureRecognizer>([&](TapGestureRecognizer& r) {
            return r.initWithAction([this](GestureRecognizer* g) {
                ++taps;
                where = g->locationInView(area);
            });
        });
        area->addGestureRecognizer(tap);
    }
    ~GestureTest() override { window->setHidden(true); }

    // Declared first, so it exists before the window is made in the constructor and outlives it on
    // destruction.
    ui_test::FreshApplication app;
    Ref<Window> window;
    Ref<View> area;
    Ref<EndView> child;
    Ref<TapGestureRecognizer> tap;
    int taps = 0;
    Point where;
};

TEST_F(GestureTest, ATapOnAViewBelowIsRecognisedAndCancelledThere) {
    window->beginTouch(1, {150, 150}, 1.0);
    window->moveTouch(1, {155, 152}, 1.05);
    window->endTouch(1, {155, 152}, 1.1);
    EXPECT_EQ(taps, 1);
    // `area` starts at the window's origin, so its coordinates equal the window's: the point of
    // the end, not of the beginning.
    EXPECT_EQ(where, (Point{155, 152}));
    EXPECT_EQ(child->got, (std::vector<std::string>{"began", "cancelled"}));
    EXPECT_EQ(tap->view(), area.get());

    // Kept: the view receives its end as usual.
    tap->setCancelsTouchesInView(false);
    window->beginTouch(2, {150, 150}, 3.0);
    window->endTouch(2, {150, 150}, 3.1);
    EXPECT_EQ(taps, 2);
    EXPECT_EQ(child->got.back(), "ended");
}

TEST_F(GestureTest, MovingOrTheWrongTapCountIsNoTap) {
    window->beginTouch(1, {150, 150}, 1.0);
    window->moveTouch(1, {190, 150}, 1.1);
    window->moveTouch(1, {150, 150}, 1.2);  // back again: still failed
    window->endTouch(1, {150, 150}, 1.3);
    EXPECT_EQ(taps, 0);
    // A failed recognizer takes nothing from the view, which gets its normal end.
    EXPECT_EQ(child->got.back(), "ended");

    tap->setNumberOfTapsRequired(2);
    window->beginTouch(2, {300, 300}, 5.0);
    window->endTouch(2, {300, 300}, 5.05);
    EXPECT_EQ(taps, 0);
    // The second tap starts 0.15 s after the first ended and one point away, close enough to count
    // as the same double tap.
    window->beginTouch(3, {301, 300}, 5.2);
    window->endTouch(3, {301, 300}, 5.25);
    EXPECT_EQ(taps, 1);

    tap->setEnabled(false);
    window->beginTouch(4, {300, 300}, 9.0);
    window->endTouch(4, {300, 300}, 9.05);
    EXPECT_EQ(taps, 1);
    area->removeGestureRecognizer(tap);
    EXPECT_EQ(tap->view(), nullptr);
}

}  // namespace

}  // namespace gesture_recognizer_test_cpp
