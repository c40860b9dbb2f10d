/*
 * Drives display links by stepping the shared Display by hand, so that frames come without real
 * time passing, and checks when links fire, what time they report and who keeps them and their
 * targets alive. Small target objects record or disturb the calls, and a helper creates and
 * schedules the links for them. Because the display is shared between tests, each test has to take
 * its links off again before it ends, which the fixture verifies by comparing link counts.
 */
#include "platform/ui/DisplayLink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Selector.h"
#include "support/platform/UITestSupport.h"

namespace display_link_test_cpp {

using namespace platform;

namespace {

struct Ticker : Object {
    std::vector<double> stamps;
    std::vector<DisplayLink*> senders;
    void tick(DisplayLink* link) {
        stamps.push_back(link->timestamp());
        senders.push_back(link);
    }
    // Takes no link, which makes it a selector that displayLinkWithTarget must refuse.
    void wrong(int) {}
};

// Invalidates links as it is called.
struct Killer : Object {
    // Plain pointers that hold no reference; the test must keep the links alive through its own
    // Refs.
    std::vector<DisplayLink*> victims;
    int calls = 0;
    void tick(DisplayLink* link) {
        ++calls;
        for (DisplayLink* v : victims) v->invalidate();
        (void)link;
    }
};

// Links left scheduled would fire in later tests; every test ends clean.
class DisplayLinkTest : public ::testing::Test {
protected:
    // Runs after the test body's locals are gone, so a link still counted here is one the display
    // itself holds.
    void TearDown() override { EXPECT_EQ(Display::main().linkCount(), baseline); }
    // Read while the fixture is constructed, before the test body can schedule anything.
    std::size_t baseline = Display::main().linkCount();
    // As a member it drains only after TearDown; a test that needs autoreleased objects gone
    // sooner opens an inner pool.
    AutoreleasePool pool;
};

Ref<DisplayLink> schedule(Object* target, const Selector& sel, int interval = 1) {
    Ref<DisplayLink> link = DisplayLink::displayLinkWithTarget(target, sel);
    link->setFrameInterval(interval);
    link->addToRunLoop();
    return link;
}

}  // namespace

TEST_F(DisplayLinkTest, FrameIntervalSetsHowManyDisplayFramesPassBetweenCalls) {
    struct Case {
        int interval;
        int steps;
        std::size_t calls;
    };
    // The calls are steps divided by interval, rounded down: 7 steps at interval 2 give 3, and 14
    // at interval 15 give none, since the first call comes on the fifteenth frame and not on the
    // first.
    const Case cases[] = {{1, 60, 60}, {15, 60, 4}, {15, 14, 0}, {2, 7, 3}, {60, 120, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        auto t = make<Ticker>();
        auto link = schedule(t, PF_SEL(Ticker::tick), c.interval);
        for (int i = 0; i < c.steps; ++i) Display::main().step();
        EXPECT_EQ(t->stamps.size(), c.calls);
        // Without this the link would stay scheduled into the next case and trip the count in
        // TearDown.
        link->invalidate();
    }
}

TEST_F(DisplayLinkTest, TimestampIsTheFrameTimeAndDurationTheRefreshInterval) {
    auto t = make<Ticker>();
    auto link = schedule(t, PF_SEL(Ticker::tick));
    Display::main().stepTo(100.0);
    Display::main().stepTo(100.5);
    Display::main().stepTo(99.0);  // the clock may go back; the link reports it as is
    Display::main().step();
    ASSERT_EQ(t->stamps.size(), 4u);
    EXPECT_EQ(t->stamps[0], 100.0);
    EXPECT_EQ(t->stamps[1], 100.5);
    EXPECT_EQ(t->stamps[2], 99.0);
    // step() advances from the last frame time, here the 99.0 that was set backwards, by one
    // refresh interval.
    EXPECT_DOUBLE_EQ(t->stamps[3], 99.0 + 1.0 / 60);
    EXPECT_EQ(link->timestamp(), Display::main().now());
    EXPECT_DOUBLE_EQ(link->duration(), 1.0 / 60);
    EXPECT_EQ(t->senders[0], link.get());  // the link passes itself
    link->invalidate();
}

TEST_F(DisplayLinkTest, LinkInvalidatedDuringAFrameIsNotCalledAgain) {
    auto killer = make<Killer>();
    auto t = make<Ticker>();
    auto first = schedule(killer, PF_SEL(Killer::tick));
    auto later = schedule(t, PF_SEL(Ticker::tick));  // would run after the killer in the same frame
    // The second step invalidates the same link again, so repeated invalidation has to be
    // harmless.
    killer->victims = {later.get()};
    Display::main().step();
    Display::main().step();
    EXPECT_TRUE(t->stamps.empty());
    EXPECT_FALSE(later->isValid());

    // A link that invalidates itself finishes its call and is never called again.
    killer->victims = {first.get()};
    Display::main().step();
    Display::main().step();
    // Two calls from the first pair of steps, one from the third step, in which the link ends
    // itself, and none from the fourth.
    EXPECT_EQ(killer->calls, 3);
}

TEST_F(DisplayLinkTest, TargetIsRetainedUntilInvalidatedAndOutlivesItsLastCall) {
    // The flags live in the test and are reached through pointers, so they can still be read once
    // the object has been destroyed.
    struct Suicidal : Object {
        bool* gone;
        bool* aliveAfterInvalidate;
        ~Suicidal() override { *gone = true; }
        void tick(DisplayLink* link) {
            link->invalidate();  // lets go of the last reference to this very object
            *aliveAfterInvalidate = !*gone;
        }
    };
    bool gone = false;
    bool aliveAfterInvalidate = false;
    // Created with a count of 1 owned by the test; scheduling adds the link's, which makes the 2
    // expected below.
    auto* target = new Suicidal;
    target->gone = &gone;
    target->aliveAfterInvalidate = &aliveAfterInvalidate;
    auto link = schedule(target, PF_SEL(Suicidal::tick));
    EXPECT_EQ(target->retainCount(), 2u);  // the link's count
    target->release();                     // only the link holds it now
    Display::main().step();
    EXPECT_TRUE(aliveAfterInvalidate);  // not during the call
    EXPECT_TRUE(gone);                  // but right after it
}

TEST_F(DisplayLinkTest, PausedLinksSkipFramesAndDoNotCountThem) {
    auto t = make<Ticker>();
    // With interval 3, two frames are counted, the ten paused ones are not, and one more completes
    // the interval.
    auto link = schedule(t, PF_SEL(Ticker::tick), 3);
    Display::main().step();
    Display::main().step();
    link->setPaused(true);
    for (int i = 0; i < 10; ++i) Display::main().step();
    EXPECT_TRUE(t->stamps.empty());
    link->setPaused(false);
    Display::main().step();  // the third counted frame
    EXPECT_EQ(t->stamps.size(), 1u);
    link->invalidate();
}

TEST_F(DisplayLinkTest, LinkAddedDuringAFrameStartsWithTheNextOne) {
    auto t = make<Ticker>();
    Ref<DisplayLink> added;
    auto adder = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([&](DisplayLink* self) {
        if (!added) added = schedule(t, PF_SEL(Ticker::tick));
        // Ends the adding link after one call, so the second step exercises only the link it
        // added.
        self->invalidate();
    }));
    adder->addToRunLoop();
    Display::main().step();
    EXPECT_TRUE(t->stamps.empty());
    Display::main().step();
    EXPECT_EQ(t->stamps.size(), 1u);
    added->invalidate();
}

TEST_F(DisplayLinkTest, DisplayRetainsScheduledLinksAndLinksCanBeRemovedAndReAdded) {
    WeakRef<DisplayLink> seen;
    int calls = 0;
    {
        // Draining this pool at the closing brace drops the autoreleased reference, leaving the
        // display as the link's only owner while the weak reference merely observes it.
        AutoreleasePool inner;
        DisplayLink* link = DisplayLink::displayLinkWithCallback([&](DisplayLink*) { ++calls; });
        link->addToRunLoop();
        seen = link;
    }
    ASSERT_NE(seen.get(), nullptr);
    Display::main().step();
    seen.get()->removeFromRunLoop();
    EXPECT_EQ(seen.get(), nullptr);  // the display's reference was the last one
    EXPECT_EQ(calls, 1);

    auto link = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([&](DisplayLink*) { ++calls; }));
    link->addToRunLoop();
    link->addToRunLoop();  // once is enough
    Display::main().step();
    // Had the second add registered the link twice, this frame would have raised the count from 1
    // to 3.
    EXPECT_EQ(calls, 2);
    link->removeFromRunLoop();
    Display::main().step();
    link->addToRunLoop();
    Display::main().step();
    // The frame stepped while the link was removed adds nothing; only the one after re-adding
    // does.
    EXPECT_EQ(calls, 3);
    link->invalidate();
    link->addToRunLoop();  // an invalid link stays out
    Display::main().step();
    EXPECT_EQ(calls, 3);
}

