// The client's process-wide slots in a program that ends while its threads
// still use them: a copy of this program (the disabled case below) starts
// threads that read the app bridge, the fetched settings, the clock, the
// resource bundle and the logger's tables without pause, and returns from
// main. Exit destroys what was made as a static; a slot destroyed that way
// hands a reader a released object to release again, which the sanitizer
// builds report and which can crash any build. The slots live for the whole
// process instead, and the copy ends cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "SocialGraphTestSupport.h"
#include "social/core/KTFetchedAppSettings.h"
#include "social/core/KTLogger.h"
#include "social/deviceapi/KTAppBridge.h"
#include "support/ChildProcess.h"

namespace kt_process_exit_test_cpp {

namespace {

constexpr const char* kReadersVariable = "KT_EXIT_READERS";
std::atomic<long> gReads{0};

// Registered while this program's own statics are made, before the client's
// (the test's objects come first in the link), so that exit runs it after it
// has destroyed theirs: it then holds the program there until the readers
// have been at the slots again, so that a slot exit destroyed is read. It
// waits without spinning: the readers need the cores.
void holdExitForReaders() {
    const long before = gReads.load();
    (void)knot_test::waitUntil([before] { return gReads.load() >= before + 1000; });
}
[[maybe_unused]] const bool gHoldRegistered = [] {
    if (std::getenv(kReadersVariable)) std::atexit(holdExitForReaders);
    return true;
}();

void readSlotsForEver() {
    for (;;) {
        platform::AutoreleasePool pool;
        { platform::Ref<KTAppBridge> bridge(KTAppBridge::sharedInstance()); }
        KTUtility::callTheFetchAppSettingsCallback(
            [](KTFetchedAppSettings* settings, const std::optional<platform::Error>&) {
                if (settings) (void)settings->appID();
            });
        (void)KTUtility::now();
        { platform::Ref<platform::Bundle> bundle(KTUtility::kithSDKBundle()); }
        KTLogger::registerStringToReplace("exit-secret", std::string("ACCESS_TOKEN_REMOVED"));
        gReads.fetch_add(1);
    }
}

class KTProcessExitTest : public social_test::SocialGraphTest {
protected:
    // What the case made stays for the readers: nothing is reset.
    void TearDown() override { graph.stop(); }
};

}  // namespace

TEST_F(KTProcessExitTest, DISABLED_ReadersStillAtWorkWhenTheProgramEnds) {
    // A clock that keeps its state on the heap, as a test's clock does.
    KTUtility::setClock([start = std::string(64, '7')] { return platform::Date(1.7e9 + start.size()); });
    std::filesystem::create_directories(bundleFolder() + "/KithSDK.bundle");
    KTSettings::setResourceBundleName("KithSDK");
    ASSERT_TRUE(KTUtility::kithSDKBundle());
    ASSERT_TRUE(KTAppBridge::sharedInstance());
    bool fetched = false;
    KTUtility::fetchAppSettings(kAppID, [&](KTFetchedAppSettings* settings, const std::optional<platform::Error>&) {
        fetched = settings != nullptr;
    });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return fetched; }, knot_test::kEventWait));
    for (int i = 0; i < 2; ++i) std::thread(readSlotsForEver).detach();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return gReads.load() >= 2; }, knot_test::kEventWait));
    std::printf("readers running\n");
    std::fflush(stdout);
}

TEST(KTProcessExit, SlotsOutliveAProgramWhoseThreadsStillReadThem) {
    auto child = knot_test::ChildProcess::start("KTProcessExitTest.DISABLED_ReadersStillAtWorkWhenTheProgramEnds",
                                                {std::string(kReadersVariable) + "=1"});
    ASSERT_TRUE(child.started());
    std::optional<std::string> line;
    while ((line = child.readLine()) && *line != "readers running") {
    }
    ASSERT_EQ(line, "readers running");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace kt_process_exit_test_cpp
