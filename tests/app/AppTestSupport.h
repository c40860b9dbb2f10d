// What the shell suites share: a delegate whose window holds one view that
// records its touches, a recorder of accelerometer readings, scopes that
// put back the process-wide state they change, and in-process launches of
// the game against a back end of the test's, each frame's main-thread
// processor time kept.
#pragma once

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/PAIDataStore.h"
#include "app/shell/HeadlessShell.h"
#include "app/shell/Shell.h"
#include "game/AnimalsData.h"
#include "game/KnotterbeastAppDelegate.h"
#include "game/MicrophoneMeters.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "support/TestSupport.h"

namespace app_test {

class RecordingView : public platform::View {
public:
    struct Seen {
        platform::TouchPhase phase;
        platform::Point location;
    };
    std::vector<Seen> seen;

    void touchesBegan(const platform::TouchSet& t, platform::Event*) override { record(t); }
    void touchesMoved(const platform::TouchSet& t, platform::Event*) override { record(t); }
    void touchesEnded(const platform::TouchSet& t, platform::Event*) override { record(t); }
    void touchesCancelled(const platform::TouchSet& t, platform::Event*) override { record(t); }

private:
    void record(const platform::TouchSet& touches) {
        for (platform::Touch* t : touches) seen.push_back({t->phase(), t->locationInView(this)});
    }
};

// The landscape root controller, recording the motions that reach it.
class RecordingController : public RootViewController {
public:
    struct Motion {
        bool began;  // else ended
        platform::EventSubtype subtype;
    };
    std::vector<Motion> motions;

    void motionBegan(platform::EventSubtype m, platform::Event* e) override {
        if (e && e->type() == platform::EventType::Motion) motions.push_back({true, m});
    }
    void motionEnded(platform::EventSubtype m, platform::Event* e) override {
        if (e && e->type() == platform::EventType::Motion) motions.push_back({false, m});
    }
};

// A program of its own, as the game will plug in: a window on the screen's
// bounds whose landscape root controller's view holds a blue recording view
// over all of it.
class RecordingDelegate : public platform::ApplicationDelegate {
public:
    platform::Ref<platform::Window> window;
    platform::Ref<RecordingController> controller;
    platform::Ref<RecordingView> view;
    bool terminated = false;

    void applicationDidFinishLaunching(platform::Application*) override {
        window = platform::make<platform::Window>(
            [](platform::Window& w) { return w.initWithFrame(platform::Screen::mainScreen()->bounds()); });
        controller = platform::make<RecordingController>([](RecordingController& c) { return c.init(); });
        view = platform::make<RecordingView>();
        window->setRootViewController(controller);
        window->makeKeyAndVisible();
    }
    // Called once the shell has turned the root view: the recording view
    // covers the root view's (landscape) bounds.
    void fill() {
        platform::View* root = controller->view();
        view->initWithFrame(root->bounds());
        view->setBackgroundColor(platform::Color{0, 0, 1, 1});
        root->addSubview(view);
    }
    void applicationWillTerminate(platform::Application*) override { terminated = true; }
};

// Paints the engine's bottom left quarter-by-quarter corner green: the
// scene's origin, which the turned GL view puts at the viewer's top left.
class GreenCorner : public KNNode {
public:
    // A new corner in the running scene.
    static void addToRunningScene() {
        KNDirector::sharedDirector()->runningScene()->addChild(
            platform::make<GreenCorner>([](GreenCorner& c) { return c.init(); }));
    }

    void draw() override {
        // The view's storage, which holds fewer pixels than the picture in a
        // window smaller than it.
        const platform::Size px = KNDirector::sharedDirector()->view()->surfaceSize();
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, static_cast<GLsizei>(px.width / 4), static_cast<GLsizei>(px.height / 4));
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        glDisable(GL_SCISSOR_TEST);
    }
};

