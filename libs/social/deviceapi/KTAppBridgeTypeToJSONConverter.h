// The bridge carries its arguments and results as JSON text in URL query
// values, but a dialog's arguments may hold binary data and images. The
// converter turns each data value and image into a small JSON-ready "bridge
// value" with the bytes inlined as base64 (outgoing), and such values back
// into data or images (incoming).
//
//   KTAppBridgeTypeToJSONConverter converter;
//   platform::Value json = converter.jsonDictionaryFromDictionaryWithAppBridgeTypes(args);
//   auto restored = converter.dictionaryWithAppBridgeTypesFromJSONDictionary(json.dictionaryValue());
//
// A bridge value:
//
//   "ktAppBridgeType_jsonReadyValue"  base64 of the content ("" for none), or a
//                                     pasteboard's name with "isPasteboard"
//   "isBase64"                        true on values written here
//   "isPasteboard"                    read only: the content is on that pasteboard
//   "tag"                             "data", "png" for an image (JPEG bytes), or ""
//
// Incoming, a bridge value that does not decode is left out of its
// dictionary and becomes null in its array. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"

// A bridge argument or result: a plain value, an image, or an array or
// dictionary of such. A plain array or dictionary is taken apart into this
// type's own, so that one shape stands for each.
class KTAppBridgeValue {
public:
    using Array = std::vector<KTAppBridgeValue>;
    using Dictionary = std::map<std::string, KTAppBridgeValue>;

    KTAppBridgeValue() = default;
    KTAppBridgeValue(platform::Value value);
    KTAppBridgeValue(const char* text) : _v(platform::Value(text)) {}
    KTAppBridgeValue(platform::Image* image) : _v(platform::Ref<platform::Image>(image)) {}
    KTAppBridgeValue(Array array) : _v(std::move(array)) {}
    KTAppBridgeValue(Dictionary dictionary) : _v(std::move(dictionary)) {}

    // The plain value (never an array or dictionary), or null for the others.
    const platform::Value& value() const;
    platform::Image* image() const;
    const Array* array() const { return std::get_if<Array>(&_v); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&_v); }
    bool isImage() const { return image() != nullptr; }
    // The plain form, images left out; for logs and comparisons.
    platform::Value plainValue() const;

private:
    std::variant<platform::Value, platform::Ref<platform::Image>, Array, Dictionary> _v;
};

class KTAppBridgeTypeToJSONConverter {
public:
    // Outgoing: resets createdPasteboardNames (this side never makes one).
    platform::Value::Dictionary jsonDictionaryFromDictionaryWithAppBridgeTypes(
        const KTAppBridgeValue::Dictionary& dictionary);
    // Incoming: marked dictionaries become data or images; nothing else changes.
    KTAppBridgeValue::Dictionary dictionaryWithAppBridgeTypesFromJSONDictionary(
        const platform::Value::Dictionary& dictionary);

    // The recursive walk; nothing for a value that does not convert.
    std::optional<platform::Value> convertedObjectToJSON(const KTAppBridgeValue& object) const;
    std::optional<platform::Value> convertedObjectToJSON(const platform::Value& object) const;
    std::optional<KTAppBridgeValue> convertedObjectFromJSON(const platform::Value& object) const;

    static platform::Value jsonFromData(const platform::Data& data, const std::string& tag);
    // Data or an image, or nothing.
    static std::optional<KTAppBridgeValue> appBridgeTypeFromJSON(const platform::Value& bridgeValue);

    // The pasteboard type of inlined content: the client's prefix + ".Kith.KTAppBridgeType".
    static std::string pasteboardType();

    const std::vector<std::string>& createdPasteboardNames() const { return _createdPasteboardNames; }

private:
    std::vector<std::string> _createdPasteboardNames;
};