TEST_F(DisplayLinkTest, FrameIntervalBelowOneIsIgnored) {
    auto link = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([](DisplayLink*) {}));
    link->setFrameInterval(4);
    link->setFrameInterval(0);
    link->setFrameInterval(-3);
    // Zero and negative values leave the last accepted interval in place; they are not clamped to
    // 1.
    EXPECT_EQ(link->frameInterval(), 4);
}

TEST_F(DisplayLinkTest, SelectorMustTakeTheLink) {
    auto t = make<Ticker>();
    EXPECT_THROW(DisplayLink::displayLinkWithTarget(t, PF_SEL(Ticker::wrong)), Exception);
    EXPECT_THROW(DisplayLink::displayLinkWithTarget(nullptr, PF_SEL(Ticker::tick)), Exception);
    // Its tick has the right signature but belongs to a class the Ticker target is not an instance
    // of, so the target's type must be checked too.
    struct Other : Object {
        void tick(DisplayLink*) {}
    };
    EXPECT_THROW(DisplayLink::displayLinkWithTarget(t, PF_SEL(Other::tick)), Exception);
}

TEST_F(DisplayLinkTest, ShownWindowsAreLaidOutBeforeTheLinksOfAFrame) {
    ui_test::FreshApplication app;
    std::vector<std::string> order;
    struct Laid : View {
        std::vector<std::string>* order;
        void layoutSubviews() override { order->push_back("layout"); }
    };
    auto window = ui_test::makeWindow();
    auto view = ui_test::makeView<Laid>({{0, 0}, {10, 10}});
    view->order = &order;
    window->addSubview(view);
    window->makeKeyAndVisible();
    // Drops whatever layout was recorded while the window was being shown.
    order.clear();
    auto link = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([&](DisplayLink*) { order.push_back("frame"); }));
    link->addToRunLoop();
    // The changed size makes a layout due, which the first step performs before calling the link.
    // Nothing changes before the second step, so that frame adds only "frame".
    view->setFrame({{0, 0}, {20, 10}});
    Display::main().step();
    Display::main().step();
    EXPECT_EQ(order, (std::vector<std::string>{"layout", "frame", "frame"}));
    link->invalidate();
}

}  // namespace display_link_test_cpp
