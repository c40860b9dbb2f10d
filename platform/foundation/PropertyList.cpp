// Property lists in their two forms.
//
// XML goes through the property-list library: its reader after a check of our
// own (XMLCheck), its writer with three corrections (see xmlText). The binary
// form is read and written here (BinaryReader, BinaryWriter):
// the library's node trees keep strings and keys NUL-terminated, so they can
// neither hold nor write a string with a NUL inside, which binary lists carry.
//
// The library keeps integers as unsigned 64-bit numbers; a negative integer
// is stored as its two's complement, which both file forms write as the
// signed number other readers expect. Dates are kept exactly (see
// dateNode).
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/UTF16.h"

namespace platform {

namespace {

// Deeper nesting than any real property list; it bounds the recursion below
// so that hostile input cannot exhaust the stack.
constexpr int kMaxPlistDepth = 512;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The library's date accessors split a date into 32-bit seconds and
// truncated microseconds, which loses dates beyond 68 years from 2001, the
// sign of a fraction just before 2001, and a microsecond on many round trips.
// Its binary form holds the exact double, so dates go through that instead: a
// one-object binary list is built or read for each date.
Node dateNode(double secondsSince2001) {
    std::uint8_t bytes[8 + 9 + 1 + 32] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33};
    std::uint64_t bits;
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    bytes[17] = 8;  // offset table: the one object starts at byte 8
    std::uint8_t* trailer = bytes + 18;
    trailer[6] = 1;    // offset size
    trailer[7] = 1;    // reference size
    trailer[15] = 1;   // one object; the top is object 0
    trailer[31] = 17;  // offset table position
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes), sizeof bytes, &node);
    if (node && plist_get_node_type(node) != PLIST_DATE) {
        plist_free(node);
        node = nullptr;
    }
    return Node(node);
}

std::optional<double> dateSeconds(plist_t node) {
    Node copy(plist_copy(node));
    if (!copy) return std::nullopt;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(copy.get(), &bytes, &length);
    std::unique_ptr<char, void (*)(char*)> owned(bytes, plist_to_bin_free);
    // "bplist00", the date object, then the offset table and the trailer: the
    // top object's offset is found through the trailer, as any reader would.
    if (!bytes || length < 8 + 9 + 32) return std::nullopt;
    auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
    auto be = [&](std::size_t at, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
        return v;
    };
    const std::size_t trailer = length - 32;
    std::size_t offsetSize = b[trailer + 6];
    std::uint64_t top = be(trailer + 16, 8), table = be(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || table + (top + 1) * offsetSize > trailer) return std::nullopt;
    std::uint64_t at = be(static_cast<std::size_t>(table + top * offsetSize), offsetSize);
    if (at + 9 > trailer || b[at] != 0x33) return std::nullopt;
    std::uint64_t bits = be(static_cast<std::size_t>(at + 1), 8);
    double seconds;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

std::optional<Value> toValue(plist_t node, int depth) {
    if (!node || depth > kMaxPlistDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            return Value(std::string(s ? s : "", s ? length : 0));
        }
        case PLIST_KEY: {
            char* key = nullptr;
            plist_get_key_val(node, &key);
            std::unique_ptr<char, MallocDeleter> owned(key);
            return Value(std::string(key ? key : ""));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            if (!bytes) return Value(Data{});
            auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            return Value(Data(begin, begin + length));
        }
        case PLIST_DATE: {
            auto seconds = dateSeconds(node);
            if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
            return Value(Date::fromReferenceDate(*seconds));
        }
        case PLIST_UID: {
            // Keyed archives keep references as {"CF$UID": n}.
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return Value(Value::Dictionary{{"CF$UID", Value(static_cast<std::int64_t>(uid))}});
        }
        case PLIST_ARRAY: {
            Value::Array items;
            std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                auto item = toValue(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
            }
            return Value(std::move(items));
        }
        case PLIST_DICT: {
            Value::Dictionary entries;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return Value(std::move(entries));
            std::unique_ptr<void, MallocDeleter> ownedIter(it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                std::unique_ptr<char, MallocDeleter> ownedKey(key);
                if (!key) break;
                // A key without a value is a malformed file, not an empty entry.
                auto value = toValue(item, depth + 1);
                if (!value) return std::nullopt;
                entries[key] = std::move(*value);
            }
            return Value(std::move(entries));
        }
        default: return std::nullopt;
    }
}

