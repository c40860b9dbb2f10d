#include "analytics/PAIDataStore.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "analytics/PAIExceptionParser.h"
#include "analytics/PAIHitUtil.h"
#include "analytics/PAILogger.h"
#include "analytics/PAIThread.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Application.h"

namespace {

constexpr std::int64_t kSQLiteExceptionCode = -1;

// Full, or a file that may not grow (EFBIG is an I/O error to SQLite).
bool refusedByDisk(std::int64_t code) {
    const std::int64_t primary = code & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

// The store's errors keep the domain its callers know.
platform::Error inStoreDomain(const platform::Error& error) {
    return platform::Error(kPAISQLiteErrorDomain, error.code(), error.details());
}

}  // namespace

PAIDataStore* PAIDataStore::dataStore() {
    return platform::makeAutoreleased<PAIDataStore>([](PAIDataStore& s) { return s.init(); });
}

std::string PAIDataStore::databaseFullPath(const std::string& name) {
    return platform::Sandbox::libraryDirectory() + "/" + name;
}

bool PAIDataStore::init() { return initWithPath(databaseFullPath(kPAIStoreFileName)); }

bool PAIDataStore::initWithPath(const std::string& path) {
    _path = path;
    auto* center = platform::NotificationCenter::defaultCenter();
    platform::WeakRef<PAIDataStore> weak(this);
    auto saveOnNotice = [weak](double waitSeconds) {
        return [weak, waitSeconds](platform::Notification*) {
            if (platform::Ref<PAIDataStore> store = weak.lock()) store->saveLogged(waitSeconds);
        };
    };
    _resignObserver =
        center->addObserver(platform::kApplicationWillResignActiveNotification, nullptr, nullptr, saveOnNotice(0));
    _terminateObserver = center->addObserver(platform::kApplicationWillTerminateNotification, nullptr, nullptr,
                                             saveOnNotice(kEndSaveWaitSeconds));
    platform::Ref<PAIDataStore> self(this);
    PAIPerformOnAnalyticsThread([self] { self->setUpCoreData(); }, false);
    return true;
}

PAIDataStore::~PAIDataStore() {
    auto* center = platform::NotificationCenter::defaultCenter();
    center->removeObserver(_resignObserver);
    center->removeObserver(_terminateObserver);
}

void PAIDataStore::saveLogged(double waitSeconds) {
    struct Saved {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    auto saved = std::make_shared<Saved>();
    platform::Ref<PAIDataStore> self(this);
    auto saveOnThread = [self, saved] {
        if (std::optional<platform::Error> error = self->save())
            PAI_LOG_ERROR("Datastore error: %s", error->description().c_str());
        std::lock_guard lock(saved->mutex);
        saved->done = true;
        saved->ended.notify_all();
    };
    if (PAIIsAnalyticsThread()) {
        saveOnThread();
        return;
    }
    // The analytics thread may be waiting for another process's lock (up to
    // the store's busy timeout) or for a slow disk: the caller, the main
    // thread, does not wait with it.
    if (!PAIPerformOnAnalyticsThread(saveOnThread, false)) {
        PAI_LOG_ERROR("Datastore error: %s", "the analytics thread has ended");
        return;
    }
    if (waitSeconds <= 0) return;
    std::unique_lock lock(saved->mutex);
    if (!saved->ended.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] { return saved->done; }))
        PAI_LOG_WARNING("The hits' save was still waiting at the end; the store keeps the hits saved before it");
}

std::optional<platform::Error> PAIDataStore::performBlockAndWait(const std::function<void()>& block) {
    std::optional<platform::Error> error;
    auto guarded = [&] {
        try {
            block();
        } catch (...) {
            PAIException info = PAIException::fromExceptionPointer(std::current_exception());
            error = platform::Error(
                kPAISQLiteErrorDomain, kSQLiteExceptionCode,
                platform::Value::Dictionary{{"exception", PAIExceptionParser::exceptionDescription(info, 150)}});
        }
    };
    if (PAIIsAnalyticsThread()) {
        guarded();
    } else if (!PAIPerformOnAnalyticsThread(guarded, true)) {
        error = platform::Error(kPAISQLiteErrorDomain, kSQLiteExceptionCode, "the analytics thread has ended");
    }
    return error;
}

