// Base 16 of the encode and hash macros: two upper-case digits a byte.
//
//   TAGBase16::encode({0x0a, 0xff});   // "0AFF"
//   TAGBase16::decode("0aff");         // throws on odd length or a non-digit
#pragma once

#include <string>

#include "platform/foundation/Data.h"

inline constexpr const char* kTAGIllegalArgumentException = "IllegalArgumentException";

class TAGBase16 {
public:
    static std::string encode(const platform::Data& bytes);
    // Digits of either case; throws platform::Exception named
    // kTAGIllegalArgumentException on an odd length or any other character.
    static platform::Data decode(const std::string& text);
};
