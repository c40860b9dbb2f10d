#include "platform/media/AudioPlayer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace audio_player_test_cpp {

using namespace platform;
using media_test::Stretch;

namespace {

struct Finished : AudioPlayerDelegate {
    int calls = 0;
    double at = 0;
    bool onMainThread = false;
    void audioPlayerDidFinishPlaying(AudioPlayer* player, bool successfully) override {
        ++calls;
        at = RunLoop::now();
        onMainThread = RunLoop::main()->isCurrent();
        EXPECT_TRUE(successfully);
        EXPECT_FALSE(player->isPlaying());
    }
};

class AudioPlayerTest : public ::testing::Test {
protected:
    // A mono tone of `seconds` at 22050 Hz.
    Ref<AudioPlayer> makePlayer(double seconds) {
        const std::string path = dir.file("tone" + std::to_string(++files) + ".wav");
        media_test::writeWav(path, std::vector<Stretch>{{seconds, 0.5}}, 22050);
        // Owned by the test alone (not autoreleased), so that dropping it ends it.
        Ref<AudioPlayer> player = make<AudioPlayer>([&](AudioPlayer& p) { return p.initWithContentsOfFile(path); });
        EXPECT_TRUE(player);
        return player;
    }
    // Times are checked from below only: a sound never ends early, but how
    // late the main loop comes round to report its end depends on the
    // machine's load.
    bool waitFor(const Finished& f, int calls = 1, double timeout = knot_test::kEventWait) {
        return RunLoop::main()->runUntil([&] { return f.calls >= calls; }, timeout);
    }
    // Lets a playing sound move on for at least `seconds` without turning
    // the main loop, so that no end can be reported meanwhile: the position
    // is then known to have moved at least that far, however busy the
    // machine is, where a wait on the loop could see the sound end first.
    static void letPlay(double seconds) {
        const double start = RunLoop::now();
        while (RunLoop::now() - start < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void TearDown() override { RunLoop::endFrameTime(); }

    knot_test::TempDir dir;
    int files = 0;
    LogCapture quiet;
};

}  // namespace

TEST_F(AudioPlayerTest, DecodesTheFileAndReportsItsShape) {
    const std::string path = dir.file("stereo.wav");
    media_test::writeWav(path, media_test::synthesize({{0.3, 0.2}}, 20000), 20000, 2);  // 0.15 s of stereo frames
    Ref<AudioPlayer> player = AudioPlayer::audioPlayerWithContentsOfFile(path);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->numberOfChannels(), 2);
    EXPECT_NEAR(player->duration(), 0.15, 0.001);
    EXPECT_EQ(player->currentTime(), 0);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->prepareToPlay());
    EXPECT_TRUE(AudioOutput::shared().isAvailable());  // a sound card, or the silent output without one
}

