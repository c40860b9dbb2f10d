#include "parents/ZOLKCoreDataManager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include <sqlite3.h>

#include "parents/ZOLKEntities.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Thread.h"

namespace {

platform::SharedInstance<ZOLKCoreDataManager> gSharedDataManager;

// The schema: every entity with its columns, object id first. Column and
// table names come only from here, never from data.
struct EntitySchema {
    const char* name;
    std::vector<std::string> columns;
    std::function<platform::Ref<ZOLKManagedObject>()> make;
};

const std::vector<EntitySchema>& schema() {
    static const auto& kSchema = *new std::vector<EntitySchema>{
        {"ZOLKCompanyEntity",
         {"objectId", "class_Name", "type", "active", "address", "created", "updatedAt", "companyName"},
         [] { return platform::Ref<ZOLKManagedObject>(platform::make<ZOLKCompanyEntity>()); }},
        {"ZOLKAppEntity",
         {"objectId", "active", "createdAt", "summary", "mediaType", "name", "storeIdentifier", "updatedAt",
          "parentCompany"},
         [] { return platform::Ref<ZOLKManagedObject>(platform::make<ZOLKAppEntity>()); }},
        {"ZOLKAdEntity",
         {"objectId",
          "createdAt",
          "updatedAt",
          "type",
          "class_Name",
          "active",
          "title",
          "startDate",
          "endDate",
          "featured",
          "featureStartDate",
          "featureEndDate",
          "featureText",
          "linkType",
          "mediaType",
          "outlink",
          "iPadFeatureImage",
          "iPadRetinaFeatureImage",
          "iPhoneFeatureImage",
          "iPadLandscapeH",
          "iPadPortraitH",
          "iPhoneLandscapeH",
          "iPhonePortraitH",
          "iPhoneLandscapeWH",
          "iPhonePortraitWH",
          "parentApp",
          "parentCompany"},
         [] { return platform::Ref<ZOLKManagedObject>(platform::make<ZOLKAdEntity>()); }},
        {"ZOLKMoreAppsEntity",
         {"objectId", "createdAt", "updatedAt", "type", "class_Name", "active", "name", "ioas", "appStoreLink",
          "outlink", "platForm", "shortcut", "artwork100URL", "parentApp", "parentCompany"},
         [] { return platform::Ref<ZOLKManagedObject>(platform::make<ZOLKMoreAppsEntity>()); }},
    };
    return kSchema;
}

const EntitySchema* schemaFor(const std::string& entity) {
    for (const auto& e : schema())
        if (entity == e.name) return &e;
    return nullptr;
}

// "parentApp.objectId" names the relation's column.
std::optional<std::string> columnFor(const EntitySchema& entity, const std::string& attribute) {
    std::string column = attribute;
    const std::string suffix = ".objectId";
    if (column.size() > suffix.size() && column.ends_with(suffix)) column.resize(column.size() - suffix.size());
    for (const auto& c : entity.columns)
        if (c == column) return column;
    return std::nullopt;
}

// One row as the writer writes it: copied out of its record on the main
// thread, so that the writer never reads a record.
struct RowWrite {
    const EntitySchema* entity;
    std::string objectId;
    bool remove = false;
    // Per column of the entity: text, a number, or null.
    struct Cell {
        enum class Kind { Null, Text, Integer } kind = Kind::Null;
        std::string text;
        std::int64_t integer = 0;
    };
    std::vector<Cell> cells;
};

// The saves handed to the writers of this process and not yet ended. A fetch
// on the main thread, a store opened anew on the same file and the end of the
// process wait on it. Never destroyed: the end of the process waits on it
// while the writers' threads still run.
struct SavesInFlight {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t count = 0;  // guarded by mutex
    // Why the last save (or the tables' write) that ended failed; nothing
    // after one that ended well. Guarded by mutex.
    std::optional<platform::Error> lastFailure;
    // Set by the end of the run (endOfRun): the end of the process waits no
    // longer than that. Guarded by mutex.
    std::optional<std::chrono::steady_clock::time_point> endDeadline;
};

SavesInFlight& savesInFlight() {
    static auto* saves = new SavesInFlight;
    return *saves;
}

void saveBegun() {
    std::lock_guard lock(savesInFlight().mutex);
    ++savesInFlight().count;
}

void saveEnded(const std::optional<platform::Error>& failure) {
    {
        std::lock_guard lock(savesInFlight().mutex);
        --savesInFlight().count;
        savesInFlight().lastFailure = failure;
    }
    savesInFlight().ended.notify_all();
}

bool waitForSavesUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(savesInFlight().mutex);
    return savesInFlight().ended.wait_until(lock, deadline, [] { return savesInFlight().count == 0; });
}

