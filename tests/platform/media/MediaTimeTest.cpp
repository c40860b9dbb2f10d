/*
 * Checks time kept as a whole count over a timescale: ordering, conversion from seconds, change of
 * scale, sums and counting of steps. Invalid and indefinite times take part too: they sort below
 * and above the numeric times and carry through sums instead of yielding a number.
 */
#include "platform/media/MediaTime.h"

#include <gtest/gtest.h>

#include <cmath>

namespace media_time_test_cpp {

using platform::MediaTime;

TEST(MediaTimeTest, ComparesAsExactFractionsWithMarkersAtTheEnds) {
    EXPECT_EQ(MediaTime::make(1, 24), MediaTime::make(2, 48));
    EXPECT_EQ(MediaTime::make(10, 24), MediaTime::make(20000, 48000));
    // 10/24 s is exactly 20000/48000 s, so a single tick either way must change the order;
    // rounding to 24ths first would call all three equal.
    EXPECT_LT(MediaTime::make(10, 24), MediaTime::make(20001, 48000));
    EXPECT_GT(MediaTime::make(10, 24), MediaTime::make(19999, 48000));
    // Large values compare without overflow.
    EXPECT_LT(MediaTime::make(INT64_MAX - 1, 1000000000), MediaTime::make(INT64_MAX, 1000000000));

    EXPECT_LT(MediaTime::invalid(), MediaTime::make(INT64_MIN, 1));
    EXPECT_GT(MediaTime::indefinite(), MediaTime::make(INT64_MAX, 1));
    EXPECT_EQ(MediaTime::invalid(), MediaTime::make(5, 0));  // no timescale: no time
    EXPECT_FALSE(MediaTime::make(5, -1).isValid());
    EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
    EXPECT_DOUBLE_EQ(MediaTime::make(3, 4).seconds(), 0.75);
}

TEST(MediaTimeTest, ConvertsAndCombinesExactlyWhereTheTimescalesAllow) {
    struct Case {
        MediaTime got;
        MediaTime want;
        // Checked apart from the value, since equality ignores the scale: 1/24 equals 2/48.
        std::int32_t timescale;
    };
    // The sums land on the least common timescale, unreduced: 1/24 + 1/60 is 5/120 + 2/120, and
    // 10/24 - 12/24 stays -2/24 rather than -1/12.
    const Case cases[] = {
        {MediaTime::makeWithSeconds(0.5, 600), MediaTime::make(300, 600), 600},
        {MediaTime::makeWithSeconds(0.6 / 60, 48000), MediaTime::make(480, 48000), 48000},  // rounds off float error
        {MediaTime::makeWithSeconds(-1.0 / 3, 3), MediaTime::make(-1, 3), 3},
        {MediaTime::make(1, 3).convertScale(2), MediaTime::make(1, 2), 2},    // 0.666 -> 1/2 s
        {MediaTime::make(-5, 4).convertScale(2), MediaTime::make(-3, 2), 2},  // halves away from zero
        {MediaTime::make(1, 24) + MediaTime::make(1, 60), MediaTime::make(7, 120), 120},
        {MediaTime::make(10, 24) - MediaTime::make(1, 2), MediaTime::make(-2, 24), 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.got.description());
        EXPECT_EQ(c.got, c.want);
        EXPECT_EQ(c.got.timescale, c.timescale);
    }
    EXPECT_FALSE(MediaTime::makeWithSeconds(NAN, 600).isValid());
    EXPECT_TRUE(MediaTime::makeWithSeconds(INFINITY, 600).isIndefinite());
    // Invalid wins over indefinite, and indefinite over a number.
    EXPECT_FALSE((MediaTime::invalid() + MediaTime::indefinite()).isValid());
    EXPECT_TRUE((MediaTime::make(1, 2) + MediaTime::indefinite()).isIndefinite());
}

TEST(MediaTimeTest, CountsWholeStepsRoundingEitherWay) {
    const MediaTime step = MediaTime::make(1, 24);
    struct Case {
        MediaTime time;
        std::int64_t down, up;
    };
    // Down goes towards minus infinity, not towards zero: -1/60 s is -0.4 of a step, so -1 down
    // and 0 up, while 21/48 s is 10.5 steps.
    const Case cases[] = {
        {MediaTime::make(0, 1), 0, 0},  {MediaTime::make(10, 24), 10, 10}, {MediaTime::make(21, 48), 10, 11},
        {MediaTime::make(1, 60), 0, 1}, {MediaTime::make(-1, 60), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time.description());
        EXPECT_EQ(c.time.countOf(step), c.down);
        EXPECT_EQ(c.time.countOf(step, MediaTime::Rounding::Up), c.up);
    }
}

}  // namespace media_time_test_cpp
