// Sprite sheets from arbitrary files, read as the game reads them: the sheet
// file through the frame cache, its texture named by the sheet. A sheet may
// be refused (nothing added, not recorded as loaded) or raise the cache's
// assertion on a format it does not know; any other outcome must leave a
// frame for every name the sheet lists, with its texture's file name, and
// removing the sheet must take them all away again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/TempInput.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    platform::AutoreleasePool pool;
    const std::string path = fuzz_support::writeScratch(bytes, size);
    KNSpriteFrameCache* cache = KNSpriteFrameCache::sharedSpriteFrameCache();
    const auto sheet = platform::propertyListFromData(platform::Data(bytes, bytes + size));
    try {
        cache->addSpriteFramesWithFile(path);
    } catch (const platform::Exception& e) {
        // Only an unknown format may raise, and only from a sheet that reads.
        const auto& metadata = sheet ? (*sheet)["metadata"] : platform::Value();
        if (e.name() != platform::kInternalInconsistencyException || !metadata.isDictionary()) std::abort();
        const std::int64_t format = metadata["format"].integerValue();
        if (format >= 0 && format < 4) std::abort();
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
        return 0;
    }
    if (!sheet || !sheet->isDictionary()) {
        if (cache->isLoaded(path) || cache->frameCount() != 0) std::abort();
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
        return 0;
    }
    if (!cache->isLoaded(path)) std::abort();
    for (const auto& [name, frameDict] : (*sheet)["frames"].dictionaryValue()) {
        KNSpriteFrame* frame = cache->spriteFrameByName(name);
        if (!frame || frame->textureFilename().empty()) std::abort();
        (void)frame->rect();
        (void)frame->offset();
        (void)frame->originalSize();
    }
    cache->removeSpriteFramesFromFile(path);
    // Aliases stay, but every frame they lead to was the sheet's own.
    for (const auto& [name, frameDict] : (*sheet)["frames"].dictionaryValue())
        if (cache->spriteFrameByName(name)) std::abort();
    if (cache->isLoaded(path)) std::abort();
    KNSpriteFrameCache::purgeSharedSpriteFrameCache();
    return 0;
}
