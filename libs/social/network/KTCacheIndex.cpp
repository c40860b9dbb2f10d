/*
 * Maps each cache key to the name, size and last use of a data file, in memory and in a SQLite
 * table. A lookup digests the key, tries the in-memory entries, then the row, and records the use
 * in memory alone. A store picks a new file name, queues the row and a possible trim, and has the
 * delegate write the file; removal and trimming drop rows and have it delete files. Apart from the
 * destructor, code using the connection or changing the usage runs on one serial queue, which
 * takes the place of locks, so work already there must not call methods that wait for it.
 */
#include "social/network/KTCacheIndex.h"

#include <cctype>
#include <cinttypes>
#include <filesystem>
#include <system_error>

#include "platform/crypto/Digest.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "social/core/KTLogger.h"
#include "social/core/KTUtility.h"

// How the index and its database relate:
//
//   callers ──► in-memory entries (500) ──miss──► sync read on the queue ──► cache.db
//      │                                                                       ▲
//      └── store / remove / eviction of a dirty entry ──async on the queue ────┘
//
// Access times change in memory first; a changed ("dirty") entry reaches the
// database when it leaves the in-memory cache, before each trim and when the
// index closes, so that trimming and a later run see every recorded use.

namespace {

constexpr const char* kCacheDatabaseName = "cache.db";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS cache_index (uuid TEXT, key TEXT PRIMARY KEY, access_time REAL, file_size INTEGER, "
    "token TEXT)";
// CREATE TABLE IF NOT EXISTS leaves an existing table alone whatever its columns are. Naming all
// five columns here makes the statement fail to compile when one is missing; it is only prepared,
// never stepped.
constexpr const char* kLayoutProbe = "SELECT uuid, key, access_time, file_size, token FROM cache_index LIMIT 0";
// The values go in by position, so the binds in writeEntryInDatabase have to follow the column
// order of kCreateTable. The key is the primary key, so a plain INSERT fails when its row exists;
// that is why the row is looked up first.
constexpr const char* kInsert = "INSERT INTO cache_index VALUES (?, ?, ?, ?, ?)";
constexpr const char* kRemoveByKey = "DELETE FROM cache_index WHERE key=?";
constexpr const char* kSelectByKey = "SELECT uuid, key, access_time, file_size, token FROM cache_index WHERE key = ?";
constexpr const char* kSelectWithToken =
    "SELECT uuid, key, access_time, file_size, token FROM cache_index WHERE token = ?";
// A separate statement is needed because in SQL "token = NULL" is true for no row, so binding NULL
// to kSelectWithToken would find nothing.
constexpr const char* kSelectWithoutToken =
    "SELECT uuid, key, access_time, file_size, token FROM cache_index WHERE token IS NULL";
constexpr const char* kUpdate = "UPDATE cache_index SET uuid=?, access_time=?, file_size=?, token=? WHERE key=?";
constexpr const char* kRefreshAccessTime = "UPDATE cache_index SET access_time=? WHERE key=? AND uuid=?";
// Joins the table with itself to give each row a running total: its own size plus the sizes of the
// rows used before it. Files of 10, 15 and 20 bytes, oldest first, get 10, 25 and 45; with a limit
// of 30 the first two are copied into "trimmed". The copy lets the files be deleted one by one
// before the rows go.
constexpr const char* kTrim =
    "CREATE TABLE trimmed AS SELECT uuid, key, access_time, file_size, running_total FROM ( SELECT a1.uuid, a1.key, "
    "a1.access_time, a1.file_size, SUM(a2.file_size) running_total FROM cache_index a1, cache_index a2 WHERE "
    "a1.access_time > a2.access_time OR (a1.access_time = a2.access_time AND a1.uuid = a2.uuid) GROUP BY a1.uuid "
    "ORDER BY a1.access_time) rt WHERE rt.running_total <= ?";
constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 31;  // the size column is read as a 32-bit integer

void logCacheError(const std::string& line) { KTLogger::singleShotLogEntry(KTLoggingBehaviorCacheErrors, line); }

}  // namespace

bool KTCacheEntityInfo::initWithKey(const std::string& key, const std::string& uuid, double accessTime,
                                    std::uint64_t fileSize) {
    _key = key;
    _uuid = uuid;
    _accessTime = accessTime;
    _fileSize = fileSize;
    return true;
}

// The time is stored before the mark, so a thread that sees the mark set here also reads this time
// or a later one.
void KTCacheEntityInfo::registerAccess() {
    _accessTime = platform::Date::now().timeIntervalSinceReferenceDate();
    _dirty = true;
}

std::string KTCacheEntityInfo::description() const {
    return platform::format("<KTCacheEntityInfo: %p, uuid: %s, accessTime: %f, fileSize: %" PRIu64 ">", this,
                            _uuid.c_str(), accessTime(), _fileSize);
}

std::string KTCacheIndex::storedKey(const std::string& key) {
    return platform::hexDigest(platform::DigestAlgorithm::SHA256, key);
}

// The name counts only at the start of a parameter, after '?', '&' or '#', so "my_access_token="
// is passed over and the search goes on. In "/p?access_token=a%2Bb&x=1" the name is found at 3,
// the value runs from 16 up to the '&' at 21, and "a%2Bb" is unescaped to "a+b" before hashing.
// Unescaping makes the digest equal to the one removeEntriesForAccessToken computes from the plain
// token. If it yields nothing, the raw text is hashed.
std::optional<std::string> KTCacheIndex::tokenDigestForKey(const std::string& key) {
    static constexpr std::string_view kName = "access_token=";
    for (std::size_t at = key.find(kName); at != std::string::npos; at = key.find(kName, at + 1)) {
        if (at == 0 || (key[at - 1] != '?' && key[at - 1] != '&' && key[at - 1] != '#')) continue;
        const std::size_t begin = at + kName.size();
        const std::size_t end = key.find_first_of("&#", begin);
        const std::string escaped = key.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        return platform::hexDigest(platform::DigestAlgorithm::SHA256,
                                   platform::percentUnescape(escaped, platform::PlusSign::Space).value_or(escaped));
    }
    return std::nullopt;
}

KTCacheIndex* KTCacheIndex::indexWithCacheFolder(const std::string& folder) {
    return platform::makeAutoreleased<KTCacheIndex>(
        [&](KTCacheIndex& index) { return index.initWithCacheFolder(folder); });
}

bool KTCacheIndex::initWithCacheFolder(const std::string& folder) {
    // Created before anything else, since opening the database already runs on it.
    _databaseQueue = platform::DispatchQueue::serial("Data Cache queue");
    const std::string path = folder + "/" + kCacheDatabaseName;
    bool opened = false;
    _databaseQueue->sync([&] { opened = openDatabase(path); });
    if (!opened) return false;
    _cachedEntries.setCountLimit(kDefaultEntryCacheCountLimit);
    _cachedEntries.setEvictionHandler([this](const platform::Ref<KTCacheEntityInfo>& entry) {
        // Written back so that no recorded access is lost.
        if (entry->isDirty()) enqueue([this, entry] { refreshAccessTime(entry); });
    });
    // Queued before a caller can have the index, so on the serial queue it runs ahead of the first
    // store. That store then adds to the loaded total and compares the real usage with the
    // capacity.
    enqueue([this] { fetchCurrentDiskUsage(); });
    return true;
}

namespace {

// The shape of the data files' names (the index's uuids).
bool isDataFileName(const std::string& name) {
    // 32 hex digits and 4 dashes make 36 characters. "cache.db" and "cache.db.damaged" have 8 and
    // 16, so they fail at once and removeDataFiles leaves them in place.
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for negative values, which a plain char can have
        // for bytes above 127.
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

void KTCacheIndex::removeDataFiles(const std::filesystem::path& folder) {
    // With an error code the iterator's constructor does not throw: a folder that cannot be opened
    // gives an empty loop. Only files that really went are counted.
    std::error_code error;
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error) && isDataFileName(entry.path().filename().string()))
            removed += std::filesystem::remove(entry.path(), error) ? 1 : 0;
    if (removed) logCacheError(platform::format("KTCacheIndex: removed %zu data files of the damaged index", removed));
}

bool KTCacheIndex::openDatabase(const std::string& path) {
    platform::DatabaseOptions options;
    options.setUp = [](platform::Database& db) {
        // exec returns an error on failure, so a true result here means the table could not be
        // made.
        if (db.exec(kCreateTable)) return false;
        // A table of another layout is set aside like a damaged file.
        if (!db.prepare(kLayoutProbe).ok()) {
            db.markDamaged("the cache index has another layout");
            return false;
        }
        return true;
    };
    // One set-aside index at a time: it is kept for a look, not for ever.
    options.setAsideName = [](const std::string& damaged) { return damaged + ".damaged"; };
    std::optional<platform::Error> error;
    _database = platform::Database::open(path, options, &error);
    if (!_database) {
        logCacheError(platform::format("KTCacheIndex: SQLite error: %s",
                                       error ? error->localizedDescription().c_str() : "no database"));
        return false;
    }
    if (!_database->setAsidePath().empty()) {
        logCacheError("KTCacheIndex: set the damaged " + path + " aside and started a new index");
        // The new index knows none of the old one's data files: they would
        // stay on disk for ever, outside the capacity.
        removeDataFiles(std::filesystem::path(path).parent_path());
    }
    return true;
}

// On these pointers reset() is the optional's own and destroys the statement, unlike in prepare. A
// statement member added later belongs in this list too.
void KTCacheIndex::closeDatabase() {
    // The statements go before the connection they were prepared on.
    for (std::optional<platform::Statement>* statement :
         {&_insertStatement, &_removeByKeyStatement, &_selectByKeyStatement, &_selectWithTokenStatement,
          &_selectWithoutTokenStatement, &_trimStatement, &_updateStatement, &_refreshStatement})
        statement->reset();
    _database.reset();
}

// The handler goes first, because a write-back queued from here would take a new reference to an
// object already being destroyed. The remaining dirty times are then written directly while the
// connection is open. _database is null when opening failed, and there is nothing to write then.
KTCacheIndex::~KTCacheIndex() {
    // Queued work keeps the index alive, so nothing else uses the database
    // now, on whichever thread the last reference went.
    _cachedEntries.setEvictionHandler(nullptr);
    if (_database) refreshAccessTimes();
    closeDatabase();
}

void KTCacheIndex::enqueue(std::function<void()> work) {
    // The job holds this reference, so the last one may be dropped on the queue itself. The
    // destructor therefore must not wait for the queue: it would be waiting for itself.
    platform::Ref<KTCacheIndex> self(this);
    _databaseQueue->async([self, work = std::move(work)] { work(); });
}

void KTCacheIndex::logDatabaseError(const char* what) {
    logCacheError(
        platform::format("KTCacheIndex: SQLite error: %s", _database->lastError(what).localizedDescription().c_str()));
}

platform::Statement* KTCacheIndex::prepare(std::optional<platform::Statement>& statement, const char* sql) {
    // Through the optional, "->" reaches the statement, so this rewinds it for another run and
    // keeps it compiled. Clearing the bindings keeps a value of the previous use from slipping
    // into the next.
    if (statement) {
        statement->reset();
        statement->clearBindings();
        return &*statement;
    }
    platform::Statement prepared = _database->prepare(sql);
    if (!prepared.ok()) {
        logDatabaseError("prepare");
        return nullptr;
    }
    // Kept only once it has compiled, so after a failure the next call tries again.
    statement.emplace(std::move(prepared));
    return &*statement;
}

bool KTCacheIndex::run(platform::Statement& statement) {
    // Anything but Done counts as failure, a returned row included, so statements that yield rows
    // are stepped elsewhere.
    if (statement.step() == platform::Statement::Step::Done) return true;
    logDatabaseError("step");
    // A statement left mid-way would keep the database's lock.
    statement.reset();
    return false;
}

bool KTCacheIndex::run(const char* sql) {
    if (!_database->exec(sql)) return true;
    logDatabaseError("exec");
    return false;
}

platform::Ref<KTCacheEntityInfo> KTCacheIndex::createCacheEntityInfo(platform::Statement& statement) {
    const platform::Statement::Step stepped = statement.step();
    if (stepped != platform::Statement::Step::Row) {
        if (stepped == platform::Statement::Step::Failed) logDatabaseError("step");
        return nullptr;
    }
    // Relies on the column order shared by the SELECT statements: uuid 0, key 1, access time 2,
    // size 3, token 4. The size is cut to 32 bits, which loses nothing for stored files, as
    // storeFileForKey accepts at most 2147483647 bytes. The new entry is not dirty, since it
    // equals its row.
    auto entry = platform::make<KTCacheEntityInfo>([&](KTCacheEntityInfo& info) {
        return info.initWithKey(statement.text(1), statement.text(0), statement.real(2),
                                static_cast<std::uint32_t>(statement.int64(3)));
    });
    if (!statement.isNull(4)) entry->setTokenDigest(statement.text(4));
    return entry;
}

platform::Ref<KTCacheEntityInfo> KTCacheIndex::readEntryFromDatabase(const std::string& key) {
    platform::Statement* select = prepare(_selectByKeyStatement, kSelectByKey);
    if (!select) return nullptr;
    platform::Ref<KTCacheEntityInfo> entry = createCacheEntityInfo(select->bind(1, key));
    // A statement left on a row would keep the database's read lock.
    select->reset();
    return entry;
}

// A key found nowhere is not remembered, so each lookup of it reads the database again. Not for
// use on the database queue, because a miss waits for that queue.
platform::Ref<KTCacheEntityInfo> KTCacheIndex::entryForKey(const std::string& key) {
    if (auto cached = _cachedEntries.objectForKey(key)) return *cached;
    platform::Ref<KTCacheEntityInfo> entry;
    // Writes queued earlier run before this read, so an entry that was stored and then evicted
    // from memory is still found.
    _databaseQueue->sync([&] { entry = readEntryFromDatabase(key); });
    if (entry) _cachedEntries.setObject(entry, key);
    return entry;
}

std::optional<std::string> KTCacheIndex::fileNameForKey(const std::string& key) {
    platform::Ref<KTCacheEntityInfo> entry = entryForKey(storedKey(key));
    if (!entry) return std::nullopt;
    entry->registerAccess();
    return entry->uuid();
}

std::string KTCacheIndex::storeFileForKey(const std::string& key, const platform::Data& data) {
    if (data.size() >= kMaxFileSize) {
        logCacheError(
            platform::format("KTCacheIndex: not storing %zu bytes, the index takes files below 2 GiB", data.size()));
        return "";
    }
    const std::string stored = storedKey(key);
    // A fresh name for each store means that new data never overwrites the file of the entry it
    // replaces; writeEntryInDatabase has the old file deleted.
    const std::string uuid = KTUtility::newUUIDString();
    auto entry = platform::make<KTCacheEntityInfo>(
        [&](KTCacheEntityInfo& info) { return info.initWithKey(stored, uuid, 0, data.size()); });
    // Set before the entry is queued or cached, as the token digest is a plain field that other
    // threads then read without a lock. registerAccess replaces the initial time 0 and marks the
    // entry dirty until its row is written.
    entry->setTokenDigest(tokenDigestForKey(key));
    entry->registerAccess();
    enqueue([this, entry] {
        // The new size is added first and a replaced one taken off during the write: at a usage of
        // 100, replacing 30 bytes by 50 goes to 150 and then 120. Only after that is the total
        // compared with the capacity.
        _currentDiskUsage += entry->fileSize();
        writeEntryInDatabase(entry);
        // The capacity starts at 0, where any stored byte sets off a trim, so it should be set
        // before the first store.
        if (_currentDiskUsage.load() > _diskCapacity.load()) trimDatabase();
    });
    if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, uuid, data);
    _cachedEntries.setObject(entry, stored);
    return uuid;
}

