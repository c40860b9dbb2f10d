#include <gtest/gtest.h>

#include "platform/foundation/Object.h"

namespace {
// The running test's pool. A plain pointer, which exit leaves alone: a test
// that another thread ends the process in the middle of (exit called while
// the test still runs) never ends, and its pool stays reachable rather than
// read as a leak.
platform::AutoreleasePool* gPool = nullptr;

// Every test runs inside its own autorelease pool, as a turn of the main loop
// would, so objects autoreleased by one test are gone before the next.
class PoolPerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { gPool = new platform::AutoreleasePool; }
    void OnTestEnd(const testing::TestInfo&) override {
        delete gPool;
        gPool = nullptr;
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new PoolPerTest);
    return true;
}();
}  // namespace
