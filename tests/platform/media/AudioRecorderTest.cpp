#include "platform/media/AudioRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioSession.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace audio_recorder_test_cpp {

using namespace platform;
using media_test::Stretch;

namespace {

// The meters' settings as a level meter uses them: 12 kHz, one channel.
const Value kMeterSettings = Value::Dictionary{{kAudioSettingSampleRate, 12000.0},
                                               {kAudioSettingFormat, static_cast<long long>(kAudioFormatLossless)},
                                               {kAudioSettingChannels, 1},
                                               {kAudioSettingEncoderQuality, 0}};

// The level scale a game reads: dBFS truncated towards zero, plus 40.
int gameLevel(float db) { return static_cast<int>(db) + 40; }

// The recordings, the input file and the meters follow the run loop's
// clock; the tests put it on frame time and move it themselves, so that a
// reading is taken at the moment asked for however busy the machine is.
class AudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { RunLoop::startFrameTime(); }
    void TearDown() override { RunLoop::endFrameTime(); }
    ~AudioRecorderTest() override { AudioInput::setInputFile(""); }

    Ref<AudioRecorder> meter(const std::vector<Stretch>& input, const std::string& out = "/dev/null") {
        const std::string wav = dir.file("mic" + std::to_string(++files) + ".wav");
        media_test::writeWav(wav, input);
        AudioInput::setInputFile(wav);
        std::optional<Error> error;
        Ref<AudioRecorder> rec =
            make<AudioRecorder>([&](AudioRecorder& r) { return r.initWithURL(out, kMeterSettings, &error); });
        EXPECT_TRUE(rec) << (error ? error->description() : "");
        if (rec) rec->setMeteringEnabled(true);
        return rec;
    }
    // Moves the clock on by `seconds`.
    static void letTimePass(double seconds) { RunLoop::setFrameTime(RunLoop::now() + seconds); }
    // Moves the clock on until the recording reached `seconds`, then reads the meter.
    static float averageAt(AudioRecorder* rec, double seconds) {
        if (rec->currentTime() < seconds) letTimePass(seconds - rec->currentTime());
        rec->updateMeters();
        return rec->averagePowerForChannel(0);
    }

    knot_test::TempDir dir;
    int files = 0;
    LogCapture quiet;
};

}  // namespace

TEST_F(AudioRecorderTest, ReportsTheLevelsOfSilenceAQuietToneAndALoudTone) {
    struct Case {
        const char* name;
        double amplitude;
        float db;  // 20 log10(amplitude / sqrt 2) for a sine
        int level;
    };
    const Case cases[] = {
        {"silence", 0.0, -160.0f, -120},
        {"quiet tone", 0.01, -43.01f, -3},
        {"loud tone", 0.9, -3.93f, 37},  // truncated towards zero: -3 + 40
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<AudioRecorder> rec = meter({{2.0, c.amplitude}});
        EXPECT_EQ(rec->source(), AudioInput::Source::Silence);  // nothing heard before recording starts
        ASSERT_TRUE(rec->record());
        EXPECT_EQ(rec->source(), AudioInput::Source::File);
        const float db = averageAt(rec, 0.25);
        EXPECT_NEAR(db, c.db, 0.2);
        EXPECT_EQ(gameLevel(db), c.level);
        EXPECT_GE(rec->peakPowerForChannel(0), db);
        if (c.amplitude > 0) {
            EXPECT_NEAR(rec->peakPowerForChannel(0), 20 * std::log10(c.amplitude), 0.2);
        }
        rec->stop();
    }
}

TEST_F(AudioRecorderTest, FollowsTheInputAtTheRealTimePaceAndFallsSilentAfterIt) {
    Ref<AudioRecorder> rec = meter({{0.5, 0.0}, {0.8, 0.5}});
    ASSERT_TRUE(rec->record());
    EXPECT_EQ(averageAt(rec, 0.2), -160.0f);  // the last 0.1 s heard is still the silent start
    EXPECT_NEAR(averageAt(rec, 0.8), -9.03f, 0.2);
    EXPECT_EQ(averageAt(rec, 1.45), -160.0f);  // past the end of the file
}

