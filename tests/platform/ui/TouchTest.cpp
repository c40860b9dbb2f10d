/*
 * Feeds finger reports to a window and checks what the views under the fingers are told. The
 * window picks a view when a finger lands, and that TouchView copies what it sees during the call
 * into a list the test reads afterwards. Copying is needed because one Touch object serves a
 * finger from landing to lifting and changes with every report. The fixture sets two such views
 * side by side in a shown 768 by 1024 window, split at x = 384. Touch and view hold references to
 * one another, so `kept` has to be cleared before a view can go.
 */
#include "platform/ui/Touch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/ui/DisplayLink.h"
#include "support/platform/UITestSupport.h"

namespace touch_test_cpp {

using namespace platform;
using ui_test::makeView;
using ui_test::makeWindow;

namespace {

// One delivered call: which phase, which touches, as seen then.
struct Delivery {
    TouchPhase phase;
    // Bare pointers, compared for identity; the references that keep them valid are in the
    // receiving view's `kept`.
    std::vector<Touch*> touches;
    std::vector<Point> locations;          // in the receiving view
    std::vector<Point> previousLocations;  // in the receiving view
    // Size of the event's whole set, which also counts fingers in other views and stationary ones;
    // 0 if the call came without an event.
    std::size_t allTouches;
};

struct TouchView : View {
    std::vector<Delivery> got;
    // A touch is added once per delivery, so the same one may be in here several times.
    std::vector<Ref<Touch>> kept;  // so that the test may look at touches that ended
    bool forward = false;          // pass on to the next responder instead
    // Locations are read during the call, since the next report overwrites them in the same Touch.
    // The phase check ties the handler that was called to the state of the touch, so a set may not
    // mix phases.
    void record(TouchPhase p, const TouchSet& set, Event* e) {
        Delivery d{p, {}, {}, {}, e ? e->allTouches().size() : 0};
        for (Touch* t : set) {
            kept.emplace_back(t);
            d.touches.push_back(t);
            d.locations.push_back(t->locationInView(this));
            d.previousLocations.push_back(t->previousLocationInView(this));
            EXPECT_EQ(t->phase(), p);
        }
        got.push_back(d);
    }
    void touchesBegan(const TouchSet& s, Event* e) override {
        // The base class hands the call up the responder chain. Returning here leaves `got` empty
        // in a forwarding view.
        if (forward) return View::touchesBegan(s, e);
        record(TouchPhase::Began, s, e);
    }
    void touchesMoved(const TouchSet& s, Event* e) override {
        if (forward) return View::touchesMoved(s, e);
        record(TouchPhase::Moved, s, e);
    }
    void touchesEnded(const TouchSet& s, Event* e) override {
        if (forward) return View::touchesEnded(s, e);
        record(TouchPhase::Ended, s, e);
    }
    void touchesCancelled(const TouchSet& s, Event* e) override {
        if (forward) return View::touchesCancelled(s, e);
        record(TouchPhase::Cancelled, s, e);
    }
};

class TouchTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = makeWindow({{0, 0}, {768, 1024}});
        left = makeView<TouchView>({{0, 0}, {384, 1024}});
        right = makeView<TouchView>({{384, 0}, {384, 1024}});
        window->addSubview(left);
        window->addSubview(right);
        // A hidden window takes no touches, so it has to be shown before a test sends any.
        window->makeKeyAndVisible();
    }
    // A test may have set `left` to null to let go of the view, hence the checks.
    void TearDown() override {
        // Views that keep their touches and touches that keep their views.
        if (left) left->kept.clear();
        if (right) right->kept.clear();
    }
    // Declared first, so it is built before the window and the views and destroyed after them.
    ui_test::FreshApplication app;
    Ref<Window> window;
    Ref<TouchView> left, right;
};

}  // namespace

TEST_F(TouchTest, OneTouchObjectFollowsAFingerThroughEveryPhase) {
    window->beginTouch(7, {10, 20}, 1.0);
    window->moveTouch(7, {15, 30}, 1.1);
    window->moveTouch(7, {18, 33}, 1.2);
    window->endTouch(7, {19, 35}, 1.3);

    ASSERT_EQ(left->got.size(), 4u);
    // Still valid although the finger has lifted, as `left->kept` holds it.
    Touch* t = left->got[0].touches.at(0);
    const TouchPhase phases[] = {TouchPhase::Began, TouchPhase::Moved, TouchPhase::Moved, TouchPhase::Ended};
    const Point now[] = {{10, 20}, {15, 30}, {18, 33}, {19, 35}};
    // The previous location is the one from the report before. A touch that has just landed has
    // none, so it gives its landing point for both: {10, 20} is there twice.
    const Point before[] = {{10, 20}, {10, 20}, {15, 30}, {18, 33}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(left->got[i].phase, phases[i]);
        ASSERT_EQ(left->got[i].touches.size(), 1u);
        EXPECT_EQ(left->got[i].touches[0], t);
        EXPECT_EQ(left->got[i].locations[0], now[i]);
        EXPECT_EQ(left->got[i].previousLocations[0], before[i]);
    }
    EXPECT_EQ(t->timestamp(), 1.3);
    // An ended touch still names its view and window, while the window no longer counts it as
    // active.
    EXPECT_EQ(t->view(), left.get());
    EXPECT_EQ(t->window(), window.get());
    EXPECT_TRUE(right->got.empty());
    EXPECT_EQ(window->activeTouchCount(), 0u);
}

