#include "platform/media/SoundLibrary.h"

#include <AL/alc.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/media/AudioOutput.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace sound_library_test_cpp {

using platform::soundDriverList;

TEST(SoundLibrary, PlaysOnTheDriversTheUserNamesElseOnTheSoundServerThenTheSoundCard) {
    struct Case {
        std::optional<std::string> chosen;
        std::string given;
    };
    const Case cases[] = {
        {std::nullopt, "pulseaudio,alsa"},
        {"", "pulseaudio,alsa"},
        {" , ,", "pulseaudio,alsa"},
        {"alsa", "alsa"},
        {" alsa , pulseaudio ", "alsa,pulseaudio"},
        {"jack,,disk", "jack,disk"},
        {"no-such-driver", "no-such-driver"},
    };
    for (const Case& c : cases) EXPECT_EQ(soundDriverList(c.chosen), c.given) << (c.chosen ? *c.chosen : "(none)");
}

// ---- The back ends a process starts ----

namespace {

// The copy's SDL_AUDIODRIVER and ALSOFT_DRIVERS ("-": none), and the folder
// of the library's configuration (its home, its own and the system's folders).
constexpr const char* kDriversVariable = "SOUND_LIBRARY_TEST_DRIVERS";
constexpr const char* kLibraryDriversVariable = "SOUND_LIBRARY_TEST_LIBRARY_DRIVERS";
constexpr const char* kFolderVariable = "SOUND_LIBRARY_TEST_FOLDER";

struct Opened {
    // The library's default device (its back end's device: "No Output" is
    // its null back end's), its user's driver list as the copy's
    // environment holds it afterwards ("-" for none), and whether a client of
    // JACK's or a second file of the library was mapped.
    std::string libraryDevice;
    std::string libraryDrivers;
    bool jackLoaded = true;
    int libraryFiles = 0;
    platform::AudioOutput::Kind kind = platform::AudioOutput::Kind::None;
};

void setOrUnset(const char* variable, const std::string& value) {
    if (value == "-")
        unsetenv(variable);
    else
        setenv(variable, value.c_str(), 1);
}

Opened openInACopy(const std::string& drivers, const std::string& libraryDrivers, const std::string& folder) {
    auto child = knot_test::ChildProcess::start(
        "SoundLibrary.DISABLED_OpensTheOutput",
        {std::string(kDriversVariable) + "=" + drivers, std::string(kLibraryDriversVariable) + "=" + libraryDrivers,
         std::string(kFolderVariable) + "=" + folder});
    Opened opened;
    if (!child.started()) return opened;
    while (std::optional<std::string> line = child.readLine()) {
        std::istringstream words(*line);
        std::string word;
        int jack = 1;
        int kind = 0;
        if (words >> word && word == "opened" &&
            words >> opened.libraryDrivers >> jack >> opened.libraryFiles >> kind) {
            opened.jackLoaded = jack != 0;
            opened.kind = static_cast<platform::AudioOutput::Kind>(kind);
        } else if (word == "library") {
            std::getline(words >> std::ws, opened.libraryDevice);
        }
    }
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    return opened;
}

}  // namespace

// Run only by the case below, in a process of its own.
TEST(SoundLibrary, DISABLED_OpensTheOutput) {
    const char* given = std::getenv(kFolderVariable);
    const char* drivers = std::getenv(kDriversVariable);
    const char* libraryDrivers = std::getenv(kLibraryDriversVariable);
    ASSERT_TRUE(given && drivers && libraryDrivers);
    const std::string folder = given;
    setOrUnset("SDL_AUDIODRIVER", drivers);
    setOrUnset("ALSOFT_DRIVERS", libraryDrivers);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (folder + "/system").c_str(), 1);
    setenv("ALSOFT_CONF", (folder + "/own.conf").c_str(), 1);
    // The sound thread opens the output.
    platform::AudioOutput& output = platform::AudioOutput::shared();
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.kind() != platform::AudioOutput::Kind::Opening; }));
    const platform::AudioOutput::Kind kind = output.kind();
    const ALCchar* device = alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
    std::printf("library %s\n", device ? device : "");
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> libraryFiles;
    bool jack = false;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        const std::string file = slash == std::string::npos ? line : line.substr(slash);
        jack = jack || file.find("libjack") != std::string::npos;
        if (file.find("libopenal") != std::string::npos || line.find("memfd:") != std::string::npos)
            libraryFiles.insert(file);
    }
    const char* kept = std::getenv("ALSOFT_DRIVERS");
    std::printf("opened %s %d %zu %d\n", kept ? (*kept ? kept : "(empty)") : "-", jack ? 1 : 0, libraryFiles.size(),
                static_cast<int>(kind));
    std::fflush(stdout);
}

