/*
 * Builds the running game at launch, answers the application's lifecycle events and keeps the
 * picture in landscape. The launch is a chain of named steps, each run only if the one before it
 * ran, and later steps use what earlier ones left: the window and the GL view exist before the
 * root view controller that joins them, and the engine's settings and the animal table are in
 * place before the splash scene runs. Two static checks, needing no delegate, look through the
 * bundle and return an error text instead of launching anything. The event handlers work on the
 * director's view and running scene, and check for null where either may be absent.
 */
#include "game/KnotterbeastAppDelegate.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "game/AnimalsData.h"
#include "game/AudioRoute.h"
#include "game/MicrophoneMeters.h"
#include "game/MovesPopScene.h"
#include "game/Sound.h"
#include "game/SplashScene.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/support/KNFileUtils.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/gles/GLContext.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "social/core/KTSettings.h"
#include "social/session/KTAppEvents.h"

using platform::InterfaceOrientation;

namespace {

// The system version as a number ("6.1.6" reads as 6.1).
float systemVersion() { return std::strtof(platform::Device::current()->systemVersion().c_str(), nullptr); }

// The screen's sides in points, sorted by length and not by axis, so that a box of longSide by
// shortSide is landscape however the screen reports itself: bounds of 320 by 480 and of 480 by 320
// both give 480 and 320.
struct Sides {
    float longSide, shortSide;
};

Sides screenSides() {
    const platform::Rect bounds = platform::Screen::mainScreen()->bounds();
    const auto w = static_cast<float>(bounds.width()), h = static_cast<float>(bounds.height());
    return {std::max(w, h), std::min(w, h)};
}

}  // namespace

// --- RootViewController ----------------------------------------------------

bool RootViewController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) {
    // A tablet may turn between the two landscape orientations; a phone is held to landscape left
    // alone.
    if (DeviceHardware::isPad())
        return orientation == InterfaceOrientation::LandscapeRight ||
               orientation == InterfaceOrientation::LandscapeLeft;
    return orientation == InterfaceOrientation::LandscapeLeft;
}

// The mask does not ask for the device: it names both landscape orientations on tablets and phones
// alike.
unsigned long RootViewController::supportedInterfaceOrientations() {
    return platform::InterfaceOrientationMaskLandscape;
}

// The coming orientation is not needed: both landscape orientations have the same box, so the GL
// view gets the same frame for either. The view is null until the launch has given one to the
// director.
void RootViewController::willRotateToInterfaceOrientation(InterfaceOrientation, double) {
    const Sides sides = screenSides();
    if (KNGLView* view = KNDirector::sharedDirector()->view())
        view->setFrame({{0, 0}, {sides.longSide, sides.shortSide}});
}

void RootViewController::didRotateFromInterfaceOrientation(InterfaceOrientation from) {
    // From system 8 on, a tablet's controller view gets no turn here; phones get one on each
    // system version.
    if (DeviceHardware::isPad() && systemVersion() >= 8.0f) return;
    // Between the two landscape orientations the view turns to the one it
    // was not in. The first rotation comes from portrait (the window's
    // own), and then the turn is that of the orientation now held, so a
    // tablet held landscape right is not shown upside down.
    double angle;
    if (from == InterfaceOrientation::LandscapeLeft)
        angle = M_PI / 2;
    else if (from == InterfaceOrientation::LandscapeRight)
        angle = -M_PI / 2;
    else
        angle = interfaceOrientation() == InterfaceOrientation::LandscapeRight ? M_PI / 2 : -M_PI / 2;
    // The transform is set outright and not added to the one in place, so turns do not pile up:
    // leaving landscape left gives a quarter turn one way, leaving landscape right replaces it
    // with a quarter turn the other way.
    view()->setTransform(platform::AffineTransform::makeRotation(angle));
}

// --- KnotterbeastAppDelegate ----------------------------------------------

KnotterbeastAppDelegate* KnotterbeastAppDelegate::shared() {
    return dynamic_cast<KnotterbeastAppDelegate*>(platform::Application::sharedApplication()->delegate());
}

