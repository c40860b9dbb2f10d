// Decoding the image types the platform's own decoders do not read (GIF,
// BMP, ICO and cursors, X bitmaps) with gdk-pixbuf, into a straight-alpha
// platform image: the first frame of an animation, the largest picture of
// an icon (a PNG picture of an icon through the platform's PNG decoder,
// which the icon loader does not read).
//
//   if (auto image = platform::decodeImageWithPixbuf(body.data(), body.size(), scale)) ...
//
// Only these four loaders are ever asked, picked by the bytes' signature,
// never by what the server says, so that no other loader sees outside data.
// Pictures from outside reach it only through OutsidePicture, in a bounded
// child.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/Image.h"

// Null for bytes that are none of the four types or do not decode, and for
// pictures past `limits` or whose bytes cannot hold what they declare: each
// is refused before the loader sizes anything.
namespace platform {

Ref<Image> decodeImageWithPixbuf(const std::uint8_t* bytes, std::size_t length, double scale,
                                 const ImageLimits& limits = {});
// Whether the bytes are of one of the four types, by their signature.
bool isPixbufPicture(const std::uint8_t* bytes, std::size_t length);
// Loads the four loaders, so that a child forked later finds them loaded.
void loadPixbufLoaders();

}  // namespace platform
