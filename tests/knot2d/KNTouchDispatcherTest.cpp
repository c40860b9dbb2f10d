/*
 * Sends touches through a platform window and view into KNTouchDispatcher and checks which
 * delegates hear of them. The fixture's view forwards each phase to the dispatcher, the recording
 * delegates append a line per callback to a shared log, and take() hands a test the lines written
 * since it last asked. Targeted delegates are asked first, one touch at a time, and may claim or
 * swallow a touch; standard delegates then get the remaining touches as a set. Callbacks planted
 * in the delegates change registrations during a delivery, to show that such changes wait until it
 * is over.
 */
#include "knot2d/device/KNTouchDispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "support/TestSupport.h"

namespace kn_touch_dispatcher_test_cpp {

using platform::Event;
using platform::Ref;
using platform::Touch;
using platform::TouchSet;

namespace {

// What every delegate saw, in order: "name phase nTouches".
std::vector<std::string>* gLog = nullptr;

// Uses the phase constant as an index into four names without a range check, so callers may pass
// nothing outside 0 to 3.
const char* phaseName(int type) {
    static const char* names[] = {"began", "moved", "ended", "cancelled"};
    return names[type];
}

class Targeted : public platform::Object, public KNTouchOneByOneDelegate {
public:
    Targeted(std::string name, bool claims) : name(std::move(name)), claims(claims) {}
    // Records first and reads claims afterwards. A callback run by record() can therefore still
    // change the answer for the touch being asked about.
    bool knTouchBegan(Touch*, Event*) override {
        record(kKNTouchBegan);
        return claims;
    }
    void knTouchMoved(Touch*, Event*) override { record(kKNTouchMoved); }
    void knTouchEnded(Touch*, Event*) override { record(kKNTouchEnded); }
    void knTouchCancelled(Touch*, Event*) override { record(kKNTouchCancelled); }
    // Tells the dispatcher which phases to deliver. The test that narrows it does so before
    // registering the delegate.
    int knTouchImplementedPhases() const override { return phases; }

    std::string name;
    bool claims;
    int phases = kKNTouchSelectorAllBits;
    std::function<void(int)> onCall;  // runs inside the callback

private:
    // Writes a fixed 1 because a targeted delegate gets one touch per call. The log line comes
    // before the callback, so it exists even if the callback throws.
    void record(int type) {
        if (gLog) gLog->push_back(name + " " + phaseName(type) + " 1");
        if (onCall) onCall(type);
    }
};

class Standard : public platform::Object, public KNTouchAllAtOnceDelegate {
public:
    explicit Standard(std::string name) : name(std::move(name)) {}
    void knTouchesBegan(const TouchSet& t, Event*) override { record(kKNTouchBegan, t); }
    void knTouchesMoved(const TouchSet& t, Event*) override { record(kKNTouchMoved, t); }
    void knTouchesEnded(const TouchSet& t, Event*) override { record(kKNTouchEnded, t); }
    void knTouchesCancelled(const TouchSet& t, Event*) override { record(kKNTouchCancelled, t); }

