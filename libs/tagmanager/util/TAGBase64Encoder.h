// Base 64 of RFC 4648, standard and URL-safe, for the encode and hash macros.
// Decoding accepts padding whatever noPadding says.
//
//   TAGBase64Encoder::encode(bytes, /*noPadding=*/true);
//   TAGBase64Encoder::decodeWebSafe("YQ", false);   // nothing for bad input
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"

class TAGBase64Encoder {
public:
    static std::string encode(const platform::Data& bytes, bool noPadding);
    static std::string encodeWebSafe(const platform::Data& bytes, bool noPadding);
    static std::optional<platform::Data> decode(const std::string& text, bool noPadding);
    static std::optional<platform::Data> decodeWebSafe(const std::string& text, bool noPadding);
};
