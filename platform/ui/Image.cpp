// libjpeg reports errors by longjmp: the function that calls setjmp keeps only
// trivially destructible locals and writes into buffers its caller owns, so
// leaving it by longjmp skips no destructor. libtiff reads from memory through
// client procedures and reports through handlers that keep its messages out
// of the process's error stream.
#include "platform/ui/Image.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "platform/jpeg/JPEGEncoder.h"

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

// "II*\0" or "MM\0*" (and the BigTIFF forms, 43 in place of 42).
bool isTIFF(const std::uint8_t* bytes, std::size_t length) {
    if (length < 4) return false;
    if (bytes[0] == 'I' && bytes[1] == 'I') return (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
    if (bytes[0] == 'M' && bytes[1] == 'M') return bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return false;
}

// The bytes libtiff reads, as a file of its own.
struct TIFFMemory {
    const std::uint8_t* bytes;
    toff_t length;
    toff_t offset;
};

tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<TIFFMemory*>(handle);
    if (size <= 0 || m->offset >= m->length) return 0;
    const toff_t n = std::min<toff_t>(static_cast<toff_t>(size), m->length - m->offset);
    std::memcpy(buffer, m->bytes + m->offset, static_cast<std::size_t>(n));
    m->offset += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<TIFFMemory*>(handle);
    toff_t base = 0;
    if (whence == SEEK_CUR) base = m->offset;
    if (whence == SEEK_END) base = m->length;
    // Offsets past the end are allowed, as for a file; reads there give nothing.
    m->offset = base + offset;
    return m->offset;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TIFFMemory*>(handle)->length; }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// Keeps libtiff's first error for the log line; warnings are dropped.
int onTIFFError(TIFF*, void* userData, const char*, const char* format, va_list args) {
    auto* text = static_cast<std::string*>(userData);
    if (text->empty()) {
        char buffer[256];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        *text = buffer;
    }
    return 1;
}

int onTIFFWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Pixels larger than this are not decoded: a hostile header must not make
// the reader allocate without bound.
constexpr tmsize_t kMaxTIFFAllocation = tmsize_t{1} << 28;

struct JPEGHeader {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    bool gray = false;
};

enum class JPEGStep { Failed, TooLarge, Done };

// Decodes into `out`, which the caller sizes from the header once the first
// call (with out null) has read it.
JPEGStep jpegRun(jpeg_decompress_struct& info, JPEGErrorTrap& error, const std::uint8_t* bytes, std::size_t length,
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
    if (isTIFF(bytes, length)) return decodeTIFF(bytes, length);
    log("Image: data is neither PNG, JPEG nor TIFF");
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
    // Corrupt-data warnings do not stop a decode; what was decoded is kept.
    JPEGErrorTrap error{};
    error.install(reinterpret_cast<jpeg_common_struct*>(&info));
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

bool Image::decodeTIFF(const std::uint8_t* bytes, std::size_t length) {
    TIFFMemory memory{bytes, static_cast<toff_t>(length), 0};
    std::string error;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTIFFError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTIFFWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTIFFAllocation);
    TIFF* tiff = TIFFClientOpenExt("memory", "rm", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                   tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        log("Image: TIFF: %s", error.empty() ? "cannot read the header" : error.c_str());
        return false;
    }
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (!imageSizeIsPlausible(width, height)) {
        log("Image: TIFF of %ux%u pixels is too large", static_cast<unsigned>(width), static_cast<unsigned>(height));
        TIFFClose(tiff);
        return false;
    }
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    bool alpha = false;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraTypes) {
        for (std::uint16_t i = 0; i < extraCount; ++i)
            alpha = alpha || extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA;
    }
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
    const int ok = TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(tiff);
    if (!ok) {
        log("Image: TIFF: %s", error.empty() ? "cannot decode the pixels" : error.c_str());
        return false;
    }
    // libtiff hands out colours multiplied by alpha; images keep them straight.
    std::vector<std::uint8_t> pixels(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];
        const unsigned a = TIFFGetA(p);
        unsigned rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
        for (unsigned& v : rgb) {
            if (alpha && a > 0 && a < 255) v = std::min(255u, (v * 255 + a / 2) / a);
        }
        pixels[i * 4] = static_cast<std::uint8_t>(rgb[0]);
        pixels[i * 4 + 1] = static_cast<std::uint8_t>(rgb[1]);
        pixels[i * 4 + 2] = static_cast<std::uint8_t>(rgb[2]);
        pixels[i * 4 + 3] = static_cast<std::uint8_t>(alpha ? a : 255);
    }
    _width = static_cast<int>(width);
    _height = static_cast<int>(height);
    _pixels = std::move(pixels);
    _colorSpace = ImageColorSpace::RGB;
    _alphaInfo = alpha ? ImageAlphaInfo::Last : ImageAlphaInfo::None;
    return true;
}

