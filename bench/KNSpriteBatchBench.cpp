// 10,000 sprites moving in one batch node, drawn at 64 x 64 on Mesa's
// headless OpenGL ES. Every frame each sprite moves, so every quad is
// recomputed and the whole atlas is uploaded again.
//
//   BM_SpriteBatchUpdate  move + the quads rewritten into the atlas, no GL
//   BM_SpriteBatchSubmit  move + visit (sort check, 10,000 quads rewritten,
//                         atlas upload, one draw call) + glFlush
//   BM_SpriteBatchFrame   move + the director's whole frame (tick, clear,
//                         visit, present with the read-back of the picture)
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "knot2d/KNDirector.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/device/KNGLView.h"
#include "mxmath/mxmath.h"
#include "platform/foundation/Object.h"

namespace {

constexpr int kSprites = 10000;

struct Stage {
    KNDirectorIOS* director = nullptr;
    KNScene* scene = nullptr;
    KNSpriteBatchNode* batch = nullptr;
    std::vector<KNSprite*> sprites;
};

// A director with a 64 x 64 view running a scene of one batch node.
bool buildStage(Stage& stage) {
    KNDirector::purgeSharedDirector();
    stage.director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {64, 64}}, platform::kGLColorFormatRGBA8, 0);
    if (!stage.director || !view) return false;
    stage.director->setView(view);
    view->layoutIfNeeded();
    stage.director->setProjection(kKNDirectorProjection2D);

    std::vector<std::uint8_t> pixels(8 * 8 * 4, 255);
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, 8, 8, {8, 8});
    });
    if (!texture) return false;
    stage.batch = KNSpriteBatchNode::batchNodeWithTexture(texture, kSprites);
    stage.scene = KNScene::node();
    stage.scene->addChild(stage.batch);
    for (int i = 0; i < kSprites; ++i) {
        KNSprite* s = KNSprite::spriteWithTexture(stage.batch->texture());
        s->setColor(knColor3B{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), 200});
        stage.batch->addChild(s, i % 3);
        stage.sprites.push_back(s);
    }
    stage.director->runWithScene(stage.scene);  // draws the first frame and sorts the batch
    return stage.batch->textureAtlas()->totalQuads() == kSprites;
}

void moveAll(Stage& stage, std::int64_t frame) {
    for (int i = 0; i < kSprites; ++i) {
        stage.sprites[static_cast<std::size_t>(i)]->setPosition(
            {double((i * 7 + frame) % 64), double((i * 13 + frame * 3) % 64)});
    }
}

// Times `step` on a built stage, with every sprite moved before each call.
// The GPU is drained after the timed loop, so that no queued work spills
// into the next benchmark.
template <class Step>
void timeFrames(benchmark::State& state, Step step) {
    platform::AutoreleasePool pool;
    Stage stage;
    if (!buildStage(stage)) {
        state.SkipWithError("no OpenGL ES view");
        return;
    }
    std::int64_t frame = 0;
    for (auto _ : state) {
        moveAll(stage, ++frame);
        step(stage);
    }
    glFinish();
    state.SetItemsProcessed(state.iterations() * kSprites);
    KNDirector::purgeSharedDirector();
}

void BM_SpriteBatchSubmit(benchmark::State& state) {
    timeFrames(state, [](Stage& stage) {
        mxGLMatrixMode(MX_GL_MODELVIEW);
        mxGLPushMatrix();
        stage.scene->visit();
        mxGLPopMatrix();
        glFlush();
    });
}

void BM_SpriteBatchUpdate(benchmark::State& state) {
    timeFrames(state, [](Stage& stage) {
        for (KNSprite* s : stage.sprites) s->updateTransform();
    });
}

void BM_SpriteBatchFrame(benchmark::State& state) {
    timeFrames(state, [](Stage& stage) { stage.director->drawScene(); });
}

BENCHMARK(BM_SpriteBatchUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteBatchSubmit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteBatchFrame)->Unit(benchmark::kMillisecond);

}  // namespace
