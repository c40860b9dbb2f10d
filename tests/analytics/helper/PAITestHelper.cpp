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
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "analytics/PAI.h"
#include "analytics/PAIDictionaryBuilder.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/analytics/LeakSuppressions.h"

ANALYTICS_TEST_LEAK_SUPPRESSIONS

namespace {

void fail(const char* why) {
    std::fprintf(stderr, "analytics_test_helper: %s\n", why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: send|drain|throw HOME URL [COUNT]");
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
    if (mode == "throw") {
        pai->setTrackUncaughtExceptions(true);
        tracker->send(PAIDictionaryBuilder::createEventWithCategory("Crash", "before", "", 1)->build());
        throw std::runtime_error("the balloon burst");
    }
    fail("unknown mode");
}
