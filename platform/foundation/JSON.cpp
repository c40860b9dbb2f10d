// JSON reading goes through the library's event interface straight into
// Value, so that integers, reals and booleans keep their kinds and nesting
// can be bounded; writing builds the library's document and prints it.
#include "platform/foundation/JSON.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

using json = nlohmann::json;

// Far deeper than any document the system exchanges; it keeps hostile input
// from building values whose destruction would exhaust the stack.
constexpr std::size_t kMaxJsonDepth = 512;

class Builder : public nlohmann::json_sax<json> {
public:
    explicit Builder(JSONLargeIntegers large, std::size_t keep = std::numeric_limits<std::size_t>::max())
        : _large(large), _keep(keep) {}

    std::optional<Value> result;
    std::size_t errorPosition = 0;
    bool tooDeep = false;
    std::size_t longest = 0;  // elements of the longest array

    bool null() override { return add(Value()); }
    bool boolean(bool b) override { return add(Value(b)); }
    bool number_integer(number_integer_t i) override { return add(Value(static_cast<std::int64_t>(i))); }
    bool number_unsigned(number_unsigned_t u) override {
        // Beyond the signed range the magnitude matters more than the last
        // digits, unless the caller asked for the digits.
        if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(_large == JSONLargeIntegers::AsText ? Value(std::to_string(u)) : Value(static_cast<double>(u)));
        return add(Value(static_cast<std::int64_t>(u)));
    }
    bool number_float(number_float_t d, const string_t& text) override {
        // An integer too large for 64 bits comes here too, as its digits.
        if (_large == JSONLargeIntegers::AsText && isIntegerText(text)) return add(Value(text));
        return add(Value(static_cast<double>(d)));
    }
    bool string(string_t& s) override { return add(Value(std::move(s))); }
    bool binary(binary_t&) override { return false; }  // not part of JSON text
    bool start_object(std::size_t) override { return open(Value(Value::Dictionary{}), true); }
    bool key(string_t& k) override {
        _keys.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(true); }
    bool start_array(std::size_t) override { return open(Value(Value::Array{}), false); }
    bool end_array() override { return close(false); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorPosition = position;
        return false;
    }

private:
    // An optional minus sign and digits: JSON's integers (no fraction, no
    // exponent).
    static bool isIntegerText(const std::string& text) {
        const std::size_t digits = text.starts_with('-') ? 1 : 0;
        return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
    }
    bool add(Value v) {
        if (_open.empty()) {
            result = std::move(v);
            return true;
        }
        Value& top = _open.back();
        if (top.isArray()) {
            const std::size_t n = ++_counts.back();
            longest = std::max(longest, n);
            if (n > _keep) return true;  // read, not kept
            top.append(std::move(v));
        } else {
            top.set(_keys.back(), std::move(v));
        }
        return true;
    }
    bool open(Value container, bool isObject) {
        if (_open.size() >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        _open.push_back(std::move(container));
        _counts.push_back(0);
        if (isObject) _keys.emplace_back();
        return true;
    }
    bool close(bool isObject) {
        Value done = std::move(_open.back());
        _open.pop_back();
        _counts.pop_back();
        if (isObject) _keys.pop_back();
        return add(std::move(done));
    }

    JSONLargeIntegers _large;
    std::size_t _keep;                 // elements kept of each array
    std::vector<Value> _open;          // containers being filled, innermost last
    std::vector<std::size_t> _counts;  // the elements read into each
    std::vector<std::string> _keys;    // the pending key of each open object
};

// False (with the reason) when the value holds what JSON cannot carry.
bool toJSON(const Value& v, json& out, std::string& failure) {
    switch (v.type()) {
        case Value::Type::Null: out = nullptr; return true;
        case Value::Type::Boolean: out = v.boolValue(); return true;
        case Value::Type::Integer: out = v.integerValue(); return true;
        case Value::Type::Real:
            if (!std::isfinite(v.realValue())) {
                failure = "a number is not finite";
                return false;
            }
            out = v.realValue();
            return true;
        case Value::Type::String: out = v.string(); return true;
        case Value::Type::Data: out = base64Encode(v.data()); return true;
        case Value::Type::Date: {
            std::string text = v.dateValue().iso8601();
            if (text.empty()) {
                failure = "a date is out of range";
                return false;
            }
            out = std::move(text);
            return true;
        }
        case Value::Type::Array: {
            out = json::array();
            for (const Value& item : v.arrayValue()) {
                json element;
                if (!toJSON(item, element, failure)) return false;
                out.push_back(std::move(element));
            }
            return true;
        }
        case Value::Type::Dictionary: {
            out = json::object();
            for (const auto& [key, item] : v.dictionaryValue()) {
                json element;
                if (!toJSON(item, element, failure)) return false;
                out[key] = std::move(element);
            }
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Value> jsonParse(std::string_view text, JSONLargeIntegers large) {
    JSONArrayBound arrays{std::numeric_limits<std::size_t>::max()};
    return jsonParse(text, arrays, large);
}

std::optional<Value> jsonParse(std::string_view text, JSONArrayBound& arrays, JSONLargeIntegers large) {
    Builder builder(large, arrays.keep);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        log("json: cannot parse: %s", e.what());
        return std::nullopt;
    }
    if (!ok || !builder.result) {
        if (builder.tooDeep) {
            log("json: cannot parse: nesting deeper than %zu levels", kMaxJsonDepth);
        } else {
            log("json: cannot parse: malformed text at byte %zu", builder.errorPosition);
        }
        return std::nullopt;
    }
    arrays.longest = builder.longest;
    return std::move(builder.result);
}

std::optional<std::string> jsonWrite(const Value& value, JSONWriting style) {
    json document;
    std::string failure;
    if (!toJSON(value, document, failure)) {
        log("json: cannot write: %s", failure.c_str());
        return std::nullopt;
    }
    try {
        return document.dump(style == JSONWriting::Pretty ? 2 : -1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        // The one failure left is text that is not UTF-8.
        log("json: cannot write: a string is not valid UTF-8");
        return std::nullopt;
    }
}

}  // namespace platform
