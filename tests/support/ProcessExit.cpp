#include "support/ProcessExit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace knot_test {

namespace {

// Plain pointers and numbers, which exit leaves alone.
const std::atomic<long>* gExitHoldProgress = nullptr;
long gExitHoldSteps = 0;

// Waits without spinning (waitUntil sleeps between looks): the threads that
// must come back need the cores more than this one does.
void holdExitUntilProgress() {
    const long before = gExitHoldProgress->load();
    (void)waitUntil([before] { return gExitHoldProgress->load() >= before + gExitHoldSteps; });
}

}  // namespace

bool holdExitForProgress(const char* variable, const std::atomic<long>& progress, long steps) {
    if (!std::getenv(variable) || gExitHoldProgress) return false;
    gExitHoldProgress = &progress;
    gExitHoldSteps = steps;
    std::atexit(holdExitUntilProgress);
    return true;
}

int runCopiesToTheirEnd(const std::string& testName, const char* variable, int runs, const std::string& value) {
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
        auto child = ChildProcess::start(testName, {std::string(variable) + "=" + value});
        if (!child.started()) {
            ADD_FAILURE() << "run " << run << " did not start";
            ++failed;
            continue;
        }
        const std::optional<int> status = child.wait();
        if (status != std::optional<int>(0)) {
            ++failed;
            ADD_FAILURE() << "run " << run << " ended with "
                          << (status ? "status " + std::to_string(*status) : std::string("no end in time"));
        }
    }
    return failed;
}

}  // namespace knot_test
