// The sound first: a decoding child whose picture answers take long keeps
// the output's sound queued ahead all the same, asking for sound alone when
// a picture answer would let it run dry, more of it at a time. Played out
// on a simulated clock: answers one after another, each taking what its
// picture and sound cost, the output playing at the movie's rate meanwhile.
#include "platform/media/SoundFirst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/media/OutsideMovieStep.h"

namespace sound_first_test_cpp {

using namespace platform;

namespace {

constexpr int kOutputRate = 44100;

struct Played {
    double dry = 0;      // seconds the output had nothing to play, once started
    int pictures = 0;    // picture answers
    int soundAlone = 0;  // answers of sound alone
    double mostAhead = 0;
    double longestAlone = 0;  // seconds an answer of sound alone took, at most
};

// `seconds` of a movie playing at `rate`; picture answers cost what
// `pictureCost` says for the n-th of them, every answer `soundCost` more,
// and `soundCostASecond` for each second of sound it brings. Of the sound
// each answer brings, the share `kept` is queued (the rest came too late to
// be heard, and is left out).
template <class PictureCost>
Played play(double seconds, double rate, PictureCost pictureCost, double soundCost, double kept = 1,
            double soundCostASecond = 0) {
    SoundFirst first;
    Played p;
    double now = 0, ahead = 0;
    bool started = false;
    while (now < seconds) {
        const bool picture = !first.urgent(ahead, rate);
        const std::uint32_t frames =
            picture ? first.frames(ahead, rate, kOutputRate) : first.aloneFrames(ahead, rate, kOutputRate);
        EXPECT_LE(frames, OutsideMovieStep::kMaxSoundAnswer);
        const double took =
            soundCost + soundCostASecond * frames / kOutputRate + (picture ? pictureCost(p.pictures) : 0);
        if (!picture) p.longestAlone = std::max(p.longestAlone, took);
        if (started) {
            const double played = took * rate;
            p.dry += std::max(0.0, played - ahead) / rate;
            ahead = std::max(0.0, ahead - played);
        }
        now += took;
        ahead += kept * static_cast<double>(frames) / kOutputRate;
        p.mostAhead = std::max(p.mostAhead, ahead);
        started = started || ahead >= SoundFirst::kPrime;
        if (picture) {
            first.pictureTook(took);
            ++p.pictures;
        } else {
            first.soundAloneTook();
            ++p.soundAlone;
        }
    }
    return p;
}

}  // namespace

TEST(SoundFirstTest, TheSoundStaysAheadWhateverThePicturesCost) {
    struct Case {
        const char* name;
        double rate;
        std::vector<double> pictureCosts;  // in turn, the last for the rest
        double soundCost;
        double dryAtMost;  // seconds, in all: the first slow answer is not known before it comes
    };
    const Case cases[] = {
        {"cheap pictures", 1, {0.01}, 0.002, 0},
        {"pictures of a third of a second", 1, {0.33}, 0.01, 0},
        {"HEVC 4096 x 3072 on a busy machine: a second a picture", 1, {1.0}, 0.02, 1.0},
        {"every answer slow alike, 0.2 s", 1, {0.2}, 0.2, 0.2},
        {"pictures cheap, then a second each", 1, {0.02, 0.02, 0.02, 0.02, 1.0}, 0.01, 1.0},
        {"costs that swing by half", 1, {0.4, 0.6, 0.4, 0.6}, 0.01, 0.6},
        {"twice the rate, pictures of a third of a second", 2, {0.33}, 0.01, 0.33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = play(
            30, c.rate,
            [&](int n) {
                return n < static_cast<int>(c.pictureCosts.size()) ? c.pictureCosts[static_cast<std::size_t>(n)]
                                                                   : c.pictureCosts.back();
            },
            c.soundCost);
        EXPECT_LE(p.dry, c.dryAtMost + 1e-9) << "seconds without sound";
        EXPECT_GT(p.pictures, 0) << "pictures still come";
        EXPECT_LE(p.mostAhead, SoundFirst::kAheadMost * std::max(c.rate, 1.0) + 1e-9);
        // Pictures are asked for whenever the sound can wait: the answers of
        // sound alone are no more than those of pictures, and a few.
        EXPECT_LE(p.soundAlone, p.pictures + 2) << p.pictures << " pictures";
    }
}

// A sound that comes short of what was asked (its late part left out, on
// a busy machine) keeps wanting more; it is asked for alone at most once
// in a row, and the answer after it brings a picture: pictures go on at
// the pace of their answers, whatever becomes of the sound.
TEST(SoundFirstTest, ASoundThatComesShortNeverHoldsThePicturesBack) {
    for (const double kept : {0.0, 0.1, 0.5}) {
        SCOPED_TRACE(kept);
        const Played p = play(
            30, 1, [](int) { return 0.3; }, 0.05, kept);
        EXPECT_GE(p.pictures, p.soundAlone) << "pictures and sound in turn";
        EXPECT_GE(p.pictures, static_cast<int>(30 / (0.3 + 0.05) / 2)) << "pictures at least every other answer";
    }
}

// A child held to a tenth of a core, whose sound costs as much as it brings
// (0.3 s for a second of it): an answer of sound alone, as a stream starts
// empty (a start anew), brings what lasts through the picture answer after
// it and no more, so that it costs a fraction of what the sound kept ahead
// would, and no second passes between pictures for it; the sound never runs
// dry for it either.
TEST(SoundFirstTest, AnAnswerOfSoundAloneBringsWhatLastsThroughThePictureAfterIt) {
    struct Case {
        const char* name;
        double pictureCost;
        double aloneAtMost;  // seconds
    };
    const Case cases[] = {
        {"pictures of a tenth of a second", 0.1, 0.15},
        {"pictures of a third of a second", 0.33, 0.3},
        {"pictures of a second", 1.0, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = play(
            30, 1, [&](int) { return c.pictureCost; }, 0.01, 1, 0.3);
        EXPECT_GT(p.soundAlone, 0);
        EXPECT_LE(p.longestAlone, c.aloneAtMost) << "an answer of sound alone";
        EXPECT_LE(p.dry, c.pictureCost + 0.35) << "seconds without sound, the first slow answer's";
    }
}

// What is kept ahead follows the pictures' cost within its bounds, and an
// answer asks for a chunk at least and the answer's bound at most.
TEST(SoundFirstTest, WhatIsKeptAheadFollowsThePicturesCostWithinItsBounds) {
    SoundFirst first;
    EXPECT_DOUBLE_EQ(first.target(1), SoundFirst::kAhead);
    EXPECT_TRUE(first.urgent(0, 1));
    EXPECT_FALSE(first.urgent(SoundFirst::kPrime, 1));
    EXPECT_EQ(first.frames(SoundFirst::kAhead - 0.001, 1, kOutputRate), OutsideMovieStep::kMaxSoundChunk);
    EXPECT_EQ(first.frames(SoundFirst::kAhead, 1, kOutputRate), 0u);
    first.pictureTook(0.5);
    EXPECT_DOUBLE_EQ(first.target(1), 1.6);
    EXPECT_DOUBLE_EQ(first.target(2), 3.2);
    EXPECT_TRUE(first.urgent(0.8, 1));
    EXPECT_FALSE(first.urgent(0.95, 1));
    first.pictureTook(10);
    EXPECT_DOUBLE_EQ(first.target(1), SoundFirst::kAheadMost);
    EXPECT_EQ(first.frames(0, 1, kOutputRate), OutsideMovieStep::kMaxSoundAnswer);
    // Forgotten by a fifth an answer.
    first.pictureTook(0);
    EXPECT_DOUBLE_EQ(first.pictureCost(), 8);
}

}  // namespace sound_first_test_cpp
