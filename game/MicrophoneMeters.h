// The two microphone meters. Both record into "/dev/null" (nothing reaches
// the disk) and only read the recorder's level meter every 0.1 s on the main
// run loop.
//
//   Recorder::newRecorder()->startRecording();      // the inflation tick reads level()
//   NoiseWidget::defaultNoiseWidget()->start();     // the room's noise
//   NoiseWidget::defaultNoiseWidget()->updateAverageNoisePower();
//   bool blowing = Recorder::newRecorder()->level() > NoiseWidget::defaultNoiseWidget()->averageNoisePower() + ...;
//
// Level scale: the average power of channel 0 in dB relative to full scale
// (0 down to -160), truncated towards zero, plus 40. Full scale reads 40,
// -52.7 dB reads -12, silence -120.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/media/AudioRecorder.h"

// The level of a meter reading, on the game's scale.
constexpr int levelFromPower(float decibels) { return static_cast<int>(decibels) + 40; }
// The level of silence (-120): what the recorder reads before it has heard
// anything, so that no tick before the first reading counts as blowing.
inline constexpr int kSilentLevel = levelFromPower(platform::kMeterSilence);

// The sampling meter of the blowing rule. One shared instance.
class Recorder : public platform::Object, public platform::AudioRecorderDelegate {
public:
    // The shared recorder, made on the first call and kept for the run.
    static Recorder* newRecorder();
    // Forgets the shared recorder (tests).
    static void purgeSharedRecorder();

    bool init();
    void setupRecorder();
    void startRecording();
    void levelTimerCallback(platform::Timer* timer);
    void pause();
    void stopRecording();
    void prepareToRecord();

    int level() const { return _level; }
    platform::AudioRecorder* recorder() const { return _recorder.get(); }
    bool isSampling() const { return static_cast<bool>(_levelTimer); }

    void audioRecorderBeginInterruption(platform::AudioRecorder* recorder) override;
    void audioRecorderEndInterruption(platform::AudioRecorder* recorder) override;

protected:
    ~Recorder() override;

private:
    platform::Ref<platform::AudioRecorder> _recorder;
    int _level = kSilentLevel;
    platform::Ref<platform::Timer> _levelTimer;
    // The recorder's source changes seen, and the readings still to read as
    // silence after the last.
    std::uint64_t _sourceChangesSeen = 0;
    int _settlingReadings = 0;
};

// The ambient-noise meter: a running mean of the last 100 samples (10 s),
// started again when its recorder begins hearing another microphone (a
// device found after the launch, one replaced), whose room the old mean
// says nothing of; the level meter then reads silence for a second, so that
// nothing but a breath rises above the new mean.
class NoiseWidget : public platform::Object, public platform::AudioRecorderDelegate {
public:
    static NoiseWidget* defaultNoiseWidget();
    static void destoryNoiseWidget();

    bool init();
    void initializeRecorder();
    void start();
    void updateBlowLevel(platform::Timer* timer);
    // Averages the list (keeping its last 100 samples); the blowing tick
    // calls it.
    void updateAverageNoisePower();
    std::int64_t averageNoisePower() const { return _averageLevel; }
    std::int64_t noiseLevel() const { return _noiseLevel; }
    std::size_t sampleCount() const;
    void pause();
    void stop();
    void cleanTimer();
    bool isSampling() const { return static_cast<bool>(_updateTimer); }
    platform::AudioRecorder* recorder() const { return _recorder.get(); }

    // For tests of the averaging: appends one sample as a timer tick would.
    void addSample(std::int64_t level);

    void audioRecorderBeginInterruption(platform::AudioRecorder* recorder) override;
    void audioRecorderEndInterruption(platform::AudioRecorder* recorder) override;

protected:
    ~NoiseWidget() override;

private:
    platform::Ref<platform::AudioRecorder> _recorder;
    platform::Ref<platform::Timer> _updateTimer;
    mutable std::mutex _powerListLock;
    std::deque<std::int64_t> _powerList;
    std::int64_t _noiseLevel = 0;
    std::int64_t _averageLevel = 0;
    // The recorder's source changes the mean has started again for.
    std::uint64_t _sourceChangesSeen = 0;
};

// The blowing rule of the inflation scene: the child blows when the room is
// already loud (a mean of 30 or more) or when the level rises above the mean
// by more than a margin that shrinks as the room gets louder.
bool isBlowing(std::int64_t averageNoise, int level);
