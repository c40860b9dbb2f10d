/*
 * Pins the interpolation curves to worked numbers, then judges by those same curves the modifiers
 * that drive a source's gain, pan and pitch and an engine's master gain. Expected values in the
 * modifier test come from the interpolator itself, so a wrong formula shows in the first test and
 * a value carried wrongly to its target shows in the second. The last test covers the end of a
 * change: the stop flag, the hold on the target, moved end points and a target of another kind.
 */
#include "audioengine/AEPropertyModifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LoopbackOutput.h"
#include "audioengine/AESoundEngine.h"
#include "audioengine/AESoundSource.h"

namespace ae_property_modifier_test_cpp {

namespace {

float curve(int type, float from, float to, float t) {
    auto i = platform::make<AEFloatInterpolator>([&](AEFloatInterpolator& x) { return x.init(type, from, to); });
    return i->interpolate(t);
}

TEST(FloatInterpolator, CurvesAtKnownFractions) {
    struct Case {
        int type;
        float from, to, t, expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Smoothstep at 0.25 is 0.25 * 0.25 * (3 - 0.5) = 0.15625. The rising exponential at 0.5 is
    // 2^-5 - 0.001 = 0.03025, the falling one 2^-5 = 0.03125. At 0 the rising formula would give
    // about -0.00002, outside the tolerance, so the start value itself has to come back. Type 7 is
    // no known curve: it stays at the start until the fraction reaches 1. Fractions past 1 and NaN
    // give the end value.
    const Case cases[] = {
        {kAEInterpolationLinear, 0, 1, 0.25f, 0.25f},
        {kAEInterpolationLinear, 2, -2, 0.75f, -1.0f},
        {kAEInterpolationSmoothstep, 0, 1, 0.5f, 0.5f},
        {kAEInterpolationSmoothstep, 0, 1, 0.25f, 0.15625f},
        {kAEInterpolationSmoothstep, 1, 0, 0.25f, 0.84375f},
        {kAEInterpolationExponential, 0, 1, 0.0f, 0.0f},
        {kAEInterpolationExponential, 0, 1, 0.5f, 0.03025f},
        {kAEInterpolationExponential, 0, 1, 0.999f, 0.992093f},
        {kAEInterpolationExponential, 1, 0, 0.0f, 1.0f},
        {kAEInterpolationExponential, 1, 0, 0.5f, 0.03125f},
        {7, 0, 1, 0.5f, 0.0f},
        {7, 0, 1, 1.0f, 1.0f},
        {kAEInterpolationLinear, 0, 0.6f, 1.0f, 0.6f},
        {kAEInterpolationExponential, 0, 0.6f, 3.0f, 0.6f},
        {kAEInterpolationSmoothstep, 0, 0.6f, nan, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.from << "->" << c.to << " at " << c.t);
        EXPECT_NEAR(curve(c.type, c.from, c.to, c.t), c.expected, 1e-5);
    }
}

class PropertyModifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(out.ok());
        engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        const auto tone = audio_test::sine(0.1);
        ASSERT_TRUE(
            engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), audio_test::kRate));
        source = engine->soundSourceForSound(0, 0);
        ASSERT_NE(source, nullptr);
    }

    // Members are destroyed from the last to the first: the source reference goes, then the pool
    // drains, then the engine goes, and the output it plays on goes last. Reordering them would
    // change which of these outlives the others.
    audio_test::LoopbackOutput out;
    platform::Ref<AESoundEngine> engine;
    platform::AutoreleasePool pool;
    platform::Ref<AESoundSource> source;
};

template <class M>
platform::Ref<M> modifier(platform::Object* target, int type, float from, float to) {
    return platform::make<M>([&](M& m) { return m.init(target, type, from, to); });
}

