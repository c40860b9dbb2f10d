#include "game/MicrophoneMeters.h"

#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioSession.h"

namespace {

platform::SharedInstance<Recorder> gRecorder;
platform::SharedInstance<NoiseWidget> gNoiseWidget;

constexpr float kSamplingInterval = 0.1f;
constexpr std::size_t kAveragedSamples = 100;
// The level's readings that read silence after its microphone changed: a
// second, while the room's mean starts again on the new one.
constexpr int kSettlingReadings = 10;

// Lossless mono at 12 kHz, lowest quality, thrown away.
platform::Ref<platform::AudioRecorder> makeMeterRecorder() {
    const platform::Value::Dictionary settings{
        {platform::kAudioSettingSampleRate, 12000.0},
        {platform::kAudioSettingFormat, platform::kAudioFormatLossless},
        {platform::kAudioSettingChannels, 1},
        {platform::kAudioSettingEncoderQuality, 0},
    };
    return platform::AudioRecorder::audioRecorderWithURL("/dev/null", settings);
}

void setCategory(platform::AudioSessionCategory category) {
    platform::AudioSession::sharedInstance()->setCategory(category);
}

// A repeating sampling timer on the main run loop that calls `sample` while
// `owner` lives.
template <class T>
platform::Ref<platform::Timer> samplingTimer(T* owner, void (T::*sample)(platform::Timer*)) {
    platform::WeakRef<T> weak(owner);
    platform::Ref<platform::Timer> timer =
        platform::Timer::timer(kSamplingInterval, true, [weak, sample](platform::Timer* t) {
            if (platform::Ref<T> self = weak.lock()) (self.get()->*sample)(t);
        });
    platform::RunLoop::main()->addTimer(timer.get());
    return timer;
}

}  // namespace

// Recorder

Recorder* Recorder::newRecorder() {
    return gRecorder.get([](Recorder& r) { return r.init(); });
}

void Recorder::purgeSharedRecorder() { gRecorder.purge(); }

bool Recorder::init() {
    _level = kSilentLevel;
    setupRecorder();
    return true;
}

Recorder::~Recorder() {
    if (_levelTimer) _levelTimer->invalidate();
    if (_recorder) _recorder->setDelegate(nullptr);
}

void Recorder::setupRecorder() {
    _recorder = makeMeterRecorder();
    if (!_recorder) return;
    _recorder->setDelegate(this);
    (void)_recorder->prepareToRecord();
    _recorder->setMeteringEnabled(true);
}

void Recorder::startRecording() {
    if (!_recorder) return;
    (void)_recorder->prepareToRecord();
    _recorder->setMeteringEnabled(true);
    (void)_recorder->record();
    // A reading at once: the level must not keep what an earlier recording
    // heard until the timer's first tick.
    levelTimerCallback(nullptr);
    if (!_levelTimer) _levelTimer = samplingTimer(this, &Recorder::levelTimerCallback);
}

void Recorder::levelTimerCallback(platform::Timer*) {
    if (!_recorder) return;
    _recorder->updateMeters();
    // Another microphone (found after the launch, or replaced): the room's
    // mean starts again on it too, from its own recorder's first reading of
    // it, which may come a reading or two after this one's. Until then a
    // rise is the room's, not a breath: the level reads silence meanwhile.
    if (_recorder->sourceChanges() != _sourceChangesSeen) {
        _sourceChangesSeen = _recorder->sourceChanges();
        _settlingReadings = kSettlingReadings;
    }
    if (_settlingReadings > 0) {
        --_settlingReadings;
        _level = kSilentLevel;
        return;
    }
    _level = levelFromPower(_recorder->averagePowerForChannel(0));
}

void Recorder::pause() {
    if (_recorder) _recorder->pause();
    if (_levelTimer) _levelTimer->invalidate();
    _levelTimer = nullptr;
}

void Recorder::stopRecording() {
    if (_levelTimer) _levelTimer->invalidate();
    _levelTimer = nullptr;
    // The blowing tick goes on reading the level: a stopped recorder hears nothing.
    _level = kSilentLevel;
    if (!_recorder) return;
    _recorder->setMeteringEnabled(false);
    _recorder->stop();
}