// Why a value cannot be written, for the log line.
struct WriteFailure {
    std::string reason;
};

// XML 1.0 has no form at all, not even a character reference, for U+0000 to
// U+001F other than tab, line feed and carriage return, nor for U+FFFE and
// U+FFFF. A string or key holding one is refused rather than written as XML
// that other readers reject. (Surrogates cannot occur in valid UTF-8.)
bool xmlCanCarry(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xBE)
            return false;
    }
    return true;
}

bool writableXMLText(const std::string& s, WriteFailure& failure) {
    // The library re-encodes text and would cut it short.
    if (!isValidUTF8(s)) {
        failure.reason = "a string or key is not valid UTF-8";
        return false;
    }
    if (!xmlCanCarry(s)) {
        failure.reason = "a string or key holds a character that XML cannot carry";
        return false;
    }
    return true;
}

// {"CF$UID": n}, n >= 0: how the readers hand a keyed archive's reference
// over, and what the writers turn back into one.
bool isArchiveReference(const Value& value) {
    if (!value.isDictionary()) return false;
    const Value::Dictionary& entries = value.dictionaryValue();
    return entries.size() == 1 && entries.begin()->first == "CF$UID" && entries.begin()->second.isInteger() &&
           entries.begin()->second.integerValue() >= 0;
}

// The library's node tree for the XML writer.
Node toNode(const Value& value, int depth, WriteFailure& failure) {
    if (depth > kMaxPlistDepth) {
        failure.reason = "nesting too deep";
        return nullptr;
    }
    switch (value.type()) {
        case Value::Type::Null: failure.reason = "a null value has no property-list form"; return nullptr;
        case Value::Type::Boolean: return Node(plist_new_bool(value.boolValue() ? 1 : 0));
        case Value::Type::Integer: return Node(plist_new_uint(static_cast<std::uint64_t>(value.integerValue())));
        case Value::Type::Real: return Node(plist_new_real(value.realValue()));
        case Value::Type::String: {
            if (!writableXMLText(value.string(), failure)) return nullptr;
            return Node(plist_new_string(value.string().c_str()));
        }
        case Value::Type::Data: {
            const Data& d = value.data();
            return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case Value::Type::Date: {
            // The XML form holds whole seconds, rounded down as its text
            // shows them, and years of four digits (the library does not pad
            // years before 1000, which then would not read back).
            constexpr double kYear1000 = -30610224000.0 - Date::kReferenceDateOffset;
            constexpr double kYear10000 = 253402300800.0 - Date::kReferenceDateOffset;
            const double t = std::floor(value.dateValue().timeIntervalSinceReferenceDate());
            Node node = std::isfinite(t) && t >= kYear1000 && t < kYear10000 ? dateNode(t) : nullptr;
            if (!node) {
                failure.reason = "a date is out of range";
                return nullptr;
            }
            return node;
        }
        case Value::Type::Array: {
            Node array(plist_new_array());
            for (const Value& item : value.arrayValue()) {
                Node child = toNode(item, depth + 1, failure);
                if (!child) return nullptr;
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        case Value::Type::Dictionary: {
            // The reader's form of a keyed archive's reference goes back as one.
            if (isArchiveReference(value))
                return Node(
                    plist_new_uid(static_cast<std::uint64_t>(value.dictionaryValue().begin()->second.integerValue())));
            Node dict(plist_new_dict());
            for (const auto& [key, item] : value.dictionaryValue()) {
                if (!writableXMLText(key, failure)) return nullptr;
                Node child = toNode(item, depth + 1, failure);
                if (!child) return nullptr;
                plist_dict_set_item(dict.get(), key.c_str(), child.release());
            }
            return dict;
        }
    }
    return nullptr;
}

// The positions, in document order, of the reals that are -0.0. The library
// writes the items of arrays in order and the entries of dictionaries in the
// order they were set, which toNode takes from the sorted keys.
void negativeZeros(const Value& value, std::size_t& ordinal, std::vector<std::size_t>& out) {
    if (value.isReal()) {
        if (value.realValue() == 0 && std::signbit(value.realValue())) out.push_back(ordinal);
        ++ordinal;
    } else if (value.isArray()) {
        for (const Value& item : value.arrayValue()) negativeZeros(item, ordinal, out);
    } else if (value.isDictionary()) {
        for (const auto& [key, item] : value.dictionaryValue()) negativeZeros(item, ordinal, out);
    }
}

// The library's XML text of `value`, corrected where the library falls short:
//   - -0.0 is written "0.0", losing its sign: those reals are rewritten
//     "-0.0" (the markup of every real is "<real>...</real>", and text never
//     holds a raw '<', so the n-th such element is the n-th real);
//   - a carriage return in a string or key is written raw, and XML readers
//     turn it into a line feed: it is written as a character reference (the
//     library's own layout uses line feeds only).
// Characters XML cannot carry never reach it (toNode refuses them).
std::optional<Data> xmlText(const Value& value, WriteFailure& failure) {
    Node root = toNode(value, 0, failure);
    if (!root) return std::nullopt;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &bytes, &length);
    if (!bytes) {
        failure.reason = "the encoder failed";
        return std::nullopt;
    }
    std::string text(bytes, length);
    plist_to_xml_free(bytes);

    std::vector<std::size_t> zeros;
    std::size_t ordinal = 0;
    negativeZeros(value, ordinal, zeros);
    std::string out;
    out.reserve(text.size());
    constexpr std::string_view kOpen = "<real>", kClose = "</real>";
    std::size_t real = 0, next = 0;
    bool complete = true;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kOpen.size(), kOpen) == 0) {
            const std::size_t end = text.find(kClose, i);
            if (end == std::string::npos) {
                complete = false;
                break;
            }
            const bool negativeZero = next < zeros.size() && zeros[next] == real;
            if (negativeZero) ++next;
            ++real;
            out.append(kOpen);
            out.append(negativeZero ? std::string_view("-0.0")
                                    : std::string_view(text).substr(i + kOpen.size(), end - i - kOpen.size()));
            i = end;
            continue;
        }
        if (text[i] == '\r') {
            out.append("&#13;");
        } else {
            out.push_back(text[i]);
        }
        ++i;
    }
    if (!complete || next != zeros.size()) {
        failure.reason = "the encoder's text was not as expected";
        return std::nullopt;
    }
    return Data(out.begin(), out.end());
}

