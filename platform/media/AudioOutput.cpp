#include "platform/media/AudioOutput.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/SoundLibrary.h"

namespace platform {

namespace {

constexpr int kSilentRate = 44100;
// The silent output mixes in slices of 10 ms, about what a sound card's
// period would be, so a source stops within a slice of its real end.
constexpr int kSliceFrames = kSilentRate / 100;

// A new context on `device`, made current; null, with the device closed
// again, when either step fails.
ALCcontext* currentContextOn(ALCdevice* device, const ALCint* attributes) {
    ALCcontext* context = alcCreateContext(device, attributes);
    if (!context || !alcMakeContextCurrent(context)) {
        if (context) alcDestroyContext(context);
        alcCloseDevice(device);
        return nullptr;
    }
    return context;
}

// The output whose device the closing gate closes.
std::atomic<AudioOutput*> gOpened{nullptr};

}  // namespace

AudioOutput& AudioOutput::shared() {
    // Lives for the whole process, as all shared state does; at exit the sound
    // gate closes and then closes its device (closeAtExit).
    static AudioOutput& output = *new AudioOutput();
    return output;
}

AudioOutput::AudioOutput() {
    setUpSoundLibrary();
    SoundCall call;
    if (!call) {
        log("AudioOutput: the process is ending; no sound output");
        return;
    }
    if (openDefaultDevice()) {
        log("AudioOutput: playing through %s", _name.c_str());
    } else if (openSilentOutput()) {
        log("AudioOutput: no sound device; playing to a silent output at the real-time pace");
    } else {
        log("AudioOutput: no sound output at all; playback is timed on the clock only");
        return;
    }
    // Inside the call: a gate that closes meanwhile waits for it, then runs it.
    gOpened.store(this);
    onSoundGateClosed(closeAtExit);
}

void AudioOutput::closeAtExit() { gOpened.load()->closeDevice(); }

void AudioOutput::closeDevice() {
    if (_renderThread.joinable()) {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _renderThread.join();
    }
    if (_context) {
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(static_cast<ALCcontext*>(_context));
    }
    if (_device) alcCloseDevice(static_cast<ALCdevice*>(_device));
}

bool AudioOutput::openDefaultDevice() {
    ALCdevice* device = alcOpenDevice(nullptr);
    if (!device) return false;
    ALCcontext* context = currentContextOn(device, nullptr);
    if (!context) return false;
    _device = device;
    _context = context;
    _kind = Kind::Device;
    ALCint frequency = 0;
    alcGetIntegerv(device, ALC_FREQUENCY, 1, &frequency);
    _sampleRate = frequency > 0 ? frequency : 44100;
    const ALCchar* name = alcGetString(device, ALC_DEVICE_SPECIFIER);
    _name = name ? name : "the default device";
    return true;
}

bool AudioOutput::openSilentOutput() {
    if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) return false;
    auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    if (!open || !render) return false;
    ALCdevice* device = open(nullptr);
    if (!device) return false;
    const ALCint attributes[] = {
        ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT, ALC_FREQUENCY, kSilentRate, 0};
    ALCcontext* context = currentContextOn(device, attributes);
    if (!context) return false;
    _device = device;
    _context = context;
    _render = reinterpret_cast<void*>(render);
    _kind = Kind::Silent;
    _sampleRate = kSilentRate;
    _name = "silent output";
    _renderStart = RunLoop::now();
    _renderThread = std::thread([this] { renderLoop(); });
    return true;
}

// Pulls the mix at the pace a sound card would: after t seconds, t x rate
// frames have been rendered, however late a wake-up came. The seconds are
// the run loop's clock, so on frame time (a run that writes its frames) the
// sounds move on with the frames.
void AudioOutput::renderLoop() {
    const auto slicePeriod = std::chrono::duration<double>(static_cast<double>(kSliceFrames) / kSilentRate);
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        lock.unlock();
        renderDue();
        lock.lock();
        _wake.wait_for(lock, slicePeriod, [this] { return _stopping; });
    }
}

void AudioOutput::renderDue() {
    SoundCall call;
    if (!call) return;
    std::lock_guard render(_renderMutex);
    auto renderSamples = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(_render);
    auto* device = static_cast<ALCdevice*>(_device);
    if (_slice.empty()) _slice.resize(static_cast<std::size_t>(kSliceFrames) * 2);
    long long due = static_cast<long long>((RunLoop::now() - _renderStart) * kSilentRate) - _rendered;
    while (due > 0) {
        const int n = static_cast<int>(std::min<long long>(due, kSliceFrames));
        renderSamples(device, _slice.data(), n);
        _rendered += n;
        due -= n;
    }
}

void AudioOutput::catchUp() {
    if (_kind == Kind::Silent) renderDue();
}

long long AudioOutput::framesRendered() {
    std::lock_guard render(_renderMutex);
    return _rendered;
}

void AudioOutput::setMasterGain(float gain) {
    gain = gain < 0 ? 0 : (gain > 1 ? 1 : gain);
    _masterGain.store(gain);
    SoundCall call;
    if (call && isAvailable()) alListenerf(AL_GAIN, gain);
}

unsigned makeOutputBuffer(const PCMBuffer& pcm) {
    SoundCall call;
    if (!call || !AudioOutput::shared().isAvailable() || pcm.samples.empty() || pcm.channels < 1 || pcm.channels > 2)
        return 0;
    alGetError();
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    if (alGetError() != AL_NO_ERROR) return 0;
    alBufferData(buffer, pcm.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, pcm.samples.data(),
                 static_cast<ALsizei>(pcm.samples.size() * sizeof(std::int16_t)), pcm.sampleRate);
    if (alGetError() == AL_NO_ERROR) return buffer;
    alDeleteBuffers(1, &buffer);
    return 0;
}

}  // namespace platform
