/*
 * Gives the tag manager's strings, numbers, lists, maps and null their behaviour as objects: they
 * compare and hash by content, describe themselves, and go into keyed archives and back. Equality
 * and hash must agree, since a map finds its values through an index over its keys. Lists and maps
 * share one hash walk, which goes through nested lists and maps itself and asks the other objects
 * for their own hash. What the encodeWithCoder methods write under a name, the readers registered
 * at the end look up under the same name, so the two sides change together. Those readers must be
 * registered before an archive holding these objects is read.
 */
#include "tagmanager/util/TAGObjects.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Value.h"
#include "tagmanager/util/TAGBoolean.h"

namespace {

// Truncates toward zero and saturates, so a double out of range reads as the
// nearest 64-bit integer instead of an undefined one; NaN reads as 0.
std::int64_t truncated(double value) {
    // NaN compares false with both bounds below, so it has to be caught first or it would reach
    // the cast.
    if (std::isnan(value)) return 0;
    // The literal has no exact double and rounds up to 2^63, one past the largest integer, hence
    // >= and not >. The next smaller double, 2^63 - 1024, still fits and goes to the cast.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before each part but the first: "a" and "b" give "a, b", and no parts
        // give an empty text, so an empty list describes itself as "()".
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace

// --- TAGString -----------------------------------------------------------------------

TAGString* TAGString::stringWithString(std::string text) {
    // The object is autoreleased, as from the other factories here: a caller that keeps it must
    // hold it in a Ref.
    auto* made = platform::makeAutoreleased<TAGString>();
    made->_string = std::move(text);
    return made;
}

bool TAGString::isEqual(const platform::Object* other) const {
    // The cast gives null for a null `other` and for an object of another class, and both then
    // count as unequal.
    const auto* string = dynamic_cast<const TAGString*>(other);
    return string && string->_string == _string;
}

platform::Object* TAGString::copy() const {
    auto made = platform::make<TAGString>();
    made->_string = _string;
    return made.leak();
}

void TAGString::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeValue(platform::Value(_string), "string");
}

// --- TAGNumber -----------------------------------------------------------------------

bool TAGNumber::isFloating(Type type) {
    // These types keep their value as a double, the others as a 64-bit integer. Both factories and
    // the archive reader ask here, so a new floating type has to be added to this list.
    return type == kFloat32Type || type == kFloat64Type || type == kFloatType || type == kDoubleType ||
           type == kCGFloatType;
}

void TAGNumber::setInteger(Type type, std::int64_t value) {
    // Only the member in use is written; _isFloating says which of _integer and _double holds the
    // value, and readers must ask it first.
    _type = type;
    _isFloating = false;
    _integer = value;
}

void TAGNumber::setDouble(Type type, double value) {
    _type = type;
    _isFloating = true;
    _double = value;
}

TAGNumber* TAGNumber::numberWithInt(std::int32_t value) {
    // The cast picks the integer overload. A plain 32-bit argument would convert equally well to
    // double and to int64, and the call would be ambiguous.
    return numberWithType(kSInt32Type, static_cast<std::int64_t>(value));
}

TAGNumber* TAGNumber::numberWithLongLong(std::int64_t value) { return numberWithType(kSInt64Type, value); }

TAGNumber* TAGNumber::numberWithDouble(double value) { return numberWithType(kFloat64Type, value); }

TAGNumber* TAGNumber::numberWithType(Type type, double value) {
    auto* made = platform::makeAutoreleased<TAGNumber>();
    // The type decides only between integer and double, and the value is not narrowed to the
    // type's width: 300.7 as kSInt8Type is kept as 300, and 0.1 as kFloat32Type keeps its full
    // double precision.
    if (isFloating(type))
        made->setDouble(type, value);
    else
        made->setInteger(type, truncated(value));
    return made;
}

TAGNumber* TAGNumber::numberWithType(Type type, std::int64_t value) {
    auto* made = platform::makeAutoreleased<TAGNumber>();
    // An integer type never passes through double here, so 9007199254740993 (2^53 + 1) keeps its
    // last digit; under a floating type it is rounded to 9007199254740992.
    if (isFloating(type))
        made->setDouble(type, static_cast<double>(value));
    else
        made->setInteger(type, value);
    return made;
}

// A floating value loses its fraction toward zero and saturates: -2.9 reads as -2, and 1e300 as
// the largest 64-bit integer.
std::int64_t TAGNumber::int64Value() const { return _isFloating ? truncated(_double) : _integer; }

double TAGNumber::doubleValue() const { return _isFloating ? _double : static_cast<double>(_integer); }

std::string TAGNumber::stringValue() const {
    if (!_isFloating) return std::to_string(_integer);
    if (std::isnan(_double)) return "nan";
    if (std::isinf(_double)) return _double > 0 ? "inf" : "-inf";
    // The shortest digits that read back as the same double, written out
    // in full for ordinary magnitudes ("10", "1500", "0.1") and with an
    // exponent, as %g writes it, only below 1e-4 or from 1e17 on. to_chars
    // keeps the decimal point whatever the user's locale.
    char buffer[64];
    // One byte is held back because to_chars writes no terminator and atoi below needs one.
    const auto scientific = std::to_chars(buffer, buffer + sizeof buffer - 1, _double, std::chars_format::scientific);
    *scientific.ptr = '\0';
    const char* e = std::find(buffer, scientific.ptr, 'e');
    // For 1500 the buffer holds "1.5e+03", so atoi reads "+03" as 3 and the number is written
    // again as "1500". For 1e17 it reads 17, and "1e+17" is returned as it stands.
    const int exponent = std::atoi(e + 1);
    if (exponent < -4 || exponent >= 17) return std::string(buffer, scientific.ptr);
    const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, _double, std::chars_format::fixed);
    return std::string(buffer, fixed.ptr);
}

