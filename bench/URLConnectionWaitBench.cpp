// A loading thread whose request waits on a server that never answers: what
// that wait costs the thread (CPU seconds per second), and how soon the
// thread still serves a block another thread posts to it and a timer of its
// own, beside the same thread with no request.
//
//   build/release/bench/URLConnectionWaitBench
#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "LoopbackServer.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/net/URLConnection.h"

using namespace platform;

namespace {

double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `block` on the loading thread and waits for it.
template <class Block>
void onLoadingThread(Block&& block) {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    bool done = false;
    URLConnection::loadingRunLoop()->perform([&, state] {
        block();
        std::lock_guard lock(state->first);
        done = true;
        state->second.notify_all();
    });
    std::unique_lock lock(state->first);
    state->second.wait(lock, [&] { return done; });
}

// With `waiting`, one request to a server that holds it until the benchmark
// ends; the loading thread's CPU per second of the benchmark as a counter.
class Scene {
public:
    Scene(benchmark::State& state, bool waiting) : _state(state) {
        if (waiting) {
            _server.http().Get("/held", [this](const httplib::Request&, httplib::Response& res) {
                _gate.wait(600);
                res.set_content("late", "text/plain");
            });
            _server.start();
            Ref<URLRequest> request(URLRequest::requestWithURL(_server.url("/held")));
            request->setTimeoutInterval(600);
            URLConnection::sendAsynchronousRequest(request, nullptr,
                                                   [](URLResponse*, const Data&, const std::optional<Error>&) {});
        }
        onLoadingThread([this] { _cpuAtStart = threadCPUSeconds(); });
        _start = RunLoop::now();
    }
    ~Scene() {
        double cpuAtEnd = 0;
        onLoadingThread([&] { cpuAtEnd = threadCPUSeconds(); });
        _state.counters["loadingCPU/s"] = (cpuAtEnd - _cpuAtStart) / (RunLoop::now() - _start);
        _gate.open();
        _server.stop();
    }

private:
    benchmark::State& _state;
    knot_test::Gate _gate;  // before the server: a handler may wait on it until the server stops
    knot_test::LoopbackServer _server;
    double _cpuAtStart = 0;
    double _start = 0;
};

// Per iteration: a block posted from this thread, until it has run there.
void BM_PostedBlock(benchmark::State& state) {
    Scene scene(state, state.range(0) != 0);
    for (auto _ : state) onLoadingThread([] {});
}
BENCHMARK(BM_PostedBlock)->ArgName("waitingRequest")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Per iteration: a 2 ms timer of the loading thread, until it has fired;
// the mean time after its fire date as a counter.
void BM_TimerOnLoadingThread(benchmark::State& state) {
    Scene scene(state, state.range(0) != 0);
    double late = 0;
    for (auto _ : state) {
        auto fired = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        bool done = false;
        URLConnection::loadingRunLoop()->perform([&, fired] {
            const double due = RunLoop::now() + 0.002;
            Timer::scheduledTimer(0.002, false, [&, fired, due](Timer*) {
                std::lock_guard lock(fired->first);
                late += RunLoop::now() - due;
                done = true;
                fired->second.notify_all();
            });
        });
        std::unique_lock lock(fired->first);
        fired->second.wait(lock, [&] { return done; });
    }
    state.counters["lateness_ms"] = 1000 * late / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimerOnLoadingThread)
    ->ArgName("waitingRequest")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
