#include "parents/ZOLKCoreDataManager.h"

#include <cctype>
#include <functional>
#include <set>

#include "parents/ZOLKEntities.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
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
    return gSharedDataManager.get([](ZOLKCoreDataManager& m) { return m.init(); });
}

void ZOLKCoreDataManager::purgeDefaultManager() { gSharedDataManager.purge(); }

std::string ZOLKCoreDataManager::storePath() { return platform::Sandbox::cachesDirectory() + "/ZOLKCacheData.sqlite"; }

bool ZOLKCoreDataManager::init() {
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
    const std::string path = storePath();
    platform::DatabaseOptions options;
    options.busyTimeoutMilliseconds = 2000;
    options.setUp = &ZOLKCoreDataManager::checkSchema;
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
    return true;
}

bool ZOLKCoreDataManager::checkSchema(platform::Database& db) {
    // Only reads while the file holds this version's tables, so that an
    // intact cache opens on a full disk (or any disk it cannot write to).
    // (The open's quick_check has found damage the header does not show.)
    int version = 0;
    std::set<std::string> tables;
    {
        platform::Statement st = db.prepare("PRAGMA user_version");
        if (!st.ok()) return false;
        if (st.step() == platform::Statement::Step::Row) version = static_cast<int>(st.int64(0));
    }
    {
        platform::Statement st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        platform::Statement::Step step;
        while ((step = st.step()) == platform::Statement::Step::Row) tables.insert(st.text(0));
        if (step != platform::Statement::Step::Done) return false;
    }
    bool current = version == kSchemaVersion;
    for (const auto& e : schema()) current = current && tables.contains(e.name);
    return current || createSchema(db, version);
}

bool ZOLKCoreDataManager::createSchema(platform::Database& db, int version) {
    platform::Transaction transaction(db, platform::Transaction::Mode::Deferred);
    if (transaction.beginError()) return false;
    for (const auto& e : schema()) {
        std::string sql;
        if (version != kSchemaVersion) sql += std::string("DROP TABLE IF EXISTS ") + e.name + ";";
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + e.name + " (objectId TEXT PRIMARY KEY NOT NULL";
        for (std::size_t i = 1; i < e.columns.size(); ++i) sql += ", " + e.columns[i];
        sql += ");";
        if (db.exec(sql.c_str())) return false;
    }
    if (version != kSchemaVersion && db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()))
        return false;
    return !transaction.commit();
}

platform::Ref<ZOLKManagedObject> ZOLKCoreDataManager::objectForRow(const std::string& entity,
                                                                   const platform::Statement& row) {
    const EntitySchema* e = schemaFor(entity);
    std::string objectId = row.text(0);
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
            default: object->_values[e->columns[i]] = row.text(column);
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
    platform::Statement st = _db->prepare(sql);
    if (!st.ok()) return std::nullopt;
    if (predicate) st.bind(1, predicate->value);
    std::vector<platform::Ref<ZOLKManagedObject>> result;
    platform::Statement::Step step;
    while ((step = st.step()) == platform::Statement::Step::Row) {
        auto object = objectForRow(entity, st);
        if (!object->isDeleted()) result.push_back(object);
    }
    if (step != platform::Statement::Step::Done || result.empty()) return std::nullopt;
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
    if (object->_deleted)
        return _db->prepare(std::string("DELETE FROM ") + e->name + " WHERE objectId = ?1").bind(1, *objectId).run();
    // An upsert, so that a rewritten record keeps its row (and its place).
    std::string columns, values, updates;
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        columns += (i ? ", " : "") + e->columns[i];
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
        if (i) updates += (i > 1 ? ", " : "") + e->columns[i] + " = excluded." + e->columns[i];
    }
    platform::Statement st = _db->prepare(std::string("INSERT INTO ") + e->name + " (" + columns + ") VALUES (" +
                                          values + ") ON CONFLICT(objectId) DO UPDATE SET " + updates);
    for (std::size_t i = 0; i < e->columns.size(); ++i) {
        const auto& v = object->value(e->columns[i]);
        int index = static_cast<int>(i + 1);
        if (v.isString())
            st.bind(index, v.string());
        else if (v.isNumber())
            st.bind(index, static_cast<std::int64_t>(v.integerValue()));
        else
            st.bindNull(index);
    }
    return st.run();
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
    // batch too, so that the batch's next lookup finds them).
    for (auto& object : _inserted) {
        if (auto id = object->objectId()) _objects.try_emplace({object->entityName(), *id}, object);
    }
    // One without an id yet waits for it (it has nothing to be stored under).
    std::erase_if(_inserted, [](const auto& o) { return o->objectId().has_value(); });
    if (_batchDepth > 0) {
        _savePending = true;
        return;
    }
    std::vector<ZOLKManagedObject*> pending;
    for (auto& [key, object] : _objects)
        if (object->_changed || object->_deleted) pending.push_back(object.get());
    if (pending.empty()) return;
    if (!_db) {
        logError("saving");
        return;
    }
    platform::Transaction transaction(*_db, platform::Transaction::Mode::Deferred);
    bool ok = !transaction.beginError();
    for (auto* object : pending) ok = ok && write(object);
    std::optional<platform::Error> error = ok ? transaction.commit() : std::nullopt;
    if (!ok || error) {
        logError("saving", error);
        return;
    }
    ++_committedSaves;
    for (auto it = _objects.begin(); it != _objects.end();) {
        it->second->_changed = false;
        it = it->second->_deleted ? _objects.erase(it) : std::next(it);
    }
}
