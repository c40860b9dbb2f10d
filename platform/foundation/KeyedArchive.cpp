/*
 * Turns a graph of objects into a flat table of property list entries and back, where a reference
 * {"CF$UID": n} stands for position n in the table. On writing, referenceTo reserves a slot and
 * calls the object's encodeWithCoder, whose encode calls fill the dictionary that _current points
 * at and recurse into further objects. On reading, objectAt runs the decoder registered for the
 * entry's class name, so registration has to come first, and that decoder's calls read from
 * _current in the same way. Both directions record failure in _failed, and the entry point then
 * returns nothing.
 */
#include "platform/foundation/KeyedArchive.h"

#include <mutex>
#include <utility>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

constexpr const char* kUID = "CF$UID";
// Entry 0 of a written table holds this string, so uid(0) is the null reference.
constexpr const char* kNull = "$null";
constexpr const char* kArrayClass = "NSArray";
constexpr const char* kArrayObjects = "NS.objects";
constexpr std::int64_t kArchiveVersion = 100000;
// Deeper nesting than any real archive; refused so that a hostile one cannot
// exhaust the stack.
constexpr int kMaxArchiveDepth = 256;

// The classes registered for decoding, by name. Archives are read on any
// thread, also while a returning program's exit runs, so the registry is made
// once and never destroyed.
struct CodingRegistry {
    std::mutex mutex;
    std::map<std::string, CodingDecoder> decoders;
};

CodingRegistry& codingRegistry() {
    static CodingRegistry& registry = *new CodingRegistry;
    return registry;
}

// The index of a reference {"CF$UID": n}, when the value is one.
std::optional<std::size_t> uidOf(const Value& value) {
    // Exactly one key is required, so a dictionary with further fields is not mistaken for a
    // reference. {"CF$UID": 3} gives 3; a negative or non-integer index gives nothing.
    if (!value.isDictionary() || value.count() != 1) return std::nullopt;
    const Value& n = value[kUID];
    if (!n.isInteger() || n.integerValue() < 0) return std::nullopt;
    return static_cast<std::size_t>(n.integerValue());
}

}  // namespace

void registerCodingClass(const std::string& className, CodingDecoder decoder) {
    CodingRegistry& registry = codingRegistry();
    std::lock_guard lock(registry.mutex);
    // Registering a name again replaces its earlier decoder.
    registry.decoders[className] = std::move(decoder);
}

// --- Writing -------------------------------------------------------------------------

Value KeyedArchiver::uid(std::size_t index) {
    return Value(Value::Dictionary{{kUID, Value(static_cast<std::int64_t>(index))}});
}

// For a root with one string field the table becomes: 0 the null marker, 1 the root, 2 the string,
// 3 the root's class, with "root" referring to 1. A failure does not stop the encoding; it is
// checked once the whole graph has been walked.
std::optional<Data> KeyedArchiver::archivedDataWithRootObject(Object* root, PropertyListFormat format) {
    KeyedArchiver archiver;
    archiver._objects.push_back(Value(kNull));
    const Value rootReference = archiver.referenceTo(root);
    if (archiver._failed) return std::nullopt;
    const Value archive = Value::Dictionary{
        {"$archiver", Value("NSKeyedArchiver")},
        {"$version", Value(kArchiveVersion)},
        {"$top", Value(Value::Dictionary{{"root", rootReference}})},
        {"$objects", Value(std::move(archiver._objects))},
    };
    return propertyListData(archive, format);
}

Value KeyedArchiver::referenceTo(Object* object) {
    if (!object) return uid(0);
    // An object reached by several paths is encoded once and shares one slot, which also ends the
    // recursion on cycles.
    if (auto found = _written.find(object); found != _written.end()) return uid(found->second);
    auto* coding = dynamic_cast<const Coding*>(object);
    if (!coding) {
        log("KeyedArchiver: %s cannot be archived", object->description().c_str());
        _failed = true;
        return uid(0);
    }
    // The slot first, so that an object that refers back to itself finds it.
    const std::size_t index = _objects.size();
    _objects.push_back(Value(Value::Dictionary{}));
    _written[object] = index;

    // The fields are collected in a local dictionary because nested objects append to _objects,
    // which may move its entries. The outer _current is put back afterwards, so that the enclosing
    // object's remaining fields land in its own dictionary.
    Value::Dictionary fields;
    Value::Dictionary* outer = std::exchange(_current, &fields);
    coding->encodeWithCoder(*this);
    _current = outer;
    fields["$class"] = referenceToClass(coding->classNameForCoder());
    // Replaces the empty placeholder, addressed by index since the table may have grown in the
    // meantime.
    _objects[index] = Value(std::move(fields));
    return uid(index);
}

