#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Timer.h"
#include "support/TestSupport.h"

namespace run_loop_test_cpp {

using namespace platform;

namespace {

constexpr double kTimeout = knot_test::kEventWait;

struct Tracked : Object {
    explicit Tracked(std::atomic<int>* gone) : gone(gone) {}
    ~Tracked() override { ++*gone; }
    std::atomic<int>* gone;
};

// Turns the current loop until it has nothing left that is due.
void drain(RunLoop* loop) {
    while (loop->runOnce(0)) {
    }
}

}  // namespace

TEST(RunLoop, MainLoopBelongsToTheInitialThreadWhoeverAsksFirst) {
    RunLoop* fromWorker = nullptr;
    bool workerIsCurrent = true;
    RunLoop* workerOwn = nullptr;
    std::thread([&] {
        fromWorker = RunLoop::main();
        workerIsCurrent = fromWorker->isCurrent();
        workerOwn = RunLoop::current();
    }).join();
    EXPECT_EQ(fromWorker, RunLoop::main());
    EXPECT_EQ(RunLoop::current(), RunLoop::main());
    EXPECT_TRUE(RunLoop::main()->isCurrent());
    EXPECT_FALSE(workerIsCurrent);
    EXPECT_NE(workerOwn, RunLoop::main());
}

TEST(RunLoop, PerformsRunInPostingOrderAndOnlyOnTheLoopsThread) {
    RunLoop* loop = RunLoop::current();
    std::vector<int> order;
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop->perform([&order, i] { order.push_back(i); });
            ++posted;
        }
    });
    ASSERT_TRUE(loop->runUntil([&] { return order.size() == 100; }, kTimeout));
    poster.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunLoop, PostFromAnotherThreadWakesAWaitingLoop) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    std::atomic<bool> ran{false};
    std::thread poster([&] { loop->perform([&] { ran = true; }); });
    double start = RunLoop::now();
    // One long wait: only the post can end it early.
    while (!ran && RunLoop::now() - start < kTimeout) loop->runOnce(kTimeout);
    poster.join();
    EXPECT_TRUE(ran);
    EXPECT_LT(RunLoop::now() - start, kTimeout);
}

TEST(RunLoop, PerformPostedDuringATurnWaitsForTheNextTurn) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        if (runs < 3) loop->perform(again);
    };
    loop->perform(again);
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(loop->runOnce(0));
}

TEST(RunLoop, AutoreleasedObjectsDieAtTheEndOfTheirTurn) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    std::atomic<int> gone{0};
    int aliveDuringTurn = -1;
    loop->perform([&] {
        (void)makeAutoreleased<Tracked>(&gone);
        aliveDuringTurn = gone.load();
    });
    Timer::scheduledTimer(0, false, [&](Timer*) { (void)makeAutoreleased<Tracked>(&gone); });
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(aliveDuringTurn, 0);
    EXPECT_EQ(gone.load(), 2);
}

TEST(RunLoop, RunUntilReportsTimeoutAndNoticesConditionsChangedWithoutAPost) {
    RunLoop* loop = RunLoop::current();
    double start = RunLoop::now();
    EXPECT_FALSE(loop->runUntil([] { return false; }, 0.05));
    EXPECT_GE(RunLoop::now() - start, 0.05);

    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(loop->runUntil([&] { return flag.load(); }, kTimeout));
    setter.join();
}

// A run that made its frames faster than they are shown leaves frame time
// ahead of the wall clock; one that made them slower, behind it. Either way,
// back on the wall clock the time goes on from the last frame, so that an
// interval begun on frame time and ended after it (a recording, a sound)
// comes out neither negative nor huge, and a timer set on frame time fires
// when its interval has passed.
TEST(RunLoop, TheClockGoesOnFromFrameTimeWhenFrameTimeEnds) {
    for (const double lead : {3600.0, -3600.0}) {
        SCOPED_TRACE(lead);
        RunLoop* loop = RunLoop::current();
        const double start = RunLoop::startFrameTime();
        RunLoop::setFrameTime(start + lead);
        std::atomic<int> fired{0};
        loop->addTimer(Timer::timer(0.05, false, [&](Timer*) { ++fired; }));
        const double last = RunLoop::now();
        RunLoop::endFrameTime();
        const double after = RunLoop::now();
        EXPECT_FALSE(RunLoop::isOnFrameTime());
        EXPECT_GE(after, last);
        EXPECT_LT(after - last, kTimeout);
        EXPECT_TRUE(loop->runUntil([&] { return fired.load() == 1; }, kTimeout));
        EXPECT_GE(RunLoop::now() - last, 0.05);
        // Ending it again changes nothing.
        const double before = RunLoop::now();
        RunLoop::endFrameTime();
        EXPECT_GE(RunLoop::now(), before);
        EXPECT_LT(RunLoop::now() - before, kTimeout);
    }
}

TEST(RunLoop, RunReturnsWhenStoppedFromAPerformOrAnotherThread) {
    RunLoop* loop = RunLoop::current();
    int ran = 0;
    loop->perform([&] { ++ran; });
    loop->perform([&] { loop->stop(); });
    loop->run();
    EXPECT_EQ(ran, 1);

    std::atomic<bool> running{false};
    std::thread stopper([&] {
        // Stop only once the loop is turning, so that this exercises the wake.
        while (!running) std::this_thread::yield();
        loop->stop();
    });
    loop->perform([&] { running = true; });
    loop->run();
    stopper.join();
    EXPECT_TRUE(running);
}

TEST(RunLoop, AnExceptionFromAPerformKeepsTheBlocksBehindIt) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    std::vector<int> order;
    loop->perform([&] { order.push_back(1); });
    loop->perform([] { throw std::runtime_error("boom"); });
    loop->perform([&] { order.push_back(3); });
    EXPECT_THROW(loop->runOnce(0), std::runtime_error);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(loop->pendingPerformCount(), 1u);
    drain(loop);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(RunLoop, RunningAnotherThreadsLoopAsserts) {
    RunLoop* other = nullptr;
    std::thread([&] {
        other = RunLoop::current();
        other->retain();
    }).join();
    EXPECT_THROW(other->runOnce(0), Exception);
    other->release();
}

TEST(RunLoop, LoopOfAnEndedThreadRefusesPostsAndReleasesWhatItHeld) {
    std::atomic<int> gone{0};
    RunLoop* loop = nullptr;
    std::thread([&] {
        loop = RunLoop::current();
        loop->retain();
        auto* payload = new Tracked(&gone);
        Ref<Tracked> keep = Ref<Tracked>::adopt(payload);
        loop->perform([keep] {});
        Timer::scheduledTimer(60, true, [keep](Timer*) {});
    }).join();
    // The thread ended without turning its loop: the block and the timer were
    // dropped with it, and nothing can be queued any more.
    EXPECT_EQ(gone.load(), 1);
    EXPECT_EQ(loop->timerCount(), 0u);
    EXPECT_FALSE(loop->perform([] {}));
    loop->release();
}

}  // namespace run_loop_test_cpp
