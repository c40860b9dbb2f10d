// Decoded images: PNG, JPEG and TIFF from a file or from memory, or pixels a
// caller already has, with what the texture code needs to know about them (size,
// scale, colour space, alpha) and a way to draw them into a bitmap.
//
//   platform::Image* image = platform::Image::imageWithContentsOfFile(path);
//   if (!image) ...                                   // unreadable (logged)
//   std::vector<std::uint8_t> bitmap(w * h * 4);
//   image->drawIntoBitmap(bitmap.data(), w, h, platform::BitmapLayout::RGBAPremultipliedLast);
//
// Pixels are kept as decoded: 8-bit RGBA with straight alpha for colour and
// grey images (grey is widened to RGB), one alpha byte per pixel for masks.
// Sides above png::kMaxSide or more than png::kMaxPixels pixels are refused
// before any pixel memory is taken; a caller may ask for less (ImageLimits).
// A decode costs what the bytes prove: a picture whose bytes cannot hold its
// pixels is refused before its pixels are sized, a progressive JPEG is
// decoded in a bounded number of passes, and running out of memory fails
// the decode (logged), never the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/gles/PNG.h"
#include "platform/gles/Picture.h"

namespace platform {

// How an image's alpha is stored, as the texture code distinguishes it.
enum class ImageAlphaInfo {
    None,                // opaque
    PremultipliedLast,   // RGBA, colours multiplied by alpha
    PremultipliedFirst,  // ARGB, colours multiplied by alpha
    Last,                // RGBA, straight alpha
    First,               // ARGB, straight alpha
    NoneSkipLast,        // RGBX: the fourth byte is padding
    NoneSkipFirst,       // XRGB
    Only,                // alpha alone: a mask
};

// The colour space an image's colours are in; a mask has none.
enum class ImageColorSpace { None, Gray, RGB };

// The bitmaps an image can be drawn into (rows top to bottom).
enum class BitmapLayout {
    RGBAPremultipliedLast,  // 4 bytes a pixel, colours multiplied by alpha
    RGBANoneSkipLast,       // 4 bytes a pixel, composited over black, fourth byte 0xFF
    AlphaOnly,              // 1 byte a pixel: the alpha
};

// What a decode may produce: larger pictures are refused before any pixel
// memory is taken. The defaults are the most images ever take; a caller's
// larger values are cut down to them.
struct ImageLimits {
    int maxSide = png::kMaxSide;
    std::uint64_t maxPixels = png::kMaxPixels;
    // A box the picture is shown in (0: none): a JPEG is decoded at the
    // smallest of its decoder's scales (an eighth to whole) whose pixels
    // still cover it, and the limits hold for that size.
    int fitWidth = 0;
    int fitHeight = 0;

    // Whether a picture of these sides is within the limits (and the caps).
    bool allows(std::uint64_t width, std::uint64_t height) const;
};

class Image : public Object {
public:
    // Autoreleased, or null (logged) when the file is not a readable PNG,
    // JPEG or TIFF. A name ending in "@2x" before its extension gives scale 2.
    // Pictures past `limits` are refused (logged) before they are decoded.
    static Image* imageWithContentsOfFile(const std::string& path, const ImageLimits& limits = {});
    // Autoreleased, or null (logged) for bytes that are no readable PNG, JPEG
    // or TIFF, or a picture past `limits`.
    static Image* imageWithData(const std::uint8_t* bytes, std::size_t length, double scale = 1.0,
                                const ImageLimits& limits = {});

    Image() = default;
    bool initWithContentsOfFile(const std::string& path, const ImageLimits& limits = {});
    bool initWithData(const std::uint8_t* bytes, std::size_t length, double scale = 1.0,
                      const ImageLimits& limits = {});
    // Straight RGBA pixels (width x height x 4 bytes) of a colour image; the
    // alpha info says what the caller's pixels mean: Last for straight alpha,
    // None when every pixel is opaque. False for bad sizes or a short buffer.
    bool initWithRGBA(int width, int height, std::vector<std::uint8_t> rgba, ImageAlphaInfo alphaInfo,
                      double scale = 1.0);
    // A mask: one alpha byte a pixel, no colour space.
    bool initWithAlphaMask(int width, int height, std::vector<std::uint8_t> alpha, double scale = 1.0);

    // Size in pixels.
    int width() const { return _width; }
    int height() const { return _height; }
    // Pixels per point.
    double scale() const { return _scale; }
    // Size in points.
    Size size() const { return {_width / _scale, _height / _scale}; }

    ImageColorSpace colorSpace() const { return _colorSpace; }
    bool hasColorSpace() const { return _colorSpace != ImageColorSpace::None; }
    ImageAlphaInfo alphaInfo() const { return _alphaInfo; }

    // The stored pixels: width x height x 4 straight RGBA bytes, or width x
    // height alpha bytes for a mask.
    const std::vector<std::uint8_t>& pixels() const { return _pixels; }

    // Clears the bitmap and draws the image at its pixel size with its top
    // left corner at the bitmap's top left; what lies outside is cut off and
    // what the image does not cover stays cleared. `rowBytes` 0 means packed
    // rows. False for a null bitmap or sizes that do not fit.
    bool drawIntoBitmap(std::uint8_t* bitmap, int bitmapWidth, int bitmapHeight, BitmapLayout layout,
                        std::size_t rowBytes = 0) const;

    // The pixels as a straight-alpha picture (a mask is black with its
    // alpha), for the photo album and the compositor.
    Picture picture() const;

    // The image as a PNG file (8-bit RGBA), or nothing (logged).
    std::optional<Data> pngData() const;
    // The image as a JPEG file of `quality` (0 to 1), or nothing (logged).
    // JPEG keeps no alpha: translucent pixels are flattened onto black.
    std::optional<Data> jpegData(double quality) const;

    std::string description() const override;

protected:
    ~Image() override = default;

private:
    bool decode(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits);
    bool decodePNG(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits);
    bool decodeJPEG(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits);
    bool decodeTIFF(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits);
    // Straight RGBA pixels of any image (a mask is black with its alpha).
    std::vector<std::uint8_t> rgbaPixels() const;

    int _width = 0;
    int _height = 0;
    double _scale = 1.0;
    ImageColorSpace _colorSpace = ImageColorSpace::None;
    ImageAlphaInfo _alphaInfo = ImageAlphaInfo::None;
    std::vector<std::uint8_t> _pixels;
};

// Whether a side and a pixel count are within what images accept.
bool imageSizeIsPlausible(std::uint64_t width, std::uint64_t height);

}  // namespace platform
