#include "social/network/KTCacheIndex.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cctype>
#include <cinttypes>
#include <filesystem>
#include <system_error>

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
constexpr const char* kLayoutProbe = "SELECT uuid, key, access_time, file_size, token FROM cache_index LIMIT 0";
constexpr const char* kInsert = "INSERT INTO cache_index VALUES (?, ?, ?, ?, ?)";
constexpr const char* kRemoveByKey = "DELETE FROM cache_index WHERE key=?";
constexpr const char* kSelectByKey = "SELECT uuid, key, access_time, file_size, token FROM cache_index WHERE key = ?";
constexpr const char* kSelectWithToken =
    "SELECT uuid, key, access_time, file_size, token FROM cache_index WHERE token = ?";
constexpr const char* kSelectWithoutToken =
    "SELECT uuid, key, access_time, file_size, token FROM cache_index WHERE token IS NULL";
constexpr const char* kUpdate = "UPDATE cache_index SET uuid=?, access_time=?, file_size=?, token=? WHERE key=?";
constexpr const char* kRefreshAccessTime = "UPDATE cache_index SET access_time=? WHERE key=? AND uuid=?";
constexpr const char* kTrim =
    "CREATE TABLE trimmed AS SELECT uuid, key, access_time, file_size, running_total FROM ( SELECT a1.uuid, a1.key, "
    "a1.access_time, a1.file_size, SUM(a2.file_size) running_total FROM cache_index a1, cache_index a2 WHERE "
    "a1.access_time > a2.access_time OR (a1.access_time = a2.access_time AND a1.uuid = a2.uuid) GROUP BY a1.uuid "
    "ORDER BY a1.access_time) rt WHERE rt.running_total <= ?";
constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 31;  // the size column is read as a 32-bit integer

void logCacheError(const std::string& line) { KTLogger::singleShotLogEntry(KTLoggingBehaviorCacheErrors, line); }

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column)) : "";
}

}  // namespace

bool KTCacheEntityInfo::initWithKey(const std::string& key, const std::string& uuid, double accessTime,
                                    std::uint64_t fileSize) {
    _key = key;
    _uuid = uuid;
    _accessTime = accessTime;
    _fileSize = fileSize;
    return true;
}

void KTCacheEntityInfo::registerAccess() {
    _accessTime = platform::Date::now().timeIntervalSinceReferenceDate();
    _dirty = true;
}

std::string KTCacheEntityInfo::description() const {
    return platform::format("<KTCacheEntityInfo: %p, uuid: %s, accessTime: %f, fileSize: %" PRIu64 ">", this,
                            _uuid.c_str(), accessTime(), _fileSize);
}

std::string KTCacheIndex::storedKey(const std::string& key) { return sha256Hex(key); }

std::optional<std::string> KTCacheIndex::tokenDigestForKey(const std::string& key) {
    static constexpr std::string_view kName = "access_token=";
    for (std::size_t at = key.find(kName); at != std::string::npos; at = key.find(kName, at + 1)) {
        if (at == 0 || (key[at - 1] != '?' && key[at - 1] != '&' && key[at - 1] != '#')) continue;
        const std::size_t begin = at + kName.size();
        const std::size_t end = key.find_first_of("&#", begin);
        const std::string escaped = key.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        return sha256Hex(platform::percentUnescape(escaped, platform::PlusSign::Space).value_or(escaped));
    }
    return std::nullopt;
}

platform::Ref<KTCacheIndex> KTCacheIndex::indexWithCacheFolder(const std::string& folder) {
    return platform::make<KTCacheIndex>([&](KTCacheIndex& index) { return index.initWithCacheFolder(folder); });
}

bool KTCacheIndex::initWithCacheFolder(const std::string& folder) {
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
    enqueue([this] { fetchCurrentDiskUsage(); });
    return true;
}

namespace {

// The shape of the data files' names (the index's uuids).
bool isDataFileName(const std::string& name) {
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

void KTCacheIndex::removeDataFiles(const std::filesystem::path& folder) {
    std::error_code error;
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error) && isDataFileName(entry.path().filename().string()))
            removed += std::filesystem::remove(entry.path(), error) ? 1 : 0;
    if (removed) logCacheError(platform::format("KTCacheIndex: removed %zu data files of the damaged index", removed));
}

