// The program's entry point: reads the command line, brings up the platform
// (device profile, sandbox, bundle, microphone stand-in), reports what it
// found, and runs the application in a window when there is a display, else
// headless on the virtual clock.
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/HeadlessShell.h"
#include "app/shell/InputScript.h"
#include "app/shell/Shell.h"
#include "app/shell/WindowShell.h"
#include "game/KnotterbeastAppDelegate.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/gles/GLContext.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/net/URLConnection.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Screen.h"

namespace {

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
                 "                         part of the child (format: docs/command-line.md)\n"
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
                 "tap of Escape does nothing, so that a child at the keyboard does not end the game).\n",
                 static_cast<unsigned long long>(ShellOptions::kDefaultHeadlessFrames));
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
// why the run was short.
void reportStopSignal() {
    if (const int signal = Shell::stopSignal())
        std::printf("knotterbeast: %s: the run ended, its state saved\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
}

}  // namespace

int main(int argc, char** argv) {
    platform::initializeNetworking();
    Shell::endRunOnStopSignals();
    platform::AutoreleasePool pool;
    ShellOptions options;
    std::string mic, input, record;
    std::optional<std::string> bundle, home;
    bool openURLs = false;
    bool fullScreen = false;
    std::optional<std::vector<std::string>> installedSchemes;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "knotterbeast: %s needs a value\n", arg.c_str());
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--device") {
            if (!platform::Device::setCurrentProfile(value())) return 2;
        } else if (arg == "--home") {
            home = value();
            platform::Sandbox::setHome(*home);
        } else if (arg == "--bundle") {
            bundle = value();
            platform::Bundle::setMainBundlePath(*bundle);
        } else if (arg == "--mic") {
            mic = value();
        } else if (arg == "--input") {
            input = value();
        } else if (arg == "--frames") {
            const char* text = value();
            std::uint64_t frames = 0;
            if (!parseFrames(text, frames)) {
                std::fprintf(stderr, "knotterbeast: --frames needs a whole number above 0, not '%s'\n", text);
                return 2;
            }
            options.frames = frames;
        } else if (arg == "--screenshot-dir") {
            options.screenshotDir = value();
        } else if (arg == "--record") {
            record = value();
        } else if (arg == "--volume") {
            const char* text = value();
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
                std::fprintf(stderr, "knotterbeast: --volume needs a number from 0 to 1, not '%s'\n", text);
                return 2;
            }
            platform::AudioSession::sharedInstance()->setOutputVolume(static_cast<float>(v));
        } else if (arg == "--open-urls") {
            openURLs = true;
        } else if (arg == "--fullscreen") {
            fullScreen = true;
        } else if (arg == "--installed-schemes") {
            const char* text = value();
            installedSchemes.emplace();
            if (!parseSchemes(text, *installedSchemes)) {
                std::fprintf(stderr,
                             "knotterbeast: --installed-schemes needs URL schemes separated by commas, not '%s'\n",
                             text);
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "knotterbeast: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (installedSchemes) {
        // Whichever --device came before or after.
        platform::DeviceProfile profile = platform::Device::currentProfile();
        profile.installedApplicationSchemes = installedSchemes;
        platform::Device::setCurrentProfile(profile);
    }

    {
        // However the bundle was named, a run without it shows a blank game.
        const char* env = std::getenv("KNOT_BUNDLE");
        const std::string source = bundle ? "--bundle: " : "KNOT_BUNDLE: ";
        const std::string path = bundle ? *bundle : platform::Bundle::mainBundle()->bundlePath();
        std::optional<platform::Error> problem = platform::Bundle::checkFolder(path);
        // A bundle, but not the game's: the game would start blank.
        if (!problem) problem = KnotterbeastAppDelegate::checkBundleContent(*platform::Bundle::mainBundle());
        if (problem) {
            const bool named = bundle || (env && *env);
            if (!named && problem->domain() == kKnotterbeastContentErrorDomain) {
                // The folder beside the program, with too little in it.
                std::fprintf(stderr, "knotterbeast: %s\n", problem->localizedDescription().c_str());
            } else if (!named) {
                std::error_code ec;
                const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
                std::fprintf(stderr,
                             "knotterbeast: no content bundle: none beside the program (%s) nor in the current "
                             "folder; name one with --bundle or KNOT_BUNDLE\n",
                             (self.parent_path() / "bundle").c_str());
            } else {
                std::fprintf(stderr, "knotterbeast: %s%s\n", source.c_str(), problem->localizedDescription().c_str());
            }
            return 2;
        }
    }
    if (!mic.empty()) {
        if (std::optional<platform::Error> problem = platform::probeAudioFile(mic)) {
            std::fprintf(stderr, "knotterbeast: --mic: %s\n", problem->localizedDescription().c_str());
            return 2;
        }
        platform::AudioInput::setInputFile(mic);
    }
    std::optional<InputScript> script;
    if (!input.empty()) {
        platform::Result<InputScript> loaded = InputScript::load(input);
        if (!loaded) {
            std::fprintf(stderr, "knotterbeast: --input: %s\n", loaded.error().localizedDescription().c_str());
            return 2;
        }
        script = std::move(*loaded);
    }
    if (std::optional<platform::Error> problem = platform::Sandbox::createHome()) {
        std::fprintf(stderr, "knotterbeast: %s%s\n", home ? "--home: " : "", problem->localizedDescription().c_str());
        return 1;
    }
    if (!options.screenshotDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.screenshotDir, ec);
        if (ec || !std::filesystem::is_directory(options.screenshotDir)) {
            std::fprintf(stderr, "knotterbeast: cannot use screenshot folder '%s'%s%s\n", options.screenshotDir.c_str(),
                         ec ? ": " : "", ec ? ec.message().c_str() : "");
            return 1;
        }
    }

    platform::Device* device = platform::Device::current();
    platform::Screen* screen = platform::Screen::mainScreen();
    std::printf("device:   %s (%s, %s %s, %s)\n", device->profileName().c_str(), device->model().c_str(),
                device->systemName().c_str(), device->systemVersion().c_str(), device->machine().c_str());
    std::printf("screen:   %.0f x %.0f points, scale %.0f\n", screen->bounds().size.width, screen->bounds().size.height,
                screen->scale());
    std::printf("home:     %s\n", platform::Sandbox::home().c_str());
    std::printf("bundle:   %s\n", platform::Bundle::mainBundle()->bundlePath().c_str());
    if (!mic.empty()) std::printf("mic:      %s\n", mic.c_str());

    {
        platform::AutoreleasePool glPool;
        platform::GLContext* gl = platform::GLContext::create(platform::GLAPI::GLES2);
        if (!gl) {
            std::fprintf(stderr, "knotterbeast: no OpenGL ES 2.0 context could be created\n");
            return 1;
        }
        std::printf("GL:       %s\n", gl->renderer().c_str());
        std::printf("          %s (%s)\n", gl->version().c_str(), gl->vendor().c_str());
    }
    std::fflush(stdout);

    // The window opens before the launch: the game's clocks start with the
    // launch, and what they run must be there to see from the first frame.
    // Why the run is headless, said once it is sure to run.
    std::string headlessReason = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    std::optional<WindowShell> window;
    if (hasDisplay()) {
        window.emplace();
        window->setFullScreen(fullScreen);
        if (const std::optional<platform::Error> problem = window->open()) {
            headlessReason = problem->localizedDescription();
            window.reset();
        } else {
            std::printf("window:   %s renderer, %s\n", window->rendererName().c_str(),
                        window->presentation() == WindowPresentation::PixelsInMemory
                            ? "pictures composed into the window's pixels in memory"
                            : "pictures composed into the window's GL buffer");
            std::fflush(stdout);
        }
    }

    Shell shell;
    if (!record.empty()) {
        if (std::optional<platform::Error> problem = shell.startRecording(record)) {
            std::fprintf(stderr, "knotterbeast: --record: %s\n", problem->localizedDescription().c_str());
            return 2;
        }
        std::printf("record:   %s\n", record.c_str());
    }
    // A headless run that keeps its pictures shows the game as played at 60
    // frames a second, however long each picture takes: every clock moves
    // on with the frames, from the launch on.
    const bool keepsPictures = !options.screenshotDir.empty() || !record.empty();
    if (!window && keepsPictures) {
        options.pace = ShellOptions::Pace::FrameTime;
        platform::RunLoop::startFrameTime();
    }
    std::optional<InputScriptPlayer> player;
    if (script) {
        // The script's points must lie on the picture, whose size the launch settles.
        if (!shell.launch()) return 1;
        if (std::optional<platform::Error> problem =
                script->checkFits(shell.compositor().pictureSize(shell.window()))) {
            std::fprintf(stderr, "knotterbeast: --input: %s\n", problem->localizedDescription().c_str());
            shell.terminate();
            return 2;
        }
        player.emplace(*script, shell);
        const double start = platform::Display::main().now();
        options.afterFrame = [&player, start](std::uint64_t) {
            player->advanceTo(platform::Display::main().now() - start);
        };
        std::printf("input:    %s (%zu steps, %.2f s)\n", input.c_str(), script->steps().size(), script->endTime());
    }
    if (window) {
        // Only a person at the window can have asked for this.
        platform::Application::sharedApplication()->setOpeningAllowedByUser(openURLs);
        std::fflush(stdout);
        const int status = window->run(shell, options);
        reportStopSignal();
        return status;
    }
    std::printf("knotterbeast: %s; running headless\n", headlessReason.c_str());
    // With a script, a headless run lasts until a second after its last step.
    if (script && !options.frames)
        options.frames = std::max<std::uint64_t>(ShellOptions::kDefaultHeadlessFrames,
                                                 static_cast<std::uint64_t>(std::ceil((script->endTime() + 1) * 60)));
    // Sounds and the microphone keep the real-time pace; a child's script
    // or a microphone file must keep step with them.
    if ((script || !mic.empty()) && options.pace != ShellOptions::Pace::FrameTime)
        options.pace = ShellOptions::Pace::WallClock;
    const std::uint64_t frames = options.frames.value_or(ShellOptions::kDefaultHeadlessFrames);
    std::printf("headless: %llu frames at 60 per second of virtual time%s%s%s%s%s\n",
                static_cast<unsigned long long>(frames),
                options.pace == ShellOptions::Pace::WallClock   ? ", kept to the wall clock"
                : options.pace == ShellOptions::Pace::FrameTime ? ", every clock on the frames"
                                                                : "",
                options.screenshotDir.empty() ? "" : ", screenshots in ", options.screenshotDir.c_str(),
                record.empty() ? "" : ", recorded into ", record.c_str());
    std::fflush(stdout);
    HeadlessShell headless;
    const int status = headless.run(shell, options);
    reportStopSignal();
    if (status == 0)
        std::printf("headless: done after %llu frames\n", static_cast<unsigned long long>(headless.framesRun()));
    return status;
}
