// The game as the shell runs it, with the generated bundle, headless, on the
// tablet and on the retina tablet (the largest picture, 2048 x 1536):
//
//   StartUpToFirstFrame   application launch to the first drawn frame
//   SplashFrame           the splash screen: its balloon floating in and drifting
//   InflationFrame        one display frame of the inflation screen, its balloon at rest
//   MovesIdleFrame        the moves screen, the animal in its idle loop (the clip at 0.6)
//   MovesClipFrame        the moves screen while a move plays: the clip at full rate
//   PopFrame              the frames of the pop's burst, also on the phones; its
//                         counters give the pixels the particles fill a frame, in
//                         screens ("fill"; "glow fill" for the burst's glow alone)
//
// A frame is what a headless run without pictures does (engine step, clips,
// drawing); with "shown" it also builds the picture the window shows or a
// recording encodes. CPU time is the whole process's: the GL driver draws on
// threads of its own. Analytics and the back end point at 127.0.0.1:9, where
// nothing answers.
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/shell/Shell.h"
#include "game/Animal.h"
#include "game/AnimalsData.h"
#include "game/InflationScene.h"
#include "game/KnotterbeastAppDelegate.h"
#include "game/MicrophoneMeters.h"
#include "game/MovesPopLayer.h"
#include "game/MovesPopScene.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNParticleSystemQuad.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/gles/GLContext.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"

namespace {

const char* const kProfiles[] = {"ipad", "ipad-retina", "iphone", "iphone-retina"};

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
    // A frame counts until its pixels are drawn: a GL driver that draws on
    // threads of its own would otherwise carry the work of the frames before
    // (a whole screen's start-up, or frames played while the timer was
    // paused) into the frames measured.
    void frame() {
        shell->stepFrame(platform::Display::main().now() + 1.0 / 60);
        if (shown) benchmark::DoNotOptimize(shell->composeFrame().pixels.data());
        if (platform::GLContext::currentContext()) glFinish();
    }
    void frames(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 60); ++i) frame();
    }
    // Frames until `done`, at most `seconds` of them; whether it came.
    template <class Done>
    bool framesUntil(Done done, double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 60) && !done(); ++i) frame();
        return done();
    }
    template <class Scene, class Init>
    void enter(Init init) {
        auto* scene = new Scene;
        if (init(*scene)) KNDirector::sharedDirector()->replaceScene(scene);
        scene->release();
    }
    MovesPopLayer* moves() const {
        auto* scene = dynamic_cast<MovesPopScene*>(KNDirector::sharedDirector()->runningScene());
        return scene ? scene->layer() : nullptr;
    }
    // Enters the moves screen, waits until the animal takes touches, then
    // until the white sheet that covers the screen's start has faded (half a
    // second from entering): until then every frame also blends a sheet the
    // size of the screen.
    bool enterMoves() {
        enter<MovesPopScene>([](MovesPopScene& s) { return s.init(); });
        const bool ready = framesUntil(
            [&] {
                MovesPopLayer* l = moves();
                return l && l->allowTouch() && l->zolkMoviePlayer() && l->zolkMoviePlayer()->avPlayer() &&
                       l->zolkMoviePlayer()->avPlayer()->rate() > 0;
            },
            10);
        if (ready) frames(0.6);
        return ready && moves();
    }

    std::unique_ptr<Shell> shell;
    bool shown = false;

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
        return true;
    }();
    if (!ready) {
        state.SkipWithError("no content bundle (KNOT_BUNDLE)");
        return false;
    }
    const char* profile = kProfiles[state.range(0)];
    if (!platform::Device::setCurrentProfile(profile)) {
        state.SkipWithError("unknown device profile");
        return false;
    }
    state.SetLabel(std::string(profile) + (state.range(1) ? ", shown" : ""));
    return true;
}

// Each case on both tablets, with and without the shown picture.
void profiles(benchmark::internal::Benchmark* b) {
    b->ArgNames({"device", "shown"});
    for (int device : {0, 1})
        for (int shown : {0, 1}) b->Args({device, shown});
}

// The pop also on the phones, whose bursts are smaller and fewer.
void popProfiles(benchmark::internal::Benchmark* b) {
    profiles(b);
    for (int device : {2, 3}) b->Args({device, 0});
}

// The part of a quad (in world points) that lies on the screen, in points:
// the quad clipped to each edge of the screen in turn, then its area.
double areaOnScreen(std::vector<platform::Point> polygon, platform::Size screen) {
    auto clip = [&](auto inside, auto cross) {
        std::vector<platform::Point> kept;
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const platform::Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
            if (inside(a)) kept.push_back(a);
            if (inside(a) != inside(b)) kept.push_back(cross(a, b));
        }
        polygon = std::move(kept);
    };
    auto atX = [](double x) {
        return [x](platform::Point a, platform::Point b) {
            return platform::Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)};
        };
    };
    auto atY = [](double y) {
        return [y](platform::Point a, platform::Point b) {
            return platform::Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y};
        };
    };
    clip([](platform::Point p) { return p.x >= 0; }, atX(0));
    clip([&](platform::Point p) { return p.x <= screen.width; }, atX(screen.width));
    clip([](platform::Point p) { return p.y >= 0; }, atY(0));
    clip([&](platform::Point p) { return p.y <= screen.height; }, atY(screen.height));
    double twice = 0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const platform::Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return std::abs(twice) / 2;
}

