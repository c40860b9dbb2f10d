#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/store/Database.h"
#include "tagmanager/util/TAGLog.h"

using platform::Database;
using platform::Statement;

namespace {

constexpr const char* kTable = "datalayer";
// Long enough to ride over another connection's single write, short enough
// that the first push after a start never waits long on a file held by
// someone else.
constexpr int kBusyTimeoutMilliseconds = 250;
// Ids per "IN (...)" list, well under SQLite's limit of bound parameters.
constexpr std::size_t kIdsPerDelete = 500;

std::int64_t nowMillis() {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(platform::Date::now().timeIntervalSince1970() * 1000));
}

// now + lifetime, held at the largest time the column can store.
std::int64_t expiryAfter(std::uint64_t lifetimeMillis) {
    const auto now = static_cast<std::uint64_t>(nowMillis());
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (lifetimeMillis > limit - now) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(now + lifetimeMillis);
}

std::string message(const Database& db) { return sqlite3_errmsg(db.handle()); }

// Why the existing table cannot hold the store's rows: a column it reads or
// writes is missing, or another column needs a value the store never gives
// (ID aside, which SQLite numbers as the row id). Empty when it can.
std::string layoutProblem(Database& db) {
    Statement columns = db.prepare(platform::format(
        "SELECT name, \"notnull\", dflt_value IS NOT NULL, pk, upper(type) FROM pragma_table_info('%s')", kTable));
    if (!columns.ok()) return "its columns cannot be read";
    std::set<std::string> needed = {"ID", "key", "value", "expires"};
    int keyColumns = 0;
    bool idIsRowId = false;
    std::vector<std::string> unfilled;
    while (columns.step() == Statement::Step::Row) {
        const std::string name = columns.text(0);
        if (columns.int64(3) > 0) ++keyColumns;
        if (name == "ID") idIsRowId = columns.int64(3) == 1 && columns.text(4) == "INTEGER";
        const bool given = name == "key" || name == "value" || name == "expires";
        if (!given && name != "ID" && columns.int64(1) != 0 && columns.int64(2) == 0) unfilled.push_back(name);
        needed.erase(name);
    }
    if (!needed.empty()) return "the column " + *needed.begin() + " is missing";
    if (!idIsRowId || keyColumns != 1) return "ID is not its row id";
    if (!unfilled.empty()) return "the column " + unfilled.front() + " needs a value";
    return {};
}

}  // namespace

// --- TAGKeyAndSerialized ---------------------------------------------------------------

TAGKeyAndSerialized* TAGKeyAndSerialized::keyAndSerialized(std::string key, platform::Data serialized) {
    auto* made = platform::makeAutoreleased<TAGKeyAndSerialized>();
    made->_key = std::move(key);
    made->_serialized = std::move(serialized);
    return made;
}

std::string TAGKeyAndSerialized::description() const {
    const std::string bytes(_serialized.begin(), _serialized.end());
    return platform::format("KeyAndSerialized: key = %s serialized hash = %lu", _key.c_str(),
                            static_cast<unsigned long>(std::hash<std::string>()(bytes)));
}

// --- The open file ---------------------------------------------------------------------

struct TAGDataLayerPersistentStoreImpl::Session {
    // Declared first, so the statements are finalised before it closes.
    std::unique_ptr<Database> db;
    Statement insertAnEntryStmt{nullptr, ""};
    Statement queryNumberEntriesStmt{nullptr, ""};
    Statement queryAllEntriesStmt{nullptr, ""};
    Statement queryEntryIdsStmt{nullptr, ""};
    Statement deleteOlderThanStmt{nullptr, ""};

    // Logs a statement that does not compile.
    Statement prepare(const std::string& sql, const char* description) {
        Statement statement = db->prepare(sql);
        if (!statement.ok())
            TAGLog::error(platform::format("Error: Failed to prepare %s statement: %d", description,
                                           static_cast<int>(db->lastError(description).code())));
        return statement;
    }
};