bool TAGNumber::isEqual(const platform::Object* other) const {
    const auto* number = dynamic_cast<const TAGNumber*>(other);
    if (!number) return false;
    // Two integers compare exactly, because large neighbours such as 2^53 and 2^53 + 1 become the
    // same double. Once either side is floating both are compared as doubles, so integer 1 equals
    // 1.0. The type plays no part.
    if (!_isFloating && !number->_isFloating) return _integer == number->_integer;
    const double mine = doubleValue(), theirs = number->doubleValue();
    // NaN is unequal to itself under ==, so two NaNs are matched explicitly, and a NaN used as a
    // map's key can be found again.
    return mine == theirs || (std::isnan(mine) && std::isnan(theirs));
}

std::size_t TAGNumber::hash() const {
    // Integers are hashed as doubles too, because integer 1 and 1.0 compare equal and must share a
    // hash. Large integers that round to the same double merely collide, and isEqual tells them
    // apart.
    const double value = doubleValue();
    // Whatever its sign and payload.
    if (std::isnan(value)) return std::hash<double>()(std::numeric_limits<double>::quiet_NaN());
    return std::hash<double>()(value);
}

platform::Object* TAGNumber::copy() const {
    auto made = platform::make<TAGNumber>();
    made->_type = _type;
    made->_isFloating = _isFloating;
    made->_integer = _integer;
    made->_double = _double;
    return made.leak();
}

void TAGNumber::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // The type is stored beside the value because the reader needs it to choose between integer
    // and double, and it refuses a pair that does not match.
    coder.encodeValue(platform::Value(static_cast<std::int64_t>(_type)), "type");
    if (_isFloating)
        coder.encodeValue(platform::Value(_double), "value");
    else
        coder.encodeValue(platform::Value(_integer), "value");
}

// --- Hashes of lists and maps ----------------------------------------------------------
//
// A list or map hashes by everything it holds, as it compares: in order for
// a list, as a sum over its entries for a map (whose order does not count).
// The walk goes part by part, never deeper on the stack, and ends after
// kTAGHashedObjects objects: a value larger than that (or one that holds
// itself) hashes by its kind and count alone, as equal values then all do.