// The XML reader of the library is lenient where a file's reader must be
// strict: "12abc" reads as 12, a malformed date as 1970, bad base64 as no
// bytes, and a key without a value vanishes. Such files are damaged, and
// reading them as if they were sound would hand wrong values to callers, so
// this pass checks what the library accepted before it is used.
class XMLCheck {
public:
    XMLCheck(const char* text, std::size_t size) : _s(text, size) {}

    bool sound() {
        // XML text cannot hold a NUL character; the library would cut there.
        if (_s.find('\0') != std::string_view::npos) return false;
        std::size_t i = 0;
        while (i < _s.size()) {
            if (_s[i] != '<') {
                std::size_t next = _s.find('<', i);
                if (next == std::string_view::npos) next = _s.size();
                _text.append(_s.substr(i, next - i));
                i = next;
                continue;
            }
            if (startsWith(i, "<!--")) {
                if (!skipPast(i, "-->")) return false;
            } else if (startsWith(i, "<![CDATA[")) {
                std::size_t end = _s.find("]]>", i);
                if (end == std::string_view::npos) return false;
                _text.append(_s.substr(i + 9, end - i - 9));
                i = end + 3;
            } else if (startsWith(i, "<?") || startsWith(i, "<!")) {
                if (!skipPast(i, ">")) return false;
            } else {
                std::size_t end = _s.find('>', i);
                if (end == std::string_view::npos) return false;
                std::string_view tag = _s.substr(i + 1, end - i - 1);
                i = end + 1;
                if (!tag.empty() && tag.front() == '/') {
                    if (!close(name(tag.substr(1)))) return false;
                } else {
                    bool empty = !tag.empty() && tag.back() == '/';
                    std::string_view n = name(tag);
                    if (!open(n)) return false;
                    if (empty && !close(n)) return false;
                }
            }
        }
        return true;
    }

private:
    struct Element {
        std::string_view name;
        bool expectKey = true;  // for a dict: whether the next child is a key
    };

