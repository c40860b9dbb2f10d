// Loading of TGA images: true colour and grey, raw or run-length encoded,
// 8, 16, 24 and 32 bits per pixel. Pixels come back red first (the file
// stores blue first) and with the bottom row first.
//
//   sImageTGA* image = tgaLoad(path.c_str());
//   if (image && image->status == TGA_OK) use(image->imageData, image->width, image->height);
//   tgaDestroy(image);   // whatever the status
#pragma once

#include <cstdint>
#include <cstdio>

enum {
    TGA_OK = 0,
    TGA_ERROR_FILE_OPEN = 1,
    TGA_ERROR_READING_FILE = 2,   // header or pixels missing or unreadable
    TGA_ERROR_INDEXED_COLOR = 3,  // image type 1
    TGA_ERROR_MEMORY = 4,
    TGA_ERROR_COMPRESSED_FILE = 5,  // any other type, or a layout the reader does not handle
};

struct sImageTGA {
    std::int32_t status;
    std::uint8_t type;        // image type from the header
    std::uint8_t pixelDepth;  // bits per pixel
    std::int16_t width;
    std::int16_t height;
    unsigned char* imageData;  // width x height x pixelDepth / 8 bytes, owned by the record
    std::int32_t flipped;      // 1 while rows still stand top-first
};

// Null only when the record itself cannot be allocated; otherwise the outcome
// is in `status`.
sImageTGA* tgaLoad(const char* path);

// The steps of tgaLoad. tgaLoadHeader reads the 18-byte header and leaves the
// stream at the first pixel (past the identification field and any colour
// map); it returns false on a short or failed read.
bool tgaLoadHeader(std::FILE* file, sImageTGA* info);
// Both pixel readers fill `imageData`, which must hold width x height pixels,
// and return false when the stream ends early or fails.
bool tgaLoadImageData(std::FILE* file, sImageTGA* info);
bool tgaLoadRLEImageData(std::FILE* file, sImageTGA* info);
// Reverses the row order; on success clears `flipped`, else sets status 4.
void tgaFlipImage(sImageTGA* info);

// Frees the pixels and the record; null is ignored.
void tgaDestroy(sImageTGA* info);
