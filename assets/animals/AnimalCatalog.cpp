/*
 * Holds a fixed table of animals and derives from it how each one's moves clip is divided into
 * named frame stretches. buildCatalog fills the table once, and animalCatalog and animalNamed hand
 * out references and pointers into that one list. movesClipLayout merges an animal's tablet and
 * phone moves into a single timeline, which poseAt reads from frame to pose and movieTimings reads
 * from name to frame range, keeping just the names chunkNamesAsked gives for a device. The
 * remaining functions build file names from the animal's name, so a name in the table is also a
 * file name stem.
 */
#include "assets/animals/AnimalCatalog.h"

#include <algorithm>

namespace knot_assets {

namespace {

// Lengths of the stretches that the animal table does not size.
constexpr int kIdleFrames = 36;
constexpr int kUnsizedMoveFrames = 24;  // moves listed with 0 frames, and "runAgain"
// Used for each of the three pop stages, which together fill 36 consecutive frames.
constexpr int kPopStageFrames = 12;
constexpr int kLookFrames = 12;

// Takes both vectors by value, so it can grow and return head without touching the caller's data.
// With times at zero or below, head comes back unchanged.
std::vector<float> repeatGroups(std::vector<float> head, std::vector<float> group, int times) {
    for (int i = 0; i < times; ++i) head.insert(head.end(), group.begin(), group.end());
    return head;
}

// Allocated and never deleted, so no destructor runs at exit. buildCatalog copies from this list
// and the next, so animalCatalog must first be called after this file's namespace-scope variables
// are initialised.
const auto& kCommonBlur =
    *new std::vector<float>{135, 167, 167, 175, 295, 167, 167, 295, 325, 167, 167, 325, 325, 167, 167, 325};
const auto& kWideBlur = *new std::vector<float>(repeatGroups({}, {256, 256, 384, 384}, 4));

// The order of the moves matters: movesClipLayout lays stretches out in list order, so inserting,
// resizing or reordering a move shifts the frames of everything after it, and a clip drawn earlier
// no longer fits the timings.
std::vector<Animal> buildCatalog() {
    std::vector<Animal> list;

    // Columns of each move: name, frame count, vibrate frame, vibration
    // duration (s), touch point. On phones the frame counts and touch points
    // stay with the position in the list, not with the name.
    list.push_back({"trex",
                    {0.36, 0.74, 0.30},
                    {0.98, 0.84, 0.22},
                    {{"roar", 25, 12, 1, 271, 743},
                     {"chomp", 17, 0, 0, 384, 202},
                     {"stomp", 17, 18, 0, 633, 302},
                     {"color", 0, 0, 0, 0, 0}},
                    {{"roar", 25, 12, 1, 108, 357}, {"chomp", 17, 0, 0, 156, 45}, {"stomp", 17, 18, 0, 272, 158}},
                    {174, 136, 600, 800},
                    {34, 94.5, 300, 400},
                    repeatGroups({135, 167, 167, 175}, {135, 287, 287, 175}, 4),
                    repeatGroups({135, 167, 167, 175}, {135, 287, 287, 175}, 3)});
    list.push_back({"lion",
                    {0.99, 0.76, 0.27},
                    {0.86, 0.44, 0.12},
                    {{"lick", 32, 0, 0, 575, 814}, {"pounce", 57, 35, 0, 625, 525}, {"roar", 46, 25, 2, 230, 600}},
                    {{"pounce", 32, 35, 0, 275, 235}, {"lick", 57, 0, 0, 231, 363}, {"roar", 46, 25, 2, 113, 272}},
                    {67, 134, 650, 460},
                    {11.5, 84, 300, 280},
                    kWideBlur,
                    kWideBlur});
    // A copy, because the shared list also serves other animals. Just the third value of the last
    // group of four changes, from 167 to 97.
    std::vector<float> crabBlur = kCommonBlur;
    crabBlur[14] = 97;
    list.push_back({"crab",
                    {0.91, 0.26, 0.21},
                    {1.00, 0.60, 0.20},
                    {{"dance", 26, 0, 0, 500, 330}, {"side", 15, 0, 0, 320, 530}},
                    {{"side", 26, 0, 0, 200, 179}, {"dance", 15, 0, 0, 245, 300}},
                    {206, 43, 500, 760},
                    {89.5, 65.999985, 280, 350},
                    crabBlur,
                    crabBlur});
    list.push_back({"snake",
                    {0.55, 0.80, 0.20},
                    {0.99, 0.90, 0.25},
                    {{"tongue", 18, 16, 0, 540, 800}, {"rattle", 20, 0, 0, 390, 510}},
                    {{"tongue", 18, 16, 0, 232, 380}, {"rattle", 20, 0, 0, 70, 112}},
                    {54, 173, 650, 720},
                    {0.5, 126.5, 350, 330},
                    kCommonBlur,
                    kCommonBlur});
    list.push_back({"fish",
                    {0.22, 0.58, 0.95},
                    {1.00, 0.62, 0.16},
                    {{"tail", 11, 0, 0, 410, 150}, {"kiss", 9, 0, 0, 400, 740}, {"burp", 22, 8, 0, 365, 475}},
                    {{"tail", 11, 0, 0, 162, 61}, {"kiss", 9, 0, 0, 185, 343}, {"burp", 22, 8, 0, 158, 222}},
                    {151, 223, 500, 710},
                    {0.5, 161.5, 340, 320},
                    kCommonBlur,
                    kCommonBlur});
    list.push_back({"puppy",
                    {0.70, 0.49, 0.30},
                    {0.96, 0.86, 0.70},
                    {{"scratch", 30, 0, 0, 380, 570}, {"sneeze", 26, 30, 0, 155, 450}, {"tail", 16, 0, 0, 150, 820}},
                    {{"scratch", 30, 0, 0, 168, 270}, {"sneeze", 26, 30, 0, 128, 88}, {"tail", 16, 0, 0, 69, 383}},
                    {84, 149, 680, 750},
                    {0.5, 116.5, 400, 345},
                    kCommonBlur,
                    kCommonBlur});
    list.push_back({"unicorn",
                    {0.97, 0.95, 1.00},
                    {0.95, 0.45, 0.76},
                    {{"horn", 32, 20, 1, 231, 627}, {"flip", 20, 0, 0, 410, 192}},
                    {{"horn", 32, 20, 1, 50, 280}, {"flip", 20, 0, 0, 153, 157}},
                    {150, 354, 560, 550},
                    {33.5, 201.5, 280, 290},
                    kCommonBlur,
                    kCommonBlur});
    list.push_back({"snails",
                    {0.96, 0.80, 0.42},
                    {0.60, 0.36, 0.76},
                    {{"scare", 31, 0, 0, 456, 243}, {"bump", 31, 0, 0, 456, 740}},
                    {{"scare", 31, 0, 0, 190, 114}, {"bump", 31, 0, 0, 190, 347}},
                    {190, 100, 500, 900},
                    {0.5, 101, 320, 405},
                    kCommonBlur,
                    kCommonBlur});
    list.push_back({"kanga",
                    {0.80, 0.55, 0.34},
                    {0.96, 0.80, 0.60},
                    {{"joey", 31, 0, 0, 396, 528}, {"jump", 18, 26, 0, 627, 561}},
                    {{"joey", 31, 0, 0, 160, 253}, {"jump", 18, 26, 0, 247, 360}},
                    {68, 132, 650, 610},
                    {0.5, 93.5, 320, 320},
                    kCommonBlur,
                    kCommonBlur});
    list.push_back({"duck",
                    {1.00, 0.88, 0.20},
                    {1.00, 0.55, 0.10},
                    {{"swim", 33, 0, 0, 562, 330}, {"fly", 34, 0, 0, 442, 117}, {"quack", 13, 0, 0, 280, 416}},
                    {{"swim", 33, 0, 0, 262, 148}, {"fly", 34, 0, 0, 150, 55}, {"quack", 13, 0, 0, 116, 209}},
                    {145, 400, 600, 600},
                    {48.5, 201.5, 300, 300},
                    kWideBlur,
                    kWideBlur});
    // Every count is zero in both lists, so moveFrames gives each of these moves 24 frames. The
    // name "run" also brings in the extra "runAgain" stretch.
    std::vector<Move> sheepMoves = {{"run", 0, 0, 0, 0, 0}, {"jump", 0, 0, 0, 0, 0}, {"nod", 0, 0, 0, 0, 0}};
    // The last two lists are empty here, so code that reads them must not assume a first element.
    list.push_back({"sheep",
                    {0.97, 0.97, 0.94},
                    {0.22, 0.22, 0.27},
                    sheepMoves,
                    sheepMoves,
                    {113, 225, 600, 600},
                    {47, 139, 300, 310},
                    {},
                    {}});
    return list;
}

// Frames of a move's stretch: the count the tablet table gives for the name
// (the phone table attaches counts to positions), else the phone's, else a
// default for moves the table leaves unsized.
int moveFrames(const Animal& animal, const std::string& name) {
    // Tablet moves are searched first, so the lion's "pounce" gets 57 frames although its phone
    // row says 32. A zero count does not end the search: "color" of the trex has no phone row
    // either and falls through to 24.
    for (const auto* moves : {&animal.padMoves, &animal.phoneMoves}) {
        for (const auto& move : *moves) {
            if (move.name == name && move.frameCount > 0) return move.frameCount;
        }
    }
    return kUnsizedMoveFrames;
}

}  // namespace

const std::vector<Animal>& animalCatalog() {
    // Built on the first call and never destroyed, so references and pointers into it stay valid
    // until the program ends.
    static const auto& catalog = *new std::vector<Animal>(buildCatalog());
    return catalog;
}

// Compares names exactly, including case, and returns null for an unknown name, so callers must
// check the result. The pointer belongs to the catalog and must not be deleted.
const Animal* animalNamed(std::string_view name) {
    for (const auto& animal : animalCatalog()) {
        if (animal.name == name) return &animal;
    }
    return nullptr;
}

MovesClipLayout movesClipLayout(const Animal& animal) {
    MovesClipLayout layout;
    int frame = 1;  // frame 0 is the rest pose
    // Both ends of a chunk are inclusive, and frame is left on the first frame after it: "idle"
    // covers 1 to 36 and leaves 37. The extra increment after a call skips that frame, which then
    // belongs to no chunk and shows the rest pose.
    auto add = [&](const std::string& name, int length) {
        layout.chunks.push_back({name, frame, frame + length - 1});
        frame += length;
    };
    add("idle", kIdleFrames);
    ++frame;

    std::vector<std::string> names;
    // One clip serves both devices, so a name in both lists gets one stretch, placed where it
    // first appears.
    for (const auto* moves : {&animal.padMoves, &animal.phoneMoves}) {
        for (const auto& move : *moves) {
            if (std::find(names.begin(), names.end(), move.name) == names.end()) names.push_back(move.name);
        }
    }
    for (const auto& name : names) {
        add(name, moveFrames(animal, name));
        ++frame;
        if (name == "run") {
            add("runAgain", kUnsizedMoveFrames);
            ++frame;
        }
    }
    // The pump stages run on from one another, so playing backwards from the
    // end of any stage deflates the animal smoothly to the rest pose.
    int popStart = frame;
    add("pop1", kPopStageFrames);
    add("pop2", kPopStageFrames);
    add("pop3", kPopStageFrames);
    // Taken before the gap frame is skipped, so it is the last frame of "pop3". For the trex the
    // pop stages run from 125 to 160.
    int popEnd = frame - 1;
    ++frame;
    add("Look", kLookFrames);
    add("LookReverse", kLookFrames);
    // Stored with start after end, 160 to 125 for the trex, to mean backward play over the frames
    // of the pop stages. It adds no frames of its own.
    layout.chunks.push_back({"popReverse", popEnd, popStart});
    layout.frameCount = frame + 1;  // a closing rest frame
    return layout;
}

// Finds the one forward chunk that holds the frame. Progress runs from 0 on its first frame to 1
// on its last, so in "idle" frame 1 gives 0 and frame 36 gives 1. Gap frames and frames outside
// the clip return a default-constructed Pose.
MovesClipLayout::Pose MovesClipLayout::poseAt(int frame) const {
    Pose pose;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        if (chunk.name == "popReverse" || frame < chunk.start || frame > chunk.end) continue;
        pose.chunk = static_cast<int>(i);
        int length = chunk.end - chunk.start + 1;
        // A chunk of one frame would divide by zero, so it counts as finished.
        pose.progress = length > 1 ? double(frame - chunk.start) / double(length - 1) : 1.0;
        if (chunk.name == "idle") {
            pose.kind = PoseKind::Idle;
        } else if (chunk.name.rfind("pop", 0) == 0) {
            pose.kind = PoseKind::Pop;
        } else if (chunk.name == "Look") {
            pose.kind = PoseKind::Look;
        } else if (chunk.name == "LookReverse") {
            pose.kind = PoseKind::LookReverse;
        } else {
            pose.kind = PoseKind::Move;
        }
        return pose;
    }
    return pose;
}