// Works on whichever lookup it is handed, so the shared one and the private one of
// checkLaunchFiles get the same suffixes. The search order is built last, once the fallback switch
// and the suffixes are set.
void KnotterbeastAppDelegate::useDeviceSuffixes(KNFileUtils* files) {
    files->setEnableFallbackSuffixes(false);
    files->suffixesDict()[kKNFileUtilsiPhone] = "~iphone";
    files->setiPhoneRetinaDisplaySuffix("@2x~iphone");
    files->setiPadSuffix("~ipad");
    files->setiPadRetinaDisplaySuffix("@2x~ipad");
    files->suffixesDict()[kKNFileUtilsiPhone5HD] = "-568h@2x~iphone";
    files->buildSearchResolutionsOrder();
}

// Asks the bundle only for each path and opens no file, so a damaged file passes here and is left
// to checkLaunchFiles.
std::optional<platform::Error> KnotterbeastAppDelegate::checkBundleContent(const platform::Bundle& bundle) {
    // What the launch, the splash screen, the inflation, the moves screen
    // and the parents section read first, in that order.
    static const std::pair<const char*, const char*> kNeeded[] = {
        {"Config", "plist"},
        {"splashBG", "png"},
        {"splashBalloon", "png"},
        {"splashFrames", "plist"},
        {"ParticleSystem", "plist"},
        {"InflationFrames1", "plist"},
        {"AllAnimations", "plist"},
        {"Swipe", "plist"},
        {"Blow", "plist"},
        {"Shake", "plist"},
        {"Scribble", "plist"},
        {"InflationLayerSounds", "plist"},
        {"BlurLayerSounds", "plist"},
        {"MovesPopLayerSounds", "plist"},
        {"MovieTimings~ipad", "plist"},
        {"MovieTimings~iphone", "plist"},
        {"PicturesAndFrames-568h@2x", "plist"},
        {"Assets", "bundle"},
    };
    std::vector<std::string> missing;
    for (const auto& [name, type] : kNeeded)
        if (!bundle.pathForResource(name, type)) missing.push_back(std::string(name) + "." + type);
    if (missing.empty()) return std::nullopt;
    constexpr std::size_t kNamed = 3;
    std::string list;
    // The message names at most three files and counts the others: with five missing it lists the
    // first three, then "and 2 more files the game needs".
    for (std::size_t i = 0; i < std::min(missing.size(), kNamed); ++i) list += (i ? ", " : "") + missing[i];
    if (missing.size() > kNamed)
        list += platform::format(" and %zu more files the game needs", missing.size() - kNamed);
    // True only when each entry of the table is missing, which tells a wrong folder from a damaged
    // copy of the game.
    const bool none = missing.size() == std::size(kNeeded);
    return platform::Error(
        kKnotterbeastContentErrorDomain, static_cast<std::int64_t>(KnotterbeastContentError::MissingFiles),
        bundle.bundlePath() +
            (none ? " holds none of the game's content: it lacks " : " lacks some of the game's content: ") + list);
}

namespace {

// The content scale the launch sets (configureEngine): two pixels a point
// wherever the screen has more than one.
float launchContentScale() { return platform::Screen::mainScreen()->scale() == 1.0 ? 1.0f : 2.0f; }

}  // namespace

// Collects the problems of Config.plist and of the splash screen's files into one error, Config
// first. A Config.plist that is not there adds no problem here, as checkBundleContent reports
// missing files.
std::optional<platform::Error> KnotterbeastAppDelegate::checkLaunchFiles() {
    platform::Bundle* bundle = platform::Bundle::mainBundle();
    std::vector<std::string> problems;
    if (const std::optional<std::string> config = bundle->pathForResource("Config", "plist")) {
        // The file must parse and have a dictionary at its root; a list at the root counts as
        // unreadable too.
        const std::optional<platform::Value> read = platform::propertyListFromFile(*config);
        if (!read || !read->isDictionary()) problems.push_back("Config.plist: not a property list");
    }
    // A lookup of its own, as the launch will set up the shared one: the
    // shared one's search order follows the content scale, which only the
    // launch sets.
    platform::Ref<KNFileUtils> files = platform::make<KNFileUtils>([](KNFileUtils& f) { return f.init(); });
    useDeviceSuffixes(files.get());
    // Builds the order again, now for the device as it will be at the launch's content scale. A
    // screen of three pixels a point is looked up at 2, the same as one of two.
    files->buildSearchResolutionsOrder(KNConfiguration::sharedConfiguration()->runningDevice(launchContentScale()));
    const std::vector<std::string> splash = SplashScene::unreadableFiles(*files);
    problems.insert(problems.end(), splash.begin(), splash.end());
    if (problems.empty()) return std::nullopt;
    constexpr std::size_t kNamed = 3;
    std::string list;
    for (std::size_t i = 0; i < std::min(problems.size(), kNamed); ++i) list += (i ? "; " : "") + problems[i];
    if (problems.size() > kNamed) list += platform::format("; and %zu more", problems.size() - kNamed);
    return platform::Error(kKnotterbeastContentErrorDomain,
                           static_cast<std::int64_t>(KnotterbeastContentError::UnreadableFiles),
                           bundle->bundlePath() + " holds game content that cannot be read: " + list);
}

