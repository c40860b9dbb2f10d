// Conversion between Value and the property-list library's node trees.
//
// The library keeps integers as unsigned 64-bit numbers; a negative integer
// is stored as its two's complement, which both file forms write as the
// signed number the heritage readers expect. Dates are kept exactly (see
// dateNode).
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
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
constexpr int kMaxDepth = 512;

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
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // reference size
    trailer[15] = 1;  // one object; the top is object 0
    trailer[31] = 17; // offset table position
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
    if (!node || depth > kMaxDepth) return std::nullopt;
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
            // Keyed archives: the form the XML writer of the heritage used.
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

Node toNode(const Value& value, PropertyListFormat format, int depth, WriteFailure& failure) {
    if (depth > kMaxDepth) {
        failure.reason = "nesting too deep";
        return nullptr;
    }
    switch (value.type()) {
        case Value::Type::Null: failure.reason = "a null value has no property-list form"; return nullptr;
        case Value::Type::Boolean: return Node(plist_new_bool(value.boolValue() ? 1 : 0));
        case Value::Type::Integer: return Node(plist_new_uint(static_cast<std::uint64_t>(value.integerValue())));
        case Value::Type::Real: return Node(plist_new_real(value.realValue()));
        case Value::Type::String: {
            const std::string& s = value.string();
            // The library keeps strings NUL-terminated; the rest would be lost.
            if (s.find('\0') != std::string::npos) {
                failure.reason = "a string contains a NUL character";
                return nullptr;
            }
            // The binary writer re-encodes text and would cut it short.
            if (!isValidUTF8(s)) {
                failure.reason = "a string is not valid UTF-8";
                return nullptr;
            }
            return Node(plist_new_string(s.c_str()));
        }
        case Value::Type::Data: {
            const Data& d = value.data();
            return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case Value::Type::Date: {
            double t = value.dateValue().timeIntervalSinceReferenceDate();
            // The XML form holds whole seconds, rounded down as its text
            // shows them, and years of four digits (the library does not pad
            // years before 1000, which then would not read back).
            constexpr double kYear1000 = -30610224000.0 - Date::kReferenceDateOffset;
            constexpr double kYear10000 = 253402300800.0 - Date::kReferenceDateOffset;
            if (format == PropertyListFormat::XML) t = std::floor(t);
            bool writable = std::isfinite(t) &&
                            (format == PropertyListFormat::Binary || (t >= kYear1000 && t < kYear10000));
            Node node = writable ? dateNode(t) : nullptr;
            if (!node) {
                failure.reason = "a date is out of range";
                return nullptr;
            }
            return node;
        }
        case Value::Type::Array: {
            Node array(plist_new_array());
            for (const Value& item : value.arrayValue()) {
                Node child = toNode(item, format, depth + 1, failure);
                if (!child) return nullptr;
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        case Value::Type::Dictionary: {
            // The reader's form of a keyed archive's reference goes back as one.
            const Value::Dictionary& entries = value.dictionaryValue();
            if (entries.size() == 1 && entries.begin()->first == "CF$UID" && entries.begin()->second.isInteger() &&
                entries.begin()->second.integerValue() >= 0)
                return Node(plist_new_uid(static_cast<std::uint64_t>(entries.begin()->second.integerValue())));
            Node dict(plist_new_dict());
            for (const auto& [key, item] : value.dictionaryValue()) {
                if (key.find('\0') != std::string::npos || !isValidUTF8(key)) {
                    failure.reason = "a key contains a NUL character or is not valid UTF-8";
                    return nullptr;
                }
                Node child = toNode(item, format, depth + 1, failure);
                if (!child) return nullptr;
                plist_dict_set_item(dict.get(), key.c_str(), child.release());
            }
            return dict;
        }
    }
    return nullptr;
}

// The XML reader of the library is lenient where the heritage reader was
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
        if (n == "integer") ok = isInteger(content);
        else if (n == "real") ok = isReal(content);
        else if (n == "date") ok = Date::fromISO8601(std::string(content)).has_value();
        else if (n == "data") ok = isBase64(content);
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

// The library's binary reader copies an object once for every reference to
// it and checks each container against all of its ancestors, so a small
// hostile file of shared or deeply nested containers costs it exponential
// memory or quadratic time. This pass walks the object table once and refuses
// files that nest deeper than kMaxDepth or expand to more than kMaxNodes.
class BinaryCheck {
public:
    static constexpr std::uint64_t kMaxNodes = 4'000'000;

    BinaryCheck(const std::uint8_t* bytes, std::size_t size) : _b(bytes), _size(size) {}

    bool sound() {
        if (_size < 8 + 32) return false;
        const std::uint8_t* trailer = _b + _size - 32;
        _offsetSize = trailer[6];
        _refSize = trailer[7];
        _count = readBE(trailer + 8, 8);
        std::uint64_t top = readBE(trailer + 16, 8);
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
                    if (path.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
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
            if (depth > static_cast<std::uint64_t>(kMaxDepth)) return false;
            _nodes[f.object] = nodes;
            _depth[f.object] = depth;
            _state[f.object] = 2;
            path.pop_back();
        }
        return true;
    }

private:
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

    // Keys must be strings without NUL characters: the library asserts (and
    // so aborts the process) on a key with one.
    bool soundKey(std::uint64_t object) const {
        if (object >= _count) return false;
        std::uint64_t offset = readBE(_b + _table + object * _offsetSize, _offsetSize);
        if (offset < 8 || offset >= _table) return false;
        std::uint8_t kind = _b[offset] >> 4;
        if (kind != 0x5 && kind != 0x6) return false;
        std::uint64_t at = offset + 1, n = 0;
        if (!length(at, _b[offset], n)) return false;
        std::uint64_t unit = kind == 0x5 ? 1 : 2;
        if (n > (_table - at) / unit) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            bool zero = kind == 0x5 ? _b[at + i] == 0 : (_b[at + 2 * i] == 0 && _b[at + 2 * i + 1] == 0);
            if (zero) return false;
        }
        return true;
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
    std::uint64_t _count = 0, _table = 0;
    std::vector<std::uint64_t> _nodes, _depth;
    std::vector<std::uint8_t> _state;
};

std::optional<Value> parse(const Data& data, PropertyListFormat* format, const std::string& source) {
    // The library takes 32-bit lengths.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) {
        log("property list: cannot parse %s", source.c_str());
        return std::nullopt;
    }
    const char* bytes = reinterpret_cast<const char*>(data.data());
    auto length = static_cast<std::uint32_t>(data.size());
    bool binary = plist_is_binary(bytes, length) != 0;
    plist_t root = nullptr;
    if (binary) {
        if (BinaryCheck(data.data(), data.size()).sound()) plist_from_bin(bytes, length, &root);
    } else if (XMLCheck(bytes, length).sound()) {
        plist_from_xml(bytes, length, &root);
    }
    Node owned(root);
    std::optional<Value> value = toValue(root, 0);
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
    Node root = toNode(value, format, 0, failure);
    if (!root) {
        log("property list: cannot write: %s", failure.reason.c_str());
        return std::nullopt;
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (format == PropertyListFormat::XML) {
        plist_to_xml(root.get(), &bytes, &length);
    } else {
        plist_to_bin(root.get(), &bytes, &length);
    }
    if (!bytes) {
        log("property list: cannot write: the encoder failed");
        return std::nullopt;
    }
    auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    Data out(begin, begin + length);
    if (format == PropertyListFormat::XML) {
        plist_to_xml_free(bytes);
    } else {
        plist_to_bin_free(bytes);
    }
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
