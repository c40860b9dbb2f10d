#include "platform/foundation/Sandbox.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::mutex gMutex;
// Read by any thread that asks for a folder, also while the process exits:
// the string is never destroyed, so a late reader finds it whole.
std::string& gHomeOverride = *new std::string;  // guarded by gMutex

std::string nonEmptyEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string userHomeDirectory() {
    std::string home = nonEmptyEnv("HOME");
    if (!home.empty()) return home;
    // No HOME (a service or a stripped environment): ask the password database.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string normalised(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string resolveHome() {
    {
        std::lock_guard lock(gMutex);
        if (!gHomeOverride.empty()) return gHomeOverride;
    }
    std::string env = nonEmptyEnv("KNOT_HOME");
    if (!env.empty()) return normalised(env);
    // A relative XDG_DATA_HOME is invalid and is ignored, as the base-directory rules require.
    const std::string name = Bundle::mainBundle()->applicationName();
    std::string xdg = nonEmptyEnv("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return normalised(fs::path(xdg) / name);
    std::string user = userHomeDirectory();
    if (!user.empty()) return normalised(fs::path(user) / ".local" / "share" / name);
    // Nowhere sensible to live: keep the state in the system's temporary folder
    // rather than scattering it in the current directory.
    return normalised(fs::temp_directory_path() / name);
}

std::string ensured(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) log("Sandbox: cannot create directory %s: %s", path.c_str(), ec.message().c_str());
    return path;
}

std::string inHome(const char* relative) { return ensured((fs::path(resolveHome()) / relative).string()); }

}  // namespace

void Sandbox::setHome(const std::string& path) {
    std::string value = path.empty() ? std::string() : normalised(path);
    std::lock_guard lock(gMutex);
    gHomeOverride = std::move(value);
}

std::optional<Error> Sandbox::createHome() {
    const std::string path = resolveHome();
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return Error(kPOSIXErrorDomain, ec.value(), "cannot create the home folder " + path + ": " + ec.message());
    }
    // A home that exists but takes no files would lose every saved state;
    // only a real write tells (permissions do not stop root, a read-only
    // mount stops everyone).
    std::string probe = (fs::path(path) / ".write-check-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        const int err = errno;
        return Error(kPOSIXErrorDomain, err,
                     "cannot write in the home folder " + path + ": " + std::generic_category().message(err));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::string Sandbox::home() { return ensured(resolveHome()); }
std::string Sandbox::documentsDirectory() { return inHome("Documents"); }
std::string Sandbox::libraryDirectory() { return inHome("Library"); }
std::string Sandbox::cachesDirectory() { return inHome("Library/Caches"); }
std::string Sandbox::preferencesDirectory() { return inHome("Library/Preferences"); }
std::string Sandbox::temporaryDirectory() { return inHome("tmp"); }

bool Sandbox::isSafeFileName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.size() > 200) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace platform
