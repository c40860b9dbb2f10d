// What saving one of the back end's lists costs the main thread: a list of
// 132 records (every one rewritten) made in one batch of the parents
// section's cache, a real SQLite file in a temporary folder on this machine's
// disk, whose flush is counted in the wall time. "main_cpu_us" and the
// iteration time are the main thread's processor and wall time from the
// batch's start to its end; "saved_us" is the wall time until a fetch on the
// main thread sees the list, the save's own flush included.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>

#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKEntities.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"

namespace {

constexpr int kRecords = 132;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

platform::Value entry(int i, long long round) {
    using platform::Value;
    const Value app = Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", "bench"}};
    return Value::Dictionary{
        {"application", app},
        {"morefunapp", Value::Dictionary{{"objectId", "app" + std::to_string(i)},
                                         {"updatedAt", "round " + std::to_string(round)},
                                         {"active", true},
                                         {"name", "Application " + std::to_string(i)},
                                         {"ioas", "false"},
                                         {"platForm", "universal"},
                                         {"outlink", "https://example.invalid/" + std::to_string(i)}}}};
}

void BM_ListSave(benchmark::State& state) {
    knot_test::TempDir home;
    platform::Sandbox::setHome(home.str());
    ZOLKCoreDataManager::purgeDefaultManager();
    auto* store = ZOLKCoreDataManager::defaultManager();
    long long round = 0;
    double cpu = 0, saved = 0;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        ++round;
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = threadSeconds();
        {
            ZOLKCoreDataManager::Batch batch(store);
            for (int i = 0; i < kRecords; ++i)
                benchmark::DoNotOptimize(ZOLKMoreAppsEntity::moreAppsWithDictionary(entry(i, round)));
        }
        const double cpuEnd = threadSeconds();
        const auto wallEnd = std::chrono::steady_clock::now();
        auto stored = store->objectsForEntity(ZOLKMoreAppsEntity::kEntityName, std::nullopt, {});
        const auto savedAt = std::chrono::steady_clock::now();
        if (!stored || stored->size() != kRecords) state.SkipWithError("the list was not saved");
        cpu += cpuEnd - cpuStart;
        saved += std::chrono::duration<double>(savedAt - wallStart).count();
        state.SetIterationTime(std::chrono::duration<double>(wallEnd - wallStart).count());
    }
    state.counters["main_cpu_us"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
    state.counters["saved_us"] = benchmark::Counter(saved * 1e6 / static_cast<double>(state.iterations()));
    ZOLKCoreDataManager::purgeDefaultManager();
    platform::Sandbox::setHome("");
}
BENCHMARK(BM_ListSave)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

platform::Value promotionEntry(int i, long long round) {
    using platform::Value;
    const Value app = Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", "bench"}};
    return Value::Dictionary{{"application", app},
                             {"promotion", Value::Dictionary{{"objectId", "promo" + std::to_string(i)},
                                                             {"updatedAt", "round " + std::to_string(round)},
                                                             {"active", true},
                                                             {"title", "Promotion " + std::to_string(i)}}}};
}

// The two lists of a registration as they arrive, one right after the other:
// 32 promotions, then 100 applications, each list's batch also fetching its
// entity's stored records from the file (as the pruning of withdrawn records
// does). The second list's fetch finds the first list's save still being
// written and waits for it: the iteration time is the main thread's wall
// time for both lists.
void BM_TwoListsBackToBack(benchmark::State& state) {
    knot_test::TempDir home;
    platform::Sandbox::setHome(home.str());
    ZOLKCoreDataManager::purgeDefaultManager();
    auto* store = ZOLKCoreDataManager::defaultManager();
    long long round = 0;
    double cpu = 0;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        ++round;
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = threadSeconds();
        {
            ZOLKCoreDataManager::Batch batch(store);
            for (int i = 0; i < 32; ++i)
                benchmark::DoNotOptimize(ZOLKAdEntity::adWithDictionary(promotionEntry(i, round)));
            benchmark::DoNotOptimize(
                store->objectsForEntity(ZOLKAdEntity::kEntityName, ZOLKPredicate{"parentApp.objectId", "bench"}, {}));
        }
        {
            ZOLKCoreDataManager::Batch batch(store);
            for (int i = 0; i < 100; ++i)
                benchmark::DoNotOptimize(ZOLKMoreAppsEntity::moreAppsWithDictionary(entry(i, round)));
            benchmark::DoNotOptimize(store->objectsForEntity(ZOLKMoreAppsEntity::kEntityName,
                                                             ZOLKPredicate{"parentApp.objectId", "bench"}, {}));
        }
        const double cpuEnd = threadSeconds();
        const auto wallEnd = std::chrono::steady_clock::now();
        cpu += cpuEnd - cpuStart;
        state.SetIterationTime(std::chrono::duration<double>(wallEnd - wallStart).count());
        if (!store->objectsForEntity(ZOLKAdEntity::kEntityName, std::nullopt, {}))
            state.SkipWithError("the lists were not saved");
    }
    state.counters["main_cpu_us"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
    ZOLKCoreDataManager::purgeDefaultManager();
    platform::Sandbox::setHome("");
}
BENCHMARK(BM_TwoListsBackToBack)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