void Recorder::prepareToRecord() {
    if (_recorder) (void)_recorder->prepareToRecord();
}

void Recorder::audioRecorderBeginInterruption(platform::AudioRecorder*) {
    pause();
    setCategory(platform::AudioSessionCategory::Ambient);
}

void Recorder::audioRecorderEndInterruption(platform::AudioRecorder*) {
    setCategory(platform::AudioSessionCategory::PlayAndRecord);
    startRecording();
}

// NoiseWidget

NoiseWidget* NoiseWidget::defaultNoiseWidget() {
    return gNoiseWidget.get([](NoiseWidget& w) { return w.init(); });
}

void NoiseWidget::destoryNoiseWidget() { gNoiseWidget.purge(); }

bool NoiseWidget::init() {
    _noiseLevel = 0;
    initializeRecorder();
    return true;
}

NoiseWidget::~NoiseWidget() {
    stop();
    if (_recorder) _recorder->setDelegate(nullptr);
}

void NoiseWidget::initializeRecorder() {
    _recorder = makeMeterRecorder();
    if (_recorder) _recorder->setDelegate(this);
}

void NoiseWidget::start() {
    setCategory(platform::AudioSessionCategory::PlayAndRecord);
    if (!_recorder || _recorder->isRecording()) return;
    (void)_recorder->prepareToRecord();
    _recorder->setMeteringEnabled(true);
    (void)_recorder->record();
    cleanTimer();
    _updateTimer = samplingTimer(this, &NoiseWidget::updateBlowLevel);
}

void NoiseWidget::updateBlowLevel(platform::Timer*) {
    if (!_recorder) return;
    _recorder->updateMeters();
    // Another microphone: the mean of what the old one heard (the silence
    // before a sound server came, another room) says nothing of this one's
    // room, and would take its sound for a breath until it had passed out of
    // the mean. The mean starts again from this reading, the new source's
    // first.
    if (_recorder->sourceChanges() != _sourceChangesSeen) {
        _sourceChangesSeen = _recorder->sourceChanges();
        std::lock_guard lock(_powerListLock);
        _powerList.clear();
    }
    addSample(levelFromPower(_recorder->averagePowerForChannel(0)));
}

void NoiseWidget::addSample(std::int64_t level) {
    _noiseLevel = level;
    std::lock_guard lock(_powerListLock);
    _powerList.push_back(level);
}

void NoiseWidget::updateAverageNoisePower() {
    std::lock_guard lock(_powerListLock);
    if (_powerList.empty()) {
        _averageLevel = 0;
        return;
    }
    while (_powerList.size() > kAveragedSamples) _powerList.pop_front();
    std::int64_t sum = 0;
    for (std::int64_t sample : _powerList) sum += sample;
    _averageLevel = sum / static_cast<std::int64_t>(_powerList.size());  // truncates towards zero
}

std::size_t NoiseWidget::sampleCount() const {
    std::lock_guard lock(_powerListLock);
    return _powerList.size();
}

void NoiseWidget::pause() {
    if (_recorder) _recorder->pause();
    cleanTimer();
    setCategory(platform::AudioSessionCategory::Playback);
}

void NoiseWidget::stop() {
    if (_recorder) _recorder->stop();
    {
        std::lock_guard lock(_powerListLock);
        _powerList.clear();
    }
    cleanTimer();
}

void NoiseWidget::cleanTimer() {
    if (_updateTimer) _updateTimer->invalidate();
    _updateTimer = nullptr;
}

void NoiseWidget::audioRecorderBeginInterruption(platform::AudioRecorder*) { pause(); }
void NoiseWidget::audioRecorderEndInterruption(platform::AudioRecorder*) { start(); }

bool isBlowing(std::int64_t averageNoise, int level) {
    const int margin = averageNoise >= 26   ? 3
                       : averageNoise >= 23 ? 4
                       : averageNoise >= 10 ? 10
                       : averageNoise >= 6  ? 18
                                            : 22;
    if (averageNoise >= 30) return true;
    return static_cast<double>(static_cast<std::int64_t>(level) - averageNoise) > margin;
}
