// What a question to a bounded child costs the caller by the clock, through
// the fork server as the game asks it: one question (a supervisor and a child
// forked for it, the child setting up its bounds and its system-call filter),
// with answers of 64 bytes and 1 MiB, a question to a serving child that is
// already running, and one whose work makes 10,000 system calls (each passing
// the child's filter).
//
//   build/release/bench/ChildProcessBench
//   KNOT_BENCH_CHILD_FILTER=off build/release/bench/ChildProcessBench   # the children unfiltered
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/foundation/ChildProcess.h"

namespace {

// As the game does first thing, before any thread starts; the children of
// a server started unfiltered are, for a comparison.
const bool kServerStarted = [] {
    const char* filter = std::getenv("KNOT_BENCH_CHILD_FILTER");
    if (filter && std::string_view(filter) == "off") platform::benchmarkChildrenWithoutFilter();
    return platform::startForkServer();
}();

const platform::ChildLimits kLimits{.memoryBytes = 64 << 20, .cpuTime = std::chrono::milliseconds(2000)};

std::string sized(std::string_view question) { return std::string(std::stoul(std::string(question)), 'a'); }

void BM_OneQuestion(benchmark::State& state) {
    if (!kServerStarted) state.SkipWithError("no fork server");
    const std::string question = std::to_string(state.range(0));
    for (auto _ : state) {
        const platform::ChildAnswer a = platform::runInBoundedChild(kLimits, 1 << 20, sized, question);
        if (!a) state.SkipWithError(platform::childEndReason(a.end, kLimits).c_str());
        benchmark::DoNotOptimize(a.bytes.data());
    }
}
BENCHMARK(BM_OneQuestion)->Arg(64)->Arg(1 << 20)->UseRealTime();

void BM_ServingChildQuestion(benchmark::State& state) {
    if (!kServerStarted) state.SkipWithError("no fork server");
    auto child = platform::BoundedChild::start(kLimits, sized);
    if (!child) return state.SkipWithError("no serving child");
    const std::string question = std::to_string(state.range(0));
    // Never from the main thread.
    std::thread([&] {
        for (auto _ : state) {
            const platform::ChildAnswer a = child->ask(question, 1 << 20);
            if (!a) state.SkipWithError(platform::childEndReason(a.end, kLimits).c_str());
            benchmark::DoNotOptimize(a.bytes.data());
        }
    }).join();
}
BENCHMARK(BM_ServingChildQuestion)->Arg(64)->UseRealTime();

// A call the C library cannot answer itself: the process's processor time.
std::string manyCalls(std::string_view) {
    long sum = 0;
    for (int i = 0; i < 10'000; ++i) {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        sum += t.tv_nsec & 1;
    }
    return std::to_string(sum);
}

void BM_ServingChildSystemCalls(benchmark::State& state) {
    if (!kServerStarted) state.SkipWithError("no fork server");
    auto child = platform::BoundedChild::start(kLimits, manyCalls);
    if (!child) return state.SkipWithError("no serving child");
    std::thread([&] {
        for (auto _ : state) {
            const platform::ChildAnswer a = child->ask("calls", 64);
            if (!a) state.SkipWithError(platform::childEndReason(a.end, kLimits).c_str());
            benchmark::DoNotOptimize(a.bytes.data());
        }
    }).join();
}
BENCHMARK(BM_ServingChildSystemCalls)->UseRealTime();

}  // namespace
