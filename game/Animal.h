// The eleven balloon animals and their moves, built in code at launch. An
// animal's name is the key of everything else that belongs to it: its clips,
// its clip timings and its pictures.
//
//   std::vector<platform::Ref<Animal>> table;
//   buildAnimalTable(table);              // shuffled; the sheep first early on
//   for (const auto& move : table[0]->moves()) play(move->name());
//
// The order is a uniform shuffle. During the first five launches (counted in
// the user default "lunchTime") the sheep is then moved to the front.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

// One move of an animal: a named chunk of its moves clip.
class SubAnimation : public platform::Object {
public:
    const std::string& name() const { return _name; }
    void setName(std::string name) { _name = std::move(name); }
    int frameCount() const { return _frameCount; }
    void setFrameCount(int count) { _frameCount = count; }
    platform::Point touchPoint() const { return _touchPoint; }
    void setTouchPoint(platform::Point p) { _touchPoint = p; }
    int vibrateFrame() const { return _vibrateFrame; }
    void setVibrateFrame(int frame) { _vibrateFrame = frame; }
    // Seconds from the start of the move to its vibration; 0: none.
    float mVibTime() const { return _mVibTime; }
    void setMVibTime(float t) { _mVibTime = t; }
    // Whole seconds of vibration.
    int mVibrationDuration() const { return _mVibrationDuration; }
    void setMVibrationDuration(int d) { _mVibrationDuration = d; }

private:
    std::string _name;
    int _frameCount = 0;
    platform::Point _touchPoint;
    int _vibrateFrame = 0;
    float _mVibTime = 0;
    int _mVibrationDuration = 0;
};

class Animal : public platform::Object {
public:
    const std::string& name() const { return _name; }
    void setName(std::string name) { _name = std::move(name); }
    // In the order in which touches play them.
    std::vector<platform::Ref<SubAnimation>>& moves() { return _moves; }
    const std::vector<platform::Ref<SubAnimation>>& moves() const { return _moves; }
    // Four numbers per entry; empty for the sheep.
    const std::vector<float>& mBlurRects() const { return _mBlurRects; }
    void setMBlurRects(std::vector<float> rects) { _mBlurRects = std::move(rects); }
    bool mHighRes() const { return _mHighRes; }
    void setMHighRes(bool v) { _mHighRes = v; }
    // Where a touch starts the animal's next move, in scene points.
    platform::Rect animalRect() const { return _animalRect; }
    void setAnimalRect(platform::Rect r) { _animalRect = r; }

    std::string description() const override;

private:
    std::string _name;
    std::vector<platform::Ref<SubAnimation>> _moves;
    std::vector<float> _mBlurRects;
    bool _mHighRes = false;
    platform::Rect _animalRect;
};

using AnimalList = std::vector<platform::Ref<Animal>>;

// The source of the shuffle's randomness; tests seed their own.
using AnimalShuffleEngine = std::mt19937_64;

// The user default that counts the launches on which the sheep comes first.
inline constexpr const char* kLaunchCountKey = "lunchTime";

// Appends the eleven animals of the current device class in the fixed order
// trex, lion, crab, snake, fish, puppy, unicorn, snails, kanga, duck, sheep,
// then orders them with shuffleAnimalsWithFirst(list, "sheep", 5).
void buildAnimalTable(AnimalList& list);
void buildAnimalTable(AnimalList& list, AnimalShuffleEngine& random);

void addMoveToAnimal(const std::string& name, int frameCount, int vibrateFrame, int vibrationDuration, Animal* animal,
                     float touchX, float touchY);

// Shuffles the list uniformly, then, while the launch counter is below
// `limit`, counts this launch and moves the first animal named `first` to the
// front.
void shuffleAnimalsWithFirst(AnimalList& list, const std::string& first, std::int64_t limit);
void shuffleAnimalsWithFirst(AnimalList& list, const std::string& first, std::int64_t limit,
                             AnimalShuffleEngine& random);

// Moves one element; a destination at or past the count left after the
// removal appends it.
template <class T>
void moveObjectFromIndex(std::vector<T>& list, std::size_t from, std::size_t to) {
    if (from == to || from >= list.size()) return;
    T element = std::move(list[from]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
    if (to < list.size())
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(element));
    else
        list.push_back(std::move(element));
}
