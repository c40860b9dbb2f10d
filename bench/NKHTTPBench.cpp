// Small requests to a loopback server: 200 one after the other and 200 at
// once, through the HTTP client's operations and, for comparison in the
// same run, through the curl command-line tool making the same requests
// (one process for the 200, reusing its connections as the client does);
// and a 4 MiB reply sent in chunks of 4 KiB, 10 one after the other, for
// what reading a chunked reply costs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "netkit/NKHTTPRequestOperation.h"
#include "platform/foundation/RunLoop.h"

using namespace platform;

namespace {

constexpr int kRequests = 200;
constexpr std::size_t kChunkedLength = 4 << 20;
constexpr std::size_t kChunkLength = 4 << 10;
constexpr int kChunkedRequests = 10;

// The server library listens with a backlog of 5: 200 connections at once
// overflow it, and the kernel's retries of the refused handshakes (1 s, then
// 3 s) would be what is measured. Its listening socket, found by the port,
// listens again with the longest backlog the system allows.
void widenBacklog(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening)
            ::listen(fd, SOMAXCONN);
    }
}

struct Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    Server() {
        // A worker per connection and no delayed small writes, so that the
        // server is not what is measured.
        http.new_task_queue = [] { return new httplib::ThreadPool(256); };
        http.set_tcp_nodelay(true);
        http.Get("/small",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        http.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [chunk = std::string(kChunkLength, 'c')](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= kChunkedLength)
                        sink.done();
                    else
                        sink.write(chunk.data(), chunk.size());
                    return true;
                });
        });
        port = http.bind_to_any_port("127.0.0.1");
        widenBacklog(port);
        thread = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) std::this_thread::yield();
    }
    std::string url(const char* path = "/small") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Server& server() {
    static Server* s = new Server();
    return *s;
}

Ref<NKHTTPRequestOperation> makeOperation(const char* path = "/small") {
    Ref<URLRequest> r(URLRequest::requestWithURL(server().url(path)));
    return make<NKHTTPRequestOperation>([&](NKHTTPRequestOperation& o) { return o.initWithRequest(r); });
}

void checkOK(NKHTTPRequestOperation* op, benchmark::State& state) {
    if (op->error() || op->responseData().size() != 5) state.SkipWithError("request failed");
}

void BM_NetkitSequential(benchmark::State& state) {
    Ref<OperationQueue> queue = make<OperationQueue>();
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            Ref<NKHTTPRequestOperation> op = makeOperation();
            queue->addOperation(op);
            op->waitUntilFinished(30);
            checkOK(op, state);
        }
        // The operations' notifications wait on the main queue.
        RunLoop::current()->runUntil([] { return false; }, 0);
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_NetkitConcurrent(benchmark::State& state) {
    Ref<OperationQueue> queue = make<OperationQueue>();
    for (auto _ : state) {
        std::vector<Ref<NKHTTPRequestOperation>> ops;
        for (int i = 0; i < kRequests; ++i) ops.push_back(makeOperation());
        for (auto& op : ops) queue->addOperation(op);
        queue->waitUntilAllOperationsAreFinished(60);
        for (auto& op : ops) checkOK(op, state);
        RunLoop::current()->runUntil([] { return false; }, 0);
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_NetkitChunked(benchmark::State& state) {
    Ref<OperationQueue> queue = make<OperationQueue>();
    for (auto _ : state) {
        for (int i = 0; i < kChunkedRequests; ++i) {
            Ref<NKHTTPRequestOperation> op = makeOperation("/chunked");
            queue->addOperation(op);
            op->waitUntilFinished(30);
            if (op->error() || op->responseData().size() != kChunkedLength) state.SkipWithError("request failed");
        }
        RunLoop::current()->runUntil([] { return false; }, 0);
    }
    state.SetBytesProcessed(state.iterations() * kChunkedRequests * static_cast<std::int64_t>(kChunkedLength));
}

void runCurlTool(benchmark::State& state, bool parallel) {
    std::string command = "curl -s --no-progress-meter";
    if (parallel) command += " --parallel --parallel-max 64";
    for (int i = 0; i < kRequests; ++i) command += " -o /dev/null " + server().url();
    command += " 2>/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_CurlToolSequential(benchmark::State& state) { runCurlTool(state, false); }
void BM_CurlToolConcurrent(benchmark::State& state) { runCurlTool(state, true); }

}  // namespace

BENCHMARK(BM_NetkitSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlToolSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetkitConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlToolConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetkitChunked)->Unit(benchmark::kMillisecond)->UseRealTime();