    bool startsWith(std::size_t i, std::string_view prefix) const { return _s.substr(i, prefix.size()) == prefix; }
    bool skipPast(std::size_t& i, std::string_view end) const {
        std::size_t at = _s.find(end, i + 1);
        if (at == std::string_view::npos) return false;
        i = at + end.size();
        return true;
    }
    static std::string_view name(std::string_view tag) {
        std::size_t end = tag.find_first_of(" \t\r\n/");
        return tag.substr(0, end);
    }

    bool open(std::string_view n) {
        if (!_stack.empty() && _stack.back().name == "dict") {
            bool isKey = n == "key";
            if (isKey != _stack.back().expectKey) return false;
            _stack.back().expectKey = !isKey;
        }
        _stack.push_back({n});
        _text.clear();
        return true;
    }

    bool close(std::string_view n) {
        if (_stack.empty() || _stack.back().name != n) return false;
        if (n == "dict" && !_stack.back().expectKey) return false;
        _stack.pop_back();
        bool ok = true;
        std::string_view content = trim(_text);
        if (n == "integer")
            ok = isInteger(content);
        else if (n == "real")
            ok = isReal(content);
        else if (n == "date")
            ok = Date::fromISO8601(std::string(content)).has_value();
        else if (n == "data")
            ok = isBase64(content);
        _text.clear();
        return ok;
    }

    static std::string_view trim(std::string_view t) {
        while (!t.empty() && std::strchr(" \t\r\n", t.front())) t.remove_prefix(1);
        while (!t.empty() && std::strchr(" \t\r\n", t.back())) t.remove_suffix(1);
        return t;
    }
    static bool isInteger(std::string_view t) {
        if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
        if (t.empty()) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        return true;
    }
    static bool isReal(std::string_view t) {
        if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
        std::string lower;
        for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "nan" || lower == "inf" || lower == "infinity") return true;
        if (t.empty() || t.front() == '-' || t.front() == '+') return false;
        double d = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
        return end == t.data() + t.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
    }
    static bool isBase64(std::string_view t) {
        for (char c : t) {
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (!ok) return false;
        }
        return true;
    }

    std::string_view _s;
    std::vector<Element> _stack;
    std::string _text;  // character data of the innermost element so far
};

// The binary form:
//
//   "bplist00"  objects  offset table  trailer (32 bytes)
//
// Each object starts with a marker byte, kind in the high nibble and a length
// (or size exponent) in the low one; a low nibble of 15 means the length
// follows as an integer object. Containers hold references: indices into the
// offset table, whose entries are the objects' byte offsets. The trailer gives
// the widths of offsets and references, the number of objects, the top
// object and where the table starts. Every number is big-endian.
//
// Reading first walks the object table once (sound) and refuses files that
// nest deeper than kMaxPlistDepth or, with objects referenced more than once,
// would expand to more than kMaxNodes values; only then are values built.
class BinaryReader {
public:
    static constexpr std::uint64_t kMaxNodes = 4'000'000;

    BinaryReader(const std::uint8_t* bytes, std::size_t size) : _b(bytes), _size(size) {}

