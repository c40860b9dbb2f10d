// A program that opens a container and returns from main while threads still
// use the tag manager: the logger, the advertising-id provider and the shared
// manager are read, and the container's rules and macros evaluated, on other
// threads while exit destroys what static storage holds. Its rules hash,
// encode, store image-pixel hits and hand analytics hits to the analytics
// client, and both are sent to a loopback collector while the program ends.
// The case runs such a program (a copy of this test program started afresh,
// never a fork of it) many times, and each run must end cleanly.
#include <gtest/gtest.h>

// Rules are written with designated initialisers that name only what they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "TAGResourceBuilder.h"
#include "analytics/PAI.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/analytics/Collector.h"
#include "tagmanager/TAGAdIdAccess.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/hits/TAGDispatcher.h"
#include "tagmanager/tags/TAGAnalyticsTag.h"
#include "tagmanager/util/TAGLog.h"
#include "tagmanager/util/TAGObjects.h"

namespace tag_process_exit_test_cpp {

namespace {

constexpr const char* kHomeVariable = "TAG_EXIT_TEST_HOME";
// The collector the parent runs on 127.0.0.1, and the number of the run.
constexpr const char* kCollectorVariable = "TAG_EXIT_TEST_COLLECTOR";
constexpr const char* kRunVariable = "TAG_EXIT_TEST_RUN";
constexpr const char* kContainerId = "CTR-EXIT";
// Nothing listens there: the container is never refreshed from the network.
constexpr const char* kNowhere = "http://127.0.0.1:9";
constexpr int kReaders = 4;

// Lines, reads and evaluations counted by the program's threads; plain
// atomics, which exit leaves alone.
std::atomic<long> gLines{0};
std::atomic<long> gReads{0};
std::atomic<long> gEvaluations{0};
// Events pushed so far, and whether main is on its way out. Until then the
// threads push a few hundred events only: every event stores hits that wait
// for the one tag thread and the senders, and on a loaded machine an endless
// stream would keep the first hit from going out for long. From then on they
// push without pause.
constexpr long kPushesBeforeTheEnd = 200;
std::atomic<long> gPushes{0};
std::atomic<bool> gEnding{false};

// Ends the program at once, saying why, from any thread.
[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "exit test: %s\n", why);
    std::abort();
}

// The application's logger: counts, and prints the errors it does not expect.
class CountingLogger : public TAGLogger {
public:
    // Errors other than the one the threads ask for show in the test's
    // output: they say why a macro gave nothing.
    void error(const std::string& line) override { show(line); }
    void warning(const std::string&) override { ++gLines; }
    void info(const std::string&) override { ++gLines; }
    void debug(const std::string&) override { ++gLines; }
    void verbose(const std::string&) override { ++gLines; }
    void setLogLevel(int32_t) override {}
    int32_t logLevel() const override { return kTAGLoggerLogLevelVerbose; }

private:
    static void show(const std::string& line) {
        ++gLines;
        if (line != "Invalid macro: missing") std::fprintf(stderr, "exit test: %s\n", line.c_str());
    }
};

class Provider : public TAGAdIdAccess {
public:
    std::string retrieveId() override { return "AD-EXIT"; }
    bool retrieveTrackingFlag() override { return true; }
};

// The program's default container, as its bundle holds it. Its one rule
// fires on every event: an image pixel whose address carries the hash and the
// base64 form of a random number, made afresh each time so that neither is
// kept from one evaluation to the next, the same pixel once only (an
// unrepeatable id), and an analytics event. Every hit names the run.
std::string exitContainer(const std::string& collector, const std::string& run) {
    using tag_test::ResourceBuilder;
    ResourceBuilder b;
    b.macro("random", "_r", {});
    b.macro("hashed", "_hsh", {{"arg0", b.ref("random")}, {"algorithm", b.str("SHA-256")}});
    b.macro("encoded", "_enc", {{"arg0", b.ref("random")}, {"output_format", b.str("base64")}});
    const int url = b.list({b.str(collector + "?run=" + run + "&h="), b.ref("hashed"), b.str("&b="), b.ref("encoded")},
                           tagmanager::TAGPValue::TEMPLATE);
    const int pixel = b.call(ResourceBuilder::kTag, "_img", {{"url", url}});
    const int once = b.call(ResourceBuilder::kTag, "_img", {{"url", url}, {"unrepeatable", b.str("exit")}});
    const int event = b.call(ResourceBuilder::kTag, "_ua",
                             {{"analytics_pass_through", b.boolean(true)},
                              {"analytics_fields", b.map({{b.str("&t"), b.str("event")},
                                                          {b.str("&tid"), b.str("UA-9-1")},
                                                          {b.str("&ec"), b.str("exit")},
                                                          {b.str("&ea"), b.str(run)}})}});
    b.rule({.addTags = {pixel, once, event}});
    return b.resource().SerializeAsString();
}

// Whether the collector has a pixel hit and an analytics hit of `run`.
bool bothHitsArrived(const analytics_test::Collector& collector, const std::string& run) {
    bool pixel = false;
    bool event = false;
    for (const auto& hit : collector.hits()) {
        auto has = [&](const char* key, const std::string& value) {
            auto found = hit.find(key);
            return found != hit.end() && found->second == value;
        };
        auto found = hit.find("h");
        pixel = pixel || (has("run", run) && found != hit.end() && !found->second.empty());
        event = event || (has("ec", "exit") && has("ea", run));
    }
    return pixel && event;
}

}  // namespace

