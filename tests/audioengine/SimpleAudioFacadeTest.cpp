/*
 * Drives the sound façade through its public calls and checks each effect on the layers beneath
 * it: the manager, its sound engine and music source, and the platform output and player. Those
 * layers are process-wide singletons, so the fixture ends the façade before and after each test,
 * and configures the manager before the first call that would create it. The tests take real
 * sounds from the content bundle and follow buffer ids, volumes and playing states. They check
 * state only and do not measure the mix.
 */
#include "audioengine/SimpleAudioFacade.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "audioengine/AEAudioManager.h"
#include "audioengine/AELongAudioSource.h"
#include "audioengine/AESoundSource.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioSession.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace simple_audio_facade_test_cpp {

namespace fs = std::filesystem;

namespace {

class SimpleAudioFacadeTest : public ::testing::Test {
protected:
    // The skip returns from here at once, so nothing is reset or configured without a bundle; the
    // test body is then left out, but TearDown still runs.
    void SetUp() override {
        bundle = knot_test::testBundleDir();
        if (bundle.empty()) GTEST_SKIP() << "built without the content bundle";
        // Ending comes first so that the configured mode meets no manager left over from another
        // test.
        SimpleAudioFacade::end();
        platform::AudioSession::resetSharedInstance();
        AEAudioManager::configure(kAMM_FxPlusMusic);
    }
    void TearDown() override { SimpleAudioFacade::end(); }
    std::string sound(const std::string& name) const { return (fs::path(bundle) / name).string(); }

    std::string bundle;
    // Made before SetUp and drained only after TearDown, so autoreleased objects last for the
    // whole test.
    platform::AutoreleasePool pool;
};

TEST_F(SimpleAudioFacadeTest, PlaysEveryEffectOfTheBundleByName) {
    SimpleAudioFacade* audio = SimpleAudioFacade::sharedEngine();
    AESoundEngine* engine = AEAudioManager::sharedManager()->soundEngine();
    std::vector<std::string> effects;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        // The match is exact and case-sensitive: a file ending in ".AIF" would not be counted.
        const std::string ext = entry.path().extension().string();
        if (ext == ".aif" || ext == ".mp3") effects.push_back(entry.path().string());
    }
    // Without this, an empty listing would let the loop below pass having played nothing.
    ASSERT_GE(effects.size(), 10u);
    for (const std::string& effect : effects) {
        SCOPED_TRACE(effect);
        const ALuint source = audio->playEffect(effect);
        ASSERT_NE(source, kAESoundRefused);
        ASSERT_NE(source, kAESoundNoSource);
        EXPECT_TRUE(platform::AudioOutput::shared().isPlaying(source));
        audio->stopEffect(source);
        EXPECT_FALSE(platform::AudioOutput::shared().isPlaying(source));
    }
    // Each file was loaded once: playing it again takes no new buffer.
    const int loaded = int(effects.size());
    // Buffer ids run from 0 in loading order, so with 10 files the ids are 0 to 9 and id 10 must
    // still be unknown. A second load of any file would have taken it.
    EXPECT_FALSE(engine->validateBufferId(loaded));
    audio->playEffect(effects[0], 1.5f, -1.0f, 0.5f);
    EXPECT_FALSE(engine->validateBufferId(loaded));
    EXPECT_TRUE(engine->validateBufferId(0));
    EXPECT_GT(engine->bufferDurationInSeconds(0), 0.1f);

    // effects[0] was loaded first and holds id 0. Unloading frees that id, and the next load takes
    // it again.
    audio->unloadEffect(effects[0]);
    EXPECT_FALSE(engine->validateBufferId(0));
    audio->preloadEffect(effects[0]);
    EXPECT_TRUE(engine->validateBufferId(0));

    AESoundSource* held = audio->soundSourceForFile(sound("balloonPop.aif"));
    ASSERT_NE(held, nullptr);
    EXPECT_GT(held->durationInSeconds(), 0.0f);
    EXPECT_TRUE(held->play());

    // Capturing starts only here, so the two lines counted below come from the two failed plays
    // and not from the loads above.
    platform::LogCapture log;
    EXPECT_EQ(audio->playEffect(sound("noSuchSound.aif")), kAESoundRefused);
    EXPECT_EQ(audio->playEffect(sound("noSuchSound.aif")), kAESoundRefused);
    EXPECT_EQ(log.lines().size(), 2u) << "the load is tried, and reported, each time";
    EXPECT_EQ(audio->soundSourceForFile(sound("noSuchSound.aif")), nullptr);

    audio->setEffectsVolume(0.4f);
    EXPECT_FLOAT_EQ(audio->effectsVolume(), 0.4f);
    EXPECT_FLOAT_EQ(engine->masterGain(), 0.4f);
}

