// A sound server that accepts and then answers nothing, on a unix socket a
// test names to the sound library (PULSE_SERVER=unix:PATH): a server held
// (stopped, or hung), whose clients wait for an answer until their own
// timeout. Up to 16 connections, held until it goes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace knot_test {

class SilentSoundServer {
public:
    explicit SilentSoundServer(const std::string& path) : _path(path) {
        _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(_fd, 16) != 0)
            return;
        _listening = true;
        _thread = std::thread([this] {
            while (_accepted.size() < 16) {
                const int client = accept(_fd, nullptr, nullptr);
                if (client < 0) return;
                _accepted.push_back(client);
                ++_count;
            }
        });
    }
    ~SilentSoundServer() {
        if (_fd >= 0) {
            shutdown(_fd, SHUT_RDWR);
            close(_fd);
        }
        if (_thread.joinable()) _thread.join();
        for (int client : _accepted) close(client);
        unlink(_path.c_str());
    }
    SilentSoundServer(const SilentSoundServer&) = delete;
    SilentSoundServer& operator=(const SilentSoundServer&) = delete;

    bool listening() const { return _listening; }
    // What a client names it by.
    std::string address() const { return "unix:" + _path; }
    int accepted() const { return _count.load(); }

private:
    std::string _path;
    int _fd = -1;
    bool _listening = false;
    std::thread _thread;
    std::vector<int> _accepted;
    std::atomic<int> _count{0};
};

}  // namespace knot_test
