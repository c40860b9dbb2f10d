// The game's application delegate and its root view controller. The delegate
// builds the running system at launch (audio session, window, director and
// GL view, defaults, animal table, the splash scene, the parents section)
// and answers the lifecycle events. Other parts of the game reach the root
// view controller through it:
//
//   KnotterbeastAppDelegate::shared()->viewController()->view()
//
// The launch, in its order:
//
//   1  counters, start date, played table     12 default texture format RGBA8888
//   2  idle timer off                         13 device suffixes of the file lookup
//   3  audio session, route listener, route   14 60 frames a second
//   4  noise meter (phones only)              15 GL view into the controller's view
//   5  screen sides                           16 controller as the window's root, shown
//   6  window                                 17 Settings bundle defaults (tablet only)
//   7  director, full-screen layout           18 "savePicturesToAlbum" default, saved
//   8  GL view: landscape, turned, clear      19 animal table
//   9  2D projection                          20 splash scene runs
//   10 root view controller                   21 parents section registered
//   11 retina display                         22 social client (only with "KithAppID")
//
// Each step is named in the stall detector's turn of the launch, and a stop
// asked meanwhile (a stop signal) ends the launch between two steps; the
// shell then ends the run as usual. No step waits for the disk: the defaults
// and the pictures record go to the file writer, the parents cache's tables
// to its own writer.
//
// Resigning active pauses the moves scene's clip (and mutes the lullaby),
// becoming active resumes it; no other scene is touched by these events.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

class Sound;

// Keeps the game in landscape: both landscape orientations on a tablet,
// landscape left on a phone.
class RootViewController : public platform::ViewController {
public:
    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) override;
    bool shouldAutorotate() override { return true; }
    unsigned long supportedInterfaceOrientations() override;
    void willRotateToInterfaceOrientation(platform::InterfaceOrientation orientation, double duration) override;
    void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;
};

class KNFileUtils;
class KNGLView;

// A bundle without the game's content (KnotterbeastAppDelegate::checkBundleContent).
inline constexpr const char* kKnotterbeastContentErrorDomain = "KnotterbeastContentErrorDomain";
enum class KnotterbeastContentError : std::int64_t {
    MissingFiles = 1,     // files the game's screens start from are not in the bundle
    UnreadableFiles = 2,  // files the launch reads are there but cannot be read
};

class KnotterbeastAppDelegate : public platform::Object, public platform::ApplicationDelegate {
public:
    // The shared application's delegate when it is the game's, else null.
    static KnotterbeastAppDelegate* shared();
    // The game's device suffixes ("~iphone", "@2x~ipad", ...) with no fallback
    // to the engine's own, as the launch sets them on the shared file utils.
    static void useDeviceSuffixes(KNFileUtils* files);

    // Whether `bundle` holds the game's content: the files its screens start
    // from (a folder with an Info.plist alone would give a blank game).
    // Nothing when it does, else the error naming what is missing. Whether
    // they can be read is checkLaunchFiles' to say.
    [[nodiscard]] static std::optional<platform::Error> checkBundleContent(const platform::Bundle& bundle);
    // Whether the main bundle's files that the launch reads on the current
    // device profile can be read, each found as the launch will find it
    // (the game's device suffixes, at the content scale the launch sets):
    // the configuration and what the splash screen reads
    // (SplashScene::unreadableFiles). Nothing when they can, else the error
    // naming the first that cannot and why: a damaged sheet, picture or
    // list would otherwise end the launch in an assertion, or show a blank
    // screen.
    [[nodiscard]] static std::optional<platform::Error> checkLaunchFiles();

    KnotterbeastAppDelegate();

    void applicationDidFinishLaunching(platform::Application* application) override;
    void applicationDidReceiveMemoryWarning(platform::Application* application) override;
    void applicationWillTerminate(platform::Application* application) override;
    void applicationSignificantTimeChange(platform::Application* application) override;
    void applicationDidBecomeActive(platform::Application* application) override;
    void applicationWillResignActive(platform::Application* application) override;

    // Launch steps.
    void setupAudioSession();
    // Registers the "DefaultValue" of every specifier of the bundle's
    // Settings.bundle/Root.plist whose "Key" has no stored value yet. A
    // specifier without a default is skipped.
    void registerDefaultsFromSettingsBundle();

    platform::Window* window() const { return _window.get(); }
    RootViewController* viewController() const { return _viewController.get(); }
    Sound* lullabySound() const { return _lullabySound.get(); }
    void setLullabySound(Sound* sound);

    std::int32_t startIndex() const { return _startIndex; }
    void setStartIndex(std::int32_t index) { _startIndex = index; }
    std::int32_t lastMovieIndex() const { return _lastMovieIndex; }
    void setLastMovieIndex(std::int32_t index) { _lastMovieIndex = index; }
    std::uint64_t openXpromoTimes() const { return _openXpromoTimes; }
    void setOpenXpromoTimes(std::uint64_t times) { _openXpromoTimes = times; }
    std::uint64_t openXPFTimes() const { return _openXPFTimes; }
    void setOpenXPFTimes(std::uint64_t times) { _openXPFTimes = times; }
    std::int64_t popTimes() const { return _popTimes; }
    void setPopTimes(std::int64_t times) { _popTimes = times; }
    const platform::Value& totalPlayed() const { return _totalPlayed; }
    platform::Value& totalPlayed() { return _totalPlayed; }
    const platform::Date& startDate() const { return _startDate; }

protected:
    ~KnotterbeastAppDelegate() override;

private:
    // The launch's steps, in its order (see the table above).
    void resetGameState();              // 1
    void makeWindow();                  // 5, 6
    KNGLView* makeDirectorAndGLView();  // 7 to 9; null without GL
    void makeRootViewController();      // 10
    void configureEngine();             // 11 to 14
    void showGLView(KNGLView* glView);  // 15, 16
    void registerUserDefaults();        // 17, 18
    void activateSocialClient();        // 22

    platform::Ref<platform::Window> _window;
    platform::Ref<RootViewController> _viewController;
    std::int32_t _startIndex = 0;
    std::int32_t _lastMovieIndex = 0;
    platform::Date _startDate;
    std::uint64_t _openXpromoTimes = 0;
    platform::Ref<Sound> _lullabySound;
    platform::Value _totalPlayed;
    std::uint64_t _openXPFTimes = 0;
    std::int64_t _popTimes = 0;
    // The audio-route listener lives as long as the delegate.
    platform::ObserverToken _routeListener;
};
