/*
 * Loads sprite sheets asynchronously and lets screens poll for the newest request's completion. A
 * request takes a fresh number and hands it to its callback, which raises the ready flag only
 * while that number is still the latest. Index helpers choose the animal, its name becomes the
 * file stem, and loadSheet fetches the texture before the frame list. The layer at the end numbers
 * its requests too, but compares the numbers in a per-frame poll. A missing animal or failed
 * texture still counts as complete, so a waiting screen is not held up.
 */
#include "game/extras/TextureLoader.h"

#include <memory>

#include "game/ClipView.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

namespace {
platform::SharedInstance<TextureLoader> gLoader;

// The animal's name, or empty when the index is outside the list.
std::string animalName(std::int32_t index) {
    const AnimalList& animals = AnimalsData::sharedAnimalsdata()->animals();
    // An empty slot in the list gives the same empty name as a bad index, so callers have one case
    // to test.
    if (index < 0 || static_cast<std::size_t>(index) >= animals.size() || !animals[std::size_t(index)]) return {};
    return animals[static_cast<std::size_t>(index)]->name();
}
}  // namespace

TextureLoader* TextureLoader::newTextureLoader() { return gLoader.get(); }

void TextureLoader::purgeTextureLoader() { gLoader.purge(); }

// A negative index counts as 0. With count 5, index 4 gives (4 + 1) % 5 = 0; an empty list gives 0
// instead of a division by zero.
std::int32_t TextureLoader::nextAnimalIndex(std::int32_t index, std::size_t count) {
    if (count == 0) return 0;
    return static_cast<std::int32_t>((static_cast<std::size_t>(index < 0 ? 0 : index) + 1) % count);
}

// With count 5, index 3 gives 2, index 0 wraps to 4, and an index past the end, such as 8, also
// lands on 4.
std::int32_t TextureLoader::previousAnimalIndex(std::int32_t index, std::size_t count) {
    if (count == 0) return 0;
    if (index < 1 || static_cast<std::size_t>(index) > count) return static_cast<std::int32_t>(count - 1);
    return index - 1;
}

std::string TextureLoader::inflationSheet(const std::string& animal, const std::string& extension) {
    return animal + "_inflate." + extension;
}

std::string TextureLoader::blurSheet(const std::string& animal, int stage, const std::string& extension) {
    return animal + "_blur" + std::to_string(stage) + "." + extension;
}

void TextureLoader::loadSheet(const std::string& file, std::function<void()> done) {
    const std::string texture = file + ".pvr";
    const std::string frames = file + ".plist";
    KNTextureCache::sharedTextureCache()->addImageAsync(texture, [texture, frames, done](KNTexture2D* loaded) {
        if (loaded)
            KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(frames, loaded);
        else
            platform::log("TextureLoader: could not load %s", texture.c_str());
        // Runs after a failure too, because the callers' flags and counters rely on one call per
        // sheet.
        if (done) done();
    });
}

void TextureLoader::fStartInflationSheetsThread(int mode) {
    KNAssert(mode >= 0 && mode <= 2, "TextureLoader: unknown inflation mode");
    // Lowered before the load starts, so a poller cannot take the previous request's readiness for
    // this one's.
    _inflateTextureReady = false;
    const std::uint64_t request = ++_inflationRequest;
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    const std::size_t count = data->animals().size();
    _startingAnimal = data->currentAnimalIndex();
    std::int32_t index = _startingAnimal;
    if (mode == 1) index = nextAnimalIndex(_startingAnimal, count);
    if (mode == 2) index = previousAnimalIndex(_startingAnimal, count);
    loadInflationFrames(index, request);
}

void TextureLoader::loadInflationFrames(std::int32_t index, std::uint64_t request) {
    platform::Ref<TextureLoader> self(this);
    auto done = [self, request] {
        // Zero needs its own test: until the first numbered request _inflationRequest is 0 as
        // well, and a warm-up load would match it.
        if (request != 0 && request == self->_inflationRequest) self->_inflateTextureReady = true;
    };
    const std::string name = animalName(index);
    if (name.empty()) {
        platform::log("TextureLoader: no animal at index %d", index);
        done();
        return;
    }
    loadSheet(name + "_inflate", done);
}

void TextureLoader::fStartBlurSheetsThread() {
    _blurTextureReady = false;
    const std::uint64_t request = ++_blurRequest;
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    _startingBlurAnimal = data->currentAnimalIndex();
    loadBlurFrames(_startingBlurAnimal, request);
    // The tablet warms the previous animal's inflation sheet as well; it
    // raises no inflation flag (request 0 matches none).
    if (DeviceHardware::isPad()) loadInflationFrames(previousAnimalIndex(_startingAnimal, data->animals().size()), 0);
}

void TextureLoader::loadBlurFrames(std::int32_t index, std::uint64_t request) {
    platform::Ref<TextureLoader> self(this);
    // Both sheets arrive on the director's thread, one after the other.
    auto pending = std::make_shared<int>(2);
    // The copies of this callback share one counter, which goes 2, 1, 0, so the second arrival
    // raises the flag whichever sheet it is.
    auto done = [self, request, pending] {
        if (--*pending == 0 && request == self->_blurRequest) self->_blurTextureReady = true;
    };
    const std::string name = animalName(index);
    if (name.empty()) {
        platform::log("TextureLoader: no animal at index %d", index);
        // Called twice because the counter expects two sheets; a single call would leave it at 1
        // and the flag down.
        done();
        done();
        return;
    }
    loadSheet(name + "_blur1", done);
    loadSheet(name + "_blur2", done);
}

LoadingThread* LoadingThread::layerWithAnimalIndex(std::int32_t index) {
    return platform::makeAutoreleased<LoadingThread>([&](LoadingThread& l) { return l.initWithAnimalIndex(index); });
}

bool LoadingThread::initWithAnimalIndex(std::int32_t index) {
    if (!KNLayer::init()) return false;
    _animalIndex = index;
    _finished = false;
    return true;
}

void LoadingThread::startLoading() {
    _finished = false;
    const std::uint64_t request = ++_request;
    platform::Ref<LoadingThread> self(this);
    auto done = [self, request] { self->_arrived = request; };
    const std::string name = animalName(_animalIndex);
    if (name.empty()) {
        platform::log("LoadingThread: no animal at index %d", _animalIndex);
        done();
    } else {
        TextureLoader::loadSheet(name + "_inflate", done);
    }
    // Removing the poll first keeps a restart from registering it twice.
    unschedule(KN_SEL(LoadingThread::loadingFinished));
    schedule(KN_SEL(LoadingThread::loadingFinished));
}

void LoadingThread::loadingFinished(double) {
    // The numbers differ until the newest load reports, so a superseded arrival leaves the poll
    // running.
    if (_arrived != _request) return;
    unschedule(KN_SEL(LoadingThread::loadingFinished));
    _finished = true;
}
