/*
 * Exercises serial, global and main dispatch queues, and the groups that follow work across them.
 * Blocks are queued with async, sync or after and record what they saw in locals captured by
 * reference, so the tests wait for the blocks before reading the results. On a serial queue an
 * empty sync can do that, since it takes its turn behind earlier blocks. Work on the main queue
 * needs the test to turn the main run loop, so those tests must run on the main thread.
 */
#include "platform/foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "support/TestSupport.h"

namespace dispatch_queue_test_cpp {

using namespace platform;

namespace {

constexpr double kTimeout = knot_test::kEventWait;

// Counts destructions through a pointer, so the counter must outlive every Tracked; it is atomic
// because the object may die on a worker while another thread reads.
struct Tracked : Object {
    explicit Tracked(std::atomic<int>* gone) : gone(gone) {}
    ~Tracked() override { ++*gone; }
    std::atomic<int>* gone;
};

Ref<DispatchQueue> makeSerial(const char* label) { return DispatchQueue::serial(label); }

}  // namespace

TEST(DispatchQueue, SerialQueueRunsBlocksInOrderOnOneWorker) {
    auto q = makeSerial("order");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 500; ++i) {
        // The vectors need no lock: one worker fills them in turn, and the caller reads only after
        // the sync has waited for all 500 blocks.
        q->async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // A sync takes its turn after everything queued before it.
    std::size_t seenBySync = 0;
    q->sync([&] { seenBySync = order.size(); });
    EXPECT_EQ(seenBySync, 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(DispatchQueue, SyncRunsOnTheCallerAndHoldsTheQueue) {
    auto q = makeSerial("hold");
    std::atomic<int> stage{0};
    std::thread::id ranOn;
    q->sync([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(q->isCurrent());
        q->async([&] { stage = 2; });
        // The worker waits for this block, so the async cannot overtake it.
        EXPECT_EQ(stage.load(), 0);
        stage = 1;
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(q->isCurrent());
    // Waits behind the async, so stage has gone 0, 1, 2. Had the async run inside the held block,
    // the store of 1 could have come last.
    q->sync([] {});
    EXPECT_EQ(stage.load(), 2);
}

TEST(DispatchQueue, SyncOntoAQueueTheCallerIsRunningAsserts) {
    auto a = makeSerial("a");
    auto b = makeSerial("b");
    std::atomic<int> caught{0};
    a->sync([&] {
        // Waiting here would never end, since the inner block could only start after the outer one
        // returns; the queue throws instead, and the handler sits inside the block to count it.
        try {
            a->sync([] {});
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), kInternalInconsistencyException);
            ++caught;
        }
    });
    // Through another queue: a's block waits on b, which waits on a.
    a->async([&] {
        b->sync([&] {
            try {
                a->sync([] {});
            } catch (const Exception&) {
                ++caught;
            }
        });
    });
    a->sync([] {});
    EXPECT_EQ(caught.load(), 2);
    EXPECT_THROW(DispatchQueue::main()->sync([] {}), Exception);
}

TEST(DispatchQueue, ExceptionFromASyncBlockReachesTheCallerAndTheQueueGoesOn) {
    auto q = makeSerial("throws");
    EXPECT_THROW(q->sync([] { throw std::runtime_error("no"); }), std::runtime_error);
    bool ran = false;
    q->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueue, MainQueueBlocksRunInOrderWhenTheMainLoopTurns) {
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i)
            DispatchQueue::main()->async([&order, i] {
                EXPECT_TRUE(Thread::isMainThread());
                order.push_back(i);
            });
    });
    poster.join();
    EXPECT_TRUE(order.empty());  // nothing runs until the loop turns
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return order.size() == 20; }, kTimeout));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
}

TEST(DispatchQueue, SyncOntoTheMainQueueFromAWorker) {
    std::atomic<bool> done{false};
    bool onMain = false;
    auto q = makeSerial("to-main");
    // Queued with async because a sync would run the block here on the main thread, where a sync
    // onto the main queue throws. The worker blocks until runUntil below turns the loop.
    q->async([&] {
        DispatchQueue::main()->sync([&] { onMain = Thread::isMainThread(); });
        done = true;
    });
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return done.load(); }, kTimeout));
    EXPECT_TRUE(onMain);
}

