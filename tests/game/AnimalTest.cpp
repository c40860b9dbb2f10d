/*
 * Checks the table of animals that the game builds: its order, its contents on each device class
 * and its agreement with the content bundle. The table tests call buildAnimalTable with a seeded
 * engine, so each run repeats the same shuffles. The order also depends on the launch count in the
 * user defaults, and the contents on the current device profile, so a test sets these before it
 * builds. Since the order varies, contents are looked up by name and not by position in the table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "assets/animals/AnimalCatalog.h"
#include "game/Animal.h"
#include "platform/foundation/PropertyList.h"
#include "support/game/GameTestSupport.h"

namespace animal_test_cpp {

namespace {

using knot_test::GameTest;

std::vector<std::string> names(const AnimalList& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a->name());
    return out;
}

// The list keeps ownership, so the pointer is good only while the table lives. A name that is not
// in the table gives nullptr.
const Animal* named(const AnimalList& list, const std::string& name) {
    for (const auto& a : list)
        if (a->name() == name) return a.get();
    return nullptr;
}

class AnimalTableTest : public GameTest {};

TEST_F(AnimalTableTest, SheepFirstOnTheFirstFiveLaunchesThenAPlainShuffle) {
    // One engine serves all forty launches. Seeding it anew inside the loop would repeat one
    // shuffle, and the check for varied first animals at the end would fail.
    AnimalShuffleEngine random(7);
    std::map<std::string, int> firstAfterFive;
    for (int launch = 1; launch <= 40; ++launch) {
        AnimalList table;
        buildAnimalTable(table, random);
        auto order = names(table);
        std::vector<std::string> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        // A set drops doubles, so an animal that took another's place would leave fewer than 11
        // names.
        EXPECT_EQ(std::set<std::string>(sorted.begin(), sorted.end()).size(), 11u) << "launch " << launch;
        // Building the table also raises the stored count, which stops at 5: it reads 3 after the
        // third launch and still 5 after the fortieth.
        const auto counter = platform::UserDefaults::standardUserDefaults()->integerForKey(kLaunchCountKey);
        if (launch <= 5) {
            EXPECT_EQ(order.front(), "sheep") << "launch " << launch;
            EXPECT_EQ(counter, launch);
        } else {
            EXPECT_EQ(counter, 5);
            ++firstAfterFive[order.front()];
        }
        // The count has to outlive this step, because the next round expects it to be one higher.
        relaunch();
    }
    // 35 launches are counted here, and they must bring at least four different animals to the
    // front.
    EXPECT_GT(firstAfterFive.size(), 3u) << "after the fifth launch the first animal varies";
}

// Over many seeded runs every animal leads about as often as every other
// (chi-square with 10 degrees of freedom, far below the 0.1 % bound of 29.6).
// Moving the head to a random index once per element fails this by far: the
// last animals of the fixed order almost never come first.
TEST_F(AnimalTableTest, ShuffleFirstPositionsAreFlat) {
    // With the count already at 5, building the table falls under the plain shuffle and no longer
    // puts sheep first.
    platform::UserDefaults::standardUserDefaults()->setInteger(5, kLaunchCountKey);
    AnimalList fixed;
    {
        AnimalShuffleEngine unused(1);
        buildAnimalTable(fixed, unused);
    }
    constexpr int kRuns = 22000;
    std::map<std::string, int> first;
    std::map<std::string, int> last;
    for (int seed = 0; seed < kRuns; ++seed) {
        AnimalShuffleEngine random(static_cast<std::uint64_t>(seed));
        // Each run shuffles its own copy of the same list, so the runs differ by their seed alone
        // and any leaning comes from the shuffle.
        AnimalList list = fixed;
        // With 5 passed here sheep must get no favour. If it still led every run, the map of first
        // places would hold one name instead of 11.
        shuffleAnimalsWithFirst(list, "sheep", 5, random);
        ++first[list.front()->name()];
        ++last[list.back()->name()];
    }
    // The last place is counted too, since a shuffle can be fair at the head and still leave the
    // tail uneven.
    for (const auto* counts : {&first, &last}) {
        // An animal that never took the place has no entry and would be missing from the sum
        // below, so the count of names is checked first.
        ASSERT_EQ(counts->size(), 11u);
        const double expected = kRuns / 11.0;
        double chi2 = 0;
        // Each animal is expected 22000 / 11 = 2000 times. One that came up 2100 times adds 100 *
        // 100 / 2000 = 5 to the sum.
        for (const auto& [name, n] : *counts) chi2 += (n - expected) * (n - expected) / expected;
        EXPECT_LT(chi2, 29.6);
    }
}

TEST_F(AnimalTableTest, MovesAndRectanglesFollowTheDevice) {
    struct Case {
        const char* profile;
        std::size_t trexMoves;
        std::vector<std::string> lionMoves;
        platform::Rect crabRect;
        std::size_t trexBlur;
    };
    const Case cases[] = {
        {"ipad", 4, {"lick", "pounce", "roar"}, {{206, 43}, {500, 760}}, 20},
        {"iphone", 3, {"pounce", "lick", "roar"}, {{89.5, 65.999985}, {280, 350}}, 16},
        {"ipod", 3, {"pounce", "lick", "roar"}, {{89.5, 65.999985}, {280, 350}}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // The profile has to be in place before the table is built, as the moves and rectangles
        // are chosen for the current device.
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        AnimalList table;
        AnimalShuffleEngine random(3);
        buildAnimalTable(table, random);
        ASSERT_EQ(table.size(), 11u);
        EXPECT_EQ(named(table, "trex")->moves().size(), c.trexMoves);
        EXPECT_EQ(named(table, "trex")->mBlurRects().size(), c.trexBlur);
        std::vector<std::string> lion;
        for (const auto& m : named(table, "lion")->moves()) lion.push_back(m->name());
        EXPECT_EQ(lion, c.lionMoves);
        EXPECT_EQ(named(table, "crab")->animalRect(), c.crabRect);
        EXPECT_TRUE(named(table, "sheep")->mBlurRects().empty());
        for (const auto& m : named(table, "sheep")->moves()) EXPECT_EQ(m->mVibTime(), 0.0f);
        for (const auto& a : table) EXPECT_TRUE(a->mHighRes());
        // Frame counts stay with the position: the phone lion's first move
        // (pounce) has 32 frames; its roar vibrates at 25/24 s for 2 s.
        const auto& roar = named(table, "lion")->moves()[2];
        EXPECT_FLOAT_EQ(roar->mVibTime(), 25.0f / 24.0f);
        EXPECT_EQ(roar->mVibrationDuration(), 2);
        // The iPad's first move is lick, yet the same 32 frames are expected of it.
        EXPECT_EQ(named(table, "lion")->moves()[0]->frameCount(), 32);
    }
}

// The target index is taken after the element has been removed. Moving 0 to 2 first leaves 1, 2, 3
// and then inserts at 2, giving 1, 2, 0, 3. A target at or past the shortened length appends, as 9
// does for the element 1.
TEST(MoveObjectTest, MovesOrAppends) {
    struct Case {
        std::size_t from, to;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0, 0, {0, 1, 2, 3}}, {0, 2, {1, 2, 0, 3}},
        {3, 0, {3, 0, 1, 2}}, {0, 3, {1, 2, 3, 0}},  // the count after removal is 3: appended
        {1, 9, {0, 2, 3, 1}},
    };
    for (const Case& c : cases) {
        std::vector<int> v{0, 1, 2, 3};
        moveObjectFromIndex(v, c.from, c.to);
        EXPECT_EQ(v, c.expected) << c.from << " -> " << c.to;
    }
}

// The game's table and the bundle's description of the animals are written
// apart; they must agree, and every move must have its chunk in the bundle's
// timing list of the device class.
TEST_F(AnimalTableTest, EveryAnimalOfTheTableIsInTheBundle) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    // One profile stands for each of the two device classes in the bundle.
    for (const char* profile : {"ipad", "iphone-4inch"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
        const bool pad = std::string(profile) == "ipad";
        const auto device = pad ? knot_assets::DeviceClass::Pad : knot_assets::DeviceClass::Phone;
        const auto timingsPath =
            platform::Bundle::mainBundle()->pathForResource(pad ? "MovieTimings~ipad" : "MovieTimings~iphone", "plist");
        ASSERT_TRUE(timingsPath);
        const auto timings = platform::propertyListFromFile(*timingsPath);
        ASSERT_TRUE(timings && timings->isDictionary());
        AnimalList table;
        AnimalShuffleEngine random(11);
        buildAnimalTable(table, random);
        for (const auto& animal : table) {
            SCOPED_TRACE(animal->name());
            const knot_assets::Animal* described = knot_assets::animalNamed(animal->name());
            ASSERT_NE(described, nullptr);
            const auto& moves = described->moves(device);
            // Both lists are walked with one index below, so unequal lengths must end the test
            // here.
            ASSERT_EQ(animal->moves().size(), moves.size());
            for (std::size_t i = 0; i < moves.size(); ++i) {
                const SubAnimation& move = *animal->moves()[i];
                // Moves are compared position by position, so a different order fails as well as a
                // different name.
                EXPECT_EQ(move.name(), moves[i].name);
                EXPECT_EQ(move.frameCount(), moves[i].frameCount);
                EXPECT_EQ(move.vibrateFrame(), moves[i].vibrateFrame);
                EXPECT_EQ(move.mVibrationDuration(), moves[i].vibrationDuration);
                EXPECT_EQ(move.touchPoint(), (platform::Point{moves[i].touchX, moves[i].touchY}));
                // The timing list is keyed by the animal and then by the move, with an array for
                // each move.
                EXPECT_TRUE((*timings)[animal->name()][move.name()].isArray()) << move.name();
            }
            const auto& r = pad ? described->padRect : described->phoneRect;
            EXPECT_EQ(animal->animalRect(), (platform::Rect{{r.x, r.y}, {r.width, r.height}}));
            EXPECT_EQ(animal->mBlurRects(), pad ? described->padBlurRects : described->phoneBlurRects);
        }
    }
}

}  // namespace

}  // namespace animal_test_cpp
