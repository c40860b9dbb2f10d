/*
 * Walks a tree of bridge values in either direction and builds a converted copy, leaving the input
 * as it was. Each direction starts from a top dictionary and hands every value to a recursive
 * step, which returns nothing for a leaf it cannot convert; the two container helpers decide what
 * becomes of that gap. Outgoing bytes end in jsonFromData and incoming ones in
 * appBridgeTypeFromJSON, so those two must agree on the keys and tags. Reading a value back can
 * also remove the pasteboard that held its content.
 */
#include "social/deviceapi/KTAppBridgeTypeToJSONConverter.h"

#include "platform/foundation/Base64.h"
#include "platform/ui/Pasteboard.h"
#include "social/core/KTSettings.h"

using platform::Value;

namespace {

// The presence of this key alone makes an incoming dictionary a bridge value; the markers below
// then say how the string under it is read.
constexpr const char* kJsonReadyValueKey = "ktAppBridgeType_jsonReadyValue";
constexpr const char* kIsBase64Key = "isBase64";
constexpr const char* kIsPasteboardKey = "isPasteboard";
constexpr const char* kTagKey = "tag";
constexpr const char* kTagData = "data";
constexpr const char* kTagPNG = "png";

// Converts the elements of an array or the values of a dictionary with `convert`.
template <class In, class Out, class Convert>
std::map<std::string, Out> convertDictionary(const std::map<std::string, In>& dictionary, Convert convert) {
    std::map<std::string, Out> out;
    for (const auto& [key, value] : dictionary) {
        // An entry that does not convert is left out with its key, so the result can be smaller
        // than the input.
        if (auto converted = convert(value)) out.emplace(key, std::move(*converted));
    }
    return out;
}

// Unlike the dictionary version, this one keeps a null where an element does not convert, so the
// output has the input's length and later elements keep their index.
template <class In, class Out, class Convert>
std::vector<Out> convertArray(const std::vector<In>& array, Convert convert) {
    std::vector<Out> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        auto converted = convert(element);
        out.push_back(converted ? std::move(*converted) : Out(Value()));
    }
    return out;
}

}  // namespace

// Each element passes through this constructor again, so nested arrays and dictionaries are taken
// apart to the full depth and the plain alternative holds only leaves. The other methods rely on
// that.
KTAppBridgeValue::KTAppBridgeValue(Value value) {
    if (value.isArray()) {
        Array array;
        for (const Value& element : value.arrayValue()) array.emplace_back(element);
        _v = std::move(array);
    } else if (value.isDictionary()) {
        Dictionary dictionary;
        for (const auto& [key, element] : value.dictionaryValue()) dictionary.emplace(key, element);
        _v = std::move(dictionary);
    } else {
        _v = std::move(value);
    }
}

// Images vanish with their key from a dictionary but leave a null in an array: {"a": image, "b":
// [image, 1]} gives {"b": [null, 1]}.
Value KTAppBridgeValue::plainValue() const {
    if (const auto* a = array()) {
        Value::Array out;
        for (const auto& element : *a) out.push_back(element.plainValue());
        return out;
    }
    if (const auto* d = dictionary()) {
        Value::Dictionary out;
        for (const auto& [key, element] : *d)
            if (!element.isImage()) out.emplace(key, element.plainValue());
        return out;
    }
    return value();
}

const Value& KTAppBridgeValue::value() const {
    const auto* plain = std::get_if<Value>(&_v);
    return plain ? *plain : Value::null();
}

// The pointer is borrowed from the reference held here; a caller that outlives this value must
// keep its own.
platform::Image* KTAppBridgeValue::image() const {
    const auto* image = std::get_if<platform::Ref<platform::Image>>(&_v);
    return image ? image->get() : nullptr;
}

std::string KTAppBridgeTypeToJSONConverter::pasteboardType() {
    return std::string(kKTSDKPrefix) + ".Kith.KTAppBridgeType";
}

Value::Dictionary KTAppBridgeTypeToJSONConverter::jsonDictionaryFromDictionaryWithAppBridgeTypes(
    const KTAppBridgeValue::Dictionary& dictionary) {
    _createdPasteboardNames.clear();
    return convertDictionary<KTAppBridgeValue, Value>(
        dictionary, [this](const KTAppBridgeValue& v) { return convertedObjectToJSON(v); });
}

KTAppBridgeValue::Dictionary KTAppBridgeTypeToJSONConverter::dictionaryWithAppBridgeTypesFromJSONDictionary(
    const Value::Dictionary& dictionary) {
    return convertDictionary<Value, KTAppBridgeValue>(dictionary,
                                                      [this](const Value& v) { return convertedObjectFromJSON(v); });
}

