/*
 * Feeds ShakeDetector lists of positions with their times and checks at which position, if any, it
 * reports a shake, then goes on feeding one detector after a shake.
 */
#include "app/shell/ShakeDetector.h"

#include <gtest/gtest.h>

#include <vector>

namespace shake_detector_test_cpp {

namespace {

struct Move {
    int x, y;
    double t;
};

// The index of the first position that completes a shake, or -1.
int firstShake(const std::vector<Move>& moves) {
    // A new detector for each list, so no case inherits another's positions.
    ShakeDetector d;
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (d.addPosition(moves[i].x, moves[i].y, moves[i].t)) return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(ShakeDetector, TellsAQuickToAndFroFromOrdinaryMoves) {
    struct Case {
        const char* name;
        std::vector<Move> moves;
        int shakeAt;
    };
    // In the first row x runs 100, 140, 100, 140: it turns back at index 2 and again at 3, where
    // the shake is due. The last row's moves are as long, but up to a second apart.
    const Case cases[] = {
        {"right, left, right quickly", {{100, 100, 0}, {140, 100, 0.05}, {100, 100, 0.1}, {140, 100, 0.15}}, 3},
        {"up and down quickly", {{0, 0, 0}, {0, -30, 0.1}, {0, 10, 0.2}, {0, -30, 0.3}}, 3},
        {"one move across the screen", {{0, 0, 0}, {50, 0, 0.1}, {100, 0, 0.2}, {300, 10, 0.3}}, -1},
        {"jitter of a few pixels", {{0, 0, 0}, {5, 0, 0.05}, {0, 0, 0.1}, {5, 0, 0.15}, {0, 0, 0.2}}, -1},
        {"to and fro too slowly", {{0, 0, 0}, {40, 0, 0.5}, {0, 0, 1.5}, {40, 0, 2.5}}, -1},
    };
    for (const Case& k : cases) EXPECT_EQ(firstShake(k.moves), k.shakeAt) << k.name;
}

TEST(ShakeDetector, CountsAfreshAfterAShake) {
    ShakeDetector d;
    EXPECT_FALSE(d.addPosition(0, 0, 0));
    EXPECT_FALSE(d.addPosition(40, 0, 0.05));
    EXPECT_FALSE(d.addPosition(0, 0, 0.1));
    EXPECT_TRUE(d.addPosition(40, 0, 0.15));
    // The next position alone makes no second shake.
    EXPECT_FALSE(d.addPosition(0, 0, 0.2));
    EXPECT_FALSE(d.addPosition(40, 0, 0.25));
    // Three positions complete this shake, where the first took four.
    EXPECT_TRUE(d.addPosition(0, 0, 0.3));
}

}  // namespace shake_detector_test_cpp