    std::optional<Value> read() {
        if (!sound()) return std::nullopt;
        return value(_top);
    }

private:
    bool sound() {
        if (_size < 8 + 32) return false;
        const std::uint8_t* trailer = _b + _size - 32;
        _offsetSize = trailer[6];
        _refSize = trailer[7];
        _count = readBE(trailer + 8, 8);
        const std::uint64_t top = _top = readBE(trailer + 16, 8);
        _table = readBE(trailer + 24, 8);
        if (_offsetSize < 1 || _offsetSize > 8 || _refSize < 1 || _refSize > 8) return false;
        if (_count == 0 || top >= _count || _table >= _size - 32) return false;
        if (_count > (_size - 32 - _table) / _offsetSize) return false;

        // Iterative post-order walk; each object is measured once.
        _nodes.assign(_count, 0);
        _depth.assign(_count, 0);
        _state.assign(_count, 0);  // 0 new, 1 on the path, 2 done
        struct Frame {
            std::uint64_t object;
            std::uint64_t next;  // index of the next reference to visit
        };
        std::vector<Frame> path{{top, 0}};
        _state[top] = 1;
        while (!path.empty()) {
            Frame& f = path.back();
            Refs refs;
            if (!references(f.object, refs)) return false;
            if (f.next == 0 && refs.keys) {
                for (std::uint64_t i = 0; i < refs.count / 2; ++i)
                    if (!soundKey(readBE(refs.first + i * _refSize, _refSize))) return false;
            }
            if (f.next < refs.count) {
                std::uint64_t child = readBE(refs.first + f.next * _refSize, _refSize);
                ++f.next;
                if (child >= _count || _state[child] == 1) return false;  // dangling or circular
                if (_state[child] == 0) {
                    if (path.size() >= static_cast<std::size_t>(kMaxPlistDepth)) return false;
                    _state[child] = 1;
                    path.push_back({child, 0});
                }
                continue;
            }
            std::uint64_t nodes = 1, depth = 0;
            for (std::uint64_t i = 0; i < refs.count; ++i) {
                std::uint64_t child = readBE(refs.first + i * _refSize, _refSize);
                nodes += _nodes[child];
                if (nodes > kMaxNodes) return false;
                depth = std::max<std::uint64_t>(depth, _depth[child] + 1);
            }
            if (depth > static_cast<std::uint64_t>(kMaxPlistDepth)) return false;
            _nodes[f.object] = nodes;
            _depth[f.object] = depth;
            _state[f.object] = 2;
            path.pop_back();
        }
        return true;
    }

    struct Refs {
        const std::uint8_t* first = nullptr;
        std::uint64_t count = 0;
        bool keys = false;  // a dictionary: the first half are its keys
    };

    // A marker's length: its low four bits, or the integer object after it.
    bool length(std::uint64_t& at, std::uint8_t marker, std::uint64_t& out) const {
        out = marker & 0x0F;
        if (out != 0x0F) return true;
        if (at >= _table || (_b[at] >> 4) != 0x1) return false;
        std::size_t width = std::size_t(1) << (_b[at] & 0x0F);
        if (width > 8 || at + 1 + width > _table) return false;
        out = readBE(_b + at + 1, width);
        at += 1 + width;
        return true;
    }

    // Keys must be strings (ASCII or UTF-16); like every string, they may
    // hold NUL characters.
    bool soundKey(std::uint64_t object) const {
        if (object >= _count) return false;
        std::uint64_t offset = readBE(_b + _table + object * _offsetSize, _offsetSize);
        if (offset < 8 || offset >= _table) return false;
        std::uint8_t kind = _b[offset] >> 4;
        return kind == 0x5 || kind == 0x6;
    }

    // Whether `n` bytes from `at` lie before the offset table.
    bool fits(std::uint64_t at, std::uint64_t n) const { return at <= _table && n <= _table - at; }

