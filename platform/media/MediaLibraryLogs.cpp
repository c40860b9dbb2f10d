#include "platform/media/MediaLibraryLogs.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace platform {

namespace {

// ALSA's error handler: the library's own lines go nowhere.
void dropALSAError(const char*, int, const char*, int, const char*, ...) {}

// OpenAL loads ALSA itself, by this name, when it looks for a sound card;
// the handler is set on that same library. The program does not link ALSA,
// so a machine without it simply has no lines to quiet.
void quietALSA() {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (!alsa) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(dropALSAError);
    // The library stays loaded with its handler, as OpenAL keeps it.
}

}  // namespace

void quietMovieLibraryLogs() {
    // Damaged clips make the decoders report every broken slice (some at
    // the fatal level, "No JPEG data found"), and the encoder its
    // statistics; the player and the writer report failures themselves, one
    // Error per file.
    av_log_set_level(AV_LOG_QUIET);
}

void quietMediaLibraryLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        quietMovieLibraryLogs();
        if (std::getenv("ALSOFT_LOGLEVEL")) return;
        setenv("ALSOFT_LOGLEVEL", "0", 0);
        quietALSA();
    });
}

}  // namespace platform
