// The analytics client's throughput: hits stored (10,000 queued at once; the
// dispatcher stores what its queue holds in one transaction) and hits sent to
// a collector on 127.0.0.1, one request per hit as the client sends them, and
// in POST batches.
#include <benchmark/benchmark.h>

#include <atomic>

#include "LoopbackServer.h"
#include "analytics/PAIBatchingDispatcher.h"
#include "analytics/PAIDictionaryBuilder.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

namespace {

constexpr int kHits = 10000;

// Answers 200 to each hit request, GET or POST, and counts it. The handler captures `this`, so a
// Collector must stay where it was built. The count is atomic because httplib runs handlers on its
// own threads.
struct Collector {
    Collector() {
        auto count = [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = 200;
        };
        server.http().Get("/collect", count);
        server.http().Post("/collect", count);
        server.start();
    }
    // The server stops before the members its handlers read go.
    ~Collector() { server.stop(); }
    knot_test::LoopbackServer server;
    std::atomic<int> requests{0};
};

// A dispatcher over a fresh store in a temporary folder. `dir` is declared first, so it is
// destroyed last, after the references to the store and dispatcher that use its file.
struct Client {
    explicit Client(const std::string& url) {
        store = platform::make<PAIDataStore>([&](PAIDataStore& s) { return s.initWithPath(dir.file("hits.sql")); });
        store->setMaxHitCount(0);
        dispatcher = platform::make<PAIBatchingDispatcher>(
            [&](PAIBatchingDispatcher& d) { return d.initWithDataStore(store, url, url); });
        dispatcher->setDispatchInterval(0);
        PAIBatchingDispatcher::waitForAnalyticsThread();
    }
    ~Client() { dispatcher->invalidate(); }
    void store10k() {
        for (int i = 0; i < kHits; ++i)
            dispatcher->queueDispatch(
                PAIDictionaryBuilder::createEventWithCategory("Balloon", "pop", "sheep", i)->build());
        // Queueing alone does not mean stored: this wait puts the storing inside the caller's
        // timing and makes the hit count worth checking afterwards.
        PAIBatchingDispatcher::waitForAnalyticsThread();
    }
    knot_test::TempDir dir;
    platform::Ref<PAIDataStore> store;
    platform::Ref<PAIBatchingDispatcher> dispatcher;
};

void BM_StoreHits(benchmark::State& state) {
    for (auto _ : state) {
        // Nothing pauses the timer here, so building the client and tearing it down count in the
        // time along with the storing. No dispatch is asked for.
        Client client("http://127.0.0.1:9/collect");
        client.store10k();
        if (*client.store->hitCount() != kHits) state.SkipWithError("hits missing");
    }
    // The rate is kHits times the iterations over the wall time: one iteration of 0.5 s gives
    // 20,000 hits/s.
    state.counters["hits/s"] = benchmark::Counter(kHits, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StoreHits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void sendHits(benchmark::State& state, unsigned batching) {
    Collector collector;
    for (auto _ : state) {
        // Setup and storing stay off the clock; the client's teardown at the end of the loop body
        // is on it.
        state.PauseTiming();
        Client client(collector.server.url("/collect"));
        client.dispatcher->setBatchingStrategy(batching);
        client.store10k();
        state.ResumeTiming();
        client.dispatcher->dispatch();
        // Both conditions are needed, since a connection can remain after the hits run out. The
        // wait gives up after 600 s.
        bool drained = platform::RunLoop::main()->runUntil(
            [&] { return !client.dispatcher->hasHits() && !client.dispatcher->hasConnection(); }, 600);
        if (!drained || *client.store->hitCount() != 0) state.SkipWithError("hits left unsent");
    }
    state.counters["hits/s"] = benchmark::Counter(kHits, benchmark::Counter::kIsIterationInvariantRate);
    // The collector outlives the loop, so this total would add up over iterations; the benchmarks
    // below run one.
    state.counters["requests"] = collector.requests.load();
}

void BM_SendHitsOnePerRequest(benchmark::State& state) { sendHits(state, 0); }
void BM_SendHitsInBatches(benchmark::State& state) { sendHits(state, 1); }
BENCHMARK(BM_SendHitsOnePerRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SendHitsInBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
