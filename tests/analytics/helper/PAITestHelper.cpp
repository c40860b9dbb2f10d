// Runs the analytics client in a process of its own for the tests that end
// processes: the kill test and the uncaught-exception test.
//
//   analytics_test_helper send HOME URL COUNT   stores COUNT event hits, prints
//                                               "stored", dispatches, and turns
//                                               the main run loop (until killed,
//                                               at most 60 s)
//   analytics_test_helper drain HOME URL        dispatches until the store is
//                                               empty (at most 30 s); status 0
//                                               when it is
//   analytics_test_helper throw HOME URL        stores one event, then lets a
//                                               std::runtime_error escape main
//   analytics_test_helper many HOME URL COUNT LABEL
//       stores COUNT event hits ("<LABEL>-<i>") one by one, as a game sends
//       them, in a store with no most of hits, prints "stored" and ends: two
//       of them at once are two launches of the game on one home
//
// The nearly full disk: files of the process may grow to LIMIT bytes
// (RLIMIT_FSIZE; a write past it fails as on a full disk), nothing is sent.
//   analytics_test_helper fill HOME URL LIMIT COUNT MAXHITS
//       stores COUNT event hits ("hit-<i>"), each on its own as a game sends
//       them, in a store of at most MAXHITS; prints "stored <hits>"
//   analytics_test_helper burst HOME URL LIMIT
//       stores 5 small hits one by one, then at once 40 of 64 KB each (more
//       than LIMIT); prints "log <bytes of the store's log>"; then lifts the
//       limit, stores one more small hit and prints "stored <hits>"
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "analytics/PAI.h"
#include "analytics/PAIDictionaryBuilder.h"
#include "analytics/PAIThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/analytics/HeldAnalyticsThread.h"

namespace {

void fail(const char* why) {
    std::fprintf(stderr, "analytics_test_helper: %s\n", why);
    std::exit(2);
}

void limitFileSize(rlim_t bytes) {
    // A write past the limit then fails with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) fail("getrlimit");
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
}

// An event hit, padded with a custom dimension of `padding` bytes.
PAIParameters eventHit(const std::string& label, std::size_t padding = 0) {
    PAIParameters hit = PAIDictionaryBuilder::createEventWithCategory("Disk", "fill", label, 1)->build();
    if (padding) hit["&cd1"] = std::string(padding, 'p');
    return hit;
}

// Queues a hit as a tracker does and waits until the analytics thread has
// stored it (or failed to).
void storeOne(PAIBatchingDispatcher* dispatcher, const std::string& label) {
    dispatcher->queueDispatch(eventHit(label));
    PAIBatchingDispatcher::waitForAnalyticsThread();
}

long long storedHits(PAIBatchingDispatcher* dispatcher) {
    platform::Result<std::int64_t> count = dispatcher->dataStore()->hitCount();
    return count ? static_cast<long long>(*count) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: send|drain|throw|fill|burst|many HOME URL [ARGUMENTS]");
    std::string mode = argv[1];
    platform::AutoreleasePool pool;
    platform::Sandbox::setHome(argv[2]);
    PAI::setCollectEndpoints(argv[3], argv[3]);
    PAI* pai = PAI::sharedInstance();
    pai->setDispatchInterval(0);  // only explicit dispatches
    platform::Ref<PAITracker> tracker = pai->trackerWithTrackingId("UA-42-1");
    platform::RunLoop* main = platform::RunLoop::main();

    if (mode == "send") {
        if (argc < 5) fail("send needs a count");
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i)
            tracker->send(
                PAIDictionaryBuilder::createEventWithCategory("Kill", "send", "hit-" + std::to_string(i), i)->build());
        PAIBatchingDispatcher::waitForAnalyticsThread();
        std::printf("stored\n");
        std::fflush(stdout);
        pai->dispatch();
        main->runUntil([] { return false; }, 60);
        return 0;
    }
    if (mode == "drain") {
        platform::Ref<PAIBatchingDispatcher> dispatcher = pai->dispatcher();
        pai->dispatch();
        bool empty = main->runUntil(
            [&] {
                platform::Result<std::int64_t> left = dispatcher->dataStore()->hitCount();
                return left && *left == 0 && !dispatcher->hasConnection();
            },
            30);
        return empty ? 0 : 1;
    }
    if (mode == "fill") {
        if (argc < 7) fail("fill needs a limit, a count and a most of hits");
        platform::Ref<PAIBatchingDispatcher> dispatcher = pai->dispatcher();
        const std::size_t most = std::strtoull(argv[6], nullptr, 10);
        PAIDataStore* store = dispatcher->dataStore();
        // A store setting belongs to the analytics thread.
        (void)store->performBlockAndWait([&] { store->setMaxHitCount(most); });
        limitFileSize(std::strtoull(argv[4], nullptr, 10));
        const int count = std::atoi(argv[5]);
        for (int i = 0; i < count; ++i) storeOne(dispatcher, "hit-" + std::to_string(i));
        std::printf("stored %lld\n", storedHits(dispatcher));
        return 0;
    }
    if (mode == "burst") {
        if (argc < 5) fail("burst needs a limit");
        platform::Ref<PAIBatchingDispatcher> dispatcher = pai->dispatcher();
        PAIBatchingDispatcher::waitForAnalyticsThread();
        limitFileSize(std::strtoull(argv[4], nullptr, 10));
        for (int i = 0; i < 5; ++i) storeOne(dispatcher, "small-" + std::to_string(i));
        {
            // The analytics thread waits while the 40 are queued, so that
            // they are stored as one batch.
            analytics_test::HeldAnalyticsThread held(60);
            if (!held.held()) fail("the analytics thread is not free");
            for (int i = 0; i < 40; ++i) dispatcher->queueDispatch(eventHit("big-" + std::to_string(i), 64 * 1024));
        }
        PAIBatchingDispatcher::waitForAnalyticsThread();
        std::error_code ec;
        const auto log = std::filesystem::file_size(dispatcher->dataStore()->path() + "-wal", ec);
        std::printf("log %lld\n", ec ? -1LL : static_cast<long long>(log));
        limitFileSize(RLIM_INFINITY);
        storeOne(dispatcher, "after");
        std::printf("stored %lld\n", storedHits(dispatcher));
        return 0;
    }
    if (mode == "many") {
        if (argc < 6) fail("many needs a count and a label");
        platform::Ref<PAIBatchingDispatcher> dispatcher = pai->dispatcher();
        PAIDataStore* store = dispatcher->dataStore();
        (void)store->performBlockAndWait([&] { store->setMaxHitCount(0); });
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) storeOne(dispatcher, std::string(argv[5]) + "-" + std::to_string(i));
        std::printf("stored\n");
        return 0;
    }
    if (mode == "throw") {
        pai->setTrackUncaughtExceptions(true);
        tracker->send(PAIDictionaryBuilder::createEventWithCategory("Crash", "before", "", 1)->build());
        throw std::runtime_error("the balloon burst");
    }
    fail("unknown mode");
}