// With no microphone, the blowing stand-in is heard: loud at every reading,
// however much input each reading takes in, so that a game's rule for
// blowing holds for as long as it lasts.
TEST_F(AudioRecorderTest, TheBlowingStandInIsLoudAtEveryReadingAndSilentAfter) {
    AudioInput::setInputFile("");
    std::optional<Error> error;
    Ref<AudioRecorder> rec =
        make<AudioRecorder>([&](AudioRecorder& r) { return r.initWithURL("/dev/null", kMeterSettings, &error); });
    ASSERT_TRUE(rec);
    rec->setMeteringEnabled(true);
    AudioInput::setBlowing(true);
    ASSERT_TRUE(rec->record());
    EXPECT_EQ(rec->source(), AudioInput::Source::Silence);
    double at = 0;
    for (int reading = 0; reading < 30; ++reading) {
        at += 0.011 * (reading % 7 + 1);  // from part of a window to several
        const float db = averageAt(rec, at);
        EXPECT_GT(db, -10.0f) << reading;
        EXPECT_LT(db, -4.0f) << reading;
    }
    AudioInput::setBlowing(false);
    EXPECT_EQ(averageAt(rec, at + 2 * kMeteringWindow), -160.0f);
    rec->stop();
}

// The file plays on while a recording is paused, as a room's sound does:
// the recording's own clock stops, and on resuming it hears the file's
// moment of then.
TEST_F(AudioRecorderTest, PauseStopsTheRecordingsClockWhileTheFilePlaysOn) {
    Ref<AudioRecorder> rec = meter({{0.5, 0.0}, {0.4, 0.5}});
    ASSERT_TRUE(rec->record());
    averageAt(rec, 0.1);
    rec->pause();
    EXPECT_FALSE(rec->isRecording());
    const double held = rec->currentTime();
    EXPECT_NEAR(held, 0.1, 1e-9);
    letTimePass(1.0);
    EXPECT_EQ(rec->currentTime(), held);
    rec->updateMeters();
    EXPECT_EQ(rec->averagePowerForChannel(0), -160.0f);  // the reading stays that of the silence heard
    ASSERT_TRUE(rec->record());
    // The tone (0.5 s to 0.9 s of the file) played while nobody listened.
    EXPECT_EQ(averageAt(rec, held + 0.55), -160.0f);
}

// Every recording hears the same moment of the file, whenever it started:
// a meter started late hears what an early one hears, never the file's
// beginning again.
TEST_F(AudioRecorderTest, RecordingsStartedAtDifferentTimesHearTheSameMomentOfTheFile) {
    // A quiet room for 1 s, a loud stretch for 3 s, then nothing.
    Ref<AudioRecorder> early = meter({{1.0, 0.01}, {3.0, 0.5}});
    ASSERT_TRUE(early->record());
    // Readings every 30 ms of the clock, bounded well past the file's end.
    constexpr double kStep = 0.03;
    constexpr int kMostSteps = 400;
    int steps = 0;
    for (; steps < kMostSteps; ++steps) {
        letTimePass(kStep);
        early->updateMeters();
        if (early->averagePowerForChannel(0) > -20.0f) break;
    }
    ASSERT_LT(steps, kMostSteps) << "the early meter never heard the loud stretch";
    std::optional<Error> error;
    Ref<AudioRecorder> late =
        make<AudioRecorder>([&](AudioRecorder& r) { return r.initWithURL("/dev/null", kMeterSettings, &error); });
    ASSERT_TRUE(late);
    late->setMeteringEnabled(true);
    ASSERT_TRUE(late->record());
    // Until the file is over, the late meter reads what the early one reads:
    // while the early one hears the loud stretch, so does the late one, never
    // the quiet room of the file's first second.
    std::vector<std::pair<int, int>> loud;  // early and late levels while the early one reads loud
    for (steps = 0; steps < kMostSteps; ++steps) {
        letTimePass(kStep);
        early->updateMeters();
        late->updateMeters();
        const int earlyLevel = gameLevel(early->averagePowerForChannel(0));
        if (late->currentTime() >= kMeteringWindow && earlyLevel >= 30)
            loud.emplace_back(earlyLevel, gameLevel(late->averagePowerForChannel(0)));
        if (early->averagePowerForChannel(0) == kMeterSilence && late->averagePowerForChannel(0) == kMeterSilence)
            break;
    }
    ASSERT_LT(steps, kMostSteps) << "the meters never fell silent after the file";
    EXPECT_FALSE(loud.empty()) << "the early meter never read the loud stretch again";
    for (const auto& [earlyLevel, lateLevel] : loud) EXPECT_GE(lateLevel, earlyLevel - 3) << earlyLevel;
}

