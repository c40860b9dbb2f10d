/*
 * Turns a path or key into one shared GL texture, loading it on a miss either on the calling
 * thread or in the background. A path is first standardised into a key and looked up; on a miss
 * the file is decoded as PVR or as an ordinary image, and stored before it is returned. Each touch
 * of the map is a synchronous job on the dictionary queue, while file reading and GL uploads stay
 * outside those jobs. Background loads run the same synchronous path under a second context. The
 * director needs a view with a context before the shared cache is first requested, because init
 * takes the share group from it.
 */
#include "knot2d/KNTextureCache.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cctype>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexturePVR.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "knot2d/support/KNThreadPerformBlock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/Image.h"

namespace {

platform::SharedInstance<KNTextureCache> gSharedTextureCache;

std::string lowercase(std::string s) {
    // tolower is only defined for unsigned char values and EOF, so the lambda takes an unsigned
    // char; a plain char from a UTF-8 path could be negative.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Textures made on the loader have no program yet: the shader cache lives on
// the engine's thread, which gives them one before anyone draws them. The
// loader does not even read the program: the engine's thread may be setting
// it on a texture both have found in the cache.
void giveProgram(KNTexture2D* texture) {
    if (texture && !KNAuxiliaryGLContextScope::isActive() && !texture->shaderProgram())
        texture->setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
}

}  // namespace

// An init that asserts (no director, no view) leaves no cache behind: the
// half-made one is released and the next call tries again.
KNTextureCache* KNTextureCache::sharedTextureCache() { return gSharedTextureCache.get(&KNTextureCache::init); }

void KNTextureCache::purgeSharedTextureCache() { gSharedTextureCache.purge(); }

KNTextureCache::KNTextureCache() {
    KNAssert(!gSharedTextureCache.peek(), "Attempted to allocate a second instance of a singleton.");
}

bool KNTextureCache::init() {
    _loadingQueue = platform::DispatchQueue::serial("org.knot2d.texturecacheloading");
    _dictQueue = platform::DispatchQueue::serial("org.knot2d.texturecachedict");

    KNGLView* view = KNDirector::sharedDirector()->view();
    KNAssert(view != nullptr, "Do not initialize the TextureCache before the Director");
    platform::GLContext* mainContext = view->context();
    KNAssert(mainContext != nullptr, "Do not initialize the TextureCache before the Director");
    // Kept so that loaderContext can later make a context sharing objects with the view's, without
    // going back to the view from another thread.
    _shareGroup = mainContext->sharegroup();

    // The loader asks the configuration about GL limits; read them here, on
    // the engine's context, so no loader ever races to fill them in.
    KNConfiguration::sharedConfiguration()->maxTextureSize();
    return true;
}

KNTextureCache::~KNTextureCache() {
    // Background loads hold the cache, so none is running now.
    _dictQueue->sync([this] { _textures.clear(); });
}

std::string KNTextureCache::description() const {
    std::string keys = "(";
    std::size_t count = 0;
    _dictQueue->sync([&] {
        count = _textures.size();
        bool first = true;
        for (const auto& [key, texture] : _textures) {
            // Puts the separator before each key but the first, so keys a and b give "(a, b)" and
            // an empty cache gives "()".
            keys += (first ? "" : ", ") + key;
            first = false;
        }
    });
    keys += ")";
    return platform::format("<%s = %p | num of textures =  %lu | keys: %s>", className().c_str(),
                            static_cast<const void*>(this), static_cast<unsigned long>(count), keys.c_str());
}

// Returns a bare pointer that is read inside the queue job but used after it. The map's reference
// is what keeps the texture alive, so a caller that needs it for longer must retain it.
KNTexture2D* KNTextureCache::lookup(const std::string& key) {
    KNTexture2D* texture = nullptr;
    _dictQueue->sync([&] {
        auto it = _textures.find(key);
        if (it != _textures.end()) texture = it->second.get();
    });
    return texture;
}

void KNTextureCache::store(const std::string& key, KNTexture2D* texture) {
    // The map takes its own reference, separate from the caller's, and a texture already under the
    // key is replaced and loses the map's reference.
    _dictQueue->sync([&] { _textures[key] = texture; });
}

// --- Loading ----------------------------------------------------------------------------

KNTexture2D* KNTextureCache::addImage(const std::string& path) {
    KNAssert(!path.empty(), "TextureCache: fileimage MUST not be nil");
    KNFileUtils* fileUtils = KNFileUtils::sharedFileUtils();
    const std::string key = fileUtils->standarizePath(path);
    if (KNTexture2D* hit = lookup(key)) {
        giveProgram(hit);
        return hit;
    }

    knResolutionType resolution = kKNResolutionUnknown;
    // The lookup also reports which resolution variant of the file it found; the texture needs
    // that value, so it is passed on to initWithCGImage below.
    const auto fullPath = fileUtils->fullPathForFilename(key, &resolution);
    if (!fullPath) return nullptr;

    const std::string lower = lowercase(*fullPath);
    // The test runs on the resolved path in lower case, so "Sky.PVR.GZ" counts as PVR while a bare
    // ".gz" does not. The key is passed on rather than the full path, because addPVRImage resolves
    // the file itself and stores the texture under the key it is given.
    if (lower.ends_with(".pvr") || lower.ends_with(".pvr.gz") || lower.ends_with(".pvr.knz")) return addPVRImage(key);

    platform::Ref<platform::Image> image = platform::Image::imageWithContentsOfFile(*fullPath);
    if (!image) return nullptr;
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) { return t.initWithCGImage(image, resolution); });
    if (!texture) return nullptr;
    store(key, texture);
    // Hands this function's own reference to the autorelease pool. A new texture thus counts 2,
    // one for the map and one for the pool, and falls to 1 when the pool drains unless the caller
    // retained it; removeUnusedTextures relies on that count.
    return platform::autorelease(texture.leak());
}

