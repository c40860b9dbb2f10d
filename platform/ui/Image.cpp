// libjpeg reports errors by longjmp: the function that calls setjmp keeps only
// trivially destructible locals and writes into buffers its caller owns, so
// leaving it by longjmp skips no destructor.
#include "platform/ui/Image.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"

namespace platform {

bool imageSizeIsPlausible(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= static_cast<std::uint64_t>(png::kMaxSide) &&
           height <= static_cast<std::uint64_t>(png::kMaxSide) && width * height <= png::kMaxPixels;
}

namespace {

bool isPNG(const std::uint8_t* bytes, std::size_t length) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return length >= 8 && std::memcmp(bytes, signature, 8) == 0;
}

bool isJPEG(const std::uint8_t* bytes, std::size_t length) {
    return length >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

struct JPEGError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void onJPEGError(j_common_ptr info) {
    auto* error = reinterpret_cast<JPEGError*>(info->err);
    info->err->format_message(info, error->text);
    std::longjmp(error->jump, 1);
}

// Corrupt-data warnings do not stop a decode; what was decoded is kept.
void onJPEGMessage(j_common_ptr, int) {}

struct JPEGHeader {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    bool gray = false;
};

enum class JPEGStep { Failed, TooLarge, Done };

// Decodes into `out`, which the caller sizes from the header once the first
// call (with out null) has read it.
JPEGStep jpegRun(jpeg_decompress_struct& info, JPEGError& error, const std::uint8_t* bytes, std::size_t length,
                 JPEGHeader& header, std::vector<std::uint8_t>* out) {
    if (setjmp(error.jump)) return JPEGStep::Failed;
    if (!out) {
        jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
        jpeg_read_header(&info, TRUE);
        // Four-component files (CMYK, YCCK) are not decoded here.
        if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
            std::snprintf(error.text, sizeof error.text, "CMYK JPEG images are not supported");
            return JPEGStep::Failed;
        }
        header.gray = info.jpeg_color_space == JCS_GRAYSCALE;
        info.out_color_space = JCS_EXT_RGBA;
        jpeg_calc_output_dimensions(&info);
        header.width = info.output_width;
        header.height = info.output_height;
        header.components = info.output_components;
        if (!imageSizeIsPlausible(header.width, header.height) || header.components != 4) return JPEGStep::TooLarge;
        return JPEGStep::Done;
    }
    jpeg_start_decompress(&info);
    const std::size_t rowBytes = static_cast<std::size_t>(header.width) * 4;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->data() + static_cast<std::size_t>(info.output_scanline) * rowBytes;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    }
    jpeg_finish_decompress(&info);
    return JPEGStep::Done;
}

}  // namespace

Image* Image::imageWithContentsOfFile(const std::string& path) {
    return makeAutoreleased<Image>([&](Image& image) { return image.initWithContentsOfFile(path); });
}

Image* Image::imageWithData(const std::uint8_t* bytes, std::size_t length, double scale) {
    return makeAutoreleased<Image>([&](Image& image) { return image.initWithData(bytes, length, scale); });
}

bool Image::initWithContentsOfFile(const std::string& path) {
    auto data = readFile(path);
    if (!data) {
        log("Image: cannot read %s", path.c_str());
        return false;
    }
    const std::string stem = std::filesystem::path(path).stem().string();
    const double scale = stem.size() > 3 && stem.ends_with("@2x") ? 2.0 : 1.0;
    if (!initWithData(data->data(), data->size(), scale)) {
        log("Image: cannot decode %s", path.c_str());
        return false;
    }
    return true;
}

bool Image::initWithData(const std::uint8_t* bytes, std::size_t length, double scale) {
    if (!bytes || !(scale > 0)) return false;
    _scale = scale;
    if (isPNG(bytes, length)) return decodePNG(bytes, length);
    if (isJPEG(bytes, length)) return decodeJPEG(bytes, length);
    log("Image: data is neither PNG nor JPEG");
    return false;
}

bool Image::decodePNG(const std::uint8_t* bytes, std::size_t length) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes, length)) {
        log("Image: PNG: %s", png.message);
        png_image_free(&png);
        return false;
    }
    if (!imageSizeIsPlausible(png.width, png.height)) {
        log("Image: PNG of %ux%u pixels is too large", static_cast<unsigned>(png.width),
            static_cast<unsigned>(png.height));
        png_image_free(&png);
        return false;
    }
    const bool color = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        log("Image: PNG: %s", png.message);
        png_image_free(&png);
        return false;
    }
    _width = static_cast<int>(png.width);
    _height = static_cast<int>(png.height);
    _pixels = std::move(pixels);
    // Grey images keep a (grey) colour space: they are pictures, not masks,
    // and draw into colour bitmaps with the grey in every channel.
    _colorSpace = color ? ImageColorSpace::RGB : ImageColorSpace::Gray;
    _alphaInfo = alpha ? ImageAlphaInfo::Last : ImageAlphaInfo::None;
    return true;
}

