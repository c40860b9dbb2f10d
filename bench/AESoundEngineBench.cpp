// The cost of a busy scene of sound: every source playing while 200 effects
// start and stop per second, and the mix of all of them rendered, as the
// output would pull it. One iteration is one second of such a scene: the
// engine's calls and the mixing of 44100 stereo frames, so that its time is
// what a second of what a user hears costs (well below a second of CPU, or
// the output would fall behind).
#include <benchmark/benchmark.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cmath>
#include <vector>

#include "audioengine/AESoundEngine.h"

namespace {

void BM_EffectsStartAndStop(benchmark::State& state) {
    auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    ALCdevice* device = open ? open(nullptr) : nullptr;
    const ALCint attributes[] = {
        ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_FREQUENCY, 44100, 0};
    ALCcontext* context = device ? alcCreateContext(device, attributes) : nullptr;
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(device, "alcRenderSamplesSOFT"));
    if (!context || !render) {
        state.SkipWithError("no loopback device");
        return;
    }
    {
        auto engine =
            platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(device, context); });
        std::vector<std::int16_t> tone(4410);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::int16_t(8000 * std::sin(0.06 * double(i)));
        for (int id = 0; id < 8; ++id)
            engine->loadBufferFromData(id, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), 44100);
        // Every source busy: the effects cut off the oldest of the group.
        for (int i = 0; i < engine->sourceTotal(); ++i) engine->playSound(i % 8, 0, 1.0f, 0.0f, 0.5f, true);
        int n = 0;
        ALuint previous = 0;
        // 200 steps of 5 ms make the second; the mix of each is rendered.
        constexpr int kSteps = 200;
        constexpr int kFramesPerStep = 44100 / kSteps;
        std::vector<float> mix(kFramesPerStep * 2);
        double loudness = 0;
        for (auto _ : state) {
            // Each effect is stopped while the next one plays.
            for (int k = 0; k < kSteps; ++k, ++n) {
                const ALuint source =
                    engine->playSound(n % 8, 0, 1.0f + 0.01f * float(k % 10), float(k % 3) - 1.0f, 0.8f, false);
                if (previous) engine->stopSound(previous);
                previous = source;
                render(device, mix.data(), kFramesPerStep);
                loudness += std::fabs(mix[0]);
            }
        }
        // The scene was heard: a silent mix would mean nothing was mixed.
        if (loudness == 0) state.SkipWithError("the mix was silent");
        state.counters["sources"] = engine->sourceTotal();
        state.counters["frames"] = benchmark::Counter(double(state.iterations()) * kSteps * kFramesPerStep);
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
BENCHMARK(BM_EffectsStartAndStop)->Unit(benchmark::kMicrosecond);

}  // namespace
