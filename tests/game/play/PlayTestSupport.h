// What the play suites share: the generated bundle seen through a folder of
// links whose "Config" points the back end at a refused loopback port (and
// whose information list and Settings bundle a test may change), a fresh
// home, application, director and game state per test, the game launched
// through the shell on a device profile, display frames on the virtual
// clock, touches at scene points, and a tracker that records every event.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/Shell.h"
#include "game/AnimalsData.h"
#include "game/KnotterbeastAppDelegate.h"
#include "game/MicrophoneMeters.h"
#include "game/SplashScene.h"
#include "knot2d/KNAnimationCache.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SystemSound.h"
#include "platform/ui/DisplayLink.h"
#include "support/game/GameTestSupport.h"
#include "support/parents/ParentsSectionTestSupport.h"
#include "support/parents/ParentsUITestSupport.h"

namespace play_test {

namespace fs = std::filesystem;

class PlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
        generated = platform::Bundle::mainBundle()->bundlePath();
        mirrorBundle();
        platform::Bundle::setMainBundlePath(bundlePath.string());
        freshState();
        platform::Sandbox::setHome(home.str());
    }
    void TearDown() override {
        shell.reset();  // terminates the run
        game = nullptr;
        ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
        platform::RunLoop::main()->runUntil([] { return false; }, 0.05);  // the last completions
        freshState();
        platform::Sandbox::setHome("");
        platform::Bundle::setMainBundlePath("");
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    }

    // The game launched through the shell on `profile`, with events recorded.
    void launch(const char* profile) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
        game = platform::make<KnotterbeastAppDelegate>();
        shell = std::make_unique<Shell>(game.get());
        ASSERT_TRUE(shell->launch());
        tracker = platform::make<parents_ui_test::RecordingTracker>();
        PAI::sharedInstance()->setDefaultTracker(tracker.get());
    }

    // Display frames of 1/60 s for `seconds` (to the nearest frame).
    void advance(double seconds) {
        platform::Display& display = platform::Display::main();
        const int frames = static_cast<int>(seconds * 60 + 0.5);
        for (int i = 0; i < frames; ++i) shell->stepFrame(display.now() + display.refreshInterval());
    }
    // Frames until `done` holds; false after `limit` frames.
    bool advanceUntil(const std::function<bool()>& done, int limit = 1200) {
        for (int i = 0; i < limit && !done(); ++i) advance(1.0 / 60);
        return done();
    }

    // The engine's actions and timers move on by `seconds` in one tick
    // between two frames: for waits whose frames a test does not look at.
    // (A new action's first tick counts no time, hence the frame before.)
    void skipAhead(double seconds) {
        advance(1.0 / 60);
        director()->scheduler()->update(seconds);
        advance(1.0 / 60);
    }

    static KNDirector* director() { return KNDirector::sharedDirector(); }
    static SplashLayer* splash() {
        KNScene* scene = director()->runningScene();
        if (!dynamic_cast<SplashScene*>(scene) || !scene->children() || scene->children()->count() == 0) return nullptr;
        return dynamic_cast<SplashLayer*>(scene->children()->objectAtIndex(0));
    }
    // A point of the engine's scene as a point of the window.
    static platform::Point inWindow(const platform::Point& scenePoint) {
        KNGLView* view = director()->view();
        return view->convertPointToView(director()->convertToUI(scenePoint), nullptr);
    }
    void tapScene(const platform::Point& scenePoint, std::int64_t finger = 1) {
        const platform::Point p = inWindow(scenePoint);
        shell->window()->beginTouch(finger, p);
        shell->window()->endTouch(finger, p);
    }
    static platform::Point windowCentreOf(platform::View* view) {
        return view->convertPointToView(view->bounds().center(), nullptr);
    }
    int events(const std::string& category) const {
        int n = 0;
        for (const std::string& c : tracker->categories()) n += c == category;
        return n;
    }

    // Rewrites a property list of the test's bundle (a file of its own, no
    // longer a link to the generated one).
    void editBundleList(const std::string& name, const std::function<void(platform::Value&)>& edit) {
        const fs::path path = bundlePath / name;
        std::optional<platform::Value> list = platform::propertyListFromFile(path.string());
        ASSERT_TRUE(list) << path;
        edit(*list);
        fs::remove(path);
        ASSERT_TRUE(platform::writePropertyList(*list, path.string(), platform::PropertyListFormat::XML));
    }
    // Replaces the Settings bundle's specifiers.
    void writeSettings(const platform::Value& specifiers) {
        const fs::path dir = bundlePath / "Settings.bundle";
        fs::remove_all(dir);
        fs::create_directories(dir);
        platform::Value root;
        root.set("PreferenceSpecifiers", specifiers);
        ASSERT_TRUE(
            platform::writePropertyList(root, (dir / "Root.plist").string(), platform::PropertyListFormat::XML));
    }

    std::string generated;
    knot_test::TempDir bundles, home;
    // This run's bundle: a new folder under `bundles` at each SetUp.
    fs::path bundlePath;
    platform::Ref<KnotterbeastAppDelegate> game;
    std::unique_ptr<Shell> shell;
    platform::Ref<parents_ui_test::RecordingTracker> tracker;

private:
    // Links to every entry of the generated bundle, but a "Config" of its own.
    void mirrorBundle() {
        static int runs = 0;
        bundlePath = bundles.path() / ("bundle-" + std::to_string(++runs));
        fs::create_directories(bundlePath);
        for (const fs::directory_entry& entry : fs::directory_iterator(generated))
            if (entry.path().filename() != "Config.plist")
                fs::create_directory_symlink(entry.path(), bundlePath / entry.path().filename());
        std::optional<platform::Value> config = platform::propertyListFromFile(generated + "/Config.plist");
        ASSERT_TRUE(config);
        platform::Value server = (*config)["Server"];
        server.set("Scheme", std::string("http"));
        server.set("Host", refusedHost());
        config->set("Server", server);
        ASSERT_TRUE(platform::writePropertyList(*config, (bundlePath / "Config.plist").string(),
                                                platform::PropertyListFormat::XML));
    }
    static std::string refusedHost() { return parents_section_test::refusedHost(); }
    static void freshState() {
        KNDirector::purgeSharedDirector();
        platform::Application::purgeSharedApplication();
        platform::UserDefaults::resetStandardUserDefaults();
        const std::string collect = "http://" + refusedHost() + "/collect";
        PAI::setCollectEndpoints(collect, collect);
        PAI::sharedInstance()->reset();
        ZOLKParentsSectionLib::purgeSharedInstance();
        ZOLKAPI::purgeSharedInstance();
        ZOLKCoreDataManager::purgeDefaultManager();
        AnimalsData::purgeSharedAnimalsdata();
        NoiseWidget::destoryNoiseWidget();
        Recorder::purgeSharedRecorder();
        platform::SystemSound::reset();
        platform::AudioSession::resetSharedInstance();
        KNTextureCache::purgeSharedTextureCache();
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
        KNAnimationCache::purgeSharedAnimationCache();
        // The file lookup keeps the main bundle it was made with.
        KNFileUtils::sharedFileUtils()->setBundle(platform::Bundle::mainBundle());
        KNFileUtils::sharedFileUtils()->purgeCachedEntries();
    }
};

}  // namespace play_test
