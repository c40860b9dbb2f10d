/*
 * Builds the game's list of animals from a fixed table and puts it in play order. buildAnimalTable
 * picks the pad or phone values of each entry, makes the animals with their moves and appends them
 * to the caller's list, then has it shuffled. For the first few launches, counted in the user
 * defaults, one named animal is moved to the front after the shuffle. The forms without an engine
 * argument share one randomly seeded engine; passing an engine with a known seed makes the order
 * repeatable.
 */
#include "game/Animal.h"

#include <algorithm>

#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Device.h"

namespace {

// Filled by position in the table, so the order of the fields matters. vibrateFrame is not bounded
// by frameCount: "stomp" has 17 frames and vibrates at 18.
struct MoveSpec {
    const char* name;
    int frameCount;
    int vibrateFrame;
    int vibrationDuration;
    float x, y;
};

// Moves and blur rectangles fall back to the pad list when the phone list is empty. The two animal
// rectangles have no such fallback, so both must be given.
struct AnimalSpec {
    const char* name;
    std::vector<MoveSpec> padMoves;
    std::vector<MoveSpec> phoneMoves;  // empty: the pad list serves both
    platform::Rect padRect;
    platform::Rect phoneRect;
    std::vector<float> padBlurRects;
    std::vector<float> phoneBlurRects;  // empty: the pad list serves both
};

// Gives head once, then group the given number of times: the trex pad list is 4 + 4 × 4 = 20
// numbers, its phone list 4 + 3 × 4 = 16.
std::vector<float> repeated(std::initializer_list<float> head, std::initializer_list<float> group, int times) {
    std::vector<float> out(head);
    for (int i = 0; i < times; ++i) out.insert(out.end(), group);
    return out;
}

// Allocated and not freed, so no destructor runs at exit while something may still read it.
// animalSpecs() copies these lists on its first call, which therefore must not come from another
// file's static initialisation.
const auto& kStandardBlur =
    *new std::vector<float>{135, 167, 167, 175, 295, 167, 167, 295, 325, 167, 167, 325, 325, 167, 167, 325};
// Differs from the standard list in one number, the fifteenth: 97 in place of 167.
const auto& kCrabBlur =
    *new std::vector<float>{135, 167, 167, 175, 295, 167, 167, 295, 325, 167, 167, 325, 325, 167, 97, 325};

platform::Rect rect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

// The table in its fixed order. Frame counts and touch points belong to the
// position in each device's list, not to the move's name.
const std::vector<AnimalSpec>& animalSpecs() {
    // The lion shows why the lists cannot be matched by name: "pounce" has 57 frames in second
    // place on the pad and 32 in first place on the phone, while its vibrate frame is 35 on both.
    static const auto& specs = *new std::vector<AnimalSpec>{
        {"trex",
         {{"roar", 25, 12, 1, 271, 743},
          {"chomp", 17, 0, 0, 384, 202},
          {"stomp", 17, 18, 0, 633, 302},
          {"color", 0, 0, 0, 0, 0}},
         {{"roar", 25, 12, 1, 108, 357}, {"chomp", 17, 0, 0, 156, 45}, {"stomp", 17, 18, 0, 272, 158}},
         rect(174, 136, 600, 800),
         rect(34, 94.5, 300, 400),
         repeated({135, 167, 167, 175}, {135, 287, 287, 175}, 4),
         repeated({135, 167, 167, 175}, {135, 287, 287, 175}, 3)},
        {"lion",
         {{"lick", 32, 0, 0, 575, 814}, {"pounce", 57, 35, 0, 625, 525}, {"roar", 46, 25, 2, 230, 600}},
         {{"pounce", 32, 35, 0, 275, 235}, {"lick", 57, 0, 0, 231, 363}, {"roar", 46, 25, 2, 113, 272}},
         rect(67, 134, 650, 460),
         rect(11.5, 84, 300, 280),
         repeated({}, {256, 256, 384, 384}, 4),
         {}},
        {"crab",
         {{"dance", 26, 0, 0, 500, 330}, {"side", 15, 0, 0, 320, 530}},
         {{"side", 26, 0, 0, 200, 179}, {"dance", 15, 0, 0, 245, 300}},
         rect(206, 43, 500, 760),
         rect(89.5, 65.999985, 280, 350),
         kCrabBlur,
         {}},
        {"snake",
         {{"tongue", 18, 16, 0, 540, 800}, {"rattle", 20, 0, 0, 390, 510}},
         {{"tongue", 18, 16, 0, 232, 380}, {"rattle", 20, 0, 0, 70, 112}},
         rect(54, 173, 650, 720),
         rect(0.5, 126.5, 350, 330),
         kStandardBlur,
         {}},
        {"fish",
         {{"tail", 11, 0, 0, 410, 150}, {"kiss", 9, 0, 0, 400, 740}, {"burp", 22, 8, 0, 365, 475}},
         {{"tail", 11, 0, 0, 162, 61}, {"kiss", 9, 0, 0, 185, 343}, {"burp", 22, 8, 0, 158, 222}},
         rect(151, 223, 500, 710),
         rect(0.5, 161.5, 340, 320),
         kStandardBlur,
         {}},
        {"puppy",
         {{"scratch", 30, 0, 0, 380, 570}, {"sneeze", 26, 30, 0, 155, 450}, {"tail", 16, 0, 0, 150, 820}},
         {{"scratch", 30, 0, 0, 168, 270}, {"sneeze", 26, 30, 0, 128, 88}, {"tail", 16, 0, 0, 69, 383}},
         rect(84, 149, 680, 750),
         rect(0.5, 116.5, 400, 345),
         kStandardBlur,
         {}},
        {"unicorn",
         {{"horn", 32, 20, 1, 231, 627}, {"flip", 20, 0, 0, 410, 192}},
         {{"horn", 32, 20, 1, 50, 280}, {"flip", 20, 0, 0, 153, 157}},
         rect(150, 354, 560, 550),
         rect(33.5, 201.5, 280, 290),
         kStandardBlur,
         {}},
        {"snails",
         {{"scare", 31, 0, 0, 456, 243}, {"bump", 31, 0, 0, 456, 740}},
         {{"scare", 31, 0, 0, 190, 114}, {"bump", 31, 0, 0, 190, 347}},
         rect(190, 100, 500, 900),
         rect(0.5, 101, 320, 405),
         kStandardBlur,
         {}},
        {"kanga",
         {{"joey", 31, 0, 0, 396, 528}, {"jump", 18, 26, 0, 627, 561}},
         {{"joey", 31, 0, 0, 160, 253}, {"jump", 18, 26, 0, 247, 360}},
         rect(68, 132, 650, 610),
         rect(0.5, 93.5, 320, 320),
         kStandardBlur,
         {}},
        {"duck",
         {{"swim", 33, 0, 0, 562, 330}, {"fly", 34, 0, 0, 442, 117}, {"quack", 13, 0, 0, 280, 416}},
         {{"swim", 33, 0, 0, 262, 148}, {"fly", 34, 0, 0, 150, 55}, {"quack", 13, 0, 0, 116, 209}},
         rect(145, 400, 600, 600),
         rect(48.5, 201.5, 300, 300),
         repeated({}, {256, 256, 384, 384}, 4),
         {}},
        {"sheep",
         {{"run", 0, 0, 0, 0, 0}, {"jump", 0, 0, 0, 0, 0}, {"nod", 0, 0, 0, 0, 0}},
         {},
         rect(113, 225, 600, 600),
         rect(47, 139, 300, 310),
         {},
         {}},
    };
    return specs;
}

AnimalShuffleEngine& processEngine() {
    // Seeded once, on first use. The engine changes with each draw and has no lock, so calls from
    // several threads would have to be kept apart.
    static AnimalShuffleEngine engine{std::random_device{}()};
    return engine;
}

}  // namespace

