// The emitter: the content bundle's particle files (textures by file and
// embedded), emission against the rate, ageing and death in both modes, the
// end of emission and auto-removal, position types, and particle lists that
// are refused with a log line.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "ParticleTestSupport.h"
#include "knot2d/KNParticleSystem.h"
#include "knot2d/KNParticleSystemQuad.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "platform/ui/Image.h"
#include "support/TestSupport.h"

namespace kn_particle_system_test_cpp {

using knparticle_test::ParticleTest;
using platform::Point;
using platform::Value;

namespace {

// A rate of 60 makes one particle due in each step and a rate of 30 one in every second step,
// which the counts below build on.
constexpr double kStep = 1.0 / 60;

// Measured from the origin, so for a radius particle whose circle is centred there it gives the
// radius.
double length(const Point& p) { return std::hypot(p.x, p.y); }

// Steps until the first particle is born (a few steps at most); the steps taken.
int untilBorn(KNParticleSystem* system) {
    int steps = 0;
    // The limit of ten steps ends the loop for a system that emits nothing. The caller then gets
    // 10 with no particle alive, so it has to check particleCount itself.
    while (system->particleCount() == 0 && steps < 10) {
        system->update(kStep);
        ++steps;
    }
    return steps;
}

// A picture file's bytes: 8 x 8 opaque orange.
std::string orangePNG(const knot_test::TempDir& dir) {
    std::vector<std::uint8_t> rgba(8 * 8 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 255;
        rgba[i + 1] = 128;
        rgba[i + 2] = 0;
        rgba[i + 3] = 255;
    }
    // The encoder writes to a path, so the bytes go through a file. Its name differs from the
    // texture names the lists below use, so looking those up does not find it.
    const std::string path = dir.file("orange-source.png");
    EXPECT_TRUE(platform::png::writeRGBA(path, 8, 8, rgba.data()));
    auto data = platform::readFile(path);
    // An unreadable file gives an empty string, which the tests using it assert against before
    // going on.
    return data ? platform::stringFromData(*data) : std::string();
}

// A 4 x 2 RGBA TIFF with unassociated alpha, compressed with LZW; pixel i
// is (30 i, 255 - 30 i, 100, 60 + 20 i).
std::string rgbaTIFF(const knot_test::TempDir& dir) {
    const std::string path = dir.file("picture.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Declares the fourth sample as alpha that is not multiplied into the colours. The decoding
    // test depends on it, since it expects the colours back undimmed.
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    // Both rows share one strip, so the picture is compressed as a single block.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
    for (std::uint32_t row = 0; row < 2; ++row) {
        std::uint8_t line[16];
        for (int x = 0; x < 4; ++x) {
            // Pixels are numbered across the rows: x = 2 in row 1 is pixel 6, which is (180, 75,
            // 100, 180). The largest number, 7, gives 210, 45 and 200, so the values fit in a
            // byte.
            const int i = static_cast<int>(row) * 4 + x;
            line[x * 4] = static_cast<std::uint8_t>(30 * i);
            line[x * 4 + 1] = static_cast<std::uint8_t>(255 - 30 * i);
            line[x * 4 + 2] = 100;
            line[x * 4 + 3] = static_cast<std::uint8_t>(60 + 20 * i);
        }
        EXPECT_EQ(TIFFWriteScanline(tiff, line, row, 0), 1);
    }
    // Closing completes the file on disk, so it has to come before the bytes are read back.
    TIFFClose(tiff);
    auto data = platform::readFile(path);
    return data ? platform::stringFromData(*data) : std::string();
}

// --- The content bundle's files -------------------------------------------------------

using KNParticleBundleTest = ParticleTest;

// Takes each particle file through a whole life: loading, first birth, one step of ageing, the end
// of emission, the last death and removal from the scene. The step count runs on from the first
// update, because the duration is compared with it later.
TEST_F(KNParticleBundleTest, EveryParticleFileEmitsAgesAndDiesThenLeavesItsParent) {
    knparticle_test::ContentBundle bundle;
    if (!bundle.available()) GTEST_SKIP() << "this build has no content bundle";
    KNFileUtils* files = KNFileUtils::sharedFileUtils();
    auto systemsPath = files->fullPathForFilename("ParticleSystem.plist");
    ASSERT_TRUE(systemsPath);
    auto systems = platform::propertyListFromFile(*systemsPath);
    ASSERT_TRUE(systems);
    // Several entries may name the same particle file. The set keeps each name once, so no file is
    // run twice.
    std::set<std::string> names;
    for (const auto& [owner, entry] : systems->dictionaryValue()) {
        for (const Value& file : entry["ParticleType"].arrayValue()) names.insert(file.stringValue());
    }
    // Without this an index read as empty would leave the loop with nothing to check and the test
    // would pass.
    ASSERT_GE(names.size(), 5u);

    std::set<std::int64_t> modes;
    bool embedded = false, byFile = false;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The list is also read raw, so that the system's mode, capacity and texture are compared
        // with the file's own values and not with what the loader made of them.
        auto list = platform::propertyListFromFile(*files->fullPathForFilename(name));
        ASSERT_TRUE(list);
        KNParticleSystemQuad* system = KNParticleSystemQuad::particleWithFile(name);
        ASSERT_NE(system, nullptr);
        ASSERT_NE(system->texture(), nullptr);
        const std::string textureName = (*list)["textureFileName"].stringValue();
        if (files->fullPathForFilename(textureName)) {
            byFile = true;
        } else {
            // Embedded pictures are cached under the file's name.
            embedded = true;
            EXPECT_EQ(KNTextureCache::sharedTextureCache()->textureForKey(textureName), system->texture());
        }
        const std::int64_t mode = (*list)["emitterType"].integerValue();
        // Collected over all files, to show at the end that both branches of the motion check were
        // taken.
        modes.insert(mode);
        EXPECT_EQ(system->emitterMode(), mode);
        EXPECT_EQ(system->totalParticles(), static_cast<std::uint64_t>((*list)["maxParticles"].integerValue()));

        scene->addChild(system);
        // Has to be set before the particles run out, since the last checks expect the system to
        // leave the scene by itself.
        system->setAutoRemoveOnFinish(true);

        // Emits: particles are born at the source with the list's life.
        int steps = untilBorn(system);
        ASSERT_GT(system->particleCount(), 0u);
        const float life = system->life(), lifeVar = system->lifeVar();
        // A copy, not a reference: the next update changes the record in place, and both states
        // are compared.
        const sKNParticle first = system->particles()[0];
        EXPECT_LE(first.timeToLive, life + lifeVar + 1e-4);

        // Ages and moves as its mode says.
        system->update(kStep);
        ++steps;
        const sKNParticle aged = system->particles()[0];
        // One step takes exactly its own length off the remaining life. This also shows that slot
        // 0 still holds the same particle.
        EXPECT_NEAR(aged.timeToLive, first.timeToLive - kStep, 1e-6);
        if (mode == kKNParticleModeGravity) {
            // Gravity changes the velocity by itself times the step, so -60 would give -1 after
            // 1/60 s. The narrow tolerance leaves almost no room for other accelerations in the
            // file.
            EXPECT_NEAR(aged.modeA.direction.y - first.modeA.direction.y, system->gravity().y * kStep, 1e-3);
            EXPECT_GT(length(aged.position - first.position), 0);
        } else {
            // On its circle, which shrinks towards the end radius.
            EXPECT_NEAR(length(aged.position), aged.modeB.radius, 1e-3);
            EXPECT_LT(aged.modeB.radius, first.modeB.radius);
            EXPECT_NE(aged.modeB.angle, first.modeB.angle);
        }

        // Stops emitting after its duration.
        const float duration = system->duration();
        // A list that emits without end would only run into the step limit below, so a positive
        // duration is required first.
        ASSERT_GT(duration, 0);
        // The limit of 600 steps is 10 s of emission. It also keeps a system that fails to stop
        // from holding the test for good.
        while (system->active() && steps < 600) {
            system->update(kStep);
            ++steps;
        }
        EXPECT_FALSE(system->active());
        // Two steps of leeway cover the step in which the summed time passes the duration.
        EXPECT_NEAR(steps * kStep, duration, 2 * kStep);
        // Births have ended, so from here on the count may only fall.
        const std::uint64_t born = system->particleCount();

        // Every particle dies within its life, and the system leaves its parent.
        const int lifeSteps = static_cast<int>(std::ceil((life + lifeVar) / kStep)) + 2;
        // Leaving the parent ends the loop early. The number of steps is the longest possible life
        // rounded up, plus two: a life of 1 s with a variance of 0.25 s allows 75 + 2 = 77.
        for (int i = 0; i < lifeSteps && system->parent(); ++i) {
            EXPECT_LE(system->particleCount(), born);
            system->update(kStep);
        }
        EXPECT_EQ(system->particleCount(), 0u);
        EXPECT_EQ(system->parent(), nullptr);
        // The child list may be null, so it is tested before it is searched.
        EXPECT_FALSE(scene->children() && scene->children()->containsObject(system));
    }
    // Both modes, an embedded picture and a picture file must each have occurred, or part of the
    // loop above checked nothing.
    EXPECT_EQ(modes, (std::set<std::int64_t>{kKNParticleModeGravity, kKNParticleModeRadius}));
    EXPECT_TRUE(embedded);
    EXPECT_TRUE(byFile);
}

// --- Emission -------------------------------------------------------------------------------------

using KNParticleSystemTest = ParticleTest;

// A system of the base class, long-lived particles, the given rate.
KNParticleSystem* emitter(std::uint64_t capacity, float rate, float life = 100, float lifeVar = 0) {
    // The base class keeps records but no quads, so tests built on this helper look at particles
    // and counts alone.
    KNParticleSystem* system = KNParticleSystem::particleWithTotalParticles(capacity);
    system->setDuration(kKNParticleDurationInfinity);
    system->setEmissionRate(rate);
    system->setLife(life);
    system->setLifeVar(lifeVar);
    system->setSpeed(10);
    // Speeds run from 5 to 15, and the angle variance of 180 either way covers the full circle, so
    // particles leave in all directions.
    system->setSpeedVar(5);
    system->setAngleVar(180);
    return system;
}

TEST_F(KNParticleSystemTest, ASeededRunsCountFollowsTheEmissionRate) {
    struct Case {
        float rate;
        std::uint64_t capacity;
    };
    // The rates cover less than one birth a step (10), exactly one (60), a fraction (97.5) and
    // several (420). The last pair fills up: 7000 / 60 = 116.7 births a step reach 700 within six
    // steps, and the count then has to stay there.
    for (Case c : {Case{10, 1000}, Case{60, 1000}, Case{97.5f, 1000}, Case{420, 10000}, Case{7000, 700}}) {
        SCOPED_TRACE(c.rate);
        // Lives of at least 995 s outlast the 10 s run, so no death disturbs the count.
        KNParticleSystem* system = emitter(c.capacity, c.rate, 1000, 5);
        for (int step = 1; step <= 600; ++step) {
            system->update(kStep);
            // The first three steps are checked one by one, where a wrong start of the birth clock
            // would show. After that every thirtieth is enough.
            if (step % 30 != 0 && step > 3) continue;
            // For 97.5 a second at step 30, 0.5 s x 97.5 = 48.75 gives 48 whole births. The
            // tolerance of one allows for rounding that moves a birth to a neighbouring step.
            const double expected = std::min<double>(c.capacity, std::floor(step * kStep * c.rate));
            EXPECT_NEAR(static_cast<double>(system->particleCount()), expected, 1.0) << "step " << step;
        }
    }
}

TEST_F(KNParticleSystemTest, WithDeathsTheCountSettlesAtRateTimesLife) {
    KNParticleSystem* system = emitter(1000, 120, 0.5f);
    // Five seconds are ten lifetimes, so births and deaths have long balanced at 120 x 0.5 = 60.
    run(system, 300);
    EXPECT_NEAR(static_cast<double>(system->particleCount()), 60.0, 1.0);
    // The records within the count must all be alive: a dead one left among them would have no
    // time remaining.
    for (std::uint64_t i = 0; i < system->particleCount(); ++i) {
        EXPECT_GT(system->particles()[i].timeToLive, 0);
        EXPECT_LE(system->particles()[i].timeToLive, 0.5);
    }
}

TEST_F(KNParticleSystemTest, OneParticleAStepAtTheFrameRateAndNoBurstAfterBeingFull) {
    KNParticleSystem* system = emitter(3, 60);
    std::uint64_t previous = 0;
    for (int i = 0; i < 30; ++i) {
        system->update(kStep);
        // Compared with the step before, so a burst is caught whichever step it falls in.
        EXPECT_LE(system->particleCount(), previous + 1);
        previous = system->particleCount();
    }
    EXPECT_TRUE(system->isFull());
    // Full for a long time: no time is stored, so freed slots do not refill at once.
    run(system, 600);
    // Ends the lives of the particles but leaves their records in place. It is the next update
    // that takes them out of the count.
    system->resetSystem();
    system->update(kStep);  // all die
    // The system was still full when this update began. The slots it frees are not filled again
    // within the same step.
    EXPECT_EQ(system->particleCount(), 0u);
    system->update(kStep);
    // Had birth time piled up over the 600 full steps, 600 births would now be due and all three
    // slots would fill at once.
    EXPECT_LE(system->particleCount(), 1u);
}

TEST_F(KNParticleSystemTest, DurationEndsEmission) {
    struct Case {
        float duration;
        float rate;
        int steps;
        bool active;
    };
    // The pair at 0.5 s brackets the end without touching it: 29 steps are 0.483 s and 31 are
    // 0.517 s, while the sum of 30 steps could round to either side.
    const Case cases[] = {
        {kKNParticleDurationInfinity, 30, 2000, true},
        {0, 30, 1, false},  // stops after the first step that advanced time
        {0.5f, 30, 29, true},
        {0.5f, 30, 31, false},
        {0, 0, 100, true},  // a system that does not emit never runs out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.duration << " " << c.rate << " " << c.steps);
        KNParticleSystem* system = emitter(100, c.rate);
        system->setDuration(c.duration);
        run(system, c.steps);
        EXPECT_EQ(system->active(), c.active);
        if (!c.active) {
            // The elapsed time is set to the duration on stopping, not left at the sum that
            // overran it, which would be about 0.517 after 31 steps.
            EXPECT_EQ(system->elapsed(), c.duration);
        }
        if (c.rate == 0) {
            // With a rate of 0 the clock does not advance, which is why even a duration of 0 does
            // not end this system.
            EXPECT_EQ(system->elapsed(), 0);
        }
    }
    KNParticleSystem* stopped = emitter(10, 30);
    stopped->setDuration(3);
    // Stopping by hand moves the elapsed time from 0 straight to the duration, as if it had run
    // out.
    stopped->stopSystem();
    EXPECT_EQ(stopped->elapsed(), 3);
    EXPECT_FALSE(stopped->active());
}

TEST_F(KNParticleSystemTest, ResetKillsEveryParticleAtTheNextUpdateAndEmitsAgain) {
    KNParticleSystem* system = emitter(50, 60);
    system->setDuration(0.2f);
    // The duration of 0.2 s ends after about 12 steps. The rest of the 20 show that the particles
    // born stay alive once emission is over.
    run(system, 20);
    ASSERT_FALSE(system->active());
    ASSERT_GT(system->particleCount(), 5u);
    system->resetSystem();
    EXPECT_TRUE(system->active());
    // The elapsed time must start again from 0, or the next update would find the duration already
    // passed and stop the system.
    EXPECT_EQ(system->elapsed(), 0);
    system->update(kStep);
    // With only about 12 of 50 slots used there is room for a birth in this very update, so one
    // new particle is allowed beside none.
    EXPECT_LE(system->particleCount(), 1u);
}

TEST_F(KNParticleSystemTest, EndValuesOfMinusOneKeepTheStartValues) {
    KNParticleSystem* sizes = emitter(20, 60, 1);
    sizes->setStartSize(10);
    sizes->setStartSizeVar(4);
    sizes->setEndSize(kKNParticleStartSizeEqualToEndSize);
    // Stops at the first birth, so the size is read near its start value: 10 with a variance of 4
    // lies between 6 and 14.
    untilBorn(sizes);
    const float size = sizes->particles()[0].size;
    EXPECT_GE(size, 6);
    EXPECT_LE(size, 14);
    run(sizes, 30);
    // Half of the 1 s life has passed and the first particle is still there. A change of 0 per
    // second keeps its size; taking the end value of -1 as a real size would shrink it.
    EXPECT_EQ(sizes->particles()[0].deltaSize, 0);

    KNParticleSystem* radius = emitter(20, 60, 1);
    // The mode has to change before the radius values are set, because those setters assert that
    // it is the radius mode.
    radius->setEmitterMode(kKNParticleModeRadius);
    radius->setStartRadius(30);
    radius->setStartRadiusVar(5);
    radius->setEndRadius(kKNParticleStartRadiusEqualToEndRadius);
    radius->setRotatePerSecond(90);
    run(radius, 10);
    for (std::uint64_t i = 0; i < radius->particleCount(); ++i) {
        const sKNParticle& p = radius->particles()[i];
        EXPECT_EQ(p.modeB.deltaRadius, 0);
        EXPECT_GE(p.modeB.radius, 25);
        EXPECT_LE(p.modeB.radius, 35);
        // Turning at 90 degrees a second moves the particles along their circles, but the distance
        // from the centre has to stay the radius.
        EXPECT_NEAR(length(p.position), p.modeB.radius, 1e-3);
    }
}

TEST_F(KNParticleSystemTest, AParticleAtTheOriginGetsNoRadialOrTangentialAcceleration) {
    KNParticleSystem* system = emitter(1, 60);
    // The helper's speed and variance are cleared, so nothing but the accelerations could move the
    // particle off the origin.
    system->setSpeed(0);
    system->setSpeedVar(0);
    system->setRadialAccel(500);
    system->setTangentialAccel(500);
    run(system, 30);
    ASSERT_EQ(system->particleCount(), 1u);
    // Both accelerations act along or across the direction from the origin, and at the origin
    // there is none. Normalising a zero vector would divide by zero and spoil the position for
    // good.
    EXPECT_EQ(system->particles()[0].position, (Point{0, 0}));

    // Off the origin, radial acceleration pushes outwards.
    system->setPosVar(Point{0, 0});
    system->setSourcePosition(Point{5, 0});
    // The one slot is still taken by the particle at the origin. The reset ends it, so that the
    // next one is born at the new source position.
    system->resetSystem();
    // Two steps are needed: the first removes the old particle and the second has room for the new
    // one.
    run(system, 2);
    ASSERT_EQ(system->particleCount(), 1u);
    run(system, 10);
    EXPECT_GT(system->particles()[0].position.x, 5);
}

TEST_F(KNParticleSystemTest, FreeParticlesStayWhereTheyWereBornGroupedOnesMoveWithTheEmitter) {
    // The scene itself does not move in this test, so relative particles are expected where free
    // ones are.
    for (KNPositionType type : {kKNPositionTypeFree, kKNPositionTypeRelative, kKNPositionTypeGrouped}) {
        SCOPED_TRACE(type);
        KNParticleSystemQuad* system = KNParticleSystemQuad::particleWithTotalParticles(1);
        system->setTexture(knparticle_test::softSpot());
        system->setDuration(kKNParticleDurationInfinity);
        system->setEmissionRate(60);
        system->setLife(100);
        system->setStartSize(2);
        system->setPositionType(type);
        system->setPosition(Point{20, 20});
        scene->addChild(system);
        run(system, 2);
        ASSERT_EQ(system->particleCount(), 1u);
        // Opposite corners average to the centre. The quads are read anew on each call, so the
        // second call sees what the update wrote.
        auto centre = [&] {
            const knV3F_C4B_T2F_Quad& q = system->quads()[0];
            return Point{(q.bl.vertices.x + q.tr.vertices.x) / 2.0, (q.bl.vertices.y + q.tr.vertices.y) / 2.0};
        };
        const Point before = centre();
        system->setPosition(Point{50, 20});
        // Moving the system does not rewrite the quad by itself. The update turns the particle's
        // place into the system's space again.
        system->update(kStep);
        const Point after = centre();
        // Quads are in the system's own space, which moved 30 to the right.
        const double expected = type == kKNPositionTypeGrouped ? before.x : before.x - 30;
        // A free particle born at 20 keeps its place in the scene, so against an origin moved from
        // 20 to 50 it is 30 further left. A grouped one keeps its place in the system's space.
        EXPECT_NEAR(after.x, expected, 1e-4);
        // Taken out again so that each position type is tested with its system alone in the scene.
        scene->removeChild(system, true);
    }
}

TEST_F(KNParticleSystemTest, LoweringTheCapacityBelowTheLiveCountNeverWritesPastTheRecords) {
    KNParticleSystem* system = emitter(10, 600);
    // Ten births are due in each step, so two steps are enough to fill the system.
    run(system, 2);
    ASSERT_EQ(system->particleCount(), 10u);
    system->setTotalParticles(4);
    // Ten particles live against a limit of 4, so being full must mean at least the limit. A
    // comparison for equality would report room here and let a birth write past the ten records.
    EXPECT_TRUE(system->isFull());
    EXPECT_FALSE(system->addParticle());
    run(system, 5);
    // The base class does not restart when the limit falls: the ten long-lived particles stay, and
    // only births are held back.
    EXPECT_EQ(system->particleCount(), 10u);
    // Eleven is more than the ten records allocated. Growing needs new storage, which the base
    // class refuses with an assertion.
    EXPECT_EQ(knot_test::assertionReason([&] { system->setTotalParticles(11); }),
              "Particle: resizing particle array only supported for quads");

    // A quad system starts again: the extra particles die at the next update.
    KNParticleSystemQuad* quads = KNParticleSystemQuad::particleWithTotalParticles(10);
    quads->setTexture(knparticle_test::softSpot());
    quads->setEmissionRate(600);
    quads->setLife(100);
    quads->setDuration(kKNParticleDurationInfinity);
    run(quads, 2);
    ASSERT_EQ(quads->particleCount(), 10u);
    quads->setTotalParticles(4);
    // Refused although a restart is under way: the ten old records still count until the next
    // update.
    EXPECT_FALSE(quads->addParticle());
    quads->update(kStep);
    EXPECT_LE(quads->particleCount(), 4u);
    run(quads, 5);
    // Once the old particles are gone, births fill the system to the new limit and no further.
    EXPECT_EQ(quads->particleCount(), 4u);
}

TEST_F(KNParticleSystemTest, ModeAccessorsBelongToTheirMode) {
    // The helper sets speeds, which only the gravity mode allows, so a new system has to start in
    // that mode.
    KNParticleSystem* system = emitter(1, 1);
    system->setEmitterMode(kKNParticleModeRadius);
    EXPECT_EQ(knot_test::assertionReason([&] { system->setSpeed(1); }), "Particle Mode should be Gravity");
    EXPECT_EQ(knot_test::assertionReason([&] { (void)system->gravity(); }), "Particle Mode should be Gravity");
    // An empty reason means that no assertion was raised: the same kind of call passes in its own
    // mode.
    EXPECT_EQ(knot_test::assertionReason([&] { system->setStartRadius(1); }), "");
    system->setEmitterMode(kKNParticleModeGravity);
    // Reading is checked as well as writing, and in both modes, since each accessor has to test
    // the mode for itself.
    EXPECT_EQ(knot_test::assertionReason([&] { (void)system->endRadius(); }), "Particle Mode should be Radius");
    EXPECT_EQ(knot_test::assertionReason([&] { system->setRotatePerSecondVar(1); }), "Particle Mode should be Radius");
}

TEST_F(KNParticleSystemTest, BlendFollowsTheTextureUnlessChosen) {
    KNParticleSystem* system = emitter(1, 1);
    // This is the choice before there is any texture to follow.
    EXPECT_EQ(system->blendFunc(), kKNBlendFuncPremultiplied);
    system->setTexture(knparticle_test::softSpot());  // straight alpha
    EXPECT_EQ(system->blendFunc(), kKNBlendFuncStraightAlpha);
    // The straight-alpha blend multiplies by alpha while drawing, so the colours must not be
    // multiplied beforehand, or particles would be dimmed twice.
    EXPECT_FALSE(system->doesOpacityModifyRGB());
    system->setBlendAdditive(true);
    EXPECT_TRUE(system->blendAdditive());
    EXPECT_EQ(system->blendFunc(), (knBlendFunc{GL_SRC_ALPHA, GL_ONE}));
    system->setBlendAdditive(false);
    // Turning the additive blend off returns to what the texture calls for, not to the
    // premultiplied default the system started with.
    EXPECT_EQ(system->blendFunc(), kKNBlendFuncStraightAlpha);
}

// --- Particle lists -----------------------------------------------------------------------------------

class KNParticleListTest : public ParticleTest {
protected:
    void SetUp() override {
        // The base fixture is set up first. The lists in these tests then find a 4 x 4 opaque
        // white picture in their own directory.
        ParticleTest::SetUp();
        std::vector<std::uint8_t> rgba(4 * 4 * 4, 255);
        ASSERT_TRUE(platform::png::writeRGBA(dir.file("spot.png"), 4, 4, rgba.data()));
    }