    std::string name;
    // Kept to compare addresses, not contents: the set belongs to the caller and may be gone once
    // the delivery is over.
    const TouchSet* lastSet = nullptr;
    std::function<void(int)> onCall;

private:
    void record(int type, const TouchSet& t) {
        lastSet = &t;
        if (gLog) gLog->push_back(name + " " + phaseName(type) + " " + std::to_string(t.size()));
        if (onCall) onCall(type);
    }
};

// Stands in for the GL view: hands the window's touch events to the
// dispatcher and remembers the set it was given.
class ForwardingView : public platform::View {
public:
    void touchesBegan(const TouchSet& t, Event* e) override {
        // Holds a reference to every touch that begins, so a test can pass the same touch to the
        // dispatcher by hand later.
        for (Touch* touch : t) kept.emplace_back(touch);
        // The address is stored before the dispatcher is called, so it is already set when
        // delegates run inside that call.
        lastSet = &t, dispatcher->touchesBegan(t, e);
    }
    void touchesMoved(const TouchSet& t, Event* e) override { lastSet = &t, dispatcher->touchesMoved(t, e); }
    void touchesEnded(const TouchSet& t, Event* e) override { lastSet = &t, dispatcher->touchesEnded(t, e); }
    void touchesCancelled(const TouchSet& t, Event* e) override { lastSet = &t, dispatcher->touchesCancelled(t, e); }
    // A plain pointer, set by the fixture before the view joins the window. No touch may arrive
    // earlier, since the forwarding methods don't check it.
    KNTouchDispatcher* dispatcher = nullptr;
    const TouchSet* lastSet = nullptr;
    std::vector<Ref<Touch>> kept;  // every touch that began here
};

template <class T, class... A>
Ref<T> make(A&&... args) {
    return platform::make<T>(std::forward<A>(args)...);
}

class KNTouchDispatcherTest : public testing::Test {
protected:
    void SetUp() override {
        // Dropped here and again in TearDown, so that nothing held by the shared application
        // passes from one test to the next.
        platform::Application::purgeSharedApplication();
        gLog = &log;
        dispatcher = platform::make<KNTouchDispatcher>(&KNTouchDispatcher::init);
        window = platform::make<platform::Window>([&](platform::Window& o) {
            return o.initWithFrame({{0, 0}, {1024, 768}});
        });
        view = platform::make<ForwardingView>([&](ForwardingView& o) {
            return o.initWithFrame({{0, 0}, {1024, 768}});
        });
        // Some tests put two fingers down on this one view at the same time.
        view->setMultipleTouchEnabled(true);
        view->dispatcher = dispatcher.get();
        window->addSubview(view);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        // Comes first so that a delegate called during the rest of the teardown doesn't write to
        // the log.
        gLog = nullptr;
        dispatcher->removeAllDelegates();
        view->kept.clear();
        view->removeFromSuperview();
        platform::Application::purgeSharedApplication();
    }

    // Swapping leaves the log empty, so each call returns just the lines added since the one
    // before it.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    // A whole tap of one finger.
    void tap(std::int64_t id = 1) {
        window->beginTouch(id, {10, 10});
        window->moveTouch(id, {12, 10});
        window->endTouch(id, {12, 10});
    }