// Setting the input again reads the file again, though the path is the same.
TEST_F(AudioRecorderTest, AFileWrittenAgainAtTheSamePathIsHeardAsItIsNow) {
    const std::string wav = dir.file("again.wav");
    for (const double amplitude : {0.01, 0.5}) {
        SCOPED_TRACE(amplitude);
        media_test::writeWav(wav, std::vector<Stretch>{{2.0, amplitude}});
        AudioInput::setInputFile(wav);
        Ref<AudioRecorder> rec =
            make<AudioRecorder>([](AudioRecorder& r) { return r.initWithURL("/dev/null", kMeterSettings); });
        ASSERT_TRUE(rec);
        rec->setMeteringEnabled(true);
        ASSERT_TRUE(rec->record());
        // A sine's level: 20 log10(amplitude / sqrt 2).
        EXPECT_NEAR(averageAt(rec.get(), 0.25), 20 * std::log10(amplitude / std::sqrt(2.0)), 0.2);
        rec->stop();
    }
}

TEST_F(AudioRecorderTest, MetersReadSilenceWhenOffOrForAChannelItDoesNotHave) {
    Ref<AudioRecorder> rec = meter({{2.0, 0.5}});
    rec->setMeteringEnabled(false);
    ASSERT_TRUE(rec->record());
    EXPECT_EQ(averageAt(rec, 0.15), -160.0f);
    rec->setMeteringEnabled(true);
    rec->updateMeters();
    EXPECT_NEAR(rec->averagePowerForChannel(0), -9.03f, 0.2);
    EXPECT_EQ(rec->averagePowerForChannel(1), -160.0f);
    EXPECT_EQ(rec->averagePowerForChannel(-1), -160.0f);
    rec->stop();
    EXPECT_EQ(rec->averagePowerForChannel(0), -160.0f);
    EXPECT_FALSE(rec->isRecording());
}