bool waitForSaves(std::optional<double> seconds) {
    if (seconds)
        return waitForSavesUntil(
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds)));
    std::unique_lock lock(savesInFlight().mutex);
    savesInFlight().ended.wait(lock, [] { return savesInFlight().count == 0; });
    return true;
}

// Set once the process is ending: the writers wait for no lock any more.
std::atomic<bool> gEnding{false};

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The end of the process (a stop signal ends the game's run, and main
// returns) waits a little for a list being written, so that it is kept; a
// save that takes longer (a slow disk) or waits for another connection's
// lock is cut, and SQLite's journal rolls it back at the next open. After
// the run's own end (endOfRun), which waited already, no longer than it did.
void waitForSavesAtExit() {
    gEnding.store(true);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
        std::lock_guard lock(savesInFlight().mutex);
        deadline = savesInFlight().endDeadline;
    }
    const bool ended = deadline ? waitForSavesUntil(*deadline) : waitForSaves(ZOLKCoreDataManager::kExitWaitSeconds);
    if (!ended)
        platform::log(
            "ZOLKCoreDataManager: a save was still being written at the end; the cache keeps the last "
            "one written");
}

}  // namespace

// The writer: a serial queue and its connection, opened by the queue at its
// first save. Held by the store and by every save queued on it.
struct ZOLKCoreDataManager::Writer {
    std::string path;
    platform::Ref<platform::DispatchQueue> queue;
    std::unique_ptr<platform::Database> db;  // the queue's only
    std::atomic<std::uint64_t> committed{0};

    // Opens the writer's connection when it is not open, writing this
    // version's tables when the file lacks them; the reason when it failed.
    std::optional<platform::Error> open();
    // One transaction for all the rows; the reason when it failed.
    std::optional<platform::Error> save(const std::vector<RowWrite>& rows);
    bool write(const RowWrite& row);
};

// Records -------------------------------------------------------------------

const platform::Value& ZOLKManagedObject::value(const std::string& attribute) const {
    auto it = _values.find(attribute);
    return it == _values.end() ? platform::Value::null() : it->second;
}

std::optional<std::string> ZOLKManagedObject::string(const std::string& attribute) const {
    const auto& v = value(attribute);
    if (v.isString()) return v.string();
    return std::nullopt;
}

void ZOLKManagedObject::setValue(const std::string& attribute, platform::Value value) {
    if (this->value(attribute) == value) return;
    if (value.isNull())
        _values.erase(attribute);
    else
        _values[attribute] = std::move(value);
    _changed = true;
}

bool ZOLKManagedObject::isActive() const { return value("active").boolValue(false); }

