/*
 * Reads, compares and prints the variant behind a property-list value. The converting getters
 * switch on the stored type and pass strings to the prefix parsers below, which answer 0 or false
 * for text they cannot read. A fallback is therefore used only for a type without a conversion,
 * not for a string that fails to parse. Getters that return references hand out a shared empty
 * object on a type mismatch, and lookups a shared null, so reading changes nothing. The mutable
 * accessors are the ones that turn a null into a container, and they assert on other types.
 */
#include "platform/foundation/Value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/foundation/Exception.h"

namespace platform {

namespace {

// Leading white space (new lines included) is skipped before a number.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Gives s.size() when nothing but white space is left, so callers test the index before they read
// a character.
std::size_t skipSpace(const std::string& s, std::size_t i = 0) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

// The longest integer prefix after white space, clamped to the 64-bit range;
// 0 when there is none.
std::int64_t parseInteger(const std::string& s) {
    std::size_t i = skipSpace(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A negative number may reach 2^63, one more than a positive one, which is why the magnitude
    // is gathered unsigned.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; i < s.size() && isDecimalDigit(s[i]); ++i) {
        std::uint64_t digit = std::uint64_t(s[i] - '0');
        // Tests before multiplying, so the magnitude cannot wrap. With the positive limit ...5807
        // and magnitude 922337203685477580, digit 7 gives a bound of 922337203685477580 and
        // passes, while digit 8 gives ...579 and overflows.
        if (overflow || magnitude > (limit - digit) / 10) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // A magnitude of 2^63 does not fit a signed 64-bit integer, so it cannot be converted and then
    // negated like the others.
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
    return std::int64_t(magnitude);
}

// The longest decimal number prefix after white space ("12.5kg" -> 12.5,
// "1e3" -> 1000, ".5" -> 0.5); 0 when there is none. Values beyond the range
// of a double read as an infinity of the right sign, tiny ones as 0.
double parseReal(const std::string& s) {
    std::size_t i = skipSpace(s);
    bool negative = false;
    // The sign is taken off here because from_chars accepts no leading plus. A second sign fails
    // the digit test below, so "+-5" reads as 0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Only decimal digits start a number: "inf", "nan" and hex read as 0.
    if (i >= s.size() || !(isDecimalDigit(s[i]) || (s[i] == '.' && i + 1 < s.size() && isDecimalDigit(s[i + 1]))))
        return 0;
    double value = 0;
    const char* first = s.data() + i;
    const char* last = s.data() + s.size();
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (end == first) return 0;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; tell overflow from underflow by
        // the exponent's sign, or without one by whether the integer part is 0.
        bool tiny = true;
        // Even when out of range, from_chars sets end past the matched text, so the scan sees just
        // the number. "1e999" has no minus after the e and becomes infinity; "1e-999" becomes 0.
        bool exponent = false;
        for (const char* p = first; p < end; ++p) {
            if (*p == 'e' || *p == 'E') {
                exponent = true;
                tiny = p + 1 < end && p[1] == '-';
                break;
            }
        }
        if (!exponent) {
            for (const char* p = first; p < end && *p != '.'; ++p)
                if (*p != '0') tiny = false;
        }
        value = tiny ? 0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return 0;
    }
    return negative ? -value : value;
}

// "YES", "true", "1", "  +007" are true; "NO", "0", "0.5", "" are false.
bool parseBool(const std::string& s) {
    std::size_t i = skipSpace(s);
    // The first letter decides alone: "Yes" and "tomato" are both true.
    if (i < s.size() && (s[i] == 'Y' || s[i] == 'y' || s[i] == 'T' || s[i] == 't')) return true;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    // After the sign and the zeros, one digit from 1 to 9 is enough. "0.5" stops at the point and
    // is false, although a stored real 0.5 is true in boolValue.
    return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

// Truncates toward zero, clamped to the 64-bit range; NaN gives 0.
std::int64_t realToInteger(double d) {
    // Comparisons with NaN are false, so without this test it would pass both bounds and reach the
    // cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // The bounds are 2^63 and -2^63, both exact as doubles. The largest 64-bit integer is not,
    // hence >= above; -2^63 itself fits, hence < below.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::string formatReal(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double:
    // 12.5 gives "12.5" and 3.0 gives "3", the same text as the integer 3.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

// Escapes the quote, the backslash, new line and tab; other bytes pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

// Appends to one string through the whole recursion. The caller has already padded the current
// line, so a container opens on it, puts its items at indent + 1 and pads its closing bracket to
// indent.
void describe(const Value& v, std::string& out, int indent) {
    auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 4, ' '); };
    switch (v.type()) {
        case Value::Type::Null: out += "null"; break;
        // Spelled out here, unlike stringValue, so that a log tells true from the integer 1.
        case Value::Type::Boolean: out += v.boolValue() ? "true" : "false"; break;
        case Value::Type::Integer:
        case Value::Type::Real: out += v.stringValue(); break;
        case Value::Type::String: out += quoted(v.string()); break;
        case Value::Type::Data: {
            static const char* hex = "0123456789abcdef";
            out += '<';
            std::size_t n = 0;
            for (std::uint8_t b : v.data()) {
                // Groups the bytes by four: 01 02 03 04 05 prints as <01020304 05>.
                if (n && n % 4 == 0) out += ' ';
                out += hex[b >> 4];
                out += hex[b & 15];
                ++n;
            }
            out += '>';
            break;
        }
        case Value::Type::Date: out += v.dateValue().iso8601(); break;
        case Value::Type::Array: {
            if (v.arrayValue().empty()) {
                out += "()";
                break;
            }
            out += "(\n";
            bool first = true;
            for (const Value& item : v.arrayValue()) {
                // The comma goes before each item but the first, so none trails; dictionary
                // entries instead each end with a semicolon.
                if (!first) out += ",\n";
                first = false;
                pad(indent + 1);
                describe(item, out, indent + 1);
            }
            out += '\n';
            pad(indent);
            out += ')';
            break;
        }
        case Value::Type::Dictionary: {
            if (v.dictionaryValue().empty()) {
                out += "{}";
                break;
            }
            out += "{\n";
            for (const auto& [key, item] : v.dictionaryValue()) {
                pad(indent + 1);
                out += quoted(key);
                out += " = ";
                describe(item, out, indent + 1);
                out += ";\n";
            }
            pad(indent);
            out += '}';
            break;
        }
    }
}

}  // namespace

bool Value::boolValue(bool fallback) const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(_v);
        case Type::Integer: return std::get<std::int64_t>(_v) != 0;
        // NaN differs from 0 and so counts as true; -0.0 is false.
        case Type::Real: return std::get<double>(_v) != 0;
        case Type::String: return parseBool(std::get<std::string>(_v));
        default: return fallback;
    }
}

