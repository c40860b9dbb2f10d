// One frame of a grid effect on a full-window layer, drawn by the director on
// Mesa's headless OpenGL ES at the tablet's sizes:
//
//   BM_GridEffectFrame/1   1024 x 768 pixels (content scale 1)
//   BM_GridEffectFrame/2   the retina tablet: 1024 x 768 points, 2048 x 1536
//                          pixels, captured and drawn at every pixel
//
// Each frame moves the mesh (a 3D wave over 16 x 12 cells), captures the
// layer into the grid's texture and draws the mesh, with the read-back of the
// picture the headless view presents.
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "knot2d/KNActionGrid3D.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Device.h"

namespace {

void BM_GridEffectFrame(benchmark::State& state) {
    platform::AutoreleasePool pool;
    const bool retina = state.range(0) == 2;
    const platform::DeviceProfile saved = platform::Device::currentProfile();
    if (!platform::Device::setCurrentProfile(retina ? "ipad-retina" : "ipad")) {
        state.SkipWithError("no tablet profile");
        return;
    }
    KNDirector::purgeSharedDirector();
    auto* director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {1024, 768}}, platform::kGLColorFormatRGBA8, 0);
    if (!director || !view) {
        state.SkipWithError("no OpenGL ES view");
        (void)platform::Device::setCurrentProfile(saved);
        return;
    }
    director->setView(view);
    if (retina) director->enableRetinaDisplay(true);
    view->layoutIfNeeded();
    KNScene* scene = KNScene::node();
    KNLayerColor* layer = KNLayerColor::layerWithColor({40, 120, 220, 255});
    layer->addChild(KNLayerColor::layerWithColor({240, 200, 40, 255}, 300, 200));
    scene->addChild(layer);
    director->runWithScene(scene);
    KNActionInterval* waves = KNWaves3D::actionWithDuration(1, {16, 12}, 2, 30);
    waves->startWithTarget(layer);
    double t = 0;
    for (auto _ : state) {
        t += 0.01;
        if (t > 1) t = 0;
        waves->update(t);
        director->drawScene();
    }
    glFinish();
    state.counters["pixels"] = double(director->winSizeInPixels().width * director->winSizeInPixels().height);
    KNDirector::purgeSharedDirector();
    (void)platform::Device::setCurrentProfile(saved);
}

BENCHMARK(BM_GridEffectFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