bool ZOLKManagedObject::truthValue(const std::optional<std::string>& text) {
    if (!text) return false;
    for (char c : *text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

// The store -----------------------------------------------------------------

ZOLKCoreDataManager* ZOLKCoreDataManager::defaultManager() {
    return gSharedDataManager.get([](ZOLKCoreDataManager& m) { return m.init(); });
}

void ZOLKCoreDataManager::purgeDefaultManager() {
    // What the old store still writes is in the file before anyone opens it
    // anew (tests and a change of home, never the game's turns).
    if (auto old = gSharedDataManager.take()) {
        old->_retired = true;
        old->waitUntilSaved();
    }
}

std::string ZOLKCoreDataManager::storePath() { return platform::Sandbox::cachesDirectory() + "/ZOLKCacheData.sqlite"; }

bool ZOLKCoreDataManager::init() {
    _writer = std::make_shared<Writer>();
    _writer->path = storePath();
    _writer->queue = platform::DispatchQueue::serial("ZOLK store");
    static const bool waitsAtExit = std::atexit(waitForSavesAtExit) == 0;
    (void)waitsAtExit;
    // A store made after a run's end (a test's next launch) waits for locks
    // again, and ends with its own run.
    gEnding.store(false);
    {
        std::lock_guard lock(savesInFlight().mutex);
        savesInFlight().endDeadline.reset();
    }
    open();
    // A store that cannot be opened leaves an empty cache: the lists are
    // then fed by the back end alone.
    return true;
}

ZOLKCoreDataManager::~ZOLKCoreDataManager() = default;

void ZOLKCoreDataManager::logError(const std::string& what, const std::optional<platform::Error>& error) {
    std::string message = error ? error->localizedDescription()
                          : _db ? _db->lastError("SQLite").localizedDescription()
                                : "no store";
    platform::log("Unresolved error %s, %s", what.c_str(), message.c_str());
}

bool ZOLKCoreDataManager::open() {
    _nextOpenTry = steadySeconds() + kRetrySeconds;
    const std::string path = _writer->path;
    platform::DatabaseOptions options;
    // The main thread's connection: another's lock is waited for only
    // briefly (a file locked for longer is opened at a later try). It only
    // reads: tables missing or of another version are written by the writer.
    options.busyTimeoutMilliseconds = kReadWaitMilliseconds;
    // One wait in all: each try of the open would wait as long again in the
    // same turn.
    options.lockedOpenTries = 1;
    bool current = false;
    options.setUp = [&current](platform::Database& db) {
        const std::optional<bool> read = hasCurrentSchema(db);
        current = read.value_or(false);
        return read.has_value();
    };
    // A cache can always be fetched anew: a file that is no store, or a
    // damaged one, is set aside (for a look later) and a new one begun,
    // rather than failing every start from now on.
    std::optional<platform::Error> error;
    _db = platform::Database::open(path, options, &error);
    if (!_db) {
        logError("opening " + path, error);
        return false;
    }
    if (!_db->setAsidePath().empty())
        platform::log("ZOLKCoreDataManager: set the damaged cache aside as %s; a new cache is started",
                      _db->setAsidePath().c_str());
    _schemaReady = current;
    if (!current) writeSchema();
    return true;
}

void ZOLKCoreDataManager::writeSchema() {
    if (_schemaHandedOver) return;
    _schemaHandedOver = true;
    saveBegun();
    platform::Ref<ZOLKCoreDataManager> self(this);
    // After the files the launch asked to be written before it, as the
    // launch wrote them: the defaults and the pictures record first.
    const platform::FileWriter* files = platform::FileWriter::existing();
    const platform::FileWriter::Ticket before = files ? files->lastTicket() : 0;
    _writer->queue->async([writer = _writer, self = std::move(self), before]() mutable {
        if (const platform::FileWriter* files = platform::FileWriter::existing())
            while (!files->waitFor(before, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)) &&
                   !gEnding.load(std::memory_order_relaxed)) {
            }
        std::optional<platform::Error> failure;
        try {
            failure = writer->open();
        } catch (const std::exception& e) {
            failure = platform::Error(platform::kSQLiteErrorDomain, SQLITE_ERROR, e.what());
        }
        if (failure) platform::log("Unresolved error writing the tables, %s", failure->localizedDescription().c_str());
        platform::DispatchQueue::main()->async([self = std::move(self), written = !failure] {
            // A failed write is tried again by the writer at the next save.
            if (written) self->_schemaReady = true;
        });
        saveEnded(failure);
    });
}

bool ZOLKCoreDataManager::ensureOpen() {
    if (_db) return true;
    if (steadySeconds() < _nextOpenTry) return false;
    return open();
}

void ZOLKCoreDataManager::fileWasBusy() {
    if (!_db || _readWaitCut) return;
    platform::log(
        "ZOLKCoreDataManager: the cache file is locked by another connection; answered from the records "
        "in memory");
    // Every later fetch of this turn would wait as long again: they are
    // answered at once, and the next turn waits again.
    _readWaitCut = true;
    _db->setBusyTimeout(std::chrono::milliseconds(0));
    platform::Ref<ZOLKCoreDataManager> self(this);
    platform::DispatchQueue::main()->async([self] {
        self->_readWaitCut = false;
        if (self->_db) self->_db->setBusyTimeout(std::chrono::milliseconds(kReadWaitMilliseconds));
    });
}

std::optional<bool> ZOLKCoreDataManager::hasCurrentSchema(platform::Database& db, int* version) {
    // Only reads, so that an intact cache opens on a full disk (or any disk
    // it cannot write to). (The open's quick_check has found damage the
    // header does not show.)
    int found = 0;
    std::set<std::string> tables;
    {
        platform::Statement st = db.prepare("PRAGMA user_version");
        if (!st.ok()) return std::nullopt;
        if (st.step() == platform::Statement::Step::Row) found = static_cast<int>(st.int64(0));
    }
    {
        platform::Statement st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        platform::Statement::Step step;
        while ((step = st.step()) == platform::Statement::Step::Row) tables.insert(st.text(0));
        if (step != platform::Statement::Step::Done) return std::nullopt;
    }
    if (version) *version = found;
    bool current = found == kSchemaVersion;
    for (const auto& e : schema()) current = current && tables.contains(e.name);
    return current;
}

std::optional<platform::Error> ZOLKCoreDataManager::createSchema(platform::Database& db, int version) {
    platform::Transaction transaction(db, platform::Transaction::Mode::Deferred);
    if (transaction.beginError()) return transaction.beginError();
    for (const auto& e : schema()) {
        std::string sql;
        if (version != kSchemaVersion) sql += std::string("DROP TABLE IF EXISTS ") + e.name + ";";
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + e.name + " (objectId TEXT PRIMARY KEY NOT NULL";
        for (std::size_t i = 1; i < e.columns.size(); ++i) sql += ", " + e.columns[i];
        sql += ");";
        if (std::optional<platform::Error> error = db.exec(sql.c_str())) return error;
    }
    if (version != kSchemaVersion)
        if (std::optional<platform::Error> error =
                db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()))
            return error;
    return transaction.commit();
}

