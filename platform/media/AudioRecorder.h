// Records from the microphone into a file and meters the level as it goes.
//
//   platform::Value::Dictionary settings{{platform::kAudioSettingSampleRate, 12000.0},
//                                        {platform::kAudioSettingChannels, 1}};
//   platform::Ref<platform::AudioRecorder> rec = platform::AudioRecorder::audioRecorderWithURL("/dev/null", settings);
//   rec->setMeteringEnabled(true);
//   rec->record();
//   ...                                   // every 0.1 s, from a timer:
//   rec->updateMeters();
//   float db = rec->averagePowerForChannel(0);   // -160 (silence) .. 0 (full scale)
//
// What stands for the microphone (AudioInput), in order: a sound file named
// by setInputFile() (the run command's --mic FILE, and tests); else the
// default capture device when there is one; else silence, until a device is
// found (a sound server that came after the launch). A file plays once,
// at the real-time pace, from the moment it is set or restarted (the shell
// restarts it at launch), as a room's sound would: every recording hears the
// same moment of it, whenever it started, and nothing after its end.
//
// Levels. updateMeters() takes in everything heard since the last call and
// measures the last kMeteringWindow seconds of it: the average power is
// 20 log10 of the RMS, the peak power 20 log10 of the largest magnitude, both
// in dB relative to full scale (a full-scale square wave reads 0, a
// full-scale sine about -3), clamped to [-160, 0]; silence reads -160. Every
// channel reads the same level: the input is one microphone.
//
// The recording goes to the file as 16-bit linear PCM in a WAV container,
// whatever the format setting asks (only its rate and channels apply);
// "/dev/null" throws it away, as a pure meter wants. A recorder is used from
// one thread (the main thread). The capture device is opened, read and
// closed by the sound output's capture thread (AudioOutput.h); the recorder
// takes what that thread read, never waits for it, and takes no more of it
// than the real time since its last reading is worth (RealTimeAllowance), so
// its work on the main thread is bounded by the clock whatever the device
// says it heard.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Value.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioPlayer.h"

namespace platform {

class AudioRecorder;

// Keys of the recorder's settings dictionary.
inline constexpr const char* kAudioSettingSampleRate = "SampleRate";          // number, 8000 to 192000; 44100
inline constexpr const char* kAudioSettingFormat = "Format";                  // four-character code; linear PCM
inline constexpr const char* kAudioSettingChannels = "NumberOfChannels";      // 1 or 2; 1
inline constexpr const char* kAudioSettingEncoderQuality = "EncoderQuality";  // 0 (min) to 127 (max); recorded only
// Format codes.
inline constexpr std::int64_t kAudioFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr std::int64_t kAudioFormatLossless = 0x616c6163;   // 'alac'

// Seconds of input that one metering reading covers.
inline constexpr double kMeteringWindow = 0.1;
// The floor of the meters: silence.
inline constexpr float kMeterSilence = -160.0f;

// The process-wide choice of what recorders listen to.
class AudioInput {
public:
    enum class Source { File, Device, Silence };

    // A sound file to listen to instead of the microphone; an empty path
    // goes back to the device (or silence). Applies to recordings started
    // afterwards. An unreadable file is logged when a recording starts, and
    // that recording hears silence.
    static void setInputFile(const std::string& path);
    static std::string inputFile();
    // Plays the input file again from its start, from now on.
    static void restartInputFile();

    // Whether a capture device can be opened. Probed by the sound output's
    // capture thread (AudioOutput.h) the first time it is asked (an open
    // attempt is slow and noisy on a machine without one), and again when
    // the output opens a device while none was found: false until the probe
    // has answered.
    static bool isCaptureDeviceAvailable();
    static bool isCaptureDeviceProbed();
    // Grows when a device is found where none was (a sound server that came
    // after the launch): a recording hearing silence then listens to it.
    static std::uint64_t captureDevicesFound();
    // What a recording started now would listen to.
    static Source currentSource();

    // Stands for blowing into the microphone where there is nothing to blow
    // into (the window's B key, an input script): while it is on, a
    // recording that hears silence hears a loud rush of air instead, so its
    // meters read about -11 dB. A file or a device is heard as it is.
    static void setBlowing(bool blowing);
    static bool isBlowing();

