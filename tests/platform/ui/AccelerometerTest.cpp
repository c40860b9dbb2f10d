/*
 * Checks how the shared accelerometer thins readings to its update interval, limits that interval
 * and passes the rest to its delegate on the main thread. A fixture registers a collector as the
 * delegate; tests deliver timestamped readings and then look at what the collector stored. Because
 * the accelerometer is shared between tests, timestamps are counted from a per-test base, and
 * teardown removes the delegate and restores the interval.
 */
#include "platform/ui/Accelerometer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "support/TestSupport.h"

namespace accelerometer_test_cpp {

using platform::Acceleration;
using platform::Accelerometer;

namespace {

class Collector : public platform::AccelerometerDelegate {
public:
    void accelerometerDidAccelerate(Accelerometer*, const Acceleration& a) override {
        readings.push_back(a);
        onMain.push_back(platform::Thread::isMainThread());
    }
    std::vector<Acceleration> readings;
    std::vector<bool> onMain;
};

class AccelerometerTest : public testing::Test {
protected:
    void SetUp() override {
        acc = Accelerometer::sharedAccelerometer();
        acc->setUpdateInterval(0.1);
        acc->setDelegate(&collector);
        // The shared accelerometer outlives tests: start a fresh clock well
        // before anything earlier tests delivered.
        base = -1e6 - 1000.0 * counter++;
    }
    void TearDown() override {
        // The collector dies with the fixture while the accelerometer lives on, so it must not
        // stay registered.
        acc->setDelegate(nullptr);
        acc->setUpdateInterval(0.1);
    }
    // Near a base of a million, adding and subtracting leaves rounding errors of about 1e-10, so
    // callers compare within 1e-9.
    std::vector<double> times() const {
        std::vector<double> t;
        for (const Acceleration& a : collector.readings) t.push_back(a.timestamp - base);
        return t;
    }

    // Static because GoogleTest builds a new fixture for each test. The bases run -1000000,
    // -1001000, -1002000, so a new test's readings lie before those of earlier tests and count as
    // a restarted clock.
    static inline int counter = 0;
    Accelerometer* acc = nullptr;
    Collector collector;
    double base = 0;
};

}  // namespace

TEST_F(AccelerometerTest, ReadingsCloserThanTheIntervalAreDropped) {
    // The gap is measured from the last reading passed on, not the last received: 0.29 comes 0.09
    // after 0.2 and is dropped, while 0.31 comes 0.11 after 0.2 and passes.
    for (double t : {0.0, 0.05, 0.1, 0.15, 0.2, 0.29, 0.31}) acc->deliver({t, 0, -1, base + t});
    const std::vector<double> got = times();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NEAR(got[0], 0.0, 1e-9);
    EXPECT_NEAR(got[1], 0.1, 1e-9);
    EXPECT_NEAR(got[2], 0.2, 1e-9);
    EXPECT_NEAR(got[3], 0.31, 1e-9);
    // The newest reading is kept whether or not it was passed on.
    acc->deliver({9, 9, 9, base + 0.35});
    EXPECT_EQ(acc->lastAcceleration().x, 9);
    EXPECT_EQ(collector.readings.size(), 4u);

    // A slower rate thins them further.
    collector.readings.clear();
    acc->setUpdateInterval(0.5);
    // The readings run from 1.1 to 2.0: 1.1 passes, then 1.6, and a third would need 2.1.
    for (int i = 1; i <= 10; ++i) acc->deliver({0, 0, 0, base + 1 + i * 0.1});
    EXPECT_EQ(collector.readings.size(), 2u);
}

TEST_F(AccelerometerTest, TheIntervalIsClamped) {
    struct Case {
        double in, out;
    };
    for (Case c : {Case{0.001, 0.01}, Case{0.02, 0.02}, Case{5, 1}, Case{-1, 0.01}}) {
        acc->setUpdateInterval(c.in);
        EXPECT_EQ(acc->updateInterval(), c.out) << c.in;
    }
    acc->setUpdateInterval(0.25);
    // NaN cannot be clamped into the range, so the previous interval has to survive.
    acc->setUpdateInterval(std::nan(""));
    EXPECT_EQ(acc->updateInterval(), 0.25);
}

TEST_F(AccelerometerTest, AClockThatStartsOverIsNotSilenced) {
    acc->deliver({1, 0, 0, base + 500});
    acc->deliver({2, 0, 0, base + 3});  // a new source, its clock near zero
    // Thinning resumes on the new clock: 3.01 is only 0.01 after 3 and is dropped, 3.2 passes.
    acc->deliver({3, 0, 0, base + 3.01});
    acc->deliver({4, 0, 0, base + 3.2});
    const std::vector<double> got = times();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(collector.readings[1].x, 2);
    EXPECT_EQ(collector.readings[2].x, 4);
}

TEST_F(AccelerometerTest, ReadingsFromOtherThreadsArriveOnTheMainThread) {
    std::atomic<bool> sent{false};
    std::thread source([&] {
        // Steps of 0.2 exceed the 0.1 interval, so thinning removes none of the three.
        for (int i = 0; i < 3; ++i) acc->deliver({double(i), 0, -1, base + i * 0.2});
        sent = true;
    });
    source.join();
    EXPECT_TRUE(collector.readings.empty()) << "queued until the main loop runs";
    const bool arrived =
        platform::RunLoop::main()->runUntil([&] { return collector.readings.size() == 3; }, knot_test::kEventWait);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(sent);
    for (bool main : collector.onMain) EXPECT_TRUE(main);
    EXPECT_EQ(collector.readings[2].x, 2);
}

TEST_F(AccelerometerTest, AShakeAlternatesAlongXOneIntervalApart) {
    acc->setUpdateInterval(0.05);
    // On the main thread the six readings arrive before the call returns, stamped base to base +
    // 0.25.
    acc->shake(base, 2.0);
    ASSERT_EQ(collector.readings.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(collector.readings[i].x, i % 2 == 0 ? 2.0 : -2.0);
        EXPECT_NEAR(collector.readings[i].timestamp - base, 0.05 * i, 1e-9);
    }
}

}  // namespace accelerometer_test_cpp
