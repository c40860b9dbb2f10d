/*
 * Exercises the notification center: which observers a post reaches, in what order, and what
 * happens when observers are added, removed or destroyed while a delivery is running. Most tests
 * register listeners that append to a shared log, post, and compare the log with the expected
 * lines; a listener's action lets a test change the center from inside a delivery. Later tests use
 * blocks identified by tokens, delivery on the main queue, and posting from other threads. The
 * center does not keep its observers alive, which is why several tests turn on who holds the last
 * reference.
 */
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "support/TestSupport.h"

namespace notification_center_test_cpp {

using namespace platform;

namespace {

constexpr double kTimeout = knot_test::kEventWait;

// Appends its name to a shared log on every notification; may run an extra
// action from inside the delivery.
struct Listener : Object {
    Listener(std::vector<std::string>* log, std::string name, NotificationCenter* center = nullptr)
        : log(log), name(std::move(name)), center(center) {}
    // Only a listener that was given a center deregisters itself. The pointer is borrowed, so the
    // center has to outlive the listener; the tests create the center first, and locals are
    // destroyed in reverse order.
    ~Listener() override {
        if (center) center->removeObserver(this);
    }
    void onNote(Notification* n) {
        log->push_back(name + ":" + n->name());
        // Notes the count instead of keeping a reference, which would itself raise the count that
        // the test checks after the post.
        lastObjectCount = n->object() ? n->object()->retainCount() : 0;
        lastInfo = n->userInfo();
        // Runs last, after the notification has been recorded: the action may release this
        // listener, and nothing here touches it afterwards.
        if (action) action();
    }
    void onPlain() { log->push_back(name); }

    std::vector<std::string>* log;
    std::string name;
    NotificationCenter* center;
    std::function<void()> action;
    std::uint32_t lastObjectCount = 0;
    Value lastInfo;
};

// A center of its own for a test starts without registrations, so observer counts and logs depend
// on that test alone.
Ref<NotificationCenter> freshCenter() { return make<NotificationCenter>(); }

}  // namespace

TEST(NotificationCenter, FiltersByNameAndObject) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto sender = make<Object>();
    auto stranger = make<Object>();
    auto named = make<Listener>(&log, "named");
    auto fromSender = make<Listener>(&log, "fromSender");
    auto both = make<Listener>(&log, "both");
    auto everything = make<Listener>(&log, "all");
    center->addObserver(named.get(), PF_SEL(Listener::onNote), "Ping", nullptr);
    center->addObserver(fromSender.get(), PF_SEL(Listener::onNote), "", sender.get());
    center->addObserver(both.get(), PF_SEL(Listener::onNote), "Ping", sender.get());
    center->addObserver(everything.get(), PF_SEL(Listener::onNote), "", nullptr);

    struct Case {
        const char* name;
        Object* object;
        std::vector<std::string> expected;
    };
    // An empty name or a null object in a registration matches anything, while a null object in a
    // post is no wildcard: "Ping" from nobody skips the two listeners bound to the sender. The
    // lines are expected in the order of registration.
    const std::vector<Case> cases = {
        {"Ping", sender.get(), {"named:Ping", "fromSender:Ping", "both:Ping", "all:Ping"}},
        {"Ping", stranger.get(), {"named:Ping", "all:Ping"}},
        {"Ping", nullptr, {"named:Ping", "all:Ping"}},
        {"Pong", sender.get(), {"fromSender:Pong", "all:Pong"}},
        {"Pong", nullptr, {"all:Pong"}},
    };
    for (const Case& c : cases) {
        log.clear();
        center->postNotification(c.name, c.object);
        EXPECT_EQ(log, c.expected) << c.name << " from " << (c.object == sender.get() ? "sender" : "other");
    }
}

TEST(NotificationCenter, DeliversUserInfoAndHoldsTheObjectWhileDelivering) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto l = make<Listener>(&log, "l");
    center->addObserver(l.get(), PF_SEL(Listener::onNote), "Info", nullptr);
    auto sender = make<Object>();
    center->postNotification("Info", sender.get(), Value::Dictionary{{"level", 3}});
    EXPECT_EQ(l->lastInfo["level"].intValue(), 3);
    // At least two: the test's own reference and one held for the delivery. After the post the
    // count must be back to 1.
    EXPECT_GE(l->lastObjectCount, 2u);
    EXPECT_EQ(sender->retainCount(), 1u);
}