// Every modifier drives its property along every curve: what the target
// reports at each fraction is the curve's value there.
TEST_F(PropertyModifierTest, EachModifierFollowsEachCurve) {
    // The lambdas capture nothing, so they convert to plain function pointers and the table can
    // hold modifiers of different classes behind one signature.
    struct Kind {
        const char* name;
        platform::Ref<AEPropertyModifier> (*make)(platform::Object*, int, float, float);
        float from, to;
    };
    const Kind kinds[] = {
        {"fader",
         [](platform::Object* t, int y, float a, float b) -> platform::Ref<AEPropertyModifier> {
             return modifier<AESoundSourceFader>(t, y, a, b);
         },
         1.0f, 0.0f},
        {"fader up",
         [](platform::Object* t, int y, float a, float b) -> platform::Ref<AEPropertyModifier> {
             return modifier<AESoundSourceFader>(t, y, a, b);
         },
         0.0f, 1.0f},
        {"panner",
         [](platform::Object* t, int y, float a, float b) -> platform::Ref<AEPropertyModifier> {
             return modifier<AESoundSourcePanner>(t, y, a, b);
         },
         -1.0f, 1.0f},
        {"pitch",
         [](platform::Object* t, int y, float a, float b) -> platform::Ref<AEPropertyModifier> {
             return modifier<AESoundSourcePitchBender>(t, y, a, b);
         },
         0.5f, 2.0f},
    };
    const float fractions[] = {0.0f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f};
    for (const Kind& k : kinds) {
        for (int type : {kAEInterpolationLinear, kAEInterpolationSmoothstep, kAEInterpolationExponential}) {
            // One modifier serves the whole run of fractions, so each call has to work from the
            // fraction alone and not from what an earlier call left.
            auto m = k.make(source.get(), type, k.from, k.to);
            for (float t : fractions) {
                SCOPED_TRACE(testing::Message() << k.name << " type " << type << " t " << t);
                m->modify(t);
                EXPECT_NEAR(m->_getTargetProperty(), curve(type, k.from, k.to, t), 1e-5);
            }
        }
    }
    // The engine's master gain the same way.
    auto master = modifier<AESoundEngineFader>(engine.get(), kAEInterpolationSmoothstep, 1.0f, 0.0f);
    // Smoothstep has covered 0.15625 of the way at 0.25, so the gain is 1 - 0.15625 = 0.84375.
    master->modify(0.25f);
    EXPECT_NEAR(engine->masterGain(), 0.84375f, 1e-5);
    master->modify(1.0f);
    EXPECT_EQ(engine->masterGain(), 0.0f);
}

TEST_F(PropertyModifierTest, StopTheTargetOnlyWhenAskedAndHoldIt) {
    const auto before = source->retainCount();
    auto fade = modifier<AESoundSourceFader>(source.get(), kAEInterpolationLinear, 1.0f, 0.0f);
    EXPECT_EQ(source->retainCount(), before + 1);
    EXPECT_FALSE(fade->stopTargetWhenComplete());

    // A looping source does not end by itself, so when it is no longer playing something stopped
    // it.
    source->setLooping(true);
    ASSERT_TRUE(source->play());
    fade->modify(1.0f);
    EXPECT_EQ(source->gain(), 0.0f);
    EXPECT_TRUE(source->isPlaying()) << "the flag is clear: it plays on, silent";

    fade->setStopTargetWhenComplete(true);
    // With the flag set, halfway through is still not the end: the stop waits for fraction 1.
    fade->modify(0.5f);
    EXPECT_TRUE(source->isPlaying());
    fade->modify(1.0f);
    EXPECT_FALSE(source->isPlaying());

    for (auto m : {platform::Ref<AEPropertyModifier>(modifier<AESoundSourcePanner>(source.get(), 0, 0, 1)),
                   platform::Ref<AEPropertyModifier>(modifier<AESoundSourcePitchBender>(source.get(), 0, 1, 2))}) {
        // The modifier before this one stopped the source, so each starts it anew.
        ASSERT_TRUE(source->play());
        m->setStopTargetWhenComplete(true);
        m->modify(1.0f);
        EXPECT_FALSE(source->isPlaying());
    }

    // The fade ends at 0.5 and not at 0, so the silence measured below comes from the stop and not
    // from the gain.
    auto master = modifier<AESoundEngineFader>(engine.get(), kAEInterpolationLinear, 1.0f, 0.5f);
    master->setStopTargetWhenComplete(true);
    const ALuint playing = engine->playSound(0, 0, 1, 0, 1, true);
    master->modify(1.0f);
    EXPECT_FALSE(out->isPlaying(playing));
    EXPECT_EQ(audio_test::soundingFrames(out.render(0.1)), 0u) << "the engine's sounds stopped";
    EXPECT_FLOAT_EQ(engine->masterGain(), 0.5f);

    // Changing the end value moves where the change ends.
    fade->setStopTargetWhenComplete(false);
    fade->setEndValue(0.2f);
    EXPECT_FLOAT_EQ(fade->endValue(), 0.2f);
    fade->modify(1.0f);
    EXPECT_FLOAT_EQ(source->gain(), 0.2f);
    fade->setStartValue(0.6f);
    // Linear from 0.6 to 0.2, halfway: 0.6 - 0.4 * 0.5 = 0.4.
    fade->modify(0.5f);
    EXPECT_FLOAT_EQ(source->gain(), 0.4f);
    fade->setInterpolationType(kAEInterpolationSmoothstep);
    EXPECT_EQ(fade->interpolationType(), kAEInterpolationSmoothstep);

    // The panner and the pitch bender died with their loop, so this was the last modifier holding
    // the source and the count must be back where it began.
    fade = nullptr;
    EXPECT_EQ(source->retainCount(), before) << "the target is let go with the modifier";

    // A target of another kind is left alone.
    auto stray = modifier<AESoundSourceFader>(engine.get(), kAEInterpolationLinear, 0, 1);
    stray->setStopTargetWhenComplete(true);
    // Fraction 1 with the stop flag set takes both paths, setting the property and stopping, with
    // an engine where a source is expected.
    stray->modify(1.0f);
    EXPECT_EQ(stray->_getTargetProperty(), 0.0f);
}

}  // namespace

}  // namespace ae_property_modifier_test_cpp
