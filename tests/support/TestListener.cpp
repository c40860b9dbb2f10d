#include <gtest/gtest.h>

#include "platform/foundation/Object.h"

namespace {
// Every test runs inside its own autorelease pool, as a turn of the main loop
// would, so objects autoreleased by one test are gone before the next.
class PoolPerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { _pool = new platform::AutoreleasePool; }
    void OnTestEnd(const testing::TestInfo&) override {
        delete _pool;
        _pool = nullptr;
    }
    platform::AutoreleasePool* _pool = nullptr;
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new PoolPerTest);
    return true;
}();
}  // namespace