namespace {

// Spreads every bit of `x` over every bit of the result.
std::uint64_t spread(std::uint64_t x) {
    // Both kinds of step, xor with a shifted copy and multiplication by an odd number, can be
    // undone modulo 2^64, so different inputs never give the same result. Zero stays zero.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// The number of parts is added to these seeds, so an empty list and an empty map hash differently.
// The seeds lie more than a billion apart, which keeps the sums of the two kinds from meeting at
// ordinary sizes.
constexpr std::uint64_t kListHash = 0x4c495354u;  // "LIST"
constexpr std::uint64_t kMapHash = 0x4d4150u;     // "MAP"

std::size_t contentHash(const platform::Object* root) {
    // A list or map under way: its parts are a list's elements, or a map's
    // keys and values in turn.
    struct Frame {
        // Exactly one of `list` and `map` is set. Both are borrowed: the root keeps the whole tree
        // alive during the walk.
        const TAGArray* list;
        const TAGDictionary* map;
        std::size_t parts;
        std::size_t next = 0;
        std::uint64_t hash = 0;
        std::uint64_t key = 0;  // a map's: the hash of the key whose value is next
    };
    auto frameOf = [](const platform::Object* object) -> std::optional<Frame> {
        if (const auto* list = dynamic_cast<const TAGArray*>(object)) return Frame{list, nullptr, list->count()};
        // A map counts two parts for each entry: part 0 is the first key, part 1 its value, part 2
        // the second key.
        if (const auto* map = dynamic_cast<const TAGDictionary*>(object)) return Frame{nullptr, map, 2 * map->count()};
        return std::nullopt;
    };
    auto finish = [](const Frame& frame) {
        return frame.list ? spread(frame.hash ^ spread(kListHash + frame.parts))
                          : spread(frame.hash ^ spread(kMapHash + frame.parts));
    };
    // Folds the hash of the part just walked into its list or map.
    auto fold = [](Frame& frame, std::uint64_t part) {
        // For a list the running hash is mixed again with each part, so order matters: (a, b)
        // gives spread(spread(a) + b). For a map, `next` has already moved past the part: after a
        // key it is odd and the key's hash is kept, after the value it is even and the pair is
        // added. Addition gives the same sum in whatever order the entries come, and the extra
        // spread of the key keeps key and value from being interchangeable.
        if (frame.list)
            frame.hash = spread(frame.hash + part);
        else if (frame.next % 2 == 1)
            frame.key = part;
        else
            frame.hash += spread(spread(frame.key) + part);
    };
    // The root must be a list or a map, as both callers guarantee by passing themselves; for
    // anything else the optional would be empty.
    std::vector<Frame> path{*frameOf(root)};
    std::size_t walked = 1;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.parts) {
            // The hash is taken before the pop, which ends the life of `frame`. The finished list
            // or map then counts as a single part of the one that holds it, or is the result when
            // it was the root.
            const std::uint64_t done = finish(frame);
            path.pop_back();
            if (path.empty()) return static_cast<std::size_t>(done);
            fold(path.back(), done);
            continue;
        }
        // Advanced before going into the part, so that the walk resumes after it and fold sees the
        // right parity.
        const std::size_t at = frame.next++;
        const platform::Object* part = frame.list    ? frame.list->objectAtIndex(at)
                                       : at % 2 == 0 ? frame.map->entries()[at / 2].first.get()
                                                     : frame.map->entries()[at / 2].second.get();
        // The partial hash is dropped on purpose. How far the walk got depends on the order of a
        // map's entries, so two equal maps filled in different orders could otherwise hash
        // differently.
        if (++walked > kTAGHashedObjects) {
            const Frame& top = path.front();
            return static_cast<std::size_t>(spread((top.list ? kListHash : kMapHash) + top.parts));
        }
        if (auto inner = frameOf(part)) {
            // Growing the vector may move its frames, so `frame` must not be used after this line.
            path.push_back(*inner);
            continue;
        }
        fold(frame, part ? part->hash() : 0);
    }
    // Not reached: the path starts with one frame, and the loop returns as soon as the last one is
    // popped.
    return 0;
}

}  // namespace

// --- TAGArray ------------------------------------------------------------------------

TAGArray* TAGArray::array() { return platform::makeAutoreleased<TAGArray>(); }

