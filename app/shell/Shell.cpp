#include "app/shell/Shell.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "game/AnimalsData.h"
#include "game/KnotterbeastAppDelegate.h"
#include "parents/ZOLKCoreDataManager.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/MovieWriter.h"
#include "platform/store/Database.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/PhotoAlbum.h"

using platform::InterfaceOrientation;
using platform::QuarterTurns;

namespace {

bool accepts(platform::ViewController* controller, InterfaceOrientation orientation) {
    const unsigned long bit = 1ul << static_cast<int>(orientation);
    return (controller->supportedInterfaceOrientations() & bit) != 0 &&
           controller->shouldAutorotateToInterfaceOrientation(orientation);
}

// How the root view is turned inside the portrait window, and how the
// picture is turned back for the viewer.
double rootRotation(InterfaceOrientation o) {
    switch (o) {
        case InterfaceOrientation::LandscapeRight: return M_PI / 2;
        case InterfaceOrientation::LandscapeLeft: return -M_PI / 2;
        case InterfaceOrientation::PortraitUpsideDown: return M_PI;
        default: return 0;
    }
}

QuarterTurns viewerTurn(InterfaceOrientation o) {
    switch (o) {
        case InterfaceOrientation::LandscapeRight: return QuarterTurns::CounterClockwise;
        case InterfaceOrientation::LandscapeLeft: return QuarterTurns::Clockwise;
        case InterfaceOrientation::PortraitUpsideDown: return QuarterTurns::HalfTurn;
        default: return QuarterTurns::None;
    }
}

// A run stopped or killed mid-save leaves temporary files behind: the photo
// album's writer's, and those of every file written atomically through the
// platform (the defaults, the pictures record, the caches, the social and
// tag-manager files), which the file writer sweeps from the whole home on
// its own thread before this launch's first write.
void removeLeftoversOfStoppedSaves() {
    platform::PhotoAlbum::removeTemporaryFiles();
    platform::FileWriter::shared()->removeLeftovers(platform::Sandbox::home());
}

}  // namespace

Shell::Shell(platform::ApplicationDelegate* delegate) : _delegate(delegate) {
    if (!_delegate) {
        _game = platform::make<KnotterbeastAppDelegate>();
        _delegate = _game.get();
    }
}

Shell::~Shell() { terminate(); }

bool Shell::launch() {
    if (_window) return true;
    platform::RunLoop::beginLaunchTurn();
    platform::AutoreleasePool pool;
    _launchStopped = false;
    // A microphone file is the room's sound: it plays from the launch on,
    // whatever listens to it and whenever.
    platform::AudioInput::restartInputFile();
    // The display's clock starts over with each run: a run that began where
    // an earlier one in the process stopped would add up its frame times
    // from there, with other roundings, and its timers could fire a frame
    // apart from a first run's.
    platform::Display::main().resetClock();
    removeLeftoversOfStoppedSaves();
    platform::Application* app = platform::Application::sharedApplication();
    app->setDelegate(_delegate);
    app->sendLaunch();
    if (platform::Application::stopRequested()) {
        // The launch ended between two of its steps: what it made so far is
        // ended as a run's end would end it.
        platform::log("shell: a stop signal ended the launch");
        _launched = true;
        _launchStopped = true;
        return false;
    }
    _window = app->keyWindow();
    if (!_window) {
        platform::log("shell: the launch made no key window");
        app->setDelegate(nullptr);
        return false;
    }
    _launched = true;
    applyOrientation();
    app->sendBecomeActive();
    _active = true;
    return true;
}

void Shell::endLaunchTurn() {
    if (!platform::RunLoop::isInLaunchTurn()) return;
    platform::RunLoop::endLaunchTurn();
    const platform::RunLoop::TurnRecord launch = platform::RunLoop::launchTurn();
    platform::log("shell: the launch took %.1f ms (%s)", launch.seconds * 1000, launch.what.c_str());
}