platform::Ref<ZOLKManagedObject> ZOLKCoreDataManager::objectForRow(const std::string& entity,
                                                                   const platform::Statement& row) {
    const EntitySchema* e = schemaFor(entity);
    std::string objectId = row.text(0);
    // An id cannot be cut: a row keyed by one past its bound is no record.
    if (!ZOLKFieldBounds::isUsableId(objectId)) return nullptr;
    auto key = std::make_pair(entity, objectId);
    auto it = _objects.find(key);
    if (it != _objects.end()) return it->second;
    platform::Ref<ZOLKManagedObject> object = e->make();
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        int column = static_cast<int>(i);
        switch (row.columnType(column)) {
            case platform::Statement::ColumnType::Integer:
                object->_values[e->columns[i]] = static_cast<long long>(row.int64(column));
                break;
            case platform::Statement::ColumnType::Null: break;
            default: {
                // The file is held to the bounds a reply is held to.
                platform::Value value = ZOLKFieldBounds::bounded(e->columns[i], row.text(column));
                if (!value.isNull()) object->_values[e->columns[i]] = std::move(value);
            }
        }
    }
    _objects[key] = object;
    return object;
}

platform::Ref<ZOLKManagedObject> ZOLKCoreDataManager::findObjectForEntityName(
    const std::string& entity, const std::optional<ZOLKPredicate>& predicate) {
    // A record of this run (also one not saved yet) is found without the file.
    if (predicate && predicate->attribute == "objectId") {
        auto it = _objects.find({entity, predicate->value});
        if (it != _objects.end()) return it->second->isDeleted() ? nullptr : it->second;
    }
    auto found = objectsForEntity(entity, predicate, {}, 1);
    return found ? found->front() : nullptr;
}

