// The program's entry point: reads the command line, brings up the platform
// (device profile, sandbox, bundle, microphone stand-in), reports what it
// found, and runs the application in a window when there is a display, else
// headless on the virtual clock.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/shell/HeadlessShell.h"
#include "app/shell/InputScript.h"
#include "app/shell/Shell.h"
#include "app/shell/WindowShell.h"
#include "game/KnotterbeastAppDelegate.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/Picture.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SoundLibrary.h"
#include "platform/net/URLConnection.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"

namespace {

namespace fs = std::filesystem;

// What the command line asks of the run, beyond what it sets on the
// platform at once (the device profile, the home, the bundle, the volume).
struct RunSettings {
    ShellOptions options;
    std::string mic, input, record;
    std::optional<std::string> bundle, home;
    bool openURLs = false;
    bool fullScreen = false;
    std::optional<std::vector<std::string>> installedSchemes;
};

// The folder of the program itself, its links resolved: an installed
// program is started through bin/knotterbeast and lives in
// lib/knotterbeast.
fs::path programFolder() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Where every option, the input scripts' format and a headless run's
// pictures are described: installed with the program
// (share/doc/knotterbeast beside its lib folder), else the checkout's
// docs/command-line.md.
std::string commandLineDocument() {
    std::error_code ec;
    const fs::path installed = programFolder() / "../../share/doc/knotterbeast/command-line.md";
    if (fs::is_regular_file(installed, ec)) return installed.lexically_normal().string();
    return KNOT_COMMAND_LINE_DOCUMENT;
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: knotterbeast [--device NAME] [--home DIR] [--bundle DIR] [--mic FILE]\n"
                 "                    [--input FILE] [--frames N] [--screenshot-dir DIR] [--record FILE]\n"
                 "                    [--volume V] [--open-urls] [--fullscreen] [--installed-schemes LIST]\n"
                 "  --device NAME          device profile:");
    for (const auto& p : platform::Device::profiles()) std::fprintf(out, " %s", p.name.c_str());
    std::fprintf(out,
                 "\n  --home DIR             sandbox home (default: $KNOT_HOME, else under $XDG_DATA_HOME)\n"
                 "  --bundle DIR           content bundle (default: $KNOT_BUNDLE, else next to the program)\n"
                 "  --mic FILE             a sound file that plays the part of the microphone\n"
                 "  --input FILE           a timed script of touches, shakes and blowing that plays the\n"
                 "                         part of the child (its format: see the description below)\n"
                 "  --frames N             stop after N display frames (headless default: %llu)\n"
                 "  --screenshot-dir DIR   write every frame there as frame-NNNNNN.png\n"
                 "  --record FILE          encode every frame into a movie file (FILE.mp4: H.264)\n"
                 "  --volume V             the device's output volume, 0 to 1 (default 1)\n"
                 "  --open-urls            in the window, hand web and mail addresses the program opens\n"
                 "                         to the desktop (xdg-open); otherwise they are only logged\n"
                 "  --fullscreen           the window covers the screen (as started from the desktop entry)\n"
                 "  --installed-schemes LIST  the URL schemes of the applications installed on the device,\n"
                 "                         separated by commas; only those (and the browser's and mail's)\n"
                 "                         can be opened (default: any scheme)\n"
                 "With DISPLAY or WAYLAND_DISPLAY set the program opens a window; otherwise it\n"
                 "runs headless on a virtual clock of 60 frames a second.\n"
                 "In the window the mouse touches, the S key shakes the device and holding B blows\n"
                 "into the microphone. To quit, hold Escape for two seconds or close the window (a\n"
                 "tap of Escape does nothing, so that a child at the keyboard does not end the game).\n"
                 "Every option, the input scripts' format and what a headless run's pictures show:\n"
                 "  %s\n",
                 static_cast<unsigned long long>(ShellOptions::kDefaultHeadlessFrames), commandLineDocument().c_str());
}

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// A whole number of frames: digits only, at least 1.
bool parseFrames(const char* text, std::uint64_t& out) {
    if (!text || !*text) return false;
    std::uint64_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const std::uint64_t next = n * 10 + static_cast<std::uint64_t>(*p - '0');
        if (next / 10 != n) return false;  // overflow
        n = next;
    }
    if (n == 0) return false;
    out = n;
    return true;
}

