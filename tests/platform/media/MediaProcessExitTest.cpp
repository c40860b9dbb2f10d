// Programs that end while their threads make sound through the platform's
// output: players are made, started, paused, stopped and dropped, a movie's
// sound track follows its clock, the output's gain changes, and one player is
// held and played across the end. The sound library tears its own state down
// at the very end of the process, after every exit handler, and no thread may
// be inside it then; the output's mixing thread (ours on the silent output,
// SDL's on a device) must have stopped. Each case runs on the silent output
// and on SDL's dummy device, which takes sound at the real-time pace and
// mixes on a thread of SDL's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/Object.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MovieSoundTrack.h"
#include "support/ProcessExit.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace media_process_exit_test_cpp {

namespace {

// Each names the folder of the copy's sound file; the copy plays on the
// silent output, or on SDL's dummy device with the second.
constexpr const char* kReturnVariable = "MEDIA_EXIT_TEST_RETURN";
constexpr const char* kReturnNullVariable = "MEDIA_EXIT_TEST_RETURN_NULL";
constexpr const char* kExitVariable = "MEDIA_EXIT_TEST_EXIT";
constexpr const char* kExitNullVariable = "MEDIA_EXIT_TEST_EXIT_NULL";
constexpr const char* kLateVariable = "MEDIA_EXIT_TEST_LATE";
constexpr const char* kLateNullVariable = "MEDIA_EXIT_TEST_LATE_NULL";
constexpr int kCopies = 4;

std::atomic<long> gSounds{0};
[[maybe_unused]] const bool gHolds[] = {
    knot_test::holdExitForProgress(kReturnVariable, gSounds, 200),
    knot_test::holdExitForProgress(kReturnNullVariable, gSounds, 200),
    knot_test::holdExitForProgress(kExitVariable, gSounds, 200),
    knot_test::holdExitForProgress(kExitNullVariable, gSounds, 200),
    knot_test::holdExitForProgress(kLateVariable, gSounds, 200),
    knot_test::holdExitForProgress(kLateNullVariable, gSounds, 200),
};
// Set by the first exit handler, so that the copy knows exit has begun.
std::atomic<bool> gExiting{false};

// The copy's sound file, in the folder its variable names; the dummy device
// is chosen before the output is first used.
std::string soundFileOfCopy(const char* variable, const char* nullVariable) {
    const char* silent = std::getenv(variable);
    const char* null = std::getenv(nullVariable);
    if (null) setenv("SDL_AUDIODRIVER", "dummy", 1);
    return std::string(null ? null : silent) + "/tone.wav";
}

// Players made, played, paused, stopped and dropped, and the output's gain.
void playForEver(const std::string& path) {
    for (long turn = 0;; ++turn) {
        platform::Ref<platform::AudioPlayer> player = platform::make<platform::AudioPlayer>(
            [&](platform::AudioPlayer& p) { return p.initWithContentsOfFile(path); });
        if (!player) std::abort();
        player->play();
        player->setVolume(0.5f);
        player->pause();
        player->play();
        player->stop();
        platform::AudioOutput::shared().setMasterGain(turn % 2 ? 1.0f : 0.9f);
        platform::AudioOutput::shared().catchUp();
        ++gSounds;
    }
}

// A movie's sound track opened, followed and closed.
void followForEver(const std::string& path) {
    for (long turn = 0;; ++turn) {
        auto track = platform::MovieSoundTrack::open(path);
        if (!track) std::abort();
        (*track)->follow(0.01 * static_cast<double>(turn % 5), 1.0 + 0.5 * static_cast<double>(turn % 2));
        (void)(*track)->position();
        (*track)->stop();
        ++gSounds;
    }
}

// One player, kept by its thread for good and played across the end.
void holdForEver(platform::AudioPlayer* player) {
    for (long turn = 0;; ++turn) {
        player->play();
        player->setCurrentTime(0.01 * static_cast<double>(turn % 4));
        player->stop();
        ++gSounds;
    }
}

platform::AudioPlayer* heldPlayer(const std::string& path) {
    // Its thread's reference, never given back.
    return platform::make<platform::AudioPlayer>(
               [&](platform::AudioPlayer& p) { return p.initWithContentsOfFile(path); })
        .leak();
}

void startSoundThreads(const std::string& path) {
    for (int thread = 0; thread < 3; ++thread) std::thread(playForEver, path).detach();
    std::thread(followForEver, path).detach();
    std::thread(holdForEver, heldPlayer(path)).detach();
}

}  // namespace

