// One scheduler tick with 10,000 per-frame update targets and 10,000 timers
// (one per target, firing on every tick), the load of a busy scene.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "knot2d/KNScheduler.h"

namespace {

class Target : public platform::Object, public KNUpdatable {
public:
    void update(double dt) override { total += dt; }
    void tick(double elapsed) { total += elapsed; }
    double total = 0;
};

void BM_SchedulerTick(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    auto scheduler = platform::make<KNScheduler>(&KNScheduler::init);
    std::vector<platform::Ref<Target>> targets;
    targets.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        targets.push_back(platform::make<Target>());
        // Priorities spread over the three lists, as nodes and the action manager use them.
        const std::int64_t priority = (i % 3) - 1;
        scheduler->scheduleUpdateForTarget(targets.back(), priority, false);
        scheduler->scheduleSelector(KN_SEL(Target::tick), targets.back(), 0, false);
    }
    scheduler->update(1.0 / 60);  // arms the timers
    for (auto _ : state) scheduler->update(1.0 / 60);
    benchmark::DoNotOptimize(targets.front()->total);
    state.SetItemsProcessed(state.iterations() * 2 * n);
}

BENCHMARK(BM_SchedulerTick)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