KnotterbeastAppDelegate::KnotterbeastAppDelegate() = default;

KnotterbeastAppDelegate::~KnotterbeastAppDelegate() {
    // The token is empty when setupAudioSession never ran, and then there is nothing to remove.
    if (_routeListener) platform::AudioSession::sharedInstance()->removeRouteChangeListener(_routeListener);
}

// The delegate holds a reference of its own, so the sound lives at least until another, or null,
// takes its place. The active and inactive handlers allow for null.
void KnotterbeastAppDelegate::setLullabySound(Sound* sound) { _lullabySound = sound; }

void KnotterbeastAppDelegate::applicationDidFinishLaunching(platform::Application* application) {
    // Each step is named for the stall detector (the launch is a turn of its
    // own), and a stop asked meanwhile (a stop signal) ends the launch
    // between two steps: the shell then ends the run, saving what there is.
    // No step waits for the disk: the files they write are written by the
    // file writer, and the cache's tables by the cache's writer.
    const auto step = [](const char* what, const auto& work) {
        // The stop is looked for before the work, so a stop asked during a step lets that step
        // finish and keeps the next from starting. The result says only that the work ran, not
        // that it succeeded, which is why the GL view is tested on its own below.
        if (platform::Application::stopRequested()) return false;
        platform::RunLoop::TurnWork named(what);
        work();
        return true;
    };
    KNGLView* glView = nullptr;
    const bool begun = step("the game's state",
                            [&] {
                                resetGameState();
                                application->setIdleTimerDisabled(true);
                            }) &&
                       step("the audio session",
                            [&] {
                                setupAudioSession();
                                // Follows the session's activation, and start() also switches the
                                // session's category to play and record. On a tablet the meter is
                                // not started here.
                                if (!DeviceHardware::isPad()) NoiseWidget::defaultNoiseWidget()->start();
                            }) &&
                       step("the window", [&] { makeWindow(); }) &&
                       step("the director and its GL view", [&] { glView = makeDirectorAndGLView(); });
    // A stop was asked; this comes before the GL test, so that a view that was never tried is not
    // logged as a failure.
    if (!begun) return;
    if (!glView) {
        // Nothing can be shown without GL; the launch makes no window, which
        // the shell reports.
        platform::log("KnotterbeastAppDelegate: no GL view could be made");
        _window = nullptr;
        return;
    }
    (void)(step("the root view controller", [&] { makeRootViewController(); }) &&
           step("the engine's settings", [&] { configureEngine(); }) &&
           step("showing the GL view", [&] { showGLView(glView); }) &&
           step("the user defaults", [&] { registerUserDefaults(); }) &&
           step("the animal table", [] { AnimalsData::sharedAnimalsdata()->loadAnimalsData(); }) &&
           step("the splash scene",
                [] {
                    // A scene whose init fails comes back null; then no scene is run, yet the step
                    // counts as done and the launch goes on.
                    if (auto splash =
                            platform::make<SplashScene>([](SplashScene& s) { return s.initWithFromXpromo(false); }))
                        KNDirector::sharedDirector()->runWithScene(splash);
                }) &&
           step("the parents section", [] { ZOLKParentsSectionLib::sharedInstance()->registerApplication(); }) &&
           step("the social client", [&] { activateSocialClient(); }));
}

