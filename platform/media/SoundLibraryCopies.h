// The copies of the sound library (OpenAL) that the sound threads call: the
// process's own, linked one, and fresh copies loaded later for a device the
// own one cannot reach.
//
// Why a fresh copy. The library starts its back ends once per process, when
// it is first used, and keeps only those that start then: its sound server's
// back end is dropped for good when no server answered at the launch, and its
// default device is that of the first back end kept. A sound server started
// after the program (a session still starting, a headset plugged in later)
// is then out of the own copy's reach for the whole run. A fresh copy starts
// its back ends when it is first used, so it finds the server that answers
// now.
//
// What a fresh copy is. The library's file, copied into a file in memory and
// loaded from there: the loader takes it for another library, so its state
// is its own, while it shares everything else with the program, the C
// library first (its threads, memory and locks are the program's, as the own
// copy's are, and the sanitizers see them alike). The copy's own calls bind
// inside it, but its table of functions by name (alcGetProcAddress) names
// the own copy's: the sound threads take every function, the extensions'
// too, from the copy's symbols (SoundFunctions). A copy in a link namespace
// of its own (dlmopen) would bring a second C library, whose per-thread state
// the program's threads do not have (its character tables: a crash in the
// sound server's client library) and whose thread-specific keys share each
// thread's slots with the program's (a destructor of the program's given the
// copy's data when a thread ends).
//
// When. An output with no device (on the silent output since the launch, or
// with its device lost) tries the default device through the copies it has
// now and then (AudioOutput.h). When none opens one, it asks a probe: the
// program itself, started anew with kSoundProbeVariable set, which answers
// from a static initialiser before main, so before any of the program's own
// work: it opens the default device with the back end list the program
// gave the library (the environment, as setUpSoundLibrary() set it), says
// whether it could and through which back end, and ends. The probe has
// SoundDeviceProbe::kMostSeconds, and is killed past them. Only a back end
// that needs a server can be missing from a copy that started before its
// server did: a probe is started only where the library may use one and it
// may answer now (soundProbeMayFindMore), so a machine without a sound
// server runs none. Where the probe
// opens a device and none of the copies loaded can, a fresh copy is loaded
// (kMostSoundLibraryCopies at most in a process) and everything moves onto
// it, the capture too, as onto a replaced device.
//
// Every call through any copy passes the sound gate (SoundLibrary.h), and a
// fresh copy's own teardown runs with the own copy's, after every exit
// handler; copies are never unloaded.
//
//   const platform::SoundFunctions& al = *platform::soundLibraries().back();
//   platform::SoundCall call;
//   ALCdevice* device = call ? al.alcOpenDevice(nullptr) : nullptr;
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The library's functions that the sound threads call.
#define KNOT_SOUND_FUNCTIONS(X) \
    X(alcOpenDevice)            \
    X(alcCloseDevice)           \
    X(alcCreateContext)         \
    X(alcDestroyContext)        \
    X(alcMakeContextCurrent)    \
    X(alcGetString)             \
    X(alcGetIntegerv)           \
    X(alcIsExtensionPresent)    \
    X(alcCaptureOpenDevice)     \
    X(alcCaptureCloseDevice)    \
    X(alcCaptureStart)          \
    X(alcCaptureStop)           \
    X(alcCaptureSamples)        \
    X(alGetError)               \
    X(alGenBuffers)             \
    X(alDeleteBuffers)          \
    X(alBufferData)             \
    X(alGenSources)             \
    X(alDeleteSources)          \
    X(alSourcei)                \
    X(alSourcef)                \
    X(alSource3f)               \
    X(alGetSourcei)             \
    X(alSourcePlay)             \
    X(alSourcePause)            \
    X(alSourceStop)             \
    X(alSourceRewind)           \
    X(alSourceQueueBuffers)     \
    X(alSourceUnqueueBuffers)   \
    X(alListenerf)
