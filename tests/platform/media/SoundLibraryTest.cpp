#include "platform/media/SoundLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/media/AudioOutput.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace sound_library_test_cpp {

using platform::soundDriverList;

TEST(SoundLibrary, GivesItsOwnBackEndsOrKeepsTheUsersWithoutTheServerClientsItDidNotName) {
    struct Case {
        std::optional<std::string> chosen;
        std::optional<std::string> given;  // nothing: the user's list is kept
    };
    const Case cases[] = {
        {std::nullopt, "pulse,alsa"},
        // Lists that name their back ends stay as they are.
        {"null", std::nullopt},
        {"alsa,pulse", std::nullopt},
        {"jack", std::nullopt},
        {"-jack,pulse", std::nullopt},
        // Lists that leave the rest to the library lose JACK and PortAudio.
        {"", "-jack,-port,"},
        {"  ", "-jack,-port,"},
        {"pulse,", "pulse,-jack,-port,"},
        {" alsa , pulse , ", "alsa,pulse,-jack,-port,"},
        {"-oss,", "-oss,-jack,-port,"},
        {",,", "-jack,-port,"},
        // ... unless they name them, either way.
        {"jack,", "jack,-port,"},
        {"-jack,", "-jack,-port,"},
        {"port,jack,", std::nullopt},
        {"-port,-jack,", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(soundDriverList(c.chosen), c.given) << (c.chosen ? *c.chosen : "(none)");
}

TEST(SoundLibrary, ReadsTheDriversSettingAsTheLibraryDoes) {
    knot_test::TempDir dir;
    struct Case {
        const char* text;
        std::optional<std::string> drivers;
    };
    const Case cases[] = {
        {"drivers = pulse\n", "pulse"},
        {"[general]\ndrivers = \"null,\"  # the library's own\n", "null,"},
        {"[General]\n\tdrivers\t=\tnull # a remark\n", "null"},
        {"# drivers = jack\n\n[general]\ndrivers=alsa\n", "alsa"},
        {"[general]\ndrivers =\n", ""},
        // Settings of other sections, and other keys, are not the general list.
        {"[pulse]\ndrivers = jack\n", std::nullopt},
        {"[ general ]\ndrivers = jack\n", std::nullopt},
        {"Drivers = jack\ndrivers-list = jack\n", std::nullopt},
        {"drivers = alsa\n[jack]\ndrivers = jack\n", "alsa"},
        // The last one read wins.
        {"drivers = null\n[general]\ndrivers = alsa,\n", "alsa,"},
        {"", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = dir.file("case" + std::to_string(++n) + ".conf");
        std::ofstream(file) << c.text;
        EXPECT_EQ(platform::configuredSoundDrivers({file}), c.drivers) << c.text;
    }
    // Across files, the later one's setting wins; a missing file sets nothing.
    std::ofstream(dir.file("first.conf")) << "drivers = null\n";
    std::ofstream(dir.file("second.conf")) << "[general]\ndrivers = alsa\n";
    EXPECT_EQ(platform::configuredSoundDrivers({dir.file("first.conf"), dir.file("second.conf"), dir.file("none")}),
              "alsa");
    EXPECT_EQ(platform::configuredSoundDrivers({dir.file("second.conf"), dir.file("first.conf")}), "null");
    EXPECT_EQ(platform::configuredSoundDrivers({dir.file("none")}), std::nullopt);
}

// ---- The back ends a process loads ----

namespace {

// The driver list in the copy's environment ("-": none), and the folder of
// its configuration (its home, its own and the system's folders).
constexpr const char* kDriversVariable = "SOUND_LIBRARY_TEST_DRIVERS";
constexpr const char* kFolderVariable = "SOUND_LIBRARY_TEST_FOLDER";

struct Opened {
    std::string drivers;  // the copy's ALSOFT_DRIVERS, "-" for none
    bool jackLoaded = true;
    platform::AudioOutput::Kind kind = platform::AudioOutput::Kind::None;
};

Opened openInACopy(const std::string& drivers, const std::string& folder) {
    auto child = knot_test::ChildProcess::start(
        "SoundLibrary.DISABLED_OpensTheOutput",
        {std::string(kDriversVariable) + "=" + drivers, std::string(kFolderVariable) + "=" + folder});
    Opened opened;
    if (!child.started()) return opened;
    while (std::optional<std::string> line = child.readLine()) {
        std::istringstream words(*line);
        std::string word;
        int jack = 1;
        int kind = 0;
        if (words >> word && word == "opened" && words >> opened.drivers >> jack >> kind) {
            opened.jackLoaded = jack != 0;
            opened.kind = static_cast<platform::AudioOutput::Kind>(kind);
        }
    }
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    return opened;
}

}  // namespace

// Run only by the case below, in a process of its own.
TEST(SoundLibrary, DISABLED_OpensTheOutput) {
    const std::string drivers = std::getenv(kDriversVariable);
    const std::string folder = std::getenv(kFolderVariable);
    if (drivers == "-")
        unsetenv("ALSOFT_DRIVERS");
    else
        setenv("ALSOFT_DRIVERS", drivers.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (folder + "/system").c_str(), 1);
    setenv("ALSOFT_CONF", (folder + "/own.conf").c_str(), 1);
    // The sound thread opens the output.
    platform::AudioOutput& output = platform::AudioOutput::shared();
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.kind() != platform::AudioOutput::Kind::Opening; }));
    const platform::AudioOutput::Kind kind = output.kind();
    std::ifstream maps("/proc/self/maps");
    std::stringstream mapped;
    mapped << maps.rdbuf();
    const char* given = std::getenv("ALSOFT_DRIVERS");
    std::printf("opened %s %d %d\n", given && *given ? given : "-",
                mapped.str().find("libjack") != std::string::npos ? 1 : 0, static_cast<int>(kind));
    std::fflush(stdout);
}

