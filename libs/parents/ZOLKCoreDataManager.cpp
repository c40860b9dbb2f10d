#include "parents/ZOLKCoreDataManager.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <set>

#include "parents/ZOLKEntities.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Thread.h"

namespace {

platform::SharedInstance<ZOLKCoreDataManager> gShared;

// The schema: every entity with its columns, object id first. Column and
// table names come only from here, never from data.
struct EntitySchema {
    const char* name;
    std::vector<std::string> columns;
    std::function<platform::Ref<ZOLKManagedObject>()> make;
};

const std::vector<EntitySchema>& schema() {
    static const std::vector<EntitySchema> kSchema = {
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

struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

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
    return gShared.get([](ZOLKCoreDataManager& m) { return m.init(); });
}

void ZOLKCoreDataManager::purgeDefaultManager() { gShared.purge(); }

std::string ZOLKCoreDataManager::storePath() { return platform::Sandbox::cachesDirectory() + "/ZOLKCacheData.sqlite"; }

bool ZOLKCoreDataManager::init() {
    open();
    // A store that cannot be opened leaves an empty cache: the lists are
    // then fed by the back end alone.
    return true;
}

ZOLKCoreDataManager::~ZOLKCoreDataManager() {
    if (_db) sqlite3_close(_db);
}

void ZOLKCoreDataManager::logError(const std::string& what) {
    std::string message = _db ? sqlite3_errmsg(_db) : "no store";
    platform::log("Unresolved error %s, %s", what.c_str(), message.c_str());
}

bool ZOLKCoreDataManager::open() {
    const std::string path = storePath();
    int code = SQLITE_OK;
    if (tryOpen(path, code)) return true;
    if (isDamage(code)) {
        // A cache can always be fetched anew: a file that is no store, or a
        // damaged one, is set aside (for a look later) and a new one begun,
        // rather than failing every start from now on.
        setAside(path);
        if (tryOpen(path, code)) return true;
    }
    return false;
}

bool ZOLKCoreDataManager::isDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool ZOLKCoreDataManager::tryOpen(const std::string& path, int& code) {
    code = sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
    if (code == SQLITE_OK) {
        sqlite3_busy_timeout(_db, 2000);
        code = checkSchema();
    }
    if (code == SQLITE_OK) return true;
    logError((isDamage(code) ? "reading the damaged " : "opening ") + path);
    sqlite3_close(_db);
    _db = nullptr;
    return false;
}

int ZOLKCoreDataManager::checkSchema() {
    // Only reads while the file holds this version's tables, so that an
    // intact cache opens on a full disk (or any disk it cannot write to).
    int version = 0;
    std::set<std::string> tables;
    {
        Statement st;
        if (sqlite3_prepare_v2(_db, "PRAGMA user_version", -1, &st.s, nullptr) != SQLITE_OK)
            return sqlite3_extended_errcode(_db);
        if (sqlite3_step(st.s) == SQLITE_ROW) version = sqlite3_column_int(st.s, 0);
    }
    {
        Statement st;
        if (sqlite3_prepare_v2(_db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st.s, nullptr) !=
            SQLITE_OK)
            return sqlite3_extended_errcode(_db);
        int rc;
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
            tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
        if (rc != SQLITE_DONE) return sqlite3_extended_errcode(_db);
    }
    {
        // Damage the header checks above do not see (a torn page, a broken
        // index) shows here rather than as records that vanish later.
        Statement st;
        if (sqlite3_prepare_v2(_db, "PRAGMA quick_check", -1, &st.s, nullptr) != SQLITE_OK)
            return sqlite3_extended_errcode(_db);
        if (sqlite3_step(st.s) != SQLITE_ROW) return sqlite3_extended_errcode(_db);
        const unsigned char* verdict = sqlite3_column_text(st.s, 0);
        if (!verdict || std::string(reinterpret_cast<const char*>(verdict)) != "ok") return SQLITE_CORRUPT;
    }
    bool current = version == kSchemaVersion;
    for (const auto& e : schema()) current = current && tables.contains(e.name);
    if (current) return SQLITE_OK;
    return createSchema(version);
}

void ZOLKCoreDataManager::setAside(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string aside =
        path + ".damaged-" + std::to_string(static_cast<long long>(platform::Date::now().timeIntervalSince1970()));
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        platform::log("ZOLKCoreDataManager: could not set the damaged cache %s aside (%s); it is removed",
                      path.c_str(), ec.message().c_str());
        fs::remove(path, ec);
    } else {
        platform::log("ZOLKCoreDataManager: set the damaged cache aside as %s; a new cache is started",
                      aside.c_str());
    }
    // Its journal belongs to it, not to the new file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        if (fs::exists(path + suffix, ignored)) fs::rename(path + suffix, aside + suffix, ignored);
        if (ignored) fs::remove(path + suffix, ignored);
    }
}

