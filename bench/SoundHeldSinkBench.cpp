// What the calling thread (the main thread, in the program) pays for a
// movie's sound stream stopping and an effect starting while the sound
// card's sink takes no sound: a stopped sound server, a pipe nobody reads.
// The sink is a loopback device's mix held inside the sound library, its
// device lock taken (tests/support/platform/HeldMix.h), and that device is
// the program's shared output.
//
// "Now": the players' own calls (MovieSoundStream's end, AudioPlayer::play,
// AESoundEngine::playSound), with the mix held the whole time: the sound
// thread waits inside the library, the caller does not.
//
// "Before": the same work as the layer did it before the sound thread, the
// library's calls made on the caller's thread (a stream's end: stop, unbind,
// delete the source and its buffers; an effect's start: bind, shape, play),
// each time with the mix held for kHoldSeconds from when the call begins:
// the caller waits for the rest of the hold. A real sink holds as long as it
// stands (19.9 s in the field); the hold here stands for it.
//
// Each iteration's time is the one call's, measured around it alone.
#include <benchmark/benchmark.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audioengine/AESoundEngine.h"
#include "platform/foundation/Object.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MovieSoundStream.h"
#include "support/platform/AudioTestSupport.h"
#include "support/platform/HeldMix.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kHoldSeconds = 0.02;
constexpr int kChunkFrames = 4096;

// The shared output, a loopback device this program holds.
ALCdevice* heldDevice() {
    static ALCdevice* device = [] {
        platform::AudioOutput::openSharedAs(platform::AudioOutput::Open::Loopback);
        platform::AudioOutput& output = platform::AudioOutput::shared();
        while (output.kind() == platform::AudioOutput::Kind::Opening) std::this_thread::yield();
        return static_cast<ALCdevice*>(output.loopbackDevice());
    }();
    return device;
}

std::vector<std::int16_t> chunk() {
    std::vector<std::int16_t> samples(kChunkFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.06 * static_cast<double>(i / 2)));
    return samples;
}

// The mix held for good (until the benchmark ends), with the sound thread
// waiting inside the library: a stream's end is the call that makes it.
struct HeldForGood {
    explicit HeldForGood(ALCdevice* device) : held(device) {
        if (!held.waitUntilHeld()) return;
        auto stream = platform::MovieSoundStream::make(platform::MovieSoundStream::outputFormat());
        const std::vector<std::int16_t> samples = chunk();
        stream->queue(samples.data(), samples.size());
        stream->play(1.0);
        stream.reset();
        ok = true;
    }
    knot_test::HeldMix held;
    bool ok = false;
};

void BM_StreamEndNow(benchmark::State& state) {
    ALCdevice* device = heldDevice();
    if (!device) return state.SkipWithError("no loopback device");
    HeldForGood held(device);
    if (!held.ok) return state.SkipWithError("the mix could not be held");
    const std::vector<std::int16_t> samples = chunk();
    for (auto _ : state) {
        auto stream = platform::MovieSoundStream::make(platform::MovieSoundStream::outputFormat());
        stream->queue(samples.data(), samples.size());
        stream->play(1.0);
        const auto start = Clock::now();
        stream.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_StreamEndNow)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EffectPlayNow(benchmark::State& state) {
    ALCdevice* device = heldDevice();
    if (!device) return state.SkipWithError("no loopback device");
    static const std::string path = [] {
        const std::string file = "/tmp/knot-sound-held-sink-bench.wav";
        media_test::writeWav(file, std::vector<media_test::Stretch>{{0.2, 0.5}}, 44100);
        return file;
    }();
    platform::AutoreleasePool pool;
    platform::Ref<platform::AudioPlayer> player = platform::AudioPlayer::audioPlayerWithContentsOfFile(path);
    auto engine = platform::make<AESoundEngine>([](AESoundEngine& e) { return e.init(); });
    const std::vector<std::int16_t> samples = chunk();
    engine->loadBufferFromData(0, samples.data(), AL_FORMAT_STEREO16, int(samples.size() * 2), 44100);
    HeldForGood held(device);
    if (!player || !held.ok) return state.SkipWithError("no player, or the mix could not be held");
    const bool engineCall = state.range(0) == 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (engineCall)
            benchmark::DoNotOptimize(engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, false));
        else
            player->play();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!engineCall) player->stop();
    }
    state.SetLabel(engineCall ? "AESoundEngine::playSound" : "AudioPlayer::play");
}
BENCHMARK(BM_EffectPlayNow)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Before: the library's calls on the caller's thread ----

