// KNTextureCache: the process-wide store of loaded textures, keyed by the
// standardised path of their file (or a caller's key), so that one image file
// becomes one GL texture however many sprites, frames or labels show it.
//
//   KNTexture2D* t = KNTextureCache::sharedTextureCache()->addImage("ball.png");
//   KNTextureCache::sharedTextureCache()->addImageAsync("sky.png", [](KNTexture2D* t) { ... });
//   KNTextureCache::sharedTextureCache()->removeUnusedTextures();   // memory warning
//
// Threads. The dictionary is touched only inside synchronous jobs on its own
// serial queue. Background loads run one at a time on a second serial queue
// with a GL context of the view's share group current (made at the first
// background load: a context is costly to make, and most runs never load in
// the background); they decode and upload
// with plain GL calls (the engine's GL state cache and shader cache describe
// the main context and are not touched there), flush, and hand the texture to
// the director's thread, which gives it its shader program and calls back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "knot2d/KNTexture2D.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"
#include "platform/gles/GLContext.h"

namespace platform {
class Image;
}

class KNTextureCache : public platform::Object {
public:
    // Created on first use, which must come after the director has its view.
    static KNTextureCache* sharedTextureCache();
    // Releases the shared cache; the next sharedTextureCache makes a new one.
    static void purgeSharedTextureCache();

    // Asserts "Attempted to allocate a second instance of a singleton." while
    // the shared instance exists.
    KNTextureCache();
    // Asserts "Do not initialize the TextureCache before the Director" and
    // "TextureCache: Could not create EAGL context".
    bool init();

    std::string description() const override;

    // The texture of the file, loaded on a miss; null when the file cannot be
    // found or decoded. Owned by the cache (autoreleased once when new).
    KNTexture2D* addImage(const std::string& path);
    // Loads in the background and calls back on the director's thread with
    // the texture (null when loading failed). A cached file calls back at once
    // on the calling thread.
    void addImageAsync(const std::string& path, platform::Object* target, const platform::Selector& selector);
    void addImageAsync(const std::string& path, std::function<void(KNTexture2D*)> block);
    // A texture of the image, stored under `key` when one is given.
    KNTexture2D* addCGImage(platform::Image* image, const std::string* key);
    KNTexture2D* addCGImage(platform::Image* image, const std::string& key) { return addCGImage(image, &key); }
    // A PVR file (plain, ".gz" or ".knz").
    KNTexture2D* addPVRImage(const std::string& path);

    void removeAllTextures();
    // Drops every texture that only the cache holds.
    void removeUnusedTextures();
    // Removes every key under which the texture is stored; null does nothing.
    void removeTexture(KNTexture2D* texture);
    void removeTextureForKey(const std::string& key);
    // The stored texture or null; neither retained nor autoreleased.
    KNTexture2D* textureForKey(const std::string& key);

    // Logs one line per texture and a total while the engine's debug switch
    // is on (knDebug()); does nothing otherwise.
    void dumpCachedTextureInfo();

    // The keys, in dictionary order.
    std::vector<std::string> allKeys();

protected:
    ~KNTextureCache() override;

private:
    KNTexture2D* lookup(const std::string& key);
    void store(const std::string& key, KNTexture2D* texture);
    void loadInBackground(const std::string& key, std::function<void(KNTexture2D*)> deliver);
    // The background loads' context, made on the first call.
    platform::GLContext* loaderContext();

    std::map<std::string, platform::Ref<KNTexture2D>> _textures;
    platform::Ref<platform::DispatchQueue> _loadingQueue;
    platform::Ref<platform::DispatchQueue> _dictQueue;
    // The view's share group at init, and the loader's context in it.
    platform::Ref<platform::GLShareGroup> _shareGroup;
    std::mutex _auxGLContextMutex;
    platform::Ref<platform::GLContext> _auxGLContext;
};
