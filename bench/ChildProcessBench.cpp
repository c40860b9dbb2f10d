// What a question to a bounded child costs the caller by the clock, through
// the fork server as the game asks it: one question (a supervisor and a child
// forked for it, the child setting up its bounds and its system-call filter),
// with answers of 64 bytes and 1 MiB, and a question to a serving child that
// is already running.
//
//   build/release/bench/ChildProcessBench
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "platform/foundation/ChildProcess.h"

namespace {

// As the game does first thing, before any thread starts.
const bool kServerStarted = platform::startForkServer();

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

}  // namespace
