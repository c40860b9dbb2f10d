// The process-wide cache of downloaded data (pictures and other replies) by
// URL: a memory cache bounded by cost in front of files in the caches folder,
// indexed and trimmed least-recently-used by a KTCacheIndex.
//
//   KTDataDiskCache* cache = KTDataDiskCache::sharedCache();
//   cache->setData(body, url);
//   std::optional<platform::Data> hit = cache->dataForURL(url);
//
// Any thread may call. Files are written atomically and deleted on the serial
// queue "File Cache Queue", in the order asked; a read right after a write may
// miss the file while its write is still queued. Files are named by the
// index (random UUIDs) and only names that can stand as a file of the cache
// folder are ever written, read or deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "social/network/KTCacheIndex.h"
#include "social/network/KTMemoryCache.h"

class KTDataDiskCache : public platform::Object, public KTCacheIndexFileDelegate {
public:
    static constexpr std::uint64_t kInMemoryCacheCostLimit = 0x100000;  // 1 MiB
    static constexpr std::uint64_t kDiskCapacity = 0xa00000;            // 10 MiB

    // Made once, in the caches folder of the sandbox plus "DataDiskCache".
    static KTDataDiskCache* sharedCache();
    // Installs a cache made elsewhere (a test's own); null: the next
    // sharedCache makes a new one.
    static void setSharedCache(KTDataDiskCache* cache);
    static std::string defaultDataCachePath();

    bool init();
    // A cache in `folder` (made with its parents when missing).
    bool initWithPath(const std::string& folder);

    std::optional<platform::Data> dataForURL(const std::string& url);
    void setData(const platform::Data& data, const std::string& url);
    void removeDataForUrl(const std::string& url);
    // When a session ends: the entries of no session, and those of the
    // session's access token when it has one (empty: none).
    void removeDataForSession(const std::string& accessToken);

    std::uint64_t cacheSizeMemory() const { return _inMemoryCache.totalCostLimit(); }
    void setCacheSizeMemory(std::uint64_t bytes) { _inMemoryCache.setTotalCostLimit(bytes); }
    platform::DispatchQueue* fileQueue() const { return _fileQueue.get(); }
    const std::string& dataCachePath() const { return _dataCachePath; }
    KTCacheIndex* cacheIndex() const { return _cacheIndex.get(); }

    // The index's file delegate.
    void cacheIndex(KTCacheIndex* index, const std::string& name, const platform::Data& data) override;
    void cacheIndex(KTCacheIndex* index, const std::string& name) override;

protected:
    ~KTDataDiskCache() override;

private:
    bool doesFileExist(const std::string& name) const;
    // The file's path, or nothing for a name that is no plain file name.
    std::optional<std::string> pathForName(const std::string& name) const;

    KTMemoryCache<platform::Data> _inMemoryCache;
    platform::Ref<KTCacheIndex> _cacheIndex;
    std::string _dataCachePath;
    platform::Ref<platform::DispatchQueue> _fileQueue;
};