// Run only by the case below, in a process of its own: starts threads that
// read the tag manager's process-wide slots without end, push events through
// the container's rules once it is open and ask both dispatchers to send,
// opens the container, and returns once the parent saw its hits arrive (a
// file "go" in its home), so that the program ends with the threads still
// reading, evaluating and sending.
TEST(TAGProcessExit, DISABLED_ReturnsFromMainWhileThreadsRead) {
    const char* home = std::getenv(kHomeVariable);
    const char* collector = std::getenv(kCollectorVariable);
    const char* run = std::getenv(kRunVariable);
    ASSERT_TRUE(home && collector && run);
    platform::Sandbox::setHome(home);
    platform::Bundle::setMainBundlePath(home);
    const std::string container = exitContainer(collector, run);
    ASSERT_TRUE(platform::writeFile(std::string(home) + "/" + kContainerId,
                                    platform::Data(container.begin(), container.end())));
    TAGLog::setLogger(platform::make<CountingLogger>());
    TAGAdIdAccess::setProvider(platform::make<Provider>());
    // The shared dispatchers store their hits in the Library folder and send
    // them on the system clock. The tag manager's counts the network as
    // reachable whatever interfaces the machine has: the collector is on the
    // loopback, which the system's watcher does not count.
    std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
    PAIReachabilityApi reachable;
    reachable.create = [](const std::string&) { return std::make_shared<int>(0); };
    reachable.setCallback = [](const PAIReachabilityApi::Handle&, PAIReachabilityApi::Callback) { return true; };
    reachable.schedule = [](const PAIReachabilityApi::Handle&) { return true; };
    reachable.unschedule = [](const PAIReachabilityApi::Handle&) {};
    reachable.release = [](const PAIReachabilityApi::Handle&) {};
    auto dispatcher = platform::make<TAGDispatcher>([&](TAGDispatcher& d) {
        return d.initWithStore(
            platform::make<TAGDataProvider>([](TAGDataProvider& p) { return p.init(); }),
            platform::make<TAGNetworking>([&](TAGNetworking& n) { return n.initWithReachabilityApi(&reachable); }),
            TAGDispatchClock::systemClock());
    });
    ASSERT_TRUE(dispatcher);
    TAGDispatcher::setInstance(dispatcher.get());
    PAI::setCollectEndpoints(collector, collector);
    // Until main is on its way out, the dispatchers send on their timers,
    // four times a second: threads that asked for a send every few turns
    // flooded the senders' threads with asks, and on a loaded machine a hit
    // waited behind them for longer than a test waits.
    dispatcher->setDispatchInterval(0.25);
    PAI::sharedInstance()->setDispatchInterval(0.25);
    for (int i = 0; i < kReaders; ++i) {
        std::thread([] {
            for (long turn = 0;; ++turn) {
                platform::AutoreleasePool pool;
                TAGLog::info("reading");
                if (TAGAdIdAccess::currentId() != "AD-EXIT") fail("the advertising id changed");
                auto manager = TAGManager::instance();
                if (!manager) fail("no shared manager");
                if (!TAGAnalyticsTag::defaultTransactionMap().count("transactionId") ||
                    !TAGAnalyticsTag::defaultItemMap().count("sku"))
                    fail("the analytics tag's default maps changed");
                // Once the container is open, an event through its rules and
                // its macros read directly (one of them a name it lacks).
                if (auto container = manager->getContainerById(kContainerId)) {
                    if (gEnding || gPushes.fetch_add(1) < kPushesBeforeTheEnd)
                        manager->dataLayer()->pushValue(TAGString::stringWithString("tick"), "event");
                    if (container->stringForKey("encoded").empty() || container->stringForKey("hashed").empty())
                        fail("a macro gave nothing");
                    if (!container->stringForKey("missing").empty()) fail("a missing macro gave a value");
                    ++gEvaluations;
                }
                // While the program ends, the stored hits go out now rather
                // than at the next tick of the dispatchers' timers.
                if (gEnding && turn % 64 == 0) {
                    TAGDispatcher::instance()->dispatch();
                    PAI::sharedInstance()->dispatch();
                }
                ++gReads;
            }
        }).detach();
    }
    auto manager = TAGManager::instance();
    manager->setCtfeServerAddress(kNowhere);
    // The rules come from the bundle at once; its saved copy is looked for on
    // the resources' thread, which logs.
    ASSERT_TRUE(manager->openContainerById(kContainerId, nullptr));
    // The resources' thread may still be asking the platform for folders
    // and logging when main returns.
    ASSERT_TRUE(knot_test::waitUntil([&] { return manager->dataLayer()->persistentStoreLoaded(); }));
    ASSERT_TRUE(knot_test::waitUntil([] { return gReads.load() > 1000 && gEvaluations.load() > 100; }));
    // The senders are at work once their hits arrive, however long a loaded
    // machine takes to get them out. The main thread turns its run loop
    // meanwhile, as an application's does: the analytics client hands its
    // replies to it.
    std::printf("sending\n");
    std::fflush(stdout);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return std::filesystem::exists(std::string(home) + "/go"); },
                                                    knot_test::kEventWait));
    gEnding = true;
}