std::optional<std::vector<platform::Ref<ZOLKManagedObject>>> ZOLKCoreDataManager::objectsForEntity(
    const std::string& entity, const std::optional<ZOLKPredicate>& predicate,
    const std::vector<ZOLKSortDescriptor>& sortDescriptors, int fetchLimit) {
    const EntitySchema* e = schemaFor(entity);
    if (!e) return std::nullopt;
    std::optional<std::string> filter;
    if (predicate && !(filter = columnFor(*e, predicate->attribute))) return std::nullopt;
    std::vector<std::string> sortColumns;
    for (const auto& sort : sortDescriptors) {
        auto column = columnFor(*e, sort.attribute);
        if (!column) return std::nullopt;
        sortColumns.push_back(*column);
    }
    // The context's records of the entity: the newest values of their rows,
    // and the records whose saves the file may not show yet.
    const auto held = _objects.lower_bound({entity, std::string()});
    std::size_t heldCount = 0;
    for (auto it = held; it != _objects.end() && it->first.first == entity; ++it) ++heldCount;
    auto matches = [&](const ZOLKManagedObject& record) {
        if (record.isDeleted()) return false;
        if (!predicate) return true;
        const auto& v = record.value(*filter);
        return v.isString() && v.string() == predicate->value;
    };

    std::vector<platform::Ref<ZOLKManagedObject>> result;
    std::set<const ZOLKManagedObject*> read;
    // Until the writer has written the tables, the context holds all there is.
    if (ensureOpen() && _schemaReady) {
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < e->columns.size(); ++i) sql += (i ? ", " : "") + e->columns[i];
        sql += std::string(" FROM ") + e->name;
        if (predicate) sql += " WHERE " + *filter + " = ?1";
        std::string order;
        for (std::size_t i = 0; i < sortColumns.size(); ++i)
            order += (order.empty() ? " ORDER BY " : ", ") + sortColumns[i] +
                     (sortDescriptors[i].ascending ? " ASC" : " DESC");
        sql += order.empty() ? " ORDER BY rowid" : order + ", rowid";
        // Each held record may stand in the file for a row that no longer
        // matches: that many rows more still leave the limit's worth.
        if (fetchLimit >= 1) sql += " LIMIT " + std::to_string(static_cast<std::size_t>(fetchLimit) + heldCount);
        platform::Statement st = _db->prepare(sql);
        platform::Statement::Step step = platform::Statement::Step::Failed;
        if (st.ok()) {
            if (predicate) st.bind(1, predicate->value);
            while ((step = st.step()) == platform::Statement::Step::Row) {
                auto object = objectForRow(entity, st);
                if (!object) continue;
                read.insert(object.get());
                if (matches(*object)) result.push_back(object);
            }
        }
        if (step != platform::Statement::Step::Done) {
            if (!_db->lastErrorWasBusy()) return std::nullopt;
            fileWasBusy();
        }
    }
    // The held records the file does not show go after its rows, in the
    // order their saves will put them there (the ones not handed over yet
    // last, in the context's order, as their save will write them).
    std::vector<platform::Ref<ZOLKManagedObject>> unread;
    for (auto it = held; it != _objects.end() && it->first.first == entity; ++it)
        if (!read.contains(it->second.get()) && matches(*it->second)) unread.push_back(it->second);
    auto position = [](const auto& record) {
        return record->_handedOver ? record->_handedOver : std::numeric_limits<std::uint64_t>::max();
    };
    std::stable_sort(unread.begin(), unread.end(),
                     [&](const auto& a, const auto& b) { return position(a) < position(b); });
    result.insert(result.end(), unread.begin(), unread.end());
    if (!sortColumns.empty()) {
        // As SQLite orders the columns: null, then numbers, then text by its bytes.
        auto rank = [](const platform::Value& v) { return v.isNull() ? 0 : v.isNumber() ? 1 : 2; };
        auto less = [&](const platform::Value& a, const platform::Value& b) {
            if (rank(a) != rank(b)) return rank(a) < rank(b);
            if (a.isNumber()) return a.integerValue() < b.integerValue();
            return a.isString() && a.string() < b.string();
        };
        std::stable_sort(result.begin(), result.end(), [&](const auto& a, const auto& b) {
            for (std::size_t i = 0; i < sortColumns.size(); ++i) {
                const auto& x = a->value(sortColumns[i]);
                const auto& y = b->value(sortColumns[i]);
                if (less(x, y)) return sortDescriptors[i].ascending;
                if (less(y, x)) return !sortDescriptors[i].ascending;
            }
            return false;
        });
    }
    if (fetchLimit >= 1 && result.size() > static_cast<std::size_t>(fetchLimit))
        result.resize(static_cast<std::size_t>(fetchLimit));
    if (result.empty()) return std::nullopt;
    return result;
}

