// The program as a person starts it: the command line, the report lines and
// the headless run.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VirtualDisplay.h"
#include "platform/gles/Picture.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"
#include "support/platform/SilentSoundServer.h"

extern char** environ;

namespace knot_test {
// Compiled in for this program only (tests/app/CMakeLists.txt): the cmake
// that configured the build and the build tree, for `cmake --install`.
const char* cmakeCommand();
const char* buildTreeDir();
// scripts/run of the checkout, and the Ninja the build tree was made for
// ("" with another generator).
const char* runScript();
const char* ninjaCommand();
}  // namespace knot_test

namespace run_command_test_cpp {

namespace {

struct Result {
    int status = -1;  // exit status, or -1 when it did not exit in time
    std::string output;
};

struct Launch {
    std::vector<std::string> args;
    double timeoutSeconds = knot_test::kEventWait;
    std::string display;           // an X display name; none when empty
    std::vector<std::string> env;  // more NAME=value entries
    std::string program;           // the program's path; the built one when empty
    // Sends `signal` once, when the output so far holds `signalAfter`.
    int signal = 0;
    std::string signalAfter;
};

// Runs the program with an environment without any display but the one
// named, collecting standard output and error, for at most the timeout.
Result runProgram(const Launch& launch) {
    const std::vector<std::string>& args = launch.args;
    const double timeoutSeconds = launch.timeoutSeconds;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The sound library's own log level too: the run's output is the program's.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("SDL_VIDEODRIVER=", 0) == 0 || entry.rfind("KNOT_BUNDLE=", 0) == 0 ||
            entry.rfind("ALSOFT_LOGLEVEL=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    if (!launch.display.empty()) env.push_back("DISPLAY=" + launch.display);
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<std::string> all = {launch.program.empty() ? knot_test::appExecutablePath() : launch.program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Result r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool signalled = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the program closed its output: it is ending
        r.output.append(buffer, static_cast<std::size_t>(n));
        if (launch.signal && !signalled && r.output.find(launch.signalAfter) != std::string::npos) {
            kill(pid, launch.signal);
            signalled = true;
        }
    }
    close(fds[0]);
    int status = 0;
    if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return r;
    }
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Result runProgram(const std::vector<std::string>& args, double timeoutSeconds = knot_test::kEventWait,
                  const std::string& display = "") {
    Launch launch;
    launch.args = args;
    launch.timeoutSeconds = timeoutSeconds;
    launch.display = display;
    return runProgram(launch);
}

// A folder that is a bundle by its Info.plist and holds nothing else: the
// game would start blank.
void writeInfoOnlyBundle(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/Info.plist") << "<plist version=\"1.0\"><dict><key>CFBundleName</key>"
                                             "<string>Test</string></dict></plist>";
}
const std::string kNoGameContent =
    " holds none of the game's content: it lacks Config.plist, splashBG.png, splashBalloon.png and 15 more files the "
    "game needs";

}  // namespace

TEST(RunCommand, WithoutADisplayItRunsHeadlessAndSaysSo) {
    knot_test::TempDir home, shots;
    const Result r = runProgram({"--home", home.str(), "--device", "iphone-retina", "--frames", "2", "--screenshot-dir",
                                 shots.file("new/folder")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("device:   iphone-retina"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("home:     " + home.str()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("bundle:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("running headless"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("done after 2 frames"), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::exists(shots.file("new/folder/frame-000002.png")));
    EXPECT_FALSE(std::filesystem::exists(shots.file("new/folder/frame-000003.png")));
    auto shot = platform::Picture::readPNG(shots.file("new/folder/frame-000001.png"));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 960) << "a retina phone held sideways";
    EXPECT_EQ(shot->height, 640);
}

TEST(RunCommand, RefusesBadArgumentsWithUsage) {
    knot_test::TempDir home;
    const std::vector<std::vector<std::string>> bad = {
        {"--frames", "0"},
        {"--frames", "12x"},
        {"--frames", "99999999999999999999999"},
        {"--frames"},
        {"--device", "toaster"},
        {"--mic", home.file("no-such.wav")},
        {"--no-such-option"},
        {"--installed-schemes"},
        {"--installed-schemes", "app,,other"},
        {"--installed-schemes", "1app"},
        {"--installed-schemes", "app://x"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> all = {"--home", home.str()};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = runProgram(all);
        EXPECT_EQ(r.status, 2) << args.front() << ": " << r.output;
    }
    const Result help = runProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* flag : {"--device", "--home", "--bundle", "--mic", "--input", "--frames", "--screenshot-dir",
                             "--record", "--volume", "--open-urls", "--fullscreen", "--installed-schemes"})
        EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
    // How a run in a window ends, which a tap of Escape does not do.
    EXPECT_NE(help.output.find("hold Escape for two seconds"), std::string::npos) << help.output;
    // The whole description, named by a path that is there.
    const std::string named = "what a headless run's pictures show:\n  ";
    const std::size_t at = help.output.find(named);
    ASSERT_NE(at, std::string::npos) << help.output;
    const std::string document =
        help.output.substr(at + named.size(), help.output.find('\n', at + named.size()) - at - named.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(document)) << document;
    EXPECT_EQ(std::filesystem::path(document).filename(), "command-line.md");
}

// A helper's variable found in a user's environment, which no spawn of the
// program's set: the program says so on standard error and goes on as the
// game, `--help` and a headless run alike.
TEST(RunCommand, AHelpersVariableInTheUsersEnvironmentIsSaidAndTheGameGoesOn) {
    struct Row {
        std::string variable;
        // What the program says of it; nothing for a variable that no
        // helper of the program reads.
        std::string said;
    };
    const std::string ignored =
        "fork server: KNOT_FORK_SERVER is set in the environment, but this process was not started as a fork "
        "server of the program: the variable is ignored";
    std::vector<Row> rows = {
        {"KNOT_FORK_SERVER=1", ignored},
        {"KNOT_FORK_SERVER=200:1", ignored},
        // Its own process as the one that spawned it: no control socket
        // came with it.
        {"KNOT_FORK_SERVER=200:" + std::to_string(getpid()), ignored},
    };
#if !__has_include("platform/media/SoundLibraryCopies.h")
    // The sound probe, and its variable, are gone.
    rows.push_back({"KNOT_SOUND_PROBE=1", ""});
#endif
    knot_test::TempDir home;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        Launch help;
        help.args = {"--help"};
        help.env = {row.variable};
        const Result r = runProgram(help);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("usage: knotterbeast"), std::string::npos) << r.output;
        if (!row.said.empty()) {
            EXPECT_NE(r.output.find(row.said), std::string::npos) << r.output;
        }
        Launch run;
        run.args = {"--home", home.str(), "--frames", "2"};
        run.env = {row.variable};
        const Result played = runProgram(run);
        EXPECT_EQ(played.status, 0) << played.output;
        EXPECT_NE(played.output.find("done after 2 frames"), std::string::npos) << played.output;
        EXPECT_EQ(played.output.find("fork server: not started"), std::string::npos) << played.output;
    }
}

// A bundle, a home or a microphone file the run cannot use ends it at once
// with the reason, instead of a run without them.
TEST(RunCommand, RefusesABundleHomeOrMicrophoneItCannotUse) {
    knot_test::TempDir dir;
    const std::string home = dir.file("home");
    std::filesystem::create_directories(dir.file("empty folder"));
    std::filesystem::create_directories(dir.file("sounds.wav"));
    std::ofstream(dir.file("text.wav")) << "not a sound at all";
    std::ofstream(dir.file("blocker")) << "a file where a folder should be";
    std::ofstream(dir.file("bad-script.txt")) << "# fine\n0.5 wave 1\n";
    std::ofstream(dir.file("wide-script.txt")) << "0.5 down 0 1000 10\n";
    std::ofstream(dir.file("utf16-script.txt"), std::ios::binary) << std::string(
        "\xFF\xFE"
        "0\0.\0"
        "5\0 \0",
        10);
    writeInfoOnlyBundle(dir.file("info only"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--bundle", dir.file("missing")}, 2, "--bundle: no such folder: " + dir.file("missing")},
        {{"--bundle", dir.file("empty folder")}, 2, "--bundle: " + dir.file("empty folder") + " holds no bundle"},
        {{"--bundle", dir.file("info only")}, 2, "--bundle: " + dir.file("info only") + kNoGameContent},
        {{"--mic", dir.file("missing.wav")}, 2, "--mic: no such file: " + dir.file("missing.wav")},
        {{"--mic", dir.file("sounds.wav")},
         2,
         "--mic: " + dir.file("sounds.wav") + " is not an audio file: it is a folder"},
        {{"--mic", "/dev/zero"}, 2, "--mic: /dev/zero is not an audio file: it is not a regular file"},
        {{"--mic", dir.file("text.wav")}, 2, "--mic: " + dir.file("text.wav") + " is not an audio file"},
        {{"--home", dir.file("blocker/home")}, 1, "--home: cannot create the home folder " + dir.file("blocker/home")},
        {{"--input", dir.file("missing.txt")}, 2, "--input: " + dir.file("missing.txt") + ": no such file"},
        {{"--input", dir.file("bad-script.txt")},
         2,
         "--input: " + dir.file("bad-script.txt") + ":2: unknown action 'wave'"},
        {{"--input", dir.file("utf16-script.txt")},
         2,
         "--input: " + dir.file("utf16-script.txt") + ": the file is UTF-16 text; an input script must be UTF-8"},
        {{"--device", "iphone", "--input", dir.file("wide-script.txt")},
         2,
         "--input: " + dir.file("wide-script.txt") + ":1: (1000, 10) is outside the picture of 480 x 320 pixels"},
        {{"--record", dir.file("run.nothing")},
         2,
         "--record: Cannot record the movie " + dir.file("run.nothing") + ": no movie container goes by its extension"},
        {{"--record", dir.file("missing/run.mp4")},
         2,
         "--record: Cannot record the movie " + dir.file("missing/run.mp4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> all = {"--home", home, "--frames", "1"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        const Result r = runProgram(all);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find("knotterbeast: " + c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("running headless"), std::string::npos) << "it must not run on: " << r.output;
    }
}

// The run announces the frames it then makes: a script's "end" step ends it
// at its own frame, before the second that follows the last step.
TEST(RunCommand, AnInputScriptSetsTheLengthOfAHeadlessRunAndCanEndIt) {
    knot_test::TempDir dir;
    std::ofstream(dir.file("short.txt")) << "0.5 down 0 10 10\n+0.1 up 0 10 10\n2 shake\n";
    std::ofstream(dir.file("ends.txt")) << "0.25 blow 0.1\n0.5 end\n";
    std::ofstream(dir.file("ends-late.txt")) << "0.5 shake\n3 end\n";
    struct Case {
        std::string script;
        std::vector<std::string> more;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"short.txt", {}, 180},  // a second after its last step
        {"short.txt", {"--frames", "5"}, 5},
        {"ends.txt", {}, 30},  // the default would be 60
        {"ends-late.txt", {}, 180},
        {"ends-late.txt", {"--frames", "200"}, 180},
        {"ends-late.txt", {"--frames", "20"}, 20},
    };
    for (const Case& c : cases) {
        // ThreadSanitizer runs the script that ends itself: the other runs
        // start the same threads, and the scripted launch plays a whole turn
        // there.
        if (knot_test::kUnderThreadSanitizer && (c.script != "ends.txt" || !c.more.empty())) continue;
        SCOPED_TRACE(c.script + " " + ::testing::PrintToString(c.more));
        std::vector<std::string> args = {"--home", dir.file("home"), "--input", dir.file(c.script)};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Result r = runProgram(args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("input:    " + dir.file(c.script)), std::string::npos) << r.output;
        const std::string frames = std::to_string(c.frames);
        EXPECT_NE(r.output.find("headless: " + frames + " frames at 60 per second"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("done after " + frames + " frames"), std::string::npos) << r.output;
    }
}

// Without a sound card (here: OpenAL kept to ALSA, and ALSA given a
// configuration with no device) the sound libraries print nothing of their
// own, nor does the video encoder; one line of the run's says that there is
// no sound device.
TEST(RunCommand, WithoutASoundCardOneLineSaysSoAndTheLibrariesStayQuiet) {
    knot_test::TempDir dir;
    std::ofstream(dir.file("asound.conf")) << "# no cards, no devices\n";
    std::ofstream(dir.file("script.txt")) << "0.1 shake\n";
    Launch launch;
    launch.args = {"--home",   dir.file("home"),    "--input",  dir.file("script.txt"),
                   "--record", dir.file("run.mp4"), "--frames", "12"};
    launch.env = {"ALSOFT_DRIVERS=alsa", "ALSA_CONFIG_PATH=" + dir.file("asound.conf")};
    const Result r = runProgram(launch);
    ASSERT_EQ(r.status, 0) << r.output;
    std::size_t said = 0;
    for (std::size_t at = r.output.find("no sound device"); at != std::string::npos;
         at = r.output.find("no sound device", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << r.output;
    for (const char* noise : {"ALSA lib", "AL lib:", "[libx264 @", "[mp4 @"})
        EXPECT_EQ(r.output.find(noise), std::string::npos) << noise << " in:\n" << r.output;
    EXPECT_NE(r.output.find("done after 12 frames"), std::string::npos) << r.output;
}

TEST(RunCommand, TakesABundleFolderAndAMicrophoneFileItCanUse) {
    knot_test::TempDir dir;
    // The game's content in a folder of another name.
    const std::string bundle = dir.file("bundle");
    std::filesystem::create_directories(bundle);
    for (const auto& entry : std::filesystem::directory_iterator(knot_test::testBundleDir()))
        std::filesystem::create_symlink(entry.path(), bundle + "/" + entry.path().filename().string());
    media_test::writeWav(dir.file("mic.wav"), std::vector<media_test::Stretch>{{0.2, 0.5}});
    const Result r =
        runProgram({"--home", dir.file("home"), "--bundle", bundle, "--mic", dir.file("mic.wav"), "--frames", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("bundle:   " + bundle), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("mic:      " + dir.file("mic.wav")), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("home")));
}

// With an input script in a window, the window is open before the game
// launches: the launch starts the game's clocks, and the child must see the
// game from its first moment, not after the window has taken its time.
TEST(RunCommand, InAWindowAnInputScriptsGameLaunchesOnceTheWindowIsOpen) {
    app_test::VirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    knot_test::TempDir home;
    const std::string script = home.file("short.txt");
    std::ofstream(script) << "0.2 end\n";
    const Result r = runProgram({"--home", home.str(), "--input", script}, 2 * knot_test::kEventWait, x.name());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::size_t opened = r.output.find("window:   ");
    const std::size_t launched = r.output.find("Application: idle timer disabled");
    ASSERT_NE(opened, std::string::npos) << r.output;
    ASSERT_NE(launched, std::string::npos) << r.output;
    EXPECT_LT(opened, launched) << "the game launched before its window opened:\n" << r.output;
}

// However the bundle is named (--bundle, KNOT_BUNDLE, or the bundle folder
// beside the program), one it cannot use ends the run with status 2 and the
// reason, not a blank game.
TEST(RunCommand, EveryWayOfNamingTheBundleIsChecked) {
    knot_test::TempDir dir;
    std::filesystem::create_directories(dir.file("empty folder"));
    writeInfoOnlyBundle(dir.file("info only"));
    // The program copied alone, without its bundle folder.
    std::filesystem::create_directories(dir.file("copy"));
    const std::string copy = dir.file("copy/knotterbeast");
    std::filesystem::copy_file(knot_test::appExecutablePath(), copy);
    // And once more, beside a bundle folder with an Info.plist alone.
    std::filesystem::create_directories(dir.file("beside"));
    std::filesystem::copy_file(knot_test::appExecutablePath(), dir.file("beside/knotterbeast"));
    writeInfoOnlyBundle(dir.file("beside/bundle"));
    struct Case {
        std::vector<std::string> env;
        std::string program;
        std::string says;
    };
    const Case cases[] = {
        {{"KNOT_BUNDLE=" + dir.file("missing")}, "", "KNOT_BUNDLE: no such folder: " + dir.file("missing")},
        {{"KNOT_BUNDLE=" + dir.file("empty folder")},
         "",
         "KNOT_BUNDLE: " + dir.file("empty folder") + " holds no bundle"},
        {{"KNOT_BUNDLE=" + dir.file("info only")}, "", "KNOT_BUNDLE: " + dir.file("info only") + kNoGameContent},
        {{}, copy, "no content bundle: none beside the program (" + dir.file("copy/bundle") + ")"},
        {{}, dir.file("beside/knotterbeast"), dir.file("beside/bundle") + kNoGameContent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Launch launch;
        launch.args = {"--home", dir.file("home"), "--frames", "1"};
        launch.env = c.env;
        launch.program = c.program;
        const Result r = runProgram(launch);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("knotterbeast: " + c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("running headless"), std::string::npos) << "it must not run on: " << r.output;
    }
}

namespace {

// A copy of the content bundle in `folder`, each entry a link to the
// shipped one's, so that a case can put a damaged file in one's place.
void linkBundleCopy(const std::string& folder) {
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(knot_test::testBundleDir()))
        std::filesystem::create_symlink(entry.path(), folder + "/" + entry.path().filename().string());
}

// How a file of a bundle copy is damaged.
enum class Damage { Empty, Truncated, Garbage, Unreadable };

// Puts a damaged `name` in the copy's place of the shipped one. A file
// taken from its reader (permissions do not stop root): a folder of its
// name in its place, or, run by another user, a copy that user may not read.
void damage(const std::string& bundle, const std::string& name, Damage how) {
    const std::string path = bundle + "/" + name;
    const std::string shipped = std::string(knot_test::testBundleDir()) + "/" + name;
    std::filesystem::remove(path);
    switch (how) {
        case Damage::Empty: std::ofstream(path).flush(); break;
        case Damage::Truncated: {
            std::ifstream in(shipped, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
            break;
        }
        case Damage::Garbage: std::ofstream(path) << "<plist><dict><key>frames</key><dic"; break;
        case Damage::Unreadable:
            if (geteuid() == 0) {
                std::filesystem::create_directory(path);
            } else {
                std::filesystem::copy_file(shipped, path);
                std::filesystem::permissions(path, std::filesystem::perms::none);
            }
            break;
    }
}

}  // namespace

// On every device profile, a bundle with one of the files its first screen
// reads damaged (as that profile finds it: the game's device suffixes pick
// the file) is refused with the reason and status 2: not ended by an
// assertion when the screen asks the sheet for its pictures (status 134, as
// the phones were), nor shown blank.
TEST(RunCommand, ABundleWithADamagedFileTheLaunchReadsIsRefusedOnEveryProfile) {
    struct Profile {
        const char* name;
        std::string list;     // a property list its first screen reads
        std::string picture;  // a picture it reads
        std::string listSays;
    };
    const std::string sheet = ": not a sprite sheet's property list";
    const Profile profiles[] = {
        {"ipad", "splashPop.plist", "splashBG~ipad.png", ": not a particle list"},
        {"ipad-retina", "splashConfetti.plist", "splashBG@2x~ipad.png", ": not a particle list"},
        {"iphone", "splashFrames.plist", "splashFrames.png", sheet},
        {"iphone-retina", "splashFrames.plist", "splashFrames.png", sheet},
        {"iphone-4inch", "splashFrames-568h@2x~iphone.plist", "splashFrames-568h@2x~iphone.png", sheet},
        {"ipod", "splashFrames-568h@2x~iphone.plist", "splashFrames-568h@2x~iphone.png", sheet},
    };
    const char* picture = ": not a picture that can be read";
    knot_test::TempDir dir;
    int n = 0;
    for (const Profile& p : profiles) {
        const std::pair<Damage, std::string> damages[] = {
            {Damage::Empty, p.list + p.listSays},
            {Damage::Truncated, p.picture + picture},
            {Damage::Garbage, p.list + p.listSays},
            {Damage::Unreadable, p.picture + picture},
        };
        for (const auto& [how, says] : damages) {
            SCOPED_TRACE(std::string(p.name) + ", " + says);
            const std::string bundle = dir.file("bundle" + std::to_string(n++));
            linkBundleCopy(bundle);
            const bool onPicture = how == Damage::Truncated || how == Damage::Unreadable;
            damage(bundle, onPicture ? p.picture : p.list, how);
            const Result r =
                runProgram({"--device", p.name, "--bundle", bundle, "--home", dir.file("home"), "--frames", "1"});
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(
                r.output.find("knotterbeast: --bundle: " + bundle + " holds game content that cannot be read: " + says),
                std::string::npos)
                << r.output;
            EXPECT_EQ(r.output.find("running headless"), std::string::npos) << "it must not run on: " << r.output;
        }
    }
}

// A file that one profile alone reads (the retina tablet's backdrop) stops
// that profile's launch and no other's.
TEST(RunCommand, AFileOneProfileAloneReadsStopsThatProfileOnly) {
    knot_test::TempDir dir;
    const std::string bundle = dir.file("bundle");
    linkBundleCopy(bundle);
    damage(bundle, "splashBG@2x~ipad.png", Damage::Truncated);
    for (const char* profile : {"ipad-retina", "ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        const Result r =
            runProgram({"--device", profile, "--bundle", bundle, "--home", dir.file("home"), "--frames", "1"});
        if (std::string(profile) == "ipad-retina") {
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find("splashBG@2x~ipad.png: not a picture that can be read"), std::string::npos)
                << r.output;
        } else {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("done after 1 frames"), std::string::npos) << r.output;
        }
    }
}

// A home folder that exists but takes no files would lose every saved
// state: the run does not start.
TEST(RunCommand, RefusesAHomeItCannotWriteIn) {
    knot_test::TempDir dir;
    // Permissions do not stop root; nobody writes into /proc.
    std::string locked = dir.file("locked");
    if (geteuid() == 0) {
        locked = "/proc/self";
    } else {
        std::filesystem::create_directories(locked);
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    const Result r = runProgram({"--home", locked, "--frames", "1"});
    if (geteuid() != 0) std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("knotterbeast: --home: cannot write in the home folder " + locked), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("running headless"), std::string::npos) << r.output;
}

// A display named but not there: the window would be SDL's invisible
// stand-in, running for ever; the run goes headless instead, and says why.
TEST(RunCommand, ADisplayThatCannotBeOpenedRunsHeadlessAndSaysSo) {
    knot_test::TempDir home;
    const Result r = runProgram({"--home", home.str(), "--frames", "2"}, knot_test::kEventWait, ":4093");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("window:   "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("knotterbeast: cannot open the display :4093 (DISPLAY): no X server listens there "
                            "(/tmp/.X11-unix/X4093: No such file or directory); running headless"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("running headless"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("done after 2 frames"), std::string::npos) << r.output;
}

// SIGTERM and SIGINT, once the game is launched, end a run as its end would,
// headless and in a window: status 0, the user defaults saved, the album's
// pictures kept and no temporary file left in it (one a killed save left
// behind goes at the start).
TEST(RunCommand, StopSignalsEndTheRunAndKeepItsState) {
    app_test::VirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    struct Case {
        int signal;
        const char* name;
        std::string display;
        std::string after;  // the line that shows the run has begun
    };
    const Case cases[] = {
        {SIGTERM, "SIGTERM", "", "shell: the launch took "},
        {SIGINT, "SIGINT", "", "shell: the launch took "},
        {SIGTERM, "SIGTERM", x.name(), "shell: the launch took "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.display.empty() ? " headless" : " in a window"));
        knot_test::TempDir home;
        std::filesystem::create_directories(home.file("PhotoAlbum"));
        std::ofstream(home.file("PhotoAlbum/Picture-0001.png")) << "a saved picture";
        std::ofstream(home.file("PhotoAlbum/Picture-0002.png.Xy12Ab")) << "";
        Launch launch;
        launch.args = {"--home", home.str(), "--frames", "100000000"};
        launch.timeoutSeconds = 2 * knot_test::kEventWait;
        launch.display = c.display;
        launch.signal = c.signal;
        launch.signalAfter = c.after;
        const Result r = runProgram(launch);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(std::string("knotterbeast: ") + c.name + ": the run ended, its state saved"),
                  std::string::npos)
            << r.output;
        bool defaultsSaved = false;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(home.file("Library/Preferences"), ec))
            defaultsSaved = defaultsSaved || entry.path().extension() == ".plist";
        EXPECT_TRUE(defaultsSaved) << "no user defaults in " << home.file("Library/Preferences");
        std::vector<std::string> album;
        for (const auto& entry : std::filesystem::directory_iterator(home.file("PhotoAlbum"), ec))
            album.push_back(entry.path().filename());
        EXPECT_EQ(album, std::vector<std::string>{"Picture-0001.png"});
    }
}

// A desktop entry's string value as written in the file, with its escapes
// read (`\\` is a backslash, `\s` a space...); nothing for an escape the
// format does not know.
std::optional<std::string> entryString(const std::string& written) {
    std::string value;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] != '\\') {
            value += written[i];
            continue;
        }
        if (++i == written.size()) return std::nullopt;
        switch (written[i]) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '\\': value += '\\'; break;
            default: return std::nullopt;
        }
    }
    return value;
}

// The program a desktop entry's command starts, read as the format says: a
// doubled `%` is one (a single one starts a field code), and the first
// argument is in double quotes, where a backslash takes the next character
// as it is. Empty for a command that is not so written.
std::string programOfCommand(const std::string& command) {
    if (command.empty() || command[0] != '"') return "";
    std::string program;
    for (std::size_t i = 1; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '"') return program;
        if (c == '%') {
            if (i + 1 == command.size() || command[i + 1] != '%') return "";
            ++i;
        } else if (c == '\\' && i + 1 < command.size()) {
            ++i;
        }
        program += command[i];
    }
    return "";
}

// The targets of the Markdown links in `text` that are neither web
// addresses nor places in the same file.
std::vector<std::string> localLinks(const std::string& text) {
    std::vector<std::string> links;
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
        const std::size_t end = text.find(')', at);
        if (end == std::string::npos) break;
        const std::string target = text.substr(at + 2, end - at - 2);
        if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0 && target.rfind('#', 0) != 0)
            links.push_back(target);
    }
    return links;
}

// `cmake --install` into a prefix puts everything where a desktop finds it:
// the program with its bundle beside it and a link in bin, a desktop entry
// that starts it full screen from where it was installed, and the icon at
// every size of the hicolor theme. The installed program runs on its own
// bundle. The prefix holds characters a desktop entry's command writes
// otherwise than they are: `%`, quotes, `$`, a backquote, spaces.
// A sound server that accepts and answers nothing holds the sound thread in
// the sound library while it opens the device (the library's own wait is
// 30 s). A stop meanwhile ends the run as ever, its state saved: the end
// leaves the device open after its short wait, says so on the stop's line,
// and the program ends without the library's teardown.
TEST(RunCommand, AStopWhileTheSoundServerAnswersNothingEndsTheRunAndLeavesTheDeviceOpen) {
    knot_test::TempDir home;
    knot_test::SilentSoundServer server(home.file("server"));
    ASSERT_TRUE(server.listening());
    Launch launch;
    launch.args = {"--home", home.str(), "--frames", "100000000"};
    launch.env = {"PULSE_SERVER=" + server.address(), "ALSOFT_DRIVERS=pulse"};
    launch.signal = SIGTERM;
    launch.signalAfter = "shell: the launch took ";
    const Result r = runProgram(launch);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GT(server.accepted(), 0) << "the sound library never asked the server";
    EXPECT_NE(r.output.find("knotterbeast: SIGTERM: the run ended, its state saved; the sound device was left open"),
              std::string::npos)
        << r.output;
}

TEST(RunCommand, InstallingPutsTheProgramItsEntryAndIconsWhereADesktopFindsThem) {
    // What is installed is the normal build's: a sanitizer's tree builds
    // only its test programs.
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "installs from the normal build only";
    namespace fs = std::filesystem;
    knot_test::TempDir prefix, home;
    const fs::path top = prefix.path() / "games 100% \"kids\" $HOME `x`";
    Launch install;
    install.program = knot_test::cmakeCommand();
    install.args = {"--install", knot_test::buildTreeDir(), "--prefix", top.string()};
    install.timeoutSeconds = 300;
    const Result installed = runProgram(install);
    ASSERT_EQ(installed.status, 0) << installed.output;

    EXPECT_TRUE(fs::is_symlink(top / "bin/knotterbeast"));
    EXPECT_EQ(fs::canonical(top / "bin/knotterbeast"), fs::canonical(top / "lib/knotterbeast/knotterbeast"));
    EXPECT_TRUE(fs::exists(top / "lib/knotterbeast/bundle/Info.plist"));

    const fs::path entry = top / "share/applications/knotterbeast.desktop";
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string program = (top / "bin/knotterbeast").string();
    for (const std::string& line : std::vector<std::string>{"[Desktop Entry]\n", "\nType=Application\n",
                                                            "\nIcon=knotterbeast\n", "\nCategories=Game;KidsGame;\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " missing in:\n" << text;
    const auto valueOf = [&](const std::string& key) {
        const std::size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return std::string();
        const std::size_t start = at + key.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    };
    const std::optional<std::string> exec = entryString(valueOf("Exec"));
    ASSERT_TRUE(exec && exec->ends_with(" --fullscreen")) << valueOf("Exec");
    EXPECT_EQ(programOfCommand(exec->substr(0, exec->size() - 13)), program) << *exec;
    EXPECT_EQ(entryString(valueOf("TryExec")), program);
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        Launch validate;
        validate.program = "/usr/bin/desktop-file-validate";
        validate.args = {entry.string()};
        const Result valid = runProgram(validate);
        EXPECT_EQ(valid.status, 0) << valid.output;
        EXPECT_EQ(valid.output, "") << "warnings or hints";
    } else {
        std::printf("desktop-file-validate is not installed (desktop-file-utils): the entry's syntax is not checked\n");
    }

    for (int side : {16, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(side);
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const std::optional<platform::Picture> icon =
            platform::Picture::readPNG((top / "share/icons/hicolor" / size / "apps/knotterbeast.png").string());
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->width, side);
        EXPECT_EQ(icon->height, side);
        // Drawn, not blank: the front balloon fills the middle.
        const platform::Picture::RGBA middle = icon->pixel(side / 2, side * 2 / 5);
        EXPECT_EQ(middle.a, 255);
        EXPECT_GT(middle.r, 150);
        EXPECT_LT(middle.g, 120);
    }

    // --help sends a person to the description installed with the program,
    // whose links lead only to what is installed beside it.
    const fs::path document = top / "share/doc/knotterbeast/command-line.md";
    EXPECT_TRUE(fs::is_regular_file(document));
    std::ifstream documentIn(document);
    for (const std::string& link : localLinks(std::string((std::istreambuf_iterator<char>(documentIn)), {})))
        EXPECT_TRUE(fs::exists(document.parent_path() / link)) << "the installed description links " << link;
    Launch help;
    help.program = program;
    help.args = {"--help"};
    const Result helped = runProgram(help);
    EXPECT_EQ(helped.status, 0) << helped.output;
    EXPECT_NE(helped.output.find("\n  " + fs::weakly_canonical(document).string() + "\n"), std::string::npos)
        << helped.output;

    Launch run;
    run.program = program;
    run.args = {"--home", home.str(), "--frames", "2"};
    const Result played = runProgram(run);
    EXPECT_EQ(played.status, 0) << played.output;
    EXPECT_NE(played.output.find("bundle:   " + (top / "lib/knotterbeast/bundle").string()), std::string::npos)
        << played.output;
    EXPECT_NE(played.output.find("done after 2 frames"), std::string::npos) << played.output;
}

// A prefix the desktop entry cannot name (a line break ends its line; the
// format has no way to write other control characters in a command), or one
// CMake's copying cannot take (a backslash), stops the install before
// anything is copied, and says why.
TEST(RunCommand, APrefixTheInstallCannotTakeStopsItBeforeAnythingIsCopied) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "installs from the normal build only";
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* why;
    };
    for (const Case& c : {Case{"two\nlines", "a control character (\\x0a), which a desktop entry cannot name"},
                          Case{"a\tb", "a control character (\\x09)"}, Case{"bell\a", "a control character (\\x07)"},
                          Case{"back\\slash", "a backslash, which the install's copying cannot take"}}) {
        SCOPED_TRACE(c.name);
        knot_test::TempDir prefix;
        Launch install;
        install.program = knot_test::cmakeCommand();
        install.args = {"--install", knot_test::buildTreeDir(), "--prefix", (prefix.path() / c.name).string()};
        install.timeoutSeconds = 300;
        const Result refused = runProgram(install);
        EXPECT_NE(refused.status, 0) << refused.output;
        // CMake wraps the lines of its messages.
        std::string flat;
        std::istringstream in(refused.output);
        for (std::string word; in >> word;) flat += (flat.empty() ? "" : " ") + word;
        EXPECT_NE(flat.find(std::string("The install prefix holds ") + c.why), std::string::npos) << refused.output;
        EXPECT_NE(flat.find("Nothing was installed."), std::string::npos) << refused.output;
        EXPECT_TRUE(fs::is_empty(prefix.path())) << "something was installed";
    }
}