TEST(NotificationCenter, SelectorWithoutParameter) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto l = make<Listener>(&log, "plain");
    // The selector may name a method that takes no notification; this one logs the bare name.
    center->addObserver(l.get(), PF_SEL(Listener::onPlain), "X", nullptr);
    center->postNotification("X", nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"plain"});
}

TEST(NotificationCenter, RemovalDuringDeliveryTakesEffectAtOnceAndAdditionsWaitForTheNextPost) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto a = make<Listener>(&log, "a");
    auto b = make<Listener>(&log, "b");
    auto c = make<Listener>(&log, "c");
    auto late = make<Listener>(&log, "late");
    for (Listener* l : {a.get(), b.get(), c.get()}) center->addObserver(l, PF_SEL(Listener::onNote), "N", nullptr);
    // The first post calls a, whose action removes b before its turn and adds late. c is still
    // called, late is not, giving a and c; the second post gives c and late.
    a->action = [&] {
        center->removeObserver(b.get());  // another observer
        center->removeObserver(a.get());  // itself
        center->addObserver(late.get(), PF_SEL(Listener::onNote), "N", nullptr);
    };
    center->postNotification("N", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"a:N", "c:N"}));
    log.clear();
    center->postNotification("N", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"c:N", "late:N"}));
}

TEST(NotificationCenter, ObserverDestroyedDuringDeliveryByAnotherIsNotCalled) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto killer = make<Listener>(&log, "killer", center.get());
    // Holds the only reference, so the release in the killer's action destroys the victim while
    // the delivery that was about to reach it is still running.
    auto* victim = new Listener(&log, "victim", center.get());  // removes itself in its destructor
    center->addObserver(killer.get(), PF_SEL(Listener::onNote), "N", nullptr);
    center->addObserver(victim, PF_SEL(Listener::onNote), "N", nullptr);
    killer->action = [&] {
        if (victim) victim->release();
        // Cleared so that a further call of the action would not release the victim twice.
        victim = nullptr;
    };
    center->postNotification("N", nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"killer:N"});
    EXPECT_EQ(center->observerCount(), 1u);
}

TEST(NotificationCenter, ObserverThatReleasesItselfStaysAliveUntilItsCallReturns) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto* self = new Listener(&log, "self", center.get());
    center->addObserver(self, PF_SEL(Listener::onNote), "N", nullptr);
    bool stillThere = false;
    self->action = [&] {
        self->release();  // the last reference outside the center's delivery
        // Reads a member after the test has given up its reference. This works only because the
        // center holds the observer for the length of the call; the destructor then runs once the
        // call is over and takes the registration away.
        stillThere = self->name == "self";
    };
    center->postNotification("N", nullptr);
    EXPECT_TRUE(stillThere);
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NotificationCenter, ForgottenRemovalIsSkippedNotCalled) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto* careless = new Listener(&log, "careless");  // no removal in its destructor
    // The center has to notice by itself that this observer is gone: calling it would touch freed
    // memory. After the post the stale entry no longer counts either.
    center->addObserver(careless, PF_SEL(Listener::onNote), "N", nullptr);
    careless->release();
    center->postNotification("N", nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NotificationCenter, RemovalByNameAndObject) {
    auto center = freshCenter();
    std::vector<std::string> log;
    auto sender = make<Object>();
    auto l = make<Listener>(&log, "l");
    center->addObserver(l.get(), PF_SEL(Listener::onNote), "A", nullptr);
    center->addObserver(l.get(), PF_SEL(Listener::onNote), "B", sender.get());
    center->addObserver(l.get(), PF_SEL(Listener::onNote), "B", nullptr);
    // Takes away only the registration bound to the sender. The one for "B" from anyone remains,
    // so the next post logs one line where it would have logged two.
    center->removeObserver(l.get(), "B", sender.get());
    center->postNotification("B", sender.get());
    EXPECT_EQ(log, std::vector<std::string>{"l:B"});
    // Naming "B" without an object removes what is left for that name; the registration for "A" is
    // untouched.
    center->removeObserver(l.get(), "B", nullptr);
    log.clear();
    center->postNotification("B", sender.get());
    center->postNotification("A", sender.get());
    EXPECT_EQ(log, std::vector<std::string>{"l:A"});
    // Registering a null observer throws instead of being ignored.
    EXPECT_THROW(center->addObserver(nullptr, PF_SEL(Listener::onNote), "A", nullptr), Exception);
}