// Frame numbers come from the shared layout and so agree between devices. A move the device does
// not list gets no entry, though its frames are still in the clip. The pair for "popReverse" keeps
// its larger number first.
std::map<std::string, std::pair<int, int>> movieTimings(const Animal& animal, DeviceClass device) {
    MovesClipLayout layout = movesClipLayout(animal);
    std::vector<std::string> asked = chunkNamesAsked(animal, device);
    std::map<std::string, std::pair<int, int>> timings;
    for (const auto& chunk : layout.chunks) {
        if (std::find(asked.begin(), asked.end(), chunk.name) != asked.end())
            timings[chunk.name] = {chunk.start, chunk.end};
    }
    return timings;
}

std::vector<std::string> chunkNamesAsked(const Animal& animal, DeviceClass device) {
    std::vector<std::string> names;
    bool runs = false;
    for (const auto& move : animal.moves(device)) {
        names.push_back(move.name);
        runs = runs || move.name == "run";
    }
    // Mirrors the rule in movesClipLayout that "run" brings "runAgain" with it; change both
    // together.
    if (runs) names.push_back("runAgain");
    // These must match the names movesClipLayout adds, since movieTimings silently leaves out a
    // name it cannot find there.
    for (const char* fixed : {"idle", "pop1", "pop2", "pop3", "popReverse", "Look", "LookReverse"})
        names.push_back(fixed);
    return names;
}

