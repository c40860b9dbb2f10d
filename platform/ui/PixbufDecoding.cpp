#include "platform/ui/PixbufDecoding.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/ui/GIFDecoding.h"
#include "platform/ui/ImageHeader.h"
#include "platform/ui/XBMDecoding.h"

namespace platform {

namespace {

// The gdk-pixbuf loader for the bytes' signature, or null.
const char* loaderFor(const std::uint8_t* bytes, std::size_t length) {
    auto startsWith = [&](const char* magic, std::size_t n) {
        return length >= n && std::memcmp(bytes, magic, n) == 0;
    };
    if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6)) return "gif";
    if (startsWith("BM", 2)) return "bmp";
    // Icons and cursors: reserved 0, type 1 or 2, at least one picture.
    if (length >= 6 && bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || bytes[2] == 2) && bytes[3] == 0 &&
        (bytes[4] | bytes[5]) != 0)
        return "ico";
    // X bitmaps are C source: "#define name_width N" first, maybe after
    // a comment or blank lines.
    std::size_t at = 0;
    while (at < length && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) ++at;
    if (length - at >= 7 && std::memcmp(bytes + at, "#define", 7) == 0) return "xbm";
    if (length - at >= 2 && std::memcmp(bytes + at, "/*", 2) == 0) return "xbm";
    return nullptr;
}

std::uint32_t littleEndian(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool isPNGSignature(const std::uint8_t* bytes, std::size_t length) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return length >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

// An icon's picture as its own header states it (a PNG's header chunk, or
// its bitmap's info header, whose height counts the mask too): the sides the
// directory states are not believed.
std::optional<IconPicture> iconEntry(const std::uint8_t* bytes, std::size_t length, std::size_t index) {
    const std::uint8_t* entry = bytes + 6 + index * 16;
    const std::size_t size = littleEndian(entry + 8, 4), offset = littleEndian(entry + 12, 4);
    if (offset > length || size > length - offset || size == 0) return std::nullopt;
    const std::uint8_t* picture = bytes + offset;
    IconPicture p{picture, size, 0, 0, 0, isPNGSignature(picture, size), index};
    if (p.png) {
        const auto header = readImageHeader(picture, size);
        if (!header || header->format != ImageFormat::PNG || size < 26) return std::nullopt;
        p.width = header->width;
        p.height = header->height;
        p.depth = picture[24];
        return p;
    }
    if (size < 16) return std::nullopt;
    const std::uint32_t headerSize = littleEndian(picture, 4);
    std::int64_t width, height;
    if (headerSize == 12) {
        width = littleEndian(picture + 4, 2);
        height = littleEndian(picture + 6, 2);
        p.depth = littleEndian(picture + 10, 2);
    } else {
        width = static_cast<std::int32_t>(littleEndian(picture + 4, 4));
        height = static_cast<std::int32_t>(littleEndian(picture + 8, 4));
        p.depth = littleEndian(picture + 14, 2);
    }
    height = (std::llabs(height) + 1) / 2;
    if (width <= 0 || height <= 0) return std::nullopt;
    p.width = static_cast<std::uint64_t>(width);
    p.height = static_cast<std::uint64_t>(height);
    return p;
}

// A copy of an icon holding only `p`, its directory's entry stating the
// sides its header states (0 for 256 and more): the loader, left no other
// picture to choose, decodes the one that was checked.
std::vector<std::uint8_t> iconOfOne(const std::uint8_t* bytes, const IconPicture& p) {
    std::vector<std::uint8_t> out(bytes, bytes + 6);
    out[4] = 1;
    out[5] = 0;
    const std::uint8_t* entry = bytes + 6 + p.index * 16;
    out.insert(out.end(), entry, entry + 16);
    out[6] = static_cast<std::uint8_t>(p.width >= 256 ? 0 : p.width);
    out[7] = static_cast<std::uint8_t>(p.height >= 256 ? 0 : p.height);
    for (int i = 0; i < 4; ++i) out[6 + 12 + i] = static_cast<std::uint8_t>(22u >> (8 * i));
    out.insert(out.end(), p.bytes, p.bytes + p.length);
    return out;
}

// Sides and pixel counts within the caller's limits (and so within what the
// platform's own decoders take).
bool plausibleSize(std::int64_t width, std::int64_t height, const ImageLimits& limits) {
    return width > 0 && height > 0 &&
           limits.allows(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
}

// Bytes a row of `width` pixels of `depth` bits takes in a bitmap: rows are
// padded to whole 32-bit words.
std::uint64_t bitmapRowBytes(std::uint64_t width, std::uint64_t depth) { return (width * depth + 31) / 32 * 4; }

// Whether a device-independent bitmap (a BMP's after its file header, or an
// icon's picture) says only what its bytes can hold: an info header of a
// size that exists and fits, a size the platform takes (an icon's height
// counts its mask too) and a palette within the bytes. The loaders size
// their buffers from these fields before they find the bytes missing.
// In an icon the colour pixels must follow within the picture's bytes too.
bool plausibleBitmap(const std::uint8_t* dib, std::size_t available, bool inIcon, const ImageLimits& limits) {
    if (available < 4) return false;
    const std::uint32_t headerSize = littleEndian(dib, 4);
    static const std::uint32_t kHeaderSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(kHeaderSizes), std::end(kHeaderSizes), headerSize) == std::end(kHeaderSizes) ||
        headerSize > available)
        return false;
    std::int64_t width, height;
    std::uint32_t depth, colours = 0, entryBytes = 4;
    if (headerSize == 12) {
        width = littleEndian(dib + 4, 2);
        height = littleEndian(dib + 6, 2);
        depth = littleEndian(dib + 10, 2);
        entryBytes = 3;
    } else {
        width = static_cast<std::int32_t>(littleEndian(dib + 4, 4));
        height = static_cast<std::int32_t>(littleEndian(dib + 8, 4));
        depth = littleEndian(dib + 14, 2);
        if (headerSize >= 36) colours = littleEndian(dib + 32, 4);
    }
    if (colours == 0 && depth <= 8) colours = 1u << depth;
    height = std::llabs(height);
    if (inIcon) height = (height + 1) / 2;
    if (!plausibleSize(width, height, limits) || std::uint64_t{colours} * entryBytes > available - headerSize)
        return false;
    if (!inIcon) return true;
    const std::uint64_t palette = depth <= 8 ? std::uint64_t{colours} * entryBytes : 0;
    return bitmapRowBytes(static_cast<std::uint64_t>(width), depth) * static_cast<std::uint64_t>(height) <=
           available - headerSize - palette;
}

