// A real sound server (Debian's pulseaudio package), run by a test on a
// socket in a folder of its own. The package is not installed: installed,
// it would start a user service at every login beside a desktop's own sound
// server. scripts/install-deps unpacks it into build/unpacked/pulseaudio and
// installs the libraries it needs; the server runs from there, its own
// libraries and modules found there too (a machine that has the package
// installed and nothing unpacked runs its own). Its one sink is no sound card: it
// takes what is played at the real-time pace and throws it away, and its
// monitor is the default source, which hears what the sink plays. The test
// starts, stops and kills it when it likes; its process always ends with
// the object, and with the test's process.
//
//   knot_test::SoundServerProcess server(dir.str());
//   setenv("PULSE_SERVER", server.address().c_str(), 1);  // before the library is first used
//   ASSERT_TRUE(server.start());
//   EXPECT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 1; }));
//   server.stop();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace knot_test {

class SoundServerProcess {
public:
    static constexpr const char* kControl = "/usr/bin/pactl";

    // Whether the server is there to start: unpacked, or the package
    // installed (scripts/packages.txt).
    static bool installed() { return access(program().c_str(), X_OK) == 0 && access(kControl, X_OK) == 0; }

    explicit SoundServerProcess(std::string folder) : _folder(std::move(folder)) {}
    ~SoundServerProcess() { stop(); }
    SoundServerProcess(const SoundServerProcess&) = delete;
    SoundServerProcess& operator=(const SoundServerProcess&) = delete;

    // What a client names it by (PULSE_SERVER).
    std::string address() const { return "unix:" + socketPath(); }

    // Starts it, and waits until it answers; false when it did not.
    bool start(double seconds = kEventWait) {
        stop();
        const std::string config = _folder + "/server.pa";
        std::ofstream(config) << "load-module module-null-sink sink_name=test_sink\n"
                              << "load-module module-native-protocol-unix socket=" << socketPath()
                              << " auth-anonymous=1\n"
                              << "set-default-sink test_sink\n"
                              << "set-default-source test_sink.monitor\n";
        mkdir((_folder + "/runtime").c_str(), 0700);
        mkdir((_folder + "/state").c_str(), 0700);
        // As root it must be told it is no system-wide server (and says it
        // should not run as root; its log is its folder's).
        std::vector<std::string> argv = {program(),
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--system=false",
                                         "--use-pid-file=false",
                                         "-F",
                                         config};
        if (const Unpacked u = unpacked(); !u.modules.empty()) argv.push_back("--dl-search-path=" + u.modules);
        _pid = spawn(argv, _folder + "/server.log", -1);
        if (_pid <= 0) return false;
        return waitUntil([&] { return answers() || !running(); }, seconds) && running();
    }

    // Ends it (SIGTERM, then SIGKILL after a few seconds) and reaps it.
    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        if (!reapedWithin(_pid, 5.0)) {
            ::kill(_pid, SIGKILL);
            (void)reapedWithin(_pid, 60.0);
        }
        _pid = -1;
        unlink(socketPath().c_str());
    }

    // Kills it (SIGKILL: it leaves its clients as a crash would) and reaps it.
    void kill() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        (void)reapedWithin(_pid, 60.0);
        _pid = -1;
        unlink(socketPath().c_str());
    }

    bool running() const {
        if (_pid <= 0) return false;
        int status = 0;
        return waitpid(_pid, &status, WNOHANG) == 0;
    }

    // Whether it takes a client and answers it.
    bool answers() const { return control({"info"}).has_value(); }

    // The streams played on its sink now (its sink inputs), and the
    // captures recording from it (its source outputs); nothing when it did
    // not answer.
    std::optional<int> streamsPlayed() const { return listed("sink-inputs"); }
    std::optional<int> capturesRecording() const { return listed("source-outputs"); }

private:
    // The unpacked package: its server, and the folders of its modules
    // (usr/lib/pulse-<version>/modules) and of its own library
    // (usr/lib/<multiarch>/pulseaudio); all empty when nothing is unpacked.
    struct Unpacked {
        std::string program, modules, libraries;
    };
    static Unpacked unpacked() {
        namespace fs = std::filesystem;
        const fs::path root = fs::path(testUnpackedDir()) / "pulseaudio";
        Unpacked found;
        if (access((root / "usr/bin/pulseaudio").c_str(), X_OK) != 0) return found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root / "usr/lib", error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("pulse-", 0) == 0 && fs::is_directory(entry.path() / "modules", error))
                found.modules = (entry.path() / "modules").string();
            else if (fs::is_directory(entry.path() / "pulseaudio", error))
                found.libraries = (entry.path() / "pulseaudio").string();
        }
        if (found.modules.empty() || found.libraries.empty()) return {};
        found.program = (root / "usr/bin/pulseaudio").string();
        return found;
    }

    static std::string program() {
        const Unpacked u = unpacked();
        return u.program.empty() ? "/usr/bin/pulseaudio" : u.program;
    }

    std::string socketPath() const { return _folder + "/native"; }

    // How many of `what` it lists.
    std::optional<int> listed(const char* what) const {
        const std::optional<std::string> listing = control({"list", "short", what});
        if (!listing) return std::nullopt;
        int lines = 0;
        for (char c : *listing) lines += c == '\n';
        return lines;
    }

    // The server's environment: this process's, with the server's folders
    // its own. The unpacked server's own library and its modules' libraries
    // are found beside them, not where the package would have put them
    // (where an installed server of another version may be).
    std::vector<std::string> environment() const {
        const Unpacked u = unpacked();
        std::vector<std::string> env;
        for (char** at = environ; *at; ++at) {
            if (!u.program.empty() && std::string_view(*at).starts_with("LD_LIBRARY_PATH=")) continue;
            env.emplace_back(*at);
        }
        env.push_back("PULSE_RUNTIME_PATH=" + _folder + "/runtime");
        env.push_back("PULSE_STATE_PATH=" + _folder + "/state");
        env.push_back("PULSE_SERVER=" + address());
        if (!u.program.empty()) {
            std::string path = "LD_LIBRARY_PATH=" + u.libraries + ":" + u.modules;
            if (const char* before = getenv("LD_LIBRARY_PATH"); before && *before) path += std::string(":") + before;
            env.push_back(path);
        }
        return env;
    }

    // Starts `argv` with its output into `log`, or its standard output into
    // `pipe` when that is a descriptor (and its errors nowhere); it dies with
    // this process.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int pipe) const {
        std::vector<std::string> env = environment();
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0) return pid;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        const int out = pipe >= 0 ? pipe : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(pipe >= 0 ? open("/dev/null", O_WRONLY) : out, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }

    static bool reapedWithin(pid_t pid, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The output of the server's control program with `words`, when it
    // answered within a few seconds with success.
    std::optional<std::string> control(std::vector<std::string> words) const {
        if (_pid <= 0) return std::nullopt;
        words.insert(words.begin(), kControl);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t pid = spawn(words, {}, out[1]);
        close(out[1]);
        if (pid <= 0) {
            close(out[0]);
            return std::nullopt;
        }
        std::string text;
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = -1;
        for (;;) {
            char chunk[1024];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 && waitpid(pid, &status, 0) == pid) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(out[0]);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return text;
    }

    std::string _folder;
    pid_t _pid = -1;
};

}  // namespace knot_test
