// A copy of the running test program, started to run one disabled case with
// extra environment: for cases that need a second process (one that saves
// what the next one reads, or one ended in the middle of its work). The test
// reads the child's standard output line by line, kills it, or waits for it.
//
//   auto child = knot_test::ChildProcess::start("Suite.DISABLED_Writer", {"HOME_OF_CHILD=/tmp/x"});
//   ASSERT_TRUE(child.started());
//   while (child.readLine() != "stored 10") {}
//   EXPECT_TRUE(child.kill());
//
// The child's standard error stays the test program's, so what it logs shows
// in the test's output.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace knot_test {

class ChildProcess {
public:
    // Starts this program again with only `testName` ("Suite.DISABLED_Case")
    // selected and `environment` ("NAME=value") added to this process's own.
    // A child that could not start reads as not started().
    static ChildProcess start(const std::string& testName, std::vector<std::string> environment);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills a child that is still running.
    ~ChildProcess();

    bool started() const { return _pid > 0; }

    // The next whole line of the child's standard output; nothing at its end
    // or after `seconds`.
    std::optional<std::string> readLine(double seconds = kEventWait);

    // Ends the child at once (SIGKILL) and reaps it; true when the kill ended
    // it, false when it had ended by itself before (or never started).
    bool kill();

    // Sends `signal` (a stop signal, say) to a child that is still running;
    // false when there is none.
    bool signal(int signal);

    // Waits for the child to end by itself: its exit status (128 when a
    // signal ended it), or nothing when it did not end in time (it is killed
    // then).
    std::optional<int> wait(double seconds = kEventWait);

private:
    pid_t _pid = -1;
    int _output = -1;
    std::string _buffer;
};

}  // namespace knot_test