bool TAGDataLayerPersistentStoreImpl::init() {
    return initWithDatabaseName(kDefaultDatabaseName, kDefaultMaxNumStoredItems,
                                platform::make<platform::OperationQueue>());
}

bool TAGDataLayerPersistentStoreImpl::initWithDatabaseName(std::string databaseName, std::uint64_t maxNumStoredItems,
                                                           platform::Ref<platform::OperationQueue> operationQueue) {
    if (!operationQueue) return false;
    _databaseName = std::move(databaseName);
    _maxNumStoredItems = maxNumStoredItems;
    _operationQueue = std::move(operationQueue);
    _operationQueue->setMaxConcurrentOperationCount(1);
    return true;
}

std::string TAGDataLayerPersistentStoreImpl::databasePath() const {
    return platform::Sandbox::libraryDirectory() + "/" + _databaseName;
}

std::unique_ptr<TAGDataLayerPersistentStoreImpl::Session>
TAGDataLayerPersistentStoreImpl::openDatabaseAndInitStatements() {
    platform::DatabaseOptions options;
    options.busyTimeoutMilliseconds = kBusyTimeoutMilliseconds;
    options.setUp = [](Database& db) {
        // SQLite's names ignore case, and tables, views and indexes share
        // them: whatever holds the table's name, in any case, is what the
        // statements below would find or collide with.
        Statement check = db.prepare(platform::format(
            "SELECT type FROM sqlite_master WHERE name = '%s' COLLATE NOCASE AND type IN ('table', 'view', 'index')",
            kTable));
        std::optional<std::string> existing;
        if (!check.ok()) {
            TAGLog::error(platform::format("Error: Failed to prepare %s statement: %d", "table exists",
                                           static_cast<int>(db.lastError("table exists").code())));
            TAGLog::error("Error: Failed to prepare table exists stmt: " + message(db));
        } else if (check.step() == Statement::Step::Row) {
            existing = check.text(0);
        }
        if (existing) {
            // Another layout, or a view or an index of the name, would fail
            // every start and every save: set the file aside like a damaged
            // one, and begin anew.
            if (*existing != "table") {
                db.markDamaged("a " + *existing + " holds the name of the table " + kTable);
                return false;
            }
            std::string why = layoutProblem(db);
            if (why.empty()) return true;
            db.markDamaged("the table " + std::string(kTable) + " is of another layout: " + why);
            return false;
        }
        // The key's column is TEXT: a column of NUMERIC affinity would turn
        // keys such as "007" or "1e3" into numbers and give back other keys.
        Statement create = db.prepare(platform::format(
            "CREATE TABLE IF NOT EXISTS %s ( '%s' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, '%s' TEXT NOT NULL, "
            "'%s' BLOB NOT NULL, '%s' INTEGER NOT NULL);",
            kTable, "ID", "key", "value", "expires"));
        if (!create.ok() || create.step() != Statement::Step::Done) {
            TAGLog::error("Error initializing PTM database: " + message(db));
            return false;
        }
        return true;
    };
    std::optional<platform::Error> error;
    auto session = std::make_unique<Session>();
    session->db = Database::open(databasePath(), options, &error);
    if (!session->db) {
        TAGLog::error("Unable to open PTM database");
        if (error) TAGLog::error(error->localizedDescription());
        return nullptr;
    }
    Session& s = *session;
    s.queryNumberEntriesStmt =
        s.prepare(platform::format("SELECT COUNT(*) FROM %s", kTable), "query number of stored entries");
    s.deleteOlderThanStmt =
        s.prepare(platform::format("DELETE from %s WHERE %s <= ?;", kTable, "expires"), "delete old Entries");
    s.insertAnEntryStmt =
        s.prepare(platform::format("INSERT INTO %s (%s, %s, %s) VALUES (?, ?, ?)", kTable, "key", "value", "expires"),
                  "insert an entry");
    s.queryEntryIdsStmt =
        s.prepare(platform::format("SELECT %s FROM %s ORDER BY %s ASC Limit ?", "ID", kTable, "ID"), "fetch entryIds");
    s.queryAllEntriesStmt =
        s.prepare(platform::format("SELECT %s, %s FROM %s ORDER BY %s", "key", "value", kTable, "ID"), "query data");
    if (!s.queryNumberEntriesStmt.ok() || !s.deleteOlderThanStmt.ok() || !s.insertAnEntryStmt.ok() ||
        !s.queryEntryIdsStmt.ok() || !s.queryAllEntriesStmt.ok()) {
        TAGLog::error("Error initializing PTM database: " + message(*s.db));
        return nullptr;
    }
    if (!s.db->setAsidePath().empty()) salvage(s.db->setAsidePath());
    return session;
}

