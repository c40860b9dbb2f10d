#include "platform/media/SoundLibrary.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/foundation/Log.h"
#include "platform/media/MediaLibraryLogs.h"

namespace platform {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The back ends that start a sound server's client library of their own.
constexpr const char* kServerClients[] = {"jack", "port"};

}  // namespace

std::optional<std::string> soundDriverList(const std::optional<std::string>& chosen) {
    if (!chosen) return std::string(kSoundDrivers);
    // The library's reading: items between commas, spaces around them
    // ignored, "-name" leaving a back end out; a last item that is empty
    // (or no item at all) lets every back end not named follow.
    std::vector<std::string_view> items;
    for (std::string_view rest = *chosen;;) {
        const std::size_t comma = rest.find(',');
        items.push_back(trimmed(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!items.back().empty()) return std::nullopt;
    std::string list;
    for (std::string_view item : items)
        if (!item.empty()) list.append(item).append(",");
    bool changed = false;
    for (const char* client : kServerClients) {
        bool named = false;
        for (std::string_view item : items)
            named = named || item == client || (item.size() > 1 && item[0] == '-' && item.substr(1) == client);
        if (named) continue;
        list.append("-").append(client).append(",");
        changed = true;
    }
    if (!changed) return std::nullopt;
    return list;
}

std::vector<std::string> soundLibraryConfigFiles() {
    std::vector<std::string> files{"/etc/openal/alsoft.conf"};
    // The system's folders, the most important one last.
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view rest = dirs && *dirs ? dirs : "/etc/xdg";
    std::vector<std::string> system;
    for (;;) {
        const std::size_t colon = rest.find(':');
        if (std::string_view dir = rest.substr(0, colon); !dir.empty())
            system.insert(system.begin(), std::string(dir) + "/alsoft.conf");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    files.insert(files.end(), system.begin(), system.end());
    const char* home = std::getenv("HOME");
    if (home && *home) files.push_back(std::string(home) + "/.alsoftrc");
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        files.push_back(std::string(config) + "/alsoft.conf");
    else if (home && *home)
        files.push_back(std::string(home) + "/.config/alsoft.conf");
    // Beside the program.
    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        const std::string_view path(program, static_cast<std::size_t>(length));
        if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
            files.push_back(std::string(path.substr(0, slash)) + "/alsoft.conf");
    }
    if (const char* own = std::getenv("ALSOFT_CONF"); own && *own) files.emplace_back(own);
    return files;
}

std::optional<std::string> configuredSoundDrivers(const std::vector<std::string>& files) {
    std::optional<std::string> drivers;
    for (const std::string& file : files) {
        std::ifstream in(file);
        // Settings before any section, and in [general] (of any case), are
        // the general ones; keys are compared exactly.
        bool general = true;
        for (std::string line; std::getline(in, line);) {
            const std::string_view text = trimmed(line);
            if (text.empty() || text[0] == '#') continue;
            if (text[0] == '[') {
                const std::size_t end = text.find(']');
                general = end != std::string_view::npos && equalsIgnoringCase(text.substr(1, end - 1), "general");
                continue;
            }
            const std::size_t equals = text.find('=');
            if (!general || equals == std::string_view::npos || trimmed(text.substr(0, equals)) != "drivers") continue;
            std::string_view value = trimmed(text.substr(equals + 1));
            if (!value.empty() && value[0] == '"') {
                value.remove_prefix(1);
                value = value.substr(0, value.find('"'));
            } else {
                value = trimmed(value.substr(0, value.find('#')));
            }
            drivers = std::string(value);
        }
    }
    return drivers;
}

void setUpSoundLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        quietMediaLibraryLogs();
        const char* variable = std::getenv("ALSOFT_DRIVERS");
        const std::optional<std::string> chosen =
            variable ? std::optional<std::string>(variable) : configuredSoundDrivers(soundLibraryConfigFiles());
        const std::optional<std::string> list = soundDriverList(chosen);
        if (!list) return;
        setenv("ALSOFT_DRIVERS", list->c_str(), 1);
        if (chosen)
            log("SoundLibrary: sound back ends \"%s\" (as chosen, without those that need a server of their own)",
                list->c_str());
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