int ZOLKCoreDataManager::createSchema(int version) {
    std::string sql = "BEGIN;";
    for (const auto& e : schema()) {
        if (version != kSchemaVersion) sql += std::string("DROP TABLE IF EXISTS ") + e.name + ";";
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + e.name + " (objectId TEXT PRIMARY KEY NOT NULL";
        for (std::size_t i = 1; i < e.columns.size(); ++i) sql += ", " + e.columns[i];
        sql += ");";
    }
    if (version != kSchemaVersion) sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    sql += "COMMIT;";
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return SQLITE_OK;
    const int code = sqlite3_extended_errcode(_db);
    sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return code == SQLITE_OK ? SQLITE_ERROR : code;
}

platform::Ref<ZOLKManagedObject> ZOLKCoreDataManager::objectForRow(const std::string& entity, sqlite3_stmt* statement) {
    const EntitySchema* e = schemaFor(entity);
    std::string objectId(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    auto key = std::make_pair(entity, objectId);
    auto it = _objects.find(key);
    if (it != _objects.end()) return it->second;
    platform::Ref<ZOLKManagedObject> object = e->make();
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        int column = static_cast<int>(i);
        switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
                object->_values[e->columns[i]] = static_cast<long long>(sqlite3_column_int64(statement, column));
                break;
            case SQLITE_NULL: break;
            default:
                object->_values[e->columns[i]] =
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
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
    if (!e || !_db) return std::nullopt;
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < e->columns.size(); ++i) sql += (i ? ", " : "") + e->columns[i];
    sql += std::string(" FROM ") + e->name;
    if (predicate) {
        auto column = columnFor(*e, predicate->attribute);
        if (!column) return std::nullopt;
        sql += " WHERE " + *column + " = ?1";
    }
    std::string order;
    for (const auto& sort : sortDescriptors) {
        auto column = columnFor(*e, sort.attribute);
        if (!column) return std::nullopt;
        order += (order.empty() ? " ORDER BY " : ", ") + *column + (sort.ascending ? " ASC" : " DESC");
    }
    sql += order.empty() ? " ORDER BY rowid" : order + ", rowid";
    if (fetchLimit >= 1) sql += " LIMIT " + std::to_string(fetchLimit);
    Statement st;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return std::nullopt;
    if (predicate) sqlite3_bind_text(st.s, 1, predicate->value.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<platform::Ref<ZOLKManagedObject>> result;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        auto object = objectForRow(entity, st.s);
        if (!object->isDeleted()) result.push_back(object);
    }
    if (rc != SQLITE_DONE || result.empty()) return std::nullopt;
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

bool ZOLKCoreDataManager::write(ZOLKManagedObject* object) {
    const EntitySchema* e = schemaFor(object->entityName());
    auto objectId = object->objectId();
    if (!objectId) return true;  // nothing to key it by: never stored
    Statement st;
    std::string sql;
    if (object->_deleted) {
        sql = std::string("DELETE FROM ") + e->name + " WHERE objectId = ?1";
        if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_text(st.s, 1, objectId->c_str(), -1, SQLITE_TRANSIENT);
        return sqlite3_step(st.s) == SQLITE_DONE;
    }
    // An upsert, so that a rewritten record keeps its row (and its place).
    std::string columns, values, updates;
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        columns += (i ? ", " : "") + e->columns[i];
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
        if (i) updates += (i > 1 ? ", " : "") + e->columns[i] + " = excluded." + e->columns[i];
    }
    sql = std::string("INSERT INTO ") + e->name + " (" + columns + ") VALUES (" + values +
          ") ON CONFLICT(objectId) DO UPDATE SET " + updates;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return false;
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        const auto& v = object->value(e->columns[i]);
        int index = static_cast<int>(i + 1);
        if (v.isString())
            sqlite3_bind_text(st.s, index, v.string().c_str(), -1, SQLITE_TRANSIENT);
        else if (v.isNumber())
            sqlite3_bind_int64(st.s, index, v.integerValue());
        else
            sqlite3_bind_null(st.s, index);
    }
    return sqlite3_step(st.s) == SQLITE_DONE;
}

void ZOLKCoreDataManager::saveContext() {
    // Inserted records join the context once they have an id.
    for (auto& object : _inserted) {
        if (auto id = object->objectId()) _objects.try_emplace({object->entityName(), *id}, object);
    }
    // One without an id yet waits for it (it has nothing to be stored under).
    std::erase_if(_inserted, [](const auto& o) { return o->objectId().has_value(); });
    std::vector<ZOLKManagedObject*> pending;
    for (auto& [key, object] : _objects)
        if (object->_changed || object->_deleted) pending.push_back(object.get());
    if (pending.empty()) return;
    if (!_db) {
        logError("saving");
        return;
    }
    bool ok = sqlite3_exec(_db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (auto* object : pending) ok = ok && write(object);
    ok = ok && sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        logError("saving");
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return;
    }
    for (auto it = _objects.begin(); it != _objects.end();) {
        it->second->_changed = false;
        it = it->second->_deleted ? _objects.erase(it) : std::next(it);
    }
}