// The README's order from a fresh clone: scripts/run, then cmake --install
// build/release. The targets scripts/run has built (read by running it in a
// stand-in checkout whose scripts/build notes its arguments) make, from
// nothing, every build output the install takes: the program, its bundle
// and the desktop icons.
TEST(RunCommand, ScriptsRunBuildsAllThatTheInstallTakes) {
    namespace fs = std::filesystem;
    if (std::string(knot_test::ninjaCommand()).empty()) GTEST_SKIP() << "the build tree is not Ninja's";
    knot_test::TempDir checkout;
    const fs::path top = checkout.path();
    fs::create_directories(top / "scripts");
    fs::create_directories(top / "build/release/app");
    fs::copy_file(knot_test::runScript(), top / "scripts/run");
    const auto script = [](const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
    };
    script(top / "scripts/build", "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$(dirname \"$0\")/../build-arguments\"\n");
    script(top / "build/release/app/knotterbeast", "#!/bin/sh\nexit 0\n");
    Launch run;
    run.program = (top / "scripts/run").string();
    run.args = {"--frames", "1"};
    const Result ran = runProgram(run);
    ASSERT_EQ(ran.status, 0) << ran.output;
    std::ifstream arguments(top / "build-arguments");
    std::vector<std::string> targets;
    for (std::string line; std::getline(arguments, line);) targets.push_back(line);
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets.front(), "release") << "the tree cmake --install build/release installs from";
    targets.erase(targets.begin());

    Launch commands;
    commands.program = knot_test::ninjaCommand();
    commands.args = {"-C", knot_test::buildTreeDir(), "-t", "commands"};
    commands.args.insert(commands.args.end(), targets.begin(), targets.end());
    const Result listed = runProgram(commands);
    ASSERT_EQ(listed.status, 0) << listed.output;
    struct Output {
        const char* what;
        const char* made;  // a part of the command that makes it
    };
    for (const Output& o :
         {Output{"the program", "-o app/knotterbeast "}, Output{"the content bundle", "cmake/BundleCache.cmake"},
          Output{"the desktop icons", "--desktop-icons "}})
        EXPECT_NE(listed.output.find(o.made), std::string::npos)
            << "scripts/run does not build " << o.what << " (targets built: " << ::testing::PrintToString(targets)
            << ")";
}

}  // namespace run_command_test_cpp
