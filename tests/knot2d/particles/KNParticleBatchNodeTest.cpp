// The particle batch: each child's run of quads in the shared atlas, moved
// with reordering and removal; blend functions; the 16-bit bound; systems
// entering and leaving; a golden frame of two systems in one draw call.
#include <gtest/gtest.h>

#include <vector>

#include "ParticleTestSupport.h"
#include "golden/Golden.h"
#include "knot2d/KNParticleBatchNode.h"
#include "knot2d/KNParticleSystemQuad.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "support/TestSupport.h"

namespace kn_particle_batch_node_test_cpp {

using knparticle_test::ParticleTest;
using platform::Point;

namespace {

using KNParticleBatchNodeTest = ParticleTest;

// For the test that calls update itself and looks at the particles after every step.
constexpr double kStep = 1.0 / 60;

// A long-lived system of one colour.
KNParticleSystemQuad* member(KNTexture2D* texture, std::uint64_t count, knColor4F color = {1, 1, 1, 1}) {
    // Built for predictable contents: 6000 particles a second are 100 in each step of a sixtieth,
    // so two steps fill the systems of 100 and 50 below, and a life of 100 seconds outlasts the
    // short runs. Tests that need particles to die set shorter lives.
    KNParticleSystemQuad* system = KNParticleSystemQuad::particleWithTotalParticles(count);
    system->setTexture(texture);
    system->setDuration(kKNParticleDurationInfinity);
    system->setLife(100);
    system->setEmissionRate(6000);
    system->setStartSize(4);
    system->setEndSize(kKNParticleStartSizeEqualToEndSize);
    system->setStartColor(color);
    // Start and end colour are the same, so a quad keeps its colour whatever the particle's age,
    // and runOf can tell from it which system owns the slot.
    system->setEndColor(color);
    return system;
}

const knColor4B kRed{255, 0, 0, 255};
const knColor4B kBlue{0, 0, 255, 255};

// Slots [from, to) of the atlas all hold quads of `color`.
::testing::AssertionResult runOf(KNParticleBatchNode* batch, std::uint64_t from, std::uint64_t to, knColor4B color) {
    const knV3F_C4B_T2F_Quad* quads = batch->textureAtlas()->quads();
    for (std::uint64_t i = from; i < to; ++i) {
        // One corner stands for the whole quad. An empty range passes; `to` must lie within the
        // atlas's capacity, since quads are read straight from its array.
        if (!(quads[i].tl.colors == color))
            return ::testing::AssertionFailure() << "slot " << i << " holds another system's quad";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(KNParticleBatchNodeTest, EachChildOwnsARunOfQuadsInZOrder) {
    KNTexture2D* texture = knparticle_test::softSpot();
    // Room for only 10 quads, while the two children need 150, so adding them has to make the
    // atlas grow.
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture, 10);
    ASSERT_NE(batch, nullptr);
    KNParticleSystemQuad* red = member(texture, 100, {1, 0, 0, 1});
    KNParticleSystemQuad* blue = member(texture, 50, {0, 0, 1, 1});
    batch->addChild(red, 1, 0);
    // Added second but with the lower z, so it goes in front: blue takes slots 0 to 49 and red is
    // pushed from 0 to 50.
    batch->addChild(blue, 0, 0);
    EXPECT_EQ(red->atlasIndex(), 50u);
    EXPECT_EQ(blue->atlasIndex(), 0u);
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 150u);
    EXPECT_GE(batch->textureAtlas()->capacity(), 150u);
    EXPECT_EQ(red->quads(), nullptr);  // its quads live in the atlas now

    // Both systems are filled only after the runs were settled, so each has to write at its own
    // offset; one writing from slot 0 regardless would spoil the other's colours.
    run(red, 2);
    run(blue, 2);
    ASSERT_EQ(red->particleCount(), 100u);
    ASSERT_EQ(blue->particleCount(), 50u);
    EXPECT_TRUE(runOf(batch, 0, 50, kBlue));
    EXPECT_TRUE(runOf(batch, 50, 150, kRed));

    // Above the other: the run moves with it.
    batch->reorderChild(blue, 2);
    // Red's 100 quads now come first, so blue starts at 100. The test runs no update in between:
    // the atlas has to hold the right quads as soon as reorderChild returns.
    EXPECT_EQ(red->atlasIndex(), 0u);
    EXPECT_EQ(blue->atlasIndex(), 100u);
    EXPECT_EQ(blue->zOrder(), 2);
    EXPECT_TRUE(runOf(batch, 0, 100, kRed));
    EXPECT_TRUE(runOf(batch, 100, 150, kBlue));
    // The node's own z-order setter goes the same way.
    blue->setZOrder(-1);
    // -1 is below red's 1, so the runs change places again. A setter that changed only the node's
    // z would leave the quads drawn in the old order.
    EXPECT_EQ(blue->atlasIndex(), 0u);
    EXPECT_EQ(red->atlasIndex(), 50u);
    EXPECT_TRUE(runOf(batch, 0, 50, kBlue));
    EXPECT_TRUE(runOf(batch, 50, 150, kRed));

    // Removing the first child moves the other's run to the start.
    batch->removeChild(blue, true);
    // Blue's 50 slots are closed up, not left as a hole: 150 quads become 100 and red moves from
    // 50 to 0.
    EXPECT_EQ(red->atlasIndex(), 0u);
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 100u);
    EXPECT_TRUE(runOf(batch, 0, 100, kRed));
    EXPECT_EQ(blue->batchNode(), nullptr);
    // Out of the batch, the system has to hold quads of its own again in order to draw itself.
    EXPECT_NE(blue->quads(), nullptr);
}

TEST_F(KNParticleBatchNodeTest, ADeadParticlesQuadIsEmptiedAndTheSlotsStayAPermutation) {
    KNTexture2D* texture = knparticle_test::softSpot();
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
    KNParticleSystemQuad* system = member(texture, 20);
    system->setLife(0.5f);
    // Lives range from 0.1 to 0.9 seconds. With 40 births a second and room for 20, particles keep
    // dying and being replaced during the 120 steps, which are two seconds.
    system->setLifeVar(0.4f);
    system->setEmissionRate(40);
    system->setPosition(Point{30, 30});
    batch->addChild(system);
    for (int step = 0; step < 120; ++step) {
        system->update(kStep);
        std::vector<bool> seen(20, false);
        // Goes through all 20 records, not only the living ones: a dead record's slot is used
        // again by a later particle, so none may be lost. Twenty numbers below 20 with none
        // repeated are a permutation.
        for (std::uint64_t i = 0; i < 20; ++i) {
            const std::uint64_t slot = system->particles()[i].atlasIndex;
            ASSERT_LT(slot, 20u);
            ASSERT_FALSE(seen[slot]) << "slot " << slot << " twice at step " << step;
            seen[slot] = true;
        }
    }
    // With the four corners at one point the quad has no area and draws nothing, so the slot can
    // stay in the run without a gap in the draw call.
    batch->disableParticle(3);
    const knV3F_C4B_T2F_Quad& q = batch->textureAtlas()->quads()[3];
    EXPECT_EQ(q.tl.vertices.x, 0);
    EXPECT_EQ(q.br.vertices.y, 0);
}

TEST_F(KNParticleBatchNodeTest, ChildrenShareTheTextureAndTheFirstChildsBlend) {
    KNTexture2D* texture = knparticle_test::softSpot();
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
    EXPECT_EQ(batch->blendFunc(), kKNBlendFuncPremultiplied);
    KNParticleSystemQuad* first = member(texture, 5);
    // The child has to differ from the batch's initial blend, or the check after addChild would
    // pass even if nothing had been taken over.
    ASSERT_EQ(first->blendFunc(), kKNBlendFuncStraightAlpha);
    batch->addChild(first);
    EXPECT_EQ(batch->blendFunc(), kKNBlendFuncStraightAlpha);

    KNParticleSystemQuad* additive = member(texture, 5);
    // The batch draws its children with one blend function, so once the first child has set it, a
    // system with another cannot join.
    additive->setBlendAdditive(true);
    EXPECT_EQ(knot_test::assertionReason([&] { batch->addChild(additive); }),
              "Can't add a PaticleSystem that uses a differnt blending function");
    // A second call makes a separate texture. Looking alike is not enough: one draw call samples
    // one texture, so the ids are what count.
    KNParticleSystemQuad* other = member(knparticle_test::softSpot(), 5);
    EXPECT_EQ(knot_test::assertionReason([&] { batch->addChild(other); }),
              "KNParticleSystem is not using the same texture id");
    EXPECT_EQ(knot_test::assertionReason([&] { batch->addChild(KNSprite::spriteWithTexture(texture)); }),
              "KNParticleBatchNode only supports KNQuadParticleSystems as children");
    // `other` was refused just above, so it is still no child, and the batch has no run to move
    // for it.
    EXPECT_EQ(knot_test::assertionReason([&] { batch->reorderChild(other, 3); }), "Child doesn't belong to batch");
    // None of the refused children was left in the list.
    EXPECT_EQ(batch->children()->count(), 1u);
}

TEST_F(KNParticleBatchNodeTest, AnUnchosenBlendFollowsTheTextureBothWays) {
    knot_test::TempDir dir;
    std::vector<std::uint8_t> rgba(4 * 4 * 4, 200);
    ASSERT_TRUE(platform::png::writeRGBA(dir.file("p.png"), 4, 4, rgba.data()));
    KNTexture2D* premultiplied = KNTextureCache::sharedTextureCache()->addImage(dir.file("p.png"));
    ASSERT_NE(premultiplied, nullptr);
    // Checks the premise: the PNG loaded through the cache is premultiplied, unlike the texture
    // from softSpot, so switching between them calls for two different blends.
    ASSERT_TRUE(premultiplied->hasPremultipliedAlpha());
    KNTexture2D* straight = knparticle_test::softSpot();

    // No child is added, so the blend can change only through the texture.
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(premultiplied);
    batch->setTexture(straight);
    EXPECT_EQ(batch->blendFunc(), kKNBlendFuncStraightAlpha);
    batch->setTexture(premultiplied);
    EXPECT_EQ(batch->blendFunc(), kKNBlendFuncPremultiplied);

    // A caller's choice stays, whatever the texture.
    batch->setBlendFunc(knBlendFunc{GL_SRC_ALPHA, GL_ONE});
    // Without the explicit choice above, this texture would have brought back the straight alpha
    // blend.
    batch->setTexture(straight);
    EXPECT_EQ(batch->blendFunc(), (knBlendFunc{GL_SRC_ALPHA, GL_ONE}));
}

TEST_F(KNParticleBatchNodeTest, ABatchHoldsMoreQuadsThanSixteenBitIndicesReach) {
    KNTexture2D* texture = knparticle_test::softSpot();
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
    // Four vertices a quad: 16-bit indices reach 65536 vertices, or 16384 quads. 16000 still fit;
    // the next 1000 make 17000 quads, 68000 vertices.
    batch->addChild(member(texture, 16000));
    KNParticleSystemQuad* extra = member(texture, 1000);
    platform::LogCapture log;
    batch->addChild(extra);
    EXPECT_EQ(extra->batchNode(), batch);
    // The second run, slots 16000 to 16999, lies across that bound at 16384, so it is one system
    // that has quads on both sides.
    EXPECT_EQ(extra->atlasIndex(), 16000u);
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 17000u);
    EXPECT_EQ(batch->children()->count(), 2u);
    // The same bound does not limit a capacity asked for at creation.
    EXPECT_NE(KNParticleBatchNode::batchNodeWithTexture(texture, 20000), nullptr);