namespace {

// The token column: the digest, or NULL for a key without a token.
void bindToken(platform::Statement& statement, int index, const std::optional<std::string>& token) {
    if (token)
        statement.bind(index, *token);
    else
        statement.bindNull(index);
}

}  // namespace

void KTCacheIndex::writeEntryInDatabase(KTCacheEntityInfo* entry) {
    platform::Ref<KTCacheEntityInfo> existing = readEntryFromDatabase(entry->key());
    if (existing) {
        // The row is pointed at the new file before the old one is deleted. If the update fails,
        // the row still names a file that has not been touched.
        if (!updateEntryInDatabase(entry)) return;
        if (existing->uuid() != entry->uuid()) {
            // The replaced file goes, and so does its share of the usage.
            if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, existing->uuid());
            subtractUsage(existing->fileSize());
        }
        return;
    }
    platform::Statement* insert = prepare(_insertStatement, kInsert);
    if (!insert) return;
    insert->bind(1, entry->uuid()).bind(2, entry->key()).bind(3, entry->accessTime());
    insert->bind(4, static_cast<std::int64_t>(entry->fileSize()));
    bindToken(*insert, 5, entry->tokenDigest());
    if (run(*insert)) entry->setDirty(false);
}

bool KTCacheIndex::updateEntryInDatabase(KTCacheEntityInfo* entry) {
    platform::Statement* update = prepare(_updateStatement, kUpdate);
    if (!update) return false;
    update->bind(1, entry->uuid()).bind(2, entry->accessTime()).bind(3, static_cast<std::int64_t>(entry->fileSize()));
    bindToken(*update, 4, entry->tokenDigest());
    // The key is bound last because it stands in the WHERE clause, as the fifth parameter of
    // kUpdate.
    update->bind(5, entry->key());
    if (!run(*update)) return false;
    entry->setDirty(false);
    return true;
}

