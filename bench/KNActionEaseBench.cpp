// One tick of the action manager with 10,000 nodes, each running a sequence
// of a move, a rotation and a fade under an ease (repeated forever, so that
// every tick does the full work).
#include <benchmark/benchmark.h>

#include <vector>

#include "knot2d/KNActionEase.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNNode.h"
#include "platform/foundation/Object.h"

namespace {

void BM_EasedSequencesTick(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    platform::AutoreleasePool pool;
    auto manager = platform::make<KNActionManager>();
    std::vector<platform::Ref<KNNodeRGBA>> nodes;
    nodes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        nodes.push_back(platform::make<KNNodeRGBA>([](KNNodeRGBA& n) { return n.init(); }));
        nodes.back()->setActionManager(manager);
        nodes.back()->onEnter();
        KNFiniteTimeAction* sequence =
            KNSequence::actions(KNMoveBy::actionWithDuration(1, {100, 50}), KNRotateBy::actionWithDuration(0.5, 90),
                                KNFadeTo::actionWithDuration(0.5, 64));
        nodes.back()->runAction(KNRepeatForever::actionWithAction(
            KNEaseInOut::actionWithAction(static_cast<KNActionInterval*>(sequence), 2.0f)));
    }
    pool.drain();
    manager->update(1.0 / 60);  // the first ticks
    for (auto _ : state) manager->update(1.0 / 60);
    state.SetItemsProcessed(state.iterations() * count);
    manager->removeAllActions();
}

}  // namespace

BENCHMARK(BM_EasedSequencesTick)->Arg(10000)->Unit(benchmark::kMicrosecond);