KNTexture2D* KNTextureCache::addPVRImage(const std::string& path) {
    KNAssert(!path.empty(), "TextureCache: fileimage MUST not be nill");
    const std::string key = KNFileUtils::sharedFileUtils()->standarizePath(path);
    if (KNTexture2D* hit = lookup(key)) {
        giveProgram(hit);
        return hit;
    }
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) { return t.initWithPVRFile(key); });
    if (!texture) return nullptr;
    store(key, texture);
    return platform::autorelease(texture.leak());
}

KNTexture2D* KNTextureCache::addCGImage(platform::Image* image, const std::string* key) {
    KNAssert(image != nullptr, "TextureCache: image MUST not be nill");
    // With a key, a stored texture wins and the image is not looked at, so a changed image under
    // an old key has no effect until that key is removed. Without a key nothing is stored, and the
    // texture lives only as long as the pool or the caller holds it.
    if (key) {
        if (KNTexture2D* hit = lookup(*key)) return hit;
    }
    auto texture =
        platform::make<KNTexture2D>([&](KNTexture2D& t) { return t.initWithCGImage(image, kKNResolutionUnknown); });
    if (!texture) return nullptr;
    if (key) store(*key, texture);
    return platform::autorelease(texture.leak());
}

void KNTextureCache::addImageAsync(const std::string& path, platform::Object* target,
                                   const platform::Selector& selector) {
    KNAssert(!path.empty(), "TextureCache: fileimage MUST not be nill");
    KNAssert(target != nullptr, "TextureCache: target can't be nil");
    KNAssert(static_cast<bool>(selector), "TextureCache: selector can't be NULL");
    const std::string key = KNFileUtils::sharedFileUtils()->standarizePath(path);
    if (KNTexture2D* hit = lookup(key)) {
        giveProgram(hit);
        selector.invoke(target, hit);
        return;
    }
    // The load may outlast the caller's interest in the target, so the closure holds a reference
    // until the selector has been invoked.
    platform::Ref<platform::Object> keepTarget(target);
    loadInBackground(key, [keepTarget, selector](KNTexture2D* texture) { selector.invoke(keepTarget.get(), texture); });
}

void KNTextureCache::addImageAsync(const std::string& path, std::function<void(KNTexture2D*)> block) {
    KNAssert(!path.empty(), "TextureCache: fileimage MUST not be nil");
    const std::string key = KNFileUtils::sharedFileUtils()->standarizePath(path);
    if (KNTexture2D* hit = lookup(key)) {
        giveProgram(hit);
        // An empty block is allowed: the call then only fills the cache.
        if (block) block(hit);
        return;
    }
    loadInBackground(key, std::move(block));
}

platform::GLContext* KNTextureCache::loaderContext() {
    // Requests may come from several threads, and the lock makes sure that they all get the same
    // context.
    std::lock_guard lock(_auxGLContextMutex);
    if (!_auxGLContext) {
        _auxGLContext = platform::GLContext::create(platform::GLAPI::GLES2, _shareGroup.get());
        KNAssert(_auxGLContext, "TextureCache: Could not create EAGL context");
    }
    return _auxGLContext.get();
}

