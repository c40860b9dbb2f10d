// Keyed archives: objects written as a property list of the platform's
// archiving format, and read back. An object that can be archived adopts
// Coding (it writes its fields under keys) and registers a decoder for its
// class name (which reads them back and makes the object).
//
//   class Score : public platform::Object, public platform::Coding {
//       std::string classNameForCoder() const override { return "Score"; }
//       void encodeWithCoder(platform::KeyedArchiver& c) const override { c.encodeValue(_points, "points"); }
//   };
//   platform::registerCodingClass("Score", [](platform::KeyedUnarchiver& c) { ... });
//   std::optional<platform::Data> bytes = platform::KeyedArchiver::archivedDataWithRootObject(score);
//   platform::Ref<platform::Object> back = platform::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
//
// The archive:
//
//   $archiver  "NSKeyedArchiver"     $version  100000
//   $top       {root: UID}           $objects  ["$null", object, ...]
//
// Each object is one dictionary of $objects, written once however often it
// is referred to: its fields under their keys (numbers and booleans in place,
// strings, data and objects by reference, {"CF$UID": n}) and "$class", a
// reference to {"$classname": name, "$classes": [name, "NSObject"]}. An
// array of objects is an "NSArray" whose "NS.objects" holds the references.
//
// Reading never trusts the data: a reference out of range, a loop, nesting
// deeper than 256, an unknown class or a field of the wrong kind makes the
// whole read fail with one log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"

namespace platform {

class KeyedArchiver;
class KeyedUnarchiver;

// What an object needs to be written into a keyed archive.
class Coding {
public:
    // The class name the archive records; reading finds the decoder by it.
    virtual std::string classNameForCoder() const = 0;
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;

protected:
    ~Coding() = default;
};

// Makes an object of a recorded class from its fields; null when the fields
// do not make one.
using CodingDecoder = std::function<Ref<Object>(KeyedUnarchiver& coder)>;
// Registers (or replaces) the decoder of a class name. Main thread.
void registerCodingClass(const std::string& className, CodingDecoder decoder);

class KeyedArchiver {
public:
    // The archive of `root`, or nothing (logged) when an object in it does
    // not adopt Coding or a value cannot be written.
    [[nodiscard]] static std::optional<Data> archivedDataWithRootObject(
        Object* root, PropertyListFormat format = PropertyListFormat::Binary);

    // Called from encodeWithCoder. A null object is written as "$null".
    void encodeObject(Object* object, const std::string& key);
    // The objects as an array.
    void encodeArray(const std::vector<Ref<Object>>& objects, const std::string& key);
    // A plain value: numbers and booleans in place, strings and data by
    // reference. Arrays, dictionaries and dates are not plain values here.
    void encodeValue(const Value& value, const std::string& key);

private:
    KeyedArchiver() = default;
    // The reference of an object, written on first use.
    Value referenceTo(Object* object);
    Value referenceToClass(const std::string& className);
    Value referenceToValue(const Value& value);
    static Value uid(std::size_t index);

    Value::Array _objects;
    std::map<const Object*, std::size_t> _written;
    std::map<std::string, std::size_t> _classes;
    Value::Dictionary* _current = nullptr;  // the fields of the object being written
    bool _failed = false;
};

class KeyedUnarchiver {
public:
    // The root object, autoreleased, or null (logged) when the data is no
    // readable archive.
    static Object* unarchiveObjectWithData(const Data& data);

    // Called from a decoder, about the object being read.
    bool containsValueForKey(const std::string& key) const;
    // Null for a missing key or "$null"; a field that is no object reference
    // fails the read.
    Ref<Object> decodeObject(const std::string& key);
    // The objects of an array field; nothing (and a failed read) when the
    // field is no array of objects.
    std::optional<std::vector<Ref<Object>>> decodeArray(const std::string& key);
    // A plain value: numbers and booleans in place, strings and data
    // followed through their reference. Null when missing.
    Value decodeValue(const std::string& key);

    // Marks the read as failed; the decoder's result is then dropped.
    void fail(const std::string& reason);
    bool failed() const { return _failed; }

private:
    KeyedUnarchiver() = default;
    // The object of a reference; null for "$null" or on failure.
    Ref<Object> objectAt(const Value& reference, int depth);
    std::optional<std::vector<Ref<Object>>> arrayAt(const Value& reference, int depth);
    const Value* resolve(const Value& reference);

    Value::Array _objects;
    std::map<std::size_t, Ref<Object>> _decoded;
    std::vector<bool> _inProgress;
    const Value::Dictionary* _current = nullptr;
    int _depth = 0;
    bool _failed = false;
    std::string _reason;
};

}  // namespace platform
