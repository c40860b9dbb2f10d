// An X bitmap (C source: "#define name_width 16", "#define name_height 16",
// then "static unsigned char name_bits[] = { 0x00, 0xff, ... };"), read in
// one pass in time linear in its text, in memory: set bits black, the rest
// white, as the platform shows every X bitmap. Bits of unsigned short
// arrays (the older form) are read 16 to a value. A bitmap whose bits end
// before its pixels do is refused.
//
//   if (Ref<Image> image = platform::decodeXBM(bytes, length, 1.0, limits)) ...
//
// Pictures from outside reach it only through OutsidePicture, in a bounded
// child that may open no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/ui/Image.h"

namespace platform {

// Null (logged) for text that is no X bitmap, sides past `limits`, or bits
// that are short of the sides or not numbers of their type. Sides whose bits
// the text cannot hold (each value a digit and a separator at least) are
// refused before the pixels are allocated.
Ref<Image> decodeXBM(const std::uint8_t* bytes, std::size_t length, double scale, const ImageLimits& limits = {});

// The sides the decoder takes, read as it reads them: from the definitions
// before the bits ("#define name_width 16"; the last of each, a comment
// counting for nothing), read in time linear in them, with no allocation.
// Nothing when a side is missing, zero or past 2^32.
struct XBMSides {
    std::uint64_t width = 0, height = 0;
};
std::optional<XBMSides> readXBMSides(const std::uint8_t* bytes, std::size_t length);

}  // namespace platform
