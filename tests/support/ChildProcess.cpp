/*
 * Runs the current executable again with one test selected, and lets the parent read its output,
 * signal it, kill it or wait for it. start() connects the child's standard output to a pipe, which
 * readLine() empties through _buffer. kill() and wait() reap the child and set _pid to -1, after
 * which they and signal() return without touching any process. The pipe stays open until
 * destruction, so output already written can still be read after the child is gone.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

extern "C" char** environ;

namespace knot_test {

namespace {

// execve's argument and environment arrays over `strings`, which must
// outlive them.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    // The pointers lead into the strings' own storage, so the vector must not grow or change
    // afterwards. The closing null marks the end of the array for execve.
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess ChildProcess::start(const std::string& testName, std::vector<std::string> environment) {
    ChildProcess child;
    int fds[2] = {-1, -1};
    // Close-on-exec, so that no other child this program starts holds the
    // pipe open; the child gets its end as standard output through dup2.
    if (pipe2(fds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=" + testName,
                                          "--gtest_also_run_disabled_tests"};
    // The caller's entries stay ahead of the inherited ones, so a lookup that takes the first
    // match finds the caller's value when a name occurs twice.
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    if (posix_spawn(&child._pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) child._pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or readLine() would never see the end of the output
    // once the child exits.
    close(fds[1]);
    child._output = fds[0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _output(std::exchange(other._output, -1)),
      _buffer(std::move(other._buffer)) {}

ChildProcess::~ChildProcess() {
    (void)kill();
    if (_output >= 0) close(_output);
}

std::optional<std::string> ChildProcess::readLine(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Buffered lines are served before the deadline is looked at. One read may bring several:
        // from "a\nb" this returns "a" and keeps "b" until its newline arrives; an unfinished last
        // line is never returned.
        if (auto end = _buffer.find('\n'); end != std::string::npos) {
            std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || _output < 0) return std::nullopt;
        pollfd p{_output, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // afresh.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[512];
        ssize_t n = read(_output, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        _buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::kill() {
    if (_pid <= 0) return false;
    ::kill(_pid, SIGKILL);
    int status = 0;
    // A child that had already exited keeps its own status until it is reaped here, so the late
    // SIGKILL does not make the result true.
    const bool reaped = waitpid(_pid, &status, 0) == _pid;
    _pid = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool ChildProcess::signal(int signal) { return _pid > 0 && ::kill(_pid, signal) == 0; }

std::optional<int> ChildProcess::wait(double seconds) {
    if (_pid <= 0) return std::nullopt;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ended = false;
    // The child is checked before the clock, so even a wait of zero seconds notices one that has
    // ended. Nothing reads the pipe meanwhile: a child blocked on a full pipe runs into the
    // deadline.
    while (!(ended = waitpid(_pid, &status, WNOHANG) == _pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended) {
        (void)kill();
        return std::nullopt;
    }
    _pid = -1;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(128);
}

}  // namespace knot_test
