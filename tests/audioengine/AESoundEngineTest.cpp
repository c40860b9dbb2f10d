#include "audioengine/AESoundEngine.h"

#include <gtest/gtest.h>

#include <functional>

#include "LoopbackOutput.h"
#include "audioengine/AESoundSource.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/platform/HeldMix.h"

namespace ae_sound_engine_test_cpp {

using audio_test::energyOf;
using audio_test::kRate;
using audio_test::soundingFrames;

namespace {

class SoundEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(out.ok());
        engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        ASSERT_TRUE(engine && engine->functioning());
        const auto tone = audio_test::sine(0.1);
        ASSERT_TRUE(engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
    }

    audio_test::LoopbackOutput out;
    platform::Ref<AESoundEngine> engine;
};

TEST_F(SoundEngineTest, StartsWithEverySourceInOneGroupAndReadableGains) {
    EXPECT_EQ(engine->sourceTotal(), 32);
    EXPECT_EQ(engine->sourceGroupTotal(), 1u);
    EXPECT_TRUE(engine->getGainWorks());
    EXPECT_TRUE(engine->enabled());
    EXPECT_FALSE(engine->mute());
    EXPECT_EQ(engine->bufferTotal(), 64);
    EXPECT_EQ(engine->output(), &out.output());
}

TEST_F(SoundEngineTest, GainAndPanComeOutAtTheRightLevelsAndSides) {
    ASSERT_NE(engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, false), kAESoundNoSource);
    const auto reference = energyOf(out.render(0.2));
    ASSERT_GT(reference.total(), 100.0);
    EXPECT_NEAR(reference.left / reference.right, 1.0, 0.02) << "centred";

    struct Case {
        float pan, gain;
        double energyRatio;  // against the centred sound at gain 1 (0: not compared)
        double leftShare;    // left / (left + right)
    };
    // The pan is a direction along the x axis: any value off the centre is
    // all the way to that side, and the level follows the gain.
    const Case cases[] = {
        {0.0f, 0.5f, 0.25, 0.5}, {0.0f, 0.25f, 0.0625, 0.5}, {-1.0f, 1.0f, 0, 1.0},
        {1.0f, 1.0f, 0, 0.0},    {-0.5f, 1.0f, 0, 1.0},      {1.0f, 0.5f, 0, 0.0},
    };
    double sideEnergy = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan << " gain " << c.gain);
        ASSERT_NE(engine->playSound(0, 0, 1.0f, c.pan, c.gain, false), kAESoundNoSource);
        const auto e = energyOf(out.render(0.2));
        if (c.energyRatio > 0) {
            EXPECT_NEAR(e.total() / reference.total(), c.energyRatio, c.energyRatio * 0.15);
        }
        EXPECT_NEAR(e.left / e.total(), c.leftShare, 0.01);
        if (c.gain == 1.0f && c.pan != 0.0f) sideEnergy = e.total();
        if (c.gain == 0.5f && c.pan != 0.0f) {
            EXPECT_NEAR(e.total() / sideEnergy, 0.25, 0.04);
        }
    }
}

TEST_F(SoundEngineTest, PitchChangesTheLengthLoopingRepeatsAndStopSilences) {
    const std::size_t tone = std::size_t(0.1 * kRate);
    engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), double(tone), tone * 0.03);
    engine->playSound(0, 0, 2.0f, 0.0f, 1.0f, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), tone / 2.0, tone * 0.03);
    engine->playSound(0, 0, 0.5f, 0.0f, 1.0f, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), tone * 2.0, tone * 0.03);

    const ALuint looping = engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, true);
    const auto looped = out.render(0.5);
    EXPECT_EQ(soundingFrames(looped), looped.size() / 2) << "still sounding at the end";
    engine->stopSound(looping);
    out.render(0.01);  // the stop's short fade
    EXPECT_LT(energyOf(out.render(0.2)).total(), 1e-6);
}

