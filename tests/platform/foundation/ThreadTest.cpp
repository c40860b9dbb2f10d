/*
 * Covers thread objects, the passing of blocks and selectors to another thread's run loop, delayed
 * performs with their cancellation, and the service thread. Work sent to a thread is queued on its
 * loop and runs when that loop turns, so the tests either keep a worker's loop running or turn the
 * current loop with runUntil() until a condition holds. Waits on a loop or thread object are
 * bounded by kTimeout. Plain variables written by a worker are read only after a join, a waiting
 * perform or an atomic has ordered the accesses.
 */
#include "platform/foundation/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "support/TestSupport.h"

namespace thread_test_cpp {

using namespace platform;

namespace {

constexpr double kTimeout = knot_test::kEventWait;

// A thread that turns its run loop until it is stopped.
Ref<Thread> startLoopThread(const std::string& name) {
    // The body is nothing but the loop, so the thread lives exactly until run() returns. Callers
    // must end it with stopAndJoin().
    Ref<Thread> t = Thread::thread([] { RunLoop::current()->run(); });
    t->setName(name);
    t->start();
    return t;
}

// Stopping makes run() return, which ends the body from startLoopThread() and with it the thread.
// The wait is bounded, so a loop that ignores the stop shows up as a failure instead of a hang.
void stopAndJoin(Thread* t) {
    t->runLoop()->stop();
    EXPECT_TRUE(t->waitUntilFinished(kTimeout));
}

// Records which selector was called, with what and on which thread. It has no lock: a test may
// read the fields only once the call is known to be over.
struct Receiver : Object {
    std::vector<std::string> calls;
    // Raw pointers, kept for identity checks only. They add nothing to the retain counts that the
    // tests measure.
    std::vector<Object*> arguments;
    Thread* calledOn = nullptr;
    void hide() {
        calls.push_back("hide");
        calledOn = Thread::currentThread();
    }
    void show(Object* arg) {
        calls.push_back("show");
        arguments.push_back(arg);
        calledOn = Thread::currentThread();
    }
};

// Equal by value, so that cancellation by argument can be checked.
struct Tag : Object {
    explicit Tag(int v) : v(v) {}
    // The cast yields null for a null pointer or another type, so both compare unequal instead of
    // crashing.
    bool isEqual(const Object* o) const override {
        auto* t = dynamic_cast<const Tag*>(o);
        return t && t->v == v;
    }
    int v;
};

}  // namespace

TEST(Thread, MainAndCurrentThreads) {
    EXPECT_TRUE(Thread::isMainThread());
    EXPECT_EQ(Thread::currentThread(), Thread::mainThread());
    EXPECT_TRUE(Thread::mainThread()->isMain());
    EXPECT_EQ(Thread::mainThread()->runLoop(), RunLoop::main());

    Thread* seen = nullptr;
    bool workerIsMain = true;
    RunLoop* workerLoop = nullptr;
    std::thread([&] {
        seen = Thread::currentThread();
        workerIsMain = Thread::isMainThread() || seen->isMain();
        // Null stands for a mismatch between the two ways to reach the loop. The pointer is only
        // compared with null later, as its thread has ended by then.
        workerLoop = seen->runLoop() == RunLoop::current() ? RunLoop::current() : nullptr;
    }).join();
    EXPECT_NE(seen, Thread::mainThread());
    EXPECT_FALSE(workerIsMain);
    EXPECT_NE(workerLoop, nullptr);
}

TEST(Thread, AdoptedThreadObjectReportsItsEnd) {
    // Declared outside the thread so that the reference keeps the object alive after the thread it
    // describes is gone.
    Ref<Thread> adopted;
    std::thread([&] {
        adopted = Thread::currentThread();
        adopted->setName("adopted");
        EXPECT_TRUE(adopted->isExecuting());
    }).join();
    EXPECT_TRUE(adopted->isFinished());
    EXPECT_FALSE(adopted->isExecuting());
    adopted->setName("renamed");  // the thread is gone: only the object changes
    EXPECT_EQ(adopted->name(), "renamed");
    // A finished thread has no loop turning any more, so the perform is refused with false instead
    // of being queued for good.
    EXPECT_FALSE(performOnThread(
        adopted.get(), [] {}, false));
}

TEST(Thread, StartsRunsItsBodyWithItsOwnLoopAndFinishes) {
    std::atomic<bool> sawItself{false};
    // The name is set before start(), so the body can rely on seeing it. The body never turns its
    // loop and the thread finishes without a stop.
    Ref<Thread> t = Thread::thread([&] {
        Thread* self = Thread::currentThread();
        sawItself = self->runLoop() == RunLoop::current() && !Thread::isMainThread() && self->name() == "Worker";
    });
    t->setName("Worker");
    EXPECT_FALSE(t->isExecuting());
    t->start();
    EXPECT_TRUE(t->waitUntilFinished(kTimeout));
    EXPECT_TRUE(sawItself);
    EXPECT_TRUE(t->isFinished());
    EXPECT_FALSE(t->isExecuting());
    // A thread object is good for one run; starting it again after it finished throws.
    EXPECT_THROW(t->start(), Exception);
    EXPECT_NE(t->description().find("Worker"), std::string::npos);
}

TEST(Thread, PerformOnAnotherThreadWaitingAndNot) {
    Ref<Thread> worker = startLoopThread("PerformTarget");

    // Waiting: the block has run on the worker when the call returns.
    Thread* ranOn = nullptr;
    EXPECT_TRUE(performOnThread(
        worker.get(), [&] { ranOn = Thread::currentThread(); }, true));
    // ranOn needs no atomic: the waiting call returns only after the block has written it.
    EXPECT_EQ(ranOn, worker.get());

    // Not waiting: the blocks run later, in order, on the worker.
    std::vector<int> order;
    // Raised after each push_back, so once the test reads 50 all the writes to the unlocked vector
    // are complete and visible to it.
    std::atomic<int> count{0};
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(performOnThread(
            worker.get(),
            [&order, &count, i] {
                order.push_back(i);
                ++count;
            },
            false));
    }
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return count == 50; }, kTimeout));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);

    stopAndJoin(worker.get());
}