    // One object as a value; the walk in sound() has bounded the depth and
    // checked every reference and container.
    std::optional<Value> value(std::uint64_t object) const {
        const std::uint64_t offset = readBE(_b + _table + object * _offsetSize, _offsetSize);
        const std::uint8_t marker = _b[offset];
        const std::uint8_t low = marker & 0x0F;
        std::uint64_t at = offset + 1, n = 0;
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x08) return Value(false);
                if (marker == 0x09) return Value(true);
                return std::nullopt;  // null and fill have no value
            case 0x1: {
                // 1, 2 and 4 bytes are unsigned, 8 are two's complement; 16
                // bytes hold an unsigned 64-bit number in their low half.
                if (low > 4) return std::nullopt;
                const std::uint64_t width = std::uint64_t(1) << low;
                if (!fits(at, width)) return std::nullopt;
                const std::uint64_t bits = width == 16 ? readBE(_b + at + 8, 8) : readBE(_b + at, width);
                return Value(static_cast<std::int64_t>(bits));
            }
            case 0x2: {
                if ((low != 2 && low != 3) || !fits(at, std::uint64_t(1) << low)) return std::nullopt;
                if (low == 2) {
                    const auto bits = static_cast<std::uint32_t>(readBE(_b + at, 4));
                    float f;
                    std::memcpy(&f, &bits, sizeof f);
                    return Value(static_cast<double>(f));
                }
                return Value(doubleAt(at));
            }
            case 0x3: {
                if (marker != 0x33 || !fits(at, 8)) return std::nullopt;
                const double seconds = doubleAt(at);
                if (!std::isfinite(seconds)) return std::nullopt;
                return Value(Date::fromReferenceDate(seconds));
            }
            case 0x4:
                if (!length(at, marker, n) || !fits(at, n)) return std::nullopt;
                return Value(Data(_b + at, _b + at + n));
            case 0x5:
            case 0x6: {
                auto text = string(offset);
                if (!text) return std::nullopt;
                return Value(std::move(*text));
            }
            case 0x8: {
                // Keyed archives keep references as {"CF$UID": n}.
                if (low > 7 || !fits(at, low + 1u)) return std::nullopt;
                const std::uint64_t uid = readBE(_b + at, low + 1u);
                return Value(Value::Dictionary{{"CF$UID", Value(static_cast<std::int64_t>(uid))}});
            }
            case 0xA:
            case 0xC: {  // a set reads as an array
                Refs refs;
                if (!references(object, refs)) return std::nullopt;
                Value::Array items;
                items.reserve(refs.count);
                for (std::uint64_t i = 0; i < refs.count; ++i) {
                    auto item = value(readBE(refs.first + i * _refSize, _refSize));
                    if (!item) return std::nullopt;
                    items.push_back(std::move(*item));
                }
                return Value(std::move(items));
            }
            case 0xD: {
                Refs refs;
                if (!references(object, refs)) return std::nullopt;
                const std::uint64_t pairs = refs.count / 2;
                Value::Dictionary entries;
                for (std::uint64_t i = 0; i < pairs; ++i) {
                    const std::uint64_t keyObject = readBE(refs.first + i * _refSize, _refSize);
                    auto key = string(readBE(_b + _table + keyObject * _offsetSize, _offsetSize));
                    auto item = value(readBE(refs.first + (pairs + i) * _refSize, _refSize));
                    if (!key || !item) return std::nullopt;
                    entries[std::move(*key)] = std::move(*item);
                }
                return Value(std::move(entries));
            }
            default: return std::nullopt;
        }
    }

    // The string object at `offset`, every unit kept: strings are counted,
    // not terminated. ASCII bytes are taken as they are; UTF-16 becomes
    // UTF-8, a lone surrogate U+FFFD.
    std::optional<std::string> string(std::uint64_t offset) const {
        const std::uint8_t marker = _b[offset];
        std::uint64_t at = offset + 1, n = 0;
        if (!length(at, marker, n)) return std::nullopt;
        if (marker >> 4 == 0x5) {
            if (!fits(at, n)) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(_b + at), n);
        }
        if (marker >> 4 != 0x6 || n > _table / 2 || !fits(at, 2 * n)) return std::nullopt;
        std::u16string units(n, u'\0');
        for (std::uint64_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(readBE(_b + at + 2 * i, 2));
        return fromUTF16(units);
    }

    double doubleAt(std::uint64_t at) const {
        const std::uint64_t bits = readBE(_b + at, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    static std::uint64_t readBE(const std::uint8_t* p, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }

    // The references an object holds (none for scalars); false when the
    // object lies outside the file.
    bool references(std::uint64_t object, Refs& out) const {
        std::uint64_t offset = readBE(_b + _table + object * _offsetSize, _offsetSize);
        if (offset < 8 || offset >= _table) return false;
        std::uint8_t marker = _b[offset];
        std::uint8_t kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
        std::uint64_t at = offset + 1, count = 0;
        if (!length(at, marker, count)) return false;
        if (kind == 0xD) {
            if (count > (std::numeric_limits<std::uint64_t>::max() / 2)) return false;
            count *= 2;
            out.keys = true;
        }
        if (count > (_table - at) / _refSize) return false;
        out.first = _b + at;
        out.count = count;
        return true;
    }

    const std::uint8_t* _b;
    std::size_t _size;
    std::size_t _offsetSize = 0, _refSize = 0;
    std::uint64_t _count = 0, _top = 0, _table = 0;
    std::vector<std::uint64_t> _nodes, _depth;
    std::vector<std::uint8_t> _state;
};

// Writes the binary form: every value and every key is an object of its
// own, numbered in document order (a container before what it holds, a
// dictionary's keys before its values); object 0 is the top. Integers take the
// fewest bytes of 1, 2, 4 or 8 (negative ones 8, as two's complement); reals
// and dates 8; strings are ASCII when every byte is, else UTF-16, and keep
// every character, NUL included.
class BinaryWriter {
public:
    explicit BinaryWriter(WriteFailure& failure) : _failure(failure) {}

    std::optional<Data> write(const Value& root) {
        if (!collect(root, 0)) return std::nullopt;
        _refSize = widthFor(_objects.size() - 1);
        Data out = dataFromString("bplist00");
        std::vector<std::uint64_t> offsets;
        offsets.reserve(_objects.size());
        for (const Object& o : _objects) {
            offsets.push_back(out.size());
            if (o.key) {
                writeString(out, *o.key);
            } else {
                writeValue(out, *o.value, o.refs);
            }
        }
        const std::uint64_t table = out.size();
        const std::size_t offsetSize = widthFor(offsets.back());
        for (std::uint64_t offset : offsets) be(out, offset, offsetSize);
        out.insert(out.end(), 6, 0);  // unused, then the sort version
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(_refSize));
        be(out, _objects.size(), 8);
        be(out, 0, 8);  // the top object
        be(out, table, 8);
        return out;
    }

private:
    struct Object {
        const Value* value = nullptr;      // or
        const std::string* key = nullptr;  // a dictionary's key
        std::vector<std::uint64_t> refs;   // a container's objects
    };

    bool collect(const Value& value, int depth) {
        if (depth > kMaxPlistDepth) return fail("nesting too deep");
        const std::size_t index = _objects.size();
        _objects.push_back({&value, nullptr, {}});
        switch (value.type()) {
            case Value::Type::Null: return fail("a null value has no property-list form");
            case Value::Type::String:
                // Counted as UTF-16 units, which only valid UTF-8 maps to.
                if (!isValidUTF8(value.string())) return fail("a string or key is not valid UTF-8");
                return true;
            case Value::Type::Date:
                if (!std::isfinite(value.dateValue().timeIntervalSinceReferenceDate())) {
                    return fail("a date is out of range");
                }
                return true;
            case Value::Type::Array: {
                std::vector<std::uint64_t> refs;
                for (const Value& item : value.arrayValue()) {
                    refs.push_back(_objects.size());
                    if (!collect(item, depth + 1)) return false;
                }
                _objects[index].refs = std::move(refs);
                return true;
            }
            case Value::Type::Dictionary: {
                if (isArchiveReference(value)) return true;
                std::vector<std::uint64_t> refs;
                for (const auto& [key, item] : value.dictionaryValue()) {
                    if (!isValidUTF8(key)) return fail("a string or key is not valid UTF-8");
                    refs.push_back(_objects.size());
                    _objects.push_back({nullptr, &key, {}});
                }
                for (const auto& [key, item] : value.dictionaryValue()) {
                    refs.push_back(_objects.size());
                    if (!collect(item, depth + 1)) return false;
                }
                _objects[index].refs = std::move(refs);
                return true;
            }
            default: return true;
        }
    }

    bool fail(const char* reason) {
        _failure.reason = reason;
        return false;
    }

    static std::size_t widthFor(std::uint64_t n) {
        if (n <= 0xFF) return 1;
        if (n <= 0xFFFF) return 2;
        if (n <= 0xFFFFFFFF) return 4;
        return 8;
    }

    static void be(Data& out, std::uint64_t v, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    static void writeInteger(Data& out, std::uint64_t n, std::size_t width) {
        const std::uint8_t exponent = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
        out.push_back(static_cast<std::uint8_t>(0x10 | exponent));
        be(out, n, width);
    }

    // A marker of `kind` with length `n`, the length in an integer object
    // after it when it does not fit the marker.
    static void header(Data& out, std::uint8_t kind, std::uint64_t n) {
        if (n < 15) {
            out.push_back(static_cast<std::uint8_t>(kind << 4 | n));
            return;
        }
        out.push_back(static_cast<std::uint8_t>(kind << 4 | 0x0F));
        writeInteger(out, n, widthFor(n));
    }

    static void writeDouble(Data& out, std::uint8_t marker, double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        out.push_back(marker);
        be(out, bits, 8);
    }

    static void writeString(Data& out, const std::string& s) {
        if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            header(out, 0x5, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return;
        }
        const std::u16string units = toUTF16(s);
        header(out, 0x6, units.size());
        for (char16_t u : units) be(out, u, 2);
    }

    void writeValue(Data& out, const Value& value, const std::vector<std::uint64_t>& refs) const {
        switch (value.type()) {
            case Value::Type::Boolean: out.push_back(value.boolValue() ? 0x09 : 0x08); return;
            case Value::Type::Integer: {
                const std::int64_t n = value.integerValue();
                writeInteger(out, static_cast<std::uint64_t>(n), n < 0 ? 8 : widthFor(static_cast<std::uint64_t>(n)));
                return;
            }
            case Value::Type::Real: writeDouble(out, 0x23, value.realValue()); return;
            case Value::Type::Date: writeDouble(out, 0x33, value.dateValue().timeIntervalSinceReferenceDate()); return;
            case Value::Type::Data:
                header(out, 0x4, value.data().size());
                out.insert(out.end(), value.data().begin(), value.data().end());
                return;
            case Value::Type::String: writeString(out, value.string()); return;
            case Value::Type::Array:
                header(out, 0xA, refs.size());
                for (std::uint64_t r : refs) be(out, r, _refSize);
                return;
            case Value::Type::Dictionary:
                if (isArchiveReference(value)) {
                    // The reader's form of a keyed archive's reference goes back as one.
                    const auto uid = static_cast<std::uint64_t>(value.dictionaryValue().begin()->second.integerValue());
                    const std::size_t width = widthFor(uid);
                    out.push_back(static_cast<std::uint8_t>(0x80 | (width - 1)));
                    be(out, uid, width);
                    return;
                }
                header(out, 0xD, refs.size() / 2);
                for (std::uint64_t r : refs) be(out, r, _refSize);
                return;
            case Value::Type::Null: return;  // refused by collect
        }
    }

    WriteFailure& _failure;
    std::vector<Object> _objects;
    std::size_t _refSize = 1;
};

std::optional<Value> parse(const Data& data, PropertyListFormat* format, const std::string& source) {
    // The library takes 32-bit lengths.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) {
        log("property list: cannot parse %s", source.c_str());
        return std::nullopt;
    }
    const char* bytes = reinterpret_cast<const char*>(data.data());
    auto length = static_cast<std::uint32_t>(data.size());
    const bool binary = plist_is_binary(bytes, length) != 0;
    std::optional<Value> value;
    if (binary) {
        value = BinaryReader(data.data(), data.size()).read();
    } else {
        // A UTF-8 byte-order mark may open XML text; the library refuses it.
        constexpr std::string_view kMark = "\xEF\xBB\xBF";
        if (std::string_view(bytes, length).substr(0, kMark.size()) == kMark) {
            bytes += kMark.size();
            length -= static_cast<std::uint32_t>(kMark.size());
        }
        plist_t root = nullptr;
        if (XMLCheck(bytes, length).sound()) plist_from_xml(bytes, length, &root);
        Node owned(root);
        value = toValue(root, 0);
    }
    if (!value) {
        log("property list: cannot parse %s", source.c_str());
        return std::nullopt;
    }
    if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
    return value;
}

}  // namespace

std::optional<Value> propertyListFromData(const Data& data, PropertyListFormat* format) {
    return parse(data, format, "data");
}

std::optional<Value> propertyListFromFile(const std::string& path, PropertyListFormat* format) {
    std::optional<Data> data = readFile(path);
    if (!data) {
        log("property list: cannot read %s", path.c_str());
        return std::nullopt;
    }
    return parse(*data, format, path);
}

std::optional<Data> propertyListData(const Value& value, PropertyListFormat format) {
    WriteFailure failure;
    std::optional<Data> out =
        format == PropertyListFormat::XML ? xmlText(value, failure) : BinaryWriter(failure).write(value);
    if (!out) log("property list: cannot write: %s", failure.reason.c_str());
    return out;
}

bool writePropertyList(const Value& value, const std::string& path, PropertyListFormat format) {
    std::optional<Data> data = propertyListData(value, format);
    if (!data) return false;
    if (!writeFile(path, *data)) {
        log("property list: cannot write %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
