// The index of a disk cache of data files: for each key (a URL text) the
// name of the file holding its data, when it was last used and how big it is.
// The index lives in the SQLite database "cache.db" in the cache folder,
// behind an in-memory cache of entries, and keeps the total size of the files
// under a capacity by removing the entries used least recently. It never
// touches the data files itself: its file delegate writes and deletes them.
//
//   platform::Ref<KTCacheIndex> index = KTCacheIndex::indexWithCacheFolder(folder);
//   index->setDelegate(fileStore);
//   std::string name = index->storeFileForKey(url, data);   // the delegate writes <folder>/<name>
//   std::optional<std::string> hit = index->fileNameForKey(url);
//
// Keys are kept only as SHA-256 digests, because the URLs of a session carry
// its access token: the database holds the digest of each key and, for keys
// with an "access_token" parameter, the digest of that token, so that the
// entries of one session can still be found and removed. File names are
// random UUIDs, whatever the key.
//
// Threads: all database work and every change of the disk usage run on the
// serial queue "Data Cache queue". Callers wait for it only when opening,
// when an entry must be read from the database and when entries are listed
// for removal; writes, removals, trimming and write-backs are queued. Queued
// work keeps the index alive until it has run. The delegate is called on the
// caller's thread to write a file and on the database queue to delete one.
//
// A "cache.db" that is not a database, is damaged or has another layout is
// set aside as "cache.db.damaged" and the index starts empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "platform/store/Database.h"
#include "social/network/KTMemoryCache.h"

class KTCacheIndex;

// One row of the index. The access time and the dirty mark are changed on
// callers' threads and read on the database queue, hence atomic.
class KTCacheEntityInfo : public platform::Object {
public:
    // `key` is the stored (digested) key.
    bool initWithKey(const std::string& key, const std::string& uuid, double accessTime, std::uint64_t fileSize);

    const std::string& uuid() const { return _uuid; }
    const std::string& key() const { return _key; }
    const std::optional<std::string>& tokenDigest() const { return _tokenDigest; }
    void setTokenDigest(std::optional<std::string> digest) { _tokenDigest = std::move(digest); }
    double accessTime() const { return _accessTime.load(); }
    std::uint64_t fileSize() const { return _fileSize; }
    bool isDirty() const { return _dirty.load(); }
    void setDirty(bool dirty) { _dirty.store(dirty); }
    // Now, in seconds since 1 January 2001; marks the entry dirty.
    void registerAccess();

    std::string description() const override;

private:
    std::string _uuid;
    std::string _key;
    std::optional<std::string> _tokenDigest;
    std::atomic<double> _accessTime{0};
    std::uint64_t _fileSize = 0;
    std::atomic<bool> _dirty{false};
};

class KTCacheIndexFileDelegate {
public:
    virtual ~KTCacheIndexFileDelegate() = default;
    // Write `data` as the file `name` of the cache folder.
    virtual void cacheIndex(KTCacheIndex* index, const std::string& name, const platform::Data& data) = 0;
    // Delete the file `name` of the cache folder.
    virtual void cacheIndex(KTCacheIndex* index, const std::string& name) = 0;
};

class KTCacheIndex : public platform::Object {
public:
    static constexpr std::size_t kDefaultEntryCacheCountLimit = 500;

    // Autoreleased; null when the database cannot be opened or made in
    // `folder`.
    static KTCacheIndex* indexWithCacheFolder(const std::string& folder);
    bool initWithCacheFolder(const std::string& folder);

    // The file name for `key`, recording an access; nothing when not indexed.
    std::optional<std::string> fileNameForKey(const std::string& key);
    // Indexes `data` for `key` under a new file name, has the delegate write
    // the file and returns its name; the entry it replaces loses its file.
    // Empty (nothing stored) when the data is 2 GiB or more.
    std::string storeFileForKey(const std::string& key, const platform::Data& data);
    // Forgets `key` and has the delegate delete its file; nothing when the
    // key is not indexed.
    void removeEntryForKey(const std::string& key);
    // Removes every entry whose key carries no "access_token" parameter.
    void removeEntriesWithoutAccessToken();
    // Removes every entry whose key carries `accessToken` as its
    // "access_token" parameter.
    void removeEntriesForAccessToken(const std::string& accessToken);