// Whether a BMP's pixel data can hold all its pixels: the loader takes a
// file cut short as whole and leaves the rest of the picture blank, so a few
// bytes would otherwise make a picture as large as the platform takes.
// Pixels stored as they are take their rows in full; run-length coded ones
// (8 or 4 bits a pixel) at least two bytes for each run of up to 255 pixels.
// Other codings are not read.
bool wholeBitmap(const std::uint8_t* bytes, std::size_t length) {
    const std::uint8_t* dib = bytes + 14;
    const std::uint32_t headerSize = littleEndian(dib, 4);
    const std::uint32_t compression = headerSize >= 20 ? littleEndian(dib + 16, 4) : 0;
    const bool core = headerSize == 12;
    const std::uint64_t width = core ? littleEndian(dib + 4, 2) : littleEndian(dib + 4, 4);
    const std::int64_t signedHeight = core ? std::int64_t{littleEndian(dib + 6, 2)}
                                           : std::int64_t{static_cast<std::int32_t>(littleEndian(dib + 8, 4))};
    const std::uint64_t height = std::llabs(signedHeight);
    const std::uint64_t depth = littleEndian(dib + (core ? 10 : 14), 2);
    const std::size_t pixelsAt = littleEndian(bytes + 10, 4);
    if (pixelsAt > length) return false;
    const std::uint64_t data = length - pixelsAt;
    switch (compression) {
        case 0:
        case 3:
        case 6: return bitmapRowBytes(width, depth) * height <= data;
        case 1:
        case 2: return width * height <= data / 2 * 255;
        default: return false;
    }
}

// The most pixels LZW data of `bytes` bytes can stand for: codes take at
// least two bits, the n-th code after a clear at most n pixels and none more
// than the 4096 a table holds.
std::uint64_t lzwMaxPixels(std::uint64_t bytes) {
    const std::uint64_t codes = bytes * 4;
    constexpr std::uint64_t kTable = 4096;
    if (codes <= kTable) return codes * (codes + 1) / 2;
    return kTable * (kTable + 1) / 2 + (codes - kTable) * kTable;
}

