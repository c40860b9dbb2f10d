// The part of running the program that a window and a headless run share:
// launching the application, holding the key window in an interface
// orientation the way the device's system would, stepping the display clock
// and the main run loop once per display frame, composing the window's
// picture, and ending the run.
//
//   Shell shell;                       // the game; or Shell shell(&anotherDelegate);
//   if (!shell.launch()) return 1;
//   shell.stepFrame(1.0 / 60);         // the display's links run: the director draws
//   shell.composeFrame().writePNG("shot.png");
//   shell.terminate();
//
// Orientation: the window keeps the main screen's portrait bounds. As the
// system does on a device held sideways, the root controller's view is
// turned a quarter turn and given landscape bounds, and the picture is turned
// back for the person looking at it, so a landscape game shows upright in a
// landscape picture. The orientation is the first of landscape right,
// landscape left, portrait and upside down that the root controller accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileWriter.h"
#include "platform/gles/Picture.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/GLCompositor.h"
#include "platform/ui/Touch.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

class KnotterbeastAppDelegate;
namespace platform {
class MovieWriter;
}

struct ShellOptions {
    // Stop after this many display frames; a window runs until closed
    // without it, a headless run for kDefaultHeadlessFrames.
    std::optional<std::uint64_t> frames;
    // Write every shown frame as frame-NNNNNN.png into this folder.
    std::string screenshotDir;
    // Called after each frame with its number (from 1): where a scripted
    // run (a demo, a test) feeds input between frames.
    std::function<void(std::uint64_t frame)> afterFrame;
    // How a headless run's frames follow the wall clock. Virtual runs them
    // as fast as they come. Sounds and the microphone keep the real-time
    // pace, so a run where they must keep step with the frames (an input
    // script, a microphone file) uses WallClock: before each frame the main
    // run loop turns until the wall clock has caught up with the frame's
    // time. Frames that take longer are not made up for. FrameTime, for a
    // run whose pictures are kept (screenshots, a recording), puts every
    // clock on the frames instead: the run loop's clock, and with it the
    // platform's timers, sounds and the microphone file, moves on by one
    // frame's step per frame however long the frame took to make, so the
    // pictures show the game as played at 60 frames a second.
    enum class Pace { Virtual, WallClock, FrameTime };
    Pace pace = Pace::Virtual;

    static constexpr std::uint64_t kDefaultHeadlessFrames = 60;
};

class Shell {
public:
    // `delegate` (not owned) stands for the program; null runs the game
    // (KnotterbeastAppDelegate).
    explicit Shell(platform::ApplicationDelegate* delegate = nullptr);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Reports the launch and the activation, then puts the key window into
    // its orientation. False, with a log line, when the launch made no key
    // window, or when a stop asked meanwhile (a stop signal) ended it between
    // two of its steps (launchStopped: terminate() then ends the run as
    // usual). The launch is the stall detector's first turn
    // (RunLoop::beginLaunchTurn); the shells end it before their first frame.
    [[nodiscard]] bool launch();
    bool isLaunched() const { return _window != nullptr; }
    bool launchStopped() const { return _launchStopped; }
    // Ends the launch's turn, when it is open, and logs how long it took
    // ("shell: the launch took N ms (what ran longest in it)"): the shells
    // call it before their first frame. Outside any other turn.
    void endLaunchTurn();

    platform::Window* window() const { return _window.get(); }
    platform::InterfaceOrientation orientation() const { return _orientation; }
    // The geometry of the picture (its size, clicks to points).
    platform::Compositor& compositor() { return _compositor.geometry(); }

    // One display frame at `timestamp` (seconds on the display clock): the
    // display's links run, then the main run loop's due work, inside an
    // autorelease pool of the frame.
    void stepFrame(double timestamp);
    // The window's picture as the person holding the device sees it,
    // composed on the GPU (on the CPU where GL cannot).
    const platform::Picture& composeFrame();
    // The same picture drawn straight into a window's EGL surface on the
    // engine's EGL display, and shown (GLCompositor::composeToWindow); false
    // when it cannot be.
    [[nodiscard]] bool composeToWindow(void* surface, int width, int height, const platform::Rect& shown);
    // The same picture at a window's size, read into its pixels in memory
    // (GLCompositor::composeForWindow); false when it cannot be.
    [[nodiscard]] bool composeForWindow(int width, int height, const platform::Rect& shown, std::uint8_t* pixels,
                                        int pitch);
    const platform::Picture& lastFrame() const { return _lastFrame ? *_lastFrame : _none; }
    // Writes the last composed picture to `dir`/frame-NNNNNN.png.
    [[nodiscard]] bool writeScreenshot(const std::string& dir, std::uint64_t number) const;

    // Encodes every frame that outputFrame hands on into a movie file at 60
    // frames a second (MovieWriter.h), until finishRecording; the reason
    // when the file cannot be written.
    [[nodiscard]] std::optional<platform::Error> startRecording(const std::string& path);
    bool isRecording() const { return _recorder != nullptr; }
    // After each frame: composes the picture when a screenshot or the
    // recording wants it, and writes it. False (logged) when it could not be
    // written; the run then ends.
    [[nodiscard]] bool outputFrame(const ShellOptions& options, std::uint64_t number);
    // The same for the picture composeFrame made last.
    [[nodiscard]] bool writeFrame(const ShellOptions& options, std::uint64_t number);
    // Closes the movie (nothing without a recording); false (logged) when it
    // could not be written.
    [[nodiscard]] bool finishRecording();