TEST(SoundLibrary, TheOutputOpensOnBackEndsThatAnswerAndNeverLoadsJack) {
    using Kind = platform::AudioOutput::Kind;
    knot_test::TempDir dir;
    std::filesystem::create_directories(dir.file("config"));
    std::filesystem::create_directories(dir.file("system"));
    struct Case {
        const char* drivers;  // in the environment, "-" for none
        const char* file;     // a configuration file in the folder, and its text
        const char* text;
        const char* given;       // the list the library then reads from the environment
        bool libraryNullDevice;  // whether the output is the library's null device
    };
    // Where neither a sound server nor a sound card answers (as on a build
    // machine), the output is the silent one: a back end's failure is never
    // the end of the launch.
    const Case cases[] = {
        {"-", nullptr, nullptr, "pulse,alsa", false},
        {"null", nullptr, nullptr, "null", true},
        {"pulse", nullptr, nullptr, "pulse", false},
        {"wave", nullptr, nullptr, "wave", false},
        {"no-such-back-end", nullptr, nullptr, "no-such-back-end", false},
        // An empty list is the library's "every back end".
        {"", nullptr, nullptr, "-jack,-port,", false},
        // The user's configuration, in each of the places the library reads.
        {"-", ".alsoftrc", "drivers = null\n", "-", true},
        {"-", "config/alsoft.conf", "[general]\ndrivers = null\n", "-", true},
        {"-", "system/alsoft.conf", "drivers = null\n", "-", true},
        {"-", "own.conf", "drivers = alsa,\n", "alsa,-jack,-port,", false},
        {"-", "own.conf", "[jack]\ndrivers = jack\n", "pulse,alsa", false},
        // The variable wins over the files, as in the library.
        {"alsa", "own.conf", "drivers = null\n", "alsa", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ALSOFT_DRIVERS ") + c.drivers + ", " + (c.file ? c.file : "no file"));
        for (const char* file : {".alsoftrc", "config/alsoft.conf", "system/alsoft.conf", "own.conf"})
            std::filesystem::remove(dir.file(file));
        if (c.file) std::ofstream(dir.file(c.file)) << c.text;
        const Opened opened = openInACopy(c.drivers, dir.str());
        EXPECT_EQ(opened.drivers, c.given);
        EXPECT_FALSE(opened.jackLoaded);
        if (c.libraryNullDevice)
            EXPECT_EQ(opened.kind, Kind::Device);
        else
            EXPECT_NE(opened.kind, Kind::None);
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

}  // namespace sound_library_test_cpp
