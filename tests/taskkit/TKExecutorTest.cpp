/*
 * Checks where and when work handed to the executors runs: at once on the caller, later on a
 * queue, or wherever a supplied block puts it. The work records its thread, depth or completion in
 * locals of the test, and the test waits on atomics before it compares them. Two tests follow the
 * default executor's per-thread depth count, which decides between running inline and moving to
 * another thread. The test bodies must run on the main thread, since one of them turns the main
 * run loop itself.
 */
#include "taskkit/TKExecutor.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "TaskKitTestSupport.h"
#include "platform/foundation/Thread.h"
#include "taskkit/TaskKit.h"

namespace tk_executor_test_cpp {

using platform::Ref;

namespace {

TEST(TKExecutorTest, EachKindRunsItsWorkWhereItSays) {
    const auto mainThread = std::this_thread::get_id();
    Ref<platform::DispatchQueue> serial(platform::DispatchQueue::serial("executor-test"));
    Ref<platform::OperationQueue> operations(platform::OperationQueue::queue());
    std::atomic<int> customCalls{0};
    const struct {
        const char* name;
        TKExecutor* executor;
        bool runsBeforeReturning;
        bool onMainThread;
    } cases[] = {
        {"default", TKExecutor::defaultExecutor(), true, true},
        {"immediate", TKExecutor::immediateExecutor(), true, true},
        {"main thread", TKExecutor::mainThreadExecutor(), true, true},
        {"dispatch queue", TKExecutor::executorWithDispatchQueue(serial.get()), false, false},
        {"operation queue", TKExecutor::executorWithOperationQueue(operations.get()), false, false},
        {"block", TKExecutor::executorWithBlock([&](TKExecutor::Work work) {
             // Counts the handoffs, so the check after the loop shows that the executor went
             // through this block exactly once.
             ++customCalls;
             std::thread(std::move(work)).detach();
         }),
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false};
        std::atomic<bool> release{false};
        // A plain variable is enough: it is written before `ran` is set and read only after `ran`
        // has been seen true.
        std::thread::id where;
        c.executor->execute([&] {
            // Queued work waits here, so that it is seen not to have run yet.
            if (!c.runsBeforeReturning) knot_test::waitUntil([&] { return release.load(); });
            where = std::this_thread::get_id();
            ran = true;
        });
        // Inline work has finished by now; queued work is still held, because `release` is set
        // only on the next line.
        EXPECT_EQ(ran.load(), c.runsBeforeReturning);
        release = true;
        ASSERT_TRUE(knot_test::waitUntil([&] { return ran.load(); }, knot_test::kEventWait));
        EXPECT_EQ(where == mainThread, c.onMainThread);
    }
    EXPECT_EQ(customCalls.load(), 1);
    // Repeated calls must hand back the same shared instance.
    EXPECT_EQ(TKExecutor::defaultExecutor(), TKExecutor::defaultExecutor());
    EXPECT_EQ(TKExecutor::mainThreadExecutor(), TKExecutor::mainThreadExecutor());
    EXPECT_EQ(TaskKit::version(), "1.1.0");
}

TEST(TKExecutorTest, TheMainThreadExecutorQueuesWorkFromOtherThreadsOnTheMainThread) {
    std::atomic<bool> returned{false};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> ran{false};
    std::thread caller([&] {
        TKExecutor::mainThreadExecutor()->execute([&] {
            ranOnMain = platform::Thread::isMainThread();
            ran = true;
        });
        returned = true;
    });
    // The work can only run while this (the main) thread turns its run loop,
    // which it does only once the call has returned.
    ASSERT_TRUE(knot_test::waitUntil([&] { return returned.load(); }, knot_test::kEventWait));
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return ran.load(); }, knot_test::kEventWait));
    // The caller thread uses locals of this test by reference, so it must end before they do.
    caller.join();
    EXPECT_TRUE(ranOnMain.load());
}

TEST(TKExecutorTest, TheDefaultExecutorRestoresTheDepthAfterWorkReturnsOrThrows) {
    // A fresh thread has no depth entry; after one inline run it holds 0.
    std::thread([] {
        EXPECT_EQ(TKExecutor::currentDepth(), std::nullopt);
        std::optional<int> inside;
        TKExecutor::defaultExecutor()->execute([&] { inside = TKExecutor::currentDepth(); });
        EXPECT_EQ(inside, 1);
        EXPECT_EQ(TKExecutor::currentDepth(), 0);
        // The inner work throws two runs deep and the exception passes through both, so both have
        // to undo their step for the depth to be 0 afterwards.
        EXPECT_THROW(TKExecutor::defaultExecutor()->execute([] {
            TKExecutor::defaultExecutor()->execute([] { throw std::runtime_error("work failed"); });
        }),
                     std::runtime_error);
        EXPECT_EQ(TKExecutor::currentDepth(), 0);
    }).join();
}

// With a limit of 21, levels 0 to 20 run on the caller at depths 1 to 21. Level 21 hops and sees
// depth 0 (21 - 21), and level 29 runs at depth 8.
TEST(TKExecutorTest, TheDefaultExecutorHopsToTheGlobalQueueBeyond21NestedRuns) {
    const auto caller = std::this_thread::get_id();
    constexpr int kLevels = 30;
    std::vector<std::thread::id> threads(kLevels);
    std::vector<int> depths(kLevels);
    std::atomic<int> done{0};
    std::function<void(int)> nest = [&](int level) {
        threads[level] = std::this_thread::get_id();
        depths[level] = TKExecutor::currentDepth().value_or(0);
        // `level` is captured by value because, after a hop, this call may have returned before
        // the work runs.
        if (level + 1 < kLevels) TKExecutor::defaultExecutor()->execute([&, level] { nest(level + 1); });
        ++done;
    };
    TKExecutor::defaultExecutor()->execute([&] { nest(0); });
    ASSERT_TRUE(knot_test::waitUntil([&] { return done.load() == kLevels; }, knot_test::kEventWait));
    for (int level = 0; level < kLevels; ++level) {
        SCOPED_TRACE(level);
        if (level < TKExecutor::kMaximumInlineDepth) {
            EXPECT_EQ(threads[level], caller);
            EXPECT_EQ(depths[level], level + 1);
        } else {
            // The global queue's worker starts again from nothing.
            EXPECT_NE(threads[level], caller);
            EXPECT_EQ(depths[level], level - TKExecutor::kMaximumInlineDepth);
        }
    }
    EXPECT_EQ(TKExecutor::currentDepth(), 0);
}

}  // namespace

}  // namespace tk_executor_test_cpp
