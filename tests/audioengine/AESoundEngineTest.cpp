/*
 * Plays short tones through the engine into an output whose mix the tests render themselves, and
 * checks the engine by the energy and length of what comes out as well as by what its calls
 * return. Sound 0 is loaded for each fixture test, and a test hears a change only after rendering
 * the span it falls in. Source choice, locks, groups, muting and teardown are checked this way.
 * One large test compares the errors the engine and its handles report with those of the sound
 * library itself, called on a separate device.
 */
#include "audioengine/AESoundEngine.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "LoopbackOutput.h"
#include "audioengine/AESoundSource.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/platform/HeldMix.h"

namespace ae_sound_engine_test_cpp {

using audio_test::energyOf;
using audio_test::kRate;
using audio_test::soundingFrames;

namespace {

// Gives each test a working engine on a fresh output, with a tone of 0.1 s as sound 0. The samples
// are 16 bits wide, hence twice their number as the size in bytes.
class SoundEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(out.ok());
        engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        ASSERT_TRUE(engine && engine->functioning());
        const auto tone = audio_test::sine(0.1);
        ASSERT_TRUE(engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
    }

    // Declared before the engine so that it is destroyed after it: the engine plays on this output
    // until its own end.
    audio_test::LoopbackOutput out;
    platform::Ref<AESoundEngine> engine;
};

// Other tests build on these numbers: the group sizes are cut at 32 sources, and growth of the
// buffer table is counted from 64 entries.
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
    // The render is twice as long as the tone, so the sound has ended before the next one starts
    // and two measurements do not mix.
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
    // Energy of the latest sound played off the centre at full gain. The row with pan 1 and gain
    // 0.5 is compared with it, so that row has to come after a full-gain one.
    double sideEnergy = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan << " gain " << c.gain);
        ASSERT_NE(engine->playSound(0, 0, 1.0f, c.pan, c.gain, false), kAESoundNoSource);
        const auto e = energyOf(out.render(0.2));
        // Energy goes with the square of the gain: 0.5 gives 0.25 and 0.25 gives 0.0625. The
        // tolerance is 15 percent of the expected ratio, so it shrinks along with it.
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
    // Length in frames at pitch 1. Pitch 2 halves it and pitch 0.5 doubles it to 0.2 s, which
    // still fits the 0.3 s rendered; a shorter render would cut the slow sound off and spoil the
    // count.
    const std::size_t tone = std::size_t(0.1 * kRate);
    engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), double(tone), tone * 0.03);
    engine->playSound(0, 0, 2.0f, 0.0f, 1.0f, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), tone / 2.0, tone * 0.03);
    engine->playSound(0, 0, 0.5f, 0.0f, 1.0f, false);
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), tone * 2.0, tone * 0.03);

    const ALuint looping = engine->playSound(0, 0, 1.0f, 0.0f, 1.0f, true);
    const auto looped = out.render(0.5);
    // The samples are interleaved stereo, so half their number is the number of frames. The tone
    // is 0.1 s long, so sound over the full 0.5 s means that it repeated.
    EXPECT_EQ(soundingFrames(looped), looped.size() / 2) << "still sounding at the end";
    engine->stopSound(looping);
    out.render(0.01);  // the stop's short fade
    EXPECT_LT(energyOf(out.render(0.2)).total(), 1e-6);
}

TEST_F(SoundEngineTest, InterruptGroupsMuteAndRestoreTogether) {
    // The handle below is used as a plain pointer, so this pool has to last for the whole test.
    platform::AutoreleasePool pool;
    AESoundSource* held = engine->soundSourceForSound(0, 0);
    ASSERT_NE(held, nullptr);
    held->setLooping(true);
    held->setGain(0.8f);
    auto group = platform::make<AEAudioInterruptTargetGroup>([](AEAudioInterruptTargetGroup& g) { return g.init(); });
    group->addAudioInterruptTarget(held);
    // The engine is put in a group inside the group, so a change on the outer one has to pass
    // through two levels to reach it, while the held source is a direct member.
    auto inner = platform::make<AEAudioInterruptTargetGroup>([](AEAudioInterruptTargetGroup& g) { return g.init(); });
    inner->addAudioInterruptTarget(engine.get());
    group->addAudioInterruptTarget(inner.get());

    ASSERT_TRUE(held->play());
    const double before = energyOf(out.render(0.2)).total();
    ASSERT_GT(before, 10.0);

    group->setMute(true);
    EXPECT_TRUE(held->mute());
    EXPECT_TRUE(engine->mute());
    // Lets the change of gain settle before the measurement, which would otherwise catch the tail
    // of the sound.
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
    // The refusal shows that the disabling passed through the inner group to the engine as well.
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    group->setMute(true);
    // The group is disabled and muted by now, while a new member starts out in neither state, so
    // both values read below were handed over on joining.
    auto late = platform::make<AEAudioInterruptTargetGroup>([](AEAudioInterruptTargetGroup& g) { return g.init(); });
    group->addAudioInterruptTarget(late.get());
    EXPECT_TRUE(late->mute());
    EXPECT_FALSE(late->enabled());

    // A member muted on its own stays so when the group is set to its present value.
    group->setEnabled(true);
    group->setMute(false);
    // The group is unmuted at this point, so its next setMute(false) changes nothing and must not
    // be passed on; otherwise it would undo the mute made here.
    held->setMute(true);
    group->setMute(false);
    EXPECT_TRUE(held->mute());
    // Once removed, the source must not follow the group any more: a mute and an unmute of the
    // group, both real changes, leave its own mute standing.
    group->removeAudioInterruptTarget(held);
    group->setMute(true);
    group->setMute(false);
    EXPECT_TRUE(held->mute());
}

