// A movie's sound compared with its picture, which never waits for it: a
// sound out of step on every fresh reading for a quarter second is to be
// started anew where the picture stands; a count that stands or a reading
// published late says nothing; a sound started anew settles first, and one
// that keeps falling out of step is started anew less and less often.
#include "platform/media/SoundInStep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace sound_in_step_test_cpp {

using namespace platform;

namespace {

constexpr int kRate = 1000;          // sound frames a second: a frame a millisecond
constexpr double kFrame = 1.0 / 60;  // the display's frames

// What the sound has played of `seconds`, as the output publishes it: every
// 10 ms (a sound thread's tick).
std::uint64_t heard(double seconds) {
    return static_cast<std::uint64_t>(std::max(0.0, std::floor(seconds * 100)) * kRate / 100);
}

}  // namespace

TEST(SoundInStepTest, ASoundOutOfStepOnEveryFreshReadingIsStartedAnew) {
    struct Row {
        const char* name;
        std::function<double(double now)> sound;    // seconds of the movie heard by then
        std::function<bool(double now)> published;  // the count is published then (else it stands)
        double restartBy;                           // when it is to be started anew (-1: never, within 6 s)
        double restartNotBefore = 0;
        std::function<double(double now)> rate = {};  // the picture's (1 when none)
    };
    const auto always = [](double) { return true; };
    const double quarter = SoundInStep::kOutOfStepFor;
    const Row rows[] = {
        {"50 ms behind, a device's latency", [](double t) { return t - 0.05; }, always, -1},
        {"40 ms ahead", [](double t) { return t + 0.04; }, always, -1},
        {"a thread held 2 s while its device played on: its count stands, then catches up",
         [](double t) { return t - 0.02; }, [](double t) { return t < 1 || t > 3; }, -1},
        {"one reading published late (half a second), then in step",
         [](double t) { return t > 2 && t < 2.02 ? t - 0.5 : t - 0.02; }, always, -1},
        {"a sound that stands for good (played all it had)", [](double t) { return std::min(t, 1.0); }, always, -1},
        {"a device that stood 1 s and went on from where it stood: a quarter second after it moves",
         [](double t) { return t < 1   ? t
                               : t < 2 ? 1
                                       : t - 1; }, always, 2 + quarter + 2 * kFrame + 0.02, 2 + quarter},
        {"a sound 0.3 s ahead", [](double t) { return t + 0.3; }, always, quarter + 3 * kFrame + 0.02, quarter},
        {"the picture paused from 1 s to 3 s, its sound on: compared again once the pace is back",
         [](double t) { return t; }, always, 3 + quarter + 3 * kFrame + 0.02, 3 + quarter,
         [](double t) { return t >= 1 && t < 3 ? 0.0 : 1.0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SoundInStep inStep(0);
        std::uint64_t count = 0;
        double picture = 0, restarted = -1;
        for (double now = 0; now < 6 && restarted < 0; now += kFrame) {
            const double rate = row.rate ? row.rate(now) : 1.0;
            if (row.published(now)) count = heard(row.sound(now));
            if (inStep.outOfStep(now, picture, rate, {0, count, kRate})) restarted = now;
            picture += rate * kFrame;
        }
        if (row.restartBy < 0) {
            EXPECT_LT(restarted, 0) << "started anew at " << restarted;
        } else {
            EXPECT_GE(restarted, row.restartNotBefore);
            EXPECT_LE(restarted, row.restartBy);
        }
    }
}

TEST(SoundInStepTest, ASoundStartedAnewSettlesAndOneThatKeepsFallingBehindIsStartedAnewLessOften) {
    SoundInStep inStep(0);
    // Every new stream plays from where it started at half the pace: it
    // always falls behind.
    std::vector<double> restarts;
    double streamStart = 0;
    std::int64_t first = 0;
    for (double now = 0; now < 40; now += kFrame) {
        const std::uint64_t played = heard((now - streamStart) / 2);
        if (inStep.outOfStep(now, now, 1, {first, played, kRate})) {
            restarts.push_back(now);
            inStep.soundStartedAnew(now);
            streamStart = now;
            first = static_cast<std::int64_t>(now * kRate);
        }
    }
    ASSERT_GE(restarts.size(), 5u);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < restarts.size(); ++i) gaps.push_back(restarts[i] - restarts[i - 1]);
    EXPECT_GE(gaps[0], SoundInStep::kFirstRestartAfter - 1e-9);
    for (std::size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], std::min(gaps[i - 1] * 2 - 0.2, SoundInStep::kMostRestartAfter)) << i;
        EXPECT_LE(gaps[i], SoundInStep::kMostRestartAfter + 1) << i;
    }

    // Long after the last start anew, out of step again: started anew at
    // once, and the next start waits a second, not eight.
    const double later = restarts.back() + 30;
    std::vector<double> again;
    for (double now = later; now < later + 4 && again.size() < 2; now += kFrame) {
        if (inStep.outOfStep(now, now, 1, {0, heard(now - later), kRate})) {  // from the movie's start: far behind
            again.push_back(now);
            inStep.soundStartedAnew(now);
        }
    }
    ASSERT_EQ(again.size(), 2u);
    EXPECT_LT(again[0], later + SoundInStep::kOutOfStepFor + 3 * kFrame);
    EXPECT_LT(again[1] - again[0], SoundInStep::kFirstRestartAfter + 3 * kFrame);
}

