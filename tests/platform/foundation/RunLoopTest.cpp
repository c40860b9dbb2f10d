#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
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

namespace {

// Work the stall detector is to find: it holds the thread for `seconds`
// (its own length is what the detector measures) and says how long it took.
struct SlowWork {
    double seconds;
    double* took;
    void operator()() const {
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};
struct QuickWork {
    void operator()() const {}
};

struct SlowTarget : Object {
    double took = 0;
    void pause(Timer*) { SlowWork{0.03, &took}(); }
};

}  // namespace

// Each way work reaches the main loop's thread, with quick work around the
// slow one: the longest turn is at least as long as the slow work, and names
// it: the perform's or the timer's callable (a functor's class, a lambda's
// enclosing function), a selector timer's target class and method, and a
// frame marked as a turn, with a turn of the run loop inside it counted as
// part of it; work inside other work names the inner one when it took most
// of the outer.
TEST(RunLoopStallDetector, TheLongestTurnNamesTheLongestWorkInIt) {
    RunLoop* loop = RunLoop::current();
    ASSERT_EQ(loop, RunLoop::main());
    struct Case {
        const char* name;
        std::function<double()> run;  // runs the case; returns the slow work's own length
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"a perform",
         [&] {
             double took = 0;
             loop->perform(QuickWork{});
             loop->perform(SlowWork{0.03, &took});
             loop->perform(QuickWork{});
             drain(loop);
             return took;
         },
         {"a turn of the run loop: perform ", "SlowWork"}},
        {"a block timer",
         [&] {
             double took = 0;
             loop->addTimer(Timer::timer(-1, false, [&took](Timer*) { SlowWork{0.03, &took}(); }));
             drain(loop);
             return took;
         },
         {"a turn of the run loop: timer ", "TheLongestTurnNamesTheLongestWorkInIt"}},
        {"a selector timer",
         [&] {
             Ref<SlowTarget> target = make<SlowTarget>();
             loop->addTimer(Timer::timer(-1, false, target.get(), PF_SEL(SlowTarget::pause)));
             drain(loop);
             return target->took;
         },
         {"timer ", "SlowTarget::pause"}},
        {"a marked turn with the run loop inside",
         [&] {
             double took = 0;
             RunLoop::MainTurn frame("a frame");
             loop->perform(QuickWork{});
             loop->perform(SlowWork{0.03, &took});
             drain(loop);
             RunLoop::TurnWork drawing("drawing");
             return took;
         },
         {"a frame: perform ", "SlowWork"}},
        {"work named inside other work that it takes most of",
         [&] {
             double took = 0;
             RunLoop::MainTurn frame("a frame");
             RunLoop::TurnWork composing("composing");
             loop->perform(SlowWork{0.03, &took});
             drain(loop);
             return took;
         },
         {"a frame: perform ", "SlowWork"}},
        {"the launch, with its steps and a turn of the run loop inside",
         [&] {
             double took = 0;
             RunLoop::beginLaunchTurn();
             { RunLoop::TurnWork step("the window"); }
             {
                 RunLoop::TurnWork step("the splash scene");
                 SlowWork{0.03, &took}();
             }
             loop->perform(QuickWork{});
             drain(loop);
             RunLoop::endLaunchTurn();
             return took;
         },
         {"the launch: the splash scene"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunLoop::resetLongestMainTurn();
        const double took = c.run();
        const RunLoop::TurnRecord longest = RunLoop::longestMainTurn();
        EXPECT_GT(took, 0);
        EXPECT_GE(longest.seconds, took);
        EXPECT_GE(longest.turns, 1u);
        for (const std::string& part : c.named) EXPECT_NE(longest.what.find(part), std::string::npos) << longest.what;
    }
}

// The launch is one turn, begun once and ended once: a second begin, or one
// inside another turn, adds nothing; an end when none is open does nothing;
// a frame after its end is a turn of its own, also in the record of the
// turns after the launch; and ending it inside another turn is a
// programmer's error.
TEST(RunLoopStallDetector, TheLaunchIsOneTurnOfItsOwn) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    RunLoop::resetLongestMainTurn();
    double launch = 0;
    RunLoop::beginLaunchTurn();
    RunLoop::beginLaunchTurn();
    EXPECT_TRUE(RunLoop::isInLaunchTurn());
    // Far longer than the empty frames below, however late they run.
    SlowWork{0.2, &launch}();
    {
        RunLoop::MainTurn inside("a frame inside the launch");
        EXPECT_THROW(RunLoop::endLaunchTurn(), Exception);
    }
    RunLoop::endLaunchTurn();
    RunLoop::endLaunchTurn();
    EXPECT_FALSE(RunLoop::isInLaunchTurn());
    { RunLoop::MainTurn after("a frame"); }
    {
        RunLoop::MainTurn outer("a frame");
        RunLoop::beginLaunchTurn();
        EXPECT_FALSE(RunLoop::isInLaunchTurn());
    }
    const RunLoop::TurnRecord longest = RunLoop::longestMainTurn();
    EXPECT_EQ(longest.turns, 3u);
    EXPECT_GE(longest.seconds, launch);
    EXPECT_EQ(longest.what.rfind("the launch", 0), 0u) << longest.what;
    // Its own record, and that of the turns after it, which it would hide.
    const RunLoop::TurnRecord own = RunLoop::launchTurn();
    EXPECT_EQ(own.turns, 1u);
    EXPECT_GE(own.seconds, launch);
    EXPECT_EQ(own.what, longest.what);
    const RunLoop::TurnRecord after = RunLoop::longestMainTurnAfterLaunch();
    EXPECT_EQ(after.turns, 2u);
    EXPECT_LT(after.seconds, launch);
    EXPECT_EQ(after.what.rfind("a frame", 0), 0u) << after.what;
}

// Only turns that ran something count, and only the main loop's: a turn
// that found nothing to do, and another thread's slow work, add nothing.
TEST(RunLoopStallDetector, IdleTurnsAndOtherThreadsAreNotTimed) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    RunLoop::resetLongestMainTurn();
    EXPECT_FALSE(loop->runOnce(0));
    std::thread([] {
        double took = 0;
        RunLoop* own = RunLoop::current();
        own->perform(SlowWork{0.03, &took});
        drain(own);
        RunLoop::MainTurn notMain("not the main thread");
    }).join();
    const RunLoop::TurnRecord longest = RunLoop::longestMainTurn();
    EXPECT_EQ(longest.turns, 0u);
    EXPECT_EQ(longest.seconds, 0);
    EXPECT_EQ(longest.what, "");
}

