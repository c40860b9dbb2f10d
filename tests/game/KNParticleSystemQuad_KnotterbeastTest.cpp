#include <gtest/gtest.h>

#include "support/game/GameTestSupport.h"

#include "game/utilities/KNParticleSystemQuad_Knotterbeast.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_particle_system_quad_knotterbeast_test_cpp {

namespace {

class GameParticleTest : public knsprite_test::DirectorTest {
protected:
    void SetUp() override {
        if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
        DirectorTest::SetUp();
    }
    void TearDown() override {
        DirectorTest::TearDown();
        platform::Bundle::setMainBundlePath("");
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    }
    static platform::Value bundleList(const std::string& name) {
        const auto path = platform::Bundle::mainBundle()->pathForResource(name, "plist");
        EXPECT_TRUE(path) << name;
        return path ? platform::propertyListFromFile(*path).value_or(platform::Value()) : platform::Value();
    }
};

TEST_F(GameParticleTest, GameReaderMakesTabletParticlesLargerAndShorter) {
    platform::Value list = bundleList("balloonShreds");
    ASSERT_TRUE(list.isDictionary());
    list.set("maxParticles", 50);
    list.set("particleLifespan", 2.0);
    list.set("emitterType", 0);
    list.set("radialAcceleration", 5.0);
    const float startSize = list["startParticleSize"].floatValue();
    struct Case {
        const char* profile;
        std::uint64_t total;
        float life, rate, sizeFactor;
    };
    const Case cases[] = {{"ipad", 150, 0.7f, 150 / 0.7f, 1.5f}, {"iphone", 50, 2.0f, 25.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        auto system = platform::make<KNParticleSystemQuad_Knotterbeast>(
            [&](KNParticleSystemQuad_Knotterbeast& s) { return s.initWithDictionary(list); });
        ASSERT_TRUE(system);
        EXPECT_EQ(system->totalParticles(), c.total);
        EXPECT_FLOAT_EQ(system->life(), c.life);
        EXPECT_NEAR(system->emissionRate(), c.rate, 0.01);
        EXPECT_FLOAT_EQ(system->startSize(), startSize * c.sizeFactor);
        EXPECT_FLOAT_EQ(system->radialAccel(), 1000.0f);
        EXPECT_NE(system->texture(), nullptr);
    }
    list.set("emitterType", 2);
    EXPECT_EQ(knot_test::assertionReason([&] {
                  (void)platform::make<KNParticleSystemQuad_Knotterbeast>(
                      [&](KNParticleSystemQuad_Knotterbeast& s) { return s.initWithDictionary(list); });
              }),
              "Invalid emitterType in config file");
}

// The game's system waits among the timed callbacks before its first step,
// where the engine's own starts with the next frame; then it steps once per
// frame.
TEST_F(GameParticleTest, StartsMovingLateThenEveryFrame) {
    start();
    KNParticleSystemQuad_Knotterbeast* burst =
        KNParticleSystemQuad_Knotterbeast::particleWithFile("confettiBurst.plist");
    KNParticleSystemQuad* plain = KNParticleSystemQuad::particleWithFile("confettiBurst.plist");
    ASSERT_NE(burst, nullptr);
    ASSERT_NE(plain, nullptr);
    scene->addChild(burst);
    scene->addChild(plain);
    int plainWaited = 0, gameWaited = 0;
    for (int frame = 1; frame <= 5 && gameWaited == 0; ++frame) {
        render();
        if (plainWaited == 0 && plain->elapsed() > 0) plainWaited = frame;
        if (burst->elapsed() > 0) gameWaited = frame;
    }
    ASSERT_GT(plainWaited, 0);
    EXPECT_EQ(gameWaited, plainWaited + 1) << "one frame later than the engine's own";
    float last = burst->elapsed();
    for (int frame = 0; frame < 4; ++frame) {
        render();
        EXPECT_NEAR(burst->elapsed() - last, 1.0 / 60, 1e-4) << "one step per frame";
        last = burst->elapsed();
    }
}

// Every effect that an animal's pop (and the splash) names in
// "ParticleSystem" loads through the game's class and throws particles.
TEST_F(GameParticleTest, EveryAnimalsEffectsLoadAndRun) {
    const platform::Value effects = bundleList("ParticleSystem");
    ASSERT_TRUE(effects.isDictionary());
    EXPECT_EQ(effects.count(), 12u);
    start();
    for (const auto& [animal, entry] : effects.dictionaryValue()) {
        SCOPED_TRACE(animal);
        const platform::Value& files = entry["ParticleType"];
        ASSERT_TRUE(files.isArray());
        ASSERT_GT(files.count(), 0u);
        for (const platform::Value& file : files.arrayValue()) {
            SCOPED_TRACE(file.stringValue());
            KNParticleSystemQuad_Knotterbeast* system =
                KNParticleSystemQuad_Knotterbeast::particleWithFile(file.stringValue());
            ASSERT_NE(system, nullptr);
            system->setAutoRemoveOnFinish(true);
            scene->addChild(system);
            for (int frame = 0; frame < 6; ++frame) render();
            EXPECT_GT(system->particleCount(), 0u);
            scene->removeChild(system, true);
        }
    }
}

// The pop's glow is blended over every pixel its quads cover, and on the
// software renderer those pixels are what a frame of the pop costs: a bloom
// of a dozen large soft dots flying apart kept the retina tablet below 60
// frames a second. Counted once per quad however they overlap, in the
// screen's pixels, the glow fills at most 4 million pixels a frame on
// average and 6 million at its peak on every profile (the retina tablet's
// screen holds 3.1 million); that it still looks as large and bright, the
// pop's pictures in the moves screen's suite show.
TEST_F(GameParticleTest, ThePopsGlowFillsFewPixelsAFrame) {
    start();
    for (const char* profile : {"ipad-retina", "ipad", "iphone-retina", "iphone-4inch", "ipod"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
        const double scale = platform::Screen::mainScreen()->scale();
        const platform::Size screen = platform::Screen::mainScreen()->bounds().size;
        srandom(7);
        KNParticleSystemQuad_Knotterbeast* glow = KNParticleSystemQuad_Knotterbeast::particleWithFile("popGlow.plist");
        ASSERT_NE(glow, nullptr);
        glow->setPosition({screen.width / 2, screen.height / 2});
        scene->addChild(glow);
        double sum = 0, peak = 0;
        int frames = 0;
        for (int frame = 0; frame < 120 && (frames == 0 || glow->particleCount() > 0); ++frame) {
            render();
            if (glow->particleCount() == 0) continue;
            double pixels = 0;
            for (std::uint64_t i = 0; i < glow->particleCount(); ++i) {
                const double edge = glow->particles()[i].size * scale;
                pixels += edge * edge;
            }
            sum += pixels / 1e6;
            peak = std::max(peak, pixels / 1e6);
            ++frames;
        }
        ASSERT_GT(frames, 20) << "the glow lasts a third of a second at least";
        EXPECT_LE(sum / frames, 4.0) << "millions of pixels filled a frame, on average";
        EXPECT_LE(peak, 6.0) << "millions of pixels filled in the fullest frame";
        scene->removeChild(glow, true);
    }
}

}  // namespace

}  // namespace kn_particle_system_quad_knotterbeast_test_cpp
