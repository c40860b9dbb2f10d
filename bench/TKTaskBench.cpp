// A chain of 10,000 continuations run to its end: on the default executor,
// which runs 21 nested levels inline before each hop to the global queue, and
// on a serial queue, which hops for every one.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "taskkit/TKTask.h"

namespace {

constexpr int kLength = 10000;

void runChain(benchmark::State& state, TKExecutor* executor) {
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        platform::Ref<TKTaskCompletionSource> source(TKTaskCompletionSource::taskCompletionSource());
        platform::Ref<TKTask> last(source->task());
        for (int i = 0; i < kLength; ++i)
            last = last->continueWithExecutor(executor,
                                              [](TKTask*) -> platform::Ref<platform::Object> { return nullptr; });
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        last->continueWithExecutor(TKExecutor::immediateExecutor(), [&](TKTask*) -> platform::Ref<platform::Object> {
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
            return nullptr;
        });
        source->setResult(nullptr);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    }
    state.SetItemsProcessed(state.iterations() * kLength);
}

void BM_ChainOnTheDefaultExecutor(benchmark::State& state) { runChain(state, TKExecutor::defaultExecutor()); }

void BM_ChainOnASerialQueue(benchmark::State& state) {
    platform::Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("bench-chain"));
    runChain(state, TKExecutor::executorWithDispatchQueue(queue.get()));
}

BENCHMARK(BM_ChainOnTheDefaultExecutor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainOnASerialQueue)->Unit(benchmark::kMillisecond);

}  // namespace