    // A batched system keeps its capacity: its run lies between others'.
    KNParticleSystemQuad* inside = static_cast<KNParticleSystemQuad*>(batch->children()->objectAtIndex(0));
    // The other system's run begins right after this one, at 16000, so a change of size would
    // leave a gap or run into it. The call is refused with a log line, not an assertion, and the
    // old capacity stays.
    inside->setTotalParticles(200);
    EXPECT_TRUE(log.contains("the capacity of a batched system cannot change"));
    EXPECT_EQ(inside->totalParticles(), 16000u);
}

TEST_F(KNParticleBatchNodeTest, ASystemThatLeavesDrawsItselfAgainWithFreshQuads) {
    KNTexture2D* texture = knparticle_test::softSpot();
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
    KNParticleSystemQuad* system = member(texture, 8);
    // Set before joining, to see that the texture coordinates are right again on the quads made
    // after leaving.
    system->initTexCoordsWithRect(platform::Rect{{0, 0}, {8, 8}});
    batch->addChild(system);
    run(system, 3);
    batch->removeChild(system, false);
    ASSERT_NE(system->quads(), nullptr);
    EXPECT_NE(system->vertexBuffer(), 0u);
    EXPECT_EQ(system->texture(), texture);
    // The last of the 8 quads, so the whole new array has been filled in. Its corner at 8 of 8
    // texels gives the coordinate 1.
    EXPECT_EQ(system->quads()[7].br.texCoords, (knTex2F{1, 1}));
    system->setPosition(Point{32, 32});
    scene->addChild(system);
    const std::uint64_t before = knDrawCallCount;
    render();
    // More than before, not exactly one more: what matters is that the system now issues a draw
    // call without the batch.
    EXPECT_GT(knDrawCallCount, before);
}