TEST_F(SoundEngineTest, RoundRobinLocksAndNonInterruptibleGroups) {
    // Sources are dealt out in order: group 0 has indices 0 to 2, group 1 has 3 and 4, and group 2
    // exists but has none. An empty group answers that it has no source, a group number past the
    // end is refused.
    const int sizes[] = {3, 2, 0};
    engine->defineSourceGroups(sizes, 3);
    ASSERT_EQ(engine->sourceGroupTotal(), 3u);
    // Four plays in a group of three: the fourth comes round to index 0 and takes it over although
    // its sound has not been rendered to the end.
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
        // With index 1 locked by the handle, the search goes 2, 0 and then 2 again.
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), engine->sourceIdForIndex(2));
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), engine->sourceIdForIndex(0));
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), engine->sourceIdForIndex(2))
            << "the locked source is skipped";
        // The last play took index 2, so the search goes on at 0 for this handle, then passes the
        // locked 1 and gives 2 to the next. That leaves the group without a free source.
        AESoundSource* b = engine->soundSourceForSound(0, 0);
        AESoundSource* c = engine->soundSourceForSound(0, 0);
        ASSERT_TRUE(b && c);
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource) << "every source locked";
        EXPECT_EQ(engine->soundSourceForSound(0, 0), nullptr);

        // Redefining the groups keeps the locks of the sources still held.
        engine->defineSourceGroups(sizes, 3);
        EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    }
    // The pool of the block above has drained and let the three handles go, and their locks went
    // with them.
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource) << "released sources are free again";

    engine->setSourceGroupNonInterruptible(1, true);
    // These two loop, so neither source becomes free by running out. Only the stop below releases
    // one, and the search then has to pass the playing index 3 to find index 4.
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), engine->sourceIdForIndex(3));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), engine->sourceIdForIndex(4));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), kAESoundNoSource) << "both still playing";
    engine->stopSound(engine->sourceIdForIndex(4));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, true), engine->sourceIdForIndex(4));
}

TEST_F(SoundEngineTest, GroupSizesAreCutToTheSourcesThatExist) {
    engine->defineSourceGroups(
        platform::Value(platform::Value::Array{platform::Value(30), platform::Value(10), platform::Value("x")}));
    // Of the 32 sources the first group takes 30, which leaves 2 of the 10 asked for by the
    // second. The text entry still makes a group, but an empty one, so a play there finds no
    // source and is not refused.
    ASSERT_EQ(engine->sourceGroupTotal(), 3u);
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, false), engine->sourceIdForIndex(30));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, false), engine->sourceIdForIndex(31));
    EXPECT_EQ(engine->playSound(0, 1, 1, 0, 1, false), engine->sourceIdForIndex(30)) << "no source past the last";
    EXPECT_EQ(engine->playSound(0, 2, 1, 0, 1, false), kAESoundNoSource);
}

TEST_F(SoundEngineTest, RefusalsAndGroupEnabling) {
    // Id 5 lies inside the table of 64 but holds nothing; -1 and 1000 lie outside it. The three
    // get the same answer.
    EXPECT_EQ(engine->playSound(5, 0, 1, 0, 1, false), kAESoundRefused) << "nothing loaded";
    EXPECT_EQ(engine->playSound(-1, 0, 1, 0, 1, false), kAESoundRefused);
    EXPECT_EQ(engine->playSound(1000, 0, 1, 0, 1, false), kAESoundRefused);

    EXPECT_TRUE(engine->sourceGroupEnabled(0));
    // Looped, so that it can be silent below only because the group was disabled.
    const ALuint playing = engine->playSound(0, 0, 1, 0, 1, true);
    engine->setSourceGroupEnabled(0, false);
    EXPECT_FALSE(engine->sourceGroupEnabled(0));
    EXPECT_FALSE(out->isPlaying(playing)) << "disabling a group stops it";
    EXPECT_EQ(soundingFrames(out.render(0.1)), 0u);
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    engine->setSourceGroupEnabled(0, true);
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    // There is no group 7; asking about it answers false.
    EXPECT_FALSE(engine->sourceGroupEnabled(7));

    // The play just above has not been rendered yet, so there is still a sound for this to cut
    // off.
    engine->setEnabled(false);
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    EXPECT_EQ(soundingFrames(out.render(0.1)), 0u) << "disabling stopped everything";
    platform::AutoreleasePool pool;
    EXPECT_NE(engine->soundSourceForSound(0, 0), nullptr) << "handles are still given out";
    engine->setEnabled(true);
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
}

