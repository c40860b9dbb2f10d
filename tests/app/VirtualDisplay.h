// An X server of the test's own (Xvfb, no TCP), on a display number the
// server picks itself, so that parallel tests never collide. It is stopped
// when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace app_test {

class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Before start: the server lets in only clients that present the cookie
    // of this authority file (as a display manager's server does).
    void setAuthorityFile(std::string path) { _authorityFile = std::move(path); }
    // Writes an authority file with one cookie that any display accepts.
    static bool writeAuthorityFile(const std::string& path);

    // Starts the server and waits (at most `timeoutSeconds`) until it
    // serves; false, with the reason in error(), when it does not.
    bool start(double timeoutSeconds = 20);
    void stop();

    // ":N" once started.
    const std::string& name() const { return _name; }
    const std::string& error() const { return _error; }

private:
    pid_t _pid = -1;
    std::string _name;
    std::string _error;
    std::string _authorityFile;
};

}  // namespace app_test
