/*
 * Caches data by URL in memory and in files of one folder. Reads try memory first and then the
 * file the index names; writes go to both. The index decides on names and trimming and calls back
 * through the two cacheIndex methods, which queue the actual writes and deletions on a serial file
 * queue. Without an index the cache works from memory alone.
 */
#include "social/network/KTDataDiskCache.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "social/core/KTLogger.h"

namespace {

std::mutex gSharedDiskCacheMutex;
platform::SharedInstance<KTDataDiskCache> gSharedDiskCache;

void logDiskCacheError(const std::string& line) { KTLogger::singleShotLogEntry(KTLoggingBehaviorCacheErrors, line); }

// Runs `work`; a failure raised inside is logged, not passed on.
template <class Work>
void guarded(Work&& work) {
    // Other types of exception still pass through. Callers fill results by reference, so whatever
    // was found before a failure is still returned.
    try {
        work();
    } catch (const platform::Exception& e) {
        logDiskCacheError("KTDiskCache error: " + e.reason());
    } catch (const std::exception& e) {
        logDiskCacheError(std::string("KTDiskCache error: ") + e.what());
    }
}

}  // namespace

// The lock covers the first creation too, so two threads asking at once get the same cache.
KTDataDiskCache* KTDataDiskCache::sharedCache() {
    std::lock_guard lock(gSharedDiskCacheMutex);
    return gSharedDiskCache.get([](KTDataDiskCache& cache) { return cache.init(); });
}

void KTDataDiskCache::setSharedCache(KTDataDiskCache* cache) {
    std::lock_guard lock(gSharedDiskCacheMutex);
    gSharedDiskCache.set(cache);
}

std::string KTDataDiskCache::defaultDataCachePath() { return platform::Sandbox::cachesDirectory() + "/DataDiskCache"; }

bool KTDataDiskCache::init() { return initWithPath(defaultDataCachePath()); }

// Returns true even when the folder or the index cannot be made. _cacheIndex is then null, which
// is why its users test it first.
bool KTDataDiskCache::initWithPath(const std::string& folder) {
    _dataCachePath = folder;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Needed before the delegate is set, since the index's callbacks queue their work here.
    _fileQueue = platform::DispatchQueue::serial("File Cache Queue");
    {
        // The cache is the index's one owner: the index closes with it, as a
        // count left in a long-lived pool would keep it open.
        platform::AutoreleasePool pool;
        _cacheIndex = KTCacheIndex::indexWithCacheFolder(folder);
    }
    if (_cacheIndex) {
        _cacheIndex->setDiskCapacity(kDiskCapacity);
        _cacheIndex->setDelegate(this);
    }
    _inMemoryCache.setTotalCostLimit(kInMemoryCacheCostLimit);
    return true;
}

// The order matters: draining the database queue can add deletions to the file queue, so the file
// queue is drained last. In between, the delegate is cleared so that the index no longer calls a
// cache that is going away.
KTDataDiskCache::~KTDataDiskCache() {
    if (_cacheIndex) {
        // Work the index has queued may still ask for files to be deleted.
        _cacheIndex->databaseQueue()->sync([] {});
        _cacheIndex->setDelegate(nullptr);
    }
    if (_fileQueue) _fileQueue->sync([] {});
}

// Names also come back from database rows, so each is checked before it becomes a path. Callers
// skip the file when they get nothing.
std::optional<std::string> KTDataDiskCache::pathForName(const std::string& name) const {
    if (!platform::Sandbox::isSafeFileName(name)) {
        logDiskCacheError("KTDiskCache error: refusing the file name " + name);
        return std::nullopt;
    }
    return _dataCachePath + "/" + name;
}

bool KTDataDiskCache::doesFileExist(const std::string& name) const {
    auto path = pathForName(name);
    std::error_code ignored;
    return path && std::filesystem::exists(*path, ignored);
}

std::optional<platform::Data> KTDataDiskCache::dataForURL(const std::string& url) {
    std::optional<platform::Data> found;
    guarded([&] {
        found = _inMemoryCache.objectForKey(url);
        // Asked even on a memory hit, so that the use counts for trimming.
        std::optional<std::string> name = _cacheIndex ? _cacheIndex->fileNameForKey(url) : std::nullopt;
        // The index can name a file whose write is still queued or has failed; that counts as a
        // miss.
        if (found || !name || !doesFileExist(*name)) return;
        // Dereferenced without a test because doesFileExist has just accepted the same name.
        found = platform::readFile(*pathForName(*name));
        // The cost is the size in bytes, counted against the limit set in initWithPath.
        if (found) _inMemoryCache.setObject(*found, url, found->size());
    });
    return found;
}

void KTDataDiskCache::setData(const platform::Data& data, const std::string& url) {
    guarded([&] {
        if (_cacheIndex) _cacheIndex->storeFileForKey(url, data);
        // Serves reads while the file is still waiting to be written, and also keeps data the
        // index refused for its size.
        _inMemoryCache.setObject(data, url, data.size());
    });
}

void KTDataDiskCache::removeDataForUrl(const std::string& url) {
    guarded([&] {
        // Both copies must go, as dataForURL answers from memory even when the index no longer
        // knows the URL.
        _inMemoryCache.removeObjectForKey(url);
        if (_cacheIndex) _cacheIndex->removeEntryForKey(url);
    });
}

void KTDataDiskCache::removeDataForSession(const std::string& accessToken) {
    // The memory cache cannot tell whose data it holds, so none of it stays.
    _inMemoryCache.removeAllObjects();
    if (!_cacheIndex) return;
    // Entries without a token cannot be tied to a session, so they go as well. For token T1, "/a"
    // and "/b?access_token=T1" leave the disk while "/c?access_token=T2" stays.
    _cacheIndex->removeEntriesWithoutAccessToken();
    if (!accessToken.empty()) _cacheIndex->removeEntriesForAccessToken(accessToken);
}

void KTDataDiskCache::cacheIndex(KTCacheIndex*, const std::string& name, const platform::Data& data) {
    auto path = pathForName(name);
    if (!path) return;
    // The job owns copies of the path and the data and does not refer to the cache. Being serial,
    // the queue keeps a write and a later deletion of the same name in order.
    _fileQueue->async([path = *path, data] {
        if (!platform::writeFile(path, data)) logDiskCacheError("KTDiskCache error: could not write " + path);
    });
}

void KTDataDiskCache::cacheIndex(KTCacheIndex*, const std::string& name) {
    auto path = pathForName(name);
    if (!path) return;
    _fileQueue->async([path = *path] {
        // A file that is already gone is no error here.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    });
}
