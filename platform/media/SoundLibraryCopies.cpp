#include "platform/media/SoundLibraryCopies.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/media/SoundLibrary.h"

extern char** environ;

namespace platform {

namespace {

// Where the probe writes its answer: "opened\t<back end>\t<device>\n" or
// "none\n".
constexpr int kSoundProbeAnswerFd = 201;

struct LoadedSoundCopies {
    std::mutex mutex;
    std::vector<const SoundFunctions*> copies;
    bool failed = false;
};

LoadedSoundCopies& loadedSoundCopies() {
    static LoadedSoundCopies& loaded = *new LoadedSoundCopies;
    return loaded;
}

// The back end the library's trace says it plays through ("Added "pulse"
// for playback"), or empty.
std::string playbackBackEndOfTrace(int trace) {
    if (trace < 0) return {};
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(trace, chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    const std::string_view kAdded = "Added \"";
    const std::string_view kForPlayback = "\" for playback";
    for (std::size_t at = text.find(kAdded); at != std::string::npos; at = text.find(kAdded, at + 1)) {
        const std::size_t start = at + kAdded.size();
        const std::size_t end = text.find('"', start);
        if (end != std::string::npos && text.compare(end, kForPlayback.size(), kForPlayback) == 0)
            return text.substr(start, end - start);
    }
    return {};
}

// In a probe: opens the default device, answers, and ends the process,
// before main, and before the program's own static initialisers too (a
// test program's may start a fork server): only the libraries it links are
// set up by then.
__attribute__((constructor(101))) void answerIfSoundProbe() {
    const char* spec = std::getenv(kSoundProbeVariable);
    if (!spec) return;
    const long parent = std::strtol(spec, nullptr, 10);
    // It ends with the thread that started it, and at once when that has
    // gone already.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent <= 0 || getppid() != parent) _exit(0);
    prctl(PR_SET_NAME, "sound probe");
    // The library's trace, into a file of memory, names the back end.
    const int trace = memfd_create("sound probe trace", 0);
    if (trace >= 0) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", trace);
        setenv("ALSOFT_LOGFILE", path, 1);
        setenv("ALSOFT_LOGLEVEL", "3", 1);
    }
    std::string answer = "none\n";
    if (ALCdevice* device = alcOpenDevice(nullptr)) {
        // The library's log is a stream of the C library's, written out
        // when full: flushed with every other.
        std::fflush(nullptr);
        const ALCchar* name = alcGetString(device, ALC_DEVICE_SPECIFIER);
        std::string shown = name && *name ? name : "the default device";
        for (char& c : shown)
            if (c == '\t' || c == '\n') c = ' ';
        answer = "opened\t" + playbackBackEndOfTrace(trace) + "\t" + shown + "\n";
    }
    // The device goes with the process: closing it could wait for its server.
    (void)!write(kSoundProbeAnswerFd, answer.data(), answer.size());
    _exit(0);
}

std::atomic<bool> gProbeFailureLogged{false};

// The extensions' functions of the copy loaded as `handle`.
void findExtensions(SoundFunctions& functions, void* handle) {
    if (!handle) return;
#define KNOT_SOUND_EXTENSION_FUNCTION(name, type) functions.name = reinterpret_cast<type>(dlsym(handle, #name));
    KNOT_SOUND_EXTENSION_FUNCTIONS(KNOT_SOUND_EXTENSION_FUNCTION)
#undef KNOT_SOUND_EXTENSION_FUNCTION
}

// The file the program's own copy was loaded from.
std::optional<std::string> ownSoundLibraryFile() {
    Dl_info info{};
    void* own = dlsym(RTLD_DEFAULT, "alcOpenDevice");
    if (!own || !dladdr(own, &info) || !info.dli_fname) return std::nullopt;
    return std::string(info.dli_fname);
}

}  // namespace

const SoundFunctions& linkedSoundFunctions() {
    static const SoundFunctions& linked = *[] {
        auto* functions = new SoundFunctions;
#define KNOT_LINKED_SOUND_FUNCTION(name) functions->name = &::name;
        KNOT_SOUND_FUNCTIONS(KNOT_LINKED_SOUND_FUNCTION)
#undef KNOT_LINKED_SOUND_FUNCTION
        // Loaded already: this only finds it.
        if (const std::optional<std::string> file = ownSoundLibraryFile())
            findExtensions(*functions, dlopen(file->c_str(), RTLD_NOW | RTLD_NOLOAD));
        return functions;
    }();
    return linked;
}

std::vector<const SoundFunctions*> soundLibraries() {
    std::vector<const SoundFunctions*> libraries{&linkedSoundFunctions()};
    LoadedSoundCopies& loaded = loadedSoundCopies();
    std::lock_guard lock(loaded.mutex);
    libraries.insert(libraries.end(), loaded.copies.begin(), loaded.copies.end());
    return libraries;
}

bool canLoadSoundLibraryCopy() {
    LoadedSoundCopies& loaded = loadedSoundCopies();
    std::lock_guard lock(loaded.mutex);
    return !loaded.failed && loaded.copies.size() < static_cast<std::size_t>(kMostSoundLibraryCopies);
}

const SoundFunctions* loadSoundLibraryCopy(const std::string& backEnd) {
    LoadedSoundCopies& loaded = loadedSoundCopies();
    std::lock_guard lock(loaded.mutex);
    if (loaded.failed || loaded.copies.size() >= static_cast<std::size_t>(kMostSoundLibraryCopies)) return nullptr;
    const auto refuse = [&](const std::string& why) -> const SoundFunctions* {
        loaded.failed = true;
        log("AudioOutput: a fresh copy of the sound library cannot be loaded (%s); a sound server started after the "
            "launch is not reached",
            why.c_str());
        return nullptr;
    };
    const std::optional<std::string> file = ownSoundLibraryFile();
    if (!file) return refuse("the program's own copy was not found");
    // Its file's bytes, in a file of memory that the loader has not seen.
    const int from = open(file->c_str(), O_RDONLY | O_CLOEXEC);
    const int copy = memfd_create("sound library copy", MFD_CLOEXEC);
    struct stat size {};
    bool copied = from >= 0 && copy >= 0 && fstat(from, &size) == 0;
    for (off_t at = 0; copied && at < size.st_size;) {
        const ssize_t n = sendfile(copy, from, &at, static_cast<std::size_t>(size.st_size - at));
        copied = n > 0 || (n < 0 && errno == EINTR);
    }
    if (from >= 0) close(from);
    if (!copied) {
        const int error = errno;
        if (copy >= 0) close(copy);
        return refuse(std::string("its file cannot be copied: ") + std::strerror(error));
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", copy);
    // Loaded through a link named as the own copy's file, in a folder of its
    // own: the loader names a library by the path it was given, and so do
    // the tools that read its list (a debugger, the sanitizers' reports and
    // their suppressions), which then take the copy for what it is.
    std::error_code noTemporaryFolder;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(noTemporaryFolder);
    if (noTemporaryFolder) temporary = "/tmp";
    std::string folder = (temporary / "knot-sound-XXXXXX").string();
    std::string link;
    if (mkdtemp(folder.data())) {
        link = folder + "/" + std::filesystem::path(*file).filename().string();
        if (symlink(path, link.c_str()) != 0) link.clear();
    }
    void* handle = dlopen(link.empty() ? path : link.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The loader maps what it needs; the file goes with its last mapping.
    if (!link.empty()) unlink(link.c_str());
    rmdir(folder.c_str());
    close(copy);
    if (!handle) {
        const char* why = dlerror();
        return refuse(why ? why : "its loading failed");
    }
    // Never unloaded: its threads may outlive their devices.
    auto* functions = new SoundFunctions;
    bool complete = true;
#define KNOT_COPY_SOUND_FUNCTION(name)                                                   \
    functions->name = reinterpret_cast<decltype(functions->name)>(dlsym(handle, #name)); \
    complete = complete && functions->name;
    KNOT_SOUND_FUNCTIONS(KNOT_COPY_SOUND_FUNCTION)
#undef KNOT_COPY_SOUND_FUNCTION
    if (!complete) {
        delete functions;
        return refuse("it lacks functions the program calls");
    }
    findExtensions(*functions, handle);
    functions->copy = static_cast<int>(loaded.copies.size()) + 1;
    functions->backEnd = backEnd;
    loaded.copies.push_back(functions);
    return functions;
}

// ---- Whether a probe may find more ----

namespace {

// Whether a unix socket at `path` takes a connection now (without waiting
// for whoever listens to answer).
bool socketTakesConnection(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool taken = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                       errno == EINPROGRESS || errno == EAGAIN;
    close(fd);
    return taken;
}

// Whether the sound server may answer: a socket of `places` takes a
// connection, or it is named otherwise than by a socket.
bool soundServerMayAnswer(const SoundServerPlaces& places) {
    if (!places.named) {
        for (const std::string& path : places.sockets)
            if (socketTakesConnection(path)) return true;
        return false;
    }
    // Addresses separated by spaces, each perhaps after "{machine}".
    std::string_view rest = *places.named;
    for (;;) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        std::string_view address = rest.substr(0, rest.find(' '));
        rest.remove_prefix(address.size());
        if (address.front() == '{') {
            const std::size_t close = address.find('}');
            address = close == std::string_view::npos ? std::string_view() : address.substr(close + 1);
        }
        if (address.starts_with("unix:")) address.remove_prefix(5);
        if (address.empty()) continue;
        if (address.front() != '/') return true;  // over the network, say: not looked for
        if (socketTakesConnection(std::string(address))) return true;
    }
}

}  // namespace

SoundServerPlaces SoundServerPlaces::ofEnvironment() {
    SoundServerPlaces places;
    if (const char* named = std::getenv("PULSE_SERVER"); named && *named) places.named = named;
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime)
        places.sockets.push_back(std::string(runtime) + "/native");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        places.sockets.push_back(std::string(runtime) + "/pulse/native");
    char user[64];
    std::snprintf(user, sizeof user, "/run/user/%u/pulse/native", static_cast<unsigned>(getuid()));
    places.sockets.emplace_back(user);
    places.sockets.emplace_back("/var/run/pulse/native");
    return places;
}

bool soundProbeMayFindMore(const std::optional<std::string>& drivers, const SoundServerPlaces& places) {
    // The library's reading of the list (SoundLibrary.cpp): "-name" leaves
    // a back end out, and an empty last item lets every other follow.
    const std::string list = drivers.value_or("");
    std::vector<std::string_view> items;
    for (std::string_view rest = list;;) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        const std::size_t first = item.find_first_not_of(" \t");
        item = first == std::string_view::npos ? std::string_view() : item.substr(first);
        item = item.substr(0, item.find_last_not_of(" \t") + 1);
        items.push_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    const bool rest = items.back().empty();
    const auto mayUse = [&](std::string_view name) {
        bool named = false, left = false;
        for (std::string_view item : items) {
            named = named || item == name;
            left = left || (item.size() > 1 && item[0] == '-' && item.substr(1) == name);
        }
        return named || (rest && !left);
    };
    if (mayUse("jack")) return true;
    return mayUse("pulse") && soundServerMayAnswer(places);
}

bool soundProbeMayFindMore() {
    const char* variable = std::getenv("ALSOFT_DRIVERS");
    return soundProbeMayFindMore(
        variable ? std::optional<std::string>(variable) : configuredSoundDrivers(soundLibraryConfigFiles()),
        SoundServerPlaces::ofEnvironment());
}

// ---- The probe ----

SoundDeviceProbe::~SoundDeviceProbe() { stop(); }

bool SoundDeviceProbe::start() {
    stop();
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return false;
    std::vector<std::string> environment;
    const std::size_t length = std::strlen(kSoundProbeVariable);
    for (char** at = environ; *at; ++at)
        if (std::strncmp(*at, kSoundProbeVariable, length) != 0 || (*at)[length] != '=') environment.emplace_back(*at);
    environment.push_back(std::string(kSoundProbeVariable) + "=" + std::to_string(getpid()));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "sound probe";
    char* argv[] = {name, nullptr};
    // Nothing of the program's terminal: the library's and ALSA's own lines
    // go nowhere (but a sanitizer's report).
    const SpawnedProgram spawned = spawnProgramApart(argv, envp.data(), answer[1], kSoundProbeAnswerFd);
    const pid_t pid = spawned.pid;
    const int error = spawned.error;
    close(answer[1]);
    if (error != 0) {
        close(answer[0]);
        if (!gProbeFailureLogged.exchange(true))
            log("AudioOutput: the sound probe cannot be started: %s", std::strerror(error));
        return false;
    }
    fcntl(answer[0], F_SETFL, O_NONBLOCK);
    _pid = pid;
    _answer = answer[0];
    _read.clear();
    _started = std::chrono::steady_clock::now();
    return true;
}

std::optional<SoundDeviceProbe::Answer> SoundDeviceProbe::poll() {
    if (_pid <= 0) return std::nullopt;
    bool closed = false;
    char chunk[512];
    while (_read.size() < 4096) {
        const ssize_t n = read(_answer, chunk, sizeof chunk);
        if (n > 0) {
            _read.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        closed = n == 0;
        break;
    }
    const std::size_t line = _read.find('\n');
    const bool late =
        std::chrono::steady_clock::now() - _started >=
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kMostSeconds));
    if (line == std::string::npos && !closed && !late) return std::nullopt;
    Answer answer;
    if (line != std::string::npos) {
        const std::string_view text = std::string_view(_read).substr(0, line);
        const std::size_t first = text.find('\t');
        const std::size_t second = first == std::string_view::npos ? first : text.find('\t', first + 1);
        answer.opened = text.substr(0, first) == "opened" && second != std::string_view::npos;
        if (answer.opened) {
            answer.backEnd = std::string(text.substr(first + 1, second - first - 1));
            answer.name = std::string(text.substr(second + 1));
        }
    } else {
        answer.overran = !closed;
    }
    stop();
    return answer;
}

void SoundDeviceProbe::stop() {
    if (_pid > 0) {
        int status = 0;
        // Still running (it overran, or is ending after its answer): killed.
        if (waitpid(_pid, &status, WNOHANG) == 0) {
            kill(_pid, SIGKILL);
            while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        _pid = 0;
    }
    if (_answer >= 0) close(_answer);
    _answer = -1;
}

}  // namespace platform
