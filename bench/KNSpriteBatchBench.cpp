// N sprites moving in one batch node (N = 1,000, 10,000, 50,000), each 2 x 2
// points of one 8 x 8 texture, drawn into a 64 x 64 view on Mesa's headless
// OpenGL ES. Every frame each sprite moves, so every quad is recomputed and
// uploaded again.
//
//   BM_SpriteBatchEngine/N  the engine's own share of a frame: move + visit
//                           (sort check, transforms, quads rewritten into the
//                           atlas, the quads copied into the vertex buffer)
//                           with the driver's work skipped: no draw call, and
//                           no fresh store for the vertex buffer each frame
//                           (the copy goes into the store it already has)
//   BM_SpriteBatchSubmit/N  move + visit with the draw call + glFinish: the
//                           frame including the driver's share
//   BM_SpriteBatchFrame/N   move + the director's whole frame (tick, clear,
//                           visit, present with the read-back of the picture)
//
//   BM_SpriteBatchFirstSort/N  the first sort of a batch whose N children
//                           came with three z values mixed (i % 3): the
//                           children put in order and the quads moved with them
//
// The per-sprite figure is the reported time divided by N (items_per_second
// gives its inverse). llvmpipe rasterises on the calling thread unless
// LP_NUM_THREADS says otherwise, so that the CPU time of a frame holds the
// driver's whole share. faults/frame counts the page faults of a frame.
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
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

// Before the first GL context, which reads it.
const bool gDriverOnCallingThread = [] { return setenv("LP_NUM_THREADS", "0", 0) == 0; }();

// While set, glDrawElements returns at once, and so does a request for a
// fresh store of the same size for the bound vertex buffer (the driver
// allocates and clears one): what is left of a frame is the engine's own work.
bool gSkipDraws = false;

using DrawElements = void (*)(GLenum, GLsizei, GLenum, const void*);
using BufferData = void (*)(GLenum, GLsizeiptr, const void*, GLenum);

DrawElements realDrawElements() {
    static const auto real = reinterpret_cast<DrawElements>(dlsym(RTLD_NEXT, "glDrawElements"));
    return real;
}

BufferData realBufferData() {
    static const auto real = reinterpret_cast<BufferData>(dlsym(RTLD_NEXT, "glBufferData"));
    return real;
}

}  // namespace

// The engine, linked statically into this program, calls these definitions;
// they forward to the GL library's unless the driver's work is skipped.
extern "C" void glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices) {
    if (gSkipDraws) return;
    if (DrawElements real = realDrawElements()) real(mode, count, type, indices);
}

extern "C" void glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
    if (gSkipDraws && target == GL_ARRAY_BUFFER && !data) {
        GLint current = -1;
        glGetBufferParameteriv(target, GL_BUFFER_SIZE, &current);
        if (current == size) return;
    }
    if (BufferData real = realBufferData()) real(target, size, data, usage);
}

namespace {

struct Stage {
    KNDirectorIOS* director = nullptr;
    KNScene* scene = nullptr;
    KNSpriteBatchNode* batch = nullptr;
    std::vector<KNSprite*> sprites;
};

// A director with a 64 x 64 view running a scene of one batch node of `count`
// sprites; with `run` false the scene is built but neither run nor sorted.
bool buildStage(Stage& stage, int count, bool run = true) {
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
    stage.batch = KNSpriteBatchNode::batchNodeWithTexture(texture, static_cast<std::uint64_t>(count));
    stage.scene = KNScene::node();
    stage.scene->addChild(stage.batch);
    for (int i = 0; i < count; ++i) {
        KNSprite* s = KNSprite::spriteWithTexture(stage.batch->texture(), {{0, 0}, {2, 2}});
        s->setColor(knColor3B{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), 200});
        stage.batch->addChild(s, i % 3);
        stage.sprites.push_back(s);
    }
    if (run) stage.director->runWithScene(stage.scene);  // draws the first frame and sorts the batch
    return stage.batch->textureAtlas()->totalQuads() == static_cast<std::uint64_t>(count);
}

// Out of line, as is visitScene, so that a profile can tell the two apart.
[[gnu::noinline]] void moveAll(Stage& stage, std::int64_t frame) {
    const auto count = static_cast<std::int64_t>(stage.sprites.size());
    for (std::int64_t i = 0; i < count; ++i) {
        stage.sprites[static_cast<std::size_t>(i)]->setPosition(
            {double((i * 7 + frame) % 64), double((i * 13 + frame * 3) % 64)});
    }
}

[[gnu::noinline]] void visitScene(Stage& stage) {
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLPushMatrix();
    stage.scene->visit();
    mxGLPopMatrix();
}

// Page faults of the process so far: a frame that gives memory back to the
// system and asks for it again pays one for every page.
long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Times `step` on a built stage, with every sprite moved before each call.
// The GPU is drained after the timed loop, so that no queued work spills
// into the next benchmark.
template <class Step>
void timeFrames(benchmark::State& state, Step step) {
    platform::AutoreleasePool pool;
    Stage stage;
    const auto count = static_cast<int>(state.range(0));
    bool built = false;
    try {
        built = buildStage(stage, count);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        KNDirector::purgeSharedDirector();
        return;
    }
    if (!built) {
        state.SkipWithError("no OpenGL ES view, or the batch did not take every sprite");
        return;
    }
    std::int64_t frame = 0;
    const long faultsBefore = pageFaults();
    for (auto _ : state) {
        moveAll(stage, ++frame);
        step(stage);
    }
    glFinish();
    state.counters["faults/frame"] =
        static_cast<double>(pageFaults() - faultsBefore) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    KNDirector::purgeSharedDirector();
}

void BM_SpriteBatchEngine(benchmark::State& state) {
    gSkipDraws = true;
    timeFrames(state, [](Stage& stage) { visitScene(stage); });
    gSkipDraws = false;
}

void BM_SpriteBatchSubmit(benchmark::State& state) {
    timeFrames(state, [](Stage& stage) {
        visitScene(stage);
        glFinish();
    });
}

void BM_SpriteBatchFrame(benchmark::State& state) {
    timeFrames(state, [](Stage& stage) { stage.director->drawScene(); });
}

void BM_SpriteBatchFirstSort(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        platform::AutoreleasePool pool;
        Stage stage;
        if (!buildStage(stage, count, false)) {
            state.SkipWithError("no OpenGL ES view, or the batch did not take every sprite");
            KNDirector::purgeSharedDirector();
            return;
        }
        state.ResumeTiming();
        stage.batch->sortAllChildren();
        state.PauseTiming();
        KNDirector::purgeSharedDirector();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_SpriteBatchFirstSort)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteBatchEngine)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpriteBatchSubmit)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteBatchFrame)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
