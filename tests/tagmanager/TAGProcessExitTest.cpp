// A program that opens a container and returns from main while threads still
// use the tag manager: the logger, the advertising-id provider and the shared
// manager are read, and the container's rules and macros evaluated, on other
// threads while exit destroys what static storage holds. The case runs such a
// program (a copy of this test program started afresh, never a fork of it)
// many times, and each run must end cleanly.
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
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Sandbox.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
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
constexpr const char* kContainerId = "CTR-EXIT";
// Nothing listens there: what the program would send stays on this machine.
constexpr const char* kNowhere = "http://127.0.0.1:9";
constexpr int kReaders = 4;

// Lines, reads and evaluations counted by the program's threads; plain
// atomics, which exit leaves alone.
std::atomic<long> gLines{0};
std::atomic<long> gReads{0};
std::atomic<long> gEvaluations{0};

// The application's logger: counts, prints nothing.
class CountingLogger : public TAGLogger {
public:
    void error(const std::string&) override { ++gLines; }
    void warning(const std::string&) override { ++gLines; }
    void info(const std::string&) override { ++gLines; }
    void debug(const std::string&) override { ++gLines; }
    void verbose(const std::string&) override { ++gLines; }
    void setLogLevel(int32_t) override {}
    int32_t logLevel() const override { return kTAGLoggerLogLevelVerbose; }
};

class Provider : public TAGAdIdAccess {
public:
    std::string retrieveId() override { return "AD-EXIT"; }
    bool retrieveTrackingFlag() override { return true; }
};

// The program's default container, as its bundle holds it. Its one rule
// fires on every event an image pixel whose address carries the hash and the
// base64 form of a random number, made afresh each time so that neither is
// kept from one evaluation to the next.
// The hash names an algorithm the macro does not know: the name is looked up
// in the macro's table each time, and no digest is made, since the system's
// digest library tears itself down at the process's end on its own. No
// analytics tag fires: it would hand its hits to the analytics client, whose
// own state is not yet built to outlive static destruction; the readers read
// the tag's default maps themselves instead.
std::string exitContainer() {
    using tag_test::ResourceBuilder;
    ResourceBuilder b;
    b.macro("random", "_r", {});
    b.macro("hashed", "_hsh", {{"arg0", b.ref("random")}, {"algorithm", b.str("SHA-3")}});
    b.macro("encoded", "_enc", {{"arg0", b.ref("random")}, {"output_format", b.str("base64")}});
    const int url = b.list({b.str(std::string(kNowhere) + "/p?h="), b.ref("hashed"), b.str("&b="), b.ref("encoded")},
                           tagmanager::TAGPValue::TEMPLATE);
    const int pixel = b.call(ResourceBuilder::kTag, "_img", {{"url", url}, {"unrepeatable", b.str("exit")}});
    b.rule({.addTags = {pixel}});
    return b.resource().SerializeAsString();
}

}  // namespace

// Run only by the case below, in a process of its own: starts threads that
// read the tag manager's process-wide slots without end, and push events
// through the container's rules once it is open, opens the container, and
// returns, so that the program ends with the threads still reading and
// evaluating.
TEST(TAGProcessExit, DISABLED_ReturnsFromMainWhileThreadsRead) {
    const char* home = std::getenv(kHomeVariable);
    ASSERT_NE(home, nullptr);
    platform::Sandbox::setHome(home);
    platform::Bundle::setMainBundlePath(home);
    const std::string container = exitContainer();
    ASSERT_TRUE(platform::writeFile(std::string(home) + "/" + kContainerId,
                                    platform::Data(container.begin(), container.end())));
    TAGLog::setLogger(platform::make<CountingLogger>());
    TAGAdIdAccess::setProvider(platform::make<Provider>());
    // The pixel's hit is stored and stays there: the dispatcher's clock never
    // moves, so nothing is sent while the program ends (a request made then
    // would reach the platform's own static state, not yet built to outlive
    // static destruction).
    std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
    auto clock = platform::make<TAGVirtualDispatchClock>();
    auto store = platform::make<TAGDataProvider>(
        [&](TAGDataProvider& p) { return p.initWithPath(platform::Sandbox::libraryDirectory() + "/PTM.sql", clock); });
    auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
    auto dispatcher =
        platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(store, network, clock); });
    ASSERT_TRUE(dispatcher);
    TAGDispatcher::setInstance(dispatcher.get());
    for (int i = 0; i < kReaders; ++i) {
        std::thread([] {
            for (;;) {
                platform::AutoreleasePool pool;
                TAGLog::info("reading");
                if (TAGAdIdAccess::currentId() != "AD-EXIT") std::abort();
                auto manager = TAGManager::instance();
                if (!manager) std::abort();
                if (!TAGAnalyticsTag::defaultTransactionMap().count("transactionId") ||
                    !TAGAnalyticsTag::defaultItemMap().count("sku"))
                    std::abort();
                // Once the container is open, an event through its rules and
                // its macros read directly (one of them a name it lacks).
                if (auto container = manager->getContainerById(kContainerId)) {
                    manager->dataLayer()->pushValue(TAGString::stringWithString("tick"), "event");
                    if (container->stringForKey("encoded").empty()) std::abort();
                    if (!container->stringForKey("hashed").empty() || !container->stringForKey("missing").empty())
                        std::abort();
                    ++gEvaluations;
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
}

TEST(TAGProcessExit, AProgramThatReturnsFromMainWhileThreadsReadEndsCleanly) {
    constexpr int kRuns = knot_test::kUnderSanitizer ? 12 : 30;
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
        knot_test::TempDir home;
        auto child = knot_test::ChildProcess::start("TAGProcessExit.DISABLED_ReturnsFromMainWhileThreadsRead",
                                                    {std::string(kHomeVariable) + "=" + home.str()});
        ASSERT_TRUE(child.started());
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