TAGArray* TAGArray::arrayWithObjects(std::vector<platform::Ref<platform::Object>> objects) {
    auto made = array();
    made->_objects = std::move(objects);
    return made;
}

void TAGArray::addObject(platform::Ref<platform::Object> object) { _objects.push_back(std::move(object)); }

void TAGArray::replaceObjectAtIndex(std::size_t index, platform::Ref<platform::Object> object) {
    // at() throws std::out_of_range for an index past the last element, so this cannot append:
    // index 3 of a list of three throws.
    _objects.at(index) = std::move(object);
}

std::string TAGArray::description() const {
    std::vector<std::string> parts;
    for (const auto& object : _objects) parts.push_back(object ? object->description() : "(null)");
    return platform::format("(%s)", joined(parts).c_str());
}

std::size_t TAGArray::hash() const { return contentHash(this); }

bool TAGArray::isEqual(const platform::Object* other) const {
    const auto* array = dynamic_cast<const TAGArray*>(other);
    if (!array || array->_objects.size() != _objects.size()) return false;
    for (std::size_t i = 0; i < _objects.size(); ++i)
        if (!_objects[i]->isEqual(array->_objects[i].get())) return false;
    return true;
}

platform::Object* TAGArray::copy() const {
    auto made = platform::make<TAGArray>();
    // A shallow copy: the elements are shared, but adding or replacing one in the copy leaves this
    // list as it was.
    made->_objects = _objects;
    return made.leak();
}

void TAGArray::encodeWithCoder(platform::KeyedArchiver& coder) const { coder.encodeArray(_objects, "objects"); }

// --- TAGDictionary -------------------------------------------------------------------

TAGDictionary* TAGDictionary::dictionary() { return platform::makeAutoreleased<TAGDictionary>(); }

platform::Object* TAGDictionary::objectForKey(const platform::Object* key) const {
    if (!key) return nullptr;
    // The index gives a position in _entries, where the value is. The pointer returned is borrowed
    // from the map, and replacing the value under that key drops the map's hold on it.
    auto found = _index.find(key);
    return found == _index.end() ? nullptr : _entries[found->second].second.get();
}

platform::Object* TAGDictionary::objectForKey(const std::string& key) const {
    // The temporary string is a different object from the stored key, so this lookup relies on
    // keys being matched by content.
    return objectForKey(TAGString::stringWithString(key));
}

void TAGDictionary::setObject(platform::Ref<platform::Object> object, platform::Ref<platform::Object> key) {
    // description and isEqual use keys and values without a null check and rely on this one.
    platform::assertion(key && object, "TAGDictionary: a key and its value must not be null");
    if (auto found = _index.find(key.get()); found != _index.end()) {
        // A key already present keeps its place and its first key object: setting a to 3 in {a =
        // 1, b = 2} gives {a = 3, b = 2}.
        _entries[found->second].second = std::move(object);
        return;
    }
    // The entry goes in first, since the index stores its position. The index holds only a bare
    // pointer to the key, which the entry's Ref keeps alive. The key is not copied, so a list or
    // map used as a key must not change afterwards, or its hash would no longer match.
    _entries.emplace_back(key, std::move(object));
    _index.emplace(key.get(), _entries.size() - 1);
}

void TAGDictionary::setObject(platform::Ref<platform::Object> object, const std::string& key) {
    setObject(std::move(object), TAGString::stringWithString(key));
}

std::string TAGDictionary::description() const {
    std::vector<std::string> parts;
    for (const auto& [key, value] : _entries) parts.push_back(key->description() + " = " + value->description());
    return platform::format("{%s}", joined(parts).c_str());
}

std::size_t TAGDictionary::hash() const { return contentHash(this); }

bool TAGDictionary::isEqual(const platform::Object* other) const {
    const auto* map = dynamic_cast<const TAGDictionary*>(other);
    // With equal counts and unique keys, finding each of this map's keys in the other with an
    // equal value is enough; the order of entries does not count.
    if (!map || map->_entries.size() != _entries.size()) return false;
    for (const auto& [key, value] : _entries) {
        const platform::Object* theirs = map->objectForKey(key.get());
        if (!theirs || !value->isEqual(theirs)) return false;
    }
    return true;
}

