// The eleven presets: their templates, their emission rates for any count,
// the explosion's short burst, and each drawn at a fixed time with the
// bundle's "fire.png".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ParticleTestSupport.h"
#include "golden/Golden.h"
#include "knot2d/KNParticleExamples.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Log.h"

namespace kn_particle_examples_test_cpp {

using platform::Point;

namespace {

// The explosion test steps by this itself; its step counts and limits on remaining life are worked
// out from it.
constexpr double kStep = 1.0 / 60;

class KNParticleExamplesTest : public knparticle_test::ParticleTest {
protected:
    // The presets place themselves by the window, so the positions in the table below, such as the
    // centre (80, 60), hold only for this size.
    platform::Size viewSize() const override { return {160, 120}; }
};

// One row of the table: how to make the preset, and the values its template must give. Both tests
// that go through the presets take their systems from here, so a new preset needs only a new row.
struct Preset {
    const char* name;
    // Each preset is a class of its own; returning the common quad system lets all of them share
    // one table and one loop.
    std::function<KNParticleSystemQuad*()> make;
    std::function<KNParticleSystemQuad*(std::uint64_t)> makeWithCount;
    std::uint64_t count;
    float duration, life, angle, startSize, speed;
    Point position, posVar, gravity;
    bool additive;
    // The rate of a system of n particles.
    std::function<float(float n)> rate;
};

// T supplies the two factories and the rest is passed through. The braces fill Preset by position,
// so a field added to or moved in the struct must be added or moved here as well.
template <class T>
Preset preset(const char* name, std::uint64_t count, float duration, float life, float angle, float startSize,
              float speed, Point position, Point posVar, Point gravity, bool additive,
              std::function<float(float)> rate) {
    return {name,
            [] { return static_cast<KNParticleSystemQuad*>(T::node()); },
            [](std::uint64_t n) { return static_cast<KNParticleSystemQuad*>(T::particleWithTotalParticles(n)); },
            count,
            duration,
            life,
            angle,
            startSize,
            speed,
            position,
            posVar,
            gravity,
            additive,
            rate};
}

// The window is 160 x 120 points.
std::vector<Preset> presets() {
    // A rate of n / life replaces particles as fast as they die and keeps about n alive: the
    // fire's 250 over 3 seconds are about 83 a second, and 10 particles give 3.3.
    auto perLife = [](float life) { return [life](float n) { return n / life; }; };
    // Takes the count only to fit the same signature, and ignores it.
    auto fixed = [](float rate) { return [rate](float) { return rate; }; };
    // The explosion divides by its duration of 0.1, not its life of 5, so that all its particles
    // are out when the burst ends. Snow and rain start at or above the top edge, at 120, and a
    // spread of 80 either side of x = 80 covers the full width; smoke rises from the bottom edge.
    return {
        preset<KNParticleFireworks>("fireworks", 1500, -1, 3.5f, 90, 8, 180, {80, 60}, {0, 0}, {0, -90}, false,
                                    perLife(3.5f)),
        preset<KNParticleFire>("fire", 250, -1, 3, 90, 54, 60, {80, 60}, {40, 20}, {0, 0}, true, perLife(3)),
        preset<KNParticleSun>("sun", 350, -1, 1, 90, 30, 20, {80, 60}, {0, 0}, {0, 0}, true, perLife(1)),
        preset<KNParticleGalaxy>("galaxy", 200, -1, 4, 90, 37, 60, {80, 60}, {0, 0}, {0, 0}, true, perLife(4)),
        preset<KNParticleFlower>("flower", 250, -1, 4, 90, 30, 80, {80, 60}, {0, 0}, {0, 0}, true, perLife(4)),
        preset<KNParticleMeteor>("meteor", 150, -1, 2, 90, 60, 15, {80, 60}, {0, 0}, {-200, 200}, true, perLife(2)),
        preset<KNParticleSpiral>("spiral", 500, -1, 12, 90, 20, 150, {80, 60}, {0, 0}, {0, 0}, false, perLife(12)),
        preset<KNParticleExplosion>("explosion", 700, 0.1f, 5, 90, 15, 70, {80, 60}, {0, 0}, {0, 0}, false,
                                    perLife(0.1f)),
        preset<KNParticleSmoke>("smoke", 200, -1, 4, 90, 60, 25, {80, 0}, {20, 0}, {0, 0}, false, perLife(4)),
        preset<KNParticleSnow>("snow", 700, -1, 45, -90, 10, 5, {80, 130}, {80, 0}, {0, -1}, false, fixed(10)),
        preset<KNParticleRain>("rain", 1000, -1, 4.5f, -90, 4, 130, {80, 120}, {80, 0}, {10, -10}, false, fixed(20)),
    };
}

TEST_F(KNParticleExamplesTest, EachPresetFillsItsTemplate) {
    knparticle_test::ContentBundle bundle;
    for (const Preset& p : presets()) {
        // Names the preset in each failure message; the checks in the loop are the same for all of
        // them.
        SCOPED_TRACE(p.name);
        // Made anew for each preset and before the system, so the message about the missing
        // picture must come from this preset and not an earlier one.
        platform::LogCapture log;
        KNParticleSystemQuad* s = p.make();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->totalParticles(), p.count);
        EXPECT_EQ(s->duration(), p.duration);
        EXPECT_EQ(s->emitterMode(), kKNParticleModeGravity);
        EXPECT_EQ(s->life(), p.life);
        EXPECT_EQ(s->angle(), p.angle);
        EXPECT_EQ(s->startSize(), p.startSize);
        EXPECT_EQ(s->endSize(), kKNParticleStartSizeEqualToEndSize);
        EXPECT_EQ(s->speed(), p.speed);
        EXPECT_EQ(s->position(), p.position);
        EXPECT_EQ(s->posVar(), p.posVar);
        EXPECT_EQ(s->gravity(), p.gravity);
        // The rate is the result of a division, so it is compared with a tolerance; the values
        // above are plain constants and must match exactly.
        EXPECT_FLOAT_EQ(s->emissionRate(), p.rate(static_cast<float>(p.count)));
        EXPECT_EQ(s->blendAdditive(), p.additive);
        if (bundle.available()) {
            // The cache hands out one texture for a name, so comparing pointers shows that the
            // preset went through the cache.
            EXPECT_EQ(s->texture(), KNTextureCache::sharedTextureCache()->addImage("fire.png"));
        } else {
            // A missing picture does not stop the preset from being made: it has no texture, and
            // the log says why.
            EXPECT_EQ(s->texture(), nullptr);
            EXPECT_TRUE(log.contains("fire.png was not found"));
        }

        // The rate follows the count given, except where it is fixed.
        KNParticleSystemQuad* few = p.makeWithCount(10);
        ASSERT_NE(few, nullptr);
        EXPECT_EQ(few->totalParticles(), 10u);
        // With 10 particles the fire drops to 10 / 3 a second, while the rain stays at 20.
        EXPECT_FLOAT_EQ(few->emissionRate(), p.rate(10));
    }
    // A few values of single presets.
    KNParticleGalaxy* galaxy = KNParticleGalaxy::node();
    EXPECT_EQ(galaxy->radialAccel(), -80);
    EXPECT_EQ(galaxy->tangentialAccel(), 80);
    EXPECT_EQ(galaxy->startColor(), (knColor4F{0.12f, 0.25f, 0.76f, 1}));
    KNParticleRain* rain = KNParticleRain::node();
    EXPECT_EQ(rain->endColor(), (knColor4F{0.7f, 0.8f, 1, 0.5f}));
    EXPECT_EQ(rain->tangentialAccelVar(), 1);
}

TEST_F(KNParticleExamplesTest, TheExplosionBurstsForATenthOfASecondThenFades) {
    KNParticleExplosion* explosion = KNParticleExplosion::node();
    // 700 particles over 0.1 seconds.
    EXPECT_FLOAT_EQ(explosion->emissionRate(), 7000);
    int steps = 0;
    // The limit of 60 steps, one second, keeps a system that never stops from hanging the test.
    while (explosion->active() && steps < 60) {
        explosion->update(kStep);
        ++steps;
    }
    // Six steps make up the tenth of a second; the system is found inactive after the seventh.
    EXPECT_EQ(steps, 7);
    // At 7000 a second each step brings about 116.7 particles, so six steps give the full 700.
    // None has died yet.
    EXPECT_EQ(explosion->particleCount(), 700u);
    for (std::uint64_t i = 0; i < explosion->particleCount(); ++i) {
        const sKNParticle& p = explosion->particles()[i];
        // Lives spread around the preset's 5 seconds, up to 7. The lower limit is a little under 3
        // because up to seven steps, about 0.12 seconds, have already been taken off.
        EXPECT_GT(p.timeToLive, 2.8);
        EXPECT_LE(p.timeToLive, 7);
        // Fades to nothing at the end of its life.
        EXPECT_NEAR(p.color.a + p.deltaColor.a * p.timeToLive, 0, 1e-3);
    }
    // Eight seconds, longer than the longest life of 7, so every particle has died by the end.
    run(explosion, 60 * 8);
    EXPECT_EQ(explosion->particleCount(), 0u);
    EXPECT_FALSE(explosion->active());
}

// Snow falls 5 points a second from above the window: it shows after a while.
double secondsToShow(const Preset& p) { return std::string(p.name) == "snow" ? 4 : 1; }

TEST_F(KNParticleExamplesTest, EachPresetAtAFixedTime) {
    knparticle_test::ContentBundle bundle;
    // Without the picture the presets have no texture and could not match their golden frames, so
    // the test is skipped, not failed.
    if (!bundle.available()) GTEST_SKIP() << "this build has no content bundle (fire.png)";
    render();  // the scene runs from here on
    for (const Preset& p : presets()) {
        SCOPED_TRACE(p.name);
        // Seeded again for every preset, so each picture depends on its own particles only, not on
        // how many random numbers the presets before it used.
        srandom(7);
        // Takes out the preset before, which would otherwise show in this picture too.
        scene->removeAllChildrenWithCleanup(true);
        KNParticleSystemQuad* system = p.make();
        scene->addChild(system);
        // One step short of the full time, because the render below advances the last one: 59
        // steps for most presets, 239 for the snow's four seconds.
        run(system, static_cast<int>(secondsToShow(p) * 60) - 1);
        const platform::Picture& frame = render();
        ASSERT_FALSE(frame.empty());
        EXPECT_TRUE(knot_test::matchesGolden(frame, std::string("particles_preset_") + p.name));
    }
}

}  // namespace

}  // namespace kn_particle_examples_test_cpp