    // The list written beside spot.png and read back as a quad system.
    KNParticleSystemQuad* load(const Value& list, const std::string& name = "burst.plist") {
        // The list goes through a real file, so parsing and the search for the picture beside it
        // are tested along with the values. A second call with the same name replaces the first
        // list.
        knparticle_test::writeList(list, dir.file(name));
        return KNParticleSystemQuad::particleWithFile(dir.file(name));
    }

    // The test framework makes a new fixture object for each test, so each test starts with a
    // directory of its own.
    knot_test::TempDir dir;
};

TEST_F(KNParticleListTest, AListWithEveryKeyMakesTheSystemItDescribes) {
    KNParticleSystemQuad* system = load(knparticle_test::gravityList());
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->totalParticles(), 40u);
    EXPECT_EQ(system->position(), (Point{32, 10}));
    EXPECT_EQ(system->posVar(), (Point{4, 0}));
    EXPECT_EQ(system->gravity(), (Point{0, -40}));
    EXPECT_EQ(system->speed(), 60);
    EXPECT_EQ(system->life(), 1);
    // The rate agrees with 40 particles over a life of 1 s, which just keeps the system full.
    EXPECT_FLOAT_EQ(system->emissionRate(), 40);
    EXPECT_EQ(system->duration(), -1);
    EXPECT_EQ(system->startColor(), (knColor4F{1, 0.5f, 0.2f, 1}));
    EXPECT_EQ(system->endSize(), 4);
    ASSERT_NE(system->texture(), nullptr);
    // A file's (770, 771) stays as read.
    EXPECT_EQ(system->blendFunc(), kKNBlendFuncStraightAlpha);

