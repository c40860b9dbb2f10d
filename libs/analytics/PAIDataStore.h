// The hit store: every recorded hit stays on disk until a collector has taken
// it, and the client id stays across starts.
//
// One SQLite file, "pulseanalytics-v3.sql" in the sandbox's Library folder,
// with two tables: `hits` (id, timestamp, parameters as JSON) and
// `properties` (the client id under "ClientId"). Changes gather in one open
// transaction and reach the disk at save(); the dispatcher stores each batch
// of queued hits in one saved transaction (addHitsAndSave) and saves after
// every delivered batch, so a hit that was stored survives any crash, and a
// hit leaves the file only after its delivery was confirmed (delivery is at
// least once, never lost).
//
// A nearly full disk: the write-ahead log is moved into the file every
// kLogCheckpointPages pages and cut back to kLogSizeLimit bytes, a batch of
// hits is written only on a log whose commits are all in the file, and a
// write the disk refuses (SQLITE_FULL, SQLITE_IOERR) rolls the transaction
// back and empties the log, giving its space back: what a refused batch left
// in the log is nothing that must be kept, and the log can be cut however
// full the disk is. (A batch refused while the log still held commits left
// the log at whatever room there had been: the file could not grow by those
// commits with the log taking the disk, the log could not be cut while it
// held them, and every later try failed and grew the log into whatever room
// came back.) When the log cannot be moved into the file, no write is tried
// until it can. Left to SQLite's defaults the log grew to 4 MB before its
// first move and never shrank.
//
// Another process on the same file (a second launch on the same home): a
// write waits for its lock and begins again when it still finds the file
// locked (platform::Database::beginImmediate).
//
// The application's notices (going to the background, the end of the run)
// save the store on the analytics thread without holding the main thread
// while that thread waits for another process's lock or a slow disk: the
// save is handed over, and only the end of the run waits for it, at most
// kEndSaveWaitSeconds. A save cut there by the process's end is rolled back
// from the log at the next open; the hits saved before it stay.
//
// All work runs on the analytics thread; callers on other threads wait for it.
//
//   platform::Ref<PAIDataStore> store = PAIDataStore::dataStore();
//   store->addHit({.timestamp = platform::Date::now(), .parameters = hit});
//   store->save();
//   auto hits = store->fetchHitsWithLimit(20);   // oldest first
//
// A file that SQLite cannot read as a database is moved aside (renamed with
// the suffix ".corrupt-<seconds since 1970>", logged) and a new store is
// started, so the damaged hits can still be looked at.
#pragma once

// Errors carry SQLite's result codes (SQLITE_FULL and the like).
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Value.h"
#include "platform/store/Database.h"

// A hit's parameters: name to a string, or to null (left out when sent).
using PAIParameters = platform::Value::Dictionary;

struct PAIStoredHit {
    std::int64_t objectID = 0;  // the row id; 0 for a hit not stored yet
    std::optional<platform::Date> timestamp;
    PAIParameters parameters;
};

inline constexpr const char* kPAISQLiteErrorDomain = "NSSQLiteErrorDomain";
inline constexpr const char* kPAIStoreFileName = "pulseanalytics-v3.sql";
// The file name of the older version's store, which reset() deletes as well.
inline constexpr const char* kPAIOlderStoreFileName = "pulseanalytics-v2.sql";

class PAIDataStore : public platform::Object {
public:
    static constexpr std::size_t kDefaultMaxHitCount = 2000;
    static constexpr int kLogCheckpointPages = 64;
    static constexpr int kLogSizeLimit = 256 * 1024;
    // The longest the end of the run waits for the store's save: a stop is
    // answered within half a second, with the rest of the end to run.
    static constexpr double kEndSaveWaitSeconds = 0.1;

    // A write the disk refused (full, or a file that may not grow).
    static bool isDiskRefusal(const platform::Error& error);