// The screen's share that a system's quads of this frame fill, counted once
// per quad (so 2 is two screens' worth of pixels, however they overlap).
double screensFilled(KNParticleSystemQuad* system) {
    const platform::Size screen = KNDirector::sharedDirector()->winSize();
    const std::uint64_t count = std::min(system->particleCount(), system->totalParticles());
    double area = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const knV3F_C4B_T2F_Quad& q = system->quads()[i];
        std::vector<platform::Point> corners;
        for (const auto* v : {&q.bl, &q.br, &q.tr, &q.tl})
            corners.push_back(system->convertToWorldSpace({v->vertices.x, v->vertices.y}));
        area += areaOnScreen(std::move(corners), screen);
    }
    return area / (screen.width * screen.height);
}

void BM_StartUpToFirstFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    for (auto _ : state) {
        Game game;
        game.shown = state.range(1) != 0;
        if (!game.shell->launch()) state.SkipWithError("launch failed");
        game.frame();
        state.PauseTiming();
        // The program ends outside the measurement.
        game.shell->terminate();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUpToFirstFrame)
    ->Apply(profiles)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

void BM_SplashFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    game.shown = state.range(1) != 0;
    if (!game.shell->launch()) state.SkipWithError("launch failed");
    for (auto _ : state) game.frame();
}
BENCHMARK(BM_SplashFrame)->Apply(profiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_InflationFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    game.shown = state.range(1) != 0;
    if (!game.shell->launch()) state.SkipWithError("launch failed");
    game.enter<InflationScene>([](InflationScene& s) { return s.initWithFirstBalloonSlidingOnEnter(true, false); });
    game.frames(4);  // the balloon slides in and rests
    for (auto _ : state) game.frame();
}
BENCHMARK(BM_InflationFrame)->Apply(profiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_MovesIdleFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    game.shown = state.range(1) != 0;
    if (!game.shell->launch() || !game.enterMoves()) {
        state.SkipWithError("the moves screen did not become ready");
        return;
    }
    for (auto _ : state) game.frame();
}
BENCHMARK(BM_MovesIdleFrame)->Apply(profiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_MovesClipFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    game.shown = state.range(1) != 0;
    if (!game.shell->launch() || !game.enterMoves()) {
        state.SkipWithError("the moves screen did not become ready");
        return;
    }
    const platform::Rect animal = AnimalsData::sharedAnimalsdata()->currentAnimal()->animalRect();
    const platform::Point centre{animal.origin.x + animal.size.width / 2, animal.origin.y + animal.size.height / 2};
    auto playing = [&] {
        MovesPopLayer* l = game.moves();
        return l && l->zolkMoviePlayer() && l->zolkMoviePlayer()->avPlayer()->rate() == 1.0;
    };
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (!playing()) {
            // The next move, outside the measurement: the clip at full rate.
            state.PauseTiming();
            if (!game.framesUntil([&] { return game.moves() && game.moves()->allowTouch(); }, 10)) {
                state.SkipWithError("the animal takes no more touches");
                break;
            }
            game.moves()->startMove(centre);
            if (!game.framesUntil(playing, 5)) {
                state.SkipWithError("no move played");
                break;
            }
            state.ResumeTiming();
        }
        game.frame();
        ++frames;
    }
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_MovesClipFrame)->Apply(profiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_PopFrame(benchmark::State& state) {
    if (!setUp(state)) return;
    Game game;
    game.shown = state.range(1) != 0;
    if (!game.shell->launch()) state.SkipWithError("launch failed");
    // The burst's first half second, popped anew in a fresh moves screen.
    constexpr int kBurstFrames = 30;
    int left = 0;
    // The particles' fill over the frames measured, outside the measurement.
    double fill = 0, glowFill = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            if (!game.enterMoves()) {
                state.SkipWithError("the moves screen did not become ready");
                break;
            }
            game.moves()->emitterTrigger();
            left = kBurstFrames;
            state.ResumeTiming();
        }
        game.frame();
        --left;
        state.PauseTiming();
        // The layer's particle systems in the order the pop added them:
        // the glow comes first.
        bool first = true;
        if (KNArray* children = game.moves() ? game.moves()->children() : nullptr)
            for (platform::Object* child : *children)
                if (auto* system = dynamic_cast<KNParticleSystemQuad*>(child); system && system->quads()) {
                    const double screens = screensFilled(system);
                    fill += screens;
                    if (first) glowFill += screens;
                    first = false;
                }
        ++frames;
        state.ResumeTiming();
    }
    if (frames) {
        state.counters["fill"] = fill / static_cast<double>(frames);
        state.counters["glow fill"] = glowFill / static_cast<double>(frames);
    }
}
BENCHMARK(BM_PopFrame)->Apply(popProfiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