// Whether a GIF's frames can hold the picture: every frame's data enough for
// its pixels, and the frames together at least as many pixels as the screen
// the loader fills in full (a screen of millions of pixels over a frame of
// one would take a few bytes). A frame cut short is refused too.
bool plausibleGIF(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits) {
    if (length < 13) return false;
    const std::uint64_t screenWidth = littleEndian(bytes + 6, 2), screenHeight = littleEndian(bytes + 8, 2);
    if (!plausibleSize(static_cast<std::int64_t>(screenWidth), static_cast<std::int64_t>(screenHeight), limits))
        return false;
    std::size_t at = 13;
    if (bytes[10] & 0x80) at += 3 * (std::size_t{1} << ((bytes[10] & 7) + 1));
    // Skips a run of sub-blocks; their bytes, or nothing when they are cut.
    auto subBlocks = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t total = 0;
        while (at < length) {
            const std::size_t size = bytes[at++];
            if (size == 0) return total;
            if (size > length - at) return std::nullopt;
            at += size;
            total += size;
        }
        return std::nullopt;
    };
    std::uint64_t covered = 0;
    const std::uint64_t screen = screenWidth * screenHeight;
    while (at < length && bytes[at] != 0x3B) {
        if (bytes[at] == 0x21) {
            at += 2;
            if (at > length || !subBlocks()) return false;
        } else if (bytes[at] == 0x2C) {
            if (length - at < 11) return false;
            const std::uint8_t* d = bytes + at;
            const std::uint64_t x = littleEndian(d + 1, 2), y = littleEndian(d + 3, 2);
            const std::uint64_t w = littleEndian(d + 5, 2), h = littleEndian(d + 7, 2);
            at += 10;
            if (d[9] & 0x80) at += 3 * (std::size_t{1} << ((d[9] & 7) + 1));
            ++at;  // the LZW code size
            if (at > length) return false;
            const auto data = subBlocks();
            if (!data || w * h > lzwMaxPixels(*data)) return false;
            const std::uint64_t seenWidth = x < screenWidth ? std::min(w, screenWidth - x) : 0;
            const std::uint64_t seenHeight = y < screenHeight ? std::min(h, screenHeight - y) : 0;
            covered += seenWidth * seenHeight;
        } else {
            return false;
        }
    }
    return covered >= screen;
}

// Whether the bytes of a picture of the type their signature named declare
// only what the caller takes and what the bytes can hold: an animation's
// screen and frames, a bitmap's headers and pixel data, every picture of an
// icon. An X bitmap's decoder checks its sides and bits itself, in its one
// reading of them.
bool plausibleHeaders(const char* type, const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits) {
    if (std::strcmp(type, "gif") == 0) return plausibleGIF(bytes, length, limits);
    if (std::strcmp(type, "bmp") == 0)
        return length >= 14 && plausibleBitmap(bytes + 14, length - 14, false, limits) && wholeBitmap(bytes, length);
    // An icon of one bitmap (iconOfOne), its colour pixels within its bytes.
    if (std::strcmp(type, "ico") == 0) return plausibleBitmap(bytes + 22, length - 22, true, limits);
    return true;
}

}  // namespace