// Schemes separated by commas, each a letter followed by letters, digits,
// "+", "-" or ".".
bool parseSchemes(const std::string& text, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(',', start);
        const std::string scheme = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
        for (char ch : scheme)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
        out.push_back(scheme);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// A stop signal ends the run as its end would; said, so that a log shows
// why the run was short, with what the end could not save (nothing, before
// the game was launched). A sound device the end left open is said too,
// with or without a signal: the process then ends without it.
void reportStopSignal(const Shell* shell) {
    const bool soundLeftOpen = shell && shell->soundLeftOpen();
    if (const int signal = Shell::stopSignal()) {
        const std::string line =
            shell ? Shell::stopLine(signal, shell->unsaved(), soundLeftOpen) : Shell::stopLine(signal, {});
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    } else if (soundLeftOpen) {
        std::printf("knotterbeast: the run ended; %s\n", Shell::soundLeftOpenWords().c_str());
        std::fflush(stdout);
    }
}

// Where the main thread's time went: its longest turn (the launch is one),
// said at the end of every run that played, so that a person and the
// program's tests see how long the game kept a frame waiting, and what held
// it.
void reportLongestTurn() {
    platform::RunLoop::endLaunchTurn();
    const platform::RunLoop::TurnRecord longest = platform::RunLoop::longestMainTurn();
    if (longest.turns == 0) return;
    std::printf("knotterbeast: the main thread's longest turn took %.1f ms (%s), of %llu turns\n",
                longest.seconds * 1000, longest.what.c_str(), static_cast<unsigned long long>(longest.turns));
    // The frames' own, which the launch may hide.
    const platform::RunLoop::TurnRecord after = platform::RunLoop::longestMainTurnAfterLaunch();
    if (after.turns > 0)
        std::printf("knotterbeast: after the launch, the longest turn took %.1f ms (%s), of %llu turns\n",
                    after.seconds * 1000, after.what.c_str(), static_cast<unsigned long long>(after.turns));
    std::fflush(stdout);
}

// The options that take no value; false when `arg` is none of them.
bool readFlag(const std::string& arg, RunSettings& settings) {
    if (arg == "--open-urls")
        settings.openURLs = true;
    else if (arg == "--fullscreen")
        settings.fullScreen = true;
    else
        return false;
    return true;
}

constexpr const char* kOptionsWithValues[] = {
    "--device", "--home",           "--bundle", "--mic",    "--input",
    "--frames", "--screenshot-dir", "--record", "--volume", "--installed-schemes"};

// One option of kOptionsWithValues and its value; status 2, said, when the
// value is refused.
std::optional<int> readOptionValue(const std::string& arg, const char* text, RunSettings& settings) {
    if (arg == "--device") {
        if (!platform::Device::setCurrentProfile(text)) return 2;
    } else if (arg == "--home") {
        settings.home = text;
        platform::Sandbox::setHome(*settings.home);
    } else if (arg == "--bundle") {
        settings.bundle = text;
        platform::Bundle::setMainBundlePath(*settings.bundle);
    } else if (arg == "--mic") {
        settings.mic = text;
    } else if (arg == "--input") {
        settings.input = text;
    } else if (arg == "--frames") {
        std::uint64_t frames = 0;
        if (!parseFrames(text, frames)) {
            std::fprintf(stderr, "knotterbeast: --frames needs a whole number above 0, not '%s'\n", text);
            return 2;
        }
        settings.options.frames = frames;
    } else if (arg == "--screenshot-dir") {
        settings.options.screenshotDir = text;
    } else if (arg == "--record") {
        settings.record = text;
    } else if (arg == "--volume") {
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        if (end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
            std::fprintf(stderr, "knotterbeast: --volume needs a number from 0 to 1, not '%s'\n", text);
            return 2;
        }
        platform::AudioSession::sharedInstance()->setOutputVolume(static_cast<float>(v));
    } else if (arg == "--installed-schemes") {
        settings.installedSchemes.emplace();
        if (!parseSchemes(text, *settings.installedSchemes)) {
            std::fprintf(stderr, "knotterbeast: --installed-schemes needs URL schemes separated by commas, not '%s'\n",
                         text);
            return 2;
        }
    }
    return std::nullopt;
}

// Reads the command line into `settings`, in order. The exit status when the
// run ends here: 0 after --help, 2 for an argument that is refused (said,
// with the usage where the argument itself is wrong).
std::optional<int> readCommandLine(int argc, char** argv, RunSettings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (readFlag(arg, settings)) continue;
        if (std::find(std::begin(kOptionsWithValues), std::end(kOptionsWithValues), arg) ==
            std::end(kOptionsWithValues)) {
            std::fprintf(stderr, "knotterbeast: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "knotterbeast: %s needs a value\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        if (std::optional<int> status = readOptionValue(arg, argv[++i], settings)) return status;
    }
    if (settings.installedSchemes) {
        // Whichever --device came before or after.
        platform::DeviceProfile profile = platform::Device::currentProfile();
        profile.installedApplicationSchemes = settings.installedSchemes;
        platform::Device::setCurrentProfile(profile);
    }
    return std::nullopt;
}

// However the bundle was named, a run without it shows a blank game: status
// 2 with the reason when it cannot be used.
std::optional<int> checkBundle(const RunSettings& settings) {
    const char* env = std::getenv("KNOT_BUNDLE");
    const std::string source = settings.bundle ? "--bundle: " : "KNOT_BUNDLE: ";
    const std::string path = settings.bundle ? *settings.bundle : platform::Bundle::mainBundle()->bundlePath();
    std::optional<platform::Error> problem = platform::Bundle::checkFolder(path);
    // A bundle, but not the game's: the game would start blank.
    if (!problem) problem = KnotterbeastAppDelegate::checkBundleContent(*platform::Bundle::mainBundle());
    // Its files, as this device profile's launch will read them.
    if (!problem) problem = KnotterbeastAppDelegate::checkLaunchFiles();
    if (!problem) return std::nullopt;
    const bool named = settings.bundle || (env && *env);
    if (!named && problem->domain() == kKnotterbeastContentErrorDomain) {
        // The folder beside the program, with too little in it.
        std::fprintf(stderr, "knotterbeast: %s\n", problem->localizedDescription().c_str());
    } else if (!named) {
        std::fprintf(stderr,
                     "knotterbeast: no content bundle: none beside the program (%s) nor in the current "
                     "folder; name one with --bundle or KNOT_BUNDLE\n",
                     (programFolder() / "bundle").c_str());
    } else {
        std::fprintf(stderr, "knotterbeast: %s%s\n", source.c_str(), problem->localizedDescription().c_str());
    }
    return 2;
}

// The microphone file, the input script, the home and the screenshot
// folder, each checked before anything runs: the exit status, said, when
// one cannot be used.
std::optional<int> prepareRun(const RunSettings& settings, std::optional<InputScript>& script) {
    if (!settings.mic.empty()) {
        if (std::optional<platform::Error> problem = platform::probeAudioFile(settings.mic)) {
            std::fprintf(stderr, "knotterbeast: --mic: %s\n", problem->localizedDescription().c_str());
            return 2;
        }
        platform::AudioInput::setInputFile(settings.mic);
    }
    if (!settings.input.empty()) {
        platform::Result<InputScript> loaded = InputScript::load(settings.input);
        if (!loaded) {
            std::fprintf(stderr, "knotterbeast: --input: %s\n", loaded.error().localizedDescription().c_str());
            return 2;
        }
        script = std::move(*loaded);
    }
    if (std::optional<platform::Error> problem = platform::Sandbox::createHome()) {
        std::fprintf(stderr, "knotterbeast: %s%s\n", settings.home ? "--home: " : "",
                     problem->localizedDescription().c_str());
        return 1;
    }
    const std::string& shots = settings.options.screenshotDir;
    if (!shots.empty()) {
        std::error_code ec;
        fs::create_directories(shots, ec);
        if (ec || !fs::is_directory(shots)) {
            std::fprintf(stderr, "knotterbeast: cannot use screenshot folder '%s'%s%s\n", shots.c_str(), ec ? ": " : "",
                         ec ? ec.message().c_str() : "");
            return 1;
        }
    }
    return std::nullopt;
}

// The lines that say what the run found: device, screen, home, bundle,
// microphone file and GL. Status 1 when no GL ES 2 context can be made.
std::optional<int> reportPlatform(const RunSettings& settings) {
    platform::Device* device = platform::Device::current();
    platform::Screen* screen = platform::Screen::mainScreen();
    std::printf("device:   %s (%s, %s %s, %s)\n", device->profileName().c_str(), device->model().c_str(),
                device->systemName().c_str(), device->systemVersion().c_str(), device->machine().c_str());
    std::printf("screen:   %.0f x %.0f points, scale %.0f\n", screen->bounds().size.width, screen->bounds().size.height,
                screen->scale());
    std::printf("home:     %s\n", platform::Sandbox::home().c_str());
    std::printf("bundle:   %s\n", platform::Bundle::mainBundle()->bundlePath().c_str());
    if (!settings.mic.empty()) std::printf("mic:      %s\n", settings.mic.c_str());

    platform::AutoreleasePool glPool;
    platform::GLContext* gl = platform::GLContext::create(platform::GLAPI::GLES2);
    if (!gl) {
        std::fprintf(stderr, "knotterbeast: no OpenGL ES 2.0 context could be created\n");
        return 1;
    }
    std::printf("GL:       %s\n", gl->renderer().c_str());
    std::printf("          %s (%s)\n", gl->version().c_str(), gl->vendor().c_str());
    std::fflush(stdout);
    return std::nullopt;
}

// The window, when there is a display and it opens, with the program's
// icon; else `headlessReason` says why the run goes headless. The window
// opens before the launch: the game's clocks start with the launch, and
// what they run must be there to see from the first frame.
void openWindow(const RunSettings& settings, std::optional<WindowShell>& window, std::string& headlessReason) {
    headlessReason = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    if (!hasDisplay()) return;
    window.emplace();
    window->setFullScreen(settings.fullScreen);
    if (std::optional<std::string> icon = WindowShell::programIconPath(programFolder().string()))
        if (std::optional<platform::Picture> picture = platform::Picture::readPNG(*icon))
            window->setIcon(std::move(*picture));
    if (const std::optional<platform::Error> problem = window->open()) {
        headlessReason = problem->localizedDescription();
        window.reset();
        return;
    }
    std::printf("window:   %s renderer, %s\n", window->rendererName().c_str(),
                window->presentation() == WindowPresentation::PixelsInMemory
                    ? "pictures composed into the window's pixels in memory"
                    : "pictures composed into the window's GL buffer");
    std::fflush(stdout);
}

// Launches the game and has the script play the child from then on: its
// points must lie on the picture, whose size the launch settles. The exit
// status, said, when the script does not fit or the launch fails.
std::optional<int> startScript(const RunSettings& settings, const InputScript& script, Shell& shell,
                               std::optional<InputScriptPlayer>& player) {
    if (!shell.launch()) {
        // A stop signal that ended the launch ends the run as usual.
        if (!shell.launchStopped()) return 1;
        shell.terminate();
        return 0;
    }
    if (std::optional<platform::Error> problem = script.checkFits(shell.compositor().pictureSize(shell.window()))) {
        std::fprintf(stderr, "knotterbeast: --input: %s\n", problem->localizedDescription().c_str());
        shell.terminate();
        return 2;
    }
    player.emplace(script, shell);
    std::printf("input:    %s (%zu steps, %.2f s)\n", settings.input.c_str(), script.steps().size(), script.endTime());
    return std::nullopt;
}

// How many frames a headless run makes: --frames, else with a script until
// a second after its last step (at least the default), else the default;
// and never past the frame whose "end" step ends it.
std::uint64_t headlessFrames(const RunSettings& settings, const std::optional<InputScript>& script) {
    std::uint64_t frames = settings.options.frames.value_or(ShellOptions::kDefaultHeadlessFrames);
    if (!script) return frames;
    if (!settings.options.frames)
        frames = std::max<std::uint64_t>(ShellOptions::kDefaultHeadlessFrames,
                                         static_cast<std::uint64_t>(std::ceil((script->endTime() + 1) * 60)));
    if (std::optional<std::uint64_t> end = script->endFrame(platform::Display::main().refreshInterval()))
        frames = std::min(frames, *end);
    return frames;
}

int runHeadless(RunSettings& settings, const std::optional<InputScript>& script, Shell& shell,
                const std::string& headlessReason) {
    ShellOptions& options = settings.options;
    std::printf("knotterbeast: %s; running headless\n", headlessReason.c_str());
    options.frames = headlessFrames(settings, script);
    // Sounds and the microphone keep the real-time pace; a child's script
    // or a microphone file must keep step with them.
    if ((script || !settings.mic.empty()) && options.pace != ShellOptions::Pace::FrameTime)
        options.pace = ShellOptions::Pace::WallClock;
    std::printf("headless: %llu frames at 60 per second of virtual time%s%s%s%s%s\n",
                static_cast<unsigned long long>(*options.frames),
                options.pace == ShellOptions::Pace::WallClock   ? ", kept to the wall clock"
                : options.pace == ShellOptions::Pace::FrameTime ? ", every clock on the frames"
                                                                : "",
                options.screenshotDir.empty() ? "" : ", screenshots in ", options.screenshotDir.c_str(),
                settings.record.empty() ? "" : ", recorded into ", settings.record.c_str());
    std::fflush(stdout);
    HeadlessShell headless;
    const int status = headless.run(shell, options);
    reportStopSignal(&shell);
    if (status == 0)
        std::printf("headless: done after %llu frames\n", static_cast<unsigned long long>(headless.framesRun()));
    return status;
}

// The game, in the window when there is one, else headless, with the
// recording and the input script the command line asked for.
int run(RunSettings& settings, const std::optional<InputScript>& script, std::optional<WindowShell>& window,
        const std::string& headlessReason) {
    ShellOptions& options = settings.options;
    Shell shell;
    // The run's end is the program's: the sound device goes with it.
    shell.setClosesSoundAtEnd(true);
    if (!settings.record.empty()) {
        if (std::optional<platform::Error> problem = shell.startRecording(settings.record)) {
            std::fprintf(stderr, "knotterbeast: --record: %s\n", problem->localizedDescription().c_str());
            return 2;
        }
        std::printf("record:   %s\n", settings.record.c_str());
    }
    // A headless run that keeps its pictures shows the game as played at 60
    // frames a second, however long each picture takes: every clock moves
    // on with the frames, from the launch on.
    const bool keepsPictures = !options.screenshotDir.empty() || !settings.record.empty();
    if (!window && keepsPictures) {
        options.pace = ShellOptions::Pace::FrameTime;
        platform::RunLoop::startFrameTime();
    }
    std::optional<InputScriptPlayer> player;
    if (script) {
        if (std::optional<int> status = startScript(settings, *script, shell, player)) {
            reportStopSignal(&shell);
            return *status;
        }
        const double start = platform::Display::main().now();
        options.afterFrame = [&player, start](std::uint64_t) {
            player->advanceTo(platform::Display::main().now() - start);
        };
    }
    if (!window) return runHeadless(settings, script, shell, headlessReason);
    // Only a person at the window can have asked for this.
    platform::Application::sharedApplication()->setOpeningAllowedByUser(settings.openURLs);
    std::fflush(stdout);
    const int status = window->run(shell, options);
    reportStopSignal(&shell);
    return status;
}

// A stop signal before the game's launch: nothing is saved yet, and the run
// ends at once.
bool stoppedBeforeLaunch() {
    if (!Shell::stopSignal()) return false;
    std::printf("knotterbeast: a stop signal ended the launch before the game's own\n");
    reportStopSignal(nullptr);
    reportLongestTurn();
    return true;
}

// Whether the program carries a sanitizer, whose leak check and reports run
// in the process's exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The end of a run that was launched. Everything the end promises is done
// by now: the state saved or said unsaved, the sound device closed or left,
// the lines that say so written. What is left of an ordinary exit saves
// nothing: main's autoreleased objects freed one by one, the window
// library's end, the exit handlers, the GL driver's threads joined and every
// shared library's finalisers. It is all processor time (some 30 ms of it on
// a quiet machine), which a busy machine stretches many times over: with
// four busy loops on the game's two cores it was most of the end (0.1-0.25
// s of 0.16-0.36 s). So the process ends at once, as the kernel ends it, and
// its helpers with it. The sanitizer builds exit as ever: their leak check
// and their last reports are made in the exit.
int endOfRun(int status) {
    if (kSanitized) return status;
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // The launch, from here to the first frame, is a turn of the main loop
    // for the stall detector; each step below names its part.
    platform::RunLoop::beginLaunchTurn();
    {
        platform::RunLoop::TurnWork step("starting the fork server and the libraries");
        // Before anything is allocated that the settings concern, and
        // before the fork server, whose children take them too.
        Shell::setUpAllocator();
        // First of all, while the process is small and has one thread: the
        // children that decode what comes from outside are forked from this
        // server, never from the game, whose every page would then be copied.
        platform::startForkServer();
        // Before any thread starts: the sound and movie libraries read their
        // settings from the environment, the sound library's back ends too.
        platform::setUpSoundLibrary();
        platform::initializeNetworking();
    }
    Shell::endRunOnStopSignals();
    platform::AutoreleasePool pool;
    RunSettings settings;
    // Each step of the launch looks at the stop signal when it is done.
    {
        platform::RunLoop::TurnWork step("reading the command line");
        if (std::optional<int> status = readCommandLine(argc, argv, settings)) return *status;
    }
    if (stoppedBeforeLaunch()) return 0;
    {
        platform::RunLoop::TurnWork step("checking the bundle");
        if (std::optional<int> status = checkBundle(settings)) return *status;
    }
    if (stoppedBeforeLaunch()) return 0;
    std::optional<InputScript> script;
    {
        platform::RunLoop::TurnWork step("preparing the run");
        if (std::optional<int> status = prepareRun(settings, script)) return *status;
    }
    if (stoppedBeforeLaunch()) return 0;
    {
        platform::RunLoop::TurnWork step("finding the GL driver");
        if (std::optional<int> status = reportPlatform(settings)) return *status;
    }
    if (stoppedBeforeLaunch()) return 0;
    std::string headlessReason;
    std::optional<WindowShell> window;
    {
        platform::RunLoop::TurnWork step("opening the window");
        openWindow(settings, window, headlessReason);
    }
    if (stoppedBeforeLaunch()) return 0;
    const int status = run(settings, script, window, headlessReason);
    reportLongestTurn();
    return endOfRun(status);
}