void PAIDataStore::setUpCoreData() {
    if (_setUpDone) return;
    _setUpDone = true;
    _setUp = openDatabase();
    if (!_setUp) {
        PAI_LOG_ERROR("Can not setup Core Data stack");
        return;
    }
    platform::Statement read = _db->prepare("SELECT string FROM properties WHERE name = 'ClientId'");
    if (read.step() == platform::Statement::Step::Row) _clientId = read.text(0);
    if (_clientId.empty()) {
        if (auto error = setClientId(PAIHitUtil::generateClientId()))
            PAI_LOG_ERROR("Datastore error: %s", error->description().c_str());
    }
}

bool PAIDataStore::openDatabase() {
    platform::DatabaseOptions options;
    // WAL with full sync: a commit is one append to the log and one fsync, and
    // once save() returns the hits survive a killed process and a power cut
    // alike; a commit cut short is rolled back from the log at the next open.
    // (The rollback journal is as safe, but needs two syncs per commit.)
    options.writeAheadLog = true;
    options.fullSync = true;
    options.setUp = [](platform::Database& db) {
        return !db.exec(
                   "CREATE TABLE IF NOT EXISTS hits (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL NOT "
                   "NULL, parameters TEXT NOT NULL)") &&
               !db.exec("CREATE INDEX IF NOT EXISTS hits_timestamp ON hits (timestamp)") &&
               !db.exec(
                   "CREATE TABLE IF NOT EXISTS properties (name TEXT PRIMARY KEY NOT NULL, string TEXT, number "
                   "INTEGER, paiVersion TEXT NOT NULL)");
    };
    // Damaged stores of earlier versions were set aside under this name.
    options.setAsideName = [](const std::string& path) {
        return path +
               platform::format(".corrupt-%lld", static_cast<long long>(platform::Date::now().timeIntervalSince1970()));
    };
    std::optional<platform::Error> error;
    _db = platform::Database::open(_path, options, &error);
    if (_db) {
        // The log is moved into the file every kLogCheckpointPages pages, by
        // the store itself in place of SQLite's automatic move (which is
        // silent when it fails), and cut back to kLogSizeLimit bytes when it
        // starts again: left to itself it grows to 4 MB before its first
        // move and never gives the space back.
        sqlite3_wal_hook(_db->handle(), &PAIDataStore::afterCommit, this);
        (void)_db->exec(platform::format("PRAGMA journal_size_limit = %d", kLogSizeLimit).c_str());
        // What the set-up or an earlier process left in the log goes first
        // (without waiting for another process that has the file open).
        _logHoldsSpace = !moveLog(SQLITE_CHECKPOINT_PASSIVE);
    }
    if (_db && !_db->setAsidePath().empty()) {
        PAI_LOG_WARNING("Corrupted database with URL file://%s", _path.c_str());
        PAI_LOG_WARNING("Moved the damaged store aside to %s; a new store is started", _db->setAsidePath().c_str());
    }
    if (_db) return true;
    PAI_LOG_ERROR("Error creating database with URL file://%s: %s", _path.c_str(),
                  error ? error->localizedDescription().c_str() : "");
    return false;
}

std::optional<platform::Error> PAIDataStore::exec(const char* sql) {
    if (auto error = _db->exec(sql)) return inStoreDomain(*error);
    return std::nullopt;
}

platform::Error PAIDataStore::lastError(const char* what) const {
    if (!_db) return platform::Error(kPAISQLiteErrorDomain, SQLITE_MISUSE, platform::format("%s: no store", what));
    return inStoreDomain(_db->lastError(what));
}

// Changes gather in one transaction that stays open until save(). Whether
// one is open is asked of SQLite rather than remembered: a commit that fails
// (a full disk) may or may not have rolled the transaction back, and a
// remembered answer would be wrong from then on.
std::optional<platform::Error> PAIDataStore::beginChanges() {
    if (_db->inTransaction()) return std::nullopt;
    if (auto full = checkLogEmptied()) return full;
    // Another process on the file is waited for, and the begin tried again.
    if (auto error = _db->beginImmediate()) return inStoreDomain(*error);
    return std::nullopt;
}

bool PAIDataStore::isDiskRefusal(const platform::Error& error) { return refusedByDisk(error.code()); }

bool PAIDataStore::isSetUp() {
    bool setUp = false;
    (void)performBlockAndWait([&] {
        setUpCoreData();
        setUp = _setUp;
    });
    return setUp;
}