TEST(SoundLibrary, TheLibraryStartsNoBackEndAndTheOutputOpensOnDriversThatAnswer) {
    using Kind = platform::AudioOutput::Kind;
    knot_test::TempDir dir;
    std::filesystem::create_directories(dir.file("config"));
    std::filesystem::create_directories(dir.file("system"));
    struct Case {
        const char* drivers;         // SDL_AUDIODRIVER, "-" for none
        const char* libraryDrivers;  // ALSOFT_DRIVERS, "-" for none
        const char* file;            // a configuration file of the library, and its text
        const char* text;
        int device;  // the output is a device (1), the silent one (0), or either (-1: the machine's)
    };
    // Where neither a sound server nor a sound card answers (as on a build
    // machine), the output is the silent one: a driver's failure is never
    // the end of the launch. SDL's dummy driver takes sound at the real-time
    // pace, as a sound card does.
    const Case cases[] = {
        {"-", "-", nullptr, nullptr, -1},
        {"dummy", "-", nullptr, nullptr, 1},
        {"no-such-driver,dummy", "-", nullptr, nullptr, 1},
        {"no-such-driver", "-", nullptr, nullptr, 0},
        // Whatever the user gives the library, it plays on its null back end.
        {"dummy", "pulse,alsa,jack", nullptr, nullptr, 1},
        {"dummy", "", nullptr, nullptr, 1},
        {"-", "-", ".alsoftrc", "drivers = jack,pulse\n", -1},
        {"-", "-", "own.conf", "[general]\ndrivers = alsa,\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("SDL_AUDIODRIVER ") + c.drivers + ", ALSOFT_DRIVERS " + c.libraryDrivers + ", " +
                     (c.file ? c.file : "no file"));
        for (const char* file : {".alsoftrc", "config/alsoft.conf", "system/alsoft.conf", "own.conf"})
            std::filesystem::remove(dir.file(file));
        if (c.file) std::ofstream(dir.file(c.file)) << c.text;
        const Opened opened = openInACopy(c.drivers, c.libraryDrivers, dir.str());
        // The null back end's one device ("OpenAL Soft", in later versions of
        // the library "No Output"), not a sound server's or a card's.
        EXPECT_TRUE(opened.libraryDevice == "OpenAL Soft" || opened.libraryDevice == "No Output")
            << opened.libraryDevice << ": the library started a back end other than its null one";
        EXPECT_EQ(opened.libraryDrivers, std::string(c.libraryDrivers) == "" ? "(empty)" : c.libraryDrivers)
            << "the user's list was not given back";
        EXPECT_EQ(opened.libraryFiles, 1) << "one file of the library, and nothing of it from memory";
        EXPECT_FALSE(opened.jackLoaded);
        if (c.device < 0) {
            EXPECT_NE(opened.kind, Kind::None);
        } else {
            EXPECT_EQ(opened.kind, c.device ? Kind::Device : Kind::Silent);
        }
    }
}

// ---- The gate ----