void KTCacheIndex::refreshAccessTimes() {
    for (const auto& entry : _cachedEntries.values())
        if (entry->isDirty()) refreshAccessTime(entry);
}

void KTCacheIndex::refreshAccessTime(KTCacheEntityInfo* entry) {
    platform::Statement* refresh = prepare(_refreshStatement, kRefreshAccessTime);
    if (!refresh) return;
    // Only the row of this very file: a row trimmed, removed or replaced
    // meanwhile is not brought back or changed.
    refresh->bind(1, entry->accessTime()).bind(2, entry->key()).bind(3, entry->uuid());
    // An UPDATE that matches no row succeeds as well, so the change count decides. Without a
    // matching row the entry stays dirty.
    if (run(*refresh) && _database->changes() > 0) entry->setDirty(false);
}

bool KTCacheIndex::removeEntryFromDatabase(const std::string& key) {
    platform::Statement* remove = prepare(_removeByKeyStatement, kRemoveByKey);
    return remove && run(remove->bind(1, key));
}

void KTCacheIndex::subtractUsage(std::uint64_t size) {
    // The count is unsigned: taking 8 from 5 would wrap to nearly 2^64 and make every later store
    // trim. The recount fits because callers change the rows before calling, so the sum already
    // leaves the removed size out.
    if (_currentDiskUsage.load() < size) {
        logCacheError("KTCacheIndex: Our disk usage is out of whack");
        fetchCurrentDiskUsage();
        return;
    }
    _currentDiskUsage -= size;
}

