#include "platform/media/AudioRecorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioSession.h"

namespace platform {

namespace {

std::mutex gInputMutex;
auto& gInputFile = *new std::string();  // guarded by gInputMutex
double gInputStart = 0;                 // RunLoop::now() when the file started playing; guarded by gInputMutex
// The decoded input file for one rate, shared by the recordings that use it.
struct DecodedInput {
    std::string path;
    int rate = 0;
    std::shared_ptr<const std::vector<std::int16_t>> samples;
};
auto& gDecoded = *new DecodedInput();  // guarded by gInputMutex

std::shared_ptr<const std::vector<std::int16_t>> decodedInput(const std::string& path, int rate) {
    std::lock_guard lock(gInputMutex);
    if (gDecoded.samples && gDecoded.path == path && gDecoded.rate == rate) return gDecoded.samples;
    Result<PCMBuffer> pcm = readAudioFile(path, {.sampleRate = rate, .channels = 1});
    if (!pcm) {
        log("AudioRecorder: input file unusable, hearing silence: %s", pcm.error().localizedDescription().c_str());
        return nullptr;
    }
    gDecoded = {path, rate, std::make_shared<const std::vector<std::int16_t>>(std::move(pcm->samples))};
    return gDecoded.samples;
}

// Seconds on the steady clock: a capture device keeps real time, whatever
// the run loop's clock does.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

float decibels(double magnitude) {
    if (!(magnitude > 0)) return kMeterSilence;
    const double db = 20.0 * std::log10(magnitude);
    return static_cast<float>(std::clamp(db, static_cast<double>(kMeterSilence), 0.0));
}

void putLE(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 44-byte WAV header for 16-bit PCM.
std::vector<std::uint8_t> wavHeader(int rate, int channels, std::uint32_t dataBytes) {
    std::vector<std::uint8_t> h(44);
    std::memcpy(&h[0], "RIFF", 4);
    putLE(&h[4], 36 + dataBytes, 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    putLE(&h[16], 16, 4);
    putLE(&h[20], 1, 2);
    putLE(&h[22], static_cast<std::uint32_t>(channels), 2);
    putLE(&h[24], static_cast<std::uint32_t>(rate), 4);
    putLE(&h[28], static_cast<std::uint32_t>(rate * channels * 2), 4);
    putLE(&h[32], static_cast<std::uint32_t>(channels * 2), 2);
    putLE(&h[34], 16, 2);
    std::memcpy(&h[36], "data", 4);
    putLE(&h[40], dataBytes, 4);
    return h;
}

}  // namespace

// ---- AudioInput ----

void AudioInput::setInputFile(const std::string& path) {
    std::lock_guard lock(gInputMutex);
    gInputFile = path;
    gInputStart = RunLoop::now();
    // The file is read afresh: one written again at the same path must not
    // be heard as it was. Recordings in progress keep what they decoded.
    gDecoded = {};
}

void AudioInput::restartInputFile() {
    std::lock_guard lock(gInputMutex);
    gInputStart = RunLoop::now();
}

namespace {
double inputStart() {
    std::lock_guard lock(gInputMutex);
    return gInputStart;
}
}  // namespace

std::string AudioInput::inputFile() {
    std::lock_guard lock(gInputMutex);
    return gInputFile;
}

bool AudioInput::isCaptureDeviceAvailable() { return AudioOutput::shared().captureDeviceAvailable().value_or(false); }

bool AudioInput::isCaptureDeviceProbed() { return AudioOutput::shared().captureDeviceAvailable().has_value(); }

std::uint64_t AudioInput::captureDevicesFound() { return AudioOutput::shared().captureDevicesFound(); }

AudioInput::Source AudioInput::currentSource() {
    if (!inputFile().empty()) return Source::File;
    return isCaptureDeviceAvailable() ? Source::Device : Source::Silence;
}

namespace {
std::atomic<bool> gBlowing{false};
}  // namespace

void AudioInput::setBlowing(bool blowing) { gBlowing.store(blowing); }

bool AudioInput::isBlowing() { return gBlowing.load(); }

// ---- AudioRecorder ----

AudioRecorder* AudioRecorder::audioRecorderWithURL(const std::string& path, const Value& settings,
                                                   std::optional<Error>* error) {
    return makeAutoreleased<AudioRecorder>(
        [&](AudioRecorder& recorder) { return recorder.initWithURL(path, settings, error); });
}

bool AudioRecorder::initWithURL(const std::string& path, const Value& settings, std::optional<Error>* error) {
    auto fail = [&](std::int64_t code, const std::string& why) {
        log("AudioRecorder: %s", why.c_str());
        if (error) *error = Error(kAudioErrorDomain, code, why);
        return false;
    };
    const Value& rate = settings[kAudioSettingSampleRate];
    const Value& channels = settings[kAudioSettingChannels];
    // Present but not a number reads as 0, and so as out of range.
    const double r = rate.isNull() ? 44100.0 : rate.realValue();
    const long long c = channels.isNull() ? 1 : static_cast<long long>(channels.integerValue());
    if (!(r >= 8000 && r <= 192000)) return fail(kAudioErrorBadSettings, format("sample rate %g is out of range", r));
    if (c < 1 || c > 2) return fail(kAudioErrorBadSettings, format("%lld channels cannot be recorded", c));
    _path = path;
    _settings = settings;
    _rate = static_cast<int>(std::lround(r));
    _channels = static_cast<int>(c);
    _window.assign(static_cast<std::size_t>(std::max(1.0, std::round(kMeteringWindow * _rate))), 0);
    if (!openFile()) return fail(kAudioErrorCannotWrite, "cannot write " + path + ": " + std::strerror(errno));
    _prepared = true;
    WeakRef<AudioRecorder> weak(this);
    _interruptions = AudioSession::sharedInstance()->addInterruptionListener([weak](AudioSessionInterruption phase) {
        Ref<AudioRecorder> self = weak.lock();
        if (!self) return;
        if (phase == AudioSessionInterruption::Began) {
            if (self->_recording) self->pause();
            if (self->_delegate) self->_delegate->audioRecorderBeginInterruption(self.get());
        } else if (self->_delegate) {
            self->_delegate->audioRecorderEndInterruption(self.get());
        }
    });
    return true;
}

AudioRecorder::~AudioRecorder() {
    if (_interruptions) AudioSession::sharedInstance()->removeInterruptionListener(_interruptions);
    stopInput();
    bool ok = true;
    closeFile(ok);
}

bool AudioRecorder::openFile() {
    if (_file) return true;
    _file = std::fopen(_path.c_str(), "wb");
    if (!_file) return false;
    _dataBytes = 0;
    _writeFailed = false;
    auto header = wavHeader(_rate, _channels, 0);
    if (std::fwrite(header.data(), 1, header.size(), _file) != header.size()) _writeFailed = true;
    return true;
}

void AudioRecorder::closeFile(bool& ok) {
    if (!_file) return;
    // The sizes are known only now. A file that cannot seek (a pipe, a
    // device) keeps its placeholder sizes, which readers take as "to the end".
    if (std::fseek(_file, 0, SEEK_SET) == 0) {
        const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(_dataBytes, 0xffffffffu - 36));
        auto header = wavHeader(_rate, _channels, bytes);
        if (std::fwrite(header.data(), 1, header.size(), _file) != header.size()) _writeFailed = true;
    }
    if (std::fclose(_file) != 0) _writeFailed = true;
    _file = nullptr;
    ok = !_writeFailed;
}

bool AudioRecorder::prepareToRecord() {
    if (_recording) return true;
    if (!_prepared) {
        if (!openFile()) {
            log("AudioRecorder: cannot write %s: %s", _path.c_str(), std::strerror(errno));
            return false;
        }
        _prepared = true;
        _recordedBefore = 0;
        _framesTaken = 0;
        _windowHead = _windowFill = 0;
    }
    return true;
}

bool AudioRecorder::record() {
    if (_recording) return true;
    if (!prepareToRecord()) return false;
    if (!_listening) {
        startInput();
        _listening = true;
    } else if (_source == AudioInput::Source::Device && _capture) {
        AudioOutput::shared().setCapturing(_capture, true);
    }
    _recording = true;
    _resumedAt = RunLoop::now();
    // The file went on playing while nobody listened.
    if (_source == AudioInput::Source::File) _filePosition = filePositionNow();
    return true;
}

void AudioRecorder::pause() {
    if (!_recording) return;
    pump();
    _recordedBefore += std::max(0.0, RunLoop::now() - _resumedAt);
    _recording = false;
    if (_capture) AudioOutput::shared().setCapturing(_capture, false);
}

void AudioRecorder::stop() {
    if (!_prepared) return;
    if (_recording) {
        pump();
        _recording = false;
    }
    stopInput();
    _listening = false;
    bool ok = true;
    closeFile(ok);
    _prepared = false;
    _recordedBefore = 0;
    _framesTaken = 0;
    _windowHead = _windowFill = 0;
    _average = _peak = kMeterSilence;
    Ref<AudioRecorder> keep(this);
    if (_delegate) _delegate->audioRecorderDidFinishRecording(this, ok);
}

double AudioRecorder::currentTime() const {
    if (!_prepared) return 0;
    // A clock set back (frame time set to an earlier frame) adds nothing;
    // a negative interval would read as an endless stretch of input.
    return _recordedBefore + (_recording ? std::max(0.0, RunLoop::now() - _resumedAt) : 0);
}

void AudioRecorder::setMeteringEnabled(bool enabled) {
    _metering = enabled;
    if (!enabled) _average = _peak = kMeterSilence;
}

void AudioRecorder::updateMeters() {
    if (!_metering) return;
    if (_recording) pump();
    measure();
}

float AudioRecorder::averagePowerForChannel(int channel) const {
    return channel >= 0 && channel < _channels ? _average : kMeterSilence;
}

float AudioRecorder::peakPowerForChannel(int channel) const {
    return channel >= 0 && channel < _channels ? _peak : kMeterSilence;
}

std::string AudioRecorder::description() const {
    return format("<AudioRecorder %s, %d Hz, %d ch>", _path.c_str(), _rate, _channels);
}

void AudioRecorder::startInput() {
    stopInput();
    _devicesFoundBefore = AudioInput::captureDevicesFound();
    _source = AudioInput::currentSource();
    if (_source == AudioInput::Source::File) {
        _fileSamples = decodedInput(AudioInput::inputFile(), _rate);
        if (!_fileSamples) _source = AudioInput::Source::Silence;
    } else if (_source == AudioInput::Source::Device) {
        openCapture();
    } else {
        // The device may not have been looked for yet: heard once it is found.
        _awaitingProbe = !AudioInput::isCaptureDeviceProbed();
    }
}

void AudioRecorder::beginSource() {
    _sourceChanging = false;
    ++_sourceChanges;
    // The meters measure the new source alone.
    _windowHead = _windowFill = 0;
}

void AudioRecorder::openCapture() {
    _captureOpened = 0;
    AudioOutput& output = AudioOutput::shared();
    _capture = output.openCapture(_rate);
    output.setCapturing(_capture, _recording || !_listening);
    _deviceAllowance.start(_rate, steadySeconds());
}

void AudioRecorder::stopInput() {
    if (_capture) AudioOutput::shared().closeCapture(_capture);
    _capture = 0;
    _awaitingProbe = false;
    _sourceChanging = false;
    _fileSamples.reset();
}

void AudioRecorder::pump() {
    if (_awaitingProbe && AudioInput::isCaptureDeviceProbed()) {
        _awaitingProbe = false;
        if (AudioInput::isCaptureDeviceAvailable() && AudioInput::inputFile().empty()) {
            _source = AudioInput::Source::Device;
            openCapture();
            _sourceChanging = true;
        }
    } else if (_source == AudioInput::Source::Silence && !_awaitingProbe && AudioInput::inputFile().empty()) {
        // A device found since silence was chosen (a sound server that came
        // later): heard from now on.
        if (const std::uint64_t found = AudioInput::captureDevicesFound(); found > _devicesFoundBefore) {
            _devicesFoundBefore = found;
            log("AudioRecorder: a capture device was found; hearing it");
            _source = AudioInput::Source::Device;
            openCapture();
            _sourceChanging = true;
        }
    }
    if (_source == AudioInput::Source::Device && _capture) {
        // What the capture thread took from the device since the last pump,
        // as much as the real time since is worth (the newest of it).
        AudioOutput::Captured captured = AudioOutput::shared().takeCaptured(_capture);
        // A device opened again (its sound server replaced) is another
        // source, as a device found in place of silence is.
        if (captured.opened > _captureOpened && _captureOpened > 0) _sourceChanging = true;
        _captureOpened = std::max(_captureOpened, captured.opened);
        const std::size_t kept = _deviceAllowance.take(captured.samples.size(), steadySeconds());
        if (kept > 0 && _sourceChanging) beginSource();
        take(captured.samples.data() + (captured.samples.size() - kept), kept);
        if (captured.failed) {
            AudioOutput::shared().closeCapture(_capture);
            _capture = 0;
            _source = AudioInput::Source::Silence;
            _devicesFoundBefore = AudioInput::captureDevicesFound();
            _framesTaken = static_cast<std::uint64_t>(std::floor(currentTime() * _rate));
            // What was heard so far was a device's; silence from now on.
            if (captured.opened > 0) beginSource();
        }
        return;
    }
    // A file or silence is heard at the real-time pace: a file on its own
    // timeline, silence from the recording's start. A second at a time, so
    // that a long wait between readings costs no more memory than a short
    // one.
    std::vector<std::int16_t> samples;
    if (_source == AudioInput::Source::File) {
        const std::uint64_t due = filePositionNow();
        while (due > _filePosition) {
            samples.assign(static_cast<std::size_t>(
                               std::min<std::uint64_t>(due - _filePosition, static_cast<std::uint64_t>(_rate))),
                           0);
            if (_fileSamples && _filePosition < _fileSamples->size()) {
                const auto from = static_cast<std::size_t>(_filePosition);
                const std::size_t n = std::min<std::size_t>(samples.size(), _fileSamples->size() - from);
                std::copy_n(_fileSamples->begin() + static_cast<std::ptrdiff_t>(from), n, samples.begin());
            }
            _filePosition += samples.size();
            take(samples.data(), samples.size());
        }
        return;
    }
    const auto due = static_cast<std::uint64_t>(std::floor(currentTime() * _rate));
    while (due > _framesTaken) {
        samples.assign(
            static_cast<std::size_t>(std::min<std::uint64_t>(due - _framesTaken, static_cast<std::uint64_t>(_rate))),
            0);
        if (_source == AudioInput::Source::Silence && AudioInput::isBlowing()) {
            // A rush of air: loud white noise, about -7 dBFS, as a breath
            // right on a microphone is. Every reading of it is above -10 dBFS.
            for (std::int16_t& sample : samples) {
                _noise = _noise * 1664525u + 1013904223u;
                sample = static_cast<std::int16_t>((static_cast<int>(_noise >> 16) - 32768) * 4 / 5);
            }
        }
        take(samples.data(), samples.size());
    }
}

std::uint64_t AudioRecorder::filePositionNow() const {
    return static_cast<std::uint64_t>(std::floor(std::max(0.0, RunLoop::now() - inputStart()) * _rate));
}

void AudioRecorder::take(const std::int16_t* samples, std::size_t count) {
    _framesTaken += count;
    if (_file && !_writeFailed) {
        std::vector<std::int16_t> out;
        out.reserve(count * static_cast<std::size_t>(_channels));
        for (std::size_t i = 0; i < count; ++i)
            for (int c = 0; c < _channels; ++c) out.push_back(samples[i]);
        // WAV samples are little-endian, as this machine's are.
        const std::size_t bytes = out.size() * sizeof(std::int16_t);
        if (std::fwrite(out.data(), 1, bytes, _file) != bytes) {
            _writeFailed = true;
            log("AudioRecorder: writing %s failed", _path.c_str());
        }
        _dataBytes += bytes;
    }
    // Only the last window's worth matters to the meters.
    const std::size_t size = _window.size();
    if (count > size) {
        samples += count - size;
        count = size;
    }
    for (std::size_t i = 0; i < count; ++i) {
        _window[_windowHead] = samples[i];
        _windowHead = (_windowHead + 1) % size;
    }
    _windowFill = std::min(size, _windowFill + count);
}

void AudioRecorder::measure() {
    if (_windowFill == 0) {
        _average = _peak = kMeterSilence;
        return;
    }
    double sum = 0;
    int peak = 0;
    const std::size_t size = _window.size();
    for (std::size_t i = 0; i < _windowFill; ++i) {
        const int s = _window[(_windowHead + size - 1 - i) % size];
        sum += static_cast<double>(s) * s;
        peak = std::max(peak, std::abs(s));
    }
    const double rms = std::sqrt(sum / static_cast<double>(_windowFill)) / 32768.0;
    _average = decibels(rms);
    _peak = decibels(peak / 32768.0);
}

}  // namespace platform