std::string deviceSuffix(DeviceClass device) { return device == DeviceClass::Pad ? "~ipad" : "~iphone"; }

// Takes no device, because the one moves clip holds the moves of both.
std::string movesClipFile(const Animal& animal) { return animal.name + "Play~ipad.mp4"; }

// The trex gives "trexInflation~ipad.mp4" for Pad and "trexInflation960~iphone.mp4" otherwise.
std::string inflationClipFile(const Animal& animal, DeviceClass device) {
    return animal.name + (device == DeviceClass::Pad ? "Inflation" : "Inflation960") + deviceSuffix(device) + ".mp4";
}

std::string blurClipFile(const Animal& animal, int stage, DeviceClass device) {
    return animal.name + "_blur_" + std::to_string(stage) + deviceSuffix(device) + ".mp4";
}

std::string universalBlurClipFile(const Animal& animal, int stage) {
    return animal.name + "_blur_" + std::to_string(stage) + ".mp4";
}

std::string balloonPictureFile(const Animal& animal) { return balloonPictureFile(animal, ""); }

// The suffix goes before the extension, so "~ipad" gives "trexInflation001~ipad.png".
std::string balloonPictureFile(const Animal& animal, const std::string& suffix) {
    return animal.name + "Inflation001" + suffix + ".png";
}

// Shares its stem with the balloon picture, so the extension alone keeps the two files apart.
std::string screenBalloonPictureFile(const Animal& animal) { return animal.name + "Inflation001.jpg"; }

std::string movieTimingsFile(DeviceClass device) { return "MovieTimings" + deviceSuffix(device) + ".plist"; }

}  // namespace knot_assets
