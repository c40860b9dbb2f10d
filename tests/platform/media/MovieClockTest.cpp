// A movie's clock read once a display frame from what its sound has played:
// it follows the sound while it moves, never runs ahead of real time, goes
// on at real time's pace once the sound stands still, and follows the sound
// again, without going back, when it moves again.
#include "platform/media/MovieClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace movie_clock_test_cpp {

using namespace platform;

namespace {

constexpr int kRate = 1000;          // sound frames a second: a frame a millisecond
constexpr double kFrame = 1.0 / 60;  // the display's frames

// What the sound has played by `now`, as the output publishes it: every
// 10 ms (a sound thread's tick).
std::uint64_t heard(double seconds) {
    return static_cast<std::uint64_t>(std::max(0.0, std::floor(seconds * 100)) * kRate / 100);
}

struct Check {
    double now;
    double clock;  // seconds of the movie
    double within;
};

struct Case {
    const char* name;
    double start;                                  // of the movie, and the first sound frame queued
    double end;                                    // of the reading, on the real clock
    std::function<double(double now)> sound;       // seconds of it played by then
    std::vector<std::pair<double, double>> rates;  // set from a time on
    std::vector<Check> checks;
    std::int64_t first = -1;  // the sound's first frame, when not the start's
};

}  // namespace

TEST(MovieClockTest, FollowsTheSoundWithinRealTimeAndRealTimeWhenTheSoundStands) {
    constexpr double grace = MovieClock::kStallGrace;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"the sound moves, 50 ms behind real time",
         0,
         3,
         [](double t) { return t - 0.05; },
         {},
         {{1, 0.95, 0.011}, {3, 2.95, 0.011}}},
        {"from 10 s in", 10, 2, [](double t) { return t - 0.05; }, {}, {{2, 11.95, 0.011}}},
        {"the sound stands from 1 s on (a device lost): real time on from there, once the grace is past",
         0,
         4,
         [](double t) { return std::min(t, 1.0); },
         {},
         {{1 + grace - 0.02, 1, 0.011}, {4, 4 - grace, kFrame + 0.011}}},
        {"a stopped source counts all it was given as played: 0.4 s ahead, in steps of 0.1 s",
         0,
         3,
         [](double t) { return std::floor(t * 10) / 10 + 0.4; },
         {},
         {{1, 1, 1e-6}, {3, 3, 1e-6}}},
        {"the sound plays ten times as fast: the picture at real time",
         0,
         6,
         [](double t) { return 10 * t; },
         {},
         {{6, 6, 1e-6}}},
        {"paused from 1 s to 3 s, resumed: on from where it stood",
         0,
         4,
         [](double t) { return t < 1   ? t
                               : t < 3 ? 1.0
                                       : 1 + (t - 3) - 0.02; },
         {{1, 0}, {3, 1}},
         {{2.9, 1, 0.011}, {4, 1.98, 0.011}}},
        {"the sound stands from 1 s to 3 s and comes back where it stood: followed from where the picture is",
         0,
         5,
         [](double t) { return t < 1   ? t
                               : t < 3 ? 1.0
                                       : 1 + (t - 3); },
         {},
         {{3, 3 - grace, kFrame + 0.011}, {5, 5 - grace, kFrame + 0.011}}},
        {"the sound stands from 1 s to 1.6 s and comes back where it stood, 0.3 s behind: the picture waits for it",
         0,
         3,
         [](double t) { return t < 1     ? t
                               : t < 1.6 ? 1.0
                                         : 1 + (t - 1.6); },
         {},
         {{1.8, 1.3, kFrame + 0.011}, {3, 2.4, kFrame + 0.011}}},
        {"the sound stands from 1 s to 2 s and comes back ahead: at most real time",
         0,
         4,
         [](double t) { return t < 1   ? t
                               : t < 2 ? 1.0
                                       : 3 + (t - 2); },
         {},
         {{2 - 0.01, 2 - grace, kFrame + 0.011}, {2.5, 2.5, 1e-6}, {4, 4, 1e-6}}},
        {"twice as fast a rate: twice the real time at most",
         0,
         2,
         [](double t) { return 3 * t; },
         {{0, 2}},
         {{2, 4, 1e-6}}},
        {"a sound whose first frame is near the most 64 bits hold: saturated, at real time",
         0,
         2,
         [](double t) { return t; },
         {},
         {{2, 2, 1e-6}},
         most - 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t first = c.first >= 0 ? c.first : std::llround(c.start * kRate);
        const auto sound = [&](double now) { return MovieClock::Sound{first, heard(c.sound(now)), kRate}; };
        MovieClock clock(MediaTime::makeWithSeconds(c.start, 600), 1.0, 0);
        std::size_t nextRate = 0;
        double rate = 1, playing = 0;  // movie seconds real time allows
        double last = c.start;
        std::vector<std::pair<double, double>> read;
        for (int i = 0; i * kFrame <= c.end + 1e-9; ++i) {
            const double now = i * kFrame;
            while (nextRate < c.rates.size() && c.rates[nextRate].first <= now + 1e-9) {
                clock.setRate(c.rates[nextRate].second, now, sound(now));
                rate = c.rates[nextRate].second;
                ++nextRate;
            }
            // The player says its rate again every frame.
            clock.setRate(rate, now, sound(now));
            const MediaTime t = clock.at(now, sound(now));
            ASSERT_TRUE(t.isNumeric()) << t.description();
            EXPECT_GE(t.seconds(), last) << "went back at " << now;
            EXPECT_LE(t.seconds(), c.start + playing + 1e-6) << "ahead of real time at " << now;
            last = t.seconds();
            read.push_back({now, t.seconds()});
            playing += rate * kFrame;
        }
        for (const Check& check : c.checks) {
            const auto near = std::min_element(read.begin(), read.end(), [&](const auto& a, const auto& b) {
                return std::fabs(a.first - check.now) < std::fabs(b.first - check.now);
            });
            EXPECT_NEAR(near->second, check.clock, check.within) << "at " << near->first << " s";
        }
    }
}