    // Written under its own name, so it does not replace the gravity list.
    KNParticleSystemQuad* radius = load(knparticle_test::radiusList(), "ring.plist");
    ASSERT_NE(radius, nullptr);
    EXPECT_EQ(radius->emitterMode(), kKNParticleModeRadius);
    EXPECT_EQ(radius->startRadius(), 20);
    EXPECT_EQ(radius->endRadius(), 2);
    EXPECT_EQ(radius->endRadiusVar(), 0);
    EXPECT_EQ(radius->rotatePerSecond(), 180);
}

TEST_F(KNParticleListTest, NumericStringsAndAbsentAccelerationsAreAccepted) {
    Value list = knparticle_test::gravityList();
    // A reference into the list, so the edits below change the list itself before it is written.
    Value::Dictionary& d = list.mutableDictionary();
    d["maxParticles"] = "25";
    // The blanks around the number must be skipped, and the fraction shows that the text is not
    // read as an integer.
    d["speed"] = " 12.5 ";
    // A boolean counts as a number here: true reads as an angle of 1.
    d["angle"] = true;
    for (const char* key :
         {"radialAcceleration", "radialAccelVariance", "tangentialAcceleration", "tangentialAccelVariance"})
        d.erase(key);
    KNParticleSystemQuad* system = load(list);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->totalParticles(), 25u);
    EXPECT_EQ(system->speed(), 12.5f);
    EXPECT_EQ(system->angle(), 1);
    // An acceleration that is absent reads as 0, and its absence does not make the list fail.
    EXPECT_EQ(system->radialAccel(), 0);
    EXPECT_EQ(system->tangentialAccelVar(), 0);
}

