// Shared set-up of the analytics suites: a main bundle with the application's
// name, identifier and version (read once per process by the trackers'
// default parameters), and helpers to wait on the main run loop.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

namespace analytics_test {

inline constexpr const char* kAppName = "Knotterbeast";
inline constexpr const char* kAppId = "org.knotterbeast.game";
inline constexpr const char* kAppVersion = "1.4";

class BundleEnvironment : public testing::Environment {
public:
    void SetUp() override {
        std::ofstream(_dir.file("Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleName</key><string>" << kAppName << "</string>"
            << "<key>CFBundleIdentifier</key><string>" << kAppId << "</string>"
            << "<key>CFBundleShortVersionString</key><string>" << kAppVersion << "</string>"
            << "</dict></plist>\n";
        platform::Bundle::setMainBundlePath(_dir.str());
    }

private:
    knot_test::TempDir _dir;
};

// Turns the main run loop until `done` holds, at most `seconds`.
inline bool runMainUntil(const std::function<bool()>& done, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil(done, seconds);
}

// A small tmpfs mounted over a temporary folder for as long as it lives, so
// that a test can fill a disk; unmounted (lazily) at the end. Mounting needs
// the right to (root, as the tests run in CI); a test without it skips.
class SmallDisk {
public:
    explicit SmallDisk(const char* size) {
        std::string options = std::string("size=") + size;
        _mounted = ::mount("tmpfs", _dir.str().c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!_mounted) _reason = std::strerror(errno);
    }
    ~SmallDisk() {
        if (_mounted) ::umount2(_dir.str().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return _mounted; }
    const std::string& reason() const { return _reason; }
    std::string file(const std::string& name) const { return _dir.file(name); }

    // The bytes a file may still take.
    long long freeBytes() const {
        struct statvfs info {};
        if (::statvfs(_dir.str().c_str(), &info) != 0) return -1;
        return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
    }
    // Writes a file until the disk is full.
    void fill(const std::string& name) const { fill(name, 1LL << 40); }
    // Writes a file of about `bytes` (whole blocks of 4 KB), or until the
    // disk is full.
    void fill(const std::string& name, long long bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        const std::string block(4096, 'x');
        for (long long written = 0; written + 4096 <= bytes && out.write(block.data(), 4096) && out.flush();
             written += 4096) {
        }
    }

private:
    knot_test::TempDir _dir;
    bool _mounted = false;
    std::string _reason;
};

}  // namespace analytics_test