TEST_F(AudioPlayerTest, UnreadableFilesGiveAnError) {
    std::ofstream(dir.file("text.wav")) << "not a sound at all";
    for (const std::string& path : {dir.file("missing.wav"), dir.file("text.wav")}) {
        SCOPED_TRACE(path);
        std::optional<Error> error;
        EXPECT_EQ(AudioPlayer::audioPlayerWithContentsOfFile(path, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kAudioErrorDomain);
        EXPECT_EQ(error->code(), kAudioErrorFileUnreadable);
    }
}

TEST_F(AudioPlayerTest, FinishesOnTimeOnTheMainThreadForEachNumberOfLoops) {
    for (int loops : {0, 1, 2}) {
        SCOPED_TRACE(loops);
        Ref<AudioPlayer> player = makePlayer(0.15);
        Finished f;
        player->setDelegate(&f);
        player->setNumberOfLoops(loops);
        const double start = RunLoop::now();
        ASSERT_TRUE(player->play());
        EXPECT_TRUE(player->isPlaying());
        ASSERT_TRUE(waitFor(f));
        const double expected = 0.15 * (loops + 1);
        EXPECT_GE(f.at - start, expected - 0.005);
        EXPECT_TRUE(f.onMainThread);
        EXPECT_EQ(player->currentTime(), 0);
        // A finished player plays again from the start.
        ASSERT_TRUE(player->play());
        ASSERT_TRUE(waitFor(f, 2));
    }
}

TEST_F(AudioPlayerTest, LoopingForeverRunsUntilStoppedAndStopNeverReportsFinished) {
    Ref<AudioPlayer> player = makePlayer(0.1);
    Finished f;
    player->setDelegate(&f);
    player->setNumberOfLoops(-5);
    EXPECT_EQ(player->numberOfLoops(), -1);
    const double start = RunLoop::now();
    player->play();
    RunLoop::main()->runUntil([&] { return RunLoop::now() - start > 0.45; }, 2);
    EXPECT_TRUE(player->isPlaying());
    EXPECT_LT(player->currentTime(), 0.1);
    player->stop();
    EXPECT_FALSE(player->isPlaying());
    RunLoop::main()->runUntil([&] { return f.calls > 0; }, 0.3);
    EXPECT_EQ(f.calls, 0);
}

// On frame time the clock moves only when the test moves it, so the held
// position and the end are exact however busy the machine is.
TEST_F(AudioPlayerTest, PauseHoldsThePositionAndPlayResumesFromIt) {
    Ref<AudioPlayer> player = makePlayer(1.0);
    Finished f;
    player->setDelegate(&f);
    const double start = RunLoop::startFrameTime();
    player->play();
    RunLoop::setFrameTime(start + 0.25);
    player->pause();
    const double held = player->currentTime();
    EXPECT_NEAR(held, 0.25, 1e-9);
    // Well past where the sound would have ended: no end while paused.
    RunLoop::setFrameTime(start + 3);
    RunLoop::main()->runUntil([&] { return f.calls > 0; }, 0.05);
    EXPECT_EQ(f.calls, 0);
    EXPECT_EQ(player->currentTime(), held);
    player->play();
    RunLoop::setFrameTime(start + 3 + 0.7);
    RunLoop::main()->runUntil([&] { return f.calls > 0; }, 0.05);
    EXPECT_EQ(f.calls, 0) << "resumed from where it was held, not from the start";
    EXPECT_NEAR(player->currentTime(), 0.95, 1e-9);
    // The end waits for the sound card to have played what it was given,
    // on the wall clock: the frame clock moves on meanwhile.
    double now = start + 3.75;
    ASSERT_TRUE(RunLoop::main()->runUntil(
        [&] {
            RunLoop::setFrameTime(now += 0.01);
            return f.calls > 0;
        },
        knot_test::kEventWait));
    EXPECT_EQ(f.calls, 1);
}

TEST_F(AudioPlayerTest, StopKeepsThePositionUntilItIsSetBackToZero) {
    Ref<AudioPlayer> player = makePlayer(0.5);
    Finished f;
    player->setDelegate(&f);
    player->play();
    letPlay(0.1);
    player->stop();
    EXPECT_GE(player->currentTime(), 0.1);
    player->setCurrentTime(0);
    EXPECT_EQ(player->currentTime(), 0);
    player->setCurrentTime(9);
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.5);  // clamped to the sound
    player->setCurrentTime(0.35);
    const double start = RunLoop::now();
    player->play();
    ASSERT_TRUE(waitFor(f));
    EXPECT_GE(f.at - start, 0.145);
}

TEST_F(AudioPlayerTest, VolumeIsClampedToTheUnitRange) {
    Ref<AudioPlayer> player = makePlayer(0.05);
    const std::pair<float, float> cases[] = {{0.25f, 0.25f}, {-1.0f, 0.0f}, {3.0f, 1.0f}, {0.0f, 0.0f}};
    for (auto [given, kept] : cases) {
        player->setVolume(given);
        EXPECT_EQ(player->volume(), kept);
    }
}

TEST_F(AudioPlayerTest, PlayFromAnotherThreadStillFinishesOnTheMainThread) {
    Ref<AudioPlayer> player = makePlayer(0.1);
    Finished f;
    player->setDelegate(&f);
    std::thread([&] { player->play(); }).join();
    ASSERT_TRUE(waitFor(f));
    EXPECT_TRUE(f.onMainThread);
}

TEST_F(AudioPlayerTest, ChangingTheLoopsWhilePlayingMovesTheEnd) {
    Ref<AudioPlayer> player = makePlayer(0.1);
    Finished f;
    player->setDelegate(&f);
    player->setNumberOfLoops(-1);
    const double start = RunLoop::now();
    player->play();
    RunLoop::main()->runUntil([&] { return RunLoop::now() - start >= 0.15; }, 2);
    player->setNumberOfLoops(0);  // finish the pass under way, and no more
    ASSERT_TRUE(waitFor(f));
    EXPECT_GE(f.at - start, 0.195);
}

TEST_F(AudioPlayerTest, ReleasingAPlayingPlayerStopsIt) {
    Finished f;
    {
        Ref<AudioPlayer> player = makePlayer(0.1);
        player->setDelegate(&f);
        player->play();
    }
    RunLoop::main()->runUntil([&] { return f.calls > 0; }, 0.4);
    EXPECT_EQ(f.calls, 0);
}

}  // namespace audio_player_test_cpp