TEST_F(KNParticleBatchNodeTest, AnAutoRemovingSystemLeavesTheBatchWhenItsLastParticleDies) {
    KNTexture2D* texture = knparticle_test::softSpot();
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
    // In the scene, so the frames rendered below drive the systems; the test never calls update
    // itself.
    scene->addChild(batch);
    KNParticleSystemQuad* keeps = member(texture, 10);
    KNParticleSystemQuad* burst = member(texture, 10);
    burst->setDuration(0.05f);
    burst->setLife(0.2f);
    // 200 a second for 0.05 seconds is 10 particles, the system's capacity. The last dies after
    // about 0.25 seconds, some 15 frames, so the limit of 40 below leaves plenty of room and still
    // ends the loop if the system never goes.
    burst->setEmissionRate(200);
    burst->setAutoRemoveOnFinish(true);
    batch->addChild(keeps, 0, 1);
    batch->addChild(burst, 1, 2);
    render();
    for (int frame = 0; frame < 40 && burst->parent(); ++frame) render();
    EXPECT_EQ(burst->parent(), nullptr);
    EXPECT_EQ(batch->children()->count(), 1u);
    // The departed system's 10 slots are gone as well, as with a removal by hand.
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 10u);
    EXPECT_EQ(keeps->atlasIndex(), 0u);
}