TEST(Thread, WorkerPerformsOnTheMainThreadWhileItsLoopTurns) {
    std::atomic<bool> returned{false};
    Thread* ranOn = nullptr;
    std::thread worker([&] {
        // Blocks the worker until the main loop has run the block.
        bool ok = performOnMainThread([&] { ranOn = Thread::currentThread(); }, true);
        returned = ok;
    });
    // The main loop has to turn before the join. Joining first would deadlock, with the worker
    // waiting for the main thread and the main thread for the worker.
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return returned.load(); }, kTimeout));
    worker.join();
    EXPECT_EQ(ranOn, Thread::mainThread());
}

TEST(Thread, WaitingOnTheCurrentThreadRunsTheBlockAtOnce) {
    bool ran = false;
    // Queuing the block here would deadlock, since the thread that waits is the one that would
    // have to turn the loop.
    EXPECT_TRUE(performOnThread(
        Thread::currentThread(), [&] { ran = true; }, true));
    EXPECT_TRUE(ran);
    // Without waiting it is queued like any other perform.
    bool later = false;
    performOnThread(
        Thread::currentThread(), [&] { later = true; }, false);
    // Still false because nothing has turned the loop since the block was queued.
    EXPECT_FALSE(later);
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return later; }, kTimeout));
}

TEST(Thread, WaiterIsReleasedWhenTheThreadEndsWithoutRunningTheBlock) {
    std::atomic<bool> leave{false};
    Ref<Thread> t = Thread::thread([&] {
        // Never turns its loop; returns once the perform is queued.
        while (!leave) std::this_thread::yield();
    });
    t->start();
    // Three states: -1 while the waiter is blocked, 1 if the perform reported success, 0 if it was
    // given up.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = performOnThread(
                     t.get(), [] {}, true)
                     ? 1
                     : 0;
    });
    // The thread may leave only once the perform is in its queue. If it ended earlier, the call
    // would be refused at the start and the release of a blocked waiter would go untested.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return t->runLoop()->pendingPerformCount() == 1; }, kTimeout));
    leave = true;
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return result.load() != -1; }, kTimeout));
    waiter.join();
    // The wait ended, but the result says that the block did not run.
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(t->waitUntilFinished(kTimeout));
    EXPECT_FALSE(performOnThread(
        t.get(), [] {}, false));
}

TEST(Thread, SelectorFormRetainsTargetAndArgumentUntilDone) {
    Ref<Thread> worker = startLoopThread("SelectorTarget");
    auto receiver = make<Receiver>();
    auto tag = make<Tag>(7);
    EXPECT_TRUE(performOnThread(worker.get(), receiver.get(), PF_SEL(Receiver::show), tag.get(), true));
    EXPECT_EQ(receiver->calls, std::vector<std::string>{"show"});
    EXPECT_EQ(receiver->arguments, std::vector<Object*>{tag.get()});
    EXPECT_EQ(receiver->calledOn, worker.get());
    // The worker must be finished before the counts are read, so that no reference held on its
    // side for the perform can still be counted.
    stopAndJoin(worker.get());
    EXPECT_EQ(receiver->retainCount(), 1u);
    EXPECT_EQ(tag->retainCount(), 1u);
}

