// The sound engine's own cost in a busy scene: every source playing while
// 200 effects start and stop per second. One iteration is one second of
// such a scene; its time is the CPU the engine's calls take per second.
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
    if (!context) {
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
        for (auto _ : state) {
            // Each effect is stopped while the next one plays.
            for (int k = 0; k < 200; ++k, ++n) {
                const ALuint source =
                    engine->playSound(n % 8, 0, 1.0f + 0.01f * float(k % 10), float(k % 3) - 1.0f, 0.8f, false);
                if (previous) engine->stopSound(previous);
                previous = source;
            }
        }
        state.counters["sources"] = engine->sourceTotal();
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
BENCHMARK(BM_EffectsStartAndStop)->Unit(benchmark::kMicrosecond);

}  // namespace
