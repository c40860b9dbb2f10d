// The parents section's local cache: the records of the back end's companies,
// applications, promotions and promoted applications, kept in one SQLite file
// ("ZOLKCacheData.sqlite" in the sandbox's caches) so that the parents
// screens have something to show while the device is offline.
//
//   auto* store = ZOLKCoreDataManager::defaultManager();
//   auto ads = store->objectsForEntity("ZOLKAdEntity", ZOLKPredicate{"parentApp.objectId", appID}, {});
//   record->setValue("name", "Balloons");
//   store->saveContext();
//
// One table per entity, named after it, with one column per attribute and the
// relations as the related record's object id; the file's user_version holds
// the schema version. A file of another version has its tables dropped and
// made again: the cache can always be fetched anew. The main thread's open
// only reads (an intact file of this version opens on a full disk); tables
// missing or of another version are written by the writer, after the files
// the launch asked the file writer for before, and until they are, fetches
// are answered from the records main holds. A damaged file, or one that is
// no store, is set aside as "<file>.damaged-<seconds>" and a new one
// started. Rows keep their place when
// a record is rewritten, and fetches without sort descriptors return them in
// the order they were first stored.
//
// Records are unique per entity and object id within a run: every fetch hands
// out the one object that stands for a row (the context), so a record refreshed
// by one caller is refreshed for all. Main thread only, like the records.
//
// Saves are written off the main thread, and the main thread never waits for
// them, for the file's lock or for the disk. saveContext (or the end of a
// Batch) copies the changed rows out of the records and hands them to the
// store's writer, a serial queue with a connection of its own to the same
// file, which writes them in one transaction; the main thread goes on at once:
//
//   main thread                               writer ("ZOLK store")
//   records changed in the context
//   saveContext: rows copied, flags cleared ->  BEGIN IMMEDIATE; upserts,
//   (records shown on main at once)             deletes; COMMIT (the flush)
//   fetches: the file's rows, overlaid
//   with the records main holds
//   the saved records' follow-up (deleted  <-   (posted to the main queue)
//   records leave the context; a failed
//   save marks its records changed again
//   and hands them over again later)
//
// What main reads stays consistent without waiting: every record of a save
// not yet written is in the context (it leaves only once its deletion is
// written), so a fetch takes the file's rows, puts the context's object in
// place of each (the context's values are the newest) and adds the context's
// records the file does not show yet. The main connection waits at most
// kReadWaitMilliseconds for a lock another connection holds (the writer's
// own commit, a second launch, a backup tool); past that, and for the rest of
// that turn of the run loop, a fetch is answered from the context alone. An
// open that finds the file locked is tried again at a later fetch or save.
//
// The writer waits kWriteWaitMilliseconds (a few tries) for a lock. A save
// that fails, for a lock or anything else, is logged ("Unresolved error
// saving, ...") and rolled back whole: what the file held stays, its records
// are marked changed again, and they are handed over again after
// kRetrySeconds (doubling up to kLongestRetrySeconds while saves fail). At
// the end of the process the writer stops waiting for locks, and a save
// still being written is waited for for at most kExitWaitSeconds; one cut
// there (or by a kill) is rolled back by SQLite's journal at the next open,
// leaving the last committed list. The end of a run (endOfRun) waits for
// them up to its own deadline instead, and says what the cache could not
// keep.
//
// What is read back from the file passes the bounds of the back end's fields
// (ZOLKFieldBounds) where it enters a record, as a reply does: a file
// written by an older version, or by anything else that can write the home,
// is trusted no more than the network. A row whose object id is past its
// bound is no record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/store/Database.h"

class ZOLKCoreDataManager;

// Equality of one attribute (or "relation.objectId") with a value.
struct ZOLKPredicate {
    std::string attribute;
    std::string value;
};

struct ZOLKSortDescriptor {
    std::string attribute;
    bool ascending = true;
};

// One stored record. Attributes are strings, except `active` (a number
// holding a truth value); relations are held by the related object's id.
class ZOLKManagedObject : public platform::Object {
public:
    virtual const char* entityName() const = 0;

    // Null when absent.
    const platform::Value& value(const std::string& attribute) const;
    // The text of a string attribute, or nothing.
    std::optional<std::string> string(const std::string& attribute) const;
    void setValue(const std::string& attribute, platform::Value value);

    std::optional<std::string> objectId() const { return string("objectId"); }
    std::optional<std::string> updatedAt() const { return string("updatedAt"); }
    // The truth value of `active`; absent is false.
    bool isActive() const;

    bool hasChanges() const { return _changed; }
    bool isDeleted() const { return _deleted; }

    // The truth value of a string: after leading white space it begins with
    // Y, y, T, t or a digit 1 to 9.
    static bool truthValue(const std::optional<std::string>& text);

protected:
    friend class ZOLKCoreDataManager;
    platform::Value::Dictionary _values;
    // Where its row was first handed to the writer in this run (0: not yet),
    // which is where the file puts a new row.
    std::uint64_t _handedOver = 0;
    bool _changed = false;
    bool _deleted = false;
};

class ZOLKCoreDataManager : public platform::Object {
public:
    static ZOLKCoreDataManager* defaultManager();
    // Closes the store and forgets every record; the next defaultManager()
    // opens the file anew (tests, and a change of the sandbox home).
    static void purgeDefaultManager();

    static constexpr int kSchemaVersion = 1;
    // The store file: "ZOLKCacheData.sqlite" in the sandbox's caches.
    static std::string storePath();

    ZOLKCoreDataManager() = default;
    bool init();