std::int64_t Value::integerValue(std::int64_t fallback) const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(_v) ? 1 : 0;
        case Type::Integer: return std::get<std::int64_t>(_v);
        case Type::Real: return realToInteger(std::get<double>(_v));
        // Reads an integer prefix only: "12.9" gives 12 and "1e3" gives 1, where realValue gives
        // 1000. "YES" gives 0 here, though boolValue finds it true.
        case Type::String: return parseInteger(std::get<std::string>(_v));
        default: return fallback;
    }
}

double Value::realValue(double fallback) const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(_v) ? 1 : 0;
        // Integers beyond 2^53 may be rounded to the nearest double.
        case Type::Integer: return static_cast<double>(std::get<std::int64_t>(_v));
        case Type::Real: return std::get<double>(_v);
        case Type::String: return parseReal(std::get<std::string>(_v));
        default: return fallback;
    }
}

std::string Value::stringValue(const std::string& fallback) const {
    switch (type()) {
        case Type::String: return std::get<std::string>(_v);
        // Booleans print as the numbers they stand for.
        case Type::Boolean: return std::get<bool>(_v) ? "1" : "0";
        case Type::Integer: return std::to_string(std::get<std::int64_t>(_v));
        case Type::Real: return formatReal(std::get<double>(_v));
        default: return fallback;
    }
}

const std::string& Value::string() const {
    // Allocated once and never destroyed, so the reference stays good even while other statics are
    // torn down at exit. A reference to the stored string lasts only as long as this value keeps
    // it.
    static const std::string& empty = *new std::string;
    if (auto* s = std::get_if<std::string>(&_v)) return *s;
    return empty;
}

const platform::Data& Value::data() const {
    static const platform::Data& empty = *new platform::Data;
    if (auto* d = std::get_if<platform::Data>(&_v)) return *d;
    return empty;
}

platform::Date Value::dateValue(platform::Date fallback) const {
    if (auto* d = std::get_if<platform::Date>(&_v)) return *d;
    return fallback;
}

const Value::Array& Value::arrayValue() const {
    static const Array& empty = *new Array;
    if (auto* a = std::get_if<Array>(&_v)) return *a;
    return empty;
}

const Value::Dictionary& Value::dictionaryValue() const {
    static const Dictionary& empty = *new Dictionary;
    if (auto* d = std::get_if<Dictionary>(&_v)) return *d;
    return empty;
}

Value::Array& Value::mutableArray() {
    // Lets append() start from a default-made value. The type is asserted before std::get, which
    // throws on another alternative.
    if (isNull()) _v = Array{};
    assertion(isArray(), "Value is not an array", "Value::mutableArray");
    return std::get<Array>(_v);
}

Value::Dictionary& Value::mutableDictionary() {
    if (isNull()) _v = Dictionary{};
    assertion(isDictionary(), "Value is not a dictionary", "Value::mutableDictionary");
    return std::get<Dictionary>(_v);
}

// Does not insert a missing key, unlike std::map's own operator. Since a miss gives a null that
// can be indexed again, v["a"]["b"] works without "a".
const Value& Value::operator[](const std::string& key) const {
    if (auto* d = std::get_if<Dictionary>(&_v)) {
        auto it = d->find(key);
        if (it != d->end()) return it->second;
    }
    return null();
}

const Value& Value::operator[](std::size_t index) const {
    if (auto* a = std::get_if<Array>(&_v)) {
        if (index < a->size()) return (*a)[index];
    }
    return null();
}

// Tells a key stored with a null value from an absent one; operator[] gives null for both.
bool Value::contains(const std::string& key) const {
    if (auto* d = std::get_if<Dictionary>(&_v)) return d->count(key) != 0;
    return false;
}

std::size_t Value::count() const {
    if (auto* a = std::get_if<Array>(&_v)) return a->size();
    if (auto* d = std::get_if<Dictionary>(&_v)) return d->size();
    return 0;
}

// Variants compare the type first, so integer 1 differs from real 1.0 and from true.
// UserDefaults::setObject relies on this to skip unchanged values; a NaN never equals itself and
// so counts as a change.
bool Value::operator==(const Value& o) const { return _v == o._v; }

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

// One shared object for every failed lookup; being const, it cannot be turned into a container
// through the reference.
const Value& Value::null() {
    static const Value& n = *new Value;
    return n;
}

}  // namespace platform