Ref<Image> decodeImageWithPixbuf(const std::uint8_t* bytes, std::size_t length, double scale,
                                 const ImageLimits& limits) {
    const char* type = bytes ? loaderFor(bytes, length) : nullptr;
    if (!type) return {};
    std::vector<std::uint8_t> icon;
    if (std::strcmp(type, "ico") == 0) {
        // Icons may hold PNG pictures, which the icon loader skips: the
        // chosen picture, when it is a PNG, goes to the platform's PNG
        // decoder (and nothing else sees it); a bitmap goes to the icon
        // loader alone, in an icon of its own.
        const auto picture = iconPicture(bytes, length);
        if (!picture) return {};
        if (picture->png)
            return make<Image>(
                [&](Image& i) { return i.initWithData(picture->bytes, picture->length, scale, limits); });
        icon = iconOfOne(bytes, *picture);
        bytes = icon.data();
        length = icon.size();
    }
    if (!plausibleHeaders(type, bytes, length, limits)) {
        log("Image: a %s picture of %zu bytes declares more than its bytes hold or than is taken", type, length);
        return {};
    }
    // The loader reads a GIF in more than linear time in its pixels and
    // frames (a 2048 x 2048 GIF of noise took 5 s): its first frame is
    // read with giflib instead, and nothing after it.
    if (std::strcmp(type, "gif") == 0) return decodeGIFFirstFrame(bytes, length, scale, limits);
    // The loader of X bitmaps writes what it is given to a temporary file
    // first, which a decoding child may not do: they are read here.
    if (std::strcmp(type, "xbm") == 0) return decodeXBM(bytes, length, scale, limits);
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        if (error) g_error_free(error);
        return {};
    }
    bool written = gdk_pixbuf_loader_write(loader, bytes, length, &error);
    // Closing ends the load; a picture that was cut short fails here.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (error) g_error_free(error);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The picture alone is kept: the loader (an animation's frames and its
    // state) is let go before the pixels are copied.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    Ref<Image> image;
    if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        if (width > 0 && height > 0 && (channels == 3 || channels == 4) && pixels &&
            limits.allows(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
            try {
                std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
                for (int y = 0; y < height; ++y) {
                    const guchar* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
                    std::uint8_t* outRow =
                        rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
                    for (int x = 0; x < width; ++x) {
                        const guchar* p = row + x * channels;
                        outRow[x * 4 + 0] = p[0];
                        outRow[x * 4 + 1] = p[1];
                        outRow[x * 4 + 2] = p[2];
                        outRow[x * 4 + 3] = alpha ? p[3] : 0xFF;
                    }
                }
                image = make<Image>([&](Image& i) {
                    return i.initWithRGBA(width, height, std::move(rgba),
                                          alpha ? ImageAlphaInfo::Last : ImageAlphaInfo::None, scale);
                });
            } catch (const std::bad_alloc&) {
                log("Image: out of memory for a %s picture of %dx%d pixels", type, width, height);
            }
        }
    }
    if (pixbuf) g_object_unref(pixbuf);
    return image;
}

bool isPixbufPicture(const std::uint8_t* bytes, std::size_t length) { return bytes && loaderFor(bytes, length); }

std::optional<IconPicture> iconPicture(const std::uint8_t* bytes, std::size_t length) {
    const char* type = bytes ? loaderFor(bytes, length) : nullptr;
    if (!type || std::strcmp(type, "ico") != 0) return std::nullopt;
    const std::size_t count = littleEndian(bytes + 4, 2);
    if (length < 6 + count * 16) return std::nullopt;
    std::optional<IconPicture> best;
    for (std::size_t i = 0; i < count; ++i) {
        const auto p = iconEntry(bytes, length, i);
        if (!p) return std::nullopt;
        const std::uint64_t pixels = p->width * p->height, bestPixels = best ? best->width * best->height : 0;
        if (!best || pixels > bestPixels || (pixels == bestPixels && p->depth > best->depth)) best = p;
    }
    return best;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> pixbufPictureSize(const std::uint8_t* bytes,
                                                                         std::size_t length) {
    const char* type = bytes ? loaderFor(bytes, length) : nullptr;
    if (!type) return std::nullopt;
    if (std::strcmp(type, "ico") == 0) {
        const auto p = iconPicture(bytes, length);
        if (!p) return std::nullopt;
        return std::make_pair(p->width, p->height);
    }
    if (std::strcmp(type, "xbm") == 0) {
        const std::optional<XBMSides> sides = readXBMSides(bytes, length);
        if (!sides) return std::nullopt;
        return std::make_pair(sides->width, sides->height);
    }
    if (const auto header = readImageHeader(bytes, length))
        return std::make_pair(std::uint64_t{header->width}, std::uint64_t{header->height});
    return std::nullopt;
}

void loadPixbufLoaders() {
    static const bool loaded = [] {
        for (const char* type : {"bmp", "ico"}) {
            GError* error = nullptr;
            if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error)) {
                gdk_pixbuf_loader_close(loader, nullptr);
                g_object_unref(loader);
            }
            if (error) g_error_free(error);
        }
        return true;
    }();
    (void)loaded;
}

}  // namespace platform