void TAGDataLayerPersistentStoreImpl::salvage(const std::string& damagedPath) {
    platform::DatabaseOptions options;
    options.checkIntegrity = false;
    std::unique_ptr<Database> damaged = Database::open(damagedPath, options);
    if (!damaged) return;
    Statement rows = damaged->prepare(
        platform::format("SELECT %s, %s, %s FROM %s ORDER BY %s", "key", "value", "expires", kTable, "ID"));
    if (!rows.ok()) return;
    // Rows up to the first that cannot be read; the damaged file itself
    // stays where the store set it aside.
    std::vector<Row> readable;
    const std::int64_t now = nowMillis();
    while (rows.step() == Statement::Step::Row) {
        if (rows.int64(2) <= now) continue;
        std::string key = rows.text(0);
        if (std::any_of(_pendingClears.begin(), _pendingClears.end(),
                        [&](const std::string& prefix) { return isKeyOrBelow(key, prefix); }))
            continue;
        readable.push_back(Row{std::move(key), rows.blob(1), rows.int64(2)});
    }
    TAGLog::warning(
        platform::format("Recovered %zu entries from the damaged store %s", readable.size(), damagedPath.c_str()));
    // Ahead of anything saved since: they are older.
    _pendingRows.insert(_pendingRows.begin(), std::make_move_iterator(readable.begin()),
                        std::make_move_iterator(readable.end()));
}

// --- Queued work -----------------------------------------------------------------------

void TAGDataLayerPersistentStoreImpl::deleteExpired(Session& session) {
    Statement& del = session.deleteOlderThanStmt;
    del.bind(1, nowMillis());
    if (del.step() != Statement::Step::Done)
        TAGLog::error("Error: Failed to delete older entries: " + message(*session.db));
    del.reset();
}

std::int64_t TAGDataLayerPersistentStoreImpl::numStoredEntries(Session& session) {
    Statement& count = session.queryNumberEntriesStmt;
    std::int64_t n = 0;
    if (count.step() == Statement::Step::Row) {
        n = count.int64(0);
    } else {
        TAGLog::error("Error: Failed to retrieve number of entries from database: " + message(*session.db));
    }
    count.reset();
    return n;
}

std::vector<std::int64_t> TAGDataLayerPersistentStoreImpl::peekEntryIds(Session& session, std::int64_t maxEntries) {
    std::vector<std::int64_t> ids;
    if (maxEntries <= 0) {
        TAGLog::warning("Invalid maxEntries specified. Skipping.");
        return ids;
    }
    Statement& query = session.queryEntryIdsStmt;
    query.bind(1, maxEntries);
    while (query.step() == Statement::Step::Row) ids.push_back(query.int64(0));
    query.reset();
    return ids;
}

void TAGDataLayerPersistentStoreImpl::deleteEntries(Session& session, const std::vector<std::int64_t>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerDelete) {
        const std::size_t n = std::min(kIdsPerDelete, ids.size() - start);
        std::string marks;
        for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
        Statement del = session.prepare(
            platform::format("DELETE from %s WHERE %s IN (%s);", kTable, "ID", marks.c_str()), "delete old Entries");
        if (!del.ok()) return;
        // Row ids are 64-bit: a 32-bit binding would miss (or hit another)
        // row once the ids pass 2^31.
        for (std::size_t i = 0; i < n; ++i) del.bind(static_cast<int>(i + 1), ids[start + i]);
        if (del.step() == Statement::Step::Failed)
            TAGLog::error("Error: Failed to delete entries from database: " + message(*session.db));
    }
}