std::string PAIDataStore::clientId() {
    std::string id;
    (void)performBlockAndWait([&] {
        setUpCoreData();
        id = _clientId;
    });
    return id;
}

std::optional<platform::Error> PAIDataStore::setClientId(const std::string& clientId) {
    std::optional<platform::Error> error;
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        _clientId = clientId;
        if (!_db) return;
        if ((error = beginChanges())) return;
        platform::Statement put = _db->prepare(
            "INSERT INTO properties (name, string, paiVersion) VALUES ('ClientId', ?1, '3.06') "
            "ON CONFLICT (name) DO UPDATE SET string = excluded.string");
        if (!put.bind(1, clientId).run()) {
            error = lastError("Could not store the client id");
            return;
        }
        error = save();
    });
    return ran ? ran : error;
}

platform::Result<std::int64_t> PAIDataStore::countHitsLocked() {
    platform::Statement count = _db->prepare("SELECT COUNT(*) FROM hits");
    if (count.step() != platform::Statement::Step::Row) return lastError("Could not count hits");
    return count.int64(0);
}

platform::Result<std::int64_t> PAIDataStore::hitCount() {
    platform::Result<std::int64_t> result(std::int64_t{0});
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (_db) result = countHitsLocked();
    });
    if (ran) return *ran;
    return result;
}

platform::Result<std::int64_t> PAIDataStore::insertHitLocked(const PAIStoredHit& hit) {
    if (auto error = beginChanges()) return *error;
    std::optional<std::string> json = platform::jsonWrite(platform::Value(hit.parameters));
    if (!json) return platform::Error(kPAISQLiteErrorDomain, SQLITE_MISMATCH, "The hit's parameters cannot be stored");
    platform::Statement insert = _db->prepare("INSERT INTO hits (timestamp, parameters) VALUES (?1, ?2)");
    insert.bind(1, hit.timestamp.value_or(platform::Date::now()).timeIntervalSince1970()).bind(2, *json);
    if (!insert.run()) return lastError("Could not store the hit");
    return _db->lastInsertRowId();
}

platform::Result<std::int64_t> PAIDataStore::addHit(const PAIStoredHit& hit) {
    platform::Result<std::int64_t> result(std::int64_t{0});
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (_db) result = insertHitLocked(hit);
    });
    if (ran) return *ran;
    return result;
}

std::optional<platform::Error> PAIDataStore::addHitsAndSave(std::span<const PAIStoredHit> hits) {
    std::optional<platform::Error> error;
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db) {
            if (_setUpDone && !_setUp) error = lastError("Could not save");
            return;
        }
        // The batch goes onto an empty log: should the disk refuse it, what
        // it put in the log is nothing to keep, and the log can be cut
        // however full the disk is.
        if (!_db->inTransaction() && !_logHoldsSpace) _logHoldsSpace = !moveLog(SQLITE_CHECKPOINT_PASSIVE);
        for (const PAIStoredHit& hit : hits) {
            platform::Result<std::int64_t> added = insertHitLocked(hit);
            if (added) continue;
            error = added.error();
            // None of the batch stays: the caller keeps it for another try.
            if (_db->inTransaction()) (void)_db->exec("ROLLBACK");
            recoverFromWriteError(*error);
            return;
        }
        error = save();
        if (error && _db->inTransaction()) (void)_db->exec("ROLLBACK");
    });
    return ran ? ran : error;
}

platform::Result<std::vector<PAIStoredHit>> PAIDataStore::fetchHitsWithLimit(std::size_t limit) {
    platform::Result<std::vector<PAIStoredHit>> result(std::vector<PAIStoredHit>{});
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db) return;
        platform::Statement fetch =
            _db->prepare("SELECT id, timestamp, parameters FROM hits ORDER BY timestamp, id LIMIT ?1");
        fetch.bind(1, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
        std::vector<PAIStoredHit> hits;
        platform::Statement::Step status;
        while ((status = fetch.step()) == platform::Statement::Step::Row) {
            PAIStoredHit hit;
            hit.objectID = fetch.int64(0);
            hit.timestamp = platform::Date(fetch.real(1));
            std::optional<platform::Value> parameters = platform::jsonParse(fetch.text(2));
            // A row whose parameters do not read back is handed out empty, so
            // that the dispatcher drops it instead of stalling on it.
            if (parameters && parameters->isDictionary()) hit.parameters = parameters->dictionaryValue();
            hits.push_back(std::move(hit));
        }
        if (status != platform::Statement::Step::Done) {
            result = lastError("Could not read hits");
            return;
        }
        result = std::move(hits);
    });
    if (ran) return *ran;
    return result;
}