void KTCacheIndex::fetchCurrentDiskUsage() {
    // Over an empty table SUM gives one row holding NULL, which SQLite reads as the integer 0. On
    // failure the previous count stays.
    platform::Statement sum = _database->prepare("SELECT SUM(file_size) FROM cache_index");
    if (sum.step() == platform::Statement::Step::Row)
        _currentDiskUsage = static_cast<std::uint64_t>(sum.int64(0));
    else
        logDatabaseError("disk usage");
}

void KTCacheIndex::removeEntryForKey(const std::string& key) { removeEntryWithStoredKey(storedKey(key)); }

void KTCacheIndex::removeEntryWithStoredKey(const std::string& key) {
    // The entry is fetched even though it is about to go, because the queued part needs its file
    // name and size.
    platform::Ref<KTCacheEntityInfo> entry = entryForKey(key);
    if (!entry) return;
    // Clears the mark before the entry leaves memory, so that the eviction handler has no reason
    // to queue a write-back for it.
    entry->setDirty(false);
    _cachedEntries.removeObjectForKey(key);
    enqueue([this, entry] {
        // The row goes first; if that fails, the usage and the file stay as they are.
        if (!removeEntryFromDatabase(entry->key())) return;
        subtractUsage(entry->fileSize());
        if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, entry->uuid());
    });
}

