#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "game/AudioRoute.h"
#include "game/MicrophoneMeters.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioSession.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"
#include "support/platform/AudioTestSupport.h"
#include "support/platform/SoundCaseInCopy.h"
#include "support/platform/SoundServerProcess.h"

namespace microphone_meters_test_cpp {

namespace {

using knot_test::GameTest;
using platform::AudioSessionCategory;

// A mono 16-bit file at 12 kHz holding a square wave of the given amplitude:
// its RMS over any whole number of periods is exactly the amplitude, so its
// meter reading is known to the hundredth of a decibel.
void writeSquareWave(const std::string& path, std::int16_t amplitude, double seconds) {
    const int rate = 12000;
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        samples[i] = (i / 60) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = frames * 2;
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

class MicrophoneMetersTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        platform::AudioSession::resetSharedInstance();
        writeSquareWave(home.file("silence.wav"), 0, 3);
        writeSquareWave(home.file("room.wav"), 98, 3);        // -50.5 dB: level -10
        writeSquareWave(home.file("blowing.wav"), 15000, 3);  // -6.8 dB: level 34
    }
    void TearDown() override {
        NoiseWidget::destoryNoiseWidget();
        Recorder::purgeSharedRecorder();
        platform::AudioInput::setInputFile("");
        platform::AudioSession::resetSharedInstance();
        platform::RunLoop::endFrameTime();
        GameTest::TearDown();
    }
    static bool runUntil(const std::function<bool()>& done) {
        return platform::RunLoop::main()->runUntil(done, knot_test::kEventWait);
    }
};

TEST(LevelScaleTest, TruncatesTowardsZeroPlusForty) {
    const std::pair<float, int> cases[] = {{0.0f, 40}, {-0.5f, 40}, {-1.0f, 39}, {-52.7f, -12}, {-160.0f, -120}};
    for (const auto& [db, level] : cases) EXPECT_EQ(levelFromPower(db), level) << db;
}

TEST(BlowingRuleTest, MarginShrinksAsTheRoomGetsLouder) {
    struct Case {
        std::int64_t average;
        int level;
        bool blowing;
    };
    const Case cases[] = {
        {-10, 12, false}, {-10, 13, true}, {5, 27, false},   {5, 28, true},   {6, 24, false},
        {6, 25, true},    {10, 20, false}, {10, 21, true},   {23, 27, false}, {25, 30, true},
        {26, 29, false},  {26, 30, true},  {30, -120, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isBlowing(c.average, c.level), c.blowing) << c.average << " " << c.level;
}

TEST_F(MicrophoneMetersTest, AverageKeepsTheLastHundredSamples) {
    platform::AudioInput::setInputFile(home.file("silence.wav"));
    NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
    meter->updateAverageNoisePower();
    EXPECT_EQ(meter->averageNoisePower(), 0);
    meter->addSample(-10);
    meter->addSample(-11);
    meter->updateAverageNoisePower();
    EXPECT_EQ(meter->averageNoisePower(), -10) << "truncated towards zero";
    meter->stop();
    for (int i = 0; i < 50; ++i) meter->addSample(-100);
    for (int i = 0; i < 100; ++i) meter->addSample(20);
    meter->updateAverageNoisePower();
    EXPECT_EQ(meter->sampleCount(), 100u);
    EXPECT_EQ(meter->averageNoisePower(), 20);
    meter->stop();
    meter->updateAverageNoisePower();
    EXPECT_EQ(meter->averageNoisePower(), 0);
}

// The room's noise sets the mean; blowing into the microphone lifts the
// recorder's level above it by more than the margin, the room alone does not.
TEST_F(MicrophoneMetersTest, MicFilesDriveTheMetersAndTheBlowingRule) {
    struct Case {
        const char* noise;
        const char* mic;
        std::int64_t average;
        int level;
        bool blowing;
    };
    const Case cases[] = {
        {"silence.wav", "silence.wav", -120, -120, false},
        {"room.wav", "room.wav", -10, -10, false},
        {"room.wav", "blowing.wav", -10, 34, true},
        {"silence.wav", "blowing.wav", -120, 34, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.noise) + " / " + c.mic);
        platform::AudioInput::setInputFile(home.file(c.noise));
        NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
        meter->start();
        EXPECT_EQ(platform::AudioSession::sharedInstance()->category(), AudioSessionCategory::PlayAndRecord);
        ASSERT_TRUE(runUntil([&] { return meter->sampleCount() >= 4; }));
        meter->pause();
        EXPECT_EQ(platform::AudioSession::sharedInstance()->category(), AudioSessionCategory::Playback);
        EXPECT_FALSE(meter->isSampling());
        meter->updateAverageNoisePower();
        EXPECT_EQ(meter->averageNoisePower(), c.average);

        platform::AudioInput::setInputFile(home.file(c.mic));
        Recorder* recorder = Recorder::newRecorder();
        recorder->startRecording();
        recorder->startRecording();
        EXPECT_TRUE(recorder->isSampling());
        ASSERT_TRUE(runUntil([&] { return recorder->level() == c.level; })) << recorder->level();
        EXPECT_EQ(isBlowing(meter->averageNoisePower(), recorder->level()), c.blowing);
        recorder->stopRecording();
        EXPECT_FALSE(recorder->isSampling());

        NoiseWidget::destoryNoiseWidget();
        Recorder::purgeSharedRecorder();
    }
}

// The blowing tick reads the level from the moment the recorder exists, well
// before the recorder's first reading on a busy machine: until then it must
// read silence, or a quiet room counts as blowing. The clock stands still
// while the recorder starts (frame time), so that no sound is due yet however
// slowly the start ran; then it moves on and the file is heard.
TEST_F(MicrophoneMetersTest, TheLevelReadsSilenceUntilTheRecorderHasHeardSomething) {
    const double start = platform::RunLoop::startFrameTime();
    platform::AudioInput::setInputFile(home.file("blowing.wav"));
    NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
    for (int i = 0; i < 4; ++i) meter->addSample(kSilentLevel);
    meter->updateAverageNoisePower();
    ASSERT_EQ(meter->averageNoisePower(), -120);

    Recorder* recorder = Recorder::newRecorder();
    EXPECT_EQ(recorder->level(), -120) << "made, not recording";
    EXPECT_FALSE(isBlowing(meter->averageNoisePower(), recorder->level()));
    recorder->startRecording();
    EXPECT_EQ(recorder->level(), -120) << "recording, nothing heard yet";
    EXPECT_FALSE(isBlowing(meter->averageNoisePower(), recorder->level()));

    platform::RunLoop::setFrameTime(start + 1);
    ASSERT_TRUE(runUntil([&] { return recorder->level() == 34; })) << recorder->level();
    recorder->stopRecording();
    EXPECT_EQ(recorder->level(), -120) << "a stopped recorder hears nothing";
    EXPECT_FALSE(isBlowing(meter->averageNoisePower(), recorder->level()));
    recorder->startRecording();
    EXPECT_EQ(recorder->level(), -120) << "a new recording starts from silence";
}

// The room's meter listens from the launch, the level's recorder only from
// the balloon's arrival, seconds later (a child may linger on the splash):
// a normal breath (-23 dBFS) that comes after both began is heard by both at
// once, and counts as blowing, instead of reaching the room's mean first.
TEST_F(MicrophoneMetersTest, ANormalBreathCountsAsBlowingWhenTheRecorderBeganLate) {
    const std::string mic = home.file("breath.wav");
    media_test::writeWav(mic, std::vector<media_test::Stretch>{{12, 0}, {10, 0.1, 300}});
    platform::AudioInput::setInputFile(mic);
    NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
    meter->start();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return meter->sampleCount() >= 90; }, knot_test::kEventWait));
    Recorder* recorder = Recorder::newRecorder();
    recorder->startRecording();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return recorder->level() >= 10; }, knot_test::kEventWait));
    meter->updateAverageNoisePower();
    EXPECT_TRUE(isBlowing(meter->averageNoisePower(), recorder->level()))
        << "mean " << meter->averageNoisePower() << ", level " << recorder->level();
}