    AudioInput() = delete;
};

class AudioRecorderDelegate {
public:
    virtual ~AudioRecorderDelegate() = default;
    // stop() ended a recording; false when the file could not be written.
    virtual void audioRecorderDidFinishRecording(AudioRecorder* recorder, bool successfully) {
        (void)recorder, (void)successfully;
    }
    // The audio session was interrupted (AudioSession::interrupt); a
    // recording in progress was paused first.
    virtual void audioRecorderBeginInterruption(AudioRecorder* recorder) { (void)recorder; }
    // The interruption ended; the recorder stays paused until asked again.
    virtual void audioRecorderEndInterruption(AudioRecorder* recorder) { (void)recorder; }
};

class AudioRecorder : public Object {
public:
    // Autoreleased; null (with the reason in `error` when given) for
    // settings out of range or a file that cannot be written.
    static AudioRecorder* audioRecorderWithURL(const std::string& path, const Value& settings,
                                               std::optional<Error>* error = nullptr);
    AudioRecorder() = default;
    bool initWithURL(const std::string& path, const Value& settings, std::optional<Error>* error = nullptr);

    // Not retained.
    AudioRecorderDelegate* delegate() const { return _delegate; }
    void setDelegate(AudioRecorderDelegate* delegate) { _delegate = delegate; }

    // Creates the file (replacing an earlier recording). Also done by
    // record(). False when the file cannot be created.
    bool prepareToRecord();
    // Starts or resumes recording.
    bool record();
    // Stops listening; record() resumes into the same file.
    void pause();
    // Ends the recording, completes the file and tells the delegate.
    void stop();
    bool isRecording() const { return _recording; }
    // Seconds recorded so far in this recording.
    double currentTime() const;

    bool isMeteringEnabled() const { return _metering; }
    // Turning metering off resets the readings to silence.
    void setMeteringEnabled(bool enabled);
    // Takes in the input heard since the last call and measures it. Does
    // nothing unless metering is enabled.
    void updateMeters();
    // dBFS in [-160, 0] as of the last updateMeters(); -160 for a channel
    // the recorder does not have.
    float averagePowerForChannel(int channel) const;
    float peakPowerForChannel(int channel) const;

    const std::string& path() const { return _path; }
    const Value& settings() const { return _settings; }
    int sampleRate() const { return _rate; }
    int numberOfChannels() const { return _channels; }
    // What the current (or last) recording listens to.
    AudioInput::Source source() const { return _source; }
    // How many times the recorder began hearing another source while it
    // listened: a capture device found where it heard silence (or found
    // once it had been looked for), the device opened again on another
    // sound server, silence after the device failed. Counted when the new
    // source's first sound is taken in, and the meters measure from there
    // on the new source alone: a reader that keeps a mean of readings (the
    // room's noise) starts it again.
    std::uint64_t sourceChanges() const { return _sourceChanges; }

    std::string description() const override;

protected:
    ~AudioRecorder() override;

private:
    bool openFile();
    void closeFile(bool& ok);
    void startInput();
    void stopInput();
    void openCapture();
    // The first sound of another source is taken in next.
    void beginSource();
    // Moves everything heard up to now into the window and the file.
    void pump();
    // The frame of the input file that is playing now.
    std::uint64_t filePositionNow() const;
    void take(const std::int16_t* samples, std::size_t count);
    void measure();

    std::string _path;
    Value _settings;
    int _rate = 44100;
    int _channels = 1;
    AudioRecorderDelegate* _delegate = nullptr;
    ObserverToken _interruptions;

    bool _prepared = false;
    bool _recording = false;
    bool _metering = false;
    bool _listening = false;  // the input was opened for this recording
    // Time recorded: `_recordedBefore` seconds before the current stretch,
    // which began at the run-loop time `_resumedAt`.
    double _recordedBefore = 0;
    double _resumedAt = 0;
    // Input frames taken in during this recording.
    std::uint64_t _framesTaken = 0;
    // The frame of the input file heard next.
    std::uint64_t _filePosition = 0;

    AudioInput::Source _source = AudioInput::Source::Silence;
    std::shared_ptr<const std::vector<std::int16_t>> _fileSamples;  // mono, at _rate
    CaptureID _capture = 0;                                         // while listening to the device
    RealTimeAllowance _deviceAllowance;                             // what of the device's sound a pump takes
    bool _awaitingProbe = false;            // hearing silence until the device has been looked for
    std::uint64_t _devicesFoundBefore = 0;  // captureDevicesFound() when silence was chosen
    std::uint64_t _captureOpened = 0;       // the devices the capture was opened on, as last taken
    bool _sourceChanging = false;           // another source's first sound is yet to come
    std::uint64_t _sourceChanges = 0;

    std::vector<std::int16_t> _window;  // the last frames heard, a ring
    std::size_t _windowHead = 0;
    std::size_t _windowFill = 0;
    float _average = kMeterSilence;
    float _peak = kMeterSilence;

    std::uint32_t _noise = 1;  // the blowing noise's generator

    std::FILE* _file = nullptr;
    std::uint64_t _dataBytes = 0;
    bool _writeFailed = false;
};

}  // namespace platform
