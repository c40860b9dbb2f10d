#include "VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

extern char** environ;

namespace app_test {

VirtualDisplay::VirtualDisplay() = default;

VirtualDisplay::~VirtualDisplay() { stop(); }

bool VirtualDisplay::writeAuthorityFile(const std::string& path) {
    // One entry: family "wild" (any display), then address, display number,
    // protocol name and cookie, each a big-endian 16-bit length and bytes.
    std::string entry;
    const auto field = [&](const std::string& bytes) {
        entry += static_cast<char>((bytes.size() >> 8) & 0xff);
        entry += static_cast<char>(bytes.size() & 0xff);
        entry += bytes;
    };
    entry += '\xff';
    entry += '\xff';
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field("0123456789abcdef");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << entry;
    return static_cast<bool>(out.flush());
}

bool VirtualDisplay::start(double timeoutSeconds) {
    int fds[2];
    if (pipe(fds) != 0) {
        _error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The server writes the display number it chose to this descriptor.
    // Without -noreset the server starts over when its last client goes,
    // and drops a client that connects meanwhile: a test that opens a
    // window again right after closing one would find no display.
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",     "-displayfd", fd,  "-nolisten",   "tcp",
                                     "-noreset", "-screen",    "0", "1280x1024x24"};
    if (!_authorityFile.empty()) {
        args.push_back("-auth");
        args.push_back(_authorityFile);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        _pid = -1;
        _error = std::string("cannot start Xvfb: ") + std::strerror(rc);
        return false;
    }

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
        _error = "Xvfb did not report a display number";
        stop();
        return false;
    }
    _name = ":" + number;
    return true;
}

void VirtualDisplay::stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    int status = 0;
    // A server that ignores the request is killed after a few seconds.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return;
        }
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, &status, 0);
    _pid = -1;
}

}  // namespace app_test
