// One step of the action manager with 10,000 running actions, spread over
// many targets (one action each) or fewer targets (ten each).
#include <benchmark/benchmark.h>

#include <vector>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "platform/foundation/Object.h"

namespace {

struct Target : platform::Object {};

void BM_ActionManagerStep(benchmark::State& state) {
    const auto targets = static_cast<int>(state.range(0));
    const auto perTarget = static_cast<int>(state.range(1));
    platform::AutoreleasePool pool;
    auto manager = platform::make<KNActionManager>();
    std::vector<platform::Ref<Target>> nodes;
    nodes.reserve(static_cast<std::size_t>(targets));
    for (int i = 0; i < targets; ++i) {
        nodes.push_back(platform::make<Target>());
        // Long enough never to finish during the run: every step is a real one.
        for (int j = 0; j < perTarget; ++j)
            manager->addAction(KNActionInterval::actionWithDuration(1e9), nodes.back(), false);
    }
    manager->update(1.0 / 60);  // the first ticks
    for (auto _ : state) manager->update(1.0 / 60);
    state.SetItemsProcessed(state.iterations() * targets * perTarget);
    manager->removeAllActions();
}

}  // namespace

BENCHMARK(BM_ActionManagerStep)->Args({10000, 1})->Args({1000, 10})->Unit(benchmark::kMicrosecond);
