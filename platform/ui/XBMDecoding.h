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

#include "platform/ui/Image.h"

namespace platform {

// Null (logged) for text that is no X bitmap, sides past `limits`, or bits
// that are short of the sides or not numbers of their type.
Ref<Image> decodeXBM(const std::uint8_t* bytes, std::size_t length, double scale, const ImageLimits& limits = {});

}  // namespace platform
