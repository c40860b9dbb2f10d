// A program that opens a container and returns from main while threads still
// use the tag manager: the logger, the advertising-id provider and the shared
// manager are read on other threads while exit destroys what static storage
// holds. The case runs such a program (a copy of this test program started
// afresh, never a fork of it) many times, and each run must end cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGAdIdAccess.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/util/TAGLog.h"

namespace tag_process_exit_test_cpp {

namespace {

constexpr const char* kHomeVariable = "TAG_EXIT_TEST_HOME";
constexpr int kReaders = 4;

// Lines and reads counted by the program's threads; plain atomics, which
// exit leaves alone.
std::atomic<long> gLines{0};
std::atomic<long> gReads{0};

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

}  // namespace

// Run only by the case below, in a process of its own: starts threads that
// read the tag manager's process-wide slots without end, opens a container,
// and returns, so that the program ends with the threads still reading.
TEST(TAGProcessExit, DISABLED_ReturnsFromMainWhileThreadsRead) {
    const char* home = std::getenv(kHomeVariable);
    ASSERT_NE(home, nullptr);
    platform::Sandbox::setHome(home);
    platform::Bundle::setMainBundlePath(home);
    TAGLog::setLogger(platform::make<CountingLogger>());
    TAGAdIdAccess::setProvider(platform::make<Provider>());
    for (int i = 0; i < kReaders; ++i) {
        std::thread([] {
            for (;;) {
                platform::AutoreleasePool pool;
                TAGLog::info("reading");
                if (TAGAdIdAccess::currentId() != "AD-EXIT") std::abort();
                if (!TAGManager::instance()) std::abort();
                ++gReads;
            }
        }).detach();
    }
    auto manager = TAGManager::instance();
    // Its saved copy is looked for on the resources' thread, which logs.
    ASSERT_TRUE(manager->openContainerById("CTR-EXIT", nullptr));
    // The resources' thread may still be asking the platform for folders
    // and logging when main returns.
    ASSERT_TRUE(knot_test::waitUntil([&] { return manager->dataLayer()->persistentStoreLoaded(); }));
    ASSERT_TRUE(knot_test::waitUntil([] { return gReads.load() > 1000; }));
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
