#include "parents/ZOLKCoreDataManager.h"

#include <cctype>
#include <functional>
#include <set>

#include "parents/ZOLKEntities.h"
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
    std::string path = storePath();
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        logError("opening " + path);
        sqlite3_close(_db);
        _db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(_db, 2000);
    if (!createSchema()) {
        logError("setting up " + path);
        sqlite3_close(_db);
        _db = nullptr;
        return false;
    }
    return true;
}

bool ZOLKCoreDataManager::createSchema() {
    int version = 0;
    {
        Statement st;
        if (sqlite3_prepare_v2(_db, "PRAGMA user_version", -1, &st.s, nullptr) != SQLITE_OK) return false;
        if (sqlite3_step(st.s) == SQLITE_ROW) version = sqlite3_column_int(st.s, 0);
    }
    std::string sql = "BEGIN;";
    for (const auto& e : schema()) {
        if (version != kSchemaVersion) sql += std::string("DROP TABLE IF EXISTS ") + e.name + ";";
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + e.name + " (objectId TEXT PRIMARY KEY NOT NULL";
        for (std::size_t i = 1; i < e.columns.size(); ++i) sql += ", " + e.columns[i];
        sql += ");";
    }
    sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";COMMIT;";
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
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
    // One without an id has nothing to be stored under.
    _inserted.clear();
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