// Run only by the case below, in a process of its own: the gate closes for
// good.
TEST(SoundLibrary, DISABLED_TheGateWaitsForCallsInsideUntilItsDeadlineAndRefusesLaterOnes) {
    std::atomic<int> stage{0};
    std::thread inside([&] {
        platform::SoundCall call;
        EXPECT_TRUE(call);
        stage = 1;
        while (stage.load() < 2) std::this_thread::yield();
        // A call nested in one admitted before the gate closed goes on.
        platform::SoundCall nested;
        EXPECT_TRUE(nested);
        stage = 3;
    });
    ASSERT_TRUE(knot_test::waitUntil([&] { return stage.load() == 1; }));
    // A deadline already past: the call inside is not waited for.
    EXPECT_FALSE(platform::closeSoundGate(std::chrono::steady_clock::now()));
    EXPECT_TRUE(platform::isSoundGateClosed());
    {
        platform::SoundCall late;
        EXPECT_FALSE(late) << "refused at once while a call is inside";
    }
    std::atomic<int> stageWhenClosed{-1};
    std::thread closer([&] {
        EXPECT_TRUE(platform::closeSoundGate(std::chrono::steady_clock::now() + std::chrono::hours(1)));
        stageWhenClosed = stage.load();
    });
    stage = 2;
    inside.join();
    closer.join();
    EXPECT_EQ(stageWhenClosed.load(), 3) << "the closing waited for the call inside";
    EXPECT_TRUE(platform::closeSoundGate(std::chrono::steady_clock::now()));
    platform::SoundCall after;
    EXPECT_FALSE(after);
    // An output first asked for now opens nothing.
    EXPECT_FALSE(platform::AudioOutput::shared().isAvailable());
}

// Run only by the case below, in a process of its own: a thread inside a call
// ends the process, whose exit closes the gate on that same thread.
TEST(SoundLibrary, DISABLED_ExitsFromInsideACall) {
    ASSERT_TRUE(platform::AudioOutput::shared().isAvailable());
    std::thread([] {
        platform::SoundCall call;
        std::exit(0);
    }).detach();
    for (;;) std::this_thread::yield();
}

TEST(SoundLibrary, TheGateClosesOnceTheCallsInsideHaveLeftAndAThreadInsideMayEndTheProcess) {
    for (const char* name : {"SoundLibrary.DISABLED_TheGateWaitsForCallsInsideUntilItsDeadlineAndRefusesLaterOnes",
                             "SoundLibrary.DISABLED_ExitsFromInsideACall"}) {
        auto child = knot_test::ChildProcess::start(name, {});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(), std::optional<int>(0)) << name;
    }
}

// ---- Threads' priorities ----

namespace {

// A thread's nice value as the kernel reports it (its stat's 19th field).
std::optional<int> niceOf(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text;
    std::getline(in, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 19 && fields >> field; ++i) {
    }
    int nice = 0;
    if (!(fields >> nice)) return std::nullopt;
    return nice;
}

}  // namespace

// Run only by the case below, in a process of its own: the sound card
// driver's watcher of the cards asks for the lowest priority for its thread.
TEST(SoundLibrary, DISABLED_ThreadsOfTheSoundOutput) {
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    platform::AudioOutput& output = platform::AudioOutput::shared();
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.kind() != platform::AudioOutput::Kind::Opening; }));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const std::optional<int> nice = niceOf(task.path() / "stat");
        std::printf("thread %d %s\n", nice.value_or(99), name.c_str());
    }
    std::fflush(stdout);
}

// A thread of the process that asks for a lower priority than the process's
// stays where it was (the call is taken as done); a call for another process
// is made as asked. The sound card driver's watcher is such a thread: at the
// lowest priority on a busy machine it held the sound thread and the
// process's end for seconds.
TEST(SoundLibrary, NoThreadOfTheProcessGoesBelowTheProcesssPriority) {
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    int asked = -1;
    std::optional<int> kept;
    std::thread([&] {
        asked = setpriority(PRIO_PROCESS, 0, 19);
        kept = niceOf("/proc/thread-self/stat");
    }).join();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(kept, own) << "a thread of the process went below it";

    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(other), 19), 0);
    EXPECT_EQ(niceOf("/proc/" + std::to_string(other) + "/stat"), 19) << "another process's call was not made";
    ::kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    auto child = knot_test::ChildProcess::start("SoundLibrary.DISABLED_ThreadsOfTheSoundOutput", {});
    ASSERT_TRUE(child.started());
    bool watcher = false;
    while (std::optional<std::string> line = child.readLine()) {
        std::istringstream words(*line);
        std::string word, name;
        int nice = 0;
        if (!(words >> word >> nice) || word != "thread") continue;
        std::getline(words >> std::ws, name);
        watcher = watcher || name.rfind("SDLHotplug", 0) == 0;
        EXPECT_EQ(nice, own) << "thread " << name;
    }
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    EXPECT_TRUE(watcher) << "the sound card driver started no watcher of its own";
}

}  // namespace sound_library_test_cpp