void Shell::applyOrientation() {
    platform::ViewController* root = _window->rootViewController();
    _orientation = InterfaceOrientation::Portrait;
    if (root) {
        for (InterfaceOrientation o : {InterfaceOrientation::LandscapeRight, InterfaceOrientation::LandscapeLeft,
                                       InterfaceOrientation::Portrait, InterfaceOrientation::PortraitUpsideDown}) {
            if (accepts(root, o)) {
                _orientation = o;
                break;
            }
        }
        platform::View* view = root->view();
        view->setTransform(platform::AffineTransform::makeRotation(rootRotation(_orientation)));
        view->setFrame(_window->bounds());
        _window->layoutIfNeeded();
        root->rotateToInterfaceOrientation(_orientation);
    }
    platform::Compositor::Options options;
    options.turn = viewerTurn(_orientation);
    _compositor.geometry() = platform::Compositor(options);
}

void Shell::stepFrame(double timestamp) {
    // The launch's turn ends with the first frame (the shells end it before
    // their own frame turn; a test may step frames itself).
    endLaunchTurn();
    // A frame is a turn of the main loop for the stall detector; inside a
    // shell's own frame turn it is part of that one.
    platform::RunLoop::MainTurn turn("a frame");
    platform::AutoreleasePool pool;
    platform::Display::main().stepTo(timestamp);
    platform::RunLoop::main()->runOnce(0);
}

const platform::Picture& Shell::composeFrame() {
    platform::RunLoop::TurnWork work("composing the picture");
    _lastFrame = _compositor.compose(_window.get());
    if (!_lastFrame) _lastFrame = &_compositor.geometry().compose(_window.get());
    return *_lastFrame;
}

bool Shell::composeToWindow(void* surface, int width, int height, const platform::Rect& shown) {
    platform::RunLoop::TurnWork work("composing the picture");
    return _window && _compositor.composeToWindow(_window.get(), surface, width, height, shown);
}

bool Shell::composeForWindow(int width, int height, const platform::Rect& shown, std::uint8_t* pixels, int pitch) {
    platform::RunLoop::TurnWork work("composing the picture");
    return _window && _compositor.composeForWindow(_window.get(), width, height, shown, pixels, pitch);
}

bool Shell::writeScreenshot(const std::string& dir, std::uint64_t number) const {
    return writeNumberedFrame(lastFrame(), dir, number);
}

std::optional<platform::Error> Shell::startRecording(const std::string& path) {
    platform::Result<std::unique_ptr<platform::MovieWriter>> writer = platform::MovieWriter::create(path, 60);
    if (!writer) return writer.error();
    _recorder = std::move(*writer);
    return std::nullopt;
}

bool Shell::outputFrame(const ShellOptions& options, std::uint64_t number) {
    if (options.screenshotDir.empty() && !_recorder) return true;
    composeFrame();
    return writeFrame(options, number);
}

bool Shell::writeFrame(const ShellOptions& options, std::uint64_t number) {
    const platform::Picture& frame = lastFrame();
    if (!options.screenshotDir.empty() && !writeScreenshot(options.screenshotDir, number)) {
        platform::log("shell: stopping after frame %llu: its screenshot could not be written",
                      static_cast<unsigned long long>(number));
        return false;
    }
    if (_recorder) {
        if (std::optional<platform::Error> problem = _recorder->addFrame(frame)) {
            platform::log("shell: stopping after frame %llu: %s", static_cast<unsigned long long>(number),
                          problem->localizedDescription().c_str());
            _recorder.reset();
            return false;
        }
    }
    return true;
}

bool Shell::finishRecording() {
    if (!_recorder) return true;
    std::unique_ptr<platform::MovieWriter> recorder = std::move(_recorder);
    if (std::optional<platform::Error> problem = recorder->finish()) {
        platform::log("shell: %s", problem->localizedDescription().c_str());
        return false;
    }
    platform::log("shell: recorded %llu frames into %s (%s)",
                  static_cast<unsigned long long>(recorder->framesWritten()), recorder->path().c_str(),
                  recorder->encoderName().c_str());
    return true;
}

