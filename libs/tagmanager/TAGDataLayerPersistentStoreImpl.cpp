#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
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
// About what a waiting save or clear takes besides its key and value: the
// nodes of the list and the indexes that hold it.
constexpr std::uint64_t kWaitingEntryBytes = 192;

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

// --- What waits for the file ------------------------------------------------------------

// Saves and clears not yet written, kept as the file should have them once
// they are: a save of a key stands for the older saves of the key it covers,
// a clear for the saves of its keys before it and for the clears below it;
// and no more rows than the file keeps (TAGLimits::kStoredBytes, the row
// limit), the oldest going first. Dropping a save that would have been
// written then pushed out by newer ones means every row already in the file
// goes too, as it would have gone before that save; a save's own rows that do
// not fit with the newer ones of the same save are not kept, nor any older
// value of their key (the file does the same).
class TAGDataLayerPersistentStoreImpl::Unwritten {
public:
    using Rows = std::list<Row>;
    // What one save could not keep of its own rows.
    struct Refused {
        std::size_t count = 0;
        std::uint64_t saveBytes = 0;  // of the whole save
        std::string firstKey;
    };

    explicit Unwritten(std::uint64_t maxRows) : _maxRows(maxRows) {}

    bool empty() const { return _rows.empty() && _clears.empty() && _deletes.empty() && !_displacesFile; }
    const Rows& rows() const { return _rows; }
    // Every row in the file goes before anything else is written.
    bool displacesFile() const { return _displacesFile; }
    // Rows dropped since last said, to make room.
    std::size_t displaced() const { return _displaced; }
    void displacedSaid() { _displaced = 0; }
    const std::set<std::string, std::less<>>& clears() const { return _clears; }
    const std::set<std::string, std::less<>>& deletes() const { return _deletes; }
    // What the bytes of the queue count.
    std::uint64_t heldBytes() const { return _heldBytes; }

    // Whether what waits takes every saved row of `key` out of the file:
    // a clear of it or above it, or of the whole file; with `exactly`, a
    // row of the key that could not be kept as well.
    bool clearsKey(const std::string& key, bool exactly = true) const {
        if (_displacesFile || (exactly && _deletes.count(key))) return true;
        for (std::size_t dot = key.find('.');; dot = key.find('.', dot + 1)) {
            if (_clears.count(std::string_view(key).substr(0, dot))) return true;
            if (dot == std::string::npos) return false;
        }
    }

    // The rows of one save, newest last; `save` numbers it after every
    // save before.
    Refused append(std::vector<Row> rows, std::uint64_t save) {
        std::uint64_t bytes = 0;
        _newestSave = save;
        _newestSaveRows = 0;
        for (Row& row : rows) {
            bytes += rowBytes(row);
            row.save = save;
            place(std::move(row));
        }
        Refused refused = trim();
        refused.saveBytes = bytes;
        return refused;
    }

    // Drops the waiting saves of `prefix` and below, and waits to clear
    // them from the file. 0 when it could; else the bytes the queue would
    // have held with it, past TAGLimits::kStoreQueueBytes.
    std::uint64_t clear(const std::string& prefix) {
        for (Rows::iterator row : rowsAt(prefix)) drop(row);
        // What waits to clear or delete below it, it does as well.
        eraseAt(_clears, prefix);
        eraseAt(_deletes, prefix);
        if (clearsKey(prefix, false)) return 0;
        const std::uint64_t bytes = prefix.size() + kWaitingEntryBytes;
        if (_heldBytes + bytes > TAGLimits::kStoreQueueBytes.value) return _heldBytes + bytes;
        _clears.insert(prefix);
        _heldBytes += bytes;
        return 0;
    }

    // What `newer` asked after everything here. The number of its clears
    // that did not fit (refused).
    std::size_t absorb(Unwritten&& newer) {
        if (newer._displacesFile) {
            _displaced += _rows.size();
            while (!_rows.empty()) drop(_rows.begin());
            displace();
        }
        _displaced += newer._displaced;
        std::size_t refused = 0;
        for (const std::string& prefix : newer._clears)
            if (clear(prefix) != 0) ++refused;
        for (const std::string& key : newer._deletes) deleteKey(key);
        for (Row& row : newer._rows) place(std::move(row));
        if (!newer._rows.empty()) {
            _newestSave = newer._newestSave;
            _newestSaveRows = newer._newestSaveRows;
        }
        newer = Unwritten(_maxRows);
        trim();
        return refused;
    }

