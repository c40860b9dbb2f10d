#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/Object.h"

namespace {
// The running test's pool. A plain pointer, which exit leaves alone: a test
// that another thread ends the process in the middle of (exit called while
// the test still runs) never ends, and its pool stays reachable rather than
// read as a leak.
platform::AutoreleasePool* gPool = nullptr;

// Every test runs inside its own autorelease pool, as a turn of the main loop
// would, so objects autoreleased by one test are gone before the next.
class PoolPerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { gPool = new platform::AutoreleasePool; }
    void OnTestEnd(const testing::TestInfo&) override {
        delete gPool;
        gPool = nullptr;
    }
};

// With KNOT_TEST_PROCESSOR_TIME set (each stage of scripts/test sets it), the
// program's output ends with a line of what it cost: the wall time of its
// tests and the processor time it took, its own and its children's that it
// waited for. A test whose processor time is far below its wall time on a
// quiet machine waits on something other than its own work (the stages'
// figures, scripts/test-times). The variable is taken out of the environment
// before main, so that the copies of the program a test starts, and every
// other program, print no such line.
class ProcessorTime : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest&) override { _start = std::chrono::steady_clock::now(); }
    void OnTestProgramEnd(const testing::UnitTest&) override {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        rusage self{}, children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        std::printf(
            "== test program: wall %.2f s, processor %.2f s (user %.2f s, system %.2f s), its children %.2f s\n", wall,
            seconds(self.ru_utime) + seconds(self.ru_stime), seconds(self.ru_utime), seconds(self.ru_stime),
            seconds(children.ru_utime) + seconds(children.ru_stime));
        std::fflush(stdout);
    }
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new PoolPerTest);
    if (std::getenv("KNOT_TEST_PROCESSOR_TIME")) {
        unsetenv("KNOT_TEST_PROCESSOR_TIME");
        testing::UnitTest::GetInstance()->listeners().Append(new ProcessorTime);
    }
    return true;
}();
}  // namespace