TEST(NotificationCenter, BlockObserversAndTheirTokens) {
    auto center = freshCenter();
    std::vector<std::string> log;
    ObserverToken token =
        center->addObserver("N", nullptr, nullptr, [&](Notification* n) { log.push_back("first:" + n->name()); });
    const ObserverToken copy = token;
    EXPECT_TRUE(copy == token);
    center->postNotification("N", nullptr);
    // Removing through a copy works as well as through the original, since copies stand for the
    // same registration.
    center->removeObserver(copy);
    center->postNotification("N", nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"first:N"});
    EXPECT_EQ(token.identity()->retainCount(), 2u) << "the center let go of it; the two tokens remain";

    // A token already removed never matches a later registration.
    ObserverToken second =
        center->addObserver("N", nullptr, nullptr, [&](Notification* n) { log.push_back("second:" + n->name()); });
    // The two old tokens still hold their identity object, so the new registration cannot be given
    // the same one.
    EXPECT_FALSE(second == token);
    // Removing a token a second time does nothing, and the newer block still gets the next post.
    center->removeObserver(token);
    center->postNotification("N", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:N", "second:N"}));
    center->removeObserver(second);
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NotificationCenter, BlockObserverOnTheMainQueueFromAnotherThread) {
    auto center = freshCenter();
    std::atomic<int> calls{0};
    bool onMain = false;
    ObserverToken token = center->addObserver("Route", nullptr, DispatchQueue::main(), [&](Notification* n) {
        onMain = Thread::isMainThread() && n->name() == "Route";
        ++calls;
    });
    // The main thread is blocked in join here, so the post has to return without waiting for the
    // main queue; the block runs only once the run loop below turns.
    std::thread([&] { center->postNotification("Route", nullptr); }).join();
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return calls == 1; }, kTimeout));
    EXPECT_TRUE(onMain);
    // Posted on the main thread it is called at once.
    center->postNotification("Route", nullptr);
    // Already 2 although the run loop has not turned since the post.
    EXPECT_EQ(calls.load(), 2);
    // Removed before the queue runs it: not called.
    std::thread([&] { center->postNotification("Route", nullptr); }).join();
    // The call is queued by now but cannot have run, as the main thread has not returned to its
    // run loop; the removal has to cancel it.
    center->removeObserver(token);
    EXPECT_FALSE(RunLoop::main()->runUntil([&] { return calls > 2; }, 0.05));
}

TEST(NotificationCenter, PostingAndRemovingFromSeveralThreads) {
    auto center = freshCenter();
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) center->postNotification("Tick", nullptr);
    });
    // Registrations come and go while the other thread posts without pause, so additions and
    // removals fall in the middle of deliveries.
    for (int i = 0; i < 200; ++i) {
        ObserverToken token = center->addObserver("Tick", nullptr, nullptr, [&](Notification*) { ++calls; });
        center->removeObserver(token);
    }
    ObserverToken token = center->addObserver("Tick", nullptr, nullptr, [&](Notification*) { ++calls; });
    // An expectation, not an assertion: leaving the test here would destroy a thread that is still
    // joinable, which ends the program.
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return calls > 0; }, kTimeout));
    stop = true;
    // Joined before the last removal, so no post is running when the count is checked, nor when
    // the counter that the blocks refer to goes away.
    poster.join();
    center->removeObserver(token);
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NotificationCenter, DefaultCenterIsShared) {
    EXPECT_EQ(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter());
    std::vector<std::string> log;
    // The shared center outlives this test, so the listener is given it and deregisters itself
    // when it is destroyed, leaving no entry behind for later tests.
    auto l = make<Listener>(&log, "l", NotificationCenter::defaultCenter());
    NotificationCenter::defaultCenter()->addObserver(l.get(), PF_SEL(Listener::onNote), "Shared", nullptr);
    NotificationCenter::defaultCenter()->postNotification("Shared", nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"l:Shared"});
}

}  // namespace notification_center_test_cpp