TEST_F(SoundEngineTest, BufferTableGrowsInSteps) {
    // 176400 bytes are 88200 samples of 16 bits. In stereo at 44100 Hz a second takes 44100 * 2 *
    // 2 = 176400 bytes, so the buffer lasts exactly 1 s.
    const std::vector<std::int16_t> stereo(176400 / 2, 0);
    EXPECT_TRUE(engine->loadBufferFromData(70, stereo.data(), AL_FORMAT_STEREO16, 176400, 44100));
    // Id 70 does not fit 64 entries and brings the table to 80. Id 80 is then the first one
    // outside and brings it to 96, so it grows by 16 at a time.
    EXPECT_EQ(engine->bufferTotal(), 80);
    EXPECT_TRUE(engine->loadBufferFromData(80, stereo.data(), AL_FORMAT_STEREO16, 176400, 44100));
    EXPECT_EQ(engine->bufferTotal(), 96);
    EXPECT_FLOAT_EQ(engine->bufferDurationInSeconds(70), 1.0f);
    EXPECT_EQ(engine->bufferSizeInBytes(70), 176400);
    EXPECT_EQ(engine->bufferFrequencyInHertz(70), 44100);
    // An entry inside the table with nothing loaded reports -1 for its duration and its size,
    // where 0 could be taken for an empty sound.
    EXPECT_FLOAT_EQ(engine->bufferDurationInSeconds(71), -1.0f);
    EXPECT_EQ(engine->bufferSizeInBytes(71), -1);

    EXPECT_FALSE(engine->loadBufferFromData(3, nullptr, AL_FORMAT_MONO16, 10, 44100));
    // A load that fails leaves its mark on the entry, so a failed sound can be told from one never
    // asked for.
    EXPECT_EQ(engine->bufferState(3), AESoundEngine::kBufferFailed);
    EXPECT_FALSE(engine->validateBufferId(3));
    EXPECT_FALSE(engine->loadBufferFromData(-1, stereo.data(), AL_FORMAT_MONO16, 10, 44100));

    // Reloading replaces; unloading detaches the buffer even from a held source.
    EXPECT_TRUE(engine->loadBufferFromData(70, stereo.data(), AL_FORMAT_MONO16, 88200, 44100));
    // In mono half the bytes last as long: 88200 / (44100 * 2) = 1 s.
    EXPECT_FLOAT_EQ(engine->bufferDurationInSeconds(70), 1.0f);
    platform::AutoreleasePool pool;
    AESoundSource* held = engine->soundSourceForSound(0, 0);
    ASSERT_TRUE(held->play());
    // The source is playing the sound at this moment. Unloading has to stop it and detach the
    // buffer, yet the handle keeps its sound id and reports the duration of a sound that is not
    // there.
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
    // Music goes fully to the left and the effect, played at pan 1, fully to the right, so one
    // render gives the level of each on its own channel.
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

    // The steps build on each other, each acting on the state the last one left. Energy is the
    // square of the gains multiplied: with the master at 0.5 and the device volume at 0.5 the
    // effect is at 0.25 and its energy at 0.0625, while the music has the device volume alone and
    // stands at 0.25. The gain set while muted is heard first after the unmute, as 0.5 * 0.5 =
    // 0.25.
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
        // The tolerance is 2 percent of the expected ratio plus a small fixed part; without the
        // fixed part the rows that expect 0 would demand an exact zero.
        EXPECT_NEAR(e.left / reference.left, step.musicRatio, 0.02 * step.musicRatio + 1e-4);
        EXPECT_NEAR(e.right / reference.right, step.effectRatio, 0.02 * step.effectRatio + 1e-4);
    }
    EXPECT_FLOAT_EQ(engine->masterGain(), 1.0f);
    EXPECT_EQ(out->masterGain(), 1.0f);
    // The test made this source and buffer itself, so it also deletes them. The source goes first,
    // because OpenAL refuses to delete a buffer that a source still uses.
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
    // Muting sets the output's gain to 0 and leaves the handle's own gain readable. A gain set
    // during the mute is kept for later: the output stays at 0 and takes 0.5 when the mute ends.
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
    // A play on a disabled handle is turned down without an error, so the last error has to read
    // the same before and after.
    const int before = s->lastError();
    EXPECT_FALSE(s->play());
    EXPECT_EQ(s->lastError(), before);
    s->setEnabled(true);
    EXPECT_TRUE(s->play());
    // The sound is the one already bound, and the source is playing it in a loop; binding it again
    // stops it all the same.
    s->setSoundId(0);
    EXPECT_FALSE(s->isPlaying()) << "binding a sound stops the source";
}