// Sets what must be fresh for each launch; the start index and the pop count are not touched and
// keep the zeros they are declared with.
void KnotterbeastAppDelegate::resetGameState() {
    _openXpromoTimes = 0;
    _openXPFTimes = 0;
    _startDate = platform::Date::now();
    _totalPlayed = platform::Value(platform::Value::Dictionary{});
}

void KnotterbeastAppDelegate::makeWindow() {
    const platform::Rect screen = platform::Screen::mainScreen()->bounds();
    _window = platform::make<platform::Window>([&](platform::Window& w) { return w.initWithFrame(screen); });
    // Replaces the declared 0 with -1, which no index counted from zero can equal.
    _lastMovieIndex = -1;
}

KNGLView* KnotterbeastAppDelegate::makeDirectorAndGLView() {
    const Sides sides = screenSides();
    KNDirector* director = KNDirector::sharedDirector();
    director->setWantsFullScreenLayout(true);
    // The colour format has an alpha channel, which the transparent clearing below relies on; the
    // last argument asks for no depth buffer.
    KNGLView* glView =
        KNGLView::viewWithFrame({{0, 0}, {sides.longSide, sides.shortSide}}, platform::kGLColorFormatRGBA8, 0);
    if (!glView) return nullptr;
    director->setView(glView);
    glView->setMultipleTouchEnabled(true);
    // The engine's window is portrait; the view turns it into the landscape
    // box of the screen.
    glView->setTransform(platform::AffineTransform::makeRotation(M_PI / 2));
    // A quarter turn leaves a box of 480 by 320 standing 320 by 480, so the landscape frame is set
    // again after the transform. Swapping the two calls would leave the view upright.
    glView->setFrame({{0, 0}, {sides.longSide, sides.shortSide}});
    glView->setOpaque(false);
    {
        // Transparent black, so that the clip layers beneath show through.
        platform::GLContextScope scope(glView->context());
        // The clear colour belongs to the GL context that is current, so the scope makes the
        // view's own context current for this call.
        glClearColor(0, 0, 0, 0);
    }
    director->setProjection(kKNDirectorProjection2D);
    return glView;
}

void KnotterbeastAppDelegate::makeRootViewController() {
    _viewController = platform::make<RootViewController>([](RootViewController& c) { return c.init(); });
    _viewController->setWantsFullScreenLayout(true);
    // Half a turn for phones before system 8. The GL view inside brings its own quarter turn, so
    // the picture stands at 270 degrees in all, until didRotateFromInterfaceOrientation replaces
    // this transform.
    if (!DeviceHardware::isPad() && systemVersion() < 8.0f)
        _viewController->view()->setTransform(platform::AffineTransform::makeRotation(M_PI));
}

void KnotterbeastAppDelegate::configureEngine() {
    KNDirector* director = KNDirector::sharedDirector();
    // Comes before the suffixes are set, because the search order built with them follows the
    // content scale.
    if (auto* ios = dynamic_cast<KNDirectorIOS*>(director)) ios->enableRetinaDisplay(true);
    // Applies to textures made from here on, so it must precede the splash scene's pictures.
    KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGBA8888);
    useDeviceSuffixes(KNFileUtils::sharedFileUtils());
    director->setAnimationInterval(1.0 / 60);
}

// Needs the window and the controller from the earlier steps. Before system 6 the controller's
// view is put into the window directly; later systems get the controller as the window's root. The
// window is shown last, when its content is in place.
void KnotterbeastAppDelegate::showGLView(KNGLView* glView) {
    _viewController->view()->addSubview(glView);
    if (systemVersion() < 6.0f)
        _window->addSubview(_viewController->view());
    else
        _window->setRootViewController(_viewController);
    _window->makeKeyAndVisible();
}

void KnotterbeastAppDelegate::registerUserDefaults() {
    if (DeviceHardware::isPad()) registerDefaultsFromSettingsBundle();
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    platform::Value registered;
    // The value is the string "YES" and not a boolean, so code that reads the key must expect
    // text. As a registered default it yields to a value the user has stored.
    registered.set("savePicturesToAlbum", platform::Value(std::string("YES")));
    defaults->registerDefaults(registered);
    // Written by the file writer; a write that fails is logged there.
    defaults->save();
}

