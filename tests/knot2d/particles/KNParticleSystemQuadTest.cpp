// The quad system: one particle's quad (size, rotation, colour), texture
// coordinates from rectangles and sprite frames, growing the capacity,
// drawing, and a golden frame.
#include <gtest/gtest.h>

#include <cmath>

#include "ParticleTestSupport.h"
#include "golden/Golden.h"
#include "knot2d/KNParticleSystemQuad.h"
#include "knot2d/KNSpriteFrame.h"
#include "platform/foundation/Log.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"

namespace kn_particle_system_quad_test_cpp {

using knparticle_test::ParticleTest;
using platform::Point;
using platform::Rect;

namespace {

using KNParticleSystemQuadTest = ParticleTest;

// At 60 steps a second, an emission rate of 600 makes ten particles due in each step.
constexpr double kStep = 1.0 / 60;

// The texture may be null, and the system then stays as it was made. With ten births due a step,
// the small capacities used below fill almost at once, and a life of 100 s outlasts the few steps
// a test runs, so counts change only through capacity or restarts unless a test sets its own
// values.
KNParticleSystemQuad* quadSystem(std::uint64_t capacity, KNTexture2D* texture) {
    KNParticleSystemQuad* system = KNParticleSystemQuad::particleWithTotalParticles(capacity);
    EXPECT_NE(system, nullptr);
    if (texture) system->setTexture(texture);
    system->setDuration(kKNParticleDurationInfinity);
    system->setLife(100);
    system->setEmissionRate(600);
    return system;
}

TEST_F(KNParticleSystemQuadTest, AParticleIsASquareOfItsSizeTurnedClockwiseByItsRotation) {
    // The particle record is filled by hand and handed straight to updateQuadWithParticle. No
    // update runs, so the quad lands in the first slot, which is the one q points at throughout.
    KNParticleSystemQuad* system = quadSystem(1, knparticle_test::softSpot());
    sKNParticle p{};
    p.size = 10;
    p.color = {1, 0.5f, 0, 0.5f};
    system->updateQuadWithParticle(&p, Point{20, 30});
    const knV3F_C4B_T2F_Quad* q = system->quads();
    // Half of the size 10 lies on each side of the centre (20, 30): x runs from 15 to 25 and y
    // from 25 to 35.
    EXPECT_EQ(q->bl.vertices.x, 15);
    EXPECT_EQ(q->bl.vertices.y, 25);
    EXPECT_EQ(q->br.vertices.x, 25);
    EXPECT_EQ(q->tl.vertices.y, 35);
    EXPECT_EQ(q->tr.vertices.x, 25);
    EXPECT_EQ(q->tr.vertices.y, 35);
    // Components are cut, not rounded: 0.5 x 255 = 127.5 becomes 127.
    EXPECT_EQ(q->tl.colors, (knColor4B{255, 127, 0, 127}));
    EXPECT_EQ(q->br.colors, q->tl.colors);

    // A quarter of a half turn: the top left corner straight above the
    // centre, the bottom left one straight to its left.
    p.rotation = 45;
    system->updateQuadWithParticle(&p, Point{20, 30});
    // A corner lies 5 x sqrt(2) = 7.07 from the centre, which equals 10 / sqrt(2). Turned 45
    // degrees clockwise, the offset (-5, 5) of the top left corner becomes (0, 7.07).
    const float half = 10 / std::sqrt(2.0f);
    EXPECT_NEAR(q->tl.vertices.x, 20, 1e-4);
    EXPECT_NEAR(q->tl.vertices.y, 30 + half, 1e-4);
    EXPECT_NEAR(q->bl.vertices.x, 20 - half, 1e-4);
    EXPECT_NEAR(q->bl.vertices.y, 30, 1e-4);

    // Premultiplied colours for premultiplied textures.
    system->setOpacityModifyRGB(true);
    system->updateQuadWithParticle(&p, Point{20, 30});
    // The product is taken before the cut to a byte: 0.5 x 0.5 x 255 = 63.75 gives 63. Alpha
    // itself is left at 127.
    EXPECT_EQ(q->tl.colors, (knColor4B{127, 63, 0, 127}));

    // Colours that overshoot stop at the ends of a byte.
    p.color = {1.2f, -0.1f, 0.5f, 1};
    // Multiplication is off again, so what follows shows the clamping alone: 1.2 x 255 = 306 must
    // end as 255 and -25.5 as 0, where a bare conversion could wrap.
    system->setOpacityModifyRGB(false);
    system->updateQuadWithParticle(&p, Point{20, 30});
    EXPECT_EQ(q->tl.colors, (knColor4B{255, 0, 127, 255}));
}

TEST_F(KNParticleSystemQuadTest, TextureCoordinatesComeFromTheRectangle) {
    KNTexture2D* texture = knparticle_test::softSpot(16);
    KNParticleSystemQuad* system = quadSystem(3, texture);
    const knV3F_C4B_T2F_Quad* q = system->quads();
    // The last slot is checked although nothing has been emitted: setting the texture gives even
    // unused quads the whole picture.
    EXPECT_EQ(q[2].tl.texCoords, (knTex2F{0, 0}));
    EXPECT_EQ(q[2].br.texCoords, (knTex2F{1, 1}));
    system->initTexCoordsWithRect(Rect{{4, 8}, {8, 4}});
    // In a 16 pixel picture the rectangle runs from 4 to 12 across and from 8 to 12 down, so 4/16
    // = 0.25, 12/16 = 0.75 and 8/16 = 0.5. The second coordinate grows downwards, which is why the
    // top corners have the smaller one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(q[i].tl.texCoords, (knTex2F{0.25f, 0.5f}));
        EXPECT_EQ(q[i].bl.texCoords, (knTex2F{0.25f, 0.75f}));
        EXPECT_EQ(q[i].tr.texCoords, (knTex2F{0.75f, 0.5f}));
        EXPECT_EQ(q[i].br.texCoords, (knTex2F{0.75f, 0.75f}));
    }
}

TEST_F(KNParticleSystemQuadTest, ASpriteFrameShowsItsOwnRectangle) {
    KNTexture2D* sheet = knparticle_test::softSpot(32);
    // The system starts with another texture, so the check below can tell that the frame brought
    // its own.
    KNParticleSystemQuad* system = quadSystem(2, knparticle_test::softSpot(8));
    // The right half of the top half of the sheet.
    system->setDisplayFrame(
        KNSpriteFrame::frameWithTexture(sheet, Rect{{16, 0}, {16, 16}}, false, Point{}, platform::Size{16, 16}));
    EXPECT_EQ(system->texture(), sheet);
    const knV3F_C4B_T2F_Quad* q = system->quads();
    EXPECT_EQ(q[1].tl.texCoords, (knTex2F{0.5f, 0}));
    EXPECT_EQ(q[1].br.texCoords, (knTex2F{1, 0.5f}));

    // A rotated frame of 8 x 16 lies as 16 x 8 in the sheet, turned a
    // quarter clockwise: its left edge runs along the top.
    system->setDisplayFrame(
        KNSpriteFrame::frameWithTexture(sheet, Rect{{0, 16}, {8, 16}}, true, Point{}, platform::Size{8, 16}));
    // In the sheet the frame covers x 0 to 16 and y 16 to 24, which is 0 to 0.5 and 0.5 to 0.75 of
    // 32 pixels. Only the assignment of corners differs from an unrotated frame.
    EXPECT_EQ(q[0].bl.texCoords, (knTex2F{0, 0.5f}));
    EXPECT_EQ(q[0].tl.texCoords, (knTex2F{0.5f, 0.5f}));
    EXPECT_EQ(q[0].tr.texCoords, (knTex2F{0.5f, 0.75f}));
    EXPECT_EQ(q[0].br.texCoords, (knTex2F{0, 0.75f}));

    EXPECT_EQ(knot_test::assertionReason([&] {
                  system->setDisplayFrame(KNSpriteFrame::frameWithTexture(sheet, Rect{{0, 0}, {8, 8}}, false,
                                                                          Point{1, 0}, platform::Size{8, 8}));
              }),
              "QuadParticle only supports SpriteFrames with no offsets");
}

TEST_F(KNParticleSystemQuadTest, GrownQuadsShowTheTextureLikeTheOthers) {
    KNParticleSystemQuad* system = quadSystem(4, knparticle_test::softSpot(16));
    system->initTexCoordsWithRect(Rect{{4, 4}, {8, 8}});
    // Thirty births are due in three steps, so the four slots are full before the capacity grows.
    run(system, 3);
    ASSERT_EQ(system->particleCount(), 4u);
    system->setTotalParticles(10);
    EXPECT_EQ(system->totalParticles(), 10u);
    EXPECT_EQ(system->allocatedParticles(), 10u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(system->quads()[i].tl.texCoords, (knTex2F{0.25f, 0.25f}));
        EXPECT_EQ(system->quads()[i].br.texCoords, (knTex2F{0.75f, 0.75f}));
        // Each quad has six indices over four vertices, and its fourth index names its vertex 3.
        // For the last quad, i = 9, slot 57 holds 39.
        EXPECT_EQ(system->indices()[i * 6 + 3], i * 4 + 3);
    }
    // Growing starts the system again: the old particles die at the next
    // update, and it fills its new room.
    system->update(kStep);
    for (std::uint64_t i = 0; i < system->particleCount(); ++i) EXPECT_GT(system->particles()[i].timeToLive, 99);
    run(system, 10);
    EXPECT_EQ(system->particleCount(), 10u);
    // Lowering keeps the records.
    system->setTotalParticles(2);
    // Only the limit on live particles falls to 2. The ten records stay allocated, so the count
    // below has to be held down by the limit and not by the storage.
    EXPECT_EQ(system->allocatedParticles(), 10u);
    run(system, 10);
    EXPECT_EQ(system->particleCount(), 2u);
}

TEST_F(KNParticleSystemQuadTest, TheCapacityIsBoundOnlyByMemory) {
    KNParticleSystemQuad* growing = quadSystem(16000, nullptr);
    growing->setTotalParticles(20000);
    EXPECT_EQ(growing->totalParticles(), 20000u);
    EXPECT_EQ(growing->allocatedParticles(), 20000u);
    // This is the fourth index of quad 19,999: 19,999 x 4 + 3 = 79,999. It is above 65,535, so it
    // would be cut if indices were kept in 16 bits.
    EXPECT_EQ(growing->indices()[20000 * 6 - 3], 79999u);

    // A count whose records cannot have an address range is refused, the
    // capacity staying as it was.
    platform::LogCapture log;
    // The count fits in 64 bits but its size in bytes does not: at four bytes a record, 2^62
    // records already make 2^64, which wraps to 0. Growth has to be refused before such a product
    // is relied on.
    growing->setTotalParticles(std::uint64_t(1) << 62);
    EXPECT_TRUE(log.contains("not enough memory to grow to 4611686018427387904 particles"));
    EXPECT_EQ(growing->totalParticles(), 20000u);
    EXPECT_EQ(KNParticleSystemQuad::particleWithTotalParticles(std::uint64_t(1) << 62), nullptr);
}

TEST_F(KNParticleSystemQuadTest, EveryUpdateUploadsAndEveryDrawIsOneCall) {
    KNParticleSystemQuad* system = quadSystem(20, knparticle_test::softSpot());
    // With no births the system reaches the draw with nothing to show.
    system->setEmissionRate(0);
    system->setPosition(Point{32, 32});
    scene->addChild(system);
    render();
    // No particles: still one draw (of no indices).
    std::uint64_t before = knDrawCallCount;
    render();
    EXPECT_EQ(knDrawCallCount, before + 1);
    EXPECT_EQ(system->particleIndex(), 0u);

    system->setEmissionRate(600);
    render();
    before = knDrawCallCount;
    render();
    EXPECT_EQ(knDrawCallCount, before + 1);
    EXPECT_GT(system->particleCount(), 0u);
    // The index counts the quads written by the last update, so it has to match the live particles
    // for the draw to cover them all.
    EXPECT_EQ(system->particleIndex(), system->particleCount());
}

TEST_F(KNParticleSystemQuadTest, ASystemMadeVisibleAfterItsUpdateDrawsWithoutFailing) {
    KNParticleSystemQuad* system = quadSystem(20, knparticle_test::softSpot());
    system->setPosition(Point{32, 32});
    scene->addChild(system);
    render();
    render();
    ASSERT_GT(system->particleCount(), 0u);
    system->setVisible(false);
    // Timers run after the updates: this one shows the system again in the
    // same frame, after it updated unseen.
    director->scheduler()->scheduleBlockForKey("show", scene, 0, 0, 0, false,
                                               [system](double) { system->setVisible(true); });
    // The loop ends after the frame in which the timer ran. Three frames bound it, so a timer that
    // does not fire fails the assertion below and does not hang the test.
    for (int frame = 0; frame < 3 && !system->visible(); ++frame) EXPECT_NO_THROW(render());
    ASSERT_TRUE(system->visible());
    // Particles are alive, but the unseen update wrote no quads, so this frame had none to draw.
    // The next update, made while visible, writes them all.
    EXPECT_EQ(system->particleIndex(), 0u);
    EXPECT_NO_THROW(render());
    EXPECT_EQ(system->particleIndex(), system->particleCount());
}

TEST_F(KNParticleSystemQuadTest, AFrameOfAQuadSystem) {
    KNParticleSystemQuad* system = quadSystem(80, knparticle_test::softSpot(16));
    system->setPosition(Point{32, 6});
    system->setPosVar(Point{6, 0});
    system->setAngle(90);
    system->setAngleVar(25);
    system->setSpeed(55);
    system->setSpeedVar(10);
    system->setGravity(Point{0, -30});
    system->setLife(1.2f);
    system->setLifeVar(0.2f);
    system->setEmissionRate(60);
    system->setStartSize(14);
    system->setStartSizeVar(4);
    system->setEndSize(4);
    system->setStartSpin(0);
    system->setEndSpinVar(180);
    system->setStartColor({1, 0.6f, 0.1f, 1});
    system->setStartColorVar({0, 0.2f, 0.1f, 0});
    system->setEndColor({0.9f, 0.1f, 0.4f, 0});
    // The helper has already set the texture, which picks a blend by itself, so the additive
    // choice comes last and stands.
    system->setBlendAdditive(true);
    scene->addChild(system);
    // Fifty steps are 0.83 s, and the shortest life is 1.2 - 0.2 = 1 s: about 50 particles are in
    // flight, none has died yet, and the capacity of 80 is not reached.
    run(system, 50);
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "particles_quad_system"));
}

}  // namespace

}  // namespace kn_particle_system_quad_test_cpp