bool KTCacheIndex::openDatabase(const std::string& path) {
    enum class Opening { Ok, Failed, Damaged };
    auto open = [&]() {
        if (sqlite3_open_v2(path.c_str(), &_database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return Opening::Failed;
        const int created = sqlite3_exec(_database, kCreateTable, nullptr, nullptr, nullptr);
        if (created == SQLITE_NOTADB || created == SQLITE_CORRUPT) return Opening::Damaged;
        if (created != SQLITE_OK) return Opening::Failed;
        // A table of another layout, or pages that do not hold together.
        sqlite3_stmt* probe = nullptr;
        const bool laidOut = sqlite3_prepare_v2(_database, kLayoutProbe, -1, &probe, nullptr) == SQLITE_OK;
        sqlite3_finalize(probe);
        if (!laidOut) return Opening::Damaged;
        sqlite3_stmt* check = nullptr;
        bool sound = sqlite3_prepare_v2(_database, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
                     sqlite3_step(check) == SQLITE_ROW && columnText(check, 0) == "ok";
        sqlite3_finalize(check);
        return sound ? Opening::Ok : Opening::Damaged;
    };
    Opening result = open();
    if (result == Opening::Damaged) {
        closeDatabase();
        std::error_code error;
        std::filesystem::rename(path, path + ".damaged", error);
        std::filesystem::remove(path + "-journal", error);
        logCacheError("KTCacheIndex: set the damaged " + path + " aside and started a new index");
        result = open();
        // The new index knows none of the old one's data files: they would
        // stay on disk for ever, outside the capacity.
        if (result == Opening::Ok) removeDataFiles(std::filesystem::path(path).parent_path());
    }
    if (result == Opening::Ok) return true;
    if (_database) logCacheError(platform::format("KTCacheIndex: SQLite error: %s", sqlite3_errmsg(_database)));
    closeDatabase();
    return false;
}

void KTCacheIndex::closeDatabase() {
    for (sqlite3_stmt** statement :
         {&_insertStatement, &_removeByKeyStatement, &_selectByKeyStatement, &_selectWithTokenStatement,
          &_selectWithoutTokenStatement, &_trimStatement, &_updateStatement, &_refreshStatement}) {
        if (*statement) check(SQLITE_OK, sqlite3_finalize(*statement));
        *statement = nullptr;
    }
    if (_database) check(SQLITE_OK, sqlite3_close(_database));
    _database = nullptr;
}

KTCacheIndex::~KTCacheIndex() {
    // Queued work keeps the index alive, so nothing else uses the database
    // now, on whichever thread the last reference went.
    _cachedEntries.setEvictionHandler(nullptr);
    if (_database) refreshAccessTimes();
    closeDatabase();
}

void KTCacheIndex::enqueue(std::function<void()> work) {
    platform::Ref<KTCacheIndex> self(this);
    _databaseQueue->async([self, work = std::move(work)] { work(); });
}

bool KTCacheIndex::check(int expected, int actual) {
    if (expected == actual) return true;
    logCacheError(platform::format("KTCacheIndex: Expecting result %d, actual %d", expected, actual));
    if (_database) logCacheError(platform::format("KTCacheIndex: SQLite error: %s", sqlite3_errmsg(_database)));
    return false;
}

bool KTCacheIndex::prepare(sqlite3_stmt*& statement, const char* sql) {
    if (statement) {
        sqlite3_clear_bindings(statement);
        return check(SQLITE_OK, sqlite3_reset(statement));
    }
    return check(SQLITE_OK, sqlite3_prepare_v2(_database, sql, -1, &statement, nullptr));
}

bool KTCacheIndex::bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    return check(SQLITE_OK,
                 sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

platform::Ref<KTCacheEntityInfo> KTCacheIndex::createCacheEntityInfo(sqlite3_stmt* statement) {
    const int stepped = sqlite3_step(statement);
    if (stepped != SQLITE_ROW) {
        check(SQLITE_DONE, stepped);
        return nullptr;
    }
    auto entry = platform::make<KTCacheEntityInfo>([&](KTCacheEntityInfo& info) {
        return info.initWithKey(columnText(statement, 1), columnText(statement, 0), sqlite3_column_double(statement, 2),
                                static_cast<std::uint32_t>(sqlite3_column_int(statement, 3)));
    });
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL) entry->setTokenDigest(columnText(statement, 4));
    return entry;
}

platform::Ref<KTCacheEntityInfo> KTCacheIndex::readEntryFromDatabase(const std::string& key) {
    if (!prepare(_selectByKeyStatement, kSelectByKey) || !bindText(_selectByKeyStatement, 1, key)) return nullptr;
    platform::Ref<KTCacheEntityInfo> entry = createCacheEntityInfo(_selectByKeyStatement);
    // A statement left on a row would keep the database's read lock.
    sqlite3_reset(_selectByKeyStatement);
    return entry;
}

platform::Ref<KTCacheEntityInfo> KTCacheIndex::entryForKey(const std::string& key) {
    if (auto cached = _cachedEntries.objectForKey(key)) return *cached;
    platform::Ref<KTCacheEntityInfo> entry;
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
    const std::string uuid = KTUtility::newUUIDString();
    auto entry = platform::make<KTCacheEntityInfo>(
        [&](KTCacheEntityInfo& info) { return info.initWithKey(stored, uuid, 0, data.size()); });
    entry->setTokenDigest(tokenDigestForKey(key));
    entry->registerAccess();
    enqueue([this, entry] {
        _currentDiskUsage += entry->fileSize();
        writeEntryInDatabase(entry);
        if (_currentDiskUsage.load() > _diskCapacity.load()) trimDatabase();
    });
    if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, uuid, data);
    _cachedEntries.setObject(entry, stored);
    return uuid;
}

void KTCacheIndex::writeEntryInDatabase(KTCacheEntityInfo* entry) {
    platform::Ref<KTCacheEntityInfo> existing = readEntryFromDatabase(entry->key());
    if (existing) {
        if (!updateEntryInDatabase(entry)) return;
        if (existing->uuid() != entry->uuid()) {
            // The replaced file goes, and so does its share of the usage.
            if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, existing->uuid());
            subtractUsage(existing->fileSize());
        }
        return;
    }
    if (!prepare(_insertStatement, kInsert)) return;
    sqlite3_stmt* insert = _insertStatement;
    const auto& token = entry->tokenDigest();
    if (!bindText(insert, 1, entry->uuid()) || !bindText(insert, 2, entry->key()) ||
        !check(SQLITE_OK, sqlite3_bind_double(insert, 3, entry->accessTime())) ||
        !check(SQLITE_OK, sqlite3_bind_int(insert, 4, static_cast<int>(entry->fileSize()))) ||
        !(token ? bindText(insert, 5, *token) : check(SQLITE_OK, sqlite3_bind_null(insert, 5))) ||
        !check(SQLITE_DONE, sqlite3_step(insert)))
        return;
    entry->setDirty(false);
}

bool KTCacheIndex::updateEntryInDatabase(KTCacheEntityInfo* entry) {
    if (!prepare(_updateStatement, kUpdate)) return false;
    sqlite3_stmt* update = _updateStatement;
    const auto& token = entry->tokenDigest();
    if (!bindText(update, 1, entry->uuid()) || !check(SQLITE_OK, sqlite3_bind_double(update, 2, entry->accessTime())) ||
        !check(SQLITE_OK, sqlite3_bind_int(update, 3, static_cast<int>(entry->fileSize()))) ||
        !(token ? bindText(update, 4, *token) : check(SQLITE_OK, sqlite3_bind_null(update, 4))) ||
        !bindText(update, 5, entry->key()) || !check(SQLITE_DONE, sqlite3_step(update)))
        return false;
    entry->setDirty(false);
    return true;
}

void KTCacheIndex::refreshAccessTimes() {
    for (const auto& entry : _cachedEntries.values())
        if (entry->isDirty()) refreshAccessTime(entry);
}

void KTCacheIndex::refreshAccessTime(KTCacheEntityInfo* entry) {
    if (!prepare(_refreshStatement, kRefreshAccessTime)) return;
    // Only the row of this very file: a row trimmed, removed or replaced
    // meanwhile is not brought back or changed.
    if (check(SQLITE_OK, sqlite3_bind_double(_refreshStatement, 1, entry->accessTime())) &&
        bindText(_refreshStatement, 2, entry->key()) && bindText(_refreshStatement, 3, entry->uuid()) &&
        check(SQLITE_DONE, sqlite3_step(_refreshStatement)) && sqlite3_changes(_database) > 0)
        entry->setDirty(false);
}

bool KTCacheIndex::removeEntryFromDatabase(const std::string& key) {
    return prepare(_removeByKeyStatement, kRemoveByKey) && bindText(_removeByKeyStatement, 1, key) &&
           check(SQLITE_DONE, sqlite3_step(_removeByKeyStatement));
}

void KTCacheIndex::subtractUsage(std::uint64_t size) {
    if (_currentDiskUsage.load() < size) {
        logCacheError("KTCacheIndex: Our disk usage is out of whack");
        fetchCurrentDiskUsage();
        return;
    }
    _currentDiskUsage -= size;
}

void KTCacheIndex::fetchCurrentDiskUsage() {
    sqlite3_stmt* sum = nullptr;
    if (!check(SQLITE_OK, sqlite3_prepare_v2(_database, "SELECT SUM(file_size) FROM cache_index", -1, &sum, nullptr)))
        return;
    if (check(SQLITE_ROW, sqlite3_step(sum)))
        _currentDiskUsage = static_cast<std::uint64_t>(sqlite3_column_int64(sum, 0));
    check(SQLITE_OK, sqlite3_finalize(sum));
}

void KTCacheIndex::removeEntryForKey(const std::string& key) { removeEntryWithStoredKey(storedKey(key)); }

void KTCacheIndex::removeEntryWithStoredKey(const std::string& key) {
    platform::Ref<KTCacheEntityInfo> entry = entryForKey(key);
    if (!entry) return;
    entry->setDirty(false);
    _cachedEntries.removeObjectForKey(key);
    enqueue([this, entry] {
        if (!removeEntryFromDatabase(entry->key())) return;
        subtractUsage(entry->fileSize());
        if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, entry->uuid());
    });
}