// The game's splash makes way for an empty scene, and every view but the
// engine's goes: below the GL view, which the engine clears to transparent
// black, the root view is blue. After one frame of the launched `shell`.
inline void showEmptySceneOverBlue(Shell& shell, KnotterbeastAppDelegate& game) {
    KNDirector* director = KNDirector::sharedDirector();
    director->replaceScene(KNScene::node());
    shell.stepFrame(platform::Display::main().now() + 1.0 / 60);
    platform::View* root = game.viewController()->view();
    for (const auto& view : std::vector<platform::Ref<platform::View>>(root->subviews()))
        if (view.get() != director->view()) view->removeFromSuperview();
    root->setBackgroundColor(platform::Color{0, 0, 1, 1});
}

class AccelerationRecorder : public platform::AccelerometerDelegate {
public:
    std::vector<platform::Acceleration> readings;
    void accelerometerDidAccelerate(platform::Accelerometer*, const platform::Acceleration& a) override {
        readings.push_back(a);
    }
    double strongest() const {
        double m = 0;
        for (const auto& a : readings) m = std::max({m, std::abs(a.x), std::abs(a.y), std::abs(a.z)});
        return m;
    }
};

// Fresh application and director, a device profile, a sandbox home and the
// accelerometer's delegate for one test; all put back at the end.
class ShellScope {
public:
    ShellScope(const std::string& profile, const std::string& home) : _profile(platform::Device::currentProfile()) {
        purgeGame();
        platform::Application::purgeSharedApplication();
        KNDirector::purgeSharedDirector();
        if (!platform::Device::setCurrentProfile(profile)) std::abort();
        platform::Sandbox::setHome(home);
        platform::UserDefaults::resetStandardUserDefaults();
    }
    ~ShellScope() {
        platform::Accelerometer::sharedAccelerometer()->setDelegate(nullptr);
        KNDirector::purgeSharedDirector();
        platform::Application::purgeSharedApplication();
        purgeGame();
        platform::Bundle::setMainBundlePath("");
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Device::setCurrentProfile(_profile);
    }
    ShellScope(const ShellScope&) = delete;
    ShellScope& operator=(const ShellScope&) = delete;

private:
    // What a launch of the game leaves behind.
    static void purgeGame() {
        ZOLKParentsSectionLib::purgeSharedInstance();
        AnimalsData::purgeSharedAnimalsdata();
        NoiseWidget::destoryNoiseWidget();
    }

    platform::DeviceProfile _profile;
};