TEST(Thread, PerformAfterDelayRunsOnTheCurrentLoopUnlessCancelled) {
    RunLoop* loop = RunLoop::current();
    auto bar = make<Receiver>();
    auto other = make<Receiver>();
    performAfterDelay(bar.get(), PF_SEL(Receiver::hide), nullptr, 0.01);
    performAfterDelay(bar.get(), PF_SEL(Receiver::hide), nullptr, 0.02);
    performAfterDelay(other.get(), PF_SEL(Receiver::hide), nullptr, 0.01);
    // One reference from the local variable plus one for each of the two pending requests makes 3.
    EXPECT_EQ(bar->retainCount(), 3u);         // each pending request holds its target
    cancelPreviousPerformRequests(bar.get());  // one cancel removes them all
    EXPECT_EQ(bar->retainCount(), 1u);
    // The other target's request is due at 0.01 s like the first cancelled one, so its arrival
    // shows that the cancel spared it. The further 0.05 s then reach past the later cancelled date
    // of 0.02 s.
    ASSERT_TRUE(loop->runUntil([&] { return !other->calls.empty(); }, kTimeout));
    EXPECT_FALSE(loop->runUntil([&] { return !bar->calls.empty(); }, 0.05));
    EXPECT_EQ(other->calledOn, Thread::currentThread());
}

TEST(Thread, CancellationBySelectorAndArgument) {
    RunLoop* loop = RunLoop::current();
    auto r = make<Receiver>();
    auto one = make<Tag>(1);
    auto two = make<Tag>(2);
    auto sameAsOne = make<Tag>(1);
    // Four requests are queued: show(one), show(two), hide and a block. The first cancel removes
    // show(one), because its tag also holds 1, and the second removes hide. What is left is
    // show(two) and the block, so calls ends as {"show"} with two as its argument.
    performAfterDelay(r.get(), PF_SEL(Receiver::show), one.get(), 0);
    performAfterDelay(r.get(), PF_SEL(Receiver::show), two.get(), 0);
    performAfterDelay(r.get(), PF_SEL(Receiver::hide), nullptr, 0);
    bool blockRan = false;
    // Has a target but no selector, so the two selector cancels below must leave it alone.
    performAfterDelay(
        r.get(), [&] { blockRan = true; }, 0);
    cancelPreviousPerformRequests(r.get(), PF_SEL(Receiver::show), sameAsOne.get());  // equal, not identical
    cancelPreviousPerformRequests(r.get(), PF_SEL(Receiver::hide));
    ASSERT_TRUE(loop->runUntil([&] { return r->calls.size() == 1 && blockRan; }, kTimeout));
    EXPECT_EQ(r->calls, std::vector<std::string>{"show"});
    EXPECT_EQ(r->arguments, std::vector<Object*>{two.get()});
    EXPECT_EQ(one->retainCount(), 1u);

    // A block registered under a target goes with a cancel of that target.
    bool cancelledRan = false;
    performAfterDelay(
        r.get(), [&] { cancelledRan = true; }, 0);
    cancelPreviousPerformRequests(r.get());
    EXPECT_FALSE(loop->runUntil([&] { return cancelledRan; }, 0.02));
}

TEST(Thread, TimersOfAFinishedThreadAreInvalidated) {
    Ref<Timer> timer;
    // The timer lands on the worker's loop, which never turns, and its 60 s interval is far beyond
    // the test. Only the end of the thread can have invalidated it.
    Ref<Thread> t = Thread::thread([&] { timer = Timer::scheduledTimer(60, true, [](Timer*) {}); });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(kTimeout));
    ASSERT_TRUE(timer);
    EXPECT_FALSE(timer->isValid());
    // The loop object can still be reached through the finished thread, and it holds no timers.
    EXPECT_EQ(t->runLoop()->timerCount(), 0u);
}

// A service thread is started once, whichever threads ask first and at the
// same time, keeps its name, and takes work until the process ends, also
// after someone stopped its loop.
TEST(ServiceThread, StartsOnceForAllCallersAndKeepsTakingWork) {
    // Static because its thread goes on until the process ends, so the object must not die with
    // the test body.
    static ServiceThread service("TestService");
    std::vector<std::thread> askers;
    std::vector<Thread*> seen(4, nullptr);
    // The vector already has its final size and each asker writes only its own slot, with i
    // captured by value, so no lock is needed. The joins come before the slots are read.
    for (std::size_t i = 0; i < seen.size(); ++i) askers.emplace_back([&, i] { seen[i] = service.thread(); });
    for (auto& t : askers) t.join();
    Thread* thread = service.thread();
    for (Thread* t : seen) EXPECT_EQ(t, thread);
    EXPECT_EQ(thread->name(), "TestService");
    EXPECT_FALSE(service.isCurrent());

    bool onService = false;
    ASSERT_TRUE(performOnThread(
        thread, [&] { onService = service.isCurrent(); }, true));
    EXPECT_TRUE(onService);

    // A stop ends one run() of the loop, not the thread.
    thread->runLoop()->stop();
    std::atomic<bool> ran{false};
    // Had the stop ended the thread, this waiting perform would return false.
    ASSERT_TRUE(performOnThread(
        thread, [&] { ran = true; }, true));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(thread->isFinished());
}

}  // namespace thread_test_cpp
