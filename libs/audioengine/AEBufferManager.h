// File paths to the sound engine's buffer ids: each file is loaded at most
// once, ids come from a counter, and ids of unloaded (or failed) files are
// used again first. -1 means no buffer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

class AESoundEngine;

class AEBufferManager : public platform::Object {
public:
    AEBufferManager() = default;
    // The engine is not retained and must outlive the manager.
    bool initWithEngine(AESoundEngine* theSoundEngine);

    // The file's buffer id; with `create`, loads it first when it has none.
    [[nodiscard]] int bufferForFile(const std::string& filePath, bool create);
    void releaseBufferForFile(const std::string& filePath);

private:
    std::map<std::string, int> loadedBuffers;
    std::vector<int> freedBuffers;
    AESoundEngine* soundEngine = nullptr;
    int nextBufferId = 0;
};