TEST_F(KNParticleListTest, EmbeddedPicturesDecodeFromGzipOrZlibPNGAndTIFF) {
    const std::string png = orangePNG(dir);
    const std::string tiff = rgbaTIFF(dir);
    // An empty string means that a helper could not write or read its picture. Stopping here keeps
    // that apart from a decoding failure.
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(tiff.empty());
    struct Case {
        const char* name;
        std::string data;
        int width;
    };
    // The same PNG is wrapped once in each of two compressed forms, and the TIFF shows that the
    // picture format is found from the bytes, since its name ends in .png as well.
    const Case cases[] = {
        {"gzip-png.png", knparticle_test::base64(knparticle_test::deflate(png)), 8},
        {"zlib-png.png", knparticle_test::base64(knparticle_test::deflate(png, false)), 8},
        {"gzip-tiff.png", knparticle_test::base64(knparticle_test::deflate(tiff)), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value list = knparticle_test::gravityList();
        list.set("textureFileName", c.name);  // no such file: the data is used
        list.set("textureImageData", c.data);
        KNParticleSystemQuad* system = load(list, std::string(c.name) + ".plist");
        ASSERT_NE(system, nullptr);
        ASSERT_NE(system->texture(), nullptr);
        // The PNG is 8 wide and the TIFF 4, so the width tells which of the two was decoded.
        EXPECT_EQ(system->texture()->contentSizeInPixels().width, c.width);
        // Cached under the file's name, so the next list naming it finds it.
        const std::string key = (dir.path() / c.name).string();
        // The key is the full path beside the list, although the list gives only the bare name.
        EXPECT_EQ(KNTextureCache::sharedTextureCache()->textureForKey(key), system->texture());
        // The second list has another file name but names the same texture. Getting the identical
        // object shows that it came from the cache.
        KNParticleSystemQuad* again = load(list, std::string(c.name) + ".again.plist");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->texture(), system->texture());
    }

    // The TIFF's straight alpha survives the decoder.
    platform::Image* image = KNParticleList::decodeTextureImage(cases[2].data);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->width(), 4);
    ASSERT_EQ(image->height(), 2);
    // Follows the numbering used when the picture was written, so a flipped or mirrored result
    // fails as well.
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t* p = &image->pixels()[static_cast<std::size_t>(i) * 4];
        // Colours left multiplied by alpha would fall far outside the tolerance: pixel 1 has alpha
        // 80, so its red of 30 would read about 9.
        EXPECT_NEAR(p[0], 30 * i, 2) << i;
        EXPECT_NEAR(p[1], 255 - 30 * i, 2) << i;
        EXPECT_NEAR(p[2], 100, 2) << i;
        // Alpha is compared exactly, while the colours may differ by 2 through rounding.
        EXPECT_EQ(p[3], 60 + 20 * i) << i;
    }
}

