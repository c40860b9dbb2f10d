// For tests of what a program does while its fork server stands still, as a
// stopped process does (one a debugger or the machine holds): a copy of the
// test program (support/ChildProcess.h) started with kForkServerCopy in its
// environment starts a fork server of its own before main, as the game does
// first thing, and stops and continues it. Every bounded child the copy asks
// for then waits until the server goes on. The test program itself starts
// none.
//
//   auto copy = knot_test::ChildProcess::start("Suite.DISABLED_Held", {knot_test::kForkServerCopy});
//   ...in the copy:
//   ASSERT_TRUE(knot_test::copyHasForkServer());
//   knot_test::HeldForkServer held;       // stopped until continued or the scope ends
//   ...
//   held.resume();
#pragma once

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/foundation/ChildProcess.h"
#include "support/TestSupport.h"

namespace knot_test {

inline constexpr const char* kForkServerCopy = "KNOT_TEST_FORK_SERVER_COPY=1";

// Started before main, while the program has one thread (the server refuses
// to start later): in a copy started with kForkServerCopy only.
inline const bool kForkServerCopyStarted = std::getenv("KNOT_TEST_FORK_SERVER_COPY") && platform::startForkServer();

// Whether this is such a copy and its server runs.
inline bool copyHasForkServer() { return kForkServerCopyStarted && platform::forkServerProcess() > 0; }

// Stops the copy's server for as long as it lives, or until resume().
class HeldForkServer {
public:
    // Returns once the server stands stopped.
    HeldForkServer() : _server(platform::forkServerProcess()) {
        _held = _server > 0 && kill(_server, SIGSTOP) == 0 && waitUntil([&] { return state() == 'T'; });
    }
    ~HeldForkServer() { resume(); }
    HeldForkServer(const HeldForkServer&) = delete;
    HeldForkServer& operator=(const HeldForkServer&) = delete;

    bool isHeld() const { return _held; }
    void resume() {
        if (_held) kill(_server, SIGCONT);
        _held = false;
    }
    // For a server the test ends itself (killed, or interrupted with its
    // group): never continued, as its number may name another process by then.
    void forget() { _held = false; }

private:
    // The server's state letter in its stat line ('T' stopped).
    char state() const {
        std::ifstream stat("/proc/" + std::to_string(_server) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
    }

    int _server;
    bool _held = false;
};

}  // namespace knot_test
