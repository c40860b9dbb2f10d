// Property lists in XML and binary form, read into and written from Value.
// Malformed input gives nothing and a log line; it never throws or crashes.
// A keyed archive's object reference (a UID) reads as the dictionary
// {"CF$UID": n}, and such a dictionary is written as a reference.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"

namespace platform {

enum class PropertyListFormat { XML, Binary };

// Either form, detected from the bytes. `format`, when given, receives the
// form that was read.
std::optional<Value> propertyListFromData(const Data& data, PropertyListFormat* format = nullptr);
std::optional<Value> propertyListFromFile(const std::string& path, PropertyListFormat* format = nullptr);

// Nothing (and a log line) when the value holds what the form cannot: a
// null, a string or key that is not UTF-8, a date that is not finite; for
// XML also a date outside the years 1000 to 9999, and a string or key with a
// character XML 1.0 cannot carry (U+0000 to U+001F other than tab, line feed
// and carriage return, U+FFFE, U+FFFF), which the binary form keeps.
std::optional<Data> propertyListData(const Value& value, PropertyListFormat format);
// Writes atomically; false (and a log line) on failure.
[[nodiscard]] bool writePropertyList(const Value& value, const std::string& path, PropertyListFormat format);

}  // namespace platform
