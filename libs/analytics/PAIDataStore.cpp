#include "analytics/PAIDataStore.h"

#include <filesystem>
#include <system_error>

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

// One prepared statement, finalized at scope end. Every value from outside
// goes in through a bound parameter, never into the SQL text.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { _status = sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return _status == SQLITE_OK; }
    sqlite3_stmt* get() const { return _stmt; }
    int step() { return sqlite3_step(_stmt); }
    void bind(int index, std::int64_t v) { sqlite3_bind_int64(_stmt, index, v); }
    void bind(int index, double v) { sqlite3_bind_double(_stmt, index, v); }
    void bind(int index, const std::string& v) {
        sqlite3_bind_text(_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }

private:
    sqlite3_stmt* _stmt = nullptr;
    int _status = SQLITE_ERROR;
};

constexpr std::int64_t kSQLiteExceptionCode = -1;

bool isDamage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

platform::Ref<PAIDataStore> PAIDataStore::dataStore() {
    return platform::make<PAIDataStore>([](PAIDataStore& s) { return s.init(); });
}

std::string PAIDataStore::databaseFullPath(const std::string& name) {
    return platform::Sandbox::libraryDirectory() + "/" + name;
}

bool PAIDataStore::init() { return initWithPath(databaseFullPath(kPAIStoreFileName)); }

bool PAIDataStore::initWithPath(const std::string& path) {
    _path = path;
    auto* center = platform::NotificationCenter::defaultCenter();
    platform::WeakRef<PAIDataStore> weak(this);
    auto saveOnNotice = [weak](platform::Notification*) {
        if (platform::Ref<PAIDataStore> store = weak.lock()) store->saveLogged();
    };
    _resignObserver =
        center->addObserver(platform::kApplicationWillResignActiveNotification, nullptr, nullptr, saveOnNotice);
    _terminateObserver =
        center->addObserver(platform::kApplicationWillTerminateNotification, nullptr, nullptr, saveOnNotice);
    platform::Ref<PAIDataStore> self(this);
    PAIPerformOnAnalyticsThread([self] { self->setUpCoreData(); }, false);
    return true;
}

PAIDataStore::~PAIDataStore() {
    auto* center = platform::NotificationCenter::defaultCenter();
    center->removeObserver(_resignObserver);
    center->removeObserver(_terminateObserver);
    close();
}

void PAIDataStore::saveLogged() {
    std::optional<platform::Error> error;
    std::optional<platform::Error> ran = performBlockAndWait([&] { error = save(); });
    if (ran) error = ran;
    if (error) PAI_LOG_ERROR("Datastore error: %s", error->description().c_str());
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
    Statement read(_db, "SELECT string FROM properties WHERE name = 'ClientId'");
    if (read.ok() && read.step() == SQLITE_ROW && sqlite3_column_text(read.get(), 0)) {
        _clientId = reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0));
    }
    if (_clientId.empty()) {
        if (auto error = setClientId(PAIHitUtil::generateClientId()))
            PAI_LOG_ERROR("Datastore error: %s", error->description().c_str());
    }
}