bool TAGDataLayerPersistentStoreImpl::insert(Session& session, const Row& row) {
    Statement& ins = session.insertAnEntryStmt;
    ins.bind(1, row.key).bind(2, row.value).bind(3, row.expires);
    const bool done = ins.step() == Statement::Step::Done;
    if (!done) TAGLog::error("Failed to insert data: " + message(*session.db));
    ins.reset();
    return done;
}

std::uint64_t TAGDataLayerPersistentStoreImpl::rowBytes(const Row& row) { return row.key.size() + row.value.size(); }

void TAGDataLayerPersistentStoreImpl::keepWithinStoredBytes(std::vector<Row>& rows, std::vector<std::string>& dropped) {
    // Newest first, so that what is dropped is older than what is kept.
    std::uint64_t total = 0;
    std::size_t firstKept = rows.size();
    while (firstKept > 0 && total + rowBytes(rows[firstKept - 1]) <= kMaxStoredBytes)
        total += rowBytes(rows[--firstKept]);
    if (firstKept == 0) return;
    // One line for all that is not saved.
    for (std::size_t i = 0; i < firstKept; ++i) total += rowBytes(rows[i]);
    TAGLimits::refuse(platform::format("Saving the values of %zu keys (%s first)", firstKept,
                                       TAGLimits::excerpt(rows[0].key).c_str()),
                      TAGLimits::kStoredBytes, static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < firstKept; ++i) dropped.push_back(std::move(rows[i].key));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(firstKept));
}

std::uint64_t TAGDataLayerPersistentStoreImpl::storedBytes(Session& session) {
    Statement sum =
        session.prepare(platform::format("SELECT COALESCE(SUM(length(CAST(%s AS BLOB)) + length(%s)), 0) FROM %s",
                                         "key", "value", kTable),
                        "query stored bytes");
    if (!sum.ok() || sum.step() != Statement::Step::Row) return 0;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, sum.int64(0)));
}

void TAGDataLayerPersistentStoreImpl::makeRoomForBytes(Session& session, std::uint64_t incoming) {
    const std::uint64_t stored = storedBytes(session);
    if (stored + incoming <= kMaxStoredBytes) return;
    Statement oldest =
        session.prepare(platform::format("SELECT %s, length(CAST(%s AS BLOB)) + length(%s) FROM %s ORDER BY %s ASC",
                                         "ID", "key", "value", kTable, "ID"),
                        "fetch entry sizes");
    if (!oldest.ok()) return;
    std::vector<std::int64_t> ids;
    std::uint64_t freed = 0;
    while (stored - freed + incoming > kMaxStoredBytes && oldest.step() == Statement::Step::Row) {
        ids.push_back(oldest.int64(0));
        freed += static_cast<std::uint64_t>(std::max<std::int64_t>(0, oldest.int64(1)));
    }
    TAGLog::info(platform::format("DataLayer store full, deleting %lu entries to make room.",
                                  static_cast<unsigned long>(ids.size())));
    deleteEntries(session, ids);
}

