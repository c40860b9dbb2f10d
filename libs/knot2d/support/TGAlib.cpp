#include "knot2d/support/TGAlib.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/foundation/FileDescriptor.h"

namespace {

std::size_t bytesPerPixel(const sImageTGA* info) { return info->pixelDepth / 8; }

std::size_t pixelCount(const sImageTGA* info) { return std::size_t(info->width) * std::size_t(info->height); }

void swapRedBlue(unsigned char* pixel, std::size_t size) {
    if (size >= 3) std::swap(pixel[0], pixel[2]);
}

bool supportedDepth(std::uint8_t depth) { return depth == 8 || depth == 16 || depth == 24 || depth == 32; }

// Bytes left in the stream after the current position, or -1 when the stream
// cannot tell (not a regular file).
long remainingBytes(std::FILE* file) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(file);
    if (std::fseek(file, here, SEEK_SET) != 0) return -1;
    return end - here;
}

}  // namespace

bool tgaLoadHeader(std::FILE* file, sImageTGA* info) {
    unsigned char h[18];
    if (std::fread(h, 1, sizeof(h), file) != sizeof(h)) return false;
    info->type = h[2];
    // Width and height are unsigned in the file; the record's signed fields
    // cannot hold values past 32767, so those read as negative and the
    // loader rejects them.
    info->width = std::int16_t(h[12] | (h[13] << 8));
    info->height = std::int16_t(h[14] | (h[15] << 8));
    info->pixelDepth = h[16];
    info->flipped = (h[17] & 0x20) ? 1 : 0;

    // The pixels follow the identification field and the colour map; both
    // are of no use to a true-colour reader, so step over them.
    const unsigned idLength = h[0];
    const unsigned colorMapType = h[1];
    const unsigned colorMapLength = unsigned(h[5] | (h[6] << 8));
    const unsigned colorMapEntryBits = h[7];
    long skip = long(idLength);
    if (colorMapType == 1) skip += long(colorMapLength) * long((colorMapEntryBits + 7) / 8);
    for (long i = 0; i < skip; ++i) {
        if (std::fgetc(file) == EOF) return false;
    }
    return true;
}

bool tgaLoadImageData(std::FILE* file, sImageTGA* info) {
    const std::size_t size = bytesPerPixel(info);
    const std::size_t total = size * pixelCount(info);
    if (std::fread(info->imageData, 1, total, file) != total) return false;
    for (std::size_t i = 0; i < total; i += size) swapRedBlue(info->imageData + i, size);
    return true;
}

bool tgaLoadRLEImageData(std::FILE* file, sImageTGA* info) {
    const std::size_t size = bytesPerPixel(info);
    const std::size_t total = pixelCount(info);
    unsigned char pixel[4];
    std::size_t written = 0;
    while (written < total) {
        const int header = std::fgetc(file);
        if (header == EOF) return false;
        // A packet may claim more pixels than the image has left; only the
        // ones that fit are stored.
        std::size_t count = std::size_t(header & 0x7F) + 1;
        if (count > total - written) count = total - written;
        unsigned char* dst = info->imageData + written * size;
        if (header & 0x80) {
            if (std::fread(pixel, 1, size, file) != size) return false;
            swapRedBlue(pixel, size);
            for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * size, pixel, size);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                if (std::fread(dst + i * size, 1, size, file) != size) return false;
                swapRedBlue(dst + i * size, size);
            }
        }
        written += count;
    }
    return true;
}

void tgaFlipImage(sImageTGA* info) {
    const std::size_t rowSize = bytesPerPixel(info) * std::size_t(info->width);
    auto* row = static_cast<unsigned char*>(std::malloc(rowSize > 0 ? rowSize : 1));
    if (!row) {
        info->status = TGA_ERROR_MEMORY;
        return;
    }
    const int height = info->height;
    for (int y = 0; y < height / 2; ++y) {
        unsigned char* top = info->imageData + std::size_t(y) * rowSize;
        unsigned char* bottom = info->imageData + std::size_t(height - 1 - y) * rowSize;
        std::memcpy(row, top, rowSize);
        std::memcpy(top, bottom, rowSize);
        std::memcpy(bottom, row, rowSize);
    }
    std::free(row);
    info->flipped = 0;
}

sImageTGA* tgaLoad(const char* path) {
    auto* info = static_cast<sImageTGA*>(std::calloc(1, sizeof(sImageTGA)));
    if (!info) return nullptr;

    platform::FileStream f(std::fopen(path, "rb"));
    if (!f) {
        info->status = TGA_ERROR_FILE_OPEN;
        return info;
    }
    if (!tgaLoadHeader(f.get(), info)) {
        info->status = TGA_ERROR_READING_FILE;
        return info;
    }

    const bool rle = info->type == 10;
    if (info->type == 1) {
        info->status = TGA_ERROR_INDEXED_COLOR;
        return info;
    }
    if ((info->type != 2 && info->type != 3 && !rle) || !supportedDepth(info->pixelDepth) || info->width <= 0 ||
        info->height <= 0) {
        info->status = TGA_ERROR_COMPRESSED_FILE;
        return info;
    }

    // A file too short to hold its pixels is refused before the pixel
    // buffer is allocated, so a damaged header cannot ask for gigabytes.
    // A run packet holds at most 128 pixels in 1 + pixel size bytes.
    const std::size_t size = bytesPerPixel(info);
    const std::size_t pixels = pixelCount(info);
    const std::size_t leastBytes = rle ? (pixels + 127) / 128 * (1 + size) : pixels * size;
    const long remaining = remainingBytes(f.get());
    if (remaining >= 0 && std::size_t(remaining) < leastBytes) {
        info->status = TGA_ERROR_READING_FILE;
        return info;
    }

    info->imageData = static_cast<unsigned char*>(std::malloc(pixels * size));
    if (!info->imageData) {
        info->status = TGA_ERROR_MEMORY;
        return info;
    }
    const bool read = rle ? tgaLoadRLEImageData(f.get(), info) : tgaLoadImageData(f.get(), info);
    if (!read || std::ferror(f.get())) {
        info->status = TGA_ERROR_READING_FILE;
        return info;
    }
    info->status = TGA_OK;
    if (info->flipped) tgaFlipImage(info);
    return info;
}

void tgaDestroy(sImageTGA* info) {
    if (!info) return;
    std::free(info->imageData);
    std::free(info);
}