// A context of the caller's own on the held device, current on its thread.
struct CallerContext {
    explicit CallerContext(ALCdevice* device) {
        auto set =
            reinterpret_cast<ALCboolean(ALC_APIENTRY*)(ALCcontext*)>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
        // The loopback device's own format: a context asks for it again.
        const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                     ALC_STEREO_SOFT,
                                     ALC_FORMAT_TYPE_SOFT,
                                     ALC_FLOAT_SOFT,
                                     ALC_FREQUENCY,
                                     platform::AudioOutput::kOutputRate,
                                     ALC_HRTF_SOFT,
                                     ALC_FALSE,
                                     0};
        context = device ? alcCreateContext(device, attributes) : nullptr;
        if (context && set) set(context);
        setThreadContext = set;
    }
    ~CallerContext() {
        if (setThreadContext) setThreadContext(nullptr);
        if (context) alcDestroyContext(context);
    }
    ALCcontext* context = nullptr;
    ALCboolean(ALC_APIENTRY* setThreadContext)(ALCcontext*) = nullptr;
};

// Holds the mix for kHoldSeconds from now, then lets it go.
struct HeldForAWhile {
    explicit HeldForAWhile(ALCdevice* device) : held(device) {
        ok = held.waitUntilHeld();
        releaser = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::duration<double>(kHoldSeconds));
            held.release();
        });
    }
    ~HeldForAWhile() { releaser.join(); }
    knot_test::HeldMix held;
    std::thread releaser;
    bool ok = false;
};

void BM_StreamEndBefore(benchmark::State& state) {
    ALCdevice* device = heldDevice();
    if (!device) return state.SkipWithError("no loopback device");
    CallerContext caller(device);
    if (!caller.context) return state.SkipWithError("no context on the loopback device");
    const std::vector<std::int16_t> samples = chunk();
    for (auto _ : state) {
        ALuint source = 0, buffers[2] = {0, 0};
        alGenSources(1, &source);
        alGenBuffers(2, buffers);
        for (ALuint buffer : buffers) {
            alBufferData(buffer, AL_FORMAT_STEREO16, samples.data(), ALsizei(samples.size() * 2), 44100);
            alSourceQueueBuffers(source, 1, &buffer);
        }
        alSourcePlay(source);
        HeldForAWhile held(device);
        if (!held.ok) return state.SkipWithError("the mix could not be held");
        const auto start = Clock::now();
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
        alDeleteSources(1, &source);
        alDeleteBuffers(2, buffers);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_StreamEndBefore)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EffectPlayBefore(benchmark::State& state) {
    ALCdevice* device = heldDevice();
    if (!device) return state.SkipWithError("no loopback device");
    CallerContext caller(device);
    if (!caller.context) return state.SkipWithError("no context on the loopback device");
    const std::vector<std::int16_t> samples = chunk();
    ALuint source = 0, buffer = 0;
    alGenSources(1, &source);
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_STEREO16, samples.data(), ALsizei(samples.size() * 2), 44100);
    for (auto _ : state) {
        HeldForAWhile held(device);
        if (!held.ok) return state.SkipWithError("the mix could not be held");
        const auto start = Clock::now();
        // What an effect's start asked of the library: stop what the source
        // played, bind, shape and play.
        ALint playing = 0;
        alGetSourcei(source, AL_SOURCE_STATE, &playing);
        if (playing == AL_PLAYING) alSourceStop(source);
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        alSourcef(source, AL_PITCH, 1.0f);
        alSourcef(source, AL_GAIN, 1.0f);
        alSourcePlay(source);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, 0);
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
}
BENCHMARK(BM_EffectPlayBefore)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