    // What the file has now.
    void written() { *this = Unwritten(_maxRows); }
    void dropExpired(std::int64_t now) {
        for (auto row = _rows.begin(); row != _rows.end();) {
            auto next = std::next(row);
            if (row->expires <= now) drop(row);
            row = next;
        }
    }

private:
    using Keys = std::multimap<std::string_view, Rows::iterator, std::less<>>;

    // Whether `newer` leaves nothing of `older` (of the same key) once both
    // are loaded: lists merge element by element, so only a list at least as
    // long, of values that are no lists or maps, covers a list.
    static bool covers(const Row& newer, const Row& older) {
        return !newer.isList || (newer.isFlatList && older.isList && older.count <= newer.count);
    }

    // The rows of `key` and of the keys below it ("key."), which sort
    // together: '/' comes right after '.'.
    std::vector<Rows::iterator> rowsAt(const std::string& key) {
        std::vector<Rows::iterator> found;
        for (auto [from, to] = _keys.equal_range(std::string_view(key)); from != to; ++from)
            found.push_back(from->second);
        const std::string first = key + ".";
        const std::string past = key + "/";
        for (auto it = _keys.lower_bound(std::string_view(first)); it != _keys.end() && it->first < past; ++it)
            found.push_back(it->second);
        return found;
    }
    void eraseAt(std::set<std::string, std::less<>>& set, const std::string& key) {
        std::vector<std::set<std::string, std::less<>>::iterator> found;
        if (auto same = set.find(key); same != set.end()) found.push_back(same);
        const std::string first = key + ".";
        const std::string past = key + "/";
        for (auto it = set.lower_bound(first); it != set.end() && *it < past; ++it) found.push_back(it);
        for (auto it : found) {
            _heldBytes -= it->size() + kWaitingEntryBytes;
            set.erase(it);
        }
    }

    void place(Row row) {
        // The newest of the key's rows first: what the new one covers goes.
        auto [from, to] = _keys.equal_range(std::string_view(row.key));
        while (from != to) {
            Rows::iterator older = std::prev(to)->second;
            if (!covers(row, *older)) break;
            drop(older);
            std::tie(from, to) = _keys.equal_range(std::string_view(row.key));
        }
        _rowBytes += rowBytes(row);
        _heldBytes += rowBytes(row) + kWaitingEntryBytes;
        if (row.save == _newestSave) ++_newestSaveRows;
        Rows::iterator placed = _rows.insert(_rows.end(), std::move(row));
        _keys.emplace(std::string_view(placed->key), placed);
    }

    void drop(Rows::iterator row) {
        auto [from, to] = _keys.equal_range(std::string_view(row->key));
        for (; from != to; ++from)
            if (from->second == row) {
                _keys.erase(from);
                break;
            }
        _rowBytes -= rowBytes(*row);
        _heldBytes -= rowBytes(*row) + kWaitingEntryBytes;
        if (row->save == _newestSave && _newestSaveRows > 0) --_newestSaveRows;
        _rows.erase(row);
    }

    // A row of `key` could not be kept: no older one may come back in its
    // place.
    void deleteKey(const std::string& key) {
        for (auto found = _keys.equal_range(std::string_view(key)); found.first != found.second;
             found = _keys.equal_range(std::string_view(key)))
            drop(found.first->second);
        if (clearsKey(key)) return;
        _deletes.insert(key);
        _heldBytes += key.size() + kWaitingEntryBytes;
        // More keys than the queue holds: the whole file goes instead.
        if (_heldBytes > TAGLimits::kStoreQueueBytes.value) displace();
    }

    void displace() {
        for (const auto* set : {&_clears, &_deletes})
            for (const std::string& key : *set) _heldBytes -= key.size() + kWaitingEntryBytes;
        _clears.clear();
        _deletes.clear();
        _displacesFile = true;
    }

    // Within the file's bounds again; what the newest save could not keep.
    Refused trim() {
        Refused refused;
        while (!_rows.empty() &&
               (_rowBytes > kMaxStoredBytes || _rows.size() > std::max<std::uint64_t>(_maxRows, _newestSaveRows))) {
            Rows::iterator oldest = _rows.begin();
            if (oldest->save == _newestSave) {
                if (refused.count++ == 0) refused.firstKey = oldest->key;
                const std::string key = oldest->key;
                drop(oldest);
                deleteKey(key);
            } else {
                ++_displaced;
                drop(oldest);
                displace();
            }
        }
        return refused;
    }

