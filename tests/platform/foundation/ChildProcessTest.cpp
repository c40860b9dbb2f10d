#include "platform/foundation/ChildProcess.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace child_process_test_cpp {
namespace {

using namespace std::chrono_literals;
using platform::BoundedChild;
using platform::ChildAnswer;
using platform::ChildEnd;
using platform::ChildLimits;

// Sanitizer builds do several times the work: their bound is as many times
// longer, as the callers' bounds are.
const ChildLimits kLimits{
    .memoryBytes = 64 << 20,
    .cpuTime = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(0.3) * 1000))};

// The processes this one has started, and theirs, that are still there,
// zombies too: the fork server's children, not the server itself.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(
                 std::filesystem::path("/proc") / std::to_string(parent) / "task", ec)) {
            std::ifstream list(task.path() / "children");
            for (pid_t pid; list >> pid;) {
                parents.push_back(pid);
                if (pid != platform::forkServerProcess()) found.push_back(pid);
            }
        }
    }
    return found;
}

// A supervisor of the fork server ends just after its answer: no process is
// left once it has.
bool nothingLeft() {
    return knot_test::waitUntil([] { return children().empty(); });
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string spin(std::string_view = {}) {
    for (unsigned long i = 0;; ++i) asm volatile("" : : "r"(i));
}

// Memory is asked for and not touched: touching it would cost more
// processor time than the child has.
std::string grow(std::string_view) {
    for (;;) (void)new char[16 << 20];
}

int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth < INT_MAX ? recurse(depth + 1) + frame[0] : 0;
}

// What a serving child counted: its own copy alone changes.
int gCounted = 0;

std::string sleepForever(std::string_view) {
    for (;;) pause();
}

}  // namespace

// Each way a child's work can end reaches the caller as its own end, with a
// reason that names the bound; the caller's thread spends almost nothing
// meanwhile, and no process is left behind.
TEST(ChildProcessTest, EachEndOfTheWorkIsTheCallersAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        platform::ChildWork work;
        ChildEnd end;
        const char* reason;
    };
    const Case cases[] = {
        {"answers", [](std::string_view) { return std::string(100'000, 'x'); }, ChildEnd::Answered, "answered"},
        {"spins", spin, ChildEnd::OutOfTime, "ms of processor time"},
        {"grows", grow, ChildEnd::OutOfMemory, "bytes of memory"},
        {"runs out of stack", [](std::string_view) { return std::to_string(recurse(0)); }, ChildEnd::OutOfStack,
         "stack"},
        {"crashes", [](std::string_view) -> std::string { std::abort(); }, ChildEnd::Crashed, "died"},
        {"throws", [](std::string_view) -> std::string { throw std::runtime_error("no"); }, ChildEnd::Crashed, "died"},
        {"answers too much", [](std::string_view) { return std::string(2'000'000, 'x'); }, ChildEnd::AnswerTooLong,
         "more than"},
        {"sleeps", sleepForever, ChildEnd::Stuck, "without progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = threadSeconds();
        const ChildAnswer a = platform::runInBoundedChild(kLimits, 1'000'000, c.work, {});
        EXPECT_LE(threadSeconds() - before, knot_test::childCpuBudget(0.5));
        EXPECT_EQ(a.end, c.end) << platform::childEndReason(a.end, kLimits);
        EXPECT_NE(platform::childEndReason(a.end, kLimits).find(c.reason), std::string::npos);
        if (c.end == ChildEnd::Answered) {
            EXPECT_EQ(a.bytes.size(), 100'000u);
        }
        if (c.end == ChildEnd::OutOfTime) {
            EXPECT_GE(a.cpu, kLimits.cpuTime / 2);
        }
        EXPECT_TRUE(nothingLeft()) << children().size();
    }
}

// What the child logs reaches the parent's log with its answer.
TEST(ChildProcessTest, TheChildsLogLinesReachTheParent) {
    platform::LogCapture capture;
    const ChildAnswer a = platform::runInBoundedChild(
        kLimits, 16,
        [](std::string_view question) {
            platform::log("from the child %s", std::string(question).c_str());
            return std::string("ok");
        },
        "7");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.bytes, "ok");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"from the child 7"});
}

// One child answers many questions, keeping what it learnt between them;
// each question has the whole bound on processor time, and one past it ends
// the child, whose later questions are refused until another is started.
TEST(ChildProcessTest, ABoundedChildAnswersQuestionsInTurnEachWithinTheBound) {
    auto child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
        if (question == "spin") return spin();
        if (question == "busy") {
            // Most of a question's bound, so that several of them add up past it.
            const auto until =
                std::clock() +
                static_cast<std::clock_t>(CLOCKS_PER_SEC * 0.6 * static_cast<double>(kLimits.cpuTime.count()) / 1000);
            while (std::clock() < until) {
            }
        }
        return std::string(question) + " " + std::to_string(++gCounted);
    });
    ASSERT_NE(child, nullptr);
    std::thread asker([&] {
        for (int i = 1; i <= 5; ++i) {
            const ChildAnswer a = child->ask("busy", 64);
            ASSERT_TRUE(a) << platform::childEndReason(a.end, kLimits);
            EXPECT_EQ(a.bytes, "busy " + std::to_string(i));
        }
        const ChildAnswer empty = child->ask("", 64);
        EXPECT_EQ(empty.bytes, " 6");
        EXPECT_EQ(child->ask(std::string(100, 'q'), 64).end, ChildEnd::AnswerTooLong);
        EXPECT_FALSE(child->isRunning());
    });
    asker.join();
    EXPECT_EQ(gCounted, 0);
    EXPECT_EQ(child->ask("any", 64).end, ChildEnd::CouldNotStart);

    child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
        if (question == "spin") return spin();
        return "fine";
    });
    ASSERT_NE(child, nullptr);
    std::thread([&] {
        EXPECT_TRUE(child->ask("one", 64));
        EXPECT_EQ(child->ask("spin", 64).end, ChildEnd::OutOfTime);
        EXPECT_FALSE(child->isRunning());
    }).join();
    child.reset();
    EXPECT_TRUE(nothingLeft());
}

// Ending the caller's handle ends the child at once, whatever it was doing.
TEST(ChildProcessTest, ABoundedChildEndsWithItsHandle) {
    auto child = BoundedChild::start(kLimits, [](std::string_view) { return std::string("x"); });
    ASSERT_NE(child, nullptr);
    std::thread([&] { EXPECT_TRUE(child->ask("q", 8)); }).join();
    EXPECT_TRUE(child->isRunning());
    // Its supervisor too, when the fork server made it.
    EXPECT_EQ(children().size(), platform::forkServerProcess() > 0 ? 2u : 1u);
    child.reset();
    EXPECT_TRUE(nothingLeft());
}

// Several threads ask at once, each of a child of its own.
TEST(ChildProcessTest, ThreadsAskAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const ChildAnswer a = platform::runInBoundedChild(
                    kLimits, 64, [](std::string_view question) { return std::string(question); },
                    std::to_string(t * 100 + i));
                if (a && a.bytes == std::to_string(t * 100 + i)) ++answered;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, 20);
    EXPECT_TRUE(nothingLeft());
}

}  // namespace child_process_test_cpp
