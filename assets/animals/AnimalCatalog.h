// The one description of the eleven animals that the content generator draws
// and the tests check the bundle against: names, moves with their frame
// counts, vibration frames and touch points, touch rectangles and blur
// rectangles per device class, drawing colours, and from those the layout
// of every clip and the names of every file the game opens.
//
//   for (const auto& animal : knot_assets::animalCatalog())
//       for (const auto& chunk : knot_assets::movesClipLayout(animal).chunks) ...
//
// Each animal has one moves clip, shared by every device. Its chunks follow
// one another in a fixed order, each behind a rest frame, so a player that
// overshoots a chunk's end by a frame shows the animal at rest:
//
//   0 rest | idle | rest | move 1 | rest | move 2 | ... | rest | pop1 pop2 pop3 |
//   rest | Look LookReverse | rest
//
// "popReverse" runs from the end of pop3 back to the start of pop1 (the
// player reads only its second number, where a deflation stops).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knot_assets {

enum class DeviceClass { Pad, Phone };

struct Colour {
    double r, g, b;  // 0..1
};

struct Move {
    std::string name;       // chunk name in the clip timings
    int frameCount;         // 0 where the table gives none
    int vibrateFrame;       // 0: no vibration
    int vibrationDuration;  // whole seconds
    double touchX, touchY;  // scene points
};

struct Rect {
    double x, y, width, height;
};

struct Animal {
    std::string name;
    Colour body;    // the main balloon colour
    Colour accent;  // second balloon colour (mane, shell, wings, ...)
    std::vector<Move> padMoves;
    std::vector<Move> phoneMoves;
    Rect padRect;
    Rect phoneRect;
    std::vector<float> padBlurRects;    // four numbers per entry
    std::vector<float> phoneBlurRects;  // empty for the sheep

    const std::vector<Move>& moves(DeviceClass device) const {
        return device == DeviceClass::Pad ? padMoves : phoneMoves;
    }
};

// In table order: trex, lion, crab, snake, fish, puppy, unicorn, snails,
// kanga, duck, sheep.
const std::vector<Animal>& animalCatalog();
// Null when there is no animal of that name.
const Animal* animalNamed(std::string_view name);

// Clip format shared by every clip of the bundle.
inline constexpr int kClipFramesPerSecond = 24;
// The game treats an inflation past 26/24 s as done; the clip runs on
// beyond that point.
inline constexpr int kInflationFrames = 60;
inline constexpr int kBlurStages = 4;
inline constexpr int kBlurStageFrames = 24;

// A stretch of the moves clip; both frames belong to it.
struct Chunk {
    std::string name;
    int start;
    int end;
};

// What a frame of the moves clip shows.
enum class PoseKind { Rest, Idle, Move, Pop, Look, LookReverse };

struct MovesClipLayout {
    int frameCount = 0;
    std::vector<Chunk> chunks;  // in clip order; "popReverse" last
    // What frame `frame` shows: the kind, which chunk (index into chunks,
    // -1 at rest), and how far into that chunk (0..1).
    struct Pose {
        PoseKind kind = PoseKind::Rest;
        int chunk = -1;
        double progress = 0;
    };
    Pose poseAt(int frame) const;
};

MovesClipLayout movesClipLayout(const Animal& animal);
// The "MovieTimings" entry of the animal for a device class: chunk name ->
// [start, end]. Moves are looked up by name, so both lists point into the
// same clip.
std::map<std::string, std::pair<int, int>> movieTimings(const Animal& animal, DeviceClass device);
// Every chunk name the game may ask the timing list of this device for.
std::vector<std::string> chunkNamesAsked(const Animal& animal, DeviceClass device);

// File names in the bundle, as the game composes and suffixes them.
std::string movesClipFile(const Animal& animal);  // "<name>Play~ipad.mp4"
std::string inflationClipFile(const Animal& animal,
                              DeviceClass device);  // "<name>Inflation~ipad.mp4", "<name>Inflation960~iphone.mp4"
std::string blurClipFile(const Animal& animal, int stage, DeviceClass device);  // "<name>_blur_<n>~ipad.mp4"
std::string universalBlurClipFile(const Animal& animal, int stage);             // "<name>_blur_<n>.mp4"
std::string balloonPictureFile(const Animal& animal);                           // "<name>Inflation001.png"
// A device variant of it: "<name>Inflation001" + suffix + ".png".
std::string balloonPictureFile(const Animal& animal, const std::string& suffix);
std::string screenBalloonPictureFile(const Animal& animal);  // "<name>Inflation001.jpg", the tablet's
std::string movieTimingsFile(DeviceClass device);            // "MovieTimings~ipad.plist"
// "~ipad" or "~iphone".
std::string deviceSuffix(DeviceClass device);

}  // namespace knot_assets
