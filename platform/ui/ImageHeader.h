// The format and pixel size of a picture, read from its header alone: PNG's
// IHDR, JPEG's start-of-frame, GIF's logical screen and first frame, BMP's
// info header, TIFF's first image directory. No pixel is decoded and no
// memory in proportion to the picture is taken, so a caller can refuse a
// picture whose size is past what it can show before anything decodes it.
//
//   auto header = platform::readImageHeaderOfFile(path);
//   if (!header || header->width > 4096 || header->height > 4096) refuse();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class ImageFormat { PNG, JPEG, GIF, BMP, TIFF };

struct ImageHeader {
    ImageFormat format = ImageFormat::PNG;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    std::uint64_t pixelCount() const { return static_cast<std::uint64_t>(width) * height; }
};

// JPEG segments before the frame header that are walked at most; a file
// whose frame header lies past them reads as no picture.
inline constexpr int kImageHeaderMaxSegments = 1024;

// Nothing when the bytes are no picture of these formats, or their header
// is cut short or gives a zero side.
std::optional<ImageHeader> readImageHeader(const std::uint8_t* bytes, std::size_t length);
// The same for a file; reads only the parts of the file the header needs.
std::optional<ImageHeader> readImageHeaderOfFile(const std::string& path);

const char* imageFormatName(ImageFormat format);

}  // namespace platform
