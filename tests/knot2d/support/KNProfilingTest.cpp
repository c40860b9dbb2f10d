/*
 * Checks profiling timers and the shared profiler that keeps them by name: their starting values,
 * their text, their reference counts and their release. The tests all use the one shared profiler,
 * so it is emptied after each of them.
 */
#include "knot2d/support/KNProfiling.h"

#include <gtest/gtest.h>

#include "platform/foundation/Log.h"

namespace kn_profiling_test_cpp {

namespace {

class KNProfilingTest : public ::testing::Test {
protected:
    void TearDown() override { KNProfiler::sharedProfiler()->releaseAllTimers(); }
};

TEST_F(KNProfilingTest, NewTimerStartsEmpty) {
    KNProfiler* profiler = KNProfiler::sharedProfiler();
    EXPECT_EQ(profiler, KNProfiler::sharedProfiler());
    KNProfilingTimer* timer = profiler->createAndAddTimerWithName("draw");
    // The minimum reads 10000 until a time is recorded, so it means nothing while the number of
    // calls is 0.
    EXPECT_EQ(timer->_minTime, 10000.0);
    EXPECT_EQ(timer->_maxTime, 0.0);
    EXPECT_EQ(timer->_numberOfCalls, 0u);
    EXPECT_GT(timer->startTime().tv_sec, 0);
    // With no calls the average prints as 0 and not as the result of a division by zero.
    EXPECT_EQ(timer->description(),
              "draw ::\tavg: 0.000000ms,\tmin: 10000.000000ms,\tmax: 0.000000ms,\ttotal: 0.00s,\tnr calls: 0");

    timer->_numberOfCalls = 3;
    timer->_totalTime = 1500;
    timer->_minTime = 2;
    timer->reset();
    EXPECT_EQ(timer->_numberOfCalls, 0u);
    EXPECT_EQ(timer->_totalTime, 0.0);
    EXPECT_EQ(timer->_minTime, 10000.0);
}

TEST_F(KNProfilingTest, TimersByName) {
    KNProfiler* profiler = KNProfiler::sharedProfiler();
    KNProfilingTimer* first = profiler->createAndAddTimerWithName("a");
    // The returned pointer holds no count for the caller. This reference keeps the first timer
    // alive once it is replaced; without it the later retainCount call would use a destroyed
    // object.
    platform::Ref<KNProfilingTimer> watch(first);
    EXPECT_EQ(first->retainCount(), 2u);  // the profiler's count and ours
    KNProfilingTimer* second = profiler->createAndAddTimerWithName("a");
    EXPECT_NE(first, second);
    EXPECT_EQ(first->retainCount(), 1u);  // replaced: only ours is left
    profiler->createAndAddTimerWithName("b");
    EXPECT_EQ(profiler->activeTimers().size(), 2u);

    {
        platform::LogCapture log;
        profiler->displayTimers();
        ASSERT_EQ(log.lines().size(), 2u);
        // rfind with position 0 can match only at the start, so this tests the beginning of the
        // line.
        EXPECT_EQ(log.lines()[0].rfind("a ::\tavg:", 0), 0u);
        EXPECT_EQ(log.lines()[1].rfind("b ::\tavg:", 0), 0u);
    }
    profiler->releaseTimer("a");
    EXPECT_EQ(profiler->activeTimers().count("a"), 0u);
    profiler->releaseAllTimers();
    EXPECT_TRUE(profiler->activeTimers().empty());
}

}  // namespace

}  // namespace kn_profiling_test_cpp
