// How the process uses the sound library (OpenAL) and the system's audio
// (SDL's) beside it: which back ends each may use, and the gate that every
// call into the library passes.
//
// Back ends. The library mixes into loopback devices only (AudioOutput.h):
// setUpSoundLibrary(), called before the library is first used, starts it on
// its null back end alone, whatever its driver list or configuration says,
// so that it never loads a sound server's client or connects to a server
// (and a second copy of it is never wanted). The user's variable is left as
// it was for programs the process starts. What plays goes through SDL's
// audio, started on soundDriverList(): the drivers the user names in
// SDL_AUDIODRIVER (comma-separated, as SDL reads it), else the system's sound
// server, then the sound card, "pulseaudio,alsa"; never JACK's, whose server
// is one of its own, unless the user names it. When none of them opens a
// device, the sound output falls back to a silent output of its own.
//
// The gate. The library tears its own state down at the very end of the
// process (a destructor of the shared library, run after every exit
// handler); a thread inside it then aborts the process, and so does one that
// calls it afterwards. Only the sound outputs' threads, and SDL's threads
// that mix a device's sound, call the library (AudioOutput.h), each call
// inside a SoundCall:
//
//   platform::SoundCall call;
//   if (!call) return;  // the process is ending: nothing is done
//   alSourcePlay(source);
//
// At exit the outputs are asked to close their devices, and then the gate
// closes: it refuses every later passage and waits, until a deadline, for
// the passages in progress. A thread still inside then (held by a device
// that does not answer) is reported, and the process ends without the
// library's teardown (AudioOutput.h, "The end"). A passage costs two atomic
// operations on one counter; one nested in another on the same thread, none.
//
// Priorities. SDL's audio sets its watcher of the devices to the lowest
// priority, which on a busy machine holds the sound thread and the process's
// end for seconds; SoundLibrary.cpp stands in for the C library's
// setpriority so that no thread of the process goes below the process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// The drivers SDL's audio is started on when the user chose none.
inline constexpr const char* kSoundDrivers = "pulseaudio,alsa";

// Starts the library on its null back end and quiets its log, once per
// process; call it before the library is first used, and before other
// threads start (it sets an environment variable for a moment).
void setUpSoundLibrary();

// The driver list SDL's audio is started on, from the user's choice
// (SDL_AUDIODRIVER's value; nothing when it is not set): the drivers it names,
// spaces around them dropped, else kSoundDrivers.
std::string soundDriverList(const std::optional<std::string>& chosen);
// The same, from this process's environment.
std::string soundDriverList();

// One passage through the gate, for the scope it lives in; false when the
// gate is closed and the library must not be called.
class SoundCall {
public:
    SoundCall();
    ~SoundCall();
    explicit operator bool() const { return _admitted; }

    SoundCall(const SoundCall&) = delete;
    SoundCall& operator=(const SoundCall&) = delete;

private:
    bool _admitted;
};

// Closes the gate: refuses every later passage, then waits until no passage
// is in progress (but the caller's own, when it is inside one) or
// `deadline` has come. True when nobody is inside. Run at exit.
bool closeSoundGate(std::chrono::steady_clock::time_point deadline);
bool isSoundGateClosed();

}  // namespace platform