bool PAIDataStore::tryOpen(std::string& failure, int& code) {
    code =
        sqlite3_open_v2(_path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto fail = [&] {
        code = sqlite3_extended_errcode(_db) & 0xff;
        failure = sqlite3_errmsg(_db);
        close();
        return false;
    };
    if (code != SQLITE_OK) return fail();
    // WAL with full sync: a commit is one append to the log and one fsync, and
    // once save() returns the hits survive a killed process and a power cut
    // alike; a commit cut short is rolled back from the log at the next open.
    // (The rollback journal is as safe, but needs two syncs per commit.)
    if (exec("PRAGMA journal_mode=WAL") || exec("PRAGMA synchronous=FULL")) return fail();
    if (exec("CREATE TABLE IF NOT EXISTS hits (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL NOT NULL, "
             "parameters TEXT NOT NULL)") ||
        exec("CREATE INDEX IF NOT EXISTS hits_timestamp ON hits (timestamp)") ||
        exec("CREATE TABLE IF NOT EXISTS properties (name TEXT PRIMARY KEY NOT NULL, string TEXT, number "
             "INTEGER, paiVersion TEXT NOT NULL)")) {
        return fail();
    }
    Statement check(_db, "PRAGMA quick_check");
    if (!check.ok() || check.step() != SQLITE_ROW) return fail();
    const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
    if (!verdict || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
        failure = verdict ? reinterpret_cast<const char*>(verdict) : "integrity check failed";
        code = SQLITE_CORRUPT;
        close();
        return false;
    }
    return true;
}

bool PAIDataStore::openDatabase() {
    std::string failure;
    int code = SQLITE_OK;
    if (tryOpen(failure, code)) return true;
    if (isDamage(code)) {
        PAI_LOG_WARNING("Corrupted database with URL file://%s: %s", _path.c_str(), failure.c_str());
        moveAside();
        if (tryOpen(failure, code)) return true;
    }
    PAI_LOG_ERROR("Error creating database with URL file://%s: %s", _path.c_str(), failure.c_str());
    return false;
}

void PAIDataStore::moveAside() {
    namespace fs = std::filesystem;
    std::string aside = _path + platform::format(".corrupt-%lld",
                                                 static_cast<long long>(platform::Date::now().timeIntervalSince1970()));
    std::error_code ec;
    fs::rename(_path, aside, ec);
    if (ec) {
        PAI_LOG_ERROR("Could not move the damaged store %s aside: %s", _path.c_str(), ec.message().c_str());
        fs::remove(_path, ec);
    } else {
        PAI_LOG_WARNING("Moved the damaged store aside to %s; a new store is started", aside.c_str());
    }
    // The log and index of the damaged file go with it.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (fs::exists(_path + suffix, ignored)) fs::rename(_path + suffix, aside + suffix, ignored);
        if (ignored) fs::remove(_path + suffix, ignored);
    }
}

void PAIDataStore::close() {
    if (_db) sqlite3_close_v2(_db);
    _db = nullptr;
}

std::optional<platform::Error> PAIDataStore::exec(const char* sql) {
    char* message = nullptr;
    int code = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK) return std::nullopt;
    platform::Error error(kPAISQLiteErrorDomain, sqlite3_extended_errcode(_db),
                          message ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return error;
}

platform::Error PAIDataStore::lastError(const char* what) const {
    return platform::Error(kPAISQLiteErrorDomain, _db ? sqlite3_extended_errcode(_db) : SQLITE_MISUSE,
                           platform::format("%s: %s", what, _db ? sqlite3_errmsg(_db) : "no store"));
}

// Whether changes are pending. Asked of SQLite rather than remembered: a
// commit that fails (a full disk) may or may not have rolled the transaction
// back, and a remembered answer would be wrong from then on.
bool PAIDataStore::inTransaction() const { return _db && !sqlite3_get_autocommit(_db); }

std::optional<platform::Error> PAIDataStore::beginChanges() {
    if (inTransaction()) return std::nullopt;
    return exec("BEGIN IMMEDIATE");
}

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
        Statement put(_db,
                      "INSERT INTO properties (name, string, paiVersion) VALUES ('ClientId', ?1, '3.06') "
                      "ON CONFLICT (name) DO UPDATE SET string = excluded.string");
        put.bind(1, clientId);
        if (!put.ok() || put.step() != SQLITE_DONE) {
            error = lastError("Could not store the client id");
            return;
        }
        error = save();
    });
    return ran ? ran : error;
}

