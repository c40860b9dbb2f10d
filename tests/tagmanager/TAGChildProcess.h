// A copy of the running test program started to run one disabled case, with
// extra environment, whose standard output the test reads line by line and
// which it may kill. For the cases that end a process in the middle of its
// work.
//
//   auto child = tag_test::ChildProcess::start("Suite.DISABLED_Writer", {"HOME_OF_CHILD=/tmp/x"});
//   while (child.readLine() != "stored 10") {}
//   child.kill();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace tag_test {

class ChildProcess {
public:
    static ChildProcess start(const std::string& testName, std::vector<std::string> environment) {
        ChildProcess child;
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0) return child;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=" + testName,
                                              "--gtest_also_run_disabled_tests"};
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> out;
            for (auto& s : strings) out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        std::vector<char*> argv = pointers(arguments);
        std::vector<char*> envp = pointers(environment);
        if (posix_spawn(&child._pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0)
            child._pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        child._output = fds[0];
        return child;
    }

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept
        : _pid(std::exchange(other._pid, -1)),
          _output(std::exchange(other._output, -1)),
          _buffer(std::move(other._buffer)) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        kill();
        if (_output >= 0) close(_output);
    }

    bool started() const { return _pid > 0; }

    // The next whole line of output; nothing at its end or after `seconds`.
    std::optional<std::string> readLine(double seconds = knot_test::kEventWait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto end = _buffer.find('\n'); end != std::string::npos) {
                std::string line = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || _output < 0) return std::nullopt;
            pollfd p{_output, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            ssize_t n = read(_output, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Ends the child at once (SIGKILL) and reaps it.
    void kill() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

    // Waits for the child to end by itself; its exit status, or nothing when
    // it did not end in time (it is killed then).
    std::optional<int> wait(double seconds = knot_test::kEventWait) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool ended = false;
        while (!(ended = waitpid(_pid, &status, WNOHANG) == _pid) && std::chrono::steady_clock::now() < deadline)
            usleep(5000);
        if (!ended) {
            kill();
            return std::nullopt;
        }
        _pid = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(128);
    }

private:
    pid_t _pid = -1;
    int _output = -1;
    std::string _buffer;
};

}  // namespace tag_test
