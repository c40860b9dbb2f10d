// Fresh copies of the sound library, and the probe that says when one would
// find a device: against real sockets in a folder of the test's, the
// system's sound server (started and stopped by the test) and one that
// accepts and answers nothing. The cases that change the environment the
// probe inherits, or load a copy, run in a fresh copy of this program, so
// that the sound output of the program's other cases never sees them.
#include "platform/media/SoundLibraryCopies.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/SoundLibrary.h"
#include "support/TestSupport.h"
#include "support/platform/SilentSoundServer.h"
#include "support/platform/SoundCaseInCopy.h"
#include "support/platform/SoundServerProcess.h"

namespace sound_library_copies_test_cpp {

using namespace platform;

namespace {

constexpr const char* kFolderVariable = "SOUND_LIBRARY_COPIES_TEST_FOLDER";

std::string folderOfCopy() { return knot_test::soundCaseFolder(kFolderVariable); }

bool copyIsDone(const std::string& name) { return knot_test::soundCaseIsDone(name, kFolderVariable); }

// The processes of this one named "sound probe".
int probesRunning() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        for (long child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            count += name == "sound probe";
        }
    }
    closedir(tasks);
    return count;
}

// The own copy's context of this thread.
ALCcontext* ownThreadContext() {
    auto get = reinterpret_cast<PFNALCGETTHREADCONTEXTPROC>(alcGetProcAddress(nullptr, "alcGetThreadContext"));
    return get ? get() : nullptr;
}

// The probe's answer, polled until it comes.
std::optional<SoundDeviceProbe::Answer> answerOf(SoundDeviceProbe& probe) {
    std::optional<SoundDeviceProbe::Answer> answer;
    knot_test::waitUntil([&] { return (answer = probe.poll()).has_value(); });
    return answer;
}

}  // namespace

// A probe is started only where the library may use a back end whose server
// may answer now: the sound server's where one of its sockets takes a
// connection (or it is named otherwise than by a socket), JACK's always.
TEST(SoundLibraryCopies, AProbeIsStartedOnlyWhereAServerTheLibraryMayUseMayAnswer) {
    knot_test::TempDir dir;
    knot_test::SilentSoundServer listening(dir.file("listening"));
    ASSERT_TRUE(listening.listening());
    const std::string there = dir.file("listening");
    const std::string missing = dir.file("missing");
    struct Case {
        std::optional<std::string> drivers;
        std::optional<std::string> named;
        std::vector<std::string> sockets;
        bool mayFind;
    };
    const Case cases[] = {
        // The program's list, and a list that names no server's back end.
        {"pulse,alsa", "unix:" + there, {}, true},
        {"pulse,alsa", "unix:" + missing, {}, false},
        {"alsa,wave", "unix:" + there, {}, false},
        // The rest left to the library, with the sound server's or without it.
        {"alsa,", "unix:" + there, {}, true},
        {std::nullopt, there, {}, true},
        {"alsa,-pulse,-jack,", "unix:" + there, {}, false},
        {"alsa,-jack,", "unix:" + missing, {}, false},
        // JACK's server is not looked for.
        {"jack", "unix:" + missing, {}, true},
        {"alsa,", "unix:" + missing, {}, true},
        // Addresses: a list, a machine's, over the network.
        {"pulse", "unix:" + missing + " {0123abcd}unix:" + there, {}, true},
        {"pulse", "{0123abcd}unix:" + missing, {}, false},
        {"pulse", "tcp:localhost:4713", {}, true},
        // Unnamed: the runtime folders' sockets.
        {"pulse", std::nullopt, {missing, there}, true},
        {"pulse", std::nullopt, {missing}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drivers.value_or("(none)") + " / " + c.named.value_or("(not named)"));
        EXPECT_EQ(soundProbeMayFindMore(c.drivers, SoundServerPlaces{c.named, c.sockets}), c.mayFind);
    }
}