// A turn longer than the log's threshold is logged with what ran in it; the
// next, right after, waits for the rate limit.
TEST(RunLoopStallDetector, ALongTurnIsLoggedWithWhatRanInIt) {
    RunLoop* loop = RunLoop::current();
    drain(loop);
    RunLoop::resetLongestMainTurn();
    LogCapture log;
    double first = 0, second = 0;
    const auto start = std::chrono::steady_clock::now();
    loop->perform(SlowWork{RunLoop::kStallLogSeconds + 0.01, &first});
    drain(loop);
    loop->perform(SlowWork{RunLoop::kStallLogSeconds + 0.01, &second});
    drain(loop);
    const double both = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> stalls;
    for (const std::string& line : log.lines())
        if (line.find("run loop: the main thread was busy for ") == 0) stalls.push_back(line);
    ASSERT_FALSE(stalls.empty());
    EXPECT_NE(stalls[0].find("perform "), std::string::npos) << stalls[0];
    EXPECT_NE(stalls[0].find("SlowWork"), std::string::npos) << stalls[0];
    // At most a line a second.
    if (both < 1.0) {
        EXPECT_EQ(stalls.size(), 1u);
    }
    EXPECT_GE(RunLoop::longestMainTurn().seconds, std::max(first, second));
}

namespace {

std::string echo(std::string_view question) { return std::string(question); }
void noWarmth() {}

std::vector<std::string> waitLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines())
        if (line.find("the main thread waits for another process") != std::string::npos) lines.push_back(line);
    return lines;
}

}  // namespace