void TAGDataLayerPersistentStoreImpl::writePendingRows(Session& session) {
    if (_pendingRows.empty()) return;
    std::vector<Row> rows = std::move(_pendingRows);
    _pendingRows.clear();
    const std::int64_t now = nowMillis();
    std::erase_if(rows, [now](const Row& row) { return row.expires <= now; });
    if (rows.empty()) return;
    // A value that cannot be kept must not leave an older one of its key to
    // come back at the next start in its place.
    std::vector<std::string> dropped;
    keepWithinStoredBytes(rows, dropped);

    platform::Transaction transaction(*session.db);
    if (!transaction.isActive()) {
        TAGLog::error("Failed to insert data: " + transaction.beginError()->localizedDescription());
        _pendingRows = std::move(rows);
        return;
    }
    const std::int64_t excess = numStoredEntries(session) - static_cast<std::int64_t>(_maxNumStoredItems) +
                                static_cast<std::int64_t>(rows.size());
    if (excess >= 1) {
        const std::vector<std::int64_t> ids = peekEntryIds(session, excess);
        TAGLog::info(platform::format("DataLayer store full, deleting %lu entries to make room.",
                                      static_cast<unsigned long>(ids.size())));
        deleteEntries(session, ids);
    }
    for (const std::string& key : dropped) deleteKey(session, key);
    std::uint64_t incoming = 0;
    for (const Row& row : rows) incoming += rowBytes(row);
    makeRoomForBytes(session, incoming);
    for (const Row& row : rows) insert(session, row);
    if (auto failed = transaction.commit()) {
        TAGLog::error("Failed to insert data: " + failed->localizedDescription());
        _pendingRows = std::move(rows);
    }
}