void KNTextureCache::loadInBackground(const std::string& key, std::function<void(KNTexture2D*)> deliver) {
    // The receiving thread is chosen when the request is made, not when the load ends; the main
    // thread stands in while the director has none running.
    platform::Thread* running = KNDirector::sharedDirector()->runningThread();
    if (!running) running = platform::Thread::mainThread();
    platform::Ref<platform::Thread> home(running);
    platform::Ref<KNTextureCache> self(this);
    // Made here rather than inside the job, so a failure to create the context asserts in the
    // caller and not on the loading queue.
    platform::Ref<platform::GLContext> context(loaderContext());

    // The lambda is mutable so that its captures can be moved on into the final block; a const
    // capture would be copied, leaving a reference to be dropped on the loader.
    _loadingQueue->async([self, context, key, home, deliver = std::move(deliver)]() mutable {
        // Declared outside the inner scope so that its reference outlives the autorelease pool,
        // which would otherwise drop the only other one when the load was not stored elsewhere.
        platform::Ref<KNTexture2D> texture;
        {
            platform::GLContextScope current(context.get());
            if (!current) return;
            KNAuxiliaryGLContextScope auxiliary;
            // Everything autoreleased here is released while the loader's
            // context is still current.
            platform::AutoreleasePool pool;
            // Goes through the cache again, so when two requests for one file are queued, the
            // second finds the texture stored by the first and does not decode it twice.
            texture = self->addImage(key);
            // Submits the uploads before the texture is handed over; without a flush the other
            // context of the share group might draw while the commands still wait in this one.
            glFlush();
        }

        // The cache and the texture are let go on the receiving thread, so
        // their GL objects die on the engine's context.
        performBlock(home.get(), [self = std::move(self), texture = std::move(texture), deliver = std::move(deliver)] {
            giveProgram(texture.get());
            if (deliver) deliver(texture.get());
        });
    });
}

// --- Removing ---------------------------------------------------------------------------

void KNTextureCache::removeAllTextures() {
    // The swap empties the map inside the job, and the textures are released when this local goes
    // out of scope, on the calling thread and with the queue free again.
    std::map<std::string, platform::Ref<KNTexture2D>> doomed;
    _dictQueue->sync([&] { doomed.swap(_textures); });
}

void KNTextureCache::removeUnusedTextures() {
    std::vector<platform::Ref<KNTexture2D>> doomed;
    _dictQueue->sync([&] {
        // The keys are copied first so that erasing entries cannot invalidate the iteration.
        std::vector<std::string> keys;
        for (const auto& entry : _textures) keys.push_back(entry.first);
        for (const auto& key : keys) {
            auto it = _textures.find(key);
            // A count of 1 means that only the map holds the texture. One loaded moments ago still
            // has its autorelease reference, counts 2 and survives this call. Moving the reference
            // into doomed leaves the count alone and puts the release off until the job is over.
            if (it->second->retainCount() == 1) {
                doomed.push_back(std::move(it->second));
                _textures.erase(it);
            }
        }
    });
}

void KNTextureCache::removeTexture(KNTexture2D* texture) {
    if (!texture) return;
    // Holds the texture through the job, so that erasing its last map entry cannot destroy it on
    // the dictionary queue or while entries are still being compared with it.
    platform::Ref<KNTexture2D> keep(texture);
    _dictQueue->sync(
        [&] { std::erase_if(_textures, [&](const auto& entry) { return entry.second.get() == texture; }); });
}

void KNTextureCache::removeTextureForKey(const std::string& key) {
    platform::Ref<KNTexture2D> doomed;
    _dictQueue->sync([&] {
        auto it = _textures.find(key);
        if (it == _textures.end()) return;
        doomed = std::move(it->second);
        _textures.erase(it);
    });
}

KNTexture2D* KNTextureCache::textureForKey(const std::string& key) { return lookup(key); }

std::vector<std::string> KNTextureCache::allKeys() {
    std::vector<std::string> keys;
    _dictQueue->sync([&] {
        for (const auto& entry : _textures) keys.push_back(entry.first);
    });
    return keys;
}

void KNTextureCache::dumpCachedTextureInfo() {
    // A listing for a person looking into the engine: a line per texture.
    if (!knDebug()) return;
    std::uint64_t count = 0;
    std::uint64_t totalBytes = 0;
    _dictQueue->sync([&] {
        for (const auto& [key, texture] : _textures) {
            const std::uint32_t bpp = texture->bitsPerPixelForFormat();
            // Counts only the base level, without mipmaps. At 256 x 256 and 32 bpp this is 2097152
            // bits, which the line below prints as 2097152 / 8192 = 256 KB. A texture stored under
            // two keys is listed and added twice.
            const std::uint64_t bits = texture->pixelsWide() * texture->pixelsHigh() * bpp;
            totalBytes += bits / 8;
            count++;
            platform::log(
                "knot2d: \"%s\"\trc=%lu\tid=%lu\t%lu x %lu\t@ %ld bpp =>\t%lu KB", key.c_str(),
                static_cast<unsigned long>(texture->retainCount()), static_cast<unsigned long>(texture->name()),
                static_cast<unsigned long>(texture->pixelsWide()), static_cast<unsigned long>(texture->pixelsHigh()),
                static_cast<long>(bpp), static_cast<unsigned long>(bits / 8192));
        }
    });
    platform::log("knot2d: KNTextureCache dumpDebugInfo:\t%ld textures,\tfor %lu KB (%.2f MB)",
                  static_cast<long>(count), static_cast<unsigned long>(totalBytes / 1024),
                  static_cast<double>(static_cast<float>(totalBytes) * (1.0f / 1048576.0f)));
}
