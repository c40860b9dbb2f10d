// The game as the shell runs it, on the tablet profile with the generated
// bundle, headless: the start-up (application launch to the first drawn
// frame), and one display frame (engine step, clips, drawing) on the
// inflation screen with its balloon at rest and on the moves screen with the
// animal standing. Analytics and the back end point at 127.0.0.1:9, where
// nothing answers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/shell/Shell.h"
#include "game/AnimalsData.h"
#include "game/InflationScene.h"
#include "game/KnotterbeastAppDelegate.h"
#include "game/MicrophoneMeters.h"
#include "game/MovesPopScene.h"
#include "knot2d/KNDirector.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"

namespace {

// A fresh program in a fresh home, for one measurement.
class Game {
public:
    Game() {
        platform::Application::purgeSharedApplication();
        KNDirector::purgeSharedDirector();
        ZOLKParentsSectionLib::purgeSharedInstance();
        AnimalsData::purgeSharedAnimalsdata();
        NoiseWidget::destoryNoiseWidget();
        platform::UserDefaults::resetStandardUserDefaults();
        _home = std::filesystem::temp_directory_path() / ("knot-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(_home);
        platform::Sandbox::setHome(_home.string());
        (void)platform::Sandbox::createHome();
        _delegate = platform::make<KnotterbeastAppDelegate>();
        shell = std::make_unique<Shell>(_delegate.get());
    }
    ~Game() {
        shell.reset();
        KNDirector::purgeSharedDirector();
        platform::Application::purgeSharedApplication();
        std::filesystem::remove_all(_home);
    }
    void frame() { shell->stepFrame(platform::Display::main().now() + 1.0 / 60); }
    void frames(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 60); ++i) frame();
    }
    template <class Scene, class Init>
    void enter(Init init) {
        auto* scene = new Scene;
        if (init(*scene)) KNDirector::sharedDirector()->replaceScene(scene);
        scene->release();
    }

    std::unique_ptr<Shell> shell;

private:
    std::filesystem::path _home;
    platform::Ref<KnotterbeastAppDelegate> _delegate;
};

bool setUp(benchmark::State& state) {
    static const bool ready = [] {
        std::string bundle = KNOT_BENCH_BUNDLE;
        if (const char* given = std::getenv("KNOT_BUNDLE")) bundle = given;
        if (!std::filesystem::is_directory(bundle)) return false;
        platform::Bundle::setMainBundlePath(bundle);
        platform::setLogSink([](const std::string&) {});
        return platform::Device::setCurrentProfile("ipad");
    }();
    if (!ready) state.SkipWithError("no content bundle (KNOT_BUNDLE)");
    return ready;
}

void BM_StartUpToFirstFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    for (auto _ : state) {
        Game game;
        if (!game.shell->launch()) state.SkipWithError("launch failed");
        game.frame();
        state.PauseTiming();
        // The program ends outside the measurement.
        game.shell->terminate();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUpToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_InflationFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    if (!game.shell->launch()) state.SkipWithError("launch failed");
    game.enter<InflationScene>([](InflationScene& s) { return s.initWithFirstBalloonSlidingOnEnter(true, false); });
    game.frames(4);  // the balloon slides in and rests
    for (auto _ : state) game.frame();
}
BENCHMARK(BM_InflationFrame)->Unit(benchmark::kMillisecond);

void BM_MovesFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    if (!game.shell->launch()) state.SkipWithError("launch failed");
    game.enter<MovesPopScene>([](MovesPopScene& s) { return s.init(); });
    game.frames(4);  // the animal stands in its idle loop
    for (auto _ : state) game.frame();
}
BENCHMARK(BM_MovesFrame)->Unit(benchmark::kMillisecond);

}  // namespace
