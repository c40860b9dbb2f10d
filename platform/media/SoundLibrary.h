// How the process uses the sound library (OpenAL): which of its back ends it
// may load.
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

#pragma once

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

}  // namespace platform