// Keys a list leaves out read as 0, as editors that save only what they use
// expect; a key that is there must still be a number in range.
TEST_F(KNParticleListTest, MissingKeysReadAsZero) {
    Value base = knparticle_test::gravityList();
    // Speed and life get known values other than 0, so that a key left out can be told from one
    // that was read.
    base.set("speed", 33);
    base.set("particleLifespan", 2);
    using L = const KNParticleList&;
    // Each key is paired with a function that fetches its field as a double, so one loop can check
    // fields of different types.
    const std::pair<const char*, double (*)(L)> keys[] = {
        {"maxParticles", [](L l) { return double(l.maxParticles); }},
        {"particleLifespan", [](L l) { return double(l.life); }},
        {"emitterType", [](L l) { return double(l.emitterMode); }},
        {"speed", [](L l) { return double(l.speed); }},
        {"finishColorAlpha", [](L l) { return double(l.endColor.a); }},
        {"angle", [](L l) { return double(l.angle); }},
        {"duration", [](L l) { return double(l.duration); }},
        {"blendFuncSource", [](L l) { return double(l.blendFunc.src); }},
        {"sourcePositionx", [](L l) { return double(l.sourcePosition.x); }},
    };
    for (const auto& [key, field] : keys) {
        SCOPED_TRACE(key);
        // A fresh copy for each pass, so exactly one key is missing at a time.
        Value list = base;
        list.mutableDictionary().erase(key);
        platform::LogCapture log;
        std::optional<KNParticleList> read = KNParticleList::read(list);
        ASSERT_TRUE(read.has_value()) << "refused";
        EXPECT_FALSE(log.contains("missing"));
        EXPECT_EQ(field(*read), 0.0);
        // When speed is the key left out, its own check above has already covered it.
        if (std::string(key) != "speed") {
            EXPECT_EQ(read->speed, 33.0f) << "the other keys are read";
        }
    }
    // A radius emitter without its radius keys: radius 0.
    Value radius = base;
    // Turns the gravity list into a radius one without adding any radius key.
    radius.set("emitterType", 1);
    std::optional<KNParticleList> read = KNParticleList::read(radius);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->startRadius, 0.0f);
    EXPECT_EQ(read->rotatePerSecond, 0.0f);
    // An empty list reads, all zero: a gravity emitter of no particles.
    read = KNParticleList::read(Value(Value::Dictionary{}));
    ASSERT_TRUE(read.has_value());
    // Only the list is read here and no system is made from it, so a count and a life of 0 are
    // plain values at this point.
    EXPECT_EQ(read->maxParticles, 0);
    EXPECT_EQ(read->life, 0.0f);
}

