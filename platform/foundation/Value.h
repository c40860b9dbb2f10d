// A property-list or JSON value: null, boolean, integer, real, string, data,
// date, array or dictionary (keys sorted). Values are plain C++ values; copy
// them freely. Typed getters never throw: a missing or mistyped entry gives
// the default, and strings convert to numbers the way stored settings
// are written ("12.5" reads as 12.5, "YES" as true).
//
//   platform::Value v = platform::Value::Dictionary{{"frames", platform::Value::Array{}}};
//   double x = v["offset"].realValue();        // 0 when missing
//   for (auto& [key, item] : v["frames"].dictionaryValue()) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Data.h"

namespace platform {

class Value {
public:
    enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : _v(b) {}
    Value(int i) : _v(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : _v(static_cast<std::int64_t>(i)) {}
    Value(long i) : _v(static_cast<std::int64_t>(i)) {}
    Value(long long i) : _v(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i) : _v(static_cast<std::int64_t>(i)) {}
    Value(unsigned long long i) : _v(static_cast<std::int64_t>(i)) {}
    Value(float d) : _v(static_cast<double>(d)) {}
    Value(double d) : _v(d) {}
    Value(const char* s) : _v(std::string(s ? s : "")) {}
    Value(std::string s) : _v(std::move(s)) {}
    Value(platform::Data d) : _v(std::move(d)) {}
    Value(platform::Date d) : _v(d) {}
    Value(Array a) : _v(std::move(a)) {}
    Value(Dictionary d) : _v(std::move(d)) {}

    Type type() const { return static_cast<Type>(_v.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Numbers convert among themselves; strings are parsed from their start.
    bool boolValue(bool fallback = false) const;
    std::int64_t integerValue(std::int64_t fallback = 0) const;
    int intValue(int fallback = 0) const { return static_cast<int>(integerValue(fallback)); }
    double realValue(double fallback = 0) const;
    float floatValue(float fallback = 0) const { return static_cast<float>(realValue(fallback)); }
    // Strings as they are; numbers and booleans formatted; otherwise fallback.
    std::string stringValue(const std::string& fallback = {}) const;

    // References to the stored value, or to an empty one of that type.
    const std::string& string() const;
    const platform::Data& data() const;
    platform::Date dateValue(platform::Date fallback = {}) const;
    const Array& arrayValue() const;
    const Dictionary& dictionaryValue() const;

    // Mutable access; a null value becomes an empty array or dictionary
    // first. Any other type asserts.
    Array& mutableArray();
    Dictionary& mutableDictionary();

    // Dictionary entry, or a null value.
    const Value& operator[](const std::string& key) const;
    const Value& operator[](const char* key) const { return (*this)[std::string(key)]; }
    // Array element, or a null value when out of range.
    const Value& operator[](std::size_t index) const;
    const Value& operator[](int index) const { return index < 0 ? null() : (*this)[static_cast<std::size_t>(index)]; }
    bool contains(const std::string& key) const;
    // Elements of an array or entries of a dictionary; 0 otherwise.
    std::size_t count() const;

    // Sets a dictionary entry (a null value becomes a dictionary).
    void set(const std::string& key, Value v) { mutableDictionary()[key] = std::move(v); }
    void append(Value v) { mutableArray().push_back(std::move(v)); }

    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }

    // A readable rendering for logs (not a file format).
    std::string description() const;

    static const Value& null();

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, platform::Data, platform::Date, Array,
                 Dictionary>
        _v;
};

}  // namespace platform