TEST(DispatchQueue, GlobalQueueRunsBlocksConcurrently) {
    ASSERT_GE(DispatchQueue::globalWorkerCount(), 2u);
    // Two blocks that each wait for the other can only both finish when they
    // run at the same time.
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        DispatchQueue::global()->async([&] {
            ++arrived;
            // The limit lets a failing run end: if the other block never arrives, finished stays
            // below 2 and the assertion after the loop reports it.
            double start = RunLoop::now();
            while (arrived < 2 && RunLoop::now() - start < kTimeout) std::this_thread::yield();
            if (arrived == 2) ++finished;
        });
    }
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return finished == 2; }, kTimeout * 2));

    std::atomic<int> many{0};
    for (int i = 0; i < 200; ++i) DispatchQueue::global()->async([&] { ++many; });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return many == 200; }, kTimeout));
    bool inline_ = false;
    DispatchQueue::global()->sync([&] { inline_ = DispatchQueue::global()->isCurrent(); });
    EXPECT_TRUE(inline_);
}

TEST(DispatchQueue, AfterRunsLaterOnItsQueue) {
    auto q = makeSerial("after");
    std::atomic<bool> serialRan{false};
    std::atomic<bool> globalRan{false};
    std::vector<int> mainOrder;
    double start = RunLoop::now();
    std::atomic<double> serialAt{0};
    q->after(0.03, [&] {
        serialAt = RunLoop::now();
        serialRan = q->isCurrent();
    });
    DispatchQueue::global()->after(0.01, [&] { globalRan = true; });
    DispatchQueue::main()->after(0.02, [&] { mainOrder.push_back(2); });
    // Posted second but due first, so mainOrder shows that the due time decides, not the order of
    // the calls.
    DispatchQueue::main()->after(0.01, [&] { mainOrder.push_back(1); });
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return serialRan && globalRan && mainOrder.size() == 2; }, kTimeout));
    EXPECT_GE(serialAt - start, 0.03);
    EXPECT_EQ(mainOrder, (std::vector<int>{1, 2}));
}

TEST(DispatchQueue, EachBlockOnAWorkerHasItsOwnPool) {
    auto q = makeSerial("pool");
    std::atomic<int> gone{0};
    int goneInSecondBlock = -1;
    // Nothing else holds the object, so it dies when the pool of this block drains. A pool shared
    // by both blocks would leave gone at 0 when the second one looks.
    q->async([&] { (void)makeAutoreleased<Tracked>(&gone); });
    q->async([&] { goneInSecondBlock = gone.load(); });
    q->sync([] {});
    EXPECT_EQ(goneInSecondBlock, 1);
}

TEST(DispatchQueue, BlocksQueuedBeforeTheQueueIsReleasedStillRun) {
    std::atomic<int> ran{0};
    {
        // The test's only reference ends with this scope, perhaps with blocks still pending; ran
        // lives outside it because they may run later.
        Ref<DispatchQueue> q = DispatchQueue::serial("short-lived");
        for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
    }
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return ran == 10; }, kTimeout));
}

TEST(DispatchGroup, NotifiesOnceEveryMemberHasLeft) {
    Ref<DispatchGroup> group = DispatchGroup::group();
    std::atomic<int> done{0};
    bool notified = false;
    int doneWhenNotified = -1;
    for (int i = 0; i < 8; ++i) group->async(DispatchQueue::global(), [&] { ++done; });
    group->enter();  // a member that leaves by hand
    group->notify(DispatchQueue::main(), [&] {
        notified = true;
        doneWhenNotified = done;
    });
    // Even with all eight blocks finished, the member entered by hand keeps the group busy, so
    // this wait must time out.
    EXPECT_FALSE(group->wait(0.01));
    group->leave();
    EXPECT_TRUE(group->wait(kTimeout));
    // The wait above covers the members only; the notify block sits on the main queue and needs
    // the loop to turn.
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return notified; }, kTimeout));
    EXPECT_EQ(doneWhenNotified, 8);
    EXPECT_THROW(group->leave(), Exception);

    // An empty group notifies at once.
    bool immediate = false;
    group->notify(DispatchQueue::main(), [&] { immediate = true; });
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return immediate; }, kTimeout));
}

}  // namespace dispatch_queue_test_cpp
