// JSON text read into and written from Value. Booleans stay booleans and
// numbers stay numbers (integers apart from reals); a top-level fragment
// ("3", "\"x\"", "null") is accepted. Malformed input gives nothing and a
// log line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"

namespace platform {

enum class JSONWriting { Compact, Pretty };

// How an integer beyond the 64-bit signed range is read: as a real (its
// magnitude kept, its last digits lost), or as a string of its exact digits,
// for callers that compare such numbers (ids) and must not merge two of them.
enum class JSONLargeIntegers { AsReal, AsText };

std::optional<Value> jsonParse(std::string_view text, JSONLargeIntegers large = JSONLargeIntegers::AsReal);
inline std::optional<Value> jsonParse(const Data& data) {
    return jsonParse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// A parse that keeps at most `keep` elements of each array: the rest are
// read for their syntax and let go as soon as each is read, so that a long
// list costs the memory of what is kept. `longest` tells how many elements
// the longest array held.
struct JSONArrayBound {
    std::size_t keep;
    std::size_t longest = 0;
};
std::optional<Value> jsonParse(std::string_view text, JSONArrayBound& arrays,
                               JSONLargeIntegers large = JSONLargeIntegers::AsReal);
inline std::optional<Value> jsonParse(const Data& data, JSONArrayBound& arrays) {
    return jsonParse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), arrays);
}
// Data and date values are written as base64 and ISO-8601 strings; a real
// that is not finite makes the whole write fail (nothing returned).
std::optional<std::string> jsonWrite(const Value& value, JSONWriting style = JSONWriting::Compact);

}  // namespace platform