Value KeyedArchiver::referenceToClass(const std::string& className) {
    // All objects of one class refer to a single class entry.
    if (auto found = _classes.find(className); found != _classes.end()) return uid(found->second);
    const std::size_t index = _objects.size();
    _objects.push_back(Value(Value::Dictionary{
        {"$classname", Value(className)},
        {"$classes", Value(Value::Array{Value(className), Value("NSObject")})},
    }));
    _classes[className] = index;
    return uid(index);
}

// Adds a new entry on every call; equal strings or data are not merged.
Value KeyedArchiver::referenceToValue(const Value& value) {
    _objects.push_back(value);
    return uid(_objects.size() - 1);
}

void KeyedArchiver::encodeObject(Object* object, const std::string& key) {
    // Encoding works only while an object's encodeWithCoder is running; outside it there is no
    // dictionary to fill and the call does nothing.
    if (!_current) return;
    Value reference = referenceTo(object);
    (*_current)[key] = std::move(reference);
}

void KeyedArchiver::encodeArray(const std::vector<Ref<Object>>& objects, const std::string& key) {
    if (!_current) return;
    Value::Array references;
    references.reserve(objects.size());
    // The elements get their slots before the array does, so the array's own entry comes after
    // them in the table. A null element becomes a reference to entry 0.
    for (const Ref<Object>& object : objects) references.push_back(referenceTo(object.get()));
    Value arrayClass = referenceToClass(kArrayClass);
    (*_current)[key] = referenceToValue(
        Value(Value::Dictionary{{kArrayObjects, Value(std::move(references))}, {"$class", std::move(arrayClass)}}));
}

void KeyedArchiver::encodeValue(const Value& value, const std::string& key) {
    if (!_current) return;
    // Numbers and booleans are stored in the field itself, while strings and data go into the
    // table behind a reference. decodeValue relies on this split to tell the two apart.
    if (value.isBoolean() || value.isInteger() || value.isReal()) {
        (*_current)[key] = value;
    } else if (value.isString() || value.isData()) {
        (*_current)[key] = referenceToValue(value);
    } else {
        log("KeyedArchiver: the value under '%s' is not a plain value", key.c_str());
        _failed = true;
    }
}

// --- Reading -------------------------------------------------------------------------

Object* KeyedUnarchiver::unarchiveObjectWithData(const Data& data) {
    std::optional<Value> archive = propertyListFromData(data);
    KeyedUnarchiver reader;
    Ref<Object> root;
    if (!archive || !archive->isDictionary() || (*archive)["$archiver"].string() != "NSKeyedArchiver" ||
        !(*archive)["$objects"].isArray()) {
        reader.fail("the data is no keyed archive");
    } else {
        reader._objects = (*archive)["$objects"].arrayValue();
        // One flag for each entry. The table keeps its size from here on, so pointers into it stay
        // valid while nested objects are read.
        reader._inProgress.assign(reader._objects.size(), false);
        const Value& top = (*archive)["$top"]["root"];
        if (!uidOf(top))
            reader.fail("the archive has no root");
        else
            root = reader.objectAt(top, 0);
    }
    if (reader._failed) {
        log("KeyedUnarchiver: cannot read the archive: %s", reader._reason.c_str());
        return nullptr;
    }
    // The reference held by root is handed over to autorelease, so the caller gets an object it
    // does not own and must retain it to keep it.
    return autorelease(root.leak());
}

void KeyedUnarchiver::fail(const std::string& reason) {
    // The first reason is kept, since later failures are usually consequences of it.
    if (_failed) return;
    _failed = true;
    _reason = reason;
}

const Value* KeyedUnarchiver::resolve(const Value& reference) {
    const std::optional<std::size_t> index = uidOf(reference);
    if (!index) {
        fail("a field is no reference");
        return nullptr;
    }
    if (*index >= _objects.size()) {
        fail("a reference points past the objects");
        return nullptr;
    }
    return &_objects[*index];
}