void TAGDataLayerPersistentStoreImpl::save(const std::vector<platform::Ref<TAGKeyAndSerialized>>& entries,
                                           std::int64_t expires) {
    for (const auto& entry : entries) _pendingRows.push_back(Row{entry->key(), entry->serialized(), expires});
    std::unique_ptr<Session> session = openDatabaseAndInitStatements();
    if (session) {
        catchUp(*session);
        return;
    }
    // Entries that find the file unusable wait for the next piece of work
    // that can open it, at most as many and as large as the file may hold.
    std::size_t dropped = _pendingRows.size() > _maxNumStoredItems ? _pendingRows.size() - _maxNumStoredItems : 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = _pendingRows.size(); i > dropped; --i) {
        bytes += rowBytes(_pendingRows[i - 1]);
        if (bytes > kMaxStoredBytes) {
            dropped = i;
            break;
        }
    }
    if (dropped > 0) {
        TAGLog::warning(platform::format("Dropping %zu unsaved entries of the data layer", dropped));
        _pendingRows.erase(_pendingRows.begin(), _pendingRows.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
}

TAGKeyValues TAGDataLayerPersistentStoreImpl::load() {
    struct Stored {
        std::string key;
        platform::Data value;
    };
    std::vector<Stored> stored;
    if (std::unique_ptr<Session> session = openDatabaseAndInitStatements()) {
        catchUp(*session);
        Statement& all = session->queryAllEntriesStmt;
        Statement::Step step;
        while ((step = all.step()) == Statement::Step::Row) stored.push_back(Stored{all.text(0), all.blob(1)});
        // What was read before a damaged page still loads.
        if (step == Statement::Step::Failed)
            TAGLog::error("Error: Failed to read stored entries: " + message(*session->db));
        all.reset();
    }
    TAGRegisterObjectCoding();
    TAGKeyValues keyValues;
    for (Stored& entry : stored) {
        platform::Ref<platform::Object> value = platform::KeyedUnarchiver::unarchiveObjectWithData(entry.value);
        if (!value) {
            TAGLog::error("Skipping a stored value that cannot be read, under the key " +
                          TAGLimits::excerpt(entry.key));
            continue;
        }
        keyValues.push_back(TAGKeyValue::keyValue(std::move(entry.key), std::move(value)));
    }
    return keyValues;
}

void TAGDataLayerPersistentStoreImpl::clear(const std::string& prefix) {
    // Unsaved entries of the key go now; the file's, when it can be opened.
    std::erase_if(_pendingRows, [&](const Row& row) { return isKeyOrBelow(row.key, prefix); });
    _pendingClears.push_back(prefix);
    std::unique_ptr<Session> session = openDatabaseAndInitStatements();
    if (session) catchUp(*session);
}

bool TAGDataLayerPersistentStoreImpl::isKeyOrBelow(const std::string& key, const std::string& prefix) {
    return key == prefix ||
           (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 && key[prefix.size()] == '.');
}

void TAGDataLayerPersistentStoreImpl::deleteKey(Session& session, const std::string& key) {
    Statement del = session.prepare(platform::format("DELETE from %s WHERE %s = ?;", kTable, "key"), "delete a key");
    if (!del.ok()) return;
    del.bind(1, key);
    if (del.step() == Statement::Step::Failed)
        TAGLog::error("Error: Failed to delete entries from database: " + message(*session.db));
}

bool TAGDataLayerPersistentStoreImpl::deleteKeysWithPrefix(Session& session, const std::string& prefix) {
    // Literal matches only: "_" and "%" in a key are characters, not wildcards.
    Statement del = session.prepare(
        platform::format("DELETE from %s WHERE %s = ?1 or substr(%s, 1, length(?2)) = ?2;", kTable, "key", "key"),
        "delete entries with key prefix");
    if (!del.ok()) return false;
    del.bind(1, prefix).bind(2, prefix + ".");
    if (del.step() != Statement::Step::Failed) return true;
    TAGLog::error("Error: Failed to delete entries from database: " + message(*session.db));
    return false;
}

// What earlier pieces of work could not do, in the order asked: expired rows
// out, cleared keys out, unsaved entries in.
void TAGDataLayerPersistentStoreImpl::catchUp(Session& session) {
    deleteExpired(session);
    while (!_pendingClears.empty()) {
        if (!deleteKeysWithPrefix(session, _pendingClears.front())) break;
        _pendingClears.erase(_pendingClears.begin());
    }
    writePendingRows(session);
}

// --- The interface ---------------------------------------------------------------------

void TAGDataLayerPersistentStoreImpl::saveKeyValues(const TAGKeyValues& keyValues, std::uint64_t lifetimeInMillis) {
    const std::int64_t expires = expiryAfter(lifetimeInMillis);
    std::vector<platform::Ref<TAGKeyAndSerialized>> entries;
    for (const auto& keyValue : keyValues) {
        if (!keyValue) continue;
        std::optional<platform::Data> archived = platform::KeyedArchiver::archivedDataWithRootObject(keyValue->value());
        if (!archived) {
            TAGLog::error("Cannot save the value of " + TAGLimits::excerpt(keyValue->key()) +
                          ": it cannot be archived");
            continue;
        }
        entries.push_back(TAGKeyAndSerialized::keyAndSerialized(keyValue->key(), std::move(*archived)));
    }
    platform::Ref<TAGDataLayerPersistentStoreImpl> self(this);
    _operationQueue->addOperationWithBlock([self, entries = std::move(entries), expires] {
        platform::AutoreleasePool pool;
        try {
            self->save(entries, expires);
        } catch (const std::exception& e) {
            TAGLog::error(std::string("Saving data-layer entries failed: ") + e.what());
        }
    });
}

void TAGDataLayerPersistentStoreImpl::loadSaved(platform::Ref<TAGDataLayerPersistentStoreCallback> callback) {
    platform::Ref<TAGDataLayerPersistentStoreImpl> self(this);
    _operationQueue->addOperationWithBlock([self, callback] {
        platform::AutoreleasePool pool;
        TAGKeyValues keyValues;
        try {
            keyValues = self->load();
        } catch (const std::exception& e) {
            TAGLog::error(std::string("Loading data-layer entries failed: ") + e.what());
        }
        // Always answered: the data layer takes no push until it is.
        if (callback) callback->onKeyValuesLoaded(keyValues);
    });
}

void TAGDataLayerPersistentStoreImpl::clearKeysWithPrefix(const std::string& prefix) {
    platform::Ref<TAGDataLayerPersistentStoreImpl> self(this);
    _operationQueue->addOperationWithBlock([self, prefix] {
        platform::AutoreleasePool pool;
        try {
            self->clear(prefix);
        } catch (const std::exception& e) {
            TAGLog::error(std::string("Clearing data-layer entries failed: ") + e.what());
        }
    });
}