// Sets (or with nullopt, removes) an environment variable for a scope.
class EnvScope {
public:
    EnvScope(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
        if (const char* old = std::getenv(_name.c_str())) _old = old;
        if (value)
            setenv(_name.c_str(), value->c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    ~EnvScope() {
        if (_old)
            setenv(_name.c_str(), _old->c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// The longest a stop (from the stop signal to the program's end) may take
// against an ordinary run's stop measured in the same test: what the design
// itself spends at the end on top of it, and nothing more. That is the
// writers' wait (the file writer's and the cache's, one wait of
// Shell::kEndSaveWaitSeconds) and the analytics store's
// (PAIDataStore::kEndSaveWaitSeconds); and, as for a turn (turnBound), half
// a second for the machine's load: the two runs are measured one after the
// other, and beyond the waits the end's own work (threads joined, files
// closed, the line that says what was not saved) took 0.36 s longer in the
// hostile run than in the ordinary one with two CI runs on the machine at
// once, where a quiet machine shows 0.05 s. The rows look for the stops of many seconds that
// the hostile part alone makes (20 to 30 s when they were found). The
// sanitizers' runs, many times slower, are not compared: half a second
// times their slowdown.
inline double stopBound(double ordinarySeconds) {
    if (knot_test::kUnderSanitizer) return 0.5 * knot_test::kSanitizerSlowdown;
    return ordinarySeconds + Shell::kEndSaveWaitSeconds + PAIDataStore::kEndSaveWaitSeconds + 0.5;
}

// The longest main-thread turn a run on a hostile disk, cache, back end or
// helper may take: half a second more than the same run made ordinary, or
// half as long again where the ordinary run's own longest turn (its first
// pictures composed while the renderer compiles) took longer than a second.
// The rows look for the turns of seconds that the hostile part alone makes
// (1.2 to 50 s when they were found), not for the machine's load: a frame's
// composing alone varies by a few hundred milliseconds with what the page
// shows and how busy the machine is. What the main thread must never do at
// all (a flush, a rename, a wait for a helper) the rows check by itself.
inline double turnBound(double ordinarySeconds) { return ordinarySeconds + std::max(0.5, ordinarySeconds / 2); }

// The calling thread's processor time, in seconds.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The application's id in the bundle's "Config".
inline std::string appIDOf(const std::filesystem::path& bundle) {
    std::optional<platform::Value> config = platform::propertyListFromFile((bundle / "Config.plist").string());
    const platform::Value id = config ? (*config)["Server"]["AppObjectID"] : platform::Value();
    return id.isString() ? id.string() : "";
}

// The bundle `generated`'s entries linked into `folder`, with a "Config"
// whose back end is `host` ("127.0.0.1:<port>", over plain HTTP).
inline std::string bundleWithBackEnd(const std::filesystem::path& generated, const std::filesystem::path& folder,
                                     const std::string& host) {
    namespace fs = std::filesystem;
    const fs::path bundle = folder / "bundle";
    fs::create_directories(bundle);
    for (const fs::directory_entry& entry : fs::directory_iterator(generated))
        if (entry.path().filename() != "Config.plist")
            fs::create_directory_symlink(entry.path(), bundle / entry.path().filename());
    std::optional<platform::Value> config = platform::propertyListFromFile((generated / "Config.plist").string());
    EXPECT_TRUE(config);
    if (!config) return bundle.string();
    platform::Value server = (*config)["Server"];
    server.set("Scheme", std::string("http"));
    server.set("Host", host);
    config->set("Server", server);
    EXPECT_TRUE(
        platform::writePropertyList(*config, (bundle / "Config.plist").string(), platform::PropertyListFormat::XML));
    return bundle.string();
}

inline std::string bundleWithBackEnd(const std::filesystem::path& generated, const knot_test::TempDir& dir,
                                     const std::string& host) {
    return bundleWithBackEnd(generated, dir.path(), host);
}

// An in-process launch of the game: its exit status and each frame's
// main-thread processor time (frame n at costs[n - 1]).
struct TimedLaunch {
    int status = -1;
    std::vector<double> costs;  // seconds
};

// Launches the game in this process on `bundle` with a device `profile` and
// a fresh home, headless on frame time, for at most `frames` frames. Every
// frame is shown (its picture composed, every view drawn that needs it, as a
// window shows it) and its main-thread processor time kept; then `step`
// (frame number, shell) steers the run and ends it with shell.requestEnd().
// What `step` itself takes counts to the next frame. `homeDir` is the home
// of a launch that follows another on it (a fresh one without).
inline TimedLaunch runTimedLaunch(const std::string& profile, const std::string& bundle, std::uint64_t frames,
                                  const std::function<void(std::uint64_t frame, Shell& shell)>& step,
                                  const std::string& homeDir = "") {
    TimedLaunch run;
    const knot_test::TempDir home;
    ShellScope scope(profile, homeDir.empty() ? home.str() : homeDir);
    // The back end and the store of an earlier launch in this process.
    ZOLKAPI::purgeSharedInstance();
    ZOLKCoreDataManager::purgeDefaultManager();
    platform::Bundle::setMainBundlePath(bundle);

    platform::RunLoop::startFrameTime();
    struct EndFrameTime {
        ~EndFrameTime() { platform::RunLoop::endFrameTime(); }
    } endFrameTime;
    Shell shell;
    EXPECT_TRUE(shell.launch());
    double last = threadCpuSeconds();
    ShellOptions options;
    options.frames = frames;
    options.pace = ShellOptions::Pace::FrameTime;
    options.afterFrame = [&](std::uint64_t frame) {
        shell.composeFrame();
        run.costs.push_back(threadCpuSeconds() - last);
        step(frame, shell);
        last = threadCpuSeconds();
    };
    run.status = HeadlessShell().run(shell, options);
    return run;
}

}  // namespace app_test