    // A finger change at a position of the picture (pixels from its top left).
    void touch(std::int64_t id, platform::TouchPhase phase, const platform::Point& pixel);
    // A shake of the device, stronger than the 1.125 g that counts as one:
    // readings of the accelerometer, and a shake motion (began, then ended)
    // sent to the key window's first responder.
    void shake();
    // Blowing into the microphone starts or stops (the window's B key, an
    // input script). It is heard only where the microphone hears silence:
    // with a --mic file or a capture device it changes nothing (logged once).
    void setBlowing(bool blowing);
    bool isBlowing() const { return _blowing; }

    // Asks the shells to end the run after the current frame (an input
    // script's "end", or a stop signal).
    void requestEnd() { _endRequested = true; }
    bool endRequested() const { return _endRequested || stopSignal() != 0; }

    // From now on SIGTERM and SIGINT end the run after the current frame in
    // either shell (during the launch, between two of its steps), which then
    // ends it as usual (defaults saved, photos finished). A second one ends
    // the process at once.
    static void endRunOnStopSignals();

    // The allocator's settings for the program, made first thing. Every
    // block of kOwnMappingBytes or more gets a mapping of its own, given
    // back when it is freed; and the threads share kArenas arenas. By
    // default the C library raises the first bound to the largest block
    // freed so far, so that a picture's pixels, its decoder's answer and
    // the GL driver's textures of it (megabytes each) come from the arenas
    // and stay there once freed; and it gives the threads up to eight arenas
    // a core, each keeping what its threads freed: the parents screen's
    // pictures and movies made the program grow by some 100 MB over 30
    // visits, a step each time another arena filled. Settings made in the
    // environment (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX, GLIBC_TUNABLES)
    // are kept.
    static constexpr int kOwnMappingBytes = 1 << 20;
    static constexpr int kArenas = 2;
    static void setUpAllocator();

    // The stop signal received, or 0 (platform::Application::stopRequested).
    static int stopSignal();

    // What the end of a run could not save, named as a person knows it ("the
    // defaults", "the game data list", "the cache"), and why.
    struct Unsaved {
        std::string what;
        platform::Error why;
    };
    // Reports resign-active and terminate, finishes the photos being saved,
    // hands the user defaults, the pictures record (when its last write
    // failed) and the parents cache's changes to their writers and waits for
    // them, all together until kEndSaveWaitSeconds after the stop signal or
    // the call (the analytics store's own wait, in the terminate notice,
    // falls within it), then lets go of the window and of the compositor's
    // GL (a window's EGL display goes with it). Does nothing before a launch
    // or a second time.
    void terminate();
    // What the last terminate could not save; empty when all was saved.
    const std::vector<Unsaved>& unsaved() const { return _unsaved; }
    // For a run that ends the process: terminate() also lets go of the sound
    // device (platform::AudioOutput::closeAll), asked at its start and waited
    // for with the writers, until kCloseWaitSeconds after the stop signal (or
    // the call; kLeastEndSaveWaitSeconds from the asking at least). A
    // device that does not close by then (its sound thread held inside the
    // sound library by a server that answers nothing) is left open, and the
    // process ends without it.
    void setClosesSoundAtEnd(bool closes) { _closesSound = closes; }
    bool soundLeftOpen() const { return _soundLeftOpen; }
    // The line a run ended by `signal` ends with: "knotterbeast: SIGTERM: the
    // run ended, its state saved", or what was not saved and why; and, when
    // the sound device was left open, that it was.
    static std::string stopLine(int signal, const std::vector<Unsaved>& unsaved, bool soundLeftOpen = false);
    // What a run's end says of a sound device left open.
    static std::string soundLeftOpenWords();

    // How long after the stop signal (or the call, without one) the end of a
    // run waits for its writers at most: the file writer's and the cache's,
    // at once, and the analytics store's meanwhile. What is handed over only
    // at the end is waited for kLeastEndSaveWaitSeconds at least.
    static constexpr double kEndSaveWaitSeconds = platform::FileWriter::kEndWaitSeconds;
    static constexpr double kLeastEndSaveWaitSeconds = 0.05;

    static constexpr double kShakeStrength = 1.6;

private:
    void applyOrientation();

    platform::ApplicationDelegate* _delegate;
    platform::Ref<KnotterbeastAppDelegate> _game;
    platform::Ref<platform::Window> _window;
    platform::InterfaceOrientation _orientation = platform::InterfaceOrientation::Portrait;
    platform::GLCompositor _compositor;
    std::unique_ptr<platform::MovieWriter> _recorder;
    const platform::Picture* _lastFrame = nullptr;
    platform::Picture _none;
    bool _blowing = false;
    bool _blowingUnheardLogged = false;
    bool _endRequested = false;
    // The delegate heard of the launch (the run has something to end), and
    // of the activation.
    bool _launched = false;
    bool _active = false;
    bool _launchStopped = false;
    std::vector<Unsaved> _unsaved;
    bool _closesSound = false;
    bool _soundLeftOpen = false;
};

// Writes `frame` into `dir` (made when missing) as frame-NNNNNN.png.
[[nodiscard]] bool writeNumberedFrame(const platform::Picture& frame, const std::string& dir, std::uint64_t number);