void KnotterbeastAppDelegate::activateSocialClient() {
    // The social network hears of the launch only when the information list names the application.
    const platform::Value kithAppID = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("KithAppID");
    // An entry that is not a string counts as absent. The ID is set before the activation, which
    // is reported under it.
    if (kithAppID.isString()) {
        KTSettings::setDefaultAppID(kithAppID.stringValue());
        KTAppEvents::activateApp();
    }
}

void KnotterbeastAppDelegate::setupAudioSession() {
    platform::AudioSession* session = platform::AudioSession::sharedInstance();
    // A failure is only logged: the listener and the route are still set up, and the game starts
    // all the same.
    if (!session->setActive(true)) platform::log("KnotterbeastAppDelegate: the audio session could not be activated");
    // The test keeps a second call from installing a second listener, whose token would overwrite
    // the first and leave that one impossible to remove.
    if (!_routeListener) _routeListener = installAudioRouteChangeListener();
    setupAudioRoute();
}

void KnotterbeastAppDelegate::registerDefaultsFromSettingsBundle() {
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    defaults->save();
    const std::optional<std::string> settings = platform::Bundle::mainBundle()->pathForResource("Settings", "bundle");
    // A bundle without settings is no error and goes unlogged, unlike a Root.plist that is there
    // but cannot be read.
    if (!settings) return;
    const std::optional<platform::Value> root = platform::propertyListFromFile(*settings + "/Root.plist");
    if (!root) {
        platform::log("KnotterbeastAppDelegate: %s/Root.plist cannot be read", settings->c_str());
        return;
    }
    platform::Value toRegister(platform::Value::Dictionary{});
    for (const platform::Value& specifier : (*root)["PreferenceSpecifiers"].arrayValue()) {
        const platform::Value& key = specifier["Key"];
        // Entries such as group headings carry no key, and without one there is nothing to
        // register under.
        if (!key.isString() || key.string().empty()) continue;
        const platform::Value& value = specifier["DefaultValue"];
        // A switch or field without a default has nothing to register.
        if (value.isNull()) continue;
        // Values already held win. Of a heading without a key, a switch with a stored value and a
        // switch with only a default, just the last one reaches the table, which is then
        // registered in one call.
        if (defaults->objectForKey(key.string()).isNull()) toRegister.set(key.string(), value);
    }
    defaults->registerDefaults(toRegister);
    defaults->save();
}

void KnotterbeastAppDelegate::applicationDidReceiveMemoryWarning(platform::Application*) {
    // Only a tablet gives up the engine's caches; on a phone the warning changes nothing here.
    if (DeviceHardware::isPad()) KNDirector::sharedDirector()->purgeCachedData();
}

void KnotterbeastAppDelegate::applicationWillTerminate(platform::Application*) {
    KNDirector* director = KNDirector::sharedDirector();
    // The view leaves its parent before the controller and the window are released, and the
    // director ends last, as it is still asked for the view here. The view is null if the launch
    // never got as far as making it.
    if (KNGLView* view = director->view()) view->removeFromSuperview();
    _viewController = nullptr;
    _window = nullptr;
    director->end();
}

void KnotterbeastAppDelegate::applicationSignificantTimeChange(platform::Application*) {
    // The next frame counts as no time passed, so a jump of the clock does not throw running
    // animations forward.
    KNDirector::sharedDirector()->setNextDeltaTimeZero(true);
}

void KnotterbeastAppDelegate::applicationWillResignActive(platform::Application*) {
    // The cast gives null for another kind of scene and when no scene is running, so both cases
    // are passed over.
    if (auto* moves = dynamic_cast<MovesPopScene*>(KNDirector::sharedDirector()->runningScene()))
        moves->updateMoviePlayerWhenAlarmShow(true);
    // The lullaby is muted and not stopped, so becoming active again needs only the volume.
    if (_lullabySound) _lullabySound->setVolume(0.0f);
}

void KnotterbeastAppDelegate::applicationDidBecomeActive(platform::Application*) {
    if (auto* moves = dynamic_cast<MovesPopScene*>(KNDirector::sharedDirector()->runningScene()))
        moves->updateMoviePlayerWhenAlarmShow(false);
    // Goes to full volume, whatever the volume was before the game resigned active.
    if (_lullabySound) _lullabySound->setVolume(1.0f);
}
