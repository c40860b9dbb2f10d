// A SQLite file opened for one store: its journal and sync settings, an
// integrity check on open that sets a damaged file aside and starts a new
// one, prepared statements and transactions. A connection is used by one
// thread at a time.
//
//   platform::DatabaseOptions options;
//   options.writeAheadLog = options.fullSync = true;
//   options.setUp = [](platform::Database& db) {
//       return !db.exec("CREATE TABLE IF NOT EXISTS hits (id INTEGER PRIMARY KEY, url TEXT NOT NULL)");
//   };
//   std::optional<platform::Error> error;
//   auto db = platform::Database::open(path, options, &error);
//   if (!db) return platform::log(error->description());   // nothing was deleted
//
//   platform::Transaction transaction(*db);
//   if (!db->prepare("INSERT INTO hits (url) VALUES (?)").bind(1, url).run()) return;  // rolled back
//   if (auto failed = transaction.commit()) platform::log(failed->description());
//
//   auto rows = db->prepare("SELECT id, url FROM hits ORDER BY id LIMIT ?");
//   rows.bind(1, 40);
//   while (rows.step() == platform::Statement::Step::Row) send(rows.int64(0), rows.text(1));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/store/Statement.h"

struct sqlite3;

namespace platform {

// The domain of store errors; the code is SQLite's extended result code.
inline constexpr const char* kSQLiteErrorDomain = "SQLiteErrorDomain";

class Database;

// Whether a store error says another connection held the lock it needed.
bool isBusyError(const Error& error);

// Every store waits this long for a lock another connection holds, unless its
// options say otherwise: without a wait, two processes that write the same
// file fail at once with "database is locked" whenever their writes meet.
inline constexpr int kDefaultBusyTimeoutMilliseconds = 5000;
// A write transaction that still finds the file locked once the wait has
// passed is begun again, this many tries in all. The wait polls the lock, and
// a process that writes without a pause frees it only for the moment between
// two of its transactions, which the polls can miss for a whole wait.
inline constexpr int kLockedBeginTries = 3;

struct DatabaseOptions {
    // journal_mode=WAL: a commit is one append to the log.
    bool writeAheadLog = false;
    // synchronous=FULL: a commit that returned survives a power cut.
    bool fullSync = false;
    // How long a statement waits for another connection's lock (another
    // process on the same file, such as a second launch of the program on
    // the same home) before it fails with SQLITE_BUSY. 0 fails at once.
    int busyTimeoutMilliseconds = kDefaultBusyTimeoutMilliseconds;
    // Asked at every poll of that wait: true ends it at once, as if it had
    // run out (a process that is ending does not wait out another's lock).
    // Called on the connection's thread, so it must be cheap and thread-safe.
    std::function<bool()> giveUpWaiting;
    // An open that still finds the file locked once the wait has passed is
    // tried again, this many tries in all: 1 for a connection that must not
    // wait longer than its wait (the main thread's, which opens again later).
    int lockedOpenTries = kLockedBeginTries;
    // "PRAGMA quick_check" on open. Off only to read what is left of a file
    // already set aside as damaged: such an open never sets anything aside.
    bool checkIntegrity = true;
    // Runs on every open after the integrity check (creating tables, checking
    // the layout). Returning false fails the open; a damaged file found here
    // (or one setUp calls markDamaged() on) is set aside like one the check
    // found.
    std::function<bool(Database&)> setUp;
    // The name a damaged file is set aside under, for a store whose older
    // versions already chose one; by default "<path>.damaged-<seconds>".
    // A file of that name is replaced.
    std::function<std::string(const std::string& path)> setAsideName;
};

class Database {
public:
    // Opens `path`, creating it when missing. A file SQLite reads as damaged
    // (not a database, corrupt, or failing "PRAGMA quick_check") is renamed
    // "<path>.damaged-<seconds>", with its log and index, and a new file is
    // started; a log line says so. A file another process holds locked is
    // waited for (busyTimeoutMilliseconds) and the open tried again
    // (lockedOpenTries in all). Null, with `error` set, when the file
    // cannot be opened; nothing is deleted then.
    static std::unique_ptr<Database> open(const std::string& path, const DatabaseOptions& options = {},
                                          std::optional<Error>* error = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Statement prepare(std::string_view sql) { return Statement(_db, sql); }
    // Runs SQL text that takes no parameters (schema, pragmas).
    std::optional<Error> exec(const char* sql);
    // BEGIN IMMEDIATE: a write transaction, which takes the file's write lock
    // at once. One that finds the file locked by another connection waits
    // (busyTimeoutMilliseconds) and is begun again (kLockedBeginTries in
    // all); the error is the last try's.
    std::optional<Error> beginImmediate();
    // The connection's last error, its message prefixed by `what`.
    Error lastError(std::string_view what) const;
    // True when the last statement failed because another connection held
    // the lock it needed (its wait ran out or was given up).
    bool lastErrorWasBusy() const;
    // Changes how long the next statements wait for another connection's
    // lock (0: not at all), for a caller that must not be held up for long.
    void setBusyTimeout(std::chrono::milliseconds timeout) { _busyTimeout = timeout; }
    std::chrono::milliseconds busyTimeout() const { return _busyTimeout; }

    std::int64_t lastInsertRowId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool inTransaction() const;

    const std::string& path() const { return _path; }
    // Where a damaged file was set aside by this open; empty when none was.
    const std::string& setAsidePath() const { return _setAside; }
    sqlite3* handle() const { return _db; }

    // For a setUp that finds the file readable but not a store of its kind
    // (another table layout): the open then sets the file aside and starts a
    // new one, as for a file SQLite found damaged.
    void markDamaged(std::string why) { _damage = std::move(why); }

private:
    Database() = default;
    std::optional<Error> tryOpen(const DatabaseOptions& options);
    void close();
    // The busy handler: polls another connection's lock until the timeout.
    static int waitForLock(void* database, int count);

    sqlite3* _db = nullptr;
    std::string _path;
    std::string _setAside;
    std::optional<std::string> _damage;
    std::chrono::milliseconds _busyTimeout{0};
    std::function<bool()> _giveUpWaiting;
    std::chrono::steady_clock::time_point _busySince;
};

// A transaction for a scope: rolled back at scope end unless committed.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    explicit Transaction(Database& db, Mode mode = Mode::Immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Why BEGIN failed, or nothing once the transaction is open.
    const std::optional<Error>& beginError() const { return _beginError; }
    bool isActive() const { return _active; }
    // A commit that fails is rolled back, so the connection takes the next
    // transaction; the error says why.
    std::optional<Error> commit();
    void rollback();

private:
    Database& _db;
    bool _active = false;
    std::optional<Error> _beginError;
};

}  // namespace platform