TEST_F(AudioRecorderTest, WritesWhatItHeardToItsFileAndTellsTheDelegate) {
    struct Delegate : AudioRecorderDelegate {
        int calls = 0;
        bool ok = false;
        void audioRecorderDidFinishRecording(AudioRecorder*, bool successfully) override {
            ++calls;
            ok = successfully;
        }
    } delegate;
    const std::string out = dir.file("take.wav");
    Ref<AudioRecorder> rec = meter({{2.0, 0.5}}, out);
    rec->setDelegate(&delegate);
    ASSERT_TRUE(rec->record());
    averageAt(rec, 0.3);
    const double recorded = rec->currentTime();
    rec->stop();
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_TRUE(delegate.ok);

    Result<PCMBuffer> pcm = readAudioFile(out, {});
    ASSERT_TRUE(pcm) << pcm.error().description();
    EXPECT_EQ(pcm->sampleRate, 12000);
    EXPECT_EQ(pcm->channels, 1);
    EXPECT_NEAR(pcm->duration(), recorded, 0.01);
    ASSERT_GT(pcm->samples.size(), 1200u);
    double sum = 0;
    for (std::size_t i = 0; i < 1200; ++i) sum += static_cast<double>(pcm->samples[i]) * pcm->samples[i];
    EXPECT_NEAR(std::sqrt(sum / 1200) / 32768, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(AudioRecorderTest, RefusesBadSettingsAndUnwritableFiles) {
    struct Case {
        const char* name;
        Value settings;
        std::string path;
        std::int64_t code;
    };
    const Case cases[] = {
        {"rate too low", Value::Dictionary{{kAudioSettingSampleRate, 100.0}}, "/dev/null", kAudioErrorBadSettings},
        {"rate not a number", Value::Dictionary{{kAudioSettingSampleRate, "fast"}}, "/dev/null",
         kAudioErrorBadSettings},
        {"three channels", Value::Dictionary{{kAudioSettingChannels, 3}}, "/dev/null", kAudioErrorBadSettings},
        {"no such folder", Value::Dictionary{}, dir.file("missing/take.wav"), kAudioErrorCannotWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Error> error;
        EXPECT_EQ(AudioRecorder::audioRecorderWithURL(c.path, c.settings, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kAudioErrorDomain);
        EXPECT_EQ(error->code(), c.code);
    }
}

TEST_F(AudioRecorderTest, AnUnusableInputFileIsHeardAsSilence) {
    AudioInput::setInputFile(dir.file("absent.wav"));
    EXPECT_EQ(AudioInput::currentSource(), AudioInput::Source::File);
    Ref<AudioRecorder> rec = AudioRecorder::audioRecorderWithURL("/dev/null", kMeterSettings);
    ASSERT_TRUE(rec);
    rec->setMeteringEnabled(true);
    ASSERT_TRUE(rec->record());
    EXPECT_EQ(rec->source(), AudioInput::Source::Silence);
    EXPECT_TRUE(quiet.contains("input file unusable"));
    EXPECT_EQ(averageAt(rec, 0.15), -160.0f);
}

TEST_F(AudioRecorderTest, WithoutAFileOrADeviceTheInputIsSilence) {
    AudioInput::setInputFile("");
    if (AudioInput::isCaptureDeviceAvailable()) GTEST_SKIP() << "this machine has a capture device";
    EXPECT_EQ(AudioInput::currentSource(), AudioInput::Source::Silence);
    Ref<AudioRecorder> rec = AudioRecorder::audioRecorderWithURL("/dev/null", kMeterSettings);
    ASSERT_TRUE(rec);
    rec->setMeteringEnabled(true);
    ASSERT_TRUE(rec->record());
    EXPECT_EQ(averageAt(rec, 0.15), -160.0f);
}

// A recording started on frame time whose clock is then set back (a frame
// time earlier than the recording's start) has heard nothing more; it does
// not take the negative stretch for an endless one.
TEST_F(AudioRecorderTest, AClockSetBackAddsNothingToTheRecording) {
    AudioInput::setInputFile("");
    if (AudioInput::isCaptureDeviceAvailable()) GTEST_SKIP() << "this machine has a capture device";
    const std::string out = dir.file("back.wav");
    Ref<AudioRecorder> rec = AudioRecorder::audioRecorderWithURL(out, kMeterSettings);
    ASSERT_TRUE(rec);
    rec->setMeteringEnabled(true);
    const double start = RunLoop::now();
    ASSERT_TRUE(rec->record());
    RunLoop::setFrameTime(start + 1);
    rec->updateMeters();
    EXPECT_DOUBLE_EQ(rec->currentTime(), 1.0);
    RunLoop::setFrameTime(start - 10);
    EXPECT_GE(rec->currentTime(), 0.0);
    rec->updateMeters();
    rec->pause();
    EXPECT_GE(rec->currentTime(), 0.0);
    rec->stop();
    Result<PCMBuffer> written = readAudioFile(out, {.sampleRate = 12000, .channels = 1});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->samples.size(), 12000u);
}

namespace {

struct InterruptionLog : AudioRecorderDelegate {
    void audioRecorderBeginInterruption(AudioRecorder* r) override {
        events.push_back(r->isRecording() ? "begin, recording" : "begin");
    }
    void audioRecorderEndInterruption(AudioRecorder*) override { events.push_back("end"); }
    std::vector<std::string> events;
};

// An interruption pauses a recording before the delegate hears of it; its
// end only tells the delegate, which decides whether to record again.
TEST_F(AudioRecorderTest, InterruptionsReachTheDelegateAfterThePause) {
    AudioSession::resetSharedInstance();
    Ref<AudioRecorder> rec = meter({});
    ASSERT_TRUE(rec);
    InterruptionLog log;
    rec->setDelegate(&log);
    ASSERT_TRUE(rec->record());
    AudioSession::sharedInstance()->setActive(true);
    AudioSession::sharedInstance()->interrupt(AudioSessionInterruption::Began);
    EXPECT_FALSE(AudioSession::sharedInstance()->isActive());
    EXPECT_TRUE(log.events.empty()) << "delivered on the main queue, not inside the call";
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return log.events.size() == 1; }, knot_test::kEventWait));
    EXPECT_EQ(log.events[0], "begin");
    EXPECT_FALSE(rec->isRecording());
    AudioSession::sharedInstance()->interrupt(AudioSessionInterruption::Ended);
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return log.events.size() == 2; }, knot_test::kEventWait));
    EXPECT_EQ(log.events[1], "end");
    EXPECT_FALSE(rec->isRecording());
    rec = nullptr;
    AudioSession::sharedInstance()->interrupt(AudioSessionInterruption::Began);
    RunLoop::main()->runUntil([] { return false; }, 0.05);  // a recorder that is gone hears nothing
    AudioSession::resetSharedInstance();
}

}  // namespace

}  // namespace audio_recorder_test_cpp
