// Programs that return from main while their threads use the platform's
// device and photo album: threads read the active device profile, as the
// analytics client's user agent and the tag manager's device macro do, or a
// photo is being saved. Exit destroys what static storage holds while the
// threads go on; the profiles, the active one, the album's writer queue and
// its list of finished saves must outlive them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Device.h"
#include "platform/ui/PhotoAlbum.h"
#include "support/ProcessExit.h"
#include "support/TestSupport.h"

namespace ui_process_exit_test_cpp {

namespace {

constexpr const char* kDeviceVariable = "UI_EXIT_TEST_DEVICE";
// The photo album's copy names its home in it.
constexpr const char* kPhotoVariable = "UI_EXIT_TEST_PHOTO_HOME";
std::atomic<long> gDeviceReads{0};
std::atomic<long> gPhotosDone{0};
[[maybe_unused]] const bool gDeviceHold = knot_test::holdExitForProgress(kDeviceVariable, gDeviceReads, 1000);
[[maybe_unused]] const bool gPhotoHold = knot_test::holdExitForProgress(kPhotoVariable, gPhotosDone, 2);

}  // namespace

// Run only by the case below, in a process of its own.
TEST(UIProcessExit, DISABLED_ReturnsFromMainWhileThreadsReadTheDevice) {
    ASSERT_TRUE(platform::Device::setCurrentProfile("iphone"));
    for (int thread = 0; thread < 2; ++thread) {
        std::thread([] {
            for (;;) {
                if (platform::Device::currentProfile().name != "iphone" ||
                    platform::Device::current()->model() != "iPhone" || !platform::Device::profileNamed("ipad"))
                    std::abort();
                ++gDeviceReads;
            }
        }).detach();
    }
    ASSERT_TRUE(knot_test::waitUntil([] { return gDeviceReads.load() >= 100; }));
}

TEST(UIProcessExit, AProgramThatReturnsFromMainWhileThreadsReadTheDeviceEndsCleanly) {
    EXPECT_EQ(knot_test::runCopiesToTheirEnd("UIProcessExit.DISABLED_ReturnsFromMainWhileThreadsReadTheDevice",
                                             kDeviceVariable, 3),
              0);
}

// Run only by the case below, in a process of its own: a thread keeps a
// save in flight, each asked for once the one before is written, and main
// returns while one is.
TEST(UIProcessExit, DISABLED_ReturnsFromMainWhileAPhotoIsSaved) {
    platform::Sandbox::setHome(std::getenv(kPhotoVariable));
    // The album says when a save is done; the lines are counted, not shown.
    platform::setLogSink([](const std::string& line) {
        if (line.starts_with("PhotoAlbum: saved") || line.starts_with("PhotoAlbum: not saved")) ++gPhotosDone;
    });
    std::thread([] {
        platform::Picture picture;
        picture.width = picture.height = 8;
        picture.pixels.assign(8 * 8 * 4, 200);
        for (;;) {
            const long done = gPhotosDone.load();
            platform::PhotoAlbum::saveImage(picture, [](const std::optional<platform::Error>&, const std::string&) {});
            while (gPhotosDone.load() == done) std::this_thread::yield();
        }
    }).detach();
    ASSERT_TRUE(knot_test::waitUntil([] { return gPhotosDone.load() >= 2; }));
}

TEST(UIProcessExit, AProgramThatReturnsFromMainWhileAPhotoIsSavedEndsCleanly) {
    knot_test::TempDir home;
    EXPECT_EQ(knot_test::runCopiesToTheirEnd("UIProcessExit.DISABLED_ReturnsFromMainWhileAPhotoIsSaved", kPhotoVariable,
                                             3, home.str()),
              0);
}

}  // namespace ui_process_exit_test_cpp
