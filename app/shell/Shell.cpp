#include "app/shell/Shell.h"

#include <signal.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>

#include "game/KnotterbeastAppDelegate.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/MovieWriter.h"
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
    platform::AutoreleasePool pool;
    // A microphone file is the room's sound: it plays from the launch on,
    // whatever listens to it and whenever.
    platform::AudioInput::restartInputFile();
    // The display's clock starts over with each run: a run that began where
    // an earlier one in the process stopped would add up its frame times
    // from there, with other roundings, and its timers could fire a frame
    // apart from a first run's.
    platform::Display::main().resetClock();
    // A run killed mid-save leaves its temporary file behind.
    platform::PhotoAlbum::removeTemporaryFiles();
    platform::Application* app = platform::Application::sharedApplication();
    app->setDelegate(_delegate);
    app->sendLaunch();
    _window = app->keyWindow();
    if (!_window) {
        platform::log("shell: the launch made no key window");
        app->setDelegate(nullptr);
        return false;
    }
    applyOrientation();
    app->sendBecomeActive();
    return true;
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
    if (!_window) return;
    platform::AutoreleasePool pool;
    setBlowing(false);
    platform::Application* app = platform::Application::sharedApplication();
    app->sendResignActive();
    app->sendTerminate();
    // A photo being written is finished, and one already written is
    // recorded as saved by its completion, before the records are kept.
    platform::PhotoAlbum::finishPendingSaves();
    // Defaults are kept in memory until someone saves them; the end of the
    // run is the last chance.
    if (!platform::UserDefaults::standardUserDefaults()->synchronize())
        platform::log("shell: the user defaults could not be saved");
    if (app->delegate() == _delegate) app->setDelegate(nullptr);
    // The compositor's context may live on a window's EGL display, which
    // closes with the window right after the run.
    _compositor.releaseGL();
    _lastFrame = nullptr;
    _window = nullptr;
}

namespace {
// The signal may be taken on any of the process's threads (a worker's as
// well as the main thread's): a lock-free atomic, which a handler may set
// and another thread read.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) { gStopSignal.store(signal); }
}  // namespace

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

int Shell::stopSignal() { return gStopSignal.load(); }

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
