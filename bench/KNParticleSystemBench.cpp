// Ten particle systems of 1,000 live particles each, on Mesa's headless
// OpenGL ES at 64 x 64. Every frame each system ages, moves and rewrites all
// of its particles (gravity mode, turned quads), replacing those that die.
//
//   BM_ParticleUpdate       the ten updates: moving, quads written and
//                           uploaded (one buffer map per system)
//   BM_ParticleFrame        the updates and the draw (visit of the scene,
//                           ten draw calls) + glFlush
//   BM_ParticleBatchFrame   the same ten systems in one batch node: the
//                           updates write into its atlas, one draw call
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "knot2d/KNDirector.h"
#include "knot2d/KNParticleBatchNode.h"
#include "knot2d/KNParticleSystemQuad.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/device/KNGLView.h"
#include "mxmath/mxmath.h"
#include "platform/foundation/Object.h"

namespace {

constexpr int kSystems = 10;
constexpr std::uint64_t kParticles = 1000;
constexpr double kStep = 1.0 / 60;

struct Stage {
    KNScene* scene = nullptr;
    std::vector<KNParticleSystemQuad*> systems;
};

KNParticleSystemQuad* makeSystem(KNTexture2D* texture, int index) {
    KNParticleSystemQuad* s = KNParticleSystemQuad::particleWithTotalParticles(kParticles);
    if (!s) return nullptr;
    s->setTexture(texture);
    s->setDuration(kKNParticleDurationInfinity);
    s->setPosition({6.0 * index + 4, 8});
    s->setPosVar({4, 2});
    s->setAngle(90);
    s->setAngleVar(30);
    s->setSpeed(40);
    s->setSpeedVar(10);
    s->setGravity({0, -20});
    s->setRadialAccel(5);
    s->setTangentialAccel(3);
    s->setLife(2);
    s->setLifeVar(0.5f);
    // More than the capacity over a life: the systems stay full.
    s->setEmissionRate(700);
    s->setStartSize(4);
    s->setStartSizeVar(2);
    s->setEndSize(1);
    s->setStartSpinVar(90);
    s->setEndSpinVar(360);
    s->setStartColor({1, 0.5f, 0.2f, 1});
    s->setEndColor({0.2f, 0.2f, 1, 0});
    return s;
}

// A director with a 64 x 64 view running a scene of ten full systems, in a
// batch node or each on its own.
bool buildStage(Stage& stage, bool batched) {
    KNDirector::purgeSharedDirector();
    auto* director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {64, 64}}, platform::kGLColorFormatRGBA8, 0);
    if (!director || !view) return false;
    director->setView(view);
    view->layoutIfNeeded();
    director->setProjection(kKNDirectorProjection2D);

    std::vector<std::uint8_t> pixels(8 * 8 * 4, 255);
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 8, 8, {8, 8});
    });
    if (!texture) return false;
    stage.scene = KNScene::node();
    KNNode* parent = stage.scene;
    if (batched) {
        KNParticleBatchNode* batch = KNParticleBatchNode::batchNodeWithTexture(texture.get(), kSystems * kParticles);
        if (!batch) return false;
        stage.scene->addChild(batch);
        parent = batch;
    }
    srandom(1);
    for (int i = 0; i < kSystems; ++i) {
        KNParticleSystemQuad* s = makeSystem(texture.get(), i);
        if (!s) return false;
        parent->addChild(s);
        stage.systems.push_back(s);
    }
    for (int frame = 0; frame < 180; ++frame)
        for (KNParticleSystemQuad* s : stage.systems) s->update(kStep);
    for (KNParticleSystemQuad* s : stage.systems)
        if (s->particleCount() < kParticles * 9 / 10) return false;
    return true;
}

template <class Step>
void timeFrames(benchmark::State& state, bool batched, Step step) {
    platform::AutoreleasePool pool;
    Stage stage;
    if (!buildStage(stage, batched)) {
        state.SkipWithError("no OpenGL ES view, or the systems did not fill");
        return;
    }
    for (auto _ : state) {
        for (KNParticleSystemQuad* s : stage.systems) s->update(kStep);
        step(stage);
    }
    glFinish();
    state.SetItemsProcessed(state.iterations() * kSystems * static_cast<std::int64_t>(kParticles));
    pool.drain();
    KNDirector::purgeSharedDirector();
}

void draw(Stage& stage) {
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLPushMatrix();
    stage.scene->visit();
    mxGLPopMatrix();
    glFlush();
}

void BM_ParticleUpdate(benchmark::State& state) {
    timeFrames(state, false, [](Stage&) {});
}

void BM_ParticleFrame(benchmark::State& state) { timeFrames(state, false, draw); }

void BM_ParticleBatchFrame(benchmark::State& state) { timeFrames(state, true, draw); }

BENCHMARK(BM_ParticleUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleBatchFrame)->Unit(benchmark::kMillisecond);

}  // namespace