// Run only by the cases below, each in a process of its own: main returns
// while the threads make sound.
TEST(MediaProcessExit, DISABLED_ReturnsFromMainWhileThreadsMakeSound) {
    const std::string path = soundFileOfCopy(kReturnVariable, kReturnNullVariable);
    startSoundThreads(path);
    ASSERT_TRUE(knot_test::waitUntil([] { return gSounds.load() >= 20; }));
}

// Another thread calls exit while this one, the main thread, makes sound too.
TEST(MediaProcessExit, DISABLED_ExitsFromAnotherThreadWhileThreadsMakeSound) {
    const std::string path = soundFileOfCopy(kExitVariable, kExitNullVariable);
    startSoundThreads(path);
    std::thread([] {
        knot_test::waitUntil([] { return gSounds.load() >= 20; });
        std::exit(0);
    }).detach();
    holdForEver(heldPlayer(path));
}

// Nothing has used the output when main returns; threads that wait for exit
// to begin open it then, for the first time, and make sound: one asks for the
// output at once, racing the gate's closing, and exit waits (before the gate
// closes) until the others have made sound on what they opened.
TEST(MediaProcessExit, DISABLED_OpensTheOutputForTheFirstTimeWhileTheProcessEnds) {
    const std::string path = soundFileOfCopy(kLateVariable, kLateNullVariable);
    // Exit handlers run last registered first: exit begins, then waits.
    std::atexit([] {
        const long before = gSounds.load();
        knot_test::waitUntil([before] { return gSounds.load() >= before + 20; });
    });
    std::atexit([] { gExiting = true; });
    std::thread([] {
        while (!gExiting) std::this_thread::yield();
        platform::AudioOutput::shared().setMasterGain(0.5f);
        ++gSounds;
    }).detach();
    for (int thread = 0; thread < 3; ++thread) {
        std::thread([path] {
            while (!gExiting) std::this_thread::yield();
            playForEver(path);
        }).detach();
    }
}

class MediaProcessExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::writeWav(dir.file("tone.wav"), std::vector<media_test::Stretch>{{0.05, 0.5}}, 22050);
    }
    int runCopies(const char* testName, const char* variable) {
        return knot_test::runCopiesToTheirEnd(testName, variable, kCopies, dir.str());
    }
    knot_test::TempDir dir;
};

TEST_F(MediaProcessExitTest, AProgramThatReturnsWhileThreadsMakeSoundEndsCleanly) {
    for (const char* variable : {kReturnVariable, kReturnNullVariable})
        EXPECT_EQ(runCopies("MediaProcessExit.DISABLED_ReturnsFromMainWhileThreadsMakeSound", variable), 0) << variable;
}

TEST_F(MediaProcessExitTest, AProgramThatExitsFromAnotherThreadWhileThreadsMakeSoundEndsCleanly) {
    for (const char* variable : {kExitVariable, kExitNullVariable})
        EXPECT_EQ(runCopies("MediaProcessExit.DISABLED_ExitsFromAnotherThreadWhileThreadsMakeSound", variable), 0)
            << variable;
}

TEST_F(MediaProcessExitTest, AnOutputOpenedForTheFirstTimeWhileTheProcessEndsEndsCleanly) {
    for (const char* variable : {kLateVariable, kLateNullVariable})
        EXPECT_EQ(runCopies("MediaProcessExit.DISABLED_OpensTheOutputForTheFirstTimeWhileTheProcessEnds", variable), 0)
            << variable;
}

}  // namespace media_process_exit_test_cpp
