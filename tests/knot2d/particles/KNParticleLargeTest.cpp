// Systems beyond what 16-bit indices address: 20,000 particles, each lighting
// one pixel of a 256 x 256 view, are all drawn, self-drawn or in a particle
// batch, whether the context draws with 32-bit indices or, as one without
// them, in runs of at most 16,384 quads.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>

#include "ParticleTestSupport.h"
#include "golden/Golden.h"
#include "knot2d/KNParticleBatchNode.h"
#include "knot2d/KNParticleSystemQuad.h"
#include "knot2d/KNTextureAtlas.h"

namespace kn_particle_large_test_cpp {

using platform::Point;

namespace {

constexpr std::uint64_t kParticles = 20000;
constexpr int kSide = 256;

// Live particle k is drawn over pixel cell k of the view (from the bottom
// left), wherever it moved: every live particle has a pixel of its own.
class GridParticles : public KNParticleSystemQuad {
public:
    void updateQuadWithParticle(sKNParticle* particle, const Point&) override {
        const auto cell = static_cast<int>(_particleIdx);
        KNParticleSystemQuad::updateQuadWithParticle(particle, Point{cell % kSide + 0.5, cell / kSide + 0.5});
    }
};

struct Case {
    const char* name;
    bool batched;
    bool uintIndices;
};

class KNParticleLargeTest : public knparticle_test::ParticleTest, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ParticleTest::SetUp();
        indices.emplace(GetParam().uintIndices);
    }
    void TearDown() override {
        indices.reset();
        ParticleTest::TearDown();
    }
    platform::Size viewSize() const override { return {double(kSide), double(kSide)}; }

    std::optional<knsprite_test::QuadIndexScope> indices;
};

TEST_P(KNParticleLargeTest, TwentyThousandParticlesAreAllDrawn) {
    if (GetParam().uintIndices && !indices->contextHasUint()) GTEST_SKIP() << "the context has no 32-bit indices";
    KNTexture2D* texture = solidTexture(2, 2);
    platform::Ref<GridParticles> system =
        platform::make<GridParticles>([](GridParticles& s) { return s.initWithTotalParticles(kParticles); });
    ASSERT_NE(system, nullptr);
    system->setTexture(texture);
    system->setDuration(kKNParticleDurationInfinity);
    system->setLife(1000);
    system->setEmissionRate(1e6f);
    system->setStartSize(1);
    system->setEndSize(kKNParticleStartSizeEqualToEndSize);
    system->setStartColor(knColor4F{1, 1, 1, 1});
    system->setEndColor(knColor4F{1, 1, 1, 1});
    if (GetParam().batched) {
        KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture);
        batch->addChild(system.get());
        scene->addChild(batch);
        EXPECT_EQ(batch->textureAtlas()->totalQuads(), kParticles);
        EXPECT_EQ(batch->textureAtlas()->indexType(),
                  GetParam().uintIndices ? GLenum(GL_UNSIGNED_INT) : GLenum(GL_UNSIGNED_SHORT));
    } else {
        scene->addChild(system.get());
        EXPECT_EQ(system->indexType(), GetParam().uintIndices ? GLenum(GL_UNSIGNED_INT) : GLenum(GL_UNSIGNED_SHORT));
    }
    start();
    system->update(1.0);  // emits every particle
    ASSERT_EQ(system->particleCount(), kParticles);

    const std::uint64_t before = knDrawCallCount;
    const platform::Picture& frame = render();
    EXPECT_EQ(knDrawCallCount - before, GetParam().uintIndices ? 1u : 2u) << "16-bit draws cover 16,384 quads each";
    int lit = 0;
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) lit += frame.pixels[i] == 255;
    EXPECT_EQ(lit, int(kParticles));
    EXPECT_TRUE(knot_test::matchesGolden(frame, "particles_20000"));
}

INSTANTIATE_TEST_SUITE_P(Table, KNParticleLargeTest,
                         testing::Values(Case{"SelfDrawn", false, true}, Case{"SelfDrawnSixteenBitRuns", false, false},
                                         Case{"Batched", true, true}, Case{"BatchedSixteenBitRuns", true, false}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace kn_particle_large_test_cpp
