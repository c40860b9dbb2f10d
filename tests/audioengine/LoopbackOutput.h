// A sound output on an OpenAL loopback device whose mix the test pulls
// itself, standing for a sound card's mixer, so that what an engine plays can
// be measured sample by sample. The output's sound thread makes the library
// do what the engine asks; render() first waits (with the tests' deadline)
// until it has, then mixes on the test's thread. One output serves the whole
// test program (outputs live for the process).
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/media/AudioOutput.h"
#include "platform/media/SoundLibrary.h"
#include "support/TestSupport.h"

namespace audio_test {

inline constexpr int kRate = platform::AudioOutput::kOutputRate;

class LoopbackOutput {
public:
    LoopbackOutput() : _output(shared()) {
        _render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        knot_test::waitUntil([&] { return _output.kind() != platform::AudioOutput::Kind::Opening; });
        _device = static_cast<ALCdevice*>(_output.loopbackDevice());
        _output.setMasterGain(1.0f);
        _output.setSuspended(false);
    }
    LoopbackOutput(const LoopbackOutput&) = delete;
    LoopbackOutput& operator=(const LoopbackOutput&) = delete;

    bool ok() const { return _device && _render; }
    platform::AudioOutput& output() const { return _output; }
    platform::AudioOutput* operator->() const { return &_output; }

    // Until the sound thread has given the library everything asked so far.
    bool settle() const {
        const std::uint64_t asked = _output.changesAsked();
        return knot_test::waitUntil([&] { return _output.changesApplied() >= asked; });
    }

    // The next `seconds` of the mix, interleaved left/right, once the
    // library has what was asked.
    std::vector<float> render(double seconds) const {
        settle();
        const int frames = static_cast<int>(seconds * kRate);
        std::vector<float> out(static_cast<std::size_t>(frames) * 2);
        platform::SoundCall call;
        if (call) _render(_device, out.data(), frames);
        return out;
    }

private:
    static platform::AudioOutput& shared() {
        static platform::AudioOutput& output = platform::AudioOutput::open(platform::AudioOutput::Open::Loopback);
        return output;
    }

    platform::AudioOutput& _output;
    ALCdevice* _device = nullptr;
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