// A sound that comes back far behind the picture says so (lead()); once
// its owner starts it anew where the picture stands, the clock follows the
// new sound, waiting for it when its device is slow to start it (up to
// kWaitForNewSound), and says it is behind again when it is slower still.
TEST(MovieClockTest, ASoundFarBehindSaysSoAndASoundStartedAnewIsFollowedFromItsStart) {
    struct Row {
        double startTakes;  // how long the new sound stands before it moves
        bool followed;
    };
    for (const Row& row : {Row{0.1, true}, Row{0.8, true}, Row{2.2, true}, Row{2.8, false}}) {
        SCOPED_TRACE(row.startTakes);
        MovieClock clock(MediaTime::zero(), 1, 0);
        double last = 0;
        const auto read = [&](double now, const MovieClock::Sound& sound) {
            const double t = clock.at(now, sound).seconds();
            EXPECT_GE(t, last) << "went back at " << now;
            EXPECT_LE(t, now + 1e-6) << "ahead of real time at " << now;
            last = t;
            return t;
        };
        // Heard from 0 to 1 s, then it stands until 3 s and moves again.
        int i = 0;
        for (; i * kFrame < 3.1; ++i) {
            const double now = i * kFrame;
            const double heardAt = now < 1 ? now : now < 3 ? 1.0 : 1 + (now - 3);
            read(now, {0, heard(heardAt), kRate});
            if (now < 3) {
                EXPECT_EQ(clock.lead(), 0) << now;
            }
        }
        EXPECT_NEAR(clock.lead(), 3 - MovieClock::kStallGrace - 1, kFrame + 0.011);
        // Started anew where the picture stands, on a new stream.
        const double anew = i * kFrame;
        clock.soundStartedAnew(anew);
        EXPECT_EQ(clock.lead(), 0);
        const auto first = static_cast<std::int64_t>(std::llround(last * kRate));
        const double from = last;
        for (; i * kFrame < anew + row.startTakes + 1.5; ++i) {
            const double now = i * kFrame;
            const double moving = std::max(0.0, now - anew - row.startTakes);
            const double t = read(now, {first, heard(moving), kRate});
            // Once the sound came to where the picture waited for it.
            if (row.followed && moving > std::max(0.0, row.startTakes - MovieClock::kStallGrace) + 0.02) {
                EXPECT_NEAR(t, from + moving, 0.011) << now;
            }
        }
        if (row.followed)
            EXPECT_EQ(clock.lead(), 0);
        else
            EXPECT_NEAR(clock.lead(), row.startTakes - MovieClock::kStallGrace, kFrame + 0.011);
    }
}

// The sound's position is its first frame plus those played, saturated
// where the sum passes 64 bits; a clock read with an earlier time stands.
TEST(MovieClockTest, TheSoundsPositionSaturatesAndAClockReadBackStands) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        MovieClock::Sound sound;
        double seconds;
    };
    const Row rows[] = {
        {{44100, 44100, 44100}, 2},
        {{most - 5, 100, 1000}, static_cast<double>(most) / 1000},
        {{0, all, 1000}, static_cast<double>(most) / 1000},
        {{most, all, 1}, static_cast<double>(most)},
        {{5, 5, 0}, 0},
    };
    for (const Row& r : rows)
        EXPECT_DOUBLE_EQ(MovieClock::soundSeconds(r.sound), r.seconds)
            << r.sound.first << " + " << r.sound.played << " at " << r.sound.rate;

    MovieClock clock(MediaTime::zero(), 1, 100);
    EXPECT_NEAR(clock.at(101, {0, 1000, 1000}).seconds(), 1, 1e-9);
    EXPECT_NEAR(clock.at(50, {0, 1000, 1000}).seconds(), 1, 1e-9) << "the real clock read back";
    EXPECT_NEAR(clock.at(101.5, {0, 1500, 1000}).seconds(), 1.5, 1e-9);
}

}  // namespace movie_clock_test_cpp