    // Hands every changed, inserted or deleted record to the writer, which
    // writes them in one transaction and logs "Unresolved error %@, %@" when
    // that fails. Within a batch it only notes that a save is due.
    void saveContext();
    // Blocks until the saves handed to the writers of this process so far
    // have ended (committed or failed), or `seconds` have passed when given;
    // true when they have. Not on a writer's own queue, and not for the
    // game's main thread, which never waits for the writer (tests, tools).
    bool waitUntilSaved(std::optional<double> seconds = std::nullopt);
    // True while a failed save's records wait to be handed over again.
    bool isRetryPending() const { return _retryPending; }
    // Queues `block` on the main queue once the saves handed over so far
    // have ended, for work that reads what they wrote.
    void afterSaves(std::function<void()> block);
    // The end of a run, on the main thread: hands over what waits to be
    // saved, has the writers wait for no lock any more, and waits for the
    // saves until `deadline`. Nothing when the file holds what was saved;
    // else why not: the last save failed (its reason), or had not ended
    // (FileWriterError::StillWriting). The end of the process then waits no
    // longer than `deadline`.
    static std::optional<platform::Error> endOfRun(std::chrono::steady_clock::time_point deadline);
    // True once the file holds this version's tables, as main has heard.
    bool hasTables() const { return _schemaReady; }
    // The longest the end of the process waits for a save being written:
    // a stop signal is answered within half a second, with time left for the
    // rest of the end.
    static constexpr double kExitWaitSeconds = 0.25;
    // The longest a fetch on the main thread waits for another connection's
    // lock before it is answered from the records main holds.
    static constexpr int kReadWaitMilliseconds = 20;
    // The writer's wait for another connection's lock, per try of a save.
    static constexpr int kWriteWaitMilliseconds = 500;
    // A failed save is handed over again after this, doubled after every
    // further failure up to kLongestRetrySeconds.
    static constexpr double kRetrySeconds = 1;
    static constexpr double kLongestRetrySeconds = 30;

    // The saves made while one is alive (a list of the back end's records,
    // each saved as it is made) are one save when the outermost ends: one
    // transaction, one flush to the disk, for the whole list. Main thread.
    class Batch {
    public:
        explicit Batch(ZOLKCoreDataManager* manager);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        platform::Ref<ZOLKCoreDataManager> _manager;
    };
    bool inBatch() const { return _batchDepth > 0; }
    // The transactions this store's writer has committed in this run.
    std::uint64_t committedSaves() const;
    bool isOpen() const { return _db != nullptr; }

    // The first record, or null.
    platform::Ref<ZOLKManagedObject> findObjectForEntityName(const std::string& entity,
                                                             const std::optional<ZOLKPredicate>& predicate);
    // Nothing (rather than an empty list) when no record matches or the
    // fetch fails; a limit below 1 means no limit.
    std::optional<std::vector<platform::Ref<ZOLKManagedObject>>> objectsForEntity(
        const std::string& entity, const std::optional<ZOLKPredicate>& predicate,
        const std::vector<ZOLKSortDescriptor>& sortDescriptors, int fetchLimit = -1);
    // A new record of the entity, written at the next save; null for an
    // unknown entity.
    platform::Ref<ZOLKManagedObject> insertObjectIntoEntityName(const std::string& entity);
    // Removed at the next save. From another thread the call is handed to
    // the main thread, which this thread waits for.
    void deleteObject(ZOLKManagedObject* object);
    void deleteObjects(const std::vector<platform::Ref<ZOLKManagedObject>>& objects);

protected:
    ~ZOLKCoreDataManager() override;

private:
    struct Writer;
    bool open();
    // Opens the file when it is not open and the last try is a while ago.
    bool ensureOpen();
    // A failed save's records are handed over again later.
    void scheduleRetry();
    // The main connection found the file locked: no more waiting this turn.
    void fileWasBusy();
    // On the main queue, once the writer has ended a save of these records.
    void finishSave(const std::vector<platform::Ref<ZOLKManagedObject>>& records, bool saved);
    // Whether the file holds this version's tables (and the version it
    // holds); nothing when they cannot be read. Reads only.
    static std::optional<bool> hasCurrentSchema(platform::Database& db, int* version = nullptr);
    // Writes this version's tables over those of `version`.
    static std::optional<platform::Error> createSchema(platform::Database& db, int version);
    // Hands the tables' write to the writer (once).
    void writeSchema();
    platform::Ref<ZOLKManagedObject> objectForRow(const std::string& entity, const platform::Statement& row);
    void logError(const std::string& what, const std::optional<platform::Error>& error = std::nullopt);

    // The main thread's connection: reads (and the schema, on open).
    std::unique_ptr<platform::Database> _db;
    std::shared_ptr<Writer> _writer;
    // The context: the one object per entity and object id.
    std::map<std::pair<std::string, std::string>, platform::Ref<ZOLKManagedObject>> _objects;
    std::vector<platform::Ref<ZOLKManagedObject>> _inserted;
    int _batchDepth = 0;
    bool _savePending = false;
    std::uint64_t _handOvers = 0;
    bool _retryPending = false;
    double _retryDelay = kRetrySeconds;
    // Set when the store is replaced (purgeDefaultManager): it retries no more.
    bool _retired = false;
    bool _readWaitCut = false;
    double _nextOpenTry = 0;  // steady seconds
    // The file holds this version's tables (read at the open, or written).
    bool _schemaReady = false;
    bool _schemaHandedOver = false;
    // The last save found the file closed and could not open it.
    bool _openFailedAtSave = false;
};