void Shell::touch(std::int64_t id, platform::TouchPhase phase, const platform::Point& pixel) {
    if (!_window) return;
    platform::AutoreleasePool pool;
    const platform::Point point = _compositor.geometry().pointInRoot(pixel, _window.get());
    _window->sendTouches({{id, phase, point}});
}

void Shell::shake() {
    platform::AutoreleasePool pool;
    const double now = platform::Display::main().now();
    platform::Accelerometer::sharedAccelerometer()->shake(now, kShakeStrength);
    if (!_window) return;
    using Phase = platform::Window::MotionPhase;
    platform::Ref<platform::Window> window = _window;
    window->sendMotion(platform::EventSubtype::MotionShake, Phase::Began, now);
    window->sendMotion(platform::EventSubtype::MotionShake, Phase::Ended, now);
}

void Shell::setBlowing(bool blowing) {
    if (blowing == _blowing) return;
    _blowing = blowing;
    platform::AudioInput::setBlowing(blowing);
    if (blowing && !_blowingUnheardLogged &&
        platform::AudioInput::currentSource() != platform::AudioInput::Source::Silence) {
        _blowingUnheardLogged = true;
        platform::log("shell: blowing is not simulated: the microphone listens to %s",
                      platform::AudioInput::currentSource() == platform::AudioInput::Source::File
                          ? "the --mic file"
                          : "the capture device");
    }
}

void Shell::terminate() {
    if (!_launched) return;
    // The end of a run that its launch's stop cut short is not the launch's.
    endLaunchTurn();
    platform::AutoreleasePool pool;
    setBlowing(false);
    platform::Application* app = platform::Application::sharedApplication();
    // One wait for the writers, from the stop signal (the frame or the
    // launch's step it came in counts against it), or from here: they write
    // on while the analytics store waits for its own save in the terminate
    // notice (at most its PAIDataStore::kEndSaveWaitSeconds), so that the
    // end waits for the longer of the two, not both. What is handed over
    // only now has kLeastEndSaveWaitSeconds at least.
    const auto now = std::chrono::steady_clock::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    };
    const std::optional<std::chrono::steady_clock::time_point> stopped = platform::Application::stopRequestedAt();
    const auto endStart = stopped ? std::min(*stopped, now) : now;
    const auto deadline = std::max(endStart + seconds(kEndSaveWaitSeconds), now + seconds(kLeastEndSaveWaitSeconds));
    // The sound device closes meanwhile, on the sound thread, within the
    // same bound from the stop signal (or from here), as the writers: a
    // device that does not answer costs the end no more than that, however
    // long the frame the signal came in took.
    const bool closesSound = _closesSound && platform::AudioOutput::anyMade();
    if (closesSound) platform::AudioOutput::requestCloseAll();
    const auto soundDeadline =
        std::max(endStart + seconds(platform::AudioOutput::kCloseWaitSeconds), now + seconds(kLeastEndSaveWaitSeconds));
    if (_active) app->sendResignActive();
    app->sendTerminate();
    _unsaved.clear();
    // A photo being written is finished, and one already written is
    // recorded as saved by its completion, before the records are kept.
    if (!platform::PhotoAlbum::finishPendingSaves(deadline))
        _unsaved.push_back({"the picture being saved",
                            platform::Error(platform::kFileWriterErrorDomain,
                                            static_cast<std::int64_t>(platform::FileWriterError::StillWriting),
                                            "the photo album's save had not ended")});
    // Defaults are kept in memory until someone saves them; the end of the
    // run is the last chance.
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    defaults->save();
    AnimalsData* animals = AnimalsData::existingAnimalsdata();
    if (animals) animals->saveAgainIfFailed();
    const std::optional<platform::Error> cache = ZOLKCoreDataManager::endOfRun(deadline);
    (void)platform::FileWriter::shared()->waitUntilDone(deadline);
    if (std::optional<platform::Error> why = defaults->whyNotSaved()) _unsaved.push_back({"the defaults", *why});
    if (animals)
        if (std::optional<platform::Error> why = AnimalsData::whyNotSaved())
            _unsaved.push_back({"the game data list", *why});
    if (cache) _unsaved.push_back({"the cache", *cache});
    for (const Unsaved& unsaved : _unsaved)
        platform::log("shell: %s could not be saved: %s", unsaved.what.c_str(),
                      unsaved.why.localizedDescription().c_str());
    _soundLeftOpen =
        closesSound && platform::AudioOutput::closeAll(soundDeadline) == platform::AudioOutput::Closing::LeftOpen;
    if (_soundLeftOpen) platform::log("shell: %s", soundLeftOpenWords().c_str());
    if (app->delegate() == _delegate) app->setDelegate(nullptr);
    // The compositor's context may live on a window's EGL display, which
    // closes with the window right after the run.
    _compositor.releaseGL();
    _lastFrame = nullptr;
    _window = nullptr;
    _launched = _active = false;
}

