#include "platform/media/SoundLibrary.h"

#include <AL/alc.h>
#include <AL/alext.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/media/MediaLibraryLogs.h"

namespace platform {

std::string soundDriverList(const std::optional<std::string>& chosen) {
    // SDL's reading: names between commas; an empty one is skipped.
    const std::string given = chosen.value_or("");
    std::string list;
    for (std::string_view rest = given;;) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        const std::size_t first = item.find_first_not_of(" \t");
        item = first == std::string_view::npos ? std::string_view() : item.substr(first);
        item = item.substr(0, item.find_last_not_of(" \t") + 1);
        if (!item.empty()) list.append(list.empty() ? "" : ",").append(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list.empty() ? std::string(kSoundDrivers) : list;
}

std::string soundDriverList() {
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    return soundDriverList(chosen ? std::optional<std::string>(chosen) : std::nullopt);
}

void setUpSoundLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        quietMediaLibraryLogs();
        // The library reads its back end list once, when it is first used: a
        // loopback device opened and closed under the null list starts it
        // there for good, and the user's list is given back.
        const char* user = std::getenv("ALSOFT_DRIVERS");
        const std::optional<std::string> kept = user ? std::optional<std::string>(user) : std::nullopt;
        setenv("ALSOFT_DRIVERS", "null", 1);
        auto open =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        if (ALCdevice* device = open ? open(nullptr) : nullptr) alcCloseDevice(device);
        if (kept)
            setenv("ALSOFT_DRIVERS", kept->c_str(), 1);
        else
            unsetenv("ALSOFT_DRIVERS");
    });
}

// ---- The gate ----

namespace {

// The threads inside a call, and whether the gate is closed.
constexpr unsigned kClosed = 1u << 31;
std::atomic<unsigned> gGate{0};
// How deep the thread is in calls: only its outermost one counts at the gate.
thread_local unsigned tDepth = 0;

void leaveGate() { gGate.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace

SoundCall::SoundCall() {
    if (tDepth > 0) {
        ++tDepth;
        _admitted = true;
        return;
    }
    if (gGate.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
        leaveGate();
        _admitted = false;
        return;
    }
    tDepth = 1;
    _admitted = true;
}

SoundCall::~SoundCall() {
    if (_admitted && --tDepth == 0) leaveGate();
}

bool closeSoundGate(std::chrono::steady_clock::time_point deadline) {
    gGate.fetch_or(kClosed, std::memory_order_acq_rel);
    // A thread that ends the process from inside a call does not wait for itself.
    const unsigned own = tDepth > 0 ? 1 : 0;
    for (;;) {
        if ((gGate.load(std::memory_order_acquire) & ~kClosed) <= own) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool isSoundGateClosed() { return gGate.load(std::memory_order_acquire) & kClosed; }

}  // namespace platform

// ---- Threads' priorities ----

// The system's audio starts a watcher of the sound cards or servers on a
// thread of its own and sets that thread to the lowest priority there is,
// and the GL driver does the same with its disk cache's thread. On a busy
// machine such a thread waits seconds for its turn; meanwhile it holds the
// audio's list of devices, which the sound thread needs to start the audio
// again, and at the end the process is not over until that thread too has
// had a turn to end (3-20 s at the lowest priority beside busy loops). A
// process may not raise a thread's priority again, so a call that would set a
// thread of this process lower than the process itself is taken as done and
// leaves it where it is; every other call is made as asked. (This definition
// stands in for the C library's for the whole process.)
extern "C" int setpriority(__priority_which_t which, id_t who, int value) noexcept {
    if (which == PRIO_PROCESS) {
        const pid_t process = getpid();
        const pid_t thread = who == 0 ? static_cast<pid_t>(syscall(SYS_gettid)) : static_cast<pid_t>(who);
        // The thread is one of this process's when a signal 0 reaches it
        // there; the process's priority is its main thread's.
        const int saved = errno;
        errno = 0;
        const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(process));
        const bool known = errno == 0;
        const bool ours = syscall(SYS_tgkill, process, thread, 0) == 0;
        errno = saved;
        if (known && ours && value > own) return 0;
    }
    return static_cast<int>(syscall(SYS_setpriority, which, who, value));
}
