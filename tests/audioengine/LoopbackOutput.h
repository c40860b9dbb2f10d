// An OpenAL loopback device whose mix the test pulls itself, so that what an
// engine plays can be measured sample by sample.
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/media/SoundLibrary.h"

namespace audio_test {

inline constexpr int kRate = 44100;

class LoopbackOutput {
public:
    LoopbackOutput() : _previous((platform::setUpSoundLibrary(), alcGetCurrentContext())) {
        auto open =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        _render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        if (!open || !_render) return;
        _device = open(nullptr);
        if (!_device) return;
        const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                     ALC_STEREO_SOFT,
                                     ALC_FORMAT_TYPE_SOFT,
                                     ALC_FLOAT_SOFT,
                                     ALC_FREQUENCY,
                                     kRate,
                                     ALC_HRTF_SOFT,
                                     ALC_FALSE,
                                     0};
        _context = alcCreateContext(_device, attributes);
    }
    ~LoopbackOutput() {
        // The context current before (the platform's output, say) is current again.
        if (alcGetCurrentContext() == _context) alcMakeContextCurrent(_previous);
        if (_context) alcDestroyContext(_context);
        if (_device) alcCloseDevice(_device);
    }
    LoopbackOutput(const LoopbackOutput&) = delete;
    LoopbackOutput& operator=(const LoopbackOutput&) = delete;

    bool ok() const { return _context != nullptr; }
    ALCdevice* device() const { return _device; }
    ALCcontext* context() const { return _context; }

    // The next `seconds` of the mix, interleaved left/right.
    std::vector<float> render(double seconds) {
        const int frames = static_cast<int>(seconds * kRate);
        std::vector<float> out(static_cast<std::size_t>(frames) * 2);
        _render(_device, out.data(), frames);
        return out;
    }

private:
    ALCcontext* _previous = nullptr;
    ALCdevice* _device = nullptr;
    ALCcontext* _context = nullptr;
    LPALCRENDERSAMPLESSOFT _render = nullptr;
};

struct Energy {
    double left = 0;
    double right = 0;
    double total() const { return left + right; }
};

inline Energy energyOf(const std::vector<float>& stereo) {
    Energy e;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
        e.left += double(stereo[i]) * stereo[i];
        e.right += double(stereo[i + 1]) * stereo[i + 1];
    }
    return e;
}

// The number of frames, from the start, up to the last one that is not silent.
inline std::size_t soundingFrames(const std::vector<float>& stereo, float threshold = 1e-3f) {
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2)
        if (std::fabs(stereo[i]) > threshold || std::fabs(stereo[i + 1]) > threshold) last = i / 2 + 1;
    return last;
}

// Mono 16-bit samples of a sine at `hz`.
inline std::vector<std::int16_t> sine(double seconds, double hz = 440, int rate = kRate, double amplitude = 0.5) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * hz * double(i) / rate));
    return s;
}

}  // namespace audio_test
