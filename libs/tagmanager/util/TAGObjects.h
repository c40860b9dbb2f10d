// The objects the tag manager's values are made of outside a container:
// strings, numbers, lists, maps and the null object, each with identity (so
// shared defaults can be told apart from equal values) and each archivable,
// so values with a lifetime can be stored.
//
//   auto map = TAGDictionary::dictionary();
//   map->setObject(TAGNumber::numberWithLongLong(5), "count");
//   map->objectForKey("count");                 // the same number object
//   TAGNull::null()->isEqual(map->objectForKey("none"));   // false: absent is null, not TAGNull
//
// Lists and maps are mutable and not locked; whoever shares one guards it.
// They hash by what they hold, as they compare (a map whatever the order of
// its entries), so that keys of any shape spread over a hashed map's buckets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"

// The most objects a list's or map's hash walks: one that holds more (or
// holds itself) hashes by its kind and count alone. Every key the data layer
// admits holds fewer (see TAGDataLayerModel.h), so each is hashed in full.
inline constexpr std::size_t kTAGHashedObjects = std::size_t(1) << 16;

class TAGString : public platform::Object, public platform::Coding {
public:
    static TAGString* stringWithString(std::string text);

    const std::string& string() const { return _string; }

    std::string description() const override { return _string; }
    bool isEqual(const platform::Object* other) const override;
    std::size_t hash() const override { return std::hash<std::string>()(_string); }
    platform::Object* copy() const override;

    std::string classNameForCoder() const override { return "TAGString"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;

private:
    std::string _string;
};

// A number that remembers the kind it was made as, by the platform's
// number-type codes, because conversions treat integral and floating numbers
// differently (and a few kinds as neither).
class TAGNumber : public platform::Object, public platform::Coding {
public:
    enum Type : int {
        kSInt8Type = 1,
        kSInt16Type = 2,
        kSInt32Type = 3,
        kSInt64Type = 4,
        kFloat32Type = 5,
        kFloat64Type = 6,
        kCharType = 7,
        kShortType = 8,
        kIntType = 9,
        kLongType = 10,
        kLongLongType = 11,
        kFloatType = 12,
        kDoubleType = 13,
        kCFIndexType = 14,
        kNSIntegerType = 15,
        kCGFloatType = 16,
    };

    static TAGNumber* numberWithInt(std::int32_t value);
    static TAGNumber* numberWithLongLong(std::int64_t value);
    static TAGNumber* numberWithDouble(double value);
    // Any kind; a floating kind keeps `value` as a double, the others as an
    // integer (truncated toward zero).
    static TAGNumber* numberWithType(Type type, double value);
    static TAGNumber* numberWithType(Type type, std::int64_t value);

    Type type() const { return _type; }
    bool isFloatingType() const { return isFloating(_type); }
    std::int64_t int64Value() const;
    double doubleValue() const;
    bool boolValue() const { return _isFloating ? _double != 0 : _integer != 0; }
    // Integers in decimal; doubles in the shortest %g form that reads back
    // as the same double.
    std::string stringValue() const;

    std::string description() const override { return stringValue(); }
    // Numbers compare by value, whatever their kinds; every not-a-number
    // equals every other, so that a map finds one again.
    bool isEqual(const platform::Object* other) const override;
    std::size_t hash() const override;
    platform::Object* copy() const override;

    std::string classNameForCoder() const override { return "TAGNumber"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;

    static bool isFloating(Type type);

protected:
    void setInteger(Type type, std::int64_t value);
    void setDouble(Type type, double value);

private:
    Type _type = kSInt32Type;
    bool _isFloating = false;
    std::int64_t _integer = 0;
    double _double = 0;
};

class TAGArray : public platform::Object, public platform::Coding {
public:
    static TAGArray* array();
    static TAGArray* arrayWithObjects(std::vector<platform::Ref<platform::Object>> objects);

    std::size_t count() const { return _objects.size(); }
    platform::Object* objectAtIndex(std::size_t index) const { return _objects.at(index).get(); }
    const std::vector<platform::Ref<platform::Object>>& objects() const { return _objects; }
    void addObject(platform::Ref<platform::Object> object);
    void replaceObjectAtIndex(std::size_t index, platform::Ref<platform::Object> object);

    std::string description() const override;
    // Same count and equal elements in order.
    bool isEqual(const platform::Object* other) const override;
    // From the elements in order (see kTAGHashedObjects).
    std::size_t hash() const override;
    // A shallow copy: a new list of the same elements.
    platform::Object* copy() const override;

    std::string classNameForCoder() const override { return "TAGArray"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;

private:
    std::vector<platform::Ref<platform::Object>> _objects;
};

// Keys are objects compared by isEqual; entries keep the order in which their
// keys were first set, which is the order every walk over the map sees.
class TAGDictionary : public platform::Object, public platform::Coding {
public:
    static TAGDictionary* dictionary();

    std::size_t count() const { return _entries.size(); }
    // Null when the key is absent.
    platform::Object* objectForKey(const platform::Object* key) const;
    platform::Object* objectForKey(const std::string& key) const;
    // Replaces the value of an equal key in place, or appends the entry.
    void setObject(platform::Ref<platform::Object> object, platform::Ref<platform::Object> key);
    void setObject(platform::Ref<platform::Object> object, const std::string& key);
    const std::vector<std::pair<platform::Ref<platform::Object>, platform::Ref<platform::Object>>>& entries() const {
        return _entries;
    }

    std::string description() const override;
    // Same keys, each with an equal value.
    bool isEqual(const platform::Object* other) const override;
    // From the keys and values, whatever their order (see kTAGHashedObjects).
    std::size_t hash() const override;
    // A shallow copy: a new map of the same keys and values.
    platform::Object* copy() const override;

    std::string classNameForCoder() const override { return "TAGDictionary"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;

private:
    struct KeyHash {
        std::size_t operator()(const platform::Object* key) const { return key->hash(); }
    };
    struct KeyEqual {
        bool operator()(const platform::Object* a, const platform::Object* b) const { return a->isEqual(b); }
    };
    std::vector<std::pair<platform::Ref<platform::Object>, platform::Ref<platform::Object>>> _entries;
    // Key (owned by _entries) -> index in _entries.
    std::unordered_map<const platform::Object*, std::size_t, KeyHash, KeyEqual> _index;
};

// The one null object: a value that says "nothing here" where an absent
// entry would say "unknown".
class TAGNull : public platform::Object, public platform::Coding {
public:
    static TAGNull* null();

    std::string description() const override { return "<null>"; }
    std::string classNameForCoder() const override { return "TAGNull"; }
    void encodeWithCoder(platform::KeyedArchiver&) const override {}
};

// Registers the decoders of these classes and of TAGBoolean with the keyed
// archive reader; any thread, any number of times.
void TAGRegisterObjectCoding();