TEST_F(SoundEngineTest, InterruptGroupsMuteAndRestoreTogether) {
    platform::AutoreleasePool pool;
    AESoundSource* held = engine->soundSourceForSound(0, 0);
    ASSERT_NE(held, nullptr);
    held->setLooping(true);
    held->setGain(0.8f);
    auto group = platform::make<AEAudioInterruptTargetGroup>([](AEAudioInterruptTargetGroup& g) { return g.init(); });
    group->addAudioInterruptTarget(held);
    auto inner = platform::make<AEAudioInterruptTargetGroup>([](AEAudioInterruptTargetGroup& g) { return g.init(); });
    inner->addAudioInterruptTarget(engine.get());
    group->addAudioInterruptTarget(inner.get());

    ASSERT_TRUE(held->play());
    const double before = energyOf(out.render(0.2)).total();
    ASSERT_GT(before, 10.0);

    group->setMute(true);
    EXPECT_TRUE(held->mute());
    EXPECT_TRUE(engine->mute());
    out.render(0.02);
    EXPECT_LT(energyOf(out.render(0.2)).total(), 1e-6);
    EXPECT_FLOAT_EQ(held->gain(), 0.8f) << "the muted source reports the gain it will restore";

    group->setMute(false);
    out.render(0.02);
    EXPECT_NEAR(energyOf(out.render(0.2)).total() / before, 1.0, 0.1);

    // Disabling stops the member; the group's state is given to new members.
    group->setEnabled(false);
    EXPECT_FALSE(held->isPlaying());
    EXPECT_FALSE(held->play());
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    group->setMute(true);
    auto late = platform::make<AEAudioInterruptTargetGroup>([](AEAudioInterruptTargetGroup& g) { return g.init(); });
    group->addAudioInterruptTarget(late.get());
    EXPECT_TRUE(late->mute());
    EXPECT_FALSE(late->enabled());

    // A member muted on its own stays so when the group is set to its present value.
    group->setEnabled(true);
    group->setMute(false);
    held->setMute(true);
    group->setMute(false);
    EXPECT_TRUE(held->mute());
    group->removeAudioInterruptTarget(held);
    group->setMute(true);
    group->setMute(false);
    EXPECT_TRUE(held->mute());
}

TEST_F(SoundEngineTest, RoundRobinLocksAndNonInterruptibleGroups) {
    const int sizes[] = {3, 2, 0};
    engine->defineSourceGroups(sizes, 3);
    ASSERT_EQ(engine->sourceGroupTotal(), 3u);
    const ALuint expected[] = {engine->sourceIdForIndex(0), engine->sourceIdForIndex(1), engine->sourceIdForIndex(2),
                               engine->sourceIdForIndex(0)};
    for (ALuint id : expected) EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), id);
    EXPECT_EQ(engine->playSound(0, 2, 1, 0, 1, false), kAESoundNoSource) << "empty group";
    EXPECT_EQ(engine->playSound(0, 3, 1, 0, 1, false), kAESoundRefused) << "no such group";

    {
        platform::AutoreleasePool pool;
        AESoundSource* a = engine->soundSourceForSound(0, 0);  // index 1: the search went on from there
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->sourceIndex(), 1u);
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), engine->sourceIdForIndex(2));
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), engine->sourceIdForIndex(0));
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), engine->sourceIdForIndex(2))
            << "the locked source is skipped";
        AESoundSource* b = engine->soundSourceForSound(0, 0);
        AESoundSource* c = engine->soundSourceForSound(0, 0);
        ASSERT_TRUE(b && c);
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource) << "every source locked";
        EXPECT_EQ(engine->soundSourceForSound(0, 0), nullptr);

        // Redefining the groups keeps the locks of the sources still held.
        engine->defineSourceGroups(sizes, 3);
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    }
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource) << "released sources are free again";

    engine->setSourceGroupNonInterruptible(1, true);
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), engine->sourceIdForIndex(3));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), engine->sourceIdForIndex(4));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), kAESoundNoSource) << "both still playing";
    engine->stopSound(engine->sourceIdForIndex(4));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), engine->sourceIdForIndex(4));
}

TEST_F(SoundEngineTest, GroupSizesAreCutToTheSourcesThatExist) {
    engine->defineSourceGroups(
        platform::Value(platform::Value::Array{platform::Value(30), platform::Value(10), platform::Value("x")}));
    ASSERT_EQ(engine->sourceGroupTotal(), 3u);
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, false), engine->sourceIdForIndex(30));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, false), engine->sourceIdForIndex(31));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, false), engine->sourceIdForIndex(30)) << "no source past the last";
    EXPECT_EQ(engine->playSound(0, 2, 1, 0, 1, false), kAESoundNoSource);
}

