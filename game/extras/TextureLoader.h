// Warming the engine's caches with an animal's large sprite sheets before the
// screen that shows them: the inflation sheet ("<name>_inflate.pvr" and its
// frame list "<name>_inflate.plist") and the two blur-stage sheets
// ("<name>_blur1.pvr", "<name>_blur2.pvr" and their lists).
//
//   TextureLoader* loader = TextureLoader::newTextureLoader();
//   loader->fStartInflationSheetsThread(1);   // the next animal's sheet
//   ... later, each frame: if (loader->mInflateTextureReady()) ...
//
// The textures load on the texture cache's own background queue with a GL
// context of the view's share group; the frame lists are added when each
// texture arrives on the director's thread. No thread of the loader's own
// runs or waits. A ready flag goes up once every texture of the latest
// request of its kind has arrived (or failed to load, which is logged);
// a newer request of the same kind supersedes the older one, whose late
// arrivals still fill the caches but raise no flag. Requests are made on the
// director's thread; the flags may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "game/AnimalsData.h"
#include "knot2d/KNLayer.h"
#include "platform/foundation/Object.h"

class TextureLoader : public platform::Object {
public:
    // The one shared loader, made on the first call.
    static TextureLoader* newTextureLoader();
    // Forgets the shared loader (tests: a new launch).
    static void purgeTextureLoader();

    // Mode 0 the current animal, 1 the next, 2 the previous, wrapping round
    // the shared animal list. Asserts on another mode.
    void fStartInflationSheetsThread(int mode);
    // The current animal's two blur sheets; on the tablet also the inflation
    // sheet of the animal before the last inflation request's.
    void fStartBlurSheetsThread();

    bool mInflateTextureReady() const { return _inflateTextureReady.load(); }
    bool mBlurTextureReady() const { return _blurTextureReady.load(); }
    // Animal indices the latest requests started from.
    std::int32_t mStartingAnimal() const { return _startingAnimal; }
    std::int32_t mStartingBlurAnimal() const { return _startingBlurAnimal; }

    // Index arithmetic over `count` animals.
    static std::int32_t nextAnimalIndex(std::int32_t index, std::size_t count);
    static std::int32_t previousAnimalIndex(std::int32_t index, std::size_t count);

    // The files of an animal's sheets.
    static std::string inflationSheet(const std::string& animal, const std::string& extension);
    static std::string blurSheet(const std::string& animal, int stage, const std::string& extension);

    // Loads the sheet "<file>.pvr" and, once in, its list "<file>.plist";
    // then calls `done` on the director's thread.
    static void loadSheet(const std::string& file, std::function<void()> done);

private:
    void loadInflationFrames(std::int32_t index, std::uint64_t request);
    void loadBlurFrames(std::int32_t index, std::uint64_t request);

    std::int32_t _startingAnimal = 0;
    std::int32_t _startingBlurAnimal = 0;
    std::uint64_t _inflationRequest = 0;
    std::uint64_t _blurRequest = 0;
    std::atomic<bool> _blurTextureReady{false};
    std::atomic<bool> _inflateTextureReady{false};
};

// A layer that loads one animal's inflation sheet and reports `finished` on
// the first frame after it has arrived.
class LoadingThread : public KNLayer {
public:
    static LoadingThread* layerWithAnimalIndex(std::int32_t index);
    bool initWithAnimalIndex(std::int32_t index);

    // Starts the load (a load in progress is superseded) and polls each frame.
    void startLoading();
    void loadingFinished(double elapsed);

    std::int32_t animalIndex() const { return _animalIndex; }
    bool finished() const { return _finished.load(); }
    void setFinished(bool finished) { _finished.store(finished); }

private:
    std::int32_t _animalIndex = 0;
    std::atomic<bool> _finished{false};
    std::uint64_t _request = 0;
    std::uint64_t _arrived = 0;
};
