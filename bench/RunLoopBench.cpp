// What a turn of the main run loop costs, with the stall detector timing it:
// a turn of one quick perform and of 64, and the detector's own part, one
// named piece of work (TurnWork) inside a turn, and one turn marked around
// nothing (MainTurn).
//
//   build/release/bench/RunLoopBench
#include <benchmark/benchmark.h>

#include "platform/foundation/RunLoop.h"

using namespace platform;

namespace {

void BM_MainLoopTurn(benchmark::State& state) {
    RunLoop* loop = RunLoop::main();
    const auto performs = state.range(0);
    std::int64_t ran = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < performs; ++i) loop->perform([&ran] { ++ran; });
        loop->runOnce(0);
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * performs);
}
BENCHMARK(BM_MainLoopTurn)->Arg(1)->Arg(64);

void BM_TurnWorkInATurn(benchmark::State& state) {
    RunLoop::MainTurn turn("a turn");
    for (auto _ : state) {
        RunLoop::TurnWork work("perform", typeid(state));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TurnWorkInATurn);

void BM_EmptyMainTurn(benchmark::State& state) {
    for (auto _ : state) {
        RunLoop::MainTurn turn("a turn");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmptyMainTurn);

}  // namespace
