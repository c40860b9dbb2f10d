// Base64 with the standard alphabet and "=" padding, the one codec of the
// code base (JSON data values, digests, property-list data, map layers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace platform {

std::string base64Encode(const std::uint8_t* bytes, std::size_t size);
inline std::string base64Encode(const Data& data) { return base64Encode(data.data(), data.size()); }
inline std::string base64Encode(std::string_view text) {
    return base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Whitespace (line breaks of wrapped text) is skipped and the padding may be
// left out; any other character outside the alphabet, padding before the
// end, or a lone last character makes it nothing.
std::optional<Data> base64Decode(std::string_view text);

}  // namespace platform