platform::Object* TAGDictionary::copy() const {
    auto made = platform::make<TAGDictionary>();
    // Keys and values are shared with the copy, which gets its own entries, in the same order, and
    // its own index.
    for (const auto& [key, value] : _entries) made->setObject(value, key);
    return made.leak();
}

void TAGDictionary::encodeWithCoder(platform::KeyedArchiver& coder) const {
    std::vector<platform::Ref<platform::Object>> keys;
    std::vector<platform::Ref<platform::Object>> values;
    for (const auto& [key, value] : _entries) {
        keys.push_back(key);
        values.push_back(value);
    }
    // Two parallel arrays: the value of keys[i] is objects[i], and the reader pairs them by
    // position again.
    coder.encodeArray(keys, "keys");
    coder.encodeArray(values, "objects");
}

// --- TAGNull -------------------------------------------------------------------------

namespace {

platform::SharedInstance<TAGNull> gSharedNull;

}  // namespace

TAGNull* TAGNull::null() { return gSharedNull.get(); }

// --- Reading archives ----------------------------------------------------------------

void TAGRegisterObjectCoding() {
    static std::once_flag once;
    // Repeated calls do nothing, and a call made while another thread is registering waits until
    // it is done.
    std::call_once(once, [] {
        TAGBoolean::registerCoding();
        platform::registerCodingClass("TAGString",
                                      [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
                                          platform::Value value = coder.decodeValue("string");
                                          if (!value.isString()) {
                                              coder.fail("TAGString: no string");
                                              return nullptr;
                                          }
                                          return TAGString::stringWithString(value.string());
                                      });
        platform::registerCodingClass("TAGNumber",
                                      [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
                                          platform::Value type = coder.decodeValue("type");
                                          platform::Value value = coder.decodeValue("value");
                                          // Checked before the cast below, so that a damaged
                                          // archive cannot produce a type outside the range from
                                          // kSInt8Type to kCGFloatType.
                                          if (!type.isInteger() || type.integerValue() < TAGNumber::kSInt8Type ||
                                              type.integerValue() > TAGNumber::kCGFloatType) {
                                              coder.fail("TAGNumber: no number type");
                                              return nullptr;
                                          }
                                          const auto kind = static_cast<TAGNumber::Type>(type.integerValue());
                                          // The value must be of the kind encodeWithCoder writes
                                          // for the type: kSInt32Type beside 3.5 matches neither
                                          // branch and fails instead of being truncated.
                                          if (value.isInteger() && !TAGNumber::isFloating(kind))
                                              return TAGNumber::numberWithType(kind, value.integerValue());
                                          if (value.isReal() && TAGNumber::isFloating(kind))
                                              return TAGNumber::numberWithType(kind, value.realValue());
                                          coder.fail("TAGNumber: the value does not match its type");
                                          return nullptr;
                                      });
        platform::registerCodingClass("TAGArray",
                                      [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
                                          auto objects = coder.decodeArray("objects");
                                          if (!objects) return nullptr;
                                          return TAGArray::arrayWithObjects(std::move(*objects));
                                      });
        platform::registerCodingClass("TAGDictionary",
                                      [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
                                          auto keys = coder.decodeArray("keys");
                                          auto values = keys ? coder.decodeArray("objects") : std::nullopt;
                                          if (!keys || !values) return nullptr;
                                          // The loop below indexes both arrays with one counter,
                                          // so three keys with two values would read past the
                                          // values.
                                          if (keys->size() != values->size()) {
                                              coder.fail("TAGDictionary: keys and values differ in number");
                                              return nullptr;
                                          }
                                          auto map = TAGDictionary::dictionary();
                                          // Insertion in archived order restores the order of the
                                          // entries. Should a key occur twice, its later value
                                          // replaces the earlier one.
                                          for (std::size_t i = 0; i < keys->size(); ++i)
                                              map->setObject((*values)[i], (*keys)[i]);
                                          return map;
                                      });
        platform::registerCodingClass(
            "TAGNull", [](platform::KeyedUnarchiver&) -> platform::Ref<platform::Object> { return TAGNull::null(); });
    });
}