// The calls that wait for another process say so when the main thread of a
// program whose main loop turns makes them: once for each call and what the
// loop ran it from, naming both, and only the outermost of such calls
// nested. Another thread's are its own business.
TEST(RunLoopBlockingWait, TheMainThreadsWaitsForAnotherProcessAreLoggedOnceWithWhatCalledThem) {
    RunLoop* loop = RunLoop::current();
    ASSERT_EQ(loop, RunLoop::main());
    loop->perform([] {});
    drain(loop);
    ASSERT_TRUE(RunLoop::mainLoopHasTurned());
    const ChildLimits limits{.memoryBytes = 64 << 20, .cpuTime = std::chrono::seconds(2)};
    std::unique_ptr<BoundedChild> serving;
    std::thread([&] { serving = BoundedChild::start(limits, echo); }).join();
    ASSERT_NE(serving, nullptr);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* named;
    };
    const Case cases[] = {
        {"a question to a child", [&] { EXPECT_EQ(runInBoundedChild(limits, 64, echo, "q").bytes, "q"); },
         "runInBoundedChild"},
        {"a serving child started", [&] { EXPECT_NE(BoundedChild::start(limits, echo), nullptr); },
         "BoundedChild::start"},
        {"a serving child asked", [&] { EXPECT_EQ(serving->ask("q", 64).bytes, "q"); }, "BoundedChild::ask"},
        {"the children warmed", [] { warmChildren(noWarmth); }, "warmChildren"},
        {"a question inside another wait",
         [&] {
             RunLoop::BlockingWait outer("a layout");
             EXPECT_TRUE(runInBoundedChild(limits, 64, echo, "q"));
         },
         "a layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        for (int time = 0; time < 2; ++time) {
            loop->perform([&] { c.call(); });
            drain(loop);
        }
        const std::vector<std::string> lines = waitLines(log);
        ASSERT_EQ(lines.size(), 1u) << "once, whatever the number of calls";
        EXPECT_NE(lines[0].find(std::string(" in ") + c.named + " (called from a turn of the run loop: perform "),
                  std::string::npos)
            << lines[0];
        // The perform's block, named after the function it was written in.
        EXPECT_NE(lines[0].find("TheMainThreadsWaitsForAnotherProcess"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("runInBoundedChild", lines[0].find(c.named) + 1), std::string::npos)
            << "the inner call is not named: " << lines[0];
    }
    LogCapture log;
    // Called outside a turn, it is said so; on another thread, nothing.
    EXPECT_TRUE(runInBoundedChild(limits, 64, echo, "q"));
    std::thread([&] { EXPECT_TRUE(runInBoundedChild(limits, 64, echo, "q")); }).join();
    const std::vector<std::string> lines = waitLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("runInBoundedChild (called from outside a turn of the main loop)"), std::string::npos)
        << lines[0];
    std::thread([&] { serving.reset(); }).join();
}

// A process forked from the program once its main loop turned (the fork
// server, which the launch starts inside its turn, and every helper below
// it) has one thread, which reads as its main thread, yet it runs no loop:
// its waits for its own children are not the game's main thread waiting,
// and are not logged as such. The program's own main thread still is.
TEST(RunLoopBlockingWait, AProcessForkedFromTheProgramHasNoMainLoopOfItsOwn) {
    RunLoop* loop = RunLoop::current();
    loop->perform([] {});
    drain(loop);
    ASSERT_TRUE(RunLoop::mainLoopHasTurned());
    for (const bool inTurn : {false, true}) {
        SCOPED_TRACE(inTurn ? "forked inside a turn" : "forked between turns");
        std::optional<RunLoop::MainTurn> turn;
        if (inTurn) turn.emplace("the launch");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Only what a forked child of a threaded program may do.
        if (pid == 0) _exit(Thread::isMainThread() && !RunLoop::mainLoopHasTurned() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the forked process took itself for one whose main loop turned";
        EXPECT_TRUE(RunLoop::mainLoopHasTurned());
    }
}

}  // namespace run_loop_test_cpp