// The image test comes first because value() answers null for an image, which would otherwise go
// out as a plain null. An image that cannot be compressed gives nothing, so its container drops it
// or puts null.
std::optional<Value> KTAppBridgeTypeToJSONConverter::convertedObjectToJSON(const KTAppBridgeValue& object) const {
    if (auto* image = object.image()) {
        auto jpeg = image->jpegData(KTSettings::defaultJPEGCompressionQuality());
        if (!jpeg) return std::nullopt;
        return jsonFromData(*jpeg, kTagPNG);
    }
    if (const auto* array = object.array())
        return Value(convertArray<KTAppBridgeValue, Value>(
            *array, [this](const KTAppBridgeValue& v) { return convertedObjectToJSON(v); }));
    if (const auto* dictionary = object.dictionary())
        return Value(convertDictionary<KTAppBridgeValue, Value>(
            *dictionary, [this](const KTAppBridgeValue& v) { return convertedObjectToJSON(v); }));
    return convertedObjectToJSON(object.value());
}

// Values reaching this overload from the one above are leaves, since KTAppBridgeValue splits
// containers; the array and dictionary cases serve callers that pass a plain Value directly.
std::optional<Value> KTAppBridgeTypeToJSONConverter::convertedObjectToJSON(const Value& object) const {
    switch (object.type()) {
        case Value::Type::Data: return jsonFromData(object.data(), kTagData);
        case Value::Type::Array:
            return Value(convertArray<Value, Value>(object.arrayValue(),
                                                    [this](const Value& v) { return convertedObjectToJSON(v); }));
        case Value::Type::Dictionary:
            return Value(convertDictionary<Value, Value>(object.dictionaryValue(),
                                                         [this](const Value& v) { return convertedObjectToJSON(v); }));
        default: return object;
    }
}

std::optional<KTAppBridgeValue> KTAppBridgeTypeToJSONConverter::convertedObjectFromJSON(const Value& object) const {
    // Must precede the general dictionary case, which would walk a bridge value as ordinary keys
    // and return its base64 text undecoded.
    if (object.isDictionary() && object.contains(kJsonReadyValueKey)) return appBridgeTypeFromJSON(object);
    // Made in place in the result: GCC 12 takes the destruction of a moved-from
    // temporary of this variant for a read of uninitialised storage.
    std::optional<KTAppBridgeValue> result;
    if (object.isDictionary())
        result.emplace(convertDictionary<Value, KTAppBridgeValue>(
            object.dictionaryValue(), [this](const Value& v) { return convertedObjectFromJSON(v); }));
    else if (object.isArray())
        result.emplace(convertArray<Value, KTAppBridgeValue>(
            object.arrayValue(), [this](const Value& v) { return convertedObjectFromJSON(v); }));
    else
        result.emplace(object);
    return result;
}

// The two bytes "Hi" with the tag "data" become isBase64 true, tag "data" and the string "SGk=".
// Empty data is written as "", which appBridgeTypeFromJSON reads as no content.
Value KTAppBridgeTypeToJSONConverter::jsonFromData(const platform::Data& data, const std::string& tag) {
    return Value::Dictionary{{kIsBase64Key, true},
                             {kTagKey, tag},
                             {kJsonReadyValueKey, data.empty() ? std::string() : platform::base64Encode(data)}};
}

std::optional<KTAppBridgeValue> KTAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(const Value& bridgeValue) {
    const Value& jsonReady = bridgeValue[kJsonReadyValueKey];
    std::optional<platform::Data> content;
    // Base64 is tried first and chosen by the key's presence, so a value with both markers never
    // touches a pasteboard. With neither marker, content stays unset and the value does not
    // convert.
    if (bridgeValue.contains(kIsBase64Key)) {
        if (jsonReady.isString()) content = platform::base64Decode(jsonReady.string());
    } else if (bridgeValue.contains(kIsPasteboardKey) && jsonReady.isString()) {
        // A pasteboard here holds one item, so the type names nothing further.
        if (auto* board = platform::Pasteboard::pasteboardWithName(jsonReady.string(), false)) {
            if (auto text = board->string()) content = platform::dataFromString(*text);
            // Done whether or not the board held text, so its content can be taken only once; the
            // string was copied into content beforehand.
            platform::Pasteboard::removePasteboardWithName(jsonReady.string());
        }
    }
    if (!content || content->empty()) return std::nullopt;
    // Only the exact tag "png" leads to an image; a missing, empty or unknown tag yields the bytes
    // as data. Bytes tagged as an image that do not load give nothing rather than falling back to
    // data.
    if (bridgeValue[kTagKey].isString() && bridgeValue[kTagKey].string() == kTagPNG) {
        auto* image = platform::Image::imageWithData(content->data(), content->size());
        if (!image) return std::nullopt;
        return KTAppBridgeValue(image);
    }
    return KTAppBridgeValue(Value(std::move(*content)));
}