    std::uint64_t _maxRows;
    Rows _rows;                                   // oldest first
    Keys _keys;                                   // the rows by key, each key's oldest first
    std::set<std::string, std::less<>> _clears;   // none below another
    std::set<std::string, std::less<>> _deletes;  // keys, none below a clear
    std::uint64_t _rowBytes = 0;                  // as the file counts them
    std::uint64_t _heldBytes = 0;                 // what the queue bound counts
    std::uint64_t _newestSave = 0;
    std::size_t _newestSaveRows = 0;
    bool _displacesFile = false;
    std::size_t _displaced = 0;
};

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
    _unwritten = std::make_unique<Unwritten>(_maxNumStoredItems);
    return true;
}

TAGDataLayerPersistentStoreImpl::TAGDataLayerPersistentStoreImpl() = default;

TAGDataLayerPersistentStoreImpl::~TAGDataLayerPersistentStoreImpl() = default;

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
        if (_unwritten->clearsKey(key)) continue;
        // Of a shape not known here: only a value that is no list stands
        // for it.
        Row row{std::move(key), rows.blob(1), rows.int64(2)};
        row.isList = true;
        row.count = std::numeric_limits<std::size_t>::max();
        readable.push_back(std::move(row));
    }
    TAGLog::warning(
        platform::format("Recovered %zu entries from the damaged store %s", readable.size(), damagedPath.c_str()));
    // Ahead of anything saved since: they are older.
    auto older = std::make_unique<Unwritten>(_maxNumStoredItems);
    older->append(std::move(readable), 0);
    older->absorb(std::move(*_unwritten));
    _unwritten = std::move(older);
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

bool TAGDataLayerPersistentStoreImpl::writePendingRows(Session& session) {
    const Unwritten::Rows& rows = _unwritten->rows();
    if (rows.empty()) return true;
    const std::int64_t excess = numStoredEntries(session) - static_cast<std::int64_t>(_maxNumStoredItems) +
                                static_cast<std::int64_t>(rows.size());
    if (excess >= 1) {
        const std::vector<std::int64_t> ids = peekEntryIds(session, excess);
        TAGLog::info(platform::format("DataLayer store full, deleting %lu entries to make room.",
                                      static_cast<unsigned long>(ids.size())));
        deleteEntries(session, ids);
    }
    std::uint64_t incoming = 0;
    for (const Row& row : rows) incoming += rowBytes(row);
    makeRoomForBytes(session, incoming);
    for (const Row& row : rows)
        if (!insert(session, row)) return false;
    return true;
}