void KTCacheIndex::removeListedEntries(std::optional<platform::Statement>& statement, const char* sql,
                                       const std::optional<std::string>& tokenDigest) {
    // Rows are collected first and removed after the sync block, because removeEntryWithStoredKey
    // may itself wait for the database queue.
    std::vector<platform::Ref<KTCacheEntityInfo>> rows;
    _databaseQueue->sync([&] {
        platform::Statement* select = prepare(statement, sql);
        if (!select) return;
        if (tokenDigest) select->bind(1, *tokenDigest);
        while (platform::Ref<KTCacheEntityInfo> row = createCacheEntityInfo(*select)) rows.push_back(row);
        select->reset();
    });
    for (const auto& row : rows) {
        // Puts the row just read into memory so that the removal finds it there instead of reading
        // it again. An entry already cached is kept.
        if (!_cachedEntries.objectForKey(row->key())) _cachedEntries.setObject(row, row->key());
        removeEntryWithStoredKey(row->key());
    }
}

void KTCacheIndex::removeEntriesWithoutAccessToken() {
    removeListedEntries(_selectWithoutTokenStatement, kSelectWithoutToken, std::nullopt);
}

void KTCacheIndex::removeEntriesForAccessToken(const std::string& accessToken) {
    removeListedEntries(_selectWithTokenStatement, kSelectWithToken,
                        platform::hexDigest(platform::DigestAlgorithm::SHA256, accessToken));
}