TEST_F(SoundEngineTest, RefusalsAndGroupEnabling) {
    EXPECT_EQ(engine->playSound(5, 0, 1, 0, 1, false), kAESoundRefused) << "nothing loaded";
    EXPECT_EQ(engine->playSound(-1, 0, 1, 0, 1, false), kAESoundRefused);
    EXPECT_EQ(engine->playSound(1000, 0, 1, 0, 1, false), kAESoundRefused);

    EXPECT_TRUE(engine->sourceGroupEnabled(0));
    const ALuint playing = engine->playSound(0, 0, 1, 0, 1, true);
    engine->setSourceGroupEnabled(0, false);
    EXPECT_FALSE(engine->sourceGroupEnabled(0));
    EXPECT_FALSE(out->isPlaying(playing)) << "disabling a group stops it";
    EXPECT_EQ(soundingFrames(out.render(0.1)), 0u);
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    engine->setSourceGroupEnabled(0, true);
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    EXPECT_FALSE(engine->sourceGroupEnabled(7));

    engine->setEnabled(false);
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    EXPECT_EQ(soundingFrames(out.render(0.1)), 0u) << "disabling stopped everything";
    platform::AutoreleasePool pool;
    EXPECT_NE(engine->soundSourceForSound(0, 0), nullptr) << "handles are still given out";
    engine->setEnabled(true);
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
}

TEST_F(SoundEngineTest, BufferTableGrowsInSteps) {
    const std::vector<std::int16_t> stereo(176400 / 2, 0);
    EXPECT_TRUE(engine->loadBufferFromData(70, stereo.data(), AL_FORMAT_STEREO16, 176400, 44100));
    EXPECT_EQ(engine->bufferTotal(), 80);
    EXPECT_TRUE(engine->loadBufferFromData(80, stereo.data(), AL_FORMAT_STEREO16, 176400, 44100));
    EXPECT_EQ(engine->bufferTotal(), 96);
    EXPECT_FLOAT_EQ(engine->bufferDurationInSeconds(70), 1.0f);
    EXPECT_EQ(engine->bufferSizeInBytes(70), 176400);
    EXPECT_EQ(engine->bufferFrequencyInHertz(70), 44100);
    EXPECT_FLOAT_EQ(engine->bufferDurationInSeconds(71), -1.0f);
    EXPECT_EQ(engine->bufferSizeInBytes(71), -1);

    EXPECT_FALSE(engine->loadBufferFromData(3, nullptr, AL_FORMAT_MONO16, 10, 44100));
    EXPECT_EQ(engine->bufferState(3), AESoundEngine::kBufferFailed);
    EXPECT_FALSE(engine->validateBufferId(3));
    EXPECT_FALSE(engine->loadBufferFromData(-1, stereo.data(), AL_FORMAT_MONO16, 10, 44100));

    // Reloading replaces; unloading detaches the buffer even from a held source.
    EXPECT_TRUE(engine->loadBufferFromData(70, stereo.data(), AL_FORMAT_MONO16, 88200, 44100));
    EXPECT_FLOAT_EQ(engine->bufferDurationInSeconds(70), 1.0f);
    platform::AutoreleasePool pool;
    AESoundSource* held = engine->soundSourceForSound(0, 0);
    ASSERT_TRUE(held->play());
    EXPECT_TRUE(engine->unloadBuffer(0));
    EXPECT_FALSE(held->isPlaying());
    EXPECT_EQ(held->soundId(), 0);
    EXPECT_FLOAT_EQ(held->durationInSeconds(), -1.0f);
    EXPECT_EQ(energyOf(out.render(0.1)).total(), 0.0);
    EXPECT_FALSE(engine->unloadBuffer(500));
}

