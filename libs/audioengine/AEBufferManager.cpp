/*
 * Maps file paths to buffer slots in the sound engine. A lookup comes first; only a miss with
 * create set takes an id and has the engine load the file.
 */
#include "audioengine/AEBufferManager.h"

#include "audioengine/AESoundEngine.h"

bool AEBufferManager::initWithEngine(AESoundEngine* theSoundEngine) {
    soundEngine = theSoundEngine;
    nextBufferId = 0;
    return true;
}

int AEBufferManager::bufferForFile(const std::string& filePath, bool create) {
    auto found = loadedBuffers.find(filePath);
    if (found != loadedBuffers.end()) return found->second;
    if (!create || !soundEngine) return -1;
    int bufferId;
    if (!freedBuffers.empty()) {
        bufferId = freedBuffers.back();
        freedBuffers.pop_back();
    } else {
        bufferId = nextBufferId++;
    }
    if (soundEngine->loadBuffer(bufferId, filePath)) {
        loadedBuffers[filePath] = bufferId;
        return bufferId;
    }
    // The failed path is not recorded, so the next request with create set tries the load again.
    freedBuffers.push_back(bufferId);
    return -1;
}

void AEBufferManager::releaseBufferForFile(const std::string& filePath) {
    const int bufferId = bufferForFile(filePath, false);
    if (bufferId == -1) return;
    soundEngine->unloadBuffer(bufferId);
    loadedBuffers.erase(filePath);
    freedBuffers.push_back(bufferId);
}