void KTCacheIndex::removeListedEntries(sqlite3_stmt*& statement, const char* sql,
                                       const std::optional<std::string>& tokenDigest) {
    std::vector<platform::Ref<KTCacheEntityInfo>> rows;
    _databaseQueue->sync([&] {
        if (!prepare(statement, sql) || (tokenDigest && !bindText(statement, 1, *tokenDigest))) return;
        while (platform::Ref<KTCacheEntityInfo> row = createCacheEntityInfo(statement)) rows.push_back(row);
    });
    for (const auto& row : rows) {
        if (!_cachedEntries.objectForKey(row->key())) _cachedEntries.setObject(row, row->key());
        removeEntryWithStoredKey(row->key());
    }
}

void KTCacheIndex::removeEntriesWithoutAccessToken() {
    removeListedEntries(_selectWithoutTokenStatement, kSelectWithoutToken, std::nullopt);
}

void KTCacheIndex::removeEntriesForAccessToken(const std::string& accessToken) {
    removeListedEntries(_selectWithTokenStatement, kSelectWithToken, sha256Hex(accessToken));
}

void KTCacheIndex::trimDatabase() {
    auto run = [this](const char* sql) {
        return check(SQLITE_OK, sqlite3_exec(_database, sql, nullptr, nullptr, nullptr));
    };
    // Uses recorded in memory count as much as those in the database.
    refreshAccessTimes();
    if (!run("DROP TABLE IF EXISTS trimmed") || !prepare(_trimStatement, kTrim)) return;
    const double toFree =
        static_cast<double>(_currentDiskUsage.load()) - 0.8 * static_cast<double>(_diskCapacity.load());
    if (!check(SQLITE_OK, sqlite3_bind_int64(_trimStatement, 1, static_cast<std::int64_t>(toFree))) ||
        !check(SQLITE_DONE, sqlite3_step(_trimStatement)))
        return;
    sqlite3_stmt* trimmed = nullptr;
    if (!check(SQLITE_OK,
               sqlite3_prepare_v2(_database, "SELECT uuid, key, file_size FROM trimmed", -1, &trimmed, nullptr)))
        return;
    std::uint64_t total = 0;
    int stepped;
    while ((stepped = sqlite3_step(trimmed)) == SQLITE_ROW) {
        total += static_cast<std::uint32_t>(sqlite3_column_int(trimmed, 2));
        const std::string key = columnText(trimmed, 1);
        platform::Ref<KTCacheEntityInfo> cached = _cachedEntries.objectForKey(key).value_or(nullptr);
        if (cached) cached->setDirty(false);
        _cachedEntries.removeObjectForKey(key);
        if (KTCacheIndexFileDelegate* fileDelegate = delegate()) fileDelegate->cacheIndex(this, columnText(trimmed, 0));
    }
    check(SQLITE_DONE, stepped);
    check(SQLITE_OK, sqlite3_finalize(trimmed));
    if (!run("DELETE FROM cache_index WHERE key IN (SELECT key from trimmed)")) return;
    subtractUsage(total);
    run("DROP TABLE IF EXISTS trimmed");
}