platform::Ref<ZOLKManagedObject> ZOLKCoreDataManager::insertObjectIntoEntityName(const std::string& entity) {
    const EntitySchema* e = schemaFor(entity);
    if (!e) return nullptr;
    platform::Ref<ZOLKManagedObject> object = e->make();
    object->_changed = true;
    _inserted.push_back(object);
    return object;
}

void ZOLKCoreDataManager::deleteObject(ZOLKManagedObject* object) {
    if (!object) return;
    if (!platform::Thread::isMainThread()) {
        platform::Ref<ZOLKManagedObject> keep(object);
        platform::DispatchQueue::main()->sync([this, keep] { deleteObject(keep.get()); });
        return;
    }
    object->_deleted = true;
}

void ZOLKCoreDataManager::deleteObjects(const std::vector<platform::Ref<ZOLKManagedObject>>& objects) {
    for (const auto& o : objects) deleteObject(o.get());
}

bool ZOLKCoreDataManager::Writer::write(const RowWrite& row) {
    const EntitySchema* e = row.entity;
    if (row.remove)
        return db->prepare(std::string("DELETE FROM ") + e->name + " WHERE objectId = ?1").bind(1, row.objectId).run();
    // An upsert, so that a rewritten record keeps its row (and its place).
    std::string columns, values, updates;
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        columns += (i ? ", " : "") + e->columns[i];
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
        if (i) updates += (i > 1 ? ", " : "") + e->columns[i] + " = excluded." + e->columns[i];
    }
    platform::Statement st = db->prepare(std::string("INSERT INTO ") + e->name + " (" + columns + ") VALUES (" +
                                         values + ") ON CONFLICT(objectId) DO UPDATE SET " + updates);
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
        const auto& cell = row.cells[i];
        int index = static_cast<int>(i + 1);
        switch (cell.kind) {
            case RowWrite::Cell::Kind::Text: st.bind(index, cell.text); break;
            case RowWrite::Cell::Kind::Integer: st.bind(index, cell.integer); break;
            case RowWrite::Cell::Kind::Null: st.bindNull(index); break;
        }
    }
    return st.run();
}