Ref<Object> KeyedUnarchiver::objectAt(const Value& reference, int depth) {
    // A null result can mean a null reference or a failure, so callers that care must look at
    // _failed. Once that is set, further objects are not read.
    if (_failed) return nullptr;
    if (depth > kMaxArchiveDepth) {
        fail("objects nest too deeply");
        return nullptr;
    }
    const Value* entry = resolve(reference);
    if (!entry) return nullptr;
    const std::size_t index = *uidOf(reference);
    if (entry->isString() && entry->string() == kNull) return nullptr;
    // Finished objects are looked up before the in-progress check, so that several references to
    // one entry yield the same object.
    if (auto done = _decoded.find(index); done != _decoded.end()) return done->second;
    // A decoder returns its object only after reading its fields, so a reference back to an object
    // still being decoded has nothing to point at and is refused.
    if (_inProgress[index]) {
        fail("an object contains itself");
        return nullptr;
    }
    if (!entry->isDictionary()) {
        fail("an object reference points at a plain value");
        return nullptr;
    }
    const Value* classEntry = resolve((*entry)["$class"]);
    if (!classEntry) return nullptr;
    const std::string className = (*classEntry)["$classname"].string();
    CodingDecoder decoder;
    {
        // The decoder is copied out and called without the lock, because decoding nested objects
        // comes back here and would deadlock on the mutex.
        CodingRegistry& registry = codingRegistry();
        std::lock_guard lock(registry.mutex);
        if (auto found = registry.decoders.find(className); found != registry.decoders.end()) decoder = found->second;
    }
    if (!decoder) {
        fail("no class is registered for '" + className + "'");
        return nullptr;
    }

    _inProgress[index] = true;
    // The decoder reads this entry's fields at this depth. Both values are restored afterwards, so
    // that the enclosing decoder can go on with its own fields.
    const Value::Dictionary* outer = std::exchange(_current, &entry->dictionaryValue());
    const int outerDepth = std::exchange(_depth, depth);
    Ref<Object> object = decoder(*this);
    _current = outer;
    _depth = outerDepth;
    _inProgress[index] = false;
    // A decoder may still build an object after one of its fields failed; that object is dropped
    // and never enters _decoded.
    if (_failed) return nullptr;
    if (!object) {
        fail("the fields of a '" + className + "' make no object");
        return nullptr;
    }
    _decoded[index] = object;
    return object;
}

// Arrays are not cached as objects are: two references to one array give separate vectors, whose
// elements are still shared through objectAt.
std::optional<std::vector<Ref<Object>>> KeyedUnarchiver::arrayAt(const Value& reference, int depth) {
    const Value* entry = resolve(reference);
    if (!entry) return std::nullopt;
    const Value* classEntry = entry->isDictionary() ? resolve((*entry)["$class"]) : nullptr;
    const std::string className = classEntry ? (*classEntry)["$classname"].string() : std::string();
    if (className != kArrayClass && className != "NSMutableArray") {
        fail("a field is no array");
        return std::nullopt;
    }
    const Value& references = (*entry)[kArrayObjects];
    if (!references.isArray()) {
        fail("an array has no objects");
        return std::nullopt;
    }
    std::vector<Ref<Object>> objects;
    objects.reserve(references.count());
    for (const Value& element : references.arrayValue()) {
        // The array counts as a level of its own: one in the root is at depth 1 and its elements
        // are at depth 2.
        Ref<Object> object = objectAt(element, depth + 1);
        if (_failed) return std::nullopt;
        if (!object) {
            fail("an array holds a null");
            return std::nullopt;
        }
        objects.push_back(std::move(object));
    }
    return objects;
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
    return _current && _current->count(key) != 0;
}

Ref<Object> KeyedUnarchiver::decodeObject(const std::string& key) {
    // A missing key gives null without failing the archive, unlike decodeArray, so a decoder has
    // to check for the objects it requires.
    if (!containsValueForKey(key)) return nullptr;
    return objectAt(_current->at(key), _depth + 1);
}

std::optional<std::vector<Ref<Object>>> KeyedUnarchiver::decodeArray(const std::string& key) {
    if (!containsValueForKey(key)) {
        fail("no array under '" + key + "'");
        return std::nullopt;
    }
    return arrayAt(_current->at(key), _depth + 1);
}

Value KeyedUnarchiver::decodeValue(const std::string& key) {
    if (!containsValueForKey(key)) return Value();
    const Value& field = _current->at(key);
    // Anything but a reference was stored in place and is returned as it is.
    if (!uidOf(field)) return field;
    const Value* entry = resolve(field);
    if (!entry) return Value();
    if (!entry->isString() && !entry->isData()) {
        fail("the field '" + key + "' is no plain value");
        return Value();
    }
    return *entry;
}

}  // namespace platform