std::optional<platform::Error> PAIDataStore::deleteHitsWithIds(const std::vector<std::int64_t>& ids) {
    std::optional<platform::Error> error;
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db || ids.empty()) return;
        if ((error = beginChanges())) return;
        platform::Statement remove = _db->prepare("DELETE FROM hits WHERE id = ?1");
        for (std::int64_t id : ids) {
            if (!remove.bind(1, id).run()) {
                error = lastError("Could not delete hits");
                return;
            }
            remove.reset();
        }
    });
    return ran ? ran : error;
}

std::optional<platform::Error> PAIDataStore::deleteAllHits() {
    std::optional<platform::Error> error;
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db) return;
        if ((error = beginChanges())) return;
        error = exec("DELETE FROM hits");
    });
    return ran ? ran : error;
}

std::optional<platform::Error> PAIDataStore::save() {
    std::optional<platform::Error> error;
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db) {
            if (_setUpDone && !_setUp) error = lastError("Could not save");
            return;
        }
        if (!_db->inTransaction()) return;
        if (_maxHitCount != 0) {
            platform::Result<std::int64_t> count = countHitsLocked();
            if (count && *count > static_cast<std::int64_t>(_maxHitCount)) {
                PAI_LOG_VERBOSE("Deleting excess hits.");
                platform::Statement trim =
                    _db->prepare("DELETE FROM hits WHERE id IN (SELECT id FROM hits ORDER BY timestamp, id LIMIT ?1)");
                if (!trim.bind(1, *count - static_cast<std::int64_t>(_maxHitCount)).run()) {
                    error = lastError("Could not delete excess hits");
                    recoverFromWriteError(*error);
                    return;
                }
            }
        }
        // A failed commit that left the transaction open keeps its changes
        // for the next save; one that SQLite rolled back starts afresh.
        error = exec("COMMIT");
        if (error) recoverFromWriteError(*error);
    });
    return ran ? ran : error;
}

void PAIDataStore::recoverFromWriteError(const platform::Error& error) {
    if (!isDiskRefusal(error)) return;
    // Refused before anything was written: the log is as it was.
    if (_logHoldsSpace && !_db->inTransaction()) return;
    // The changes cannot reach the disk; an open transaction would also keep
    // the checkpoint below from running.
    if (_db->inTransaction()) (void)_db->exec("ROLLBACK");
    _logHoldsSpace = !moveLog(SQLITE_CHECKPOINT_TRUNCATE);
    if (_logHoldsSpace)
        PAI_LOG_WARNING("Could not empty the store's log after a failed write: %s",
                        _db->lastError("checkpoint").localizedDescription().c_str());
}

int PAIDataStore::afterCommit(void* store, sqlite3*, const char*, int logPages) {
    if (logPages < kLogCheckpointPages) return SQLITE_OK;
    // The commit stands whatever happens here. A log the file could not take
    // is moved before the next write.
    auto* self = static_cast<PAIDataStore*>(store);
    if (!self->moveLog(SQLITE_CHECKPOINT_PASSIVE)) self->_logHoldsSpace = true;
    return SQLITE_OK;
}

bool PAIDataStore::moveLog(int mode) {
    // Passive moves what no other connection still reads; truncate waits for
    // other connections (up to the store's busy timeout) and then cuts the
    // log to nothing. Another process that keeps the log busy is no fault of
    // the disk: its commits are moved by it or later.
    return !refusedByDisk(sqlite3_wal_checkpoint_v2(_db->handle(), nullptr, mode, nullptr, nullptr));
}

std::optional<platform::Error> PAIDataStore::checkLogEmptied() {
    if (!_logHoldsSpace) return std::nullopt;
    // A write appends to the log; one tried while the log cannot be moved
    // into the file takes whatever room has come back, fails, and leaves the
    // log larger, so that it can never be moved. The log goes first.
    if (moveLog(SQLITE_CHECKPOINT_TRUNCATE)) {
        _logHoldsSpace = false;
        PAI_LOG_INFO("The store's log was moved into its file; writes go on");
        return std::nullopt;
    }
    return platform::Error(kPAISQLiteErrorDomain, SQLITE_FULL,
                           "The disk has no room to move the store's log into its file; nothing is written until "
                           "it has");
}