std::string Animal::description() const {
    return "<Animal " + _name + ", " + std::to_string(_moves.size()) + " moves>";
}

void addMoveToAnimal(const std::string& name, int frameCount, int vibrateFrame, int vibrationDuration, Animal* animal,
                     float touchX, float touchY) {
    auto move = platform::make<SubAnimation>();
    move->setName(name);
    move->setFrameCount(frameCount);
    move->setTouchPoint({touchX, touchY});
    move->setVibrateFrame(vibrateFrame);
    // The vibrate frame counts at 24 frames a second: 12 becomes 0.5 s and 18 becomes 0.75 s.
    // Without the cast the integer division would turn both into 0.
    move->setMVibTime(static_cast<float>(vibrateFrame) / 24.0f);
    move->setMVibrationDuration(vibrationDuration);
    animal->moves().push_back(move);
}

void buildAnimalTable(AnimalList& list) { buildAnimalTable(list, processEngine()); }

// Appends without clearing, so the list should come in empty. Each call also counts as a launch in
// the shuffle below, so building the table twice in one run uses up two of the counted launches.
void buildAnimalTable(AnimalList& list, AnimalShuffleEngine& random) {
    const bool pad = platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad;
    for (const AnimalSpec& spec : animalSpecs()) {
        auto animal = platform::make<Animal>();
        animal->setName(spec.name);
        animal->setMHighRes(true);
        animal->setMBlurRects(!pad && !spec.phoneBlurRects.empty() ? spec.phoneBlurRects : spec.padBlurRects);
        const auto& moves = !pad && !spec.phoneMoves.empty() ? spec.phoneMoves : spec.padMoves;
        for (const MoveSpec& m : moves)
            addMoveToAnimal(m.name, m.frameCount, m.vibrateFrame, m.vibrationDuration, animal.get(), m.x, m.y);
        animal->setAnimalRect(pad ? spec.padRect : spec.phoneRect);
        list.push_back(animal);
    }
    // With a limit of 5 the sheep leads on the first five calls: a missing count is stored as 1,
    // and counts 1 to 4 go up by one. From a stored 5 on, the plain shuffle stands.
    shuffleAnimalsWithFirst(list, "sheep", 5, random);
}

void shuffleAnimalsWithFirst(AnimalList& list, const std::string& first, std::int64_t limit) {
    shuffleAnimalsWithFirst(list, first, limit, processEngine());
}

void shuffleAnimalsWithFirst(AnimalList& list, const std::string& first, std::int64_t limit,
                             AnimalShuffleEngine& random) {
    // Fisher-Yates: every order equally likely. (Moving the head to a random
    // index once per element does not give that.)
    for (std::size_t i = list.size(); i > 1; --i) {
        // The range includes i - 1 itself, so an element may stay where it is; leaving that out
        // would make some orders impossible. Lists of zero or one element skip the loop.
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(list[i - 1], list[pick(random)]);
    }

    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    const platform::Value stored = defaults->objectForKey(kLaunchCountKey);
    if (stored.isNull()) {
        defaults->setInteger(1, kLaunchCountKey);
    } else {
        const std::int64_t launches = stored.integerValue();
        // Returns before any write, so the stored count stops at the limit.
        if (launches >= limit) return;
        defaults->setInteger(launches + 1, kLaunchCountKey);
    }
    defaults->save();
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a->name() == first; });
    // Done after the shuffle, which would otherwise move the animal away again. If no animal has
    // the name, the shuffled order stays, though the launch has been counted.
    if (found != list.end()) moveObjectFromIndex(list, static_cast<std::size_t>(found - list.begin()), 0);
}