TEST_F(KNParticleBatchNodeTest, TwoSystemsInOneBatchDrawnWithOneCall) {
    KNTexture2D* texture = knparticle_test::softSpot(16);
    KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
    scene->addChild(batch);

    KNParticleSystemQuad* fountain = member(texture, 60, {1, 0.3f, 0.1f, 1});
    fountain->setPosition(Point{18, 8});
    fountain->setAngle(90);
    fountain->setAngleVar(15);
    fountain->setSpeed(45);
    fountain->setSpeedVar(8);
    fountain->setGravity(Point{0, -20});
    fountain->setLife(1.2f);
    // 45 a second with a life of 1.2 seconds comes to about 54 alive at once, within the 60 slots.
    fountain->setEmissionRate(45);
    fountain->setStartSize(10);
    fountain->setEndColor({1, 0.9f, 0.2f, 0});
    batch->addChild(fountain, 0);

    KNParticleSystemQuad* ring = member(texture, 40, {0.2f, 0.5f, 1, 1});
    ring->setEmitterMode(kKNParticleModeRadius);
    ring->setPosition(Point{44, 40});
    ring->setStartRadius(14);
    // The radius stays at 14, so the particles circle the centre and do not spiral.
    ring->setEndRadius(kKNParticleStartRadiusEqualToEndRadius);
    ring->setRotatePerSecond(120);
    // 180 degrees either way spreads the starting angles over the whole circle.
    ring->setAngleVar(180);
    ring->setLife(1.5f);
    ring->setEmissionRate(30);
    ring->setStartSize(8);
    batch->addChild(ring, 1);

    // Sixty steps are one second for each system, enough to fill the picture before any frame is
    // drawn.
    run(fountain, 60);
    run(ring, 60);
    // This first frame is not counted; the call count and the golden picture are taken from the
    // next one.
    render();
    const std::uint64_t before = knDrawCallCount;
    const platform::Picture& frame = render();
    // Exactly one call for the whole frame: both systems go out together, and nothing else in the
    // scene draws.
    EXPECT_EQ(knDrawCallCount, before + 1);
    EXPECT_TRUE(knot_test::matchesGolden(frame, "particles_batch_two_systems"));
}

}  // namespace

}  // namespace kn_particle_batch_node_test_cpp
