// How the process uses the sound library (OpenAL): which of its back ends it
// may load, and the gate that every call into it passes.
//
// Back ends. The first time the library is used it starts its back ends in
// the order of its driver list and keeps the first that starts. A back end
// that needs a server of its own (JACK, and PortAudio, which starts JACK's
// client too) loads a client library whose threads can crash the process
// when no such server runs. setUpSoundLibrary(), called before any device is
// opened, therefore names the back ends in the library's own driver list
// (the variable ALSOFT_DRIVERS): the system's sound server, then the sound
// card, "pulse,alsa". A list the user chose, in the variable or as `drivers`
// in one of the library's configuration files, is kept; only where it leaves
// the rest to the library (it is empty, or ends with a comma) are JACK and
// PortAudio taken out, unless it names them. When neither answers, the sound
// output falls back to a silent output of its own (AudioOutput.h).
//
// The gate. The library tears its own state down at the very end of the
// process (a destructor of the shared library, run after every exit
// handler); a thread inside it then aborts the process, and so does one that
// calls it afterwards. Only the sound outputs' threads call the library
// (AudioOutput.h), each call inside a SoundCall:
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
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The back ends this layer gives the library when the user chose none.
inline constexpr const char* kSoundDrivers = "pulse,alsa";

// Chooses the library's back ends (above) and quiets its log, once per
// process; call it before the first device is opened.
void setUpSoundLibrary();

// The driver list to give the library, from the user's own (the variable's
// value, else the configuration files'; nothing when they set none):
// kSoundDrivers without one, the same list with JACK and PortAudio left out
// where it leaves the rest to the library, and nothing (keep it as it is)
// where it names its back ends.
std::optional<std::string> soundDriverList(const std::optional<std::string>& chosen);

// The library's configuration files, in the order it reads them (a later
// file's setting wins), for the environment the process runs in.
std::vector<std::string> soundLibraryConfigFiles();
// The `drivers` setting the files give (the last one read), as the library
// reads it; nothing when none sets it.
std::optional<std::string> configuredSoundDrivers(const std::vector<std::string>& files);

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
