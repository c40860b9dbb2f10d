/*
 * Drives SystemSound's vibrations through the main run loop: play() records and logs a vibration,
 * and the registered completion comes only when a test turns RunLoop::main() afterwards. The tests
 * wait with runUntil() in two ways: for a condition that should come true, or through a fixed
 * window in which an unwanted call would show up. SystemSound is reached through static calls, so
 * the fixture resets it around each test.
 */
#include "platform/media/SystemSound.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

namespace system_sound_test_cpp {

using namespace platform;

namespace {

class SystemSoundTest : public ::testing::Test {
protected:
    // The tests count recorded vibrations exactly, so one left by an earlier test would break
    // them. As a member, capture is built before this body runs and destroyed after the
    // destructor's body, so it spans both resets.
    SystemSoundTest() { SystemSound::reset(); }
    ~SystemSoundTest() override { SystemSound::reset(); }
    LogCapture capture;
};

}  // namespace

TEST_F(SystemSoundTest, AVibrationIsLoggedRecordedAndCompletesAfterItsDuration) {
    std::vector<double> ends;
    bool onMain = false;
    SystemSound::addCompletion(kSystemSoundVibrate, [&](SystemSoundID id) {
        EXPECT_EQ(id, kSystemSoundVibrate);
        ends.push_back(RunLoop::now());
        onMain = RunLoop::main()->isCurrent();
    });
    const double start = RunLoop::now();
    ASSERT_TRUE(SystemSound::play(kSystemSoundVibrate));
    const double played = RunLoop::now();
    EXPECT_TRUE(capture.contains("SystemSound: vibrate"));
    ASSERT_EQ(SystemSound::vibrations().size(), 1u);
    // Recorded when it was played, however long a busy machine took to play it.
    EXPECT_GE(SystemSound::vibrations()[0], start);
    EXPECT_LE(SystemSound::vibrations()[0], played);
    // The main loop has not turned since play(), so an entry here would mean the completion ran
    // inside play() itself.
    EXPECT_TRUE(ends.empty());
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return !ends.empty(); }, knot_test::kEventWait));
    // Never before the buzz is over; how late the main loop gets to it
    // depends on the machine's load.
    EXPECT_GE(ends[0] - SystemSound::vibrations()[0], kVibrationDuration - 0.005);
    EXPECT_TRUE(onMain);
}

TEST_F(SystemSoundTest, ACompletionThatPlaysAgainChainsVibrationsBackToBack) {
    // Vibrate again while more than 0.2 s of a 1.2 s buzz remain, as a
    // vibrating clip does: 1.2 -> 0.8 -> 0.4 -> 0, so three vibrations.
    double remaining = 1.2;
    int completions = 0;
    // The lambda captures its own std::function by reference to register itself again, so `again`
    // must outlive the last pending completion.
    SystemSound::Completion again = [&](SystemSoundID id) {
        ++completions;
        SystemSound::removeCompletion(id);
        remaining -= kVibrationDuration;
        // Comparing with 0.2 rather than 0 keeps a rounding remainder after the third subtraction
        // from starting a fourth vibration.
        if (remaining > 0.2) {
            SystemSound::addCompletion(id, again);
            SystemSound::play(id);
        }
    };
    SystemSound::addCompletion(kSystemSoundVibrate, again);
    SystemSound::play(kSystemSoundVibrate);
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return completions == 3; }, knot_test::kEventWait));
    // This condition should stay false, so the loop runs the full 0.6 s, longer than one 0.4 s
    // vibration, and a fourth completion would be counted.
    RunLoop::main()->runUntil([&] { return completions > 3; }, 0.6);
    EXPECT_EQ(completions, 3);
    auto starts = SystemSound::vibrations();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - starts[0], kVibrationDuration - 0.005);
    EXPECT_GE(starts[2] - starts[1], kVibrationDuration - 0.005);
}

TEST_F(SystemSoundTest, ARemovedCompletionIsNotCalled) {
    int calls = 0;
    SystemSound::addCompletion(kSystemSoundVibrate, [&](SystemSoundID) { ++calls; });
    // The join puts the play before the removal, while the completion is still pending because the
    // main loop has not turned.
    std::thread([] { SystemSound::play(kSystemSoundVibrate); }).join();  // from any thread
    SystemSound::removeCompletion(kSystemSoundVibrate);
    RunLoop::main()->runUntil([&] { return calls > 0; }, kVibrationDuration + 0.3);
    EXPECT_EQ(calls, 0);
    // Removing the completion drops the call, not the record of the vibration.
    EXPECT_EQ(SystemSound::vibrations().size(), 1u);
}

TEST_F(SystemSoundTest, AnUnknownSoundDoesNothing) {
    int calls = 0;
    // Registered for the unknown id itself, so that a completion wrongly delivered for it would be
    // counted.
    SystemSound::addCompletion(1000, [&](SystemSoundID) { ++calls; });
    EXPECT_FALSE(SystemSound::play(1000));
    EXPECT_TRUE(capture.contains("no system sound 1000"));
    EXPECT_TRUE(SystemSound::vibrations().empty());
    RunLoop::main()->runUntil([&] { return calls > 0; }, kVibrationDuration + 0.1);
    EXPECT_EQ(calls, 0);
}

}  // namespace system_sound_test_cpp