bool Image::decodeJPEG(const std::uint8_t* bytes, std::size_t length) {
    jpeg_decompress_struct info{};
    JPEGError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = onJPEGError;
    error.manager.emit_message = onJPEGMessage;
    jpeg_create_decompress(&info);
    JPEGHeader header;
    std::vector<std::uint8_t> pixels;
    JPEGStep step = jpegRun(info, error, bytes, length, header, nullptr);
    if (step == JPEGStep::Done) {
        pixels.resize(static_cast<std::size_t>(header.width) * header.height * 4);
        step = jpegRun(info, error, bytes, length, header, &pixels);
    }
    jpeg_destroy_decompress(&info);
    if (step == JPEGStep::TooLarge) {
        log("Image: JPEG of %ux%u pixels is too large", static_cast<unsigned>(header.width),
            static_cast<unsigned>(header.height));
        return false;
    }
    if (step == JPEGStep::Failed) {
        log("Image: JPEG: %s", error.text);
        return false;
    }
    _width = static_cast<int>(header.width);
    _height = static_cast<int>(header.height);
    _pixels = std::move(pixels);
    _colorSpace = header.gray ? ImageColorSpace::Gray : ImageColorSpace::RGB;
    _alphaInfo = ImageAlphaInfo::None;
    return true;
}

bool Image::initWithRGBA(int width, int height, std::vector<std::uint8_t> rgba, ImageAlphaInfo alphaInfo,
                         double scale) {
    if (width <= 0 || height <= 0 || !imageSizeIsPlausible(static_cast<std::uint64_t>(width),
                                                           static_cast<std::uint64_t>(height)))
        return false;
    if (!(scale > 0) || rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return false;
    if (alphaInfo != ImageAlphaInfo::Last && alphaInfo != ImageAlphaInfo::None) return false;
    rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    _width = width;
    _height = height;
    _scale = scale;
    _pixels = std::move(rgba);
    _colorSpace = ImageColorSpace::RGB;
    _alphaInfo = alphaInfo;
    return true;
}

bool Image::initWithAlphaMask(int width, int height, std::vector<std::uint8_t> alpha, double scale) {
    if (width <= 0 || height <= 0 || !imageSizeIsPlausible(static_cast<std::uint64_t>(width),
                                                           static_cast<std::uint64_t>(height)))
        return false;
    if (!(scale > 0) || alpha.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return false;
    alpha.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    _width = width;
    _height = height;
    _scale = scale;
    _pixels = std::move(alpha);
    _colorSpace = ImageColorSpace::None;
    _alphaInfo = ImageAlphaInfo::Only;
    return true;
}

bool Image::drawIntoBitmap(std::uint8_t* bitmap, int bitmapWidth, int bitmapHeight, BitmapLayout layout,
                           std::size_t rowBytes) const {
    if (!bitmap || bitmapWidth <= 0 || bitmapHeight <= 0) return false;
    const std::size_t bytesPerPixel = layout == BitmapLayout::AlphaOnly ? 1 : 4;
    const std::size_t packed = static_cast<std::size_t>(bitmapWidth) * bytesPerPixel;
    if (rowBytes == 0) rowBytes = packed;
    if (rowBytes < packed) return false;
    for (int y = 0; y < bitmapHeight; ++y) std::memset(bitmap + static_cast<std::size_t>(y) * rowBytes, 0, packed);

    const int w = std::min(_width, bitmapWidth);
    const int h = std::min(_height, bitmapHeight);
    const bool mask = _colorSpace == ImageColorSpace::None;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* out = bitmap + static_cast<std::size_t>(y) * rowBytes;
        const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(_width);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = rowStart + static_cast<std::size_t>(x);
            unsigned r = 0, g = 0, b = 0, a = 0;
            if (mask) {
                a = _pixels[i];
            } else {
                const std::uint8_t* p = &_pixels[i * 4];
                r = p[0];
                g = p[1];
                b = p[2];
                a = _alphaInfo == ImageAlphaInfo::None ? 255 : p[3];
            }
            switch (layout) {
            case BitmapLayout::AlphaOnly:
                out[x] = static_cast<std::uint8_t>(a);
                break;
            case BitmapLayout::RGBAPremultipliedLast:
            case BitmapLayout::RGBANoneSkipLast: {
                // Rounded premultiplication: (c * a + 127) / 255.
                std::uint8_t* q = out + static_cast<std::size_t>(x) * 4;
                q[0] = static_cast<std::uint8_t>((r * a + 127) / 255);
                q[1] = static_cast<std::uint8_t>((g * a + 127) / 255);
                q[2] = static_cast<std::uint8_t>((b * a + 127) / 255);
                q[3] = layout == BitmapLayout::RGBANoneSkipLast ? 0xFF : static_cast<std::uint8_t>(a);
                break;
            }
            }
        }
    }
    return true;
}

std::string Image::description() const {
    return format("<%s = %p | %dx%d @%gx>", className().c_str(), static_cast<const void*>(this), _width, _height,
                  _scale);
}

}  // namespace platform