TEST(TAGProcessExit, AProgramThatReturnsFromMainWhileThreadsReadEndsCleanly) {
    constexpr int kRuns = knot_test::kUnderSanitizer ? 12 : 30;
    analytics_test::Collector collector;
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
        knot_test::TempDir home;
        const std::string name = "run-" + std::to_string(run);
        auto child = knot_test::ChildProcess::start(
            "TAGProcessExit.DISABLED_ReturnsFromMainWhileThreadsRead",
            {std::string(kHomeVariable) + "=" + home.str(), std::string(kCollectorVariable) + "=" + collector.url(),
             std::string(kRunVariable) + "=" + name});
        ASSERT_TRUE(child.started());
        std::optional<std::string> line;
        while ((line = child.readLine()) && *line != "sending") {
        }
        EXPECT_EQ(line, "sending") << "run " << run;
        EXPECT_TRUE(knot_test::waitUntil([&] { return bothHitsArrived(collector, name); }))
            << "run " << run << " sent no hits while it ran";
        EXPECT_TRUE(platform::writeFile(home.str() + "/go", platform::Data()));
        const std::optional<int> status = child.wait();
        if (status != std::optional<int>(0)) {
            ++failed;
            ADD_FAILURE() << "run " << run << " ended with "
                          << (status ? "status " + std::to_string(*status) : std::string("no end in time"));
        }
    }
    EXPECT_EQ(failed, 0) << "of " << kRuns << " runs";
}

}  // namespace tag_process_exit_test_cpp