    std::size_t entryCacheCountLimit() const { return _cachedEntries.countLimit(); }
    void setEntryCacheCountLimit(std::size_t limit) { _cachedEntries.setCountLimit(limit); }
    // May lag behind queued work when read off the database queue.
    std::uint64_t currentDiskUsage() const { return _currentDiskUsage.load(); }
    std::uint64_t diskCapacity() const { return _diskCapacity.load(); }
    void setDiskCapacity(std::uint64_t capacity) { _diskCapacity.store(capacity); }
    KTCacheIndexFileDelegate* delegate() const { return _delegate.load(); }
    void setDelegate(KTCacheIndexFileDelegate* delegate) { _delegate.store(delegate); }
    platform::DispatchQueue* databaseQueue() const { return _databaseQueue.get(); }

    // The digests the database holds instead of keys and tokens.
    static std::string storedKey(const std::string& key);
    // The digest of the "access_token" parameter of `key`; nothing when the
    // key has none.
    static std::optional<std::string> tokenDigestForKey(const std::string& key);

protected:
    ~KTCacheIndex() override;

private:
    bool openDatabase(const std::string& path);
    // Removes the data files of a folder whose index was set aside.
    static void removeDataFiles(const std::filesystem::path& folder);
    void closeDatabase();
    // A statement kept for reuse: prepared the first time, reset with its
    // bindings cleared after that; null (logged) when it does not compile.
    platform::Statement* prepare(std::optional<platform::Statement>& statement, const char* sql);
    // Runs a statement that returns no rows; false (logged) when it fails.
    bool run(platform::Statement& statement);
    bool run(const char* sql);
    void logDatabaseError(const char* what);
    platform::Ref<KTCacheEntityInfo> entryForKey(const std::string& storedKey);
    platform::Ref<KTCacheEntityInfo> readEntryFromDatabase(const std::string& storedKey);
    // The entry of the statement's next row; null at the end or on failure.
    platform::Ref<KTCacheEntityInfo> createCacheEntityInfo(platform::Statement& statement);
    void fetchCurrentDiskUsage();
    void writeEntryInDatabase(KTCacheEntityInfo* entry);
    bool updateEntryInDatabase(KTCacheEntityInfo* entry);
    bool removeEntryFromDatabase(const std::string& storedKey);
    void subtractUsage(std::uint64_t size);
    void trimDatabase();
    // Writes the access times recorded in memory to their rows.
    void refreshAccessTimes();
    void refreshAccessTime(KTCacheEntityInfo* entry);
    void removeEntryWithStoredKey(const std::string& storedKey);
    void removeListedEntries(std::optional<platform::Statement>& statement, const char* sql,
                             const std::optional<std::string>& token);
    // Queues `work` on the database queue with the index kept alive.
    void enqueue(std::function<void()> work);

    std::atomic<KTCacheIndexFileDelegate*> _delegate{nullptr};
    KTMemoryCache<platform::Ref<KTCacheEntityInfo>> _cachedEntries;
    std::atomic<std::uint64_t> _currentDiskUsage{0};
    std::atomic<std::uint64_t> _diskCapacity{0};
    // Database queue only, from here on.
    std::unique_ptr<platform::Database> _database;
    std::optional<platform::Statement> _insertStatement;
    std::optional<platform::Statement> _removeByKeyStatement;
    std::optional<platform::Statement> _selectByKeyStatement;
    std::optional<platform::Statement> _selectWithTokenStatement;
    std::optional<platform::Statement> _selectWithoutTokenStatement;
    std::optional<platform::Statement> _trimStatement;
    std::optional<platform::Statement> _updateStatement;
    std::optional<platform::Statement> _refreshStatement;
    platform::Ref<platform::DispatchQueue> _databaseQueue;
};