// The engine's master gain and mute (the effects volume) act on its own
// sounds only: music playing beside it in the same output keeps its level,
// and the output's gain (the device volume, the listener) is left to its
// owner and scales both. Measured in the mix: music on the left, the
// effect on the right.
TEST_F(SoundEngineTest, MasterGainAndMuteLeaveMusicAndTheDeviceVolumeAlone) {
    // 0.5 s of tone so that a loop seam is far from the measured spans:
    // music beside the engine, on the same output.
    const auto tone = audio_test::sine(0.5);
    const platform::SoundBufferID musicBuffer =
        out->makeBuffer(platform::SoundData::make(1, 16, kRate, tone.data(), tone.size() * 2));
    platform::SourceSettings left;
    left.looping = true;
    left.position[0] = -1.0f;
    const platform::SoundSourceID music = out->makeSource(left);
    out->setBuffer(music, musicBuffer);
    out->play(music);
    ASSERT_NE(engine->playSound(0, 0, 1.0f, 1.0f, 1.0f, true), kAESoundNoSource);
    // Gain changes ramp in over a few milliseconds: measure after them.
    auto measure = [&] {
        out.render(0.05);
        return energyOf(out.render(0.2));
    };
    const auto reference = measure();
    ASSERT_GT(reference.left, 100.0);
    ASSERT_GT(reference.right, 100.0);

    struct Step {
        const char* what;
        std::function<void()> act;
        double musicRatio, effectRatio;  // energy against the reference
    } steps[] = {
        {"master gain 0.25", [&] { engine->setMasterGain(0.25f); }, 1.0, 0.0625},
        {"muted", [&] { engine->setMute(true); }, 1.0, 0.0},
        {"gain set while muted", [&] { engine->setMasterGain(0.5f); }, 1.0, 0.0},
        {"unmuted", [&] { engine->setMute(false); }, 1.0, 0.25},
        {"device volume 0.5", [&] { out->setMasterGain(0.5f); }, 0.25, 0.0625},
        {"master gain 1", [&] { engine->setMasterGain(1.0f); }, 0.25, 0.25},
        {"device volume 1", [&] { out->setMasterGain(1.0f); }, 1.0, 1.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const auto e = measure();
        EXPECT_NEAR(e.left / reference.left, step.musicRatio, 0.02 * step.musicRatio + 1e-4);
        EXPECT_NEAR(e.right / reference.right, step.effectRatio, 0.02 * step.effectRatio + 1e-4);
    }
    EXPECT_FLOAT_EQ(engine->masterGain(), 1.0f);
    EXPECT_EQ(out->masterGain(), 1.0f);
    out->deleteSource(music);
    out->deleteBuffer(musicBuffer);
}

TEST_F(SoundEngineTest, SourceHandles) {
    platform::AutoreleasePool pool;
    AESoundSource* s = engine->soundSourceForSound(0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_FLOAT_EQ(s->pitch(), 1.0f);
    EXPECT_FLOAT_EQ(s->pan(), 0.0f);
    EXPECT_FALSE(s->looping());
    EXPECT_NEAR(s->durationInSeconds(), 0.1f, 1e-4);
    s->setGain(0.8f);
    s->setMute(true);
    EXPECT_FLOAT_EQ(s->gain(), 0.8f);
    s->setGain(0.5f);
    EXPECT_EQ(out->settings(s->sourceId()).gain, 0.0f) << "what the output plays it at";
    s->setMute(false);
    EXPECT_FLOAT_EQ(out->settings(s->sourceId()).gain, 0.5f);

    s->setPan(-0.25f);
    s->setPitch(1.5f);
    s->setLooping(true);
    EXPECT_FLOAT_EQ(s->pan(), -0.25f);
    EXPECT_FLOAT_EQ(s->pitch(), 1.5f);
    EXPECT_TRUE(s->looping());
    EXPECT_TRUE(s->play());
    EXPECT_TRUE(s->isPlaying());
    EXPECT_TRUE(s->pause());
    EXPECT_FALSE(s->isPlaying());
    EXPECT_TRUE(s->rewind());
    s->setEnabled(false);
    const int before = s->lastError();
    EXPECT_FALSE(s->play());
    EXPECT_EQ(s->lastError(), before);
    s->setEnabled(true);
    EXPECT_TRUE(s->play());
    s->setSoundId(0);
    EXPECT_FALSE(s->isPlaying()) << "binding a sound stops the source";
}

// A handle still held (autoreleased) when its engine goes touches the gone
// engine neither while it lives nor when it goes.
TEST_F(SoundEngineTest, AHandleThatOutlivesItsEngineLetsGoOfNothing) {
    {
        platform::AutoreleasePool pool;
        AESoundSource* s = engine->soundSourceForSound(0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->play());
        engine = nullptr;  // the engine's last reference
        EXPECT_EQ(s->durationInSeconds(), -1.0f);
        s->setSoundId(0);
        EXPECT_FALSE(s->play());
    }
    EXPECT_EQ(energyOf(out.render(0.05)).total(), 0.0) << "the engine's sounds went with it";
}

// The output's mix held inside the sound library, as a sink that takes no
// more sound holds a sound card's: the sound thread waits there with the
// first call that takes the device's lock, and nothing the engine is asked
// waits with it (a call that did would hang the case). Once the mix goes on,
// what was asked is heard.
TEST_F(SoundEngineTest, NothingTheEngineIsAskedWaitsForAHeldMix) {
    ASSERT_NE(engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, true), kAESoundNoSource);
    ASSERT_GT(energyOf(out.render(0.05)).total(), 1.0);
    ALuint playing = kAESoundNoSource;
    {
        knot_test::HeldMix held(static_cast<ALCdevice*>(out->loopbackDevice()));
        ASSERT_TRUE(held.waitUntilHeld());
        engine->stopAllSounds();
        playing = engine->playSound(0, 0, 1.5f, -1.0f, 0.5f, true);
        ASSERT_NE(playing, kAESoundNoSource);
        ASSERT_NE(playing, kAESoundRefused);
        EXPECT_TRUE(out->isPlaying(playing));
        engine->setMasterGain(0.8f);
        engine->setMute(true);
        engine->setMute(false);
        platform::AutoreleasePool pool;
        AESoundSource* handle = engine->soundSourceForSound(0, 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(handle->play());
        EXPECT_TRUE(handle->isPlaying());
        handle->setGain(0.5f);
        EXPECT_TRUE(handle->stop());
        const auto tone = audio_test::sine(0.05);
        EXPECT_TRUE(engine->loadBufferFromData(1, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
        EXPECT_TRUE(engine->unloadBuffer(1));
        EXPECT_LT(out->changesApplied(), out->changesAsked()) << "the sound thread went on while the mix was held";
        EXPECT_TRUE(held.isHeld());
    }
    // The effect asked for while held plays, on the left.
    const auto heard = energyOf(out.render(0.1));
    EXPECT_GT(heard.left, 1.0);
    EXPECT_LT(heard.right, heard.left * 1e-3);
    engine->stopSound(playing);
}

TEST_F(SoundEngineTest, StartingWithoutAContextTellsTheAudioManager) {
    int posted = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(kAEN_BadAlContext, nullptr, nullptr,
                                                                            [&](platform::Notification*) { ++posted; });
    out->setSuspended(true);
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    EXPECT_EQ(posted, 1);
    out->setSuspended(false);
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    EXPECT_EQ(posted, 1);
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

TEST(SoundEngineTeardown, LeavesTheOutputWorking) {
    audio_test::LoopbackOutput out;
    ASSERT_TRUE(out.ok());
    const auto tone = audio_test::sine(0.05);
    {
        auto engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        ASSERT_TRUE(engine->functioning());
        engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate);
        engine->playSound(0, 0, 1, 0, 1, true);
        ASSERT_GT(energyOf(out.render(0.05)).total(), 1.0);
    }
    EXPECT_EQ(energyOf(out.render(0.05)).total(), 0.0) << "the engine's sounds went with it";
    auto next = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
    ASSERT_TRUE(next->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
    EXPECT_NE(next->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    EXPECT_GT(energyOf(out.render(0.05)).total(), 1.0) << "the output still plays";

    auto broken = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(nullptr); });
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->functioning());
    EXPECT_EQ(broken->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    EXPECT_EQ(broken->soundSourceForSound(0, 0), nullptr);
    broken->setMasterGain(0.5f);
    broken->setEnabled(false);
}

}  // namespace

namespace {

TEST(SoundEngineMixerRate, IsKeptForEnginesMadeAfterwardsWhichPlayAtTheOutputsRate) {
    audio_test::LoopbackOutput out;
    ASSERT_TRUE(out.ok());
    EXPECT_FLOAT_EQ(AESoundEngine::mixerSampleRate(), 44100.0f);
    AESoundEngine::setMixerSampleRate(22050.0f);
    EXPECT_FLOAT_EQ(AESoundEngine::mixerSampleRate(), 22050.0f);
    auto engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
    EXPECT_TRUE(engine->functioning());
    EXPECT_EQ(engine->output(), &out.output());
    // A sound of 0.1 s still lasts 0.1 s.
    const auto tone = audio_test::sine(0.1);
    ASSERT_TRUE(engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
    engine->playSound(0, 0, 1, 0, 1, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), 0.1 * kRate, 0.1 * kRate * 0.03);
    AESoundEngine::setMixerSampleRate(44100.0f);
}

}  // namespace

}  // namespace ae_sound_engine_test_cpp