TEST_F(SimpleAudioFacadeTest, BackgroundMusicWithFades) {
    SimpleAudioFacade* audio = SimpleAudioFacade::sharedEngine();
    AEAudioManager* manager = AEAudioManager::sharedManager();
    const std::string music = sound("balloonblow.mp3");
    audio->preloadBackgroundMusic(music);
    EXPECT_FALSE(audio->isBackgroundMusicPlaying());
    EXPECT_TRUE(audio->willPlayBackgroundMusic());

    audio->playBackgroundMusic(music);
    EXPECT_TRUE(audio->isBackgroundMusicPlaying());
    EXPECT_EQ(manager->backgroundMusic()->numberOfLoops(), -1);
    // Volumes are read from the player itself, to show that fades and settings reach what is
    // really playing.
    platform::AudioPlayer* player = manager->backgroundMusic()->audioSourcePlayer();
    ASSERT_NE(player, nullptr);

    // Fade in, then out to a pause.
    auto fade = platform::make<AELongAudioSourceFader>([&](AELongAudioSourceFader& f) {
        return f.init(manager->backgroundMusic(), kAEInterpolationExponential, 0.0f, 1.0f);
    });
    // Halfway, the rising curve is still almost silent: 2^-5 - 0.001 = 0.03025, not 0.5. The
    // tolerance of 1e-5 is fine enough to tell this from the 0.03125 of the falling curve.
    for (float t : {0.0f, 0.5f}) {
        fade->modify(t);
        EXPECT_NEAR(player->volume(), t == 0 ? 0.0f : 0.03025f, 1e-5);
    }
    fade->modify(1.0f);
    EXPECT_FLOAT_EQ(audio->backgroundMusicVolume(), 1.0f);
    EXPECT_TRUE(audio->isBackgroundMusicPlaying());
    // The same fader is turned round for the way out, with stopping now asked for. At 0.5 the
    // volume is already down to 1 - (1 - 2^-5) = 0.03125, yet the music stops only at 1.0.
    fade->setStartValue(1.0f);
    fade->setEndValue(0.0f);
    fade->setStopTargetWhenComplete(true);
    fade->modify(0.5f);
    EXPECT_NEAR(player->volume(), 0.03125f, 1e-5);
    fade->modify(1.0f);
    EXPECT_FALSE(audio->isBackgroundMusicPlaying());
    // The fade left the volume at 0, so it is set before resuming; the value given while paused
    // must hold once the music plays again.
    audio->setBackgroundMusicVolume(0.6f);
    audio->resumeBackgroundMusic();
    EXPECT_TRUE(audio->isBackgroundMusicPlaying());
    EXPECT_FLOAT_EQ(player->volume(), 0.6f);

    // The effects volume is the effects' alone: the music and the output's
    // gain (the device volume) keep theirs.
    const float deviceVolume = platform::AudioOutput::shared().masterGain();
    // The two volumes differ on purpose: if the effects' 0.25 reached the music, the player would
    // no longer read 0.5.
    audio->setBackgroundMusicVolume(0.5f);
    audio->setEffectsVolume(0.25f);
    EXPECT_FLOAT_EQ(player->volume(), 0.5f);
    EXPECT_FLOAT_EQ(platform::AudioOutput::shared().masterGain(), deviceVolume);
    audio->setEffectsVolume(1.0f);

    audio->pauseBackgroundMusic();
    EXPECT_FALSE(audio->isBackgroundMusicPlaying());
    audio->rewindBackgroundMusic();
    EXPECT_EQ(player->currentTime(), 0.0);
    audio->stopBackgroundMusic();

    // Once through, then it ends by itself.
    audio->playBackgroundMusic(music, false);
    EXPECT_EQ(manager->backgroundMusic()->numberOfLoops(), 0);
    // The main run loop has to turn while waiting for the end of the music. If the wait runs out
    // first, runUntil gives false and the test fails.
    EXPECT_TRUE(
        platform::RunLoop::main()->runUntil([&] { return !audio->isBackgroundMusicPlaying(); }, knot_test::kEventWait));

    audio->setMute(true);
    EXPECT_TRUE(manager->mute());
    // The manager is changed behind the façade, which still remembers being muted. This makes it
    // visible whether the next call is passed on.
    manager->setMute(false);
    audio->setMute(true);  // no change for the façade: nothing is sent
    EXPECT_FALSE(manager->mute());
    audio->setMute(false);
    audio->setEnabled(false);
    EXPECT_FALSE(manager->enabled());
    EXPECT_EQ(audio->playEffect(sound("balloonPop.aif")), kAESoundRefused);
    audio->setEnabled(true);
}

TEST_F(SimpleAudioFacadeTest, EndingMakesEverythingAnew) {
    SimpleAudioFacade* first = SimpleAudioFacade::sharedEngine();
    EXPECT_EQ(SimpleAudioFacade::sharedEngine(), first);
    AEAudioManager* manager = AEAudioManager::existingSharedManager();
    ASSERT_NE(manager, nullptr);
    // The shared instance exists at this point, so a direct init must raise the assertion whose
    // text is compared here.
    EXPECT_EQ(knot_test::assertionReason(
                  [] { (void)platform::make<SimpleAudioFacade>([](SimpleAudioFacade& f) { return f.init(); }); }),
              "Attempted to allocate a second instance of a singleton.");
    EXPECT_NE(first->playEffect(sound("balloonPop.aif")), kAESoundRefused);

    // From here on the earlier façade and manager pointers are not used. Nor is the second façade
    // compared with the first, since a new object may get the old address.
    SimpleAudioFacade::end();
    EXPECT_EQ(AEAudioManager::existingSharedManager(), nullptr);
    SimpleAudioFacade* second = SimpleAudioFacade::sharedEngine();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(AEAudioManager::existingSharedManager(), nullptr);
    // A new buffer manager: the first file gets id 0 again, loaded anew.
    EXPECT_NE(second->playEffect(sound("stageComplete.aif")), kAESoundRefused);
    EXPECT_TRUE(AEAudioManager::existingSharedManager()->soundEngine()->validateBufferId(0));
}

}  // namespace

}  // namespace simple_audio_facade_test_cpp