// A handle still held (autoreleased) when its engine goes touches the gone
// engine neither while it lives nor when it goes.
TEST_F(SoundEngineTest, AHandleThatOutlivesItsEngineLetsGoOfNothing) {
    {
        // Drains at the closing brace, after the engine has gone, so the handle's own end is part
        // of the test: it must not try to unlock a source of an engine that no longer exists.
        platform::AutoreleasePool pool;
        AESoundSource* s = engine->soundSourceForSound(0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->play());
        engine = nullptr;  // the engine's last reference
        // The same answer a handle gives for a sound that is not loaded, since there is no engine
        // left to ask.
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
    // Renders once before the mix is held, so the first sound is known to be playing in the
    // library and the stop below has something to stop.
    ASSERT_GT(energyOf(out.render(0.05)).total(), 1.0);
    ALuint playing = kAESoundNoSource;
    {
        // Holds the mix until the end of this block. The calls in between are made on the test
        // thread, which would hang here if one of them waited for the device.
        knot_test::HeldMix held(static_cast<ALCdevice*>(out->loopbackDevice()));
        ASSERT_TRUE(held.waitUntilHeld());
        engine->stopAllSounds();
        // Pitch, side and gain differ from the first sound, which was centred. Hearing the left
        // channel alone after the hold therefore shows both that the stop took effect and that
        // this play did.
        playing = engine->playSound(0, 0, 1.5f, -1.0f, 0.5f, true);
        ASSERT_NE(playing, kAESoundNoSource);
        ASSERT_NE(playing, kAESoundRefused);
        // The mix cannot have started the sound yet, so the answer has to come from what was asked
        // and not from the library.
        EXPECT_TRUE(out->isPlaying(playing));
        engine->setMasterGain(0.8f);
        engine->setMute(true);
        engine->setMute(false);
        // Declared after the hold and so destroyed before it: letting the handle go is also done
        // while the mix is held.
        platform::AutoreleasePool pool;
        AESoundSource* handle = engine->soundSourceForSound(0, 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(handle->play());
        EXPECT_TRUE(handle->isPlaying());
        handle->setGain(0.5f);
        // Stops the handle's centred sound again; left playing, it would put energy on the right
        // channel and fail the check after the hold.
        EXPECT_TRUE(handle->stop());
        const auto tone = audio_test::sine(0.05);
        EXPECT_TRUE(engine->loadBufferFromData(1, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
        EXPECT_TRUE(engine->unloadBuffer(1));
        // Changes asked for but not yet applied show that the sound thread really was stuck.
        // Without this the block would pass just as well with a hold that held nothing.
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
    // The observer writes to a local variable by reference, so it has to be removed before the
    // test returns.
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(kAEN_BadAlContext, nullptr, nullptr,
                                                                            [&](platform::Notification*) { ++posted; });
    out->setSuspended(true);
    // While the output is suspended a play finds no source and posts the notification once. The
    // play after the suspension must not post again, hence the second check of the count.
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    EXPECT_EQ(posted, 1);
    out->setSuspended(false);
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    EXPECT_EQ(posted, 1);
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

// The sound library itself, on a loopback device of the test's own whose
// context is current on the test thread alone (the output's sound thread has
// its own): what it answers a call with is the error the engine and its
// handles must keep for the same call.
class SoundLibraryOracle {
public:
    // Names handed to each call under test. They belong to the oracle's own context and mean
    // nothing to the engine's output.
    struct Names {
        ALuint source = 0;
        ALuint gone = 0;  // a source deleted already
        ALuint buffer = 0;
    };

    // Opens a loopback device, makes a context on it and creates the names with that context
    // current. An early return leaves the context null, which ok() reports.
    SoundLibraryOracle() {
        // Both functions belong to extensions of the library, so they are looked up at run time; a
        // library without them gives null and the oracle stays unusable.
        auto open =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        _setThreadContext =
            reinterpret_cast<ALCboolean(ALC_APIENTRY*)(ALCcontext*)>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
        platform::SoundCall call;
        if (!call || !open || !_setThreadContext) return;
        _device = open(nullptr);
        // Pairs of name and value ended by 0. A loopback device has no hardware to take a format
        // from, so channels, sample type and rate have to be given here.
        const ALCint attributes[] = {
            ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_FREQUENCY, kRate, 0};
        if (_device) _context = alcCreateContext(_device, attributes);
        if (!_context || !_setThreadContext(_context)) return;
        alGenSources(1, &_names.source);
        // Made while the first source is alive and deleted at once, with no source generated
        // afterwards that could be given the same name. Calls on it therefore keep answering
        // AL_INVALID_NAME.
        alGenSources(1, &_names.gone);
        alDeleteSources(1, &_names.gone);
        alGenBuffers(1, &_names.buffer);
        // The context is current just while the oracle works. Left current, it would also receive
        // other library calls made on the test thread.
        _setThreadContext(nullptr);
    }
    ~SoundLibraryOracle() {
        platform::SoundCall call;
        if (!call || !_device) return;
        if (_context) {
            // Deleting names needs their context to be current. It is then released before it is
            // destroyed, and the device is closed last, since a device that still has a context or
            // buffers cannot be closed.
            _setThreadContext(_context);
            alDeleteSources(1, &_names.source);
            alDeleteBuffers(1, &_names.buffer);
            _setThreadContext(nullptr);
            alcDestroyContext(_context);
        }
        alcCloseDevice(_device);
    }
    // A copy would delete the same names and close the same device a second time.
    SoundLibraryOracle(const SoundLibraryOracle&) = delete;
    SoundLibraryOracle& operator=(const SoundLibraryOracle&) = delete;

    bool ok() const { return _context != nullptr; }

    // The library's error after `call`, made on a stopped source that holds
    // no buffer.
    ALenum answer(const std::function<void(const Names&)>& call) {
        platform::SoundCall gate;
        if (!gate) return AL_INVALID_OPERATION;
        _setThreadContext(_context);
        // Puts the source back to a known state, as the calls before may have started it or bound
        // a buffer. The stop comes first because the buffer of a playing source cannot be changed.
        // The library keeps the first error until it is read, so the read that follows clears what
        // this or an earlier call left, and the next read belongs to the call under test.
        alSourceStop(_names.source);
        alSourcei(_names.source, AL_BUFFER, 0);
        alGetError();
        call(_names);
        const ALenum error = alGetError();
        _setThreadContext(nullptr);
        return error;
    }

private:
    ALCboolean(ALC_APIENTRY* _setThreadContext)(ALCcontext*) = nullptr;
    ALCdevice* _device = nullptr;
    ALCcontext* _context = nullptr;
    Names _names;
};

// Turns codes into text so that a failed comparison names the errors. The missing value gets words
// of its own, which cannot equal the name of a code.
std::string errorName(std::optional<ALenum> error) {
    if (!error) return "left as it was";
    switch (*error) {
        case AL_NO_ERROR: return "AL_NO_ERROR";
        case AL_INVALID_NAME: return "AL_INVALID_NAME";
        case AL_INVALID_ENUM: return "AL_INVALID_ENUM";
        case AL_INVALID_VALUE: return "AL_INVALID_VALUE";
        case AL_INVALID_OPERATION: return "AL_INVALID_OPERATION";
        default: return std::to_string(*error);
    }
}

// Every call of the engine and its handles that reports the library's error
// (lastErrorCode(), lastError()), against the library answering the same
// call: the error is known at the call, though the library is called later on
// the sound thread, and what the library refuses is left as it was.
TEST_F(SoundEngineTest, EachCallKeepsTheErrorTheLibraryGivesIt) {
    SoundLibraryOracle library;
    ASSERT_TRUE(library.ok());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Eight samples are 16 bytes, the largest size a row loads from here. They are zeros, so
    // sounds made from them are silent.
    const std::int16_t pcm[8] = {};

    // Group 0 is source 0 alone, so that every play there reuses it.
    const int sizes[] = {1, 31};
    engine->defineSourceGroups(sizes, 2);
    platform::AutoreleasePool pool;
    // Taken from group 1, so that it does not lock the single source of group 0 that the playing
    // rows reuse. The reference keeps it locked for the whole table.
    platform::Ref<AESoundSource> held(engine->soundSourceForSound(0, 1));
    ASSERT_TRUE(held);
    // A handle whose engine has gone, with its sources.
    platform::Ref<AESoundSource> gone;
    {
        // A second engine on the same output, which ends with this block while the reference
        // outside keeps its handle.
        auto other = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        ASSERT_TRUE(other->loadBufferFromData(0, pcm, AL_FORMAT_MONO16, 16, kRate));
        gone = other->soundSourceForSound(0, 0);
        ASSERT_TRUE(gone);
    }

    auto number = [](float v) {
        // Stream formatting gives the short forms the table is written in, such as 0.8, inf and
        // 1e+30; std::to_string would pad with digits and match none of them.
        std::ostringstream text;
        text << v;
        return text.str();
    };
    // What a source holds: its own gain, its pitch and pan, as the sound
    // thread gives them to the library.
    auto holds = [&](int index) {
        // The gain is read from the engine, pitch and pan from the output's settings. The pan is
        // the x coordinate of the source's position.
        const platform::SourceSettings s = out->settings(engine->sourceIdForIndex(index));
        return "gain " + number(engine->_sourceGain(index)) + " pitch " + number(s.pitch) + " pan " +
               number(s.position[0]);
    };
    auto yes = [](bool b) -> std::string { return b ? "YES" : "NO"; };
    // Which source plays, what it holds, and whether the library's mix has it.
    auto played = [&](ALuint id) -> std::string {
        if (id == kAESoundRefused) return "refused";
        if (id == kAESoundNoSource) return "no source";
        // Renders 0.05 s, half of the tone at pitch 1, so a sound that started is still going or
        // has just been heard when its energy is taken.
        const bool heard = energyOf(out.render(0.05)).total() > 1.0;
        return "source 0, " + holds(0) + (heard ? ", heard" : ", silent");
    };
    auto load = [&](int soundId, ALenum format, int size, int rate) {
        return yes(engine->loadBufferFromData(soundId, pcm, format, size, rate));
    };
    const int heldIndex = static_cast<int>(held->sourceIndex());
    // Must match the gain, pitch and pan that the loop below sets before each row. A refused
    // setting is recognised by this text coming back unchanged.
    const std::string heldAsBefore = "gain 0.8 pitch 1.5 pan -0.25";

    enum class Whose { Engine, Held, Gone };
    // One call and what is expected of it: the text of its result, the error it leaves, and the
    // same call put to the library. A row with no error expects the one before it to survive, and
    // then the library is not asked.
    struct Row {
        const char* call;
        Whose whose;
        std::function<std::string()> act;  // the call; its result, or what it leaves
        std::string result;
        std::optional<ALenum> error;  // nothing: the call leaves the error as it was
        // The same call on the library (null: the call asks it nothing).
        std::function<void(const SoundLibraryOracle::Names&)> same;
        // Runs after the common reset but before the starting error is planted, so errors made by
        // this preparation do not reach the comparison.
        std::function<void()> setUp = nullptr;
    };
    using N = SoundLibraryOracle::Names;
    // The loading rows also fix the order of the checks: an unknown format is AL_INVALID_ENUM by
    // itself, but with a rate of 0 or a size of -2 the answer is AL_INVALID_VALUE, so these come
    // before the format. The size has to be a whole number of frames: 3 bytes are three frames of
    // mono8 but one and a half of stereo8, and 15 bytes do not divide into mono16 samples.
    const Row rows[] = {
        // Loading (alBufferData), refusals in the library's order.
        {"load mono16, 16 bytes", Whose::Engine, [&] { return load(1, AL_FORMAT_MONO16, 16, kRate); }, "YES",
         AL_NO_ERROR, [&](const N& n) { alBufferData(n.buffer, AL_FORMAT_MONO16, pcm, 16, kRate); }},
        {"load mono16, no bytes", Whose::Engine, [&] { return load(1, AL_FORMAT_MONO16, 0, kRate); }, "YES",
         AL_NO_ERROR, [&](const N& n) { alBufferData(n.buffer, AL_FORMAT_MONO16, pcm, 0, kRate); }},
        {"load mono8, 3 bytes", Whose::Engine, [&] { return load(1, AL_FORMAT_MONO8, 3, kRate); }, "YES", AL_NO_ERROR,
         [&](const N& n) { alBufferData(n.buffer, AL_FORMAT_MONO8, pcm, 3, kRate); }},
        {"load an unknown format", Whose::Engine, [&] { return load(1, 0x1234, 16, kRate); }, "NO", AL_INVALID_ENUM,
         [&](const N& n) { alBufferData(n.buffer, 0x1234, pcm, 16, kRate); }},
        {"load an unknown format at rate 0", Whose::Engine, [&] { return load(1, 0x1234, 16, 0); }, "NO",
         AL_INVALID_VALUE, [&](const N& n) { alBufferData(n.buffer, 0x1234, pcm, 16, 0); }},
        {"load an unknown format of -2 bytes", Whose::Engine, [&] { return load(1, 0x1234, -2, kRate); }, "NO",
         AL_INVALID_VALUE, [&](const N& n) { alBufferData(n.buffer, 0x1234, pcm, -2, kRate); }},
        {"load mono16, 15 bytes", Whose::Engine, [&] { return load(1, AL_FORMAT_MONO16, 15, kRate); }, "NO",
         AL_INVALID_VALUE, [&](const N& n) { alBufferData(n.buffer, AL_FORMAT_MONO16, pcm, 15, kRate); }},
        {"load stereo8, 3 bytes", Whose::Engine, [&] { return load(1, AL_FORMAT_STEREO8, 3, kRate); }, "NO",
         AL_INVALID_VALUE, [&](const N& n) { alBufferData(n.buffer, AL_FORMAT_STEREO8, pcm, 3, kRate); }},
        {"load mono16 at rate -5", Whose::Engine, [&] { return load(1, AL_FORMAT_MONO16, 16, -5); }, "NO",
         AL_INVALID_VALUE, [&](const N& n) { alBufferData(n.buffer, AL_FORMAT_MONO16, pcm, 16, -5); }},
        // Unloading reports only the detaching of the sources that held it.
        {"unload a failed load no source holds", Whose::Engine, [&] { return yes(engine->unloadBuffer(2)); }, "YES",
         std::nullopt, nullptr, [&] { load(2, 0x1234, 16, kRate); }},
        {"unload a sound a source holds", Whose::Engine, [&] { return yes(engine->unloadBuffer(2)); }, "YES",
         AL_NO_ERROR,
         [&](const N& n) {
             alSourceStop(n.source);
             alSourcei(n.source, AL_BUFFER, 0);
         },
         [&] {
             // Replaces the sound and starts it looping on source 0, so that a source holds the
             // buffer when the row unloads it.
             load(2, AL_FORMAT_MONO16, 16, kRate);
             engine->playSound(2, 0, 1, 0, 1, true);
         }},
        // Playing: a setting the library refuses keeps what the source had;
        // the error is the start's.
        {"play at pitch -1", Whose::Engine, [&] { return played(engine->playSound(0, 0, -1, -0.25f, 0.8f, false)); },
         "source 0, " + heldAsBefore + ", heard", AL_NO_ERROR,
         [&](const N& n) {
             // The refused pitch is an error of its own in the library, and an unread error would
             // hide later ones. Reading it here leaves the answer to the start alone, which is
             // what the engine reports.
             alSourcef(n.source, AL_PITCH, -1);
             alGetError();
             alSourcePlay(n.source);
         }},
        {"play at gain -1", Whose::Engine, [&] { return played(engine->playSound(0, 0, 1.5f, -0.25f, -1, false)); },
         "source 0, " + heldAsBefore + ", heard", AL_NO_ERROR,
         [&](const N& n) {
             alSourcef(n.source, AL_GAIN, -1);
             alGetError();
             alSourcePlay(n.source);
         }},
        {"play at pan NaN", Whose::Engine, [&] { return played(engine->playSound(0, 0, 1.5f, nan, 0.8f, false)); },
         "source 0, " + heldAsBefore + ", heard", AL_NO_ERROR,
         [&](const N& n) {
             // NaN is refused as a position, so the pan stays at the -0.25 of the play before the
             // row.
             alSource3f(n.source, AL_POSITION, nan, 0, 0);
             alGetError();
             alSourcePlay(n.source);
         }},
        {"play at pitch 0, gain 0", Whose::Engine, [&] { return played(engine->playSound(0, 0, 0, 1, 0, false)); },
         "source 0, gain 0 pitch 0 pan 1, silent", AL_NO_ERROR, [&](const N& n) { alSourcePlay(n.source); }},
        {"a handle for sound 0", Whose::Engine,
         [&] {
             // Asks group 1 for its source: a handle can outlive this lambda in the test's pool,
             // and one from group 0 would lock the source that the playing rows need.
             platform::Ref<AESoundSource> s(engine->soundSourceForSound(0, 1));
             return yes(s != nullptr);
         },
         "YES", AL_NO_ERROR, [&](const N& n) { alSourcei(n.source, AL_BUFFER, static_cast<ALint>(n.buffer)); }},
        // The master gain is the listener's: refused where it is, and asks
        // for no error.
        {"master gain -1", Whose::Engine,
         [&] {
             // The loop set the master gain to 1 before the row, so 1 coming back means that the
             // value was refused.
             engine->setMasterGain(-1);
             return number(engine->masterGain());
         },
         "1", std::nullopt, nullptr},
        {"master gain infinity", Whose::Engine,
         [&] {
             engine->setMasterGain(inf);
             return number(engine->masterGain());
         },
         "1", std::nullopt, nullptr},
        // A handle's settings.
        {"setPitch(-1)", Whose::Held, [&] { return held->setPitch(-1), holds(heldIndex); }, heldAsBefore,
         AL_INVALID_VALUE, [&](const N& n) { alSourcef(n.source, AL_PITCH, -1); }},
        {"setPitch(NaN)", Whose::Held, [&] { return held->setPitch(nan), holds(heldIndex); }, heldAsBefore,
         AL_INVALID_VALUE, [&](const N& n) { alSourcef(n.source, AL_PITCH, nan); }},
        {"setPitch(0)", Whose::Held, [&] { return held->setPitch(0), holds(heldIndex); }, "gain 0.8 pitch 0 pan -0.25",
         AL_NO_ERROR, [&](const N& n) { alSourcef(n.source, AL_PITCH, 0); }},
        {"setPitch(infinity)", Whose::Held, [&] { return held->setPitch(inf), holds(heldIndex); },
         "gain 0.8 pitch inf pan -0.25", AL_NO_ERROR, [&](const N& n) { alSourcef(n.source, AL_PITCH, inf); }},
        {"setGain(-0.5)", Whose::Held, [&] { return held->setGain(-0.5f), holds(heldIndex); }, heldAsBefore,
         AL_INVALID_VALUE, [&](const N& n) { alSourcef(n.source, AL_GAIN, -0.5f); }},
        {"setGain(NaN)", Whose::Held, [&] { return held->setGain(nan), holds(heldIndex); }, heldAsBefore,
         AL_INVALID_VALUE, [&](const N& n) { alSourcef(n.source, AL_GAIN, nan); }},
        {"setGain(0)", Whose::Held, [&] { return held->setGain(0), holds(heldIndex); }, "gain 0 pitch 1.5 pan -0.25",
         AL_NO_ERROR, [&](const N& n) { alSourcef(n.source, AL_GAIN, 0); }},
        {"setPan(infinity)", Whose::Held, [&] { return held->setPan(inf), holds(heldIndex); }, heldAsBefore,
         AL_INVALID_VALUE, [&](const N& n) { alSource3f(n.source, AL_POSITION, inf, 0, 0); }},
        {"setPan(NaN)", Whose::Held, [&] { return held->setPan(nan), holds(heldIndex); }, heldAsBefore,
         AL_INVALID_VALUE, [&](const N& n) { alSource3f(n.source, AL_POSITION, nan, 0, 0); }},
        {"setPan(1e30)", Whose::Held, [&] { return held->setPan(1e30f), holds(heldIndex); },
         "gain 0.8 pitch 1.5 pan 1e+30", AL_NO_ERROR,
         [&](const N& n) { alSource3f(n.source, AL_POSITION, 1e30f, 0, 0); }},
        {"gain()", Whose::Held, [&] { return number(held->gain()); }, "0.8", AL_NO_ERROR,
         [&](const N& n) {
             // The value is needed just as a place to write to; what is compared is the error of
             // the read.
             ALfloat v = 0;
             alGetSourcef(n.source, AL_GAIN, &v);
         }},
        // A handle whose engine has gone names no source.
        {"gone: play()", Whose::Gone, [&] { return yes(gone->play()); }, "NO", AL_INVALID_NAME,
         [&](const N& n) { alSourcePlay(n.gone); }},
        {"gone: pause()", Whose::Gone, [&] { return yes(gone->pause()); }, "NO", AL_INVALID_NAME,
         [&](const N& n) { alSourcePause(n.gone); }},
        {"gone: stop()", Whose::Gone, [&] { return yes(gone->stop()); }, "NO", AL_INVALID_NAME,
         [&](const N& n) { alSourceStop(n.gone); }},
        {"gone: rewind()", Whose::Gone, [&] { return yes(gone->rewind()); }, "NO", AL_INVALID_NAME,
         [&](const N& n) { alSourceRewind(n.gone); }},
        {"gone: setPitch(-1)", Whose::Gone, [&] { return gone->setPitch(-1), std::string(); }, "", AL_INVALID_NAME,
         [&](const N& n) { alSourcef(n.gone, AL_PITCH, -1); }},
        {"gone: setGain(0.5)", Whose::Gone, [&] { return gone->setGain(0.5f), std::string(); }, "", AL_INVALID_NAME,
         [&](const N& n) { alSourcef(n.gone, AL_GAIN, 0.5f); }},
        {"gone: setLooping(true)", Whose::Gone, [&] { return gone->setLooping(true), std::string(); }, "",
         AL_INVALID_NAME, [&](const N& n) { alSourcei(n.gone, AL_LOOPING, AL_TRUE); }},
        {"gone: pitch()", Whose::Gone, [&] { return number(gone->pitch()); }, "0", AL_INVALID_NAME,
         [&](const N& n) {
             ALfloat v = 0;
             alGetSourcef(n.gone, AL_PITCH, &v);
         }},
        {"gone: gain()", Whose::Gone, [&] { return number(gone->gain()); }, "0", AL_INVALID_NAME,
         [&](const N& n) {
             ALfloat v = 0;
             alGetSourcef(n.gone, AL_GAIN, &v);
         }},
        {"gone: isPlaying()", Whose::Gone, [&] { return yes(gone->isPlaying()); }, "NO", AL_INVALID_NAME,
         [&](const N& n) {
             ALint v = 0;
             alGetSourcei(n.gone, AL_SOURCE_STATE, &v);
         }},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        // Each row starts from the same sources, and from an error other
        // than the one it expects, so that it shows its call set it.
        engine->setMasterGain(1);
        // Group 0 has a single source, so this play leaves known settings on the very source that
        // the playing rows use next.
        engine->playSound(0, 0, 1.5f, -0.25f, 0.8f, false);
        held->setGain(0.8f);
        held->setPitch(1.5f);
        held->setPan(-0.25f);
        if (row.setUp) row.setUp();
        std::function<int()> error;
        switch (row.whose) {
            case Whose::Engine:
                // Plants an error that differs from the expected one. A load in an unknown format
                // leaves AL_INVALID_ENUM; rows that expect exactly this get a good load instead,
                // which leaves AL_NO_ERROR. Id 63 is the last entry of the starting table and no
                // row uses it, so the planted load disturbs nothing.
                load(63, row.error == AL_INVALID_ENUM ? AL_FORMAT_MONO16 : 0x1234, 16, kRate);
                error = [&] { return engine->lastErrorCode(); };
                break;
            case Whose::Held:
                // The same for a handle: a refused pitch leaves AL_INVALID_VALUE for rows that
                // expect no error, and a setting that is accepted leaves AL_NO_ERROR for the
                // others. The refused pitch does not alter the 1.5 set above.
                if (row.error == AL_NO_ERROR)
                    held->setPitch(-1);
                else
                    held->setLooping(false);
                error = [&] { return held->lastError(); };
                break;
            case Whose::Gone: error = [&] { return gone->lastError(); }; break;
        }
        // Read before the call, because a row without an expected error is compared with this
        // value afterwards.
        const std::optional<ALenum> before = error();
        EXPECT_EQ(row.act(), row.result);
        EXPECT_EQ(errorName(error()), errorName(row.error ? row.error : before));
        if (row.same) {
            // Compares the table with the library, not the engine with it. Together with the check
            // above, engine, table and library have to agree, and a library that answers
            // differently shows up here.
            EXPECT_EQ(errorName(library.answer(row.same)), errorName(row.error)) << "the library's own";
        }
    }
}

TEST(SoundEngineTeardown, LeavesTheOutputWorking) {
    audio_test::LoopbackOutput out;
    ASSERT_TRUE(out.ok());
    const auto tone = audio_test::sine(0.05);
    {
        auto engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        ASSERT_TRUE(engine->functioning());
        engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate);
        // Looped, so the silence after the block comes from the engine's end and not from the end
        // of the tone.
        engine->playSound(0, 0, 1, 0, 1, true);
        ASSERT_GT(energyOf(out.render(0.05)).total(), 1.0);
    }
    EXPECT_EQ(energyOf(out.render(0.05)).total(), 0.0) << "the engine's sounds went with it";
    // A second engine on the same output must find it usable: the first may take its sounds away,
    // but not the output.
    auto next = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
    ASSERT_TRUE(next->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), kRate));
    EXPECT_NE(next->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    EXPECT_GT(energyOf(out.render(0.05)).total(), 1.0) << "the output still plays";

    // Without an output the engine object still exists but does not function. Plays are refused
    // and handles are null. The two setters at the end have no result to check; the test asks of
    // them that they return.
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
    // The rate is a static setting shared by the whole process, and this expects the value it
    // starts with. That is why the test puts 44100 back at the end, for whatever runs after it.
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
    // The tone has to keep its 0.1 s, within 3 percent, although the rate set before is 22050.
    // Sound played at half or double speed because of that setting would miss the length by a
    // factor of two.
    EXPECT_NEAR(double(soundingFrames(out.render(0.3))), 0.1 * kRate, 0.1 * kRate * 0.03);
    AESoundEngine::setMixerSampleRate(44100.0f);
}

}  // namespace

}  // namespace ae_sound_engine_test_cpp