TEST_F(KNParticleListTest, BadListsFailCleanlyWithALogLine) {
    // Made once and passed to each edit as an argument: the edits are plain function pointers and
    // cannot capture it.
    const std::string png = orangePNG(dir);
    using Edit = void (*)(Value::Dictionary&, const std::string& png);
    struct Case {
        const char* what;
        Edit edit;
        const char* logged;
    };
    // Each case spoils one thing and names the log line it must cause. The large counts fail at
    // different points: 1,000,001 and 2^62 are valid integers above the limit, while 1e300 does
    // not fit in an integer at all and is reported as out of range.
    const Case cases[] = {
        {"negative count", [](Value::Dictionary& d, const std::string&) { d["maxParticles"] = -5; },
         "\"maxParticles\" is negative"},
        {"huge count", [](Value::Dictionary& d, const std::string&) { d["maxParticles"] = 1000001; },
         "\"maxParticles\" is more than 1000000"},
        {"count past memory",
         [](Value::Dictionary& d, const std::string&) { d["maxParticles"] = 4611686018427387904LL; },
         "\"maxParticles\" is more than 1000000"},
        {"count out of range", [](Value::Dictionary& d, const std::string&) { d["maxParticles"] = 1e300; },
         "\"maxParticles\" is out of range"},
        {"array angle",
         [](Value::Dictionary& d, const std::string&) {
             d["angle"] = Value::Array{1, 2};
         },
         "\"angle\" is not a number"},
        {"word duration", [](Value::Dictionary& d, const std::string&) { d["duration"] = "forever"; },
         "\"duration\" is not a number"},
        {"dictionary count", [](Value::Dictionary& d, const std::string&) { d["maxParticles"] = Value::Dictionary{}; },
         "\"maxParticles\" is not a number"},
        {"not a finite size", [](Value::Dictionary& d, const std::string&) { d["startParticleSize"] = "nan"; },
         "\"startParticleSize\" is not a finite number"},
        {"life beyond a float", [](Value::Dictionary& d, const std::string&) { d["particleLifespan"] = 1e300; },
         "\"particleLifespan\" is out of range"},
        {"numeric file name", [](Value::Dictionary& d, const std::string&) { d["textureFileName"] = 5; },
         "\"textureFileName\" is not a string"},
        {"data picture",
         [](Value::Dictionary& d, const std::string&) {
             // The embedded data is only needed when the named picture is not found, so the cases
             // about data name a file that does not exist.
             d["textureFileName"] = "missing.png";
             d["textureImageData"] = platform::Data{1, 2, 3};
         },
         "\"textureImageData\" is not a string"},
        {"unknown emitter", [](Value::Dictionary& d, const std::string&) { d["emitterType"] = 2; },
         "Invalid emitterType in config file"},
        {"no texture at all", [](Value::Dictionary& d, const std::string&) { d["textureFileName"] = "missing.png"; },
         "Couldn't load texture"},
        {"corrupt base64",
         [](Value::Dictionary& d, const std::string&) {
             d["textureFileName"] = "missing.png";
             // One base64 character carries 6 bits, which is less than a single byte.
             d["textureImageData"] = "A";
         },
         "error decoding textureImageData"},
        {"no base64 at all",
         [](Value::Dictionary& d, const std::string&) {
             d["textureFileName"] = "missing.png";
             // The character @ is not in the base64 alphabet, so nothing can be decoded from this
             // text.
             d["textureImageData"] = "@@@@";
         },
         "error decoding textureImageData"},
        {"not compressed",
         [](Value::Dictionary& d, const std::string& p) {
             d["textureFileName"] = "missing.png";
             // The base64 is valid here but the PNG inside it was not compressed, so the failure
             // moves on to the next stage.
             d["textureImageData"] = knparticle_test::base64(p);
         },
         "error ungzipping textureImageData"},
        {"cut-off gzip",
         [](Value::Dictionary& d, const std::string& p) {
             const std::string gz = knparticle_test::deflate(p);
             d["textureFileName"] = "missing.png";
             // Half of the stream still starts like proper gzip data. Only its missing end can
             // give it away.
             d["textureImageData"] = knparticle_test::base64(gz.substr(0, gz.size() / 2));
         },
         "error ungzipping textureImageData"},
        {"no picture inside",
         [](Value::Dictionary& d, const std::string&) {
             d["textureFileName"] = "missing.png";
             // This passes base64 and decompression and fails only when the bytes are opened as a
             // picture.
             d["textureImageData"] = knparticle_test::base64(knparticle_test::deflate("not a picture at all"));
         },
         "error loading the texture"},
        {"broken TIFF inside",
         [](Value::Dictionary& d, const std::string&) {
             d["textureFileName"] = "missing.png";
             // The length is given because the text contains zero bytes: without it the string
             // would end at the first of them.
             d["textureImageData"] =
                 knparticle_test::base64(knparticle_test::deflate(std::string("II*\0\x08\0\0\0\xff\xff", 10)));
         },
         "error loading the texture"},
        {"cut-off PNG inside",
         [](Value::Dictionary& d, const std::string& p) {
             d["textureFileName"] = "missing.png";
             // The closing chunk of a PNG takes 12 bytes, so cutting 20 also reaches into the
             // chunk before it. The compression is applied after the cut and is itself intact.
             d["textureImageData"] = knparticle_test::base64(knparticle_test::deflate(p.substr(0, p.size() - 20)));
         },
         "error loading the texture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a good list each time, so a refusal can only come from the one edit.
        Value list = knparticle_test::gravityList();
        c.edit(list.mutableDictionary(), png);
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy
        // this one.
        platform::LogCapture log;
        EXPECT_EQ(load(list), nullptr);
        EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.lines());
        // Two lines are expected: the one above with the reason, and this one saying that no
        // system was made.
        EXPECT_TRUE(log.contains("cannot make a particle system of")) << testing::PrintToString(log.lines());
    }

    platform::LogCapture log;
    // The file itself is a valid property list. It is refused because its top level is an array
    // and has no keys to read.
    knparticle_test::writeList(Value::Array{1, 2}, dir.file("array.plist"));
    EXPECT_EQ(KNParticleSystemQuad::particleWithFile(dir.file("array.plist")), nullptr);
    EXPECT_TRUE(log.contains("a particle list must be a dictionary"));
    EXPECT_EQ(KNParticleSystemQuad::particleWithFile(dir.file("nowhere.plist")), nullptr);
    EXPECT_TRUE(log.contains("Particles: file not found"));
    // The same refusal when no list is involved: 2^62 records are more than an address range can
    // hold, and the result is null.
    EXPECT_EQ(KNParticleSystem::particleWithTotalParticles(std::uint64_t{1} << 62), nullptr);
    EXPECT_TRUE(log.contains("not enough memory"));
}

}  // namespace

}  // namespace kn_particle_system_test_cpp