// And the extensions' (their names, and their types).
#define KNOT_SOUND_EXTENSION_FUNCTIONS(X)                     \
    X(alcSetThreadContext, PFNALCSETTHREADCONTEXTPROC)        \
    X(alcGetInteger64vSOFT, LPALCGETINTEGER64VSOFT)           \
    X(alcLoopbackOpenDeviceSOFT, LPALCLOOPBACKOPENDEVICESOFT) \
    X(alcRenderSamplesSOFT, LPALCRENDERSAMPLESSOFT)

// One copy of the library: its functions, and which copy it is. An
// extension's function is null where the library lacks it; whether a device
// has the extension, the library says (alcIsExtensionPresent).
struct SoundFunctions {
#define KNOT_SOUND_FUNCTION_FIELD(name) decltype(&::name) name = nullptr;
    KNOT_SOUND_FUNCTIONS(KNOT_SOUND_FUNCTION_FIELD)
#undef KNOT_SOUND_FUNCTION_FIELD
#define KNOT_SOUND_EXTENSION_FIELD(name, type) type name = nullptr;
    KNOT_SOUND_EXTENSION_FUNCTIONS(KNOT_SOUND_EXTENSION_FIELD)
#undef KNOT_SOUND_EXTENSION_FIELD
    // 0 for the process's own; 1, 2... for the fresh copies, in the order
    // they were loaded.
    int copy = 0;
    // For a fresh copy: the back end the probe played through ("pulse"),
    // or empty when it did not say.
    std::string backEnd;
};

inline constexpr int kMostSoundLibraryCopies = 3;

// The process's own copy, the one the program links.
const SoundFunctions& linkedSoundFunctions();
// Every copy loaded, the own one first.
std::vector<const SoundFunctions*> soundLibraries();
// Whether another fresh copy may be loaded: fewer than
// kMostSoundLibraryCopies are, and no load failed.
bool canLoadSoundLibraryCopy();
// Loads a fresh copy, for a device the probe opened through `backEnd`;
// null (and logged, once) when it cannot be.
const SoundFunctions* loadSoundLibraryCopy(const std::string& backEnd);

// Where the sound server's client looks for its server: the addresses it is
// given (PULSE_SERVER: "unix:/path", "/path", "tcp:host"..., separated by
// spaces), else the sockets in its runtime folders.
struct SoundServerPlaces {
    std::optional<std::string> named;
    std::vector<std::string> sockets;
    // As this process's environment says.
    static SoundServerPlaces ofEnvironment();
};
// Whether a probe could find what the copies loaded do not: the back end
// list the library reads (`drivers`: ALSOFT_DRIVERS, else the configuration
// files' setting; nothing for all) may bring in JACK's back end (whose
// server is not looked for here), or the sound server's, where a socket of
// `places` takes a connection now (a server named otherwise than by a
// socket counts as there).
bool soundProbeMayFindMore(const std::optional<std::string>& drivers, const SoundServerPlaces& places);
// The same, with the list the library reads in this process, and its places.
bool soundProbeMayFindMore();

// Set in the probe's environment: the process that started it.
inline constexpr const char* kSoundProbeVariable = "KNOT_SOUND_PROBE";

// A probe of the default device in a fresh process (above). Started and
// read by one thread, without waiting: poll() once in a while.
class SoundDeviceProbe {
public:
    static constexpr double kMostSeconds = 5.0;

    struct Answer {
        bool opened = false;
        // The back end it played through, and the device's name.
        std::string backEnd;
        std::string name;
        // It gave no answer within kMostSeconds and was killed.
        bool overran = false;
    };

    SoundDeviceProbe() = default;
    // A probe still running is killed.
    ~SoundDeviceProbe();
    SoundDeviceProbe(const SoundDeviceProbe&) = delete;
    SoundDeviceProbe& operator=(const SoundDeviceProbe&) = delete;

    // Starts it; false (and logged) when the program cannot be started.
    [[nodiscard]] bool start();
    bool isRunning() const { return _pid > 0; }
    // Its answer once it has given one (or overran); nothing meanwhile, and
    // nothing when it is not running.
    std::optional<Answer> poll();
    // Kills a probe still running.
    void stop();

private:
    pid_t _pid = 0;
    int _answer = -1;
    std::string _read;
    std::chrono::steady_clock::time_point _started;
};

}  // namespace platform