// Runs on the database queue, from the job a store queues. It picks the least recently used rows
// into a side table, has their files deleted, and then deletes the rows and lowers the usage.
void KTCacheIndex::trimDatabase() {
    // Uses recorded in memory count as much as those in the database.
    refreshAccessTimes();
    // A trim that stopped half-way can leave this table behind, and kTrim's CREATE TABLE would
    // then fail.
    if (!run("DROP TABLE IF EXISTS trimmed")) return;
    platform::Statement* select = prepare(_trimStatement, kTrim);
    if (!select) return;
    // Aims at 80 percent of the capacity, so that the next store does not trim again at once. With
    // a capacity of 100 and a usage of 110 the limit is 30; files of 10, 15 and 20 bytes, oldest
    // first, lose the first two, which leaves 85.
    const double toFree =
        static_cast<double>(_currentDiskUsage.load()) - 0.8 * static_cast<double>(_diskCapacity.load());
    if (!run(select->bind(1, static_cast<std::int64_t>(toFree)))) return;
    // Prepared only now, because the table it reads has just been created.
    platform::Statement trimmed = _database->prepare("SELECT uuid, key, file_size FROM trimmed");
    std::uint64_t total = 0;
    platform::Statement::Step stepped;
    while ((stepped = trimmed.step()) == platform::Statement::Step::Row) {
        total += static_cast<std::uint32_t>(trimmed.int64(2));
        const std::string key = trimmed.text(1);
        platform::Ref<KTCacheEntityInfo> cached = _cachedEntries.objectForKey(key).value_or(nullptr);
        // As in removeEntryWithStoredKey, no write-back should be queued for a row that is about
        // to go.
        if (cached) cached->setDirty(false);
        _cachedEntries.removeObjectForKey(key);
        if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, trimmed.text(0));
    }
    if (stepped != platform::Statement::Step::Done) {
        logDatabaseError("trim");
        return;
    }
    // Lets go of the reading statement, as SQLite refuses to drop a table while a read of it is
    // open.
    trimmed = platform::Statement(nullptr, "");
    if (!run("DELETE FROM cache_index WHERE key IN (SELECT key from trimmed)")) return;
    subtractUsage(total);
    run("DROP TABLE IF EXISTS trimmed");
}