platform::Result<std::int64_t> PAIDataStore::countHitsLocked() {
    Statement count(_db, "SELECT COUNT(*) FROM hits");
    if (!count.ok() || count.step() != SQLITE_ROW) return lastError("Could not count hits");
    return static_cast<std::int64_t>(sqlite3_column_int64(count.get(), 0));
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

platform::Result<std::int64_t> PAIDataStore::addHit(const PAIStoredHit& hit) {
    platform::Result<std::int64_t> result(std::int64_t{0});
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db) return;
        if (auto error = beginChanges()) {
            result = *error;
            return;
        }
        std::optional<std::string> json = platform::jsonWrite(platform::Value(hit.parameters));
        if (!json) {
            result = platform::Error(kPAISQLiteErrorDomain, SQLITE_MISMATCH, "The hit's parameters cannot be stored");
            return;
        }
        Statement insert(_db, "INSERT INTO hits (timestamp, parameters) VALUES (?1, ?2)");
        insert.bind(1, hit.timestamp.value_or(platform::Date::now()).timeIntervalSince1970());
        insert.bind(2, *json);
        if (!insert.ok() || insert.step() != SQLITE_DONE) {
            result = lastError("Could not store the hit");
            return;
        }
        result = static_cast<std::int64_t>(sqlite3_last_insert_rowid(_db));
    });
    if (ran) return *ran;
    return result;
}

platform::Result<std::vector<PAIStoredHit>> PAIDataStore::fetchHitsWithLimit(std::size_t limit) {
    platform::Result<std::vector<PAIStoredHit>> result(std::vector<PAIStoredHit>{});
    std::optional<platform::Error> ran = performBlockAndWait([&] {
        setUpCoreData();
        if (!_db) return;
        Statement fetch(_db, "SELECT id, timestamp, parameters FROM hits ORDER BY timestamp, id LIMIT ?1");
        fetch.bind(1, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
        if (!fetch.ok()) {
            result = lastError("Could not read hits");
            return;
        }
        std::vector<PAIStoredHit> hits;
        int status;
        while ((status = fetch.step()) == SQLITE_ROW) {
            PAIStoredHit hit;
            hit.objectID = sqlite3_column_int64(fetch.get(), 0);
            hit.timestamp = platform::Date(sqlite3_column_double(fetch.get(), 1));
            const unsigned char* text = sqlite3_column_text(fetch.get(), 2);
            std::optional<platform::Value> parameters =
                platform::jsonParse(text ? reinterpret_cast<const char*>(text) : "");
            // A row whose parameters do not read back is handed out empty, so
            // that the dispatcher drops it instead of stalling on it.
            if (parameters && parameters->isDictionary()) hit.parameters = parameters->dictionaryValue();
            hits.push_back(std::move(hit));
        }
        if (status != SQLITE_DONE) {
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
        Statement remove(_db, "DELETE FROM hits WHERE id = ?1");
        if (!remove.ok()) {
            error = lastError("Could not delete hits");
            return;
        }
        for (std::int64_t id : ids) {
            remove.bind(1, id);
            if (remove.step() != SQLITE_DONE) {
                error = lastError("Could not delete hits");
                return;
            }
            sqlite3_reset(remove.get());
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
        if (!inTransaction()) return;
        if (_maxHitCount != 0) {
            platform::Result<std::int64_t> count = countHitsLocked();
            if (count && *count > static_cast<std::int64_t>(_maxHitCount)) {
                PAI_LOG_VERBOSE("Deleting excess hits.");
                Statement trim(_db,
                               "DELETE FROM hits WHERE id IN (SELECT id FROM hits ORDER BY timestamp, id LIMIT ?1)");
                trim.bind(1, *count - static_cast<std::int64_t>(_maxHitCount));
                if (!trim.ok() || trim.step() != SQLITE_DONE) {
                    error = lastError("Could not delete excess hits");
                    return;
                }
            }
        }
        // A failed commit that left the transaction open keeps its changes
        // for the next save; one that SQLite rolled back starts afresh.
        error = exec("COMMIT");
    });
    return ran ? ran : error;
}