namespace {

// Why a thing was not saved, in the words of the stop's line.
std::string reasonOf(const platform::Error& why) {
    if (platform::isDiskFull(why)) return "the disk is full";
    if (why.domain() == platform::kFileWriterErrorDomain &&
        why.code() == static_cast<std::int64_t>(platform::FileWriterError::StillWriting))
        return "the disk had not finished writing";
    if (platform::isBusyError(why)) return "another program held the file locked";
    return why.localizedDescription();
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

}  // namespace

std::string Shell::soundLeftOpenWords() {
    return platform::format("the sound device was left open (it did not close within %.2f s)",
                            platform::AudioOutput::kCloseWaitSeconds);
}

std::string Shell::stopLine(int signal, const std::vector<Unsaved>& unsaved, bool soundLeftOpen) {
    std::string line = platform::format("knotterbeast: %s: the run ended, ", signal == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string sound = soundLeftOpen ? "; " + soundLeftOpenWords() : "";
    if (unsaved.empty()) return line + "its state saved" + sound;
    // What was not saved, grouped by why, in the order first met.
    std::vector<std::pair<std::string, std::vector<std::string>>> byReason;
    for (const Unsaved& u : unsaved) {
        const std::string reason = reasonOf(u.why);
        auto it = std::find_if(byReason.begin(), byReason.end(), [&](const auto& r) { return r.first == reason; });
        if (it == byReason.end()) it = byReason.insert(byReason.end(), {reason, {}});
        it->second.push_back(u.what);
    }
    line += "but not all its state was saved: ";
    for (std::size_t i = 0; i < byReason.size(); ++i)
        line += (i ? "; " : "") + listed(byReason[i].second) + " (" + byReason[i].first + ")";
    return line + sound;
}

namespace {
// The signal may be taken on any of the process's threads (a worker's as
// well as the main thread's); the application keeps it in a lock-free
// atomic, which a handler may set and another thread read.
extern "C" void onStopSignal(int signal) { platform::Application::requestStop(signal); }
}  // namespace

void Shell::setUpAllocator() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    auto tuned = [tunables](const char* name) { return tunables && std::strstr(tunables, name); };
    // A sanitizer's allocator, which has its own ways, takes no such setting.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !tuned("mmap_threshold"))
        (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    if (!std::getenv("MALLOC_ARENA_MAX") && !tuned("arena_max")) (void)mallopt(M_ARENA_MAX, kArenas);
}

void Shell::endRunOnStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in the run loop returns at once. The handler
    // goes back to the default after one signal, so a second one ends a
    // run that does not stop.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int Shell::stopSignal() { return platform::Application::stopRequested(); }

bool writeNumberedFrame(const platform::Picture& frame, const std::string& dir, std::uint64_t number) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        platform::log("shell: cannot make the screenshot folder %s: %s", dir.c_str(), ec.message().c_str());
        return false;
    }
    const std::string path =
        (std::filesystem::path(dir) / platform::format("frame-%06llu.png", static_cast<unsigned long long>(number)))
            .string();
    return frame.writePNG(path);
}