// How far the sound may stray is time as it passes, at every pace: at half
// the rate a tenth of a second of the movie apart is a fifth of a second
// heard apart, and out of step; at twice the rate a fifth of a second of
// the movie is a tenth heard, and in step.
TEST(SoundInStepTest, HowFarTheSoundMayStrayIsTimeAsItPassesAtEveryRate) {
    struct Row {
        double rate;
        double behind;  // seconds of the movie the sound stands behind its picture
        bool outOfStep;
    };
    const Row rows[] = {
        {1, 0.1, false}, {1, 0.2, true}, {0.5, 0.05, false}, {0.5, 0.1, true},
        {2, 0.2, false}, {2, 0.4, true}, {0.25, 0.05, true}, {4, 0.5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.behind << " s behind at a rate of " << row.rate);
        SoundInStep inStep(0);
        bool restarted = false;
        double picture = 0;
        for (double now = 0; now < 2 && !restarted; now += kFrame) {
            const std::uint64_t played = static_cast<std::uint64_t>(std::max(0.0, picture - row.behind) * kRate);
            restarted = inStep.outOfStep(now, picture, row.rate, {0, played, kRate});
            picture += row.rate * kFrame;
        }
        EXPECT_EQ(restarted, row.outOfStep);
    }
}

// The sound's position is its first frame plus those played, saturated
// where the sum passes 64 bits; a sound with no rate, or a picture at no
// number, is never compared.
TEST(SoundInStepTest, TheSoundsPositionSaturatesAndWhatCannotBeComparedIsNot) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        SoundInStep::Sound sound;
        double seconds;
    };
    const Row rows[] = {
        {{44100, 44100, 44100}, 2},
        {{most - 5, 100, 1000}, static_cast<double>(most) / 1000},
        {{0, all, 1000}, static_cast<double>(most) / 1000},
        {{most, all, 1}, static_cast<double>(most)},
        {{least, 5, 1000}, static_cast<double>(least + 5) / 1000},
        {{5, 5, 0}, 0},
    };
    for (const Row& r : rows)
        EXPECT_DOUBLE_EQ(SoundInStep::soundSeconds(r.sound), r.seconds)
            << r.sound.first << " + " << r.sound.played << " at " << r.sound.rate;

    SoundInStep inStep(0);
    std::uint64_t played = 0;
    for (double now = 0; now < 2; now += kFrame) {
        played += 1000;
        EXPECT_FALSE(inStep.outOfStep(now, now, 1, {most, played, 0}));
        EXPECT_FALSE(inStep.outOfStep(now, std::nan(""), 1, {0, played, kRate}));
        EXPECT_FALSE(inStep.outOfStep(now, std::numeric_limits<double>::infinity(), 1, {0, played, kRate}));
    }
}

}  // namespace sound_in_step_test_cpp
