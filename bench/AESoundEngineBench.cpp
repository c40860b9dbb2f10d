// The cost of a busy scene of sound: every source playing while 200 effects
// start and stop per second, and the mix of all of them rendered, as the
// output would pull it. One iteration is one second of such a scene: the
// engine's calls, the sound thread's handing them to the library (waited
// for at the end of the second) and the mixing of 44100 stereo frames, so
// that its time is what a second of what a user hears costs (well below a
// second of CPU, or the output would fall behind); the CPU time is the
// process's, the sound thread's with the caller's. A second measure counts the
// engine's calls alone, the mix left out: what each costs the caller on one
// thread, and on four threads at once, each with an engine of its own on one
// shared output (the sound thread does the library's part meanwhile). The
// last ones measure the gate every call of the sound thread passes.
#include <benchmark/benchmark.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cmath>
#include <thread>
#include <vector>

#include "audioengine/AESoundEngine.h"
#include "audioengine/AESoundSource.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/SoundLibrary.h"

namespace {

// A loopback output whose mix the benchmark pulls, kept for the program.
platform::AudioOutput& loopback() {
    static platform::AudioOutput& output = platform::AudioOutput::open(platform::AudioOutput::Open::Loopback);
    return output;
}

ALCdevice* openedDevice(platform::AudioOutput& output) {
    while (output.kind() == platform::AudioOutput::Kind::Opening) std::this_thread::yield();
    return static_cast<ALCdevice*>(output.loopbackDevice());
}

void BM_EffectsStartAndStop(benchmark::State& state) {
    platform::AudioOutput& output = loopback();
    ALCdevice* device = openedDevice(output);
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    if (!device || !render) {
        state.SkipWithError("no loopback device");
        return;
    }
    auto engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&output); });
    std::vector<std::int16_t> tone(4410);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::int16_t(8000 * std::sin(0.06 * double(i)));
    for (int id = 0; id < 8; ++id)
        engine->loadBufferFromData(id, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), 44100);
    // Every source busy: the effects cut off the oldest of the group.
    for (int i = 0; i < engine->sourceTotal(); ++i) engine->playSound(i % 8, 0, 1.0f, 0.0f, 0.5f, true);
    const std::uint64_t busy = output.changesAsked();
    while (output.changesApplied() < busy) std::this_thread::yield();
    int n = 0;
    ALuint previous = 0;
    // 200 steps of 5 ms make the second; the mix of each is pulled as a
    // sound card pulls it, whether the sound thread has handed the step's
    // calls to the library yet or not.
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
        // The sound thread's part of the second, done within it.
        const std::uint64_t asked = output.changesAsked();
        while (output.changesApplied() < asked) std::this_thread::yield();
    }
    // The scene was heard: a silent mix would mean nothing was mixed.
    if (loudness == 0) state.SkipWithError("the mix was silent");
    state.counters["sources"] = engine->sourceTotal();
    state.counters["frames"] = benchmark::Counter(double(state.iterations()) * kSteps * kFramesPerStep);
}
BENCHMARK(BM_EffectsStartAndStop)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// One iteration: an effect started and stopped, its gain changed, and a
// held source played, shaped and stopped (about 25 calls into the library,
// which the sound thread makes meanwhile).
void BM_EngineCalls(benchmark::State& state) {
    platform::AudioOutput& output = loopback();
    if (!openedDevice(output)) {
        state.SkipWithError("no loopback device");
        return;
    }
    auto engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&output); });
    std::vector<std::int16_t> tone(4410, 1000);
    engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), 44100);
    const int sizes[] = {16, 16};
    engine->defineSourceGroups(sizes, 2);
    platform::AutoreleasePool pool;
    platform::Ref<AESoundSource> held = engine->soundSourceForSound(0, 1);
    if (!held) {
        state.SkipWithError("no source to hold");
        return;
    }
    for (auto _ : state) {
        const ALuint source = engine->playSound(0, 0, 1.0f, 0.0f, 0.5f, false);
        engine->stopSound(source);
        held->play();
        held->setGain(0.5f);
        benchmark::DoNotOptimize(held->isPlaying());
        held->stop();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineCalls)->Unit(benchmark::kNanosecond)->Threads(1)->Threads(4)->UseRealTime();

// The gate alone: one passage (the outermost call of a thread), and one
// nested in a call the thread already makes.
void BM_SoundCall(benchmark::State& state) {
    for (auto _ : state) {
        platform::SoundCall call;
        benchmark::DoNotOptimize(&call);
    }
}
BENCHMARK(BM_SoundCall)->Threads(1)->Threads(4)->UseRealTime();

void BM_NestedSoundCall(benchmark::State& state) {
    platform::SoundCall outer;
    for (auto _ : state) {
        platform::SoundCall call;
        benchmark::DoNotOptimize(&call);
    }
}
BENCHMARK(BM_NestedSoundCall);

}  // namespace