void TAGDataLayerPersistentStoreImpl::write(const std::shared_ptr<Unwritten>& batch) {
    {
        std::lock_guard lock(_batchMutex);
        if (_batch == batch) _batch = nullptr;
    }
    // No one else holds the batch now.
    if (const std::size_t refused = _unwritten->absorb(std::move(*batch)))
        TAGLimits::refuse(platform::format("Clearing saved data-layer values of %zu keys", refused),
                          TAGLimits::kStoreQueueBytes, static_cast<std::size_t>(_unwritten->heldBytes()));
    std::unique_ptr<Session> session = openDatabaseAndInitStatements();
    if (session) {
        catchUp(*session);
        return;
    }
    // What waits for the next piece of work that can open the file is what
    // the file would keep; what went to make room is said once.
    if (const std::size_t dropped = _unwritten->displaced()) {
        TAGLog::warning(platform::format("Dropping %zu unsaved entries of the data layer", dropped));
        _unwritten->displacedSaid();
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

bool TAGDataLayerPersistentStoreImpl::isKeyOrBelow(const std::string& key, const std::string& prefix) {
    return key == prefix ||
           (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 && key[prefix.size()] == '.');
}

bool TAGDataLayerPersistentStoreImpl::deleteKey(Session& session, const std::string& key) {
    Statement del = session.prepare(platform::format("DELETE from %s WHERE %s = ?;", kTable, "key"), "delete a key");
    if (!del.ok()) return false;
    del.bind(1, key);
    if (del.step() != Statement::Step::Failed) return true;
    TAGLog::error("Error: Failed to delete entries from database: " + message(*session.db));
    return false;
}

bool TAGDataLayerPersistentStoreImpl::deleteAll(Session& session) {
    Statement del = session.prepare(platform::format("DELETE from %s;", kTable), "delete all entries");
    if (del.ok() && del.step() != Statement::Step::Failed) return true;
    TAGLog::error("Error: Failed to delete entries from database: " + message(*session.db));
    return false;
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

// What was asked and not yet written, in one transaction: expired rows out,
// every row out when newer saves pushed them out, cleared keys out, rows
// that could not be kept out, the waiting saves in. What fails stays for the
// next piece of work.
void TAGDataLayerPersistentStoreImpl::catchUp(Session& session) {
    deleteExpired(session);
    Unwritten& unwritten = *_unwritten;
    unwritten.dropExpired(nowMillis());
    if (unwritten.empty()) return;
    platform::Transaction transaction(*session.db);
    if (!transaction.isActive()) {
        TAGLog::error("Failed to insert data: " + transaction.beginError()->localizedDescription());
        return;
    }
    if (unwritten.displacesFile()) {
        const auto inFile = static_cast<unsigned long>(std::max<std::int64_t>(0, numStoredEntries(session)));
        TAGLog::info(platform::format("DataLayer store full, deleting %lu entries to make room.",
                                      inFile + static_cast<unsigned long>(unwritten.displaced())));
        if (!deleteAll(session)) return;
    }
    for (const std::string& prefix : unwritten.clears())
        if (!deleteKeysWithPrefix(session, prefix)) return;
    for (const std::string& key : unwritten.deletes())
        if (!deleteKey(session, key)) return;
    if (!writePendingRows(session)) return;
    if (auto failed = transaction.commit()) {
        TAGLog::error("Failed to insert data: " + failed->localizedDescription());
        return;
    }
    unwritten.written();
}

// --- The interface ---------------------------------------------------------------------

namespace {

// A save's row of `value`, with the shape that decides what a later save of
// its key stands for.
template <class Row>
void describeShape(Row& row, const platform::Object* value) {
    const auto* list = dynamic_cast<const TAGArray*>(value);
    if (!list) return;
    row.isList = true;
    row.count = list->count();
    row.isFlatList = std::none_of(list->objects().begin(), list->objects().end(), [](const auto& element) {
        return dynamic_cast<const TAGArray*>(element.get()) || dynamic_cast<const TAGDictionary*>(element.get());
    });
}

}  // namespace

template <class Ask>
void TAGDataLayerPersistentStoreImpl::withOpenBatch(Ask&& ask) {
    std::shared_ptr<Unwritten> made;
    {
        std::lock_guard lock(_batchMutex);
        if (!_batch) made = _batch = std::make_shared<Unwritten>(_maxNumStoredItems);
        ask(*_batch, ++_saves);
    }
    if (!made) return;
    platform::Ref<TAGDataLayerPersistentStoreImpl> self(this);
    _operationQueue->addOperationWithBlock([self, made] {
        platform::AutoreleasePool pool;
        try {
            self->write(made);
        } catch (const std::exception& e) {
            TAGLog::error(std::string("Saving data-layer entries failed: ") + e.what());
        }
    });
}

void TAGDataLayerPersistentStoreImpl::saveKeyValues(const TAGKeyValues& keyValues, std::uint64_t lifetimeInMillis) {
    const std::int64_t expires = expiryAfter(lifetimeInMillis);
    std::vector<Row> rows;
    for (const auto& keyValue : keyValues) {
        if (!keyValue) continue;
        std::optional<platform::Data> archived = platform::KeyedArchiver::archivedDataWithRootObject(keyValue->value());
        if (!archived) {
            TAGLog::error("Cannot save the value of " + TAGLimits::excerpt(keyValue->key()) +
                          ": it cannot be archived");
            continue;
        }
        // Held until written: no more than its bytes.
        archived->shrink_to_fit();
        Row row{keyValue->key(), std::move(*archived), expires};
        describeShape(row, keyValue->value());
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return;
    Unwritten::Refused refused;
    withOpenBatch([&](Unwritten& batch, std::uint64_t save) { refused = batch.append(std::move(rows), save); });
    // One line for all that is not saved.
    if (refused.count > 0)
        TAGLimits::refuse(platform::format("Saving the values of %zu keys (%s first)", refused.count,
                                           TAGLimits::excerpt(refused.firstKey).c_str()),
                          TAGLimits::kStoredBytes, static_cast<std::size_t>(refused.saveBytes));
}

void TAGDataLayerPersistentStoreImpl::loadSaved(platform::Ref<TAGDataLayerPersistentStoreCallback> callback) {
    {
        // What is asked from now on is written after the load.
        std::lock_guard lock(_batchMutex);
        _batch = nullptr;
    }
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
    std::uint64_t refused = 0;
    withOpenBatch([&](Unwritten& batch, std::uint64_t) { refused = batch.clear(prefix); });
    if (refused > 0)
        TAGLimits::refuse("Clearing saved data-layer values of " + TAGLimits::excerpt(prefix),
                          TAGLimits::kStoreQueueBytes, static_cast<std::size_t>(refused));
}
