/*
 * Checks how a sound reports its end to a delegate through a selector. A sound is loaded, given a
 * listener and played, and the run loop then delivers the event, once and never from inside
 * play(), even if nothing could be loaded. A delegate that has been destroyed is simply not
 * called.
 */
#include <gtest/gtest.h>

#include "game/Sound.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

namespace sound_test_cpp {

namespace {

using knot_test::GameTest;

class Listener : public platform::Object {
public:
    void done() { ++completions; }
    int completions = 0;
};

class SoundTest : public GameTest {};

// A layer that waits for a sound's end goes on even when the file is missing.
TEST_F(SoundTest, CompletionComesWithOrWithoutTheFile) {
    const bool bundled = knot_test::useGeneratedBundle();
    for (const char* file : {"noSuchSound.aif", "balloonPop.aif"}) {
        // The real sound exists only in the generated bundle, so without it just the missing file
        // is tried.
        if (!bundled && std::string(file) == "balloonPop.aif") continue;
        SCOPED_TRACE(file);
        auto listener = platform::make<Listener>();
        auto sound = platform::make<Sound>();
        platform::LogCapture log;
        sound->loadFile(file);
        EXPECT_EQ(sound->mAudioPlayer() == nullptr, std::string(file) == "noSuchSound.aif");
        sound->setDelegate(listener.get());
        sound->setOnCompleteEvent(PF_SEL(Listener::done));
        sound->setVolume(0.5f);
        sound->play();
        EXPECT_EQ(listener->completions, 0) << "never from inside play()";
        ASSERT_TRUE(
            platform::RunLoop::main()->runUntil([&] { return listener->completions == 1; }, knot_test::kEventWait));
        EXPECT_FALSE(sound->isPlaying());
    }
}

TEST_F(SoundTest, NoEventWithoutDelegateOrForAGoneDelegate) {
    auto sound = platform::make<Sound>();
    platform::LogCapture quiet;
    sound->loadFile("noSuchSound.aif");
    {
        auto listener = platform::make<Listener>();
        sound->setDelegate(listener.get());
        // The listener dies at the end of this block with the event still set, so the sound must
        // not keep it alive.
        sound->setOnCompleteEvent(PF_SEL(Listener::done));
    }
    sound->play();
    // The condition is never true, so the loop runs its full 0.05 s and gives a stray event time
    // to arrive.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
    EXPECT_EQ(sound->delegate(), nullptr);
}

}  // namespace

}  // namespace sound_test_cpp
