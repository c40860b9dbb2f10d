// Programs that end while the audio engine makes sound on the platform's
// output from other threads: files load in the background, one after the
// other, into an engine that a second thread plays from, and a third thread
// holds a source of an engine of its own across the end. The sound library
// tears its own state down at the very end of the process, after every exit
// handler; no loader or player may be inside it then. The copies play on the
// silent output and on SDL's dummy device, which mixes on a thread of SDL's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SoundFiles.h"
#include "audioengine/AEAudioFile.h"
#include "audioengine/AESoundEngine.h"
#include "audioengine/AESoundSource.h"
#include "platform/foundation/Object.h"
#include "support/ProcessExit.h"
#include "support/TestSupport.h"

namespace ae_process_exit_test_cpp {

namespace {

// Each names the folder of the copy's sound files; with the second the copy
// plays on SDL's dummy device.
constexpr const char* kVariable = "AE_EXIT_TEST";
constexpr const char* kNullVariable = "AE_EXIT_TEST_NULL";
constexpr int kCopies = 4;

std::atomic<long> gSounds{0};
// Set once the holding thread has its source.
std::atomic<bool> gHolding{false};
[[maybe_unused]] const bool gHolds[] = {
    knot_test::holdExitForProgress(kVariable, gSounds, 100),
    knot_test::holdExitForProgress(kNullVariable, gSounds, 100),
};

platform::Ref<AESoundEngine> engineOnTheOutput() {
    auto engine = platform::make<AESoundEngine>([](AESoundEngine& e) { return e.init(); });
    if (!engine || !engine->functioning()) std::abort();
    return engine;
}

// Loads the two files again and again on the engine's loading threads.
void loadForEver(AESoundEngine* engine, const std::string& folder) {
    for (;;) {
        platform::AutoreleasePool pool;
        engine->loadBuffersAsynchronously(
            {AEBufferLoadRequest::request(1, folder + "/a.wav"), AEBufferLoadRequest::request(2, folder + "/b.wav")});
        while (engine->asynchLoadProgress() < 1.0f) std::this_thread::yield();
        ++gSounds;
    }
}

// Starts and stops the sounds the loader keeps loading, and one of its own.
void playForEver(AESoundEngine* engine) {
    for (int turn = 0;; ++turn) {
        const ALuint source = engine->playSound(turn % 3, 0, 1.0f, 0.0f, 0.5f, false);
        engine->setMasterGain(turn % 2 ? 1.0f : 0.8f);
        if (source != kAESoundRefused && source != kAESoundNoSource) engine->stopSound(source);
        ++gSounds;
    }
}

// An engine of the thread's own, and a source of it held for good.
void holdASourceForEver(const std::string& folder) {
    platform::AutoreleasePool pool;
    platform::Ref<AESoundEngine> engine = engineOnTheOutput();
    if (!engine->loadBuffer(0, folder + "/a.wav")) std::abort();
    platform::Ref<AESoundSource> source = engine->soundSourceForSound(0, 0);
    if (!source) std::abort();
    gHolding = true;
    for (int turn = 0;; ++turn) {
        source->play();
        source->setGain(turn % 2 ? 1.0f : 0.5f);
        (void)source->isPlaying();
        source->stop();
        ++gSounds;
    }
}

}  // namespace

// Run only by the case below, in a process of its own.
TEST(AEProcessExit, DISABLED_ReturnsFromMainWhileTheEngineLoadsAndPlays) {
    const char* silent = std::getenv(kVariable);
    const char* null = std::getenv(kNullVariable);
    if (null) setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string folder = null ? null : silent;
    // The loading and playing threads' reference, never given back.
    AESoundEngine* engine = engineOnTheOutput().leak();
    if (!engine->loadBuffer(0, folder + "/a.wav")) std::abort();
    std::thread(loadForEver, engine, folder).detach();
    std::thread(playForEver, engine).detach();
    std::thread(holdASourceForEver, folder).detach();
    ASSERT_TRUE(knot_test::waitUntil([] { return gHolding && gSounds.load() >= 20; }));
}

TEST(AEProcessExit, AProgramThatReturnsWhileTheEngineLoadsAndPlaysEndsCleanly) {
    knot_test::TempDir dir;
    audio_test::writeWav(dir.file("a.wav"), audio_test::PcmLayout{22050, 1, 16, 2205, false});
    audio_test::writeWav(dir.file("b.wav"), audio_test::PcmLayout{22050, 2, 16, 4410, false});
    for (const char* variable : {kVariable, kNullVariable})
        EXPECT_EQ(knot_test::runCopiesToTheirEnd("AEProcessExit.DISABLED_ReturnsFromMainWhileTheEngineLoadsAndPlays",
                                                 variable, kCopies, dir.str()),
                  0)
            << variable;
}

}  // namespace ae_process_exit_test_cpp