// ---- A microphone found after the launch ----

namespace {

constexpr const char* kFolderVariable = "MICROPHONE_METERS_TEST_FOLDER";

}  // namespace

// Run only by the case below, in a process of its own whose sound goes to a
// sound server that starts after both meters have listened to the silence
// of no microphone for seconds. The server's microphone hears what it
// plays (its sink's monitor): a quiet, steady room (-40 dBFS, level 0).
// Once both meters hear it, the room's mean is the room's, and at no reading
// of the blowing rule does the room count as a breath.
TEST(MicrophoneMetersLater, DISABLED_AMicrophoneFoundAfterTheLaunchIsNoBreath) {
    const std::string folder = knot_test::soundCaseFolder(kFolderVariable);
    knot_test::SoundServerProcess server(folder);
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    ASSERT_EQ(media_test::openedKind(), platform::AudioOutput::Kind::Silent);
    const auto runUntil = [](const std::function<bool()>& done) {
        return platform::RunLoop::main()->runUntil(done, knot_test::kEventWait);
    };
    NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
    meter->start();
    Recorder* recorder = Recorder::newRecorder();
    recorder->startRecording();
    ASSERT_TRUE(runUntil([&] { return meter->sampleCount() >= 30; }));
    ASSERT_EQ(meter->recorder()->source(), platform::AudioInput::Source::Silence);
    meter->updateAverageNoisePower();
    ASSERT_EQ(meter->averageNoisePower(), kSilentLevel);

    const std::string room = folder + "/room.wav";
    media_test::writeWav(room, std::vector<media_test::Stretch>{{60, 0.01, 300}});
    platform::Ref<platform::AudioPlayer> player =
        platform::make<platform::AudioPlayer>([&](platform::AudioPlayer& p) { return p.initWithContentsOfFile(room); });
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(server.start());
    // Every turn reads the rule as the balloon's tick does, until both
    // meters have heard the room for three seconds of the room meter's
    // readings.
    int blowing = 0, readings = 0;
    // The room meter's readings since both heard the room: its list grows by
    // one a reading (to 101, which the mean cuts back to 100), or starts
    // again from one.
    std::optional<std::size_t> roomReadings;
    std::size_t listed = meter->sampleCount();
    std::int64_t firstMean = 0;
    int firstLevel = 0;
    ASSERT_TRUE(runUntil([&] {
        const std::size_t now = meter->sampleCount();
        const std::size_t added = now < listed ? now : now - listed;
        meter->updateAverageNoisePower();
        listed = meter->sampleCount();
        ++readings;
        if (isBlowing(meter->averageNoisePower(), recorder->level()) && blowing++ == 0) {
            firstMean = meter->averageNoisePower();
            firstLevel = recorder->level();
        }
        if (roomReadings) *roomReadings += added;
        if (!roomReadings && recorder->level() > kSilentLevel && meter->noiseLevel() > kSilentLevel) roomReadings = 0;
        return roomReadings && *roomReadings >= 30;
    })) << "the room was never heard by both meters: level "
        << recorder->level() << ", room " << meter->noiseLevel();
    EXPECT_EQ(blowing, 0) << "of " << readings << " readings, the first with the mean at " << firstMean
                          << " and the level at " << firstLevel;
    EXPECT_EQ(meter->recorder()->source(), platform::AudioInput::Source::Device);
    meter->updateAverageNoisePower();
    EXPECT_GT(meter->averageNoisePower(), -20) << "the mean is the room's";
    std::printf("mean %lld, level %d\n", static_cast<long long>(meter->averageNoisePower()), recorder->level());
    std::printf("done\n");
    std::fflush(stdout);
    player->stop();
    recorder->stopRecording();
    meter->stop();
    EXPECT_EQ(platform::AudioOutput::closeAll(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              platform::AudioOutput::Closing::Closed);
}

TEST(MicrophoneMetersLater, AMicrophoneFoundAfterTheLaunchIsNoBreath) {
    ASSERT_TRUE(knot_test::SoundServerProcess::installed()) << "the sound server's package (scripts/packages.txt)";
    EXPECT_TRUE(knot_test::soundCaseIsDone("MicrophoneMetersLater.DISABLED_AMicrophoneFoundAfterTheLaunchIsNoBreath",
                                           kFolderVariable));
}

TEST_F(MicrophoneMetersTest, InterruptionsPauseAndResumeBothMeters) {
    platform::AudioInput::setInputFile(home.file("room.wav"));
    auto* session = platform::AudioSession::sharedInstance();
    Recorder* recorder = Recorder::newRecorder();
    NoiseWidget* meter = NoiseWidget::defaultNoiseWidget();
    recorder->startRecording();
    meter->start();
    ASSERT_TRUE(recorder->recorder()->isRecording());

    session->interrupt(platform::AudioSessionInterruption::Began);
    ASSERT_TRUE(runUntil([&] { return !recorder->isSampling() && !meter->isSampling(); }));
    EXPECT_FALSE(recorder->recorder()->isRecording());
    EXPECT_FALSE(meter->recorder()->isRecording());
    // The recorder's listener sets ambient, the meter's playback; both run.
    const auto category = session->category();
    EXPECT_TRUE(category == AudioSessionCategory::Ambient || category == AudioSessionCategory::Playback);

    session->interrupt(platform::AudioSessionInterruption::Ended);
    ASSERT_TRUE(runUntil([&] { return recorder->isSampling() && meter->isSampling(); }));
    EXPECT_TRUE(recorder->recorder()->isRecording());
    EXPECT_TRUE(meter->recorder()->isRecording());
    EXPECT_EQ(session->category(), AudioSessionCategory::PlayAndRecord);
}

TEST_F(MicrophoneMetersTest, RouteSetupKeepsSoundOnTheSpeaker) {
    auto* session = platform::AudioSession::sharedInstance();
    for (const char* profile : {"iphone", "ipad"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
        session->setCategory(AudioSessionCategory::Ambient);
        setupAudioRoute();
        EXPECT_EQ(session->category(), AudioSessionCategory::PlayAndRecord);
        EXPECT_FALSE(isHeadphonesRoute());
        EXPECT_FALSE(isAirPlayRoute());
        // On a tablet with a microphone to hear, the override is left alone.
        const bool speaker = std::string(profile) == "iphone" || !session->isInputAvailable();
        EXPECT_EQ(session->outputOverride() == platform::AudioPortOverride::Speaker, speaker);
    }
}

}  // namespace

}  // namespace microphone_meters_test_cpp