// The view is chosen at landing and not looked up again: x = 500 would belong to `right`.
TEST_F(TouchTest, ATouchStaysWithTheViewItBeganInWhereverItMoves) {
    window->beginTouch(1, {300, 10});
    window->moveTouch(1, {500, 10});   // over `right`
    window->moveTouch(1, {900, -50});  // off the window
    window->endTouch(1, {500, 10});
    EXPECT_EQ(left->got.size(), 4u);
    EXPECT_TRUE(right->got.empty());
    // Locations are in the receiving view's space, even outside its bounds.
    EXPECT_EQ(left->got[2].locations[0], (Point{900, -50}));
}

TEST_F(TouchTest, LocationsAreConvertedThroughAQuarterTurn) {
    auto gl = makeView<TouchView>({{0, 0}, {1024, 768}});
    // The transform goes on before the frame, because the frame is read through it: 768 by 1024
    // turned by a quarter gives bounds of 1024 by 768. In the other order the bounds would end up
    // portrait.
    gl->setTransform(AffineTransform::makeRotation(M_PI / 2));
    gl->setFrame({{0, 0}, {768, 1024}});  // covers the portrait window
    EXPECT_EQ(gl->bounds().size, (Size{1024, 768}));
    // Added last, so it lies above `left` and `right` and gets the finger.
    window->addSubview(gl);
    window->beginTouch(1, {700, 100});
    ASSERT_EQ(gl->got.size(), 1u);
    // For the window point (700, 100) the view's x is 100 and its y is 768 - 700 = 68.
    Touch* t = gl->got[0].touches[0];
    // Window x runs along the view's -y, window y along its +x.
    EXPECT_EQ(t->locationInView(gl), (Point{100, 68}));
    // A null view asks for window coordinates. `left` lies unturned at the window's origin and so
    // gives the same numbers.
    EXPECT_EQ(t->locationInView(nullptr), (Point{700, 100}));
    EXPECT_EQ(t->locationInView(left), (Point{700, 100}));
    window->cancelTouch(1);
    // TearDown clears the two fixture views but not this local one. The clear comes after the
    // cancel, whose delivery adds one more reference.
    gl->kept.clear();
}

TEST_F(TouchTest, SingleTouchViewReceivesOnlyTheFirstFinger) {
    window->beginTouch(1, {10, 10});
    window->beginTouch(2, {20, 20});  // same view, which takes one finger only
    window->moveTouch(2, {25, 25});
    window->endTouch(2, {25, 25});
    window->moveTouch(1, {12, 12});
    window->endTouch(1, {12, 12});
    // Began, moved and ended of finger 1; the three reports for finger 2 leave no trace.
    ASSERT_EQ(left->got.size(), 3u);
    for (const Delivery& d : left->got) {
        ASSERT_EQ(d.touches.size(), 1u);
        EXPECT_EQ(d.touches[0], left->got[0].touches[0]);
    }
    // The ignored finger never was a touch; a new finger on the free view is.
    window->beginTouch(2, {20, 20});
    EXPECT_EQ(left->got.size(), 4u);
    window->endTouch(2, {20, 20});
}

TEST_F(TouchTest, MultipleTouchViewReceivesFingersTogetherAndEventsListStationaryOnes) {
    left->setMultipleTouchEnabled(true);
    window->sendTouches(
        {{1, TouchPhase::Began, {10, 10}}, {2, TouchPhase::Began, {20, 20}}, {3, TouchPhase::Began, {400, 20}}});
    // One report makes one call per view and phase: fingers 1 and 2 arrive as one set, while
    // finger 3 at x = 400 goes to `right`.
    ASSERT_EQ(left->got.size(), 1u);
    EXPECT_EQ(left->got[0].touches.size(), 2u);
    EXPECT_EQ(left->got[0].allTouches, 3u);
    ASSERT_EQ(right->got.size(), 1u);
    EXPECT_EQ(right->got[0].touches.size(), 1u);

    Touch* first = left->got[0].touches[0];
    Touch* second = left->got[0].touches[1];
    EXPECT_LT(first->serial(), second->serial());  // sets walk in landing order
    EXPECT_EQ(first->locationInView(left), (Point{10, 10}));

    window->moveTouch(2, {30, 30});
    ASSERT_EQ(left->got.size(), 2u);
    EXPECT_EQ(left->got[1].touches, (std::vector<Touch*>{second}));
    EXPECT_EQ(left->got[1].allTouches, 3u);
    // Finger 1 was not in the last report, so it turned stationary, yet the event still lists it
    // among its three.
    EXPECT_EQ(first->phase(), TouchPhase::Stationary);
    window->sendTouches(
        {{1, TouchPhase::Ended, {10, 10}}, {2, TouchPhase::Cancelled, {}}, {3, TouchPhase::Ended, {400, 20}}});
    ASSERT_EQ(left->got.size(), 4u);  // ended, then cancelled
    EXPECT_EQ(left->got[2].phase, TouchPhase::Ended);
    EXPECT_EQ(left->got[3].phase, TouchPhase::Cancelled);
    EXPECT_EQ(window->activeTouchCount(), 0u);
}