std::optional<platform::Error> ZOLKCoreDataManager::Writer::open() {
    if (db) return std::nullopt;
    platform::DatabaseOptions options;
    options.busyTimeoutMilliseconds = kWriteWaitMilliseconds;
    // At the end of the process the save is cut rather than waiting.
    options.giveUpWaiting = [] { return gEnding.load(std::memory_order_relaxed); };
    // The main thread's open checked the file and set a damaged one
    // aside; this one only writes.
    options.checkIntegrity = false;
    std::optional<platform::Error> error;
    std::unique_ptr<platform::Database> opened = platform::Database::open(path, options, &error);
    if (!opened) return error ? *error : platform::Error(platform::kSQLiteErrorDomain, SQLITE_CANTOPEN, "no store");
    int version = 0;
    const std::optional<bool> current = hasCurrentSchema(*opened, &version);
    if (!current) return opened->lastError("reading the tables");
    if (!*current)
        if (std::optional<platform::Error> failed = createSchema(*opened, version)) return failed;
    db = std::move(opened);
    return std::nullopt;
}

std::optional<platform::Error> ZOLKCoreDataManager::Writer::save(const std::vector<RowWrite>& rows) {
    if (std::optional<platform::Error> error = open()) return error;
    platform::Transaction transaction(*db, platform::Transaction::Mode::Immediate);
    if (const auto& error = transaction.beginError()) return error;
    for (const auto& row : rows)
        if (!write(row)) return db->lastError("SQLite");
    if (auto error = transaction.commit()) return error;
    committed.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

ZOLKCoreDataManager::Batch::Batch(ZOLKCoreDataManager* manager) : _manager(manager) {
    if (_manager) ++_manager->_batchDepth;
}

ZOLKCoreDataManager::Batch::~Batch() {
    if (!_manager || --_manager->_batchDepth > 0 || !_manager->_savePending) return;
    _manager->_savePending = false;
    _manager->saveContext();
}

void ZOLKCoreDataManager::saveContext() {
    // Inserted records join the context once they have an id (within a
    // batch too, so that the batch's next lookup finds them). One that
    // replaces a deleted record of its id takes its place.
    for (auto& object : _inserted) {
        if (auto id = object->objectId()) {
            auto [it, added] = _objects.try_emplace({object->entityName(), *id}, object);
            if (!added && it->second->isDeleted()) it->second = object;
        }
    }
    // One without an id yet waits for it (it has nothing to be stored under).
    std::erase_if(_inserted, [](const auto& o) { return o->objectId().has_value(); });
    if (_batchDepth > 0) {
        _savePending = true;
        return;
    }
    std::vector<platform::Ref<ZOLKManagedObject>> pending;
    for (auto& [key, object] : _objects)
        if (object->_changed || object->_deleted) pending.push_back(object);
    if (pending.empty()) return;
    if (!ensureOpen()) {
        // Kept changed, and handed over once the file opens.
        logError("saving");
        scheduleRetry();
        _openFailedAtSave = true;
        return;
    }
    _openFailedAtSave = false;
    std::vector<RowWrite> rows;
    rows.reserve(pending.size());
    for (const auto& object : pending) {
        // Handed over: a change from now on is the next save's.
        object->_changed = false;
        if (!object->_handedOver) object->_handedOver = ++_handOvers;
        auto objectId = object->objectId();
        if (!objectId) continue;  // nothing to key it by: never stored
        const EntitySchema* e = schemaFor(object->entityName());
        RowWrite row{e, *objectId, object->_deleted, {}};
        if (!row.remove) {
            row.cells.resize(e->columns.size());
            for (std::size_t i = 0; i < e->columns.size(); ++i) {
                const auto& v = object->value(e->columns[i]);
                auto& cell = row.cells[i];
                if (v.isString()) {
                    cell.kind = RowWrite::Cell::Kind::Text;
                    cell.text = v.string();
                } else if (v.isNumber()) {
                    cell.kind = RowWrite::Cell::Kind::Integer;
                    cell.integer = static_cast<std::int64_t>(v.integerValue());
                }
            }
        }
        rows.push_back(std::move(row));
    }
    saveBegun();
    platform::Ref<ZOLKCoreDataManager> self(this);
    _writer->queue->async(
        [writer = _writer, rows = std::move(rows), self = std::move(self), pending = std::move(pending)]() mutable {
            std::optional<platform::Error> failure;
            try {
                failure = writer->save(rows);
            } catch (const std::exception& e) {
                // Rolled back by the transaction's scope; the waiters are told.
                failure = platform::Error(platform::kSQLiteErrorDomain, SQLITE_ERROR, e.what());
            }
            if (failure) platform::log("Unresolved error saving, %s", failure->localizedDescription().c_str());
            rows.clear();
            // The main thread's follow-up holds the records and the store: they
            // are released there, never on this thread.
            platform::DispatchQueue::main()->async([self = std::move(self), pending = std::move(pending),
                                                    saved = !failure] { self->finishSave(pending, saved); });
            saveEnded(failure);
        });
}

void ZOLKCoreDataManager::finishSave(const std::vector<platform::Ref<ZOLKManagedObject>>& records, bool saved) {
    // A save that ended well wrote through the writer's connection, which
    // has the tables.
    if (saved) _schemaReady = true;
    if (saved)
        _retryDelay = kRetrySeconds;
    else
        scheduleRetry();
    for (const auto& object : records) {
        if (!saved) {
            // Written again at the next save; a deleted record stays deleted.
            object->_changed = true;
            continue;
        }
        if (!object->_deleted) continue;
        // Only this record: a record inserted since under its id stays.
        auto it = _objects.find({object->entityName(), object->objectId().value_or("")});
        if (it != _objects.end() && it->second == object) _objects.erase(it);
    }
}

void ZOLKCoreDataManager::scheduleRetry() {
    if (_retryPending || _retired) return;
    _retryPending = true;
    const double delay = _retryDelay;
    _retryDelay = std::min(_retryDelay * 2, kLongestRetrySeconds);
    platform::Ref<ZOLKCoreDataManager> self(this);
    platform::DispatchQueue::main()->after(delay, [self] {
        self->_retryPending = false;
        if (self->_retired) return;
        // Within a list's batch the save is due at its end anyway.
        if (self->inBatch())
            self->_savePending = true;
        else
            self->saveContext();
    });
}

std::optional<platform::Error> ZOLKCoreDataManager::endOfRun(std::chrono::steady_clock::time_point deadline) {
    gEnding.store(true);
    {
        std::lock_guard lock(savesInFlight().mutex);
        savesInFlight().endDeadline = deadline;
    }
    // What waits for a retry (a save refused before) has its last chance.
    ZOLKCoreDataManager* store = gSharedDataManager.peek();
    if (store && !store->_retired && !store->inBatch()) store->saveContext();
    if (!waitForSavesUntil(deadline))
        return platform::Error(platform::kFileWriterErrorDomain,
                               static_cast<std::int64_t>(platform::FileWriterError::StillWriting),
                               storePath() + ": a save had not ended");
    {
        std::lock_guard lock(savesInFlight().mutex);
        if (savesInFlight().lastFailure) return savesInFlight().lastFailure;
    }
    // Records changed and never handed over: the file could not be opened.
    if (store && store->_openFailedAtSave)
        return platform::Error(platform::kSQLiteErrorDomain, SQLITE_CANTOPEN,
                               storePath() + ": the cache could not be opened to save it");
    return std::nullopt;
}

bool ZOLKCoreDataManager::waitUntilSaved(std::optional<double> seconds) {
    platform::assertion(!_writer || !_writer->queue->isCurrent(),
                        "ZOLKCoreDataManager::waitUntilSaved: the writer cannot wait for itself");
    return waitForSaves(seconds);
}

void ZOLKCoreDataManager::afterSaves(std::function<void()> block) {
    if (!block) return;
    if (!_writer) {
        platform::DispatchQueue::main()->async(std::move(block));
        return;
    }
    // The writer's queue is serial: this runs after every save queued so far.
    _writer->queue->async([block = std::move(block)] { platform::DispatchQueue::main()->async(block); });
}

std::uint64_t ZOLKCoreDataManager::committedSaves() const {
    return _writer ? _writer->committed.load(std::memory_order_relaxed) : 0;
}