// Run only by the case below, in a process of its own whose probes look
// for the sound server at a folder of the case's.
TEST(SoundLibraryCopies, DISABLED_AProbeSaysWhetherItOpensTheDefaultDeviceAndThroughWhichBackEndWithinItsTime) {
    knot_test::SoundServerProcess server(folderOfCopy());
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    setenv("ALSOFT_DRIVERS", "pulse", 1);
    setUpSoundLibrary();
    SoundDeviceProbe probe;
    // No server yet.
    ASSERT_TRUE(probe.start());
    std::optional<SoundDeviceProbe::Answer> answer = answerOf(probe);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->opened);
    EXPECT_FALSE(answer->overran);
    // The server runs.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(probe.start());
    answer = answerOf(probe);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->opened);
    EXPECT_EQ(answer->backEnd, "pulse");
    EXPECT_FALSE(answer->name.empty());
    EXPECT_EQ(probesRunning(), 0);
    server.stop();
    // A server that takes the connection and answers nothing: the probe is
    // killed once its time has passed.
    knot_test::SilentSoundServer silent(folderOfCopy() + "/silent");
    ASSERT_TRUE(silent.listening());
    setenv("PULSE_SERVER", silent.address().c_str(), 1);
    ASSERT_TRUE(probe.start());
    EXPECT_TRUE(knot_test::waitUntil([&] { return silent.accepted() > 0; }));
    answer = answerOf(probe);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->opened);
    EXPECT_TRUE(answer->overran);
    EXPECT_EQ(probesRunning(), 0) << "the probe that overran was not ended";
    // One that runs when its owner lets go of it is ended too.
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(knot_test::waitUntil([&] { return probesRunning() == 1; }));
    probe.stop();
    EXPECT_EQ(probesRunning(), 0);
    std::printf("done\n");
    std::fflush(stdout);
}

TEST(SoundLibraryCopies, AProbeSaysWhetherItOpensTheDefaultDeviceAndThroughWhichBackEndWithinItsTime) {
    ASSERT_TRUE(knot_test::SoundServerProcess::installed()) << "the sound server's package (scripts/packages.txt)";
    EXPECT_TRUE(copyIsDone(
        "SoundLibraryCopies.DISABLED_AProbeSaysWhetherItOpensTheDefaultDeviceAndThroughWhichBackEndWithinItsTime"));
}

// Run only by the case below, in a process of its own, which loads fresh
// copies.
TEST(SoundLibraryCopies, DISABLED_AFreshCopyIsALibraryOfItsOwnAndFewAreLoaded) {
    const SoundFunctions& own = linkedSoundFunctions();
    ASSERT_TRUE(own.alcSetThreadContext && own.alcLoopbackOpenDeviceSOFT && own.alcRenderSamplesSOFT);
    std::vector<const SoundFunctions*> copies;
    while (canLoadSoundLibraryCopy()) {
        const SoundFunctions* copy = loadSoundLibraryCopy("pulse");
        ASSERT_TRUE(copy);
        copies.push_back(copy);
    }
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kMostSoundLibraryCopies));
    EXPECT_EQ(loadSoundLibraryCopy("pulse"), nullptr);
    EXPECT_EQ(soundLibraries().size(), copies.size() + 1);
    for (const SoundFunctions* copy : copies) {
        SCOPED_TRACE(copy->copy);
        // Its functions, the extensions' too, are its own.
        EXPECT_NE(copy->alcOpenDevice, own.alcOpenDevice);
        EXPECT_NE(copy->alcSetThreadContext, own.alcSetThreadContext);
        EXPECT_NE(copy->alcRenderSamplesSOFT, own.alcRenderSamplesSOFT);
        EXPECT_EQ(copy->backEnd, "pulse");
        // A device and context of the copy are the copy's alone: the own
        // copy's thread context is not set by it.
        SoundCall call;
        ASSERT_TRUE(call);
        ALCdevice* device = copy->alcLoopbackOpenDeviceSOFT(nullptr);
        ASSERT_TRUE(device);
        const ALCint attributes[] = {
            ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_FREQUENCY, 44100, 0};
        ALCcontext* context = copy->alcCreateContext(device, attributes);
        ASSERT_TRUE(context);
        ASSERT_TRUE(copy->alcSetThreadContext(context));
        ALuint source = 0;
        copy->alGenSources(1, &source);
        EXPECT_EQ(copy->alGetError(), AL_NO_ERROR);
        EXPECT_EQ(ownThreadContext(), nullptr) << "the own copy took the fresh copy's context";
        copy->alDeleteSources(1, &source);
        copy->alcSetThreadContext(nullptr);
        copy->alcDestroyContext(context);
        copy->alcCloseDevice(device);
    }
    std::printf("done\n");
    std::fflush(stdout);
}

TEST(SoundLibraryCopies, AFreshCopyIsALibraryOfItsOwnAndFewAreLoaded) {
    EXPECT_TRUE(copyIsDone("SoundLibraryCopies.DISABLED_AFreshCopyIsALibraryOfItsOwnAndFewAreLoaded"));
}

}  // namespace sound_library_copies_test_cpp