TEST_F(TouchTest, AFingerChangedTwiceInOneReportIsDeliveredTwice) {
    window->sendTouches(
        {{1, TouchPhase::Began, {10, 10}}, {1, TouchPhase::Moved, {11, 10}}, {1, TouchPhase::Ended, {12, 10}}});
    ASSERT_EQ(left->got.size(), 3u);
    EXPECT_EQ(left->got[0].phase, TouchPhase::Began);
    EXPECT_EQ(left->got[1].phase, TouchPhase::Moved);
    EXPECT_EQ(left->got[2].phase, TouchPhase::Ended);
    // The entry before it in the same report counts as previous, not the point where the report
    // began.
    EXPECT_EQ(left->got[2].previousLocations[0], (Point{11, 10}));
}

TEST_F(TouchTest, QuickTapsInOnePlaceCountUp) {
    struct Case {
        double at;
        Point where;
        unsigned expected;
    };
    // The rows build on one another and must stay in time order. The fourth tap comes 1.0 s after
    // the third and starts over; the fifth comes 0.1 s later but 100 points away.
    const Case taps[] = {
        {10.0, {100, 100}, 1},                         // first
        {10.2, {105, 100}, 2},                         // soon and close
        {10.4, {100, 104}, 3}, {11.4, {100, 100}, 1},  // too late
        {11.5, {200, 100}, 1},                         // too far
        {11.6, {500, 100}, 1},                         // another view
    };
    for (const Case& c : taps) {
        SCOPED_TRACE(c.at);
        window->beginTouch(1, c.where, c.at);
        window->endTouch(1, c.where, c.at + 0.05);
        TouchView* v = c.where.x < 384 ? left.get() : right.get();
        EXPECT_EQ(v->got.back().touches[0]->tapCount(), c.expected);
    }
}

TEST_F(TouchTest, FingersOnNothingAndBadReportsAreIgnored) {
    LogCapture capture;
    // x = 800 is past the 768 wide window, so this finger hits no view, and its move and end
    // inside `left` reach nobody.
    window->beginTouch(1, {800, 10});  // outside the window
    window->moveTouch(1, {10, 10});
    window->endTouch(1, {10, 10});
    window->moveTouch(9, {10, 10});  // never began
    window->beginTouch(2, {10, 10});
    window->beginTouch(2, {10, 10});  // began twice
    EXPECT_EQ(left->got.size(), 1u);
    EXPECT_TRUE(capture.contains("touch 9 moved while it is not down"));
    EXPECT_TRUE(capture.contains("touch 2 began while it is down"));
    window->endTouch(2, {10, 10});

    window->setHidden(true);
    window->beginTouch(3, {10, 10});  // a hidden window takes no touches
    // The second delivery is the end of finger 2; finger 3 added none.
    EXPECT_EQ(left->got.size(), 2u);
    EXPECT_EQ(window->activeTouchCount(), 0u);
}

TEST_F(TouchTest, UnhandledTouchesReachTheSuperview) {
    // Covers the corner of `left` where the finger lands, so it is hit first.
    auto child = makeView<TouchView>({{0, 0}, {50, 50}});
    child->forward = true;
    left->addSubview(child);
    window->beginTouch(1, {10, 10});
    window->endTouch(1, {10, 10});
    EXPECT_TRUE(child->got.empty());
    ASSERT_EQ(left->got.size(), 2u);
    EXPECT_EQ(left->got[0].touches[0]->view(), child.get());  // still the child's touch
}

TEST_F(TouchTest, AViewRemovedMidTouchStillGetsTheRestOfIt) {
    window->beginTouch(1, {10, 10});
    // Watches the view without holding it, so the checks below show who else does.
    WeakRef<TouchView> seen(left.get());
    left->removeFromSuperview();
    left = nullptr;
    ASSERT_NE(seen.get(), nullptr);  // the touch keeps its view alive
    window->moveTouch(1, {11, 11});
    EXPECT_EQ(seen.get()->got.size(), 2u);
    {
        // Holds the view while its touch ends, so that `kept` can still be cleared. The clear
        // frees the touch, and the end of this block then drops the last reference to the view.
        Ref<TouchView> look = seen.lock();
        window->endTouch(1, {11, 11});
        EXPECT_EQ(look->got.size(), 3u);
        look->kept.clear();
    }
    EXPECT_EQ(seen.get(), nullptr);  // and lets go when it ends
}

TEST_F(TouchTest, DefaultTimestampIsTheDisplayClock) {
    Display::main().stepTo(Display::main().now() + 0.5);
    window->beginTouch(1, {10, 10});
    EXPECT_EQ(left->got[0].touches[0]->timestamp(), Display::main().now());
    window->cancelTouch(1);
}

}  // namespace touch_test_cpp
