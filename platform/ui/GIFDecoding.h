// The first frame of a GIF, decoded with giflib in time linear in its
// pixels and bytes, whatever they hold (noise, short codes): the frame over
// a transparent canvas of the screen and the frame together, its transparent
// colour transparent. Nothing past the first frame is read.
//
//   if (Ref<Image> image = platform::decodeGIFFirstFrame(bytes, length, 1.0, limits)) ...
//
// Pictures from outside reach it only through OutsidePicture, in a bounded
// child (PixbufDecoding checks first that the frames' data can hold their
// pixels).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/Image.h"

namespace platform {

// Null (logged) for bytes that are no GIF, a canvas past `limits`, a frame
// without a colour table or whose data ends before its pixels do.
Ref<Image> decodeGIFFirstFrame(const std::uint8_t* bytes, std::size_t length, double scale,
                               const ImageLimits& limits = {});

}  // namespace platform