bool Image::initWithRGBA(int width, int height, std::vector<std::uint8_t> rgba, ImageAlphaInfo alphaInfo,
                         double scale) {
    if (width <= 0 || height <= 0 ||
        !imageSizeIsPlausible(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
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
    if (width <= 0 || height <= 0 ||
        !imageSizeIsPlausible(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return false;
    if (!(scale > 0) || alpha.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return false;
    alpha.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    _width = width;
    _height = height;
    _scale = scale;
    _pixels = std::move(alpha);
    _colorSpace = ImageColorSpace::None;
    _alphaInfo = ImageAlphaInfo::Only;
    return true;
}

namespace {

// Four bytes (each below 256) as the word that holds them in this order in
// memory.
std::uint32_t bytesInMemoryOrder(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
    if constexpr (std::endian::native == std::endian::little) return b0 | b1 << 8 | b2 << 16 | b3 << 24;
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

}  // namespace

bool Image::drawIntoBitmap(std::uint8_t* bitmap, int bitmapWidth, int bitmapHeight, BitmapLayout layout,
                           std::size_t rowBytes) const {
    if (!bitmap || bitmapWidth <= 0 || bitmapHeight <= 0) return false;
    const std::size_t bytesPerPixel = layout == BitmapLayout::AlphaOnly ? 1 : 4;
    const std::size_t packed = static_cast<std::size_t>(bitmapWidth) * bytesPerPixel;
    if (rowBytes == 0) rowBytes = packed;
    if (rowBytes < packed) return false;
    const int w = std::min(_width, bitmapWidth);
    const int h = std::min(_height, bitmapHeight);
    // Only what the image leaves uncovered is cleared: the loop below writes
    // every pixel of the image's w x h corner.
    const std::size_t covered = static_cast<std::size_t>(std::max(w, 0)) * bytesPerPixel;
    for (int y = 0; y < bitmapHeight; ++y) {
        std::uint8_t* row = bitmap + static_cast<std::size_t>(y) * rowBytes;
        const std::size_t from = y < h ? covered : 0;
        if (from < packed) std::memset(row + from, 0, packed - from);
    }
    const bool mask = _colorSpace == ImageColorSpace::None;
    const bool opaque = _alphaInfo == ImageAlphaInfo::None;
    // A pixel is read and written as one 4-byte word (memcpy of a local):
    // a quarter of the memory accesses, which a sanitizer build checks one
    // by one.
    for (int y = 0; y < h; ++y) {
        std::uint8_t* out = bitmap + static_cast<std::size_t>(y) * rowBytes;
        const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(_width);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = rowStart + static_cast<std::size_t>(x);
            unsigned r = 0, g = 0, b = 0, a = 0;
            if (mask) {
                a = _pixels[i];
            } else {
                std::uint8_t p[4];
                std::memcpy(p, &_pixels[i * 4], 4);
                r = p[0];
                g = p[1];
                b = p[2];
                a = opaque ? 255 : p[3];
            }
            switch (layout) {
                case BitmapLayout::AlphaOnly: out[x] = static_cast<std::uint8_t>(a); break;
                case BitmapLayout::RGBAPremultipliedLast:
                case BitmapLayout::RGBANoneSkipLast: {
                    // Rounded premultiplication: (c * a + 127) / 255.
                    const std::uint32_t q =
                        bytesInMemoryOrder((r * a + 127) / 255, (g * a + 127) / 255, (b * a + 127) / 255,
                                           layout == BitmapLayout::RGBANoneSkipLast ? 0xFF : a);
                    std::memcpy(out + static_cast<std::size_t>(x) * 4, &q, 4);
                    break;
                }
            }
        }
    }
    return true;
}

std::vector<std::uint8_t> Image::rgbaPixels() const {
    if (_alphaInfo != ImageAlphaInfo::Only) return _pixels;
    std::vector<std::uint8_t> rgba(_pixels.size() * 4, 0);
    for (std::size_t i = 0; i < _pixels.size(); ++i) rgba[i * 4 + 3] = _pixels[i];
    return rgba;
}

Picture Image::picture() const {
    Picture p;
    if (_width <= 0 || _height <= 0) return p;
    p.width = _width;
    p.height = _height;
    p.pixels = rgbaPixels();
    return p;
}

std::optional<Data> Image::pngData() const {
    if (_width <= 0 || _height <= 0) return std::nullopt;
    const std::vector<std::uint8_t> rgba = rgbaPixels();
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(_width);
    png.height = static_cast<png_uint_32>(_height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(png, size, 0, rgba.data(), 0, nullptr)) {
        log("Image: PNG: %s", png.message);
        return std::nullopt;
    }
    Data data(size);
    if (!png_image_write_to_memory(&png, data.data(), &size, 0, rgba.data(), 0, nullptr)) {
        log("Image: PNG: %s", png.message);
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

std::optional<Data> Image::jpegData(double quality) const {
    if (_width <= 0 || _height <= 0) return std::nullopt;
    const std::vector<std::uint8_t> rgba = rgbaPixels();
    const std::size_t rowBytes = static_cast<std::size_t>(_width) * 3;
    std::vector<std::uint8_t> rgb(rowBytes * static_cast<std::size_t>(_height));
    for (std::size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
        const unsigned a = rgba[i * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c)
            rgb[i * 3 + c] = static_cast<std::uint8_t>((rgba[i * 4 + c] * a + 127) / 255);
    }
    const int q = static_cast<int>(std::clamp(quality, 0.0, 1.0) * 100.0 + 0.5);
    Result<std::vector<std::uint8_t>> bytes = encodeJPEG(
        {.width = _width, .height = _height, .layout = JPEGLayout::RGB, .pixels = rgb.data(), .stride = rowBytes}, q);
    if (!bytes) {
        log("Image: %s", bytes.error().localizedDescription().c_str());
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::string Image::description() const {
    return format("<%s = %p | %dx%d @%gx>", className().c_str(), static_cast<const void*>(this), _width, _height,
                  _scale);
}

}  // namespace platform