    // Members are destroyed in reverse order: the view, which keeps a plain pointer to the
    // dispatcher, gives up its reference before the dispatcher and the log do.
    std::vector<std::string> log;
    Ref<KNTouchDispatcher> dispatcher;
    Ref<platform::Window> window;
    Ref<ForwardingView> view;
};

using Lines = std::vector<std::string>;

TEST_F(KNTouchDispatcherTest, TargetedHandlersAreAskedByPriorityNewestFirstAmongEquals) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> added;  // in order of registration
        Lines beganOrder;
    };
    const Case cases[] = {
        {"lower first", {{"zero", 0}, {"menu", -128}}, {"menu began 1", "zero began 1"}},
        {"lower first, other order", {{"menu", -128}, {"zero", 0}}, {"menu began 1", "zero began 1"}},
        {"equal: newest first", {{"a", 0}, {"b", 0}, {"c", 0}}, {"c began 1", "b began 1", "a began 1"}},
        {"mixed", {{"a", 5}, {"b", -1}, {"c", 5}, {"d", -1}}, {"d began 1", "b began 1", "c began 1", "a began 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Ref<Targeted>> delegates;
        for (const auto& [name, priority] : c.added) {
            // None of them claims the touch, so every delegate is asked and the log shows the
            // complete order.
            delegates.push_back(make<Targeted>(name, false));
            dispatcher->addTargetedDelegate(delegates.back(), priority, false);
        }
        window->beginTouch(1, {5, 5});
        EXPECT_EQ(take(), c.beganOrder);
        window->endTouch(1, {5, 5});
        EXPECT_EQ(take(), Lines{}) << "nobody claimed the touch";
        // The cases share one dispatcher, so the delegates of this case have to leave before the
        // next one registers its own.
        dispatcher->removeAllDelegates();
    }
}

TEST_F(KNTouchDispatcherTest, StandardHandlersFollowThePriorityRules) {
    auto a = make<Standard>("a"), b = make<Standard>("b"), c = make<Standard>("c");
    dispatcher->addStandardDelegate(a, 10);
    dispatcher->addStandardDelegate(b, -10);
    // Same priority as a but added later, so it comes before a. The rule matches that of the
    // targeted handlers.
    dispatcher->addStandardDelegate(c, 10);
    window->beginTouch(1, {5, 5});
    EXPECT_EQ(take(), (Lines{"b began 1", "c began 1", "a began 1"}));
}

TEST_F(KNTouchDispatcherTest, ASwallowingClaimHidesTheTouchFromLaterHandlersInEveryPhase) {
    auto menu = make<Targeted>("menu", true);
    auto layer = make<Targeted>("layer", true);
    auto all = make<Standard>("all");
    dispatcher->addTargetedDelegate(layer, 0, false);
    // Added after the layer, but -128 puts it in front. The layer would claim the touch too and is
    // not even asked.
    dispatcher->addTargetedDelegate(menu, -128, true);
    dispatcher->addStandardDelegate(all, 0);
    tap();
    EXPECT_EQ(take(), (Lines{"menu began 1", "menu moved 1", "menu ended 1"}))
        << "the layer and the standard handler never hear of a swallowed touch";
    // Handlers are kept in priority order, so index 0 is the menu.
    EXPECT_TRUE(dispatcher->targetedHandlers()[0]->claimedTouches().empty()) << "the end releases the claim";
}

TEST_F(KNTouchDispatcherTest, ClaimsDecideWhoSeesTheLaterPhases) {
    auto refuses = make<Targeted>("refuses", false);
    auto claims = make<Targeted>("claims", true);
    auto all = make<Standard>("all");
    dispatcher->addTargetedDelegate(claims, 0, false);
    // Asked before `claims` because of its -1. Having refused the touch at the start, it hears of
    // neither the move nor the end.
    dispatcher->addTargetedDelegate(refuses, -1, false);
    dispatcher->addStandardDelegate(all, 0);
    tap();
    EXPECT_EQ(take(), (Lines{"refuses began 1", "claims began 1", "all began 1", "claims moved 1", "all moved 1",
                             "claims ended 1", "all ended 1"}))
        << "a claimed touch that is not swallowed still reaches the standard handlers";
}

TEST_F(KNTouchDispatcherTest, StandardHandlersGetTheTouchesThatWereNotSwallowed) {
    auto picky = make<Targeted>("picky", false);
    auto all = make<Standard>("all");
    dispatcher->addTargetedDelegate(picky, 0, true);
    dispatcher->addStandardDelegate(all, 0);
    // Two fingers at once: the targeted handler claims only the second.
    int asked = 0;
    // The counter makes the answer true for the second question only, whichever finger the set
    // yields second. That works because the callback runs before the delegate's answer is read.
    picky->onCall = [&](int type) {
        if (type == kKNTouchBegan) picky->claims = (++asked == 2);
    };
    window->sendTouches({{1, platform::TouchPhase::Began, {5, 5}}, {2, platform::TouchPhase::Began, {50, 5}}});
    EXPECT_EQ(take(), (Lines{"picky began 1", "picky began 1", "all began 1"}));
    // Both fingers end together, but each side hears of one: the claimed touch goes to picky, the
    // other to the standard delegate.
    window->sendTouches({{1, platform::TouchPhase::Ended, {5, 5}}, {2, platform::TouchPhase::Ended, {50, 5}}});
    EXPECT_EQ(take(), (Lines{"picky ended 1", "all ended 1"}));
    EXPECT_NE(all->lastSet, view->lastSet) << "with both kinds registered the standard set is a copy";
}

TEST_F(KNTouchDispatcherTest, OnlyStandardHandlersReceiveThePlatformSetItself) {
    auto all = make<Standard>("all");
    dispatcher->addStandardDelegate(all, 0);
    window->beginTouch(1, {5, 5});
    // With no targeted handler there is nothing to filter out, so the view's set is passed on as
    // it is and the addresses agree.
    EXPECT_EQ(all->lastSet, view->lastSet);
    EXPECT_EQ(take(), Lines{"all began 1"});
}

TEST_F(KNTouchDispatcherTest, AClaimEndsWithEndedOrCancelledEvenWhenThatPhaseIsNotHandled) {
    auto deaf = make<Targeted>("deaf", true);
    // Leaves only the began phase switched on, so the move and the cancel below produce no log
    // lines.
    deaf->phases = kKNTouchSelectorBeganBit;
    dispatcher->addTargetedDelegate(deaf, 0, true);
    EXPECT_EQ(dispatcher->targetedHandlers()[0]->enabledSelectors(), kKNTouchSelectorBeganBit);
    window->beginTouch(1, {5, 5});
    window->moveTouch(1, {6, 5});
    // The claim has to be dropped although the delegate isn't told. Otherwise the handler would go
    // on holding a touch that is over.
    window->cancelTouch(1);
    EXPECT_EQ(take(), Lines{"deaf began 1"});
    EXPECT_TRUE(dispatcher->targetedHandlers()[0]->claimedTouches().empty());
}

TEST_F(KNTouchDispatcherTest, ADelegateRemovingItselfStaysUntilTheDeliveryEnds) {
    auto first = make<Targeted>("first", false);
    auto second = make<Targeted>("second", false);
    dispatcher->addTargetedDelegate(second, 1, false);
    dispatcher->addTargetedDelegate(first, 0, false);
    first->onCall = [&](int) {
        // The handler is in use at this point, so its removal waits. findHandler still returns it
        // until the delivery ends, and `second` gets its turn.
        dispatcher->removeDelegate(first);
        EXPECT_NE(dispatcher->findHandler(first), nullptr) << "queued, not applied";
    };
    window->beginTouch(1, {5, 5});
    EXPECT_EQ(take(), (Lines{"first began 1", "second began 1"}));
    EXPECT_EQ(dispatcher->findHandler(first), nullptr);
    EXPECT_EQ(dispatcher->targetedHandlers().size(), 1u);
}

// A delegate that drops its siblings, earlier and later, and registers a new
// one in its callback: the delivery still reaches every handler registered
// when it began, each once, and frees none under it (the dispatcher holds the
// only counts of these delegates).
TEST_F(KNTouchDispatcherTest, ADelegateChangingItsSiblingsKeepsTheDeliveryWhole) {
    // leak() hands over the Ref's count, so the plain pointer stays valid until the matching
    // release below.
    Targeted* t1 = make<Targeted>("t1", false).leak();
    Targeted* t2 = make<Targeted>("t2", false).leak();
    Targeted* t3 = make<Targeted>("t3", false).leak();
    Standard* s1 = make<Standard>("s1").leak();
    Standard* s2 = make<Standard>("s2").leak();
    dispatcher->addTargetedDelegate(t1, -1, false);
    dispatcher->addTargetedDelegate(t2, 0, false);
    dispatcher->addTargetedDelegate(t3, 1, false);
    dispatcher->addStandardDelegate(s1, 0);
    dispatcher->addStandardDelegate(s2, 1);
    // Leaves the dispatcher with the last count of each delegate, so removing a handler too early
    // would free a delegate that is still due a call. After the first delivery, t1, t3 and s1 must
    // no longer be used.
    for (platform::Object* o : std::initializer_list<platform::Object*>{t1, t2, t3, s1, s2}) o->release();
    t2->onCall = [&](int type) {
        if (type != kKNTouchBegan) return;
        dispatcher->removeDelegate(t1);
        dispatcher->removeDelegate(t3);
        dispatcher->removeDelegate(s1);
        // The Ref ends with this callback, so the queued registration has to keep t4 alive until
        // it is applied.
        auto t4 = make<Targeted>("t4", false);
        dispatcher->addTargetedDelegate(t4, 2, false);
    };
    window->beginTouch(1, {5, 5});
    // All five that were registered at the start are called, though three were removed on the way,
    // and t4 is not called yet.
    EXPECT_EQ(take(), (Lines{"t1 began 1", "t2 began 1", "t3 began 1", "s1 began 1", "s2 began 1"}));
    window->endTouch(1, {5, 5});
    // Now the changes are in force: s1 is gone, and no targeted delegate claimed the touch, which
    // leaves s2.
    EXPECT_EQ(take(), Lines{"s2 ended 1"});
    t2->onCall = nullptr;
    tap(2);
    EXPECT_EQ(take(), (Lines{"t2 began 1", "t4 began 1", "s2 began 1", "s2 moved 1", "s2 ended 1"}));
}

TEST_F(KNTouchDispatcherTest, RegistrationsDuringADeliveryAreQueuedAndResolvedAfterIt) {
    struct Case {
        const char* what;
        bool registeredBefore;
        std::vector<char> steps;  // 'a' add at priority 7, 'r' remove
        bool registeredAfter;
        // Checked only when a handler is expected to exist, so the 0 in the second case means
        // nothing.
        int priorityAfter;
    };
    const Case cases[] = {
        {"remove then add keeps the old handler", true, {'r', 'a'}, true, 3},
        {"add then remove leaves nothing", false, {'a', 'r'}, false, 0},
        {"add alone registers after the delivery", false, {'a'}, true, 7},
        {"remove of a stranger then add registers", false, {'r', 'a'}, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto trigger = make<Targeted>("trigger", false);
        auto subject = make<Targeted>("subject", false);
        // At -50 it runs before the subject, so the changes are queued while the subject, if
        // registered, is still to be asked.
        dispatcher->addTargetedDelegate(trigger, -50, false);
        if (c.registeredBefore) dispatcher->addTargetedDelegate(subject, 3, false);
        trigger->onCall = [&](int type) {
            // Makes the steps run in a single phase, so each case queues its changes once.
            if (type != kKNTouchBegan) return;
            for (char s : c.steps) {
                if (s == 'a')
                    dispatcher->addTargetedDelegate(subject, 7, true);
                else
                    dispatcher->removeDelegate(subject);
            }
        };
        window->beginTouch(1, {5, 5});
        window->endTouch(1, {5, 5});
        trigger->onCall = nullptr;
        // In the first case the add cancels the waiting removal, so the handler keeps priority 3
        // and does not take on 7. In the last case the removal finds nothing to remove, and the
        // add counts as a new registration at 7.
        KNTouchHandler* h = dispatcher->findHandler(subject);
        EXPECT_EQ(h != nullptr, c.registeredAfter);
        if (h) {
            EXPECT_EQ(h->priority(), c.priorityAfter);
        }
        dispatcher->removeAllDelegates();
        take();
    }
}

TEST_F(KNTouchDispatcherTest, RemoveAllDuringADeliveryComesLastAfterQueuedAdditions) {
    auto trigger = make<Standard>("trigger");
    auto late = make<Standard>("late");
    dispatcher->addStandardDelegate(trigger, 0);
    trigger->onCall = [&](int) {
        // Queued before the removal of everything. After the delivery the additions are applied
        // first, so this delegate is swept away as well and both lists end up empty.
        dispatcher->addStandardDelegate(late, 0);
        dispatcher->removeAllDelegates();
        // Neither change shows yet: the one handler is the trigger itself.
        EXPECT_EQ(dispatcher->standardHandlers().size(), 1u);
    };
    window->beginTouch(1, {5, 5});
    EXPECT_TRUE(dispatcher->standardHandlers().empty());
    EXPECT_TRUE(dispatcher->targetedHandlers().empty());
}

TEST_F(KNTouchDispatcherTest, SwitchedOffDispatchDropsEventsButKeepsClaims) {
    auto menu = make<Targeted>("menu", true);
    dispatcher->addTargetedDelegate(menu, -128, true);
    window->beginTouch(1, {5, 5});
    // Switched off between the start and the end of touch 1. The move is dropped, but the claim
    // made before stays with the handler, so the end still reaches it.
    dispatcher->setDispatchEvents(false);
    window->moveTouch(1, {6, 5});
    window->beginTouch(2, {50, 5});
    dispatcher->setDispatchEvents(true);
    window->endTouch(1, {6, 5});
    window->endTouch(2, {50, 5});
    EXPECT_EQ(take(), (Lines{"menu began 1", "menu ended 1"})) << "touch 2 began while off, so nobody claimed it";
}

TEST_F(KNTouchDispatcherTest, SetPriorityResortsTheHandlers) {
    auto a = make<Targeted>("a", false), b = make<Targeted>("b", false);
    dispatcher->addTargetedDelegate(a, 0, false);
    dispatcher->addTargetedDelegate(b, 1, false);
    // Moves a from 0 to 2 and so past b at 1. The new order has to hold for the next touch without
    // registering either one again.
    dispatcher->setPriority(2, a);
    window->beginTouch(1, {5, 5});
    EXPECT_EQ(take(), (Lines{"b began 1", "a began 1"}));
}

TEST_F(KNTouchDispatcherTest, ProgrammingErrorsAreAssertions) {
    auto a = make<Targeted>("a", false);
    auto s = make<Standard>("s");
    dispatcher->addTargetedDelegate(a, 0, false);
    // A delegate can be registered once; a different priority or swallow setting doesn't make it a
    // new one.
    EXPECT_EQ(knot_test::assertionReason([&] { dispatcher->addTargetedDelegate(a, 5, true); }),
              "Delegate already added to touch dispatcher.");
    EXPECT_EQ(knot_test::assertionReason([&] { dispatcher->setPriority(1, nullptr); }), "Got nil touch delegate!");
    EXPECT_EQ(knot_test::assertionReason([&] { dispatcher->setPriority(1, s); }), "Delegate not found!");
    // Phase indices run from 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(knot_test::assertionReason([&] { dispatcher->touches({}, nullptr, 4); }), "Invalid idx value");
    EXPECT_EQ(knot_test::assertionReason([&] { KNTouchHandler::handlerWithDelegate(nullptr, 0); }),
              "Touch delegate may not be nil");
    // Targeted implements the one-by-one interface only, so it can't be taken as a standard
    // delegate.
    EXPECT_EQ(knot_test::assertionReason([&] { dispatcher->addStandardDelegate(a, 0); }),
              "Touch delegate must adopt KNTouchAllAtOnceDelegate");
    dispatcher->removeDelegate(s);  // not registered: nothing happens
    dispatcher->removeDelegate(nullptr);
    // The failed calls above left the list as it was: one handler, neither doubled nor removed.
    EXPECT_EQ(dispatcher->targetedHandlers().size(), 1u);
}

TEST_F(KNTouchDispatcherTest, AThrowingDelegateDoesNotLeaveTheDispatcherLocked) {
    auto bad = make<Targeted>("bad", false);
    dispatcher->addTargetedDelegate(bad, 0, false);
    // Supplies a real touch, which the view keeps, for the direct call to the dispatcher below.
    window->beginTouch(1, {5, 5});
    ASSERT_EQ(view->kept.size(), 1u);
    take();
    bad->onCall = [](int) { platform::assertionFailure("Layer#knTouchBegan override me"); };
    // Holds a plain pointer; the reference in view->kept keeps the touch alive.
    TouchSet touches{view->kept[0].get()};
    // Calls the dispatcher directly, so the exception passes through its code and not through the
    // window's event handling. The event may be null here because the delegate doesn't look at it.
    EXPECT_THROW(dispatcher->touches(touches, nullptr, kKNTouchBegan), platform::Exception);
    EXPECT_FALSE(dispatcher->isLocked());
    bad->onCall = nullptr;
    // Doubles as a check of the lock: a dispatcher still locked would queue this removal, and the
    // handler would remain in the list.
    dispatcher->removeDelegate(bad);
    EXPECT_TRUE(dispatcher->targetedHandlers().empty()) << "removals apply at once again";
    // Ends the touch started above, so the window isn't left with an open one at teardown.
    window->endTouch(1, {5, 5});
}

}  // namespace

}  // namespace kn_touch_dispatcher_test_cpp
