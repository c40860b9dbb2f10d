/*
 * Checks that performBlock runs a block on a chosen thread, either waiting for it or returning at
 * once. Blocks reach a thread through its run loop, so the worker here keeps one turning, and the
 * test thread turns its own when it waits for a result.
 */
#include "knot2d/support/KNThreadPerformBlock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/foundation/RunLoop.h"

namespace kn_thread_perform_block_test_cpp {

using platform::RunLoop;
using platform::Thread;

namespace {

// Bounds the timed waits, so that a block which never arrives fails the test instead of hanging
// it.
constexpr double kTimeout = 5.0;

// A worker thread turning its run loop until the test ends.
class Worker {
public:
    Worker() : _thread(Thread::thread([] { RunLoop::current()->run(); })) { _thread->start(); }
    ~Worker() {
        // The loop has to be stopped before the wait, since the thread's body returns only when
        // its run loop does.
        _thread->runLoop()->stop();
        EXPECT_TRUE(_thread->waitUntilFinished(kTimeout));
    }
    Thread* get() const { return _thread.get(); }

private:
    platform::Ref<Thread> _thread;
};

TEST(KNThreadPerformBlockTest, RunsOnTheReceivingThreadAndWaits) {
    Worker worker;
    Thread* ranOn = nullptr;
    ASSERT_TRUE(performBlock(
        worker.get(), [&] { ranOn = Thread::currentThread(); }, true));
    EXPECT_EQ(ranOn, worker.get());  // waited: already written

    // Without waiting, the block runs later on the worker.
    std::atomic<bool> done{false};
    ASSERT_TRUE(performBlock(worker.get(), [&] { done = true; }));
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return done.load(); }, kTimeout));
}

TEST(KNThreadPerformBlockTest, WaitingOnTheCurrentThreadRunsAtOnce) {
    bool ran = false;
    // A block queued for this thread could not run while the thread itself sat waiting for it, so
    // it has to be called directly.
    ASSERT_TRUE(performBlock(
        Thread::currentThread(), [&] { ran = true; }, true));
    EXPECT_TRUE(ran);
}

TEST(KNThreadPerformBlockTest, ObjectIsRetainedUntilTheBlockRuns) {
    // Handed from a worker to this (the main) thread, as background loads are.
    auto object = platform::make<platform::Object>();
    platform::Object* received = nullptr;
    {
        // The outer call waits, so the inner block has been handed over before the scope ends. The
        // worker is then gone, and the pending call alone must keep the object.
        Worker worker;
        ASSERT_TRUE(performBlock(
            worker.get(),
            [&] {
                performBlock(
                    Thread::mainThread(), [&](platform::Object* o) { received = o; }, object.get(), false);
            },
            true));
    }
    EXPECT_EQ(object->retainCount(), 2u);  // ours and the pending call's
    // The block runs only when the main run loop turns, and its extra count is dropped afterwards.
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return received != nullptr; }, kTimeout));
    EXPECT_EQ(received, object.get());
    EXPECT_EQ(object->retainCount(), 1u);
}

TEST(KNThreadPerformBlockTest, AnEndedThreadRefuses) {
    // The empty body ends at once. A finished thread makes performBlock return false, and the
    // block is never run.
    platform::Ref<Thread> finished(Thread::thread([] {}));
    finished->start();
    ASSERT_TRUE(finished->waitUntilFinished(kTimeout));
    bool ran = false;
    EXPECT_FALSE(performBlock(
        finished.get(), [&] { ran = true; }, false));
    EXPECT_FALSE(ran);
}

}  // namespace

}  // namespace kn_thread_perform_block_test_cpp