    // A new store over the file in the Library folder; set up on the
    // analytics thread.
    static PAIDataStore* dataStore();
    // The path of a named file in the Library folder.
    static std::string databaseFullPath(const std::string& name);

    PAIDataStore() = default;
    bool init();
    // For tests: a store over another file.
    bool initWithPath(const std::string& path);

    // Waits for the set-up when the id is not known yet.
    std::string clientId();
    [[nodiscard]] std::optional<platform::Error> setClientId(const std::string& clientId);

    std::size_t maxHitCount() const { return _maxHitCount; }
    void setMaxHitCount(std::size_t count) { _maxHitCount = count; }

    [[nodiscard]] platform::Result<std::int64_t> hitCount();
    // Stores the hit (its timestamp set to now when missing); not saved.
    // Returns the hit's id.
    [[nodiscard]] platform::Result<std::int64_t> addHit(const PAIStoredHit& hit);
    // Up to `limit` hits (0: all), oldest first, unsaved changes included.
    [[nodiscard]] platform::Result<std::vector<PAIStoredHit>> fetchHitsWithLimit(std::size_t limit);
    // Not saved.
    [[nodiscard]] std::optional<platform::Error> deleteHitsWithIds(const std::vector<std::int64_t>& ids);
    [[nodiscard]] std::optional<platform::Error> deleteAllHits();
    // Stores the hits and saves, in one transaction with whatever changes
    // are not saved yet: all of them or, on an error, none (the caller keeps
    // them for another try). A file another process holds locked is waited
    // for.
    [[nodiscard]] std::optional<platform::Error> addHitsAndSave(std::span<const PAIStoredHit> hits);
    // Drops the oldest hits beyond maxHitCount, then commits. Nothing to do
    // when nothing changed since the last save. A write the disk refuses
    // rolls back every change not saved yet.
    [[nodiscard]] std::optional<platform::Error> save();

    // Runs `block` on the analytics thread and waits for it; an exception it
    // throws becomes an error of the SQLite domain with code -1.
    [[nodiscard]] std::optional<platform::Error> performBlockAndWait(const std::function<void()>& block);

    const std::string& path() const { return _path; }
    // Whether the stack is set up (the file opened).
    bool isSetUp();

protected:
    ~PAIDataStore() override;

private:
    void setUpCoreData();
    bool openDatabase();
    std::optional<platform::Error> exec(const char* sql);
    std::optional<platform::Error> beginChanges();
    platform::Error lastError(const char* what) const;
    platform::Result<std::int64_t> countHitsLocked();
    platform::Result<std::int64_t> insertHitLocked(const PAIStoredHit& hit);
    // After a write the disk refused: rolls back and empties the log.
    void recoverFromWriteError(const platform::Error& error);
    // Whether the log has been emptied into the file since a write was
    // refused; empties it when it has not. Null when a write may be tried.
    std::optional<platform::Error> checkLogEmptied();
    // Moves the log into the file (SQLITE_CHECKPOINT_PASSIVE, or _TRUNCATE,
    // which also cuts it); false when the disk refused.
    bool moveLog(int mode);
    // SQLite's call after each commit: moves the log into the file once it
    // holds kLogCheckpointPages pages.
    static int afterCommit(void* store, sqlite3* db, const char* name, int logPages);
    // Hands a save to the analytics thread, its error logged, and waits for
    // it at most `waitSeconds` (0: not at all).
    void saveLogged(double waitSeconds);

    std::string _path;
    std::unique_ptr<platform::Database> _db;  // used on the analytics thread only
    bool _setUp = false;
    bool _setUpDone = false;
    // A write was refused and the log still holds what could not be moved
    // into the file (analytics thread).
    bool _logHoldsSpace = false;
    std::string _clientId;
    std::size_t _maxHitCount = kDefaultMaxHitCount;
    platform::ObserverToken _resignObserver;
    platform::ObserverToken _terminateObserver;
};
