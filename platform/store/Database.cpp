#include "platform/store/Database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/foundation/Data.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Log.h"

namespace platform {
namespace {

bool isDamage(std::int64_t code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// A name beside `path` that no file has yet: "<path>.damaged-<seconds>",
// with a counter when one was set aside in the same second.
std::string setAsideName(const std::string& path) {
    const auto seconds = static_cast<long long>(Date::now().timeIntervalSince1970());
    std::string name = format("%s.damaged-%lld", path.c_str(), seconds);
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(name, ec); ++n)
        name = format("%s.damaged-%lld-%d", path.c_str(), seconds, n);
    return name;
}

}  // namespace

std::unique_ptr<Database> Database::open(const std::string& path, const DatabaseOptions& options,
                                         std::optional<Error>* error) {
    std::unique_ptr<Database> db(new Database());
    db->_path = path;
    std::optional<Error> failure = db->tryOpen(options);
    // The open reads the file and its set-up may write it: one that still
    // finds the file locked by another process once the wait has passed is
    // tried again, as a write transaction is.
    for (int tries = 1; failure && (failure->code() & 0xff) == SQLITE_BUSY && tries < options.lockedOpenTries;
         ++tries) {
        log("%s is locked by another connection (%s); opening it again", path.c_str(),
            failure->localizedDescription().c_str());
        failure = db->tryOpen(options);
    }
    if (failure && options.checkIntegrity && isDamage(failure->code())) {
        namespace fs = std::filesystem;
        const std::string aside = options.setAsideName ? options.setAsideName(path) : setAsideName(path);
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (ec) {
            failure = Error(kSQLiteErrorDomain, SQLITE_CORRUPT,
                            format("%s is damaged and could not be set aside: %s", path.c_str(), ec.message().c_str()));
        } else {
            // The log and index of the damaged file go with it: a log left
            // behind would be replayed into the new file.
            for (const char* suffix : {"-wal", "-shm", "-journal"}) {
                std::error_code ignored;
                if (fs::exists(path + suffix, ignored)) fs::rename(path + suffix, aside + suffix, ignored);
            }
            log("Set the damaged store %s aside as %s (%s); a new one is started", path.c_str(), aside.c_str(),
                failure->localizedDescription().c_str());
            db->_setAside = aside;
            failure = db->tryOpen(options);
        }
    }
    if (failure) {
        if (error) *error = failure;
        return nullptr;
    }
    return db;
}

std::optional<Error> Database::tryOpen(const DatabaseOptions& options) {
    close();
    const int opened =
        sqlite3_open_v2(_path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto fail = [this](std::optional<Error> e) {
        close();
        return e;
    };
    if (opened != SQLITE_OK) return fail(lastError("open"));
    sqlite3_extended_result_codes(_db, 1);
    // The handler is installed even without a wait, so that setBusyTimeout
    // can give the connection one later.
    _busyTimeout = std::chrono::milliseconds(std::max(0, options.busyTimeoutMilliseconds));
    _giveUpWaiting = options.giveUpWaiting;
    sqlite3_busy_handler(_db, &Database::waitForLock, this);
    if (options.writeAheadLog) {
        // journal_mode answers with the mode in force, which stays "delete"
        // where the log cannot be used; that is a failure, not WAL.
        Statement mode = prepare("PRAGMA journal_mode=WAL");
        if (mode.step() != Statement::Step::Row) return fail(lastError("journal_mode"));
        if (mode.text(0) != "wal")
            return fail(Error(kSQLiteErrorDomain, SQLITE_CANTOPEN, "journal_mode: WAL refused, " + mode.text(0)));
    }
    if (options.fullSync) {
        if (auto e = exec("PRAGMA synchronous=FULL")) return fail(e);
    }
    if (options.checkIntegrity) {
        Statement check = prepare("PRAGMA quick_check");
        if (check.step() != Statement::Step::Row) return fail(lastError("quick_check"));
        if (check.text(0) != "ok")
            return fail(Error(kSQLiteErrorDomain, SQLITE_CORRUPT, "quick_check: " + check.text(0)));
    }
    _damage.reset();
    if (options.setUp && !options.setUp(*this)) {
        if (_damage) return fail(Error(kSQLiteErrorDomain, SQLITE_CORRUPT, "set-up: " + *_damage));
        const int code = sqlite3_extended_errcode(_db);
        return fail(code == SQLITE_OK ? Error(kSQLiteErrorDomain, SQLITE_ERROR, "the store's set-up failed")
                                      : lastError("set-up"));
    }
    return std::nullopt;
}

// SQLite's own wait polls less and less often (every 100 ms after the first
// quarter second). A process that writes without a pause frees its lock only
// for the moment between two transactions, and such polls missed it for the
// whole wait; a poll every millisecond finds it.
int Database::waitForLock(void* database, int count) {
    auto* db = static_cast<Database*>(database);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) db->_busySince = now;
    if (now - db->_busySince >= db->_busyTimeout) return 0;
    if (db->_giveUpWaiting && db->_giveUpWaiting()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

Database::~Database() { close(); }

void Database::close() {
    // _v2: statements a caller still holds are finalized later without
    // keeping the file open in a half-closed state.
    if (_db) sqlite3_close_v2(_db);
    _db = nullptr;
}

namespace {

// An error of the connection, with the errno behind it where the disk
// failed it. SQLite answers a write the disk had no room for with
// SQLITE_FULL and keeps no errno for it: that is ENOSPC.
Error storeError(sqlite3* db, int code, const std::string& message) {
    Value::Dictionary details{{kLocalizedDescriptionKey, Value(message)}};
    const int primary = code & 0xff;
    int system = 0;
    if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) system = sqlite3_system_errno(db);
    if (primary == SQLITE_FULL) system = ENOSPC;
    if (system) details[kUnderlyingSystemErrorKey] = Value(static_cast<long long>(system));
    return Error(kSQLiteErrorDomain, code, std::move(details));
}

}  // namespace

std::optional<Error> Database::exec(const char* sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK) return std::nullopt;
    const int extended = _db ? sqlite3_extended_errcode(_db) : code;
    Error error = storeError(_db, extended, message ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return error;
}

std::optional<Error> Database::beginImmediate() {
    std::optional<Error> error;
    for (int tries = 1; tries <= kLockedBeginTries; ++tries) {
        error = exec("BEGIN IMMEDIATE");
        if (!error || (error->code() & 0xff) != SQLITE_BUSY) return error;
        if (tries < kLockedBeginTries)
            log("%s is locked by another connection (%s); beginning the write again", _path.c_str(),
                error->localizedDescription().c_str());
    }
    return error;
}

Error Database::lastError(std::string_view what) const {
    if (!_db) return Error(kSQLiteErrorDomain, SQLITE_MISUSE, format("%.*s: no store", int(what.size()), what.data()));
    return storeError(_db, sqlite3_extended_errcode(_db),
                      format("%.*s: %s", int(what.size()), what.data(), sqlite3_errmsg(_db)));
}

bool isBusyError(const Error& error) {
    return error.domain() == kSQLiteErrorDomain && (error.code() & 0xff) == SQLITE_BUSY;
}

bool Database::lastErrorWasBusy() const { return _db && (sqlite3_extended_errcode(_db) & 0xff) == SQLITE_BUSY; }

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(_db); }

std::int64_t Database::changes() const { return sqlite3_changes64(_db); }

bool Database::inTransaction() const { return _db && sqlite3_get_autocommit(_db) == 0; }

Transaction::Transaction(Database& db, Mode mode) : _db(db) {
    // A deferred BEGIN takes no lock, so it cannot find the file locked.
    _beginError = mode == Mode::Immediate ? _db.beginImmediate() : _db.exec("BEGIN");
    _active = !_beginError;
}

Transaction::~Transaction() { rollback(); }

std::optional<Error> Transaction::commit() {
    if (!_active) return _beginError ? _beginError : Error(kSQLiteErrorDomain, SQLITE_MISUSE, "no open transaction");
    std::optional<Error> error = _db.exec("COMMIT");
    // A COMMIT that fails on a deferred constraint or a busy lock leaves the
    // transaction open; every later BEGIN on the connection would then fail.
    if (error && _db.inTransaction()) _db.exec("ROLLBACK");
    _active = false;
    return error;
}

void Transaction::rollback() {
    if (!_active) return;
    _active = false;
    if (_db.inTransaction()) _db.exec("ROLLBACK");
}

}  // namespace platform
