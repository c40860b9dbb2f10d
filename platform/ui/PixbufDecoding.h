// Decoding the image types the platform's own decoders do not read (GIF,
// BMP, ICO and cursors, X bitmaps) into a straight-alpha platform image:
// BMP, ICO and X bitmaps with gdk-pixbuf, a GIF's first frame with giflib
// (GIFDecoding.h). Of an icon, the largest picture by its own header: a PNG
// through the platform's PNG decoder (the icon loader does not read it), a
// bitmap through the icon loader in an icon of its own, so that the picture
// checked is the one decoded.
//
//   if (auto image = platform::decodeImageWithPixbuf(body.data(), body.size(), scale)) ...
//
// Only these decoders are ever asked, picked by the bytes' signature, never
// by what the server says, so that no other loader sees outside data.
// Pictures from outside reach it only through OutsidePicture, in a bounded
// child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/ui/Image.h"

// Null for bytes that are none of the four types or do not decode, and for
// pictures past `limits` or whose bytes cannot hold what they declare: each
// is refused before the loader sizes anything.
namespace platform {

Ref<Image> decodeImageWithPixbuf(const std::uint8_t* bytes, std::size_t length, double scale,
                                 const ImageLimits& limits = {});
// Whether the bytes are of one of the four types, by their signature.
bool isPixbufPicture(const std::uint8_t* bytes, std::size_t length);

// The picture of an icon or cursor that is decoded: of its directory's
// pictures, the largest by its own header (most pixels, then most bits a
// pixel). Nothing when the bytes are no icon, or when a picture's place or
// header does not fit its bytes.
struct IconPicture {
    const std::uint8_t* bytes;
    std::size_t length;
    std::uint64_t width, height;  // by the picture's own header
    std::uint32_t depth;          // bits a pixel (a PNG: a sample's)
    bool png;
    std::size_t index;  // in the directory
};
std::optional<IconPicture> iconPicture(const std::uint8_t* bytes, std::size_t length);

// The sides of the picture the bytes of the four types decode to, from
// what is decoded: an icon's chosen picture's own header (not what its
// directory says), a GIF's screen and first frame, a BMP's info header, an
// X bitmap's definitions. Nothing when they cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> pixbufPictureSize(const std::uint8_t* bytes, std::size_t length);
// Loads the three loaders, so that a child forked later finds them loaded.
void loadPixbufLoaders();

}  // namespace platform
