// Pictures of every family the decoders take, made in memory: well-formed
// ones of a given size, and the hostile kinds (headers that declare far more
// pixels than the bytes hold, scans without end, cut data). And a way to
// decode one in a child process, measuring its processor time and how far
// its resident memory grew, within a bounded address space.
//
//   const Bytes png = picture_families::png(512, 512);
//   auto d = picture_families::measureInChild([&] { return decode(png); });
//   EXPECT_LE(d.grownBytes, 8u << 20);
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace picture_families {

using Bytes = std::vector<std::uint8_t>;

inline void putLittle(Bytes& b, std::size_t at, std::uint32_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void putBig(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// A pattern that does not compress to nothing: colour from the place.
inline Bytes pattern(int width, int height, int channels) {
    Bytes p(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                p[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c) + ((x * 7 + y * 13) % 5)) & 0xFF);
    return p;
}

// An RGBA PNG of the pattern.
inline Bytes png(int width, int height) {
    const Bytes pixels = pattern(width, height, 4);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    Bytes out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// A small PNG whose header says `width` x `height` (its checksum mended):
// its image data holds a few rows at most.
inline Bytes pngDeclaring(int width, int height) {
    Bytes b = png(16, 16);
    putBig(b, 16, static_cast<std::uint32_t>(width));
    putBig(b, 20, static_cast<std::uint32_t>(height));
    putBig(b, 29, static_cast<std::uint32_t>(crc32(0, b.data() + 12, 17)));
    return b;
}

// A JPEG of the pattern: grey or colour, baseline, or progressive with the
// usual scans (`scans` 0) or with `scans` scans of single coefficients
// refined bit by bit (grey only; up to 704); colour at full chroma
// resolution with `fullChroma` (else at half in each direction).
inline Bytes jpeg(int width, int height, bool gray, bool progressive, int scans = 0, bool fullChroma = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = gray ? 1 : 3;
    info.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (fullChroma) info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;
    std::vector<jpeg_scan_info> script;
    if (progressive && scans == 0) jpeg_simple_progression(&info);
    if (progressive && scans > 0) {
        script.push_back({1, {0}, 0, 0, 0, 0});
        for (int k = 1; k < 64 && static_cast<int>(script.size()) < scans; ++k) {
            script.push_back({1, {0}, k, k, 0, 10});
            for (int al = 9; al >= 0 && static_cast<int>(script.size()) < scans; --al)
                script.push_back({1, {0}, k, k, al + 1, al});
        }
        info.scan_info = script.data();
        info.num_scans = static_cast<int>(script.size());
    }
    const int channels = gray ? 1 : 3;
    const Bytes pixels = pattern(width, height, channels);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(info.next_scanline) * width * channels);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// A JPEG whose frame header says `width` x `height`, its data cut
// `scanBytes` bytes after its first scan starts: far too few for its pixels.
inline Bytes jpegDeclaring(int width, int height, bool progressive, std::size_t scanBytes) {
    Bytes b = jpeg(16, 16, false, progressive);
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
            b[i + 5] = static_cast<std::uint8_t>(height >> 8);
            b[i + 6] = static_cast<std::uint8_t>(height);
            b[i + 7] = static_cast<std::uint8_t>(width >> 8);
            b[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    std::size_t sos = 2;
    while (sos + 1 < b.size() && !(b[sos] == 0xFF && b[sos + 1] == 0xDA)) ++sos;
    b.resize(std::min(b.size(), sos + scanBytes));
    return b;
}

// A progressive grey JPEG whose frame header says `width` x `height`,
// followed by `scans` copies of a 16 x 16 picture's first scan (a few bytes
// each): every scan is a pass over all the declared blocks, its data ending
// at once.
inline Bytes jpegRepeatedScans(int width, int height, int scans) {
    const Bytes small = jpeg(16, 16, true, true);
    Bytes b = jpegDeclaring(width, height, true, small.size());  // not cut
    std::size_t sos = 2;
    while (sos + 1 < b.size() && !(b[sos] == 0xFF && b[sos + 1] == 0xDA)) ++sos;
    std::size_t end = sos + 2;
    while (end + 1 < b.size() && !(b[end] == 0xFF && b[end + 1] != 0 && (b[end + 1] < 0xD0 || b[end + 1] > 0xD7)))
        ++end;
    const Bytes scan(b.begin() + static_cast<std::ptrdiff_t>(sos), b.begin() + static_cast<std::ptrdiff_t>(end));
    b.resize(sos);
    for (int i = 0; i < scans; ++i) b.insert(b.end(), scan.begin(), scan.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// An RGB TIFF of the pattern, in strips or tiles, stored as is or deflated.
inline Bytes tiffFile(int width, int height, bool tiled, std::uint16_t compression = COMPRESSION_NONE) {
    std::FILE* file = std::tmpfile();
    TIFF* t = TIFFFdOpen(dup(fileno(file)), "memory", "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    const Bytes pixels = pattern(width, height, 3);
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 64);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 64);
        Bytes tile(64 * 64 * 3);
        for (int ty = 0; ty < height; ty += 64)
            for (int tx = 0; tx < width; tx += 64) {
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = 0; y < 64 && ty + y < height; ++y)
                    for (int x = 0; x < 64 && tx + x < width; ++x)
                        std::memcpy(&tile[(y * 64 + x) * 3],
                                    &pixels[(static_cast<std::size_t>(ty + y) * width + tx + x) * 3], 3);
                TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        for (int y = 0; y < height; ++y)
            TIFFWriteScanline(t, const_cast<std::uint8_t*>(&pixels[static_cast<std::size_t>(y) * width * 3]),
                              static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(t);
    std::fseek(file, 0, SEEK_END);
    Bytes out(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    out.resize(std::fread(out.data(), 1, out.size(), file));
    std::fclose(file);
    return out;
}

// A small TIFF (little-endian, one strip) whose directory says `width` x
// `height` in one strip, the strip's byte count set to `stripBytes` (past
// the file's end when large): its strip cannot hold the pixels.
inline Bytes tiffDeclaring(int width, int height, std::uint32_t stripBytes) {
    std::FILE* file = std::tmpfile();
    TIFF* t = TIFFFdOpen(dup(fileno(file)), "memory", "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const Bytes pixels = pattern(4, 4, 3);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(pixels.data()), 48);
    TIFFClose(t);
    std::fseek(file, 0, SEEK_END);
    Bytes b(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    b.resize(std::fread(b.data(), 1, b.size(), file));
    std::fclose(file);
    // The directory's entries: tag, type, count, value (a short's value in
    // the first two bytes).
    const std::uint32_t ifd = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
    const unsigned count = b[ifd] | b[ifd + 1] << 8;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + i * 12;
        const unsigned tag = b[e] | b[e + 1] << 8;
        const bool isShort = (b[e + 2] | b[e + 3] << 8) == 3;
        auto set = [&](std::uint32_t v) {
            if (isShort) {
                putLittle(b, e + 8, v, 2);
            } else {
                putLittle(b, e + 8, v, 4);
            }
        };
        if (tag == 256) set(static_cast<std::uint32_t>(width));
        if (tag == 257 || tag == 278) set(static_cast<std::uint32_t>(height));
        if (tag == 279) set(stripBytes);
    }
    return b;
}

// A small RGB TIFF (little-endian, in strips) and where its first directory
// lies, with its count of entries.
struct TIFFDirectory {
    Bytes bytes;
    std::uint32_t at;
    unsigned entries;
};
inline TIFFDirectory smallTIFF() {
    TIFFDirectory t{tiffFile(4, 4, false), 0, 0};
    const Bytes& b = t.bytes;
    t.at = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
    t.entries = b[t.at] | b[t.at + 1] << 8;
    return t;
}

// A small TIFF whose first directory leads to `count` - 1 more like it, the
// last leading back to the first.
inline Bytes tiffOfDirectories(int count) {
    TIFFDirectory t = smallTIFF();
    Bytes& b = t.bytes;
    const std::size_t size = 2 + 12 * std::size_t{t.entries};
    const Bytes directory(b.begin() + t.at, b.begin() + t.at + static_cast<std::ptrdiff_t>(size));
    std::size_t previous = t.at;
    for (int i = 1; i < count; ++i) {
        if (b.size() % 2) b.push_back(0);
        const std::size_t at = b.size();
        putLittle(b, previous + size, static_cast<std::uint32_t>(at), 4);
        b.insert(b.end(), directory.begin(), directory.end());
        putLittle(b, at + size, 0, 4);
        previous = at;
    }
    putLittle(b, previous + size, t.at, 4);
    return b;
}

// A small TIFF whose first directory holds, beside the picture's entries,
// `extra` private ones of `bytesEach` bytes, every one of them pointing at
// the same block (or holding its bytes itself, when they are 4 at most).
inline Bytes tiffWithSharedTags(int extra, std::uint32_t bytesEach) {
    TIFFDirectory t = smallTIFF();
    Bytes& b = t.bytes;
    if (b.size() % 2) b.push_back(0);
    const std::size_t block = b.size();
    b.resize(b.size() + (bytesEach > 4 ? bytesEach : 0), 'x');
    if (b.size() % 2) b.push_back(0);
    const std::size_t at = b.size();
    putLittle(b, 4, static_cast<std::uint32_t>(at), 4);
    putLittle(b, at, t.entries + static_cast<std::uint32_t>(extra), 2);
    const Bytes entries(b.begin() + t.at + 2, b.begin() + t.at + 2 + 12 * static_cast<std::ptrdiff_t>(t.entries));
    b.insert(b.end(), entries.begin(), entries.end());
    for (int i = 0; i < extra; ++i) {
        const std::size_t e = b.size();
        putLittle(b, e, 40000 + static_cast<std::uint32_t>(i), 2);  // private tags, in order after the picture's
        putLittle(b, e + 2, 7, 2);                                  // UNDEFINED: bytes
        putLittle(b, e + 4, bytesEach, 4);
        putLittle(b, e + 8, bytesEach > 4 ? static_cast<std::uint32_t>(block) : 0, 4);
    }
    putLittle(b, b.size(), 0, 4);  // no next directory
    return b;
}

// GIF data with every pixel a code of its own (9 bits, a clear code before
// the table would widen them): what any decoder reads.
inline Bytes gifData(std::size_t pixels) {
    Bytes codes;
    std::uint32_t bits = 0;
    int count = 0;
    auto put = [&](unsigned code) {
        bits |= code << count;
        count += 9;
        while (count >= 8) {
            codes.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    put(256);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (i % 250 == 249) put(256);
        put(static_cast<unsigned>(i % 2));
    }
    put(257);
    if (count > 0) codes.push_back(static_cast<std::uint8_t>(bits));
    Bytes out{8};
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), codes.begin() + at, codes.begin() + at + n);
    }
    out.push_back(0);
    return out;
}

// A GIF: a screen of `width` x `height` and `frames` frames of `frameWidth`
// x `frameHeight` at its top left, each with all its pixels.
inline Bytes gif(int width, int height, int frames, int frameWidth, int frameHeight) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    putLittle(b, 6, width, 2);
    putLittle(b, 8, height, 2);
    // A global table of 256 colours (black and white first).
    b.insert(b.end(), {0xF7, 0, 0});
    Bytes table(256 * 3, 0);
    std::fill(table.begin() + 3, table.begin() + 6, 255);
    b.insert(b.end(), table.begin(), table.end());
    const Bytes data = gifData(static_cast<std::size_t>(frameWidth) * frameHeight);
    for (int f = 0; f < frames; ++f) {
        b.insert(b.end(), {0x21, 0xF9, 4, 0, 1, 0, 0, 0});  // a delay between frames
        Bytes descriptor = {0x2C, 0, 0, 0, 0};
        putLittle(descriptor, 5, frameWidth, 2);
        putLittle(descriptor, 7, frameHeight, 2);
        descriptor.push_back(0);
        b.insert(b.end(), descriptor.begin(), descriptor.end());
        b.insert(b.end(), data.begin(), data.end());
    }
    b.push_back(0x3B);
    return b;
}

// A 35-byte GIF: a screen of `width` x `height` over a frame of one pixel.
inline Bytes gifScreen(int width, int height) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    putLittle(b, 6, width, 2);
    putLittle(b, 8, height, 2);
    const Bytes rest = {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A BMP of 8-bit palette pixels: stored as they are, or run-length coded
// with `runsPerRow` runs a row (0: every run as long as it may be; fewer
// leave the rest of each row to the end-of-line code).
inline Bytes bmp(int width, int height, bool runLength, int runsPerRow = 0) {
    Bytes pixels;
    if (runLength) {
        for (int y = 0; y < height; ++y) {
            int left = width, runs = 0;
            while (left > 0 && (runsPerRow == 0 || runs < runsPerRow)) {
                const int n = std::min(left, 255);
                pixels.push_back(static_cast<std::uint8_t>(n));
                pixels.push_back(static_cast<std::uint8_t>(y & 1));
                left -= n;
                ++runs;
            }
            pixels.insert(pixels.end(), {0, 0});
        }
        pixels.insert(pixels.end(), {0, 1});
    } else {
        const std::size_t row = (static_cast<std::size_t>(width) + 3) / 4 * 4;
        pixels.resize(row * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pixels[y * row + x] = static_cast<std::uint8_t>((x ^ y) & 1);
    }
    Bytes b = {'B', 'M'};
    const std::uint32_t header = 14 + 40 + 256 * 4;
    putLittle(b, 2, header + static_cast<std::uint32_t>(pixels.size()), 4);
    putLittle(b, 10, header, 4);
    putLittle(b, 14, 40, 4);
    putLittle(b, 18, static_cast<std::uint32_t>(width), 4);
    putLittle(b, 22, static_cast<std::uint32_t>(height), 4);
    putLittle(b, 26, 1, 2);
    putLittle(b, 28, 8, 2);
    putLittle(b, 30, runLength ? 1 : 0, 4);
    putLittle(b, 34, static_cast<std::uint32_t>(pixels.size()), 4);
    putLittle(b, 46, 256, 4);
    putLittle(b, 50, 0, 4);
    Bytes palette(256 * 4, 0);
    std::fill(palette.begin() + 4, palette.begin() + 7, 255);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// A run-length coded BMP of 64 bytes whose header says `width` x `height`
// and whose pixel data is only the end-of-bitmap code.
inline Bytes bmpRunLengthDeclaring(int width, int height) {
    Bytes b = {'B', 'M'};
    putLittle(b, 2, 64, 4);
    putLittle(b, 10, 62, 4);
    putLittle(b, 14, 40, 4);
    putLittle(b, 18, static_cast<std::uint32_t>(width), 4);
    putLittle(b, 22, static_cast<std::uint32_t>(height), 4);
    putLittle(b, 26, 1, 2);
    putLittle(b, 28, 8, 2);
    putLittle(b, 30, 1, 4);
    putLittle(b, 34, 2, 4);
    putLittle(b, 46, 2, 4);
    putLittle(b, 54, 0, 4);
    putLittle(b, 58, 0x00FFFFFF, 4);
    b.insert(b.end(), {0, 1});
    return b;
}

// An icon of one 32-bit picture of `width` x `height` (with its mask).
inline Bytes ico(int width, int height) {
    Bytes b = {0, 0, 1, 0, 1, 0};
    const std::size_t maskRow = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t pixels = static_cast<std::size_t>(width) * height * 4 + maskRow * height;
    Bytes entry(16, 0);
    entry[0] = static_cast<std::uint8_t>(width >= 256 ? 0 : width);
    entry[1] = static_cast<std::uint8_t>(height >= 256 ? 0 : height);
    putLittle(entry, 4, 1, 2);
    putLittle(entry, 6, 32, 2);
    putLittle(entry, 8, static_cast<std::uint32_t>(40 + pixels), 4);
    putLittle(entry, 12, 22, 4);
    b.insert(b.end(), entry.begin(), entry.end());
    Bytes dib;
    putLittle(dib, 0, 40, 4);
    putLittle(dib, 4, static_cast<std::uint32_t>(width), 4);
    putLittle(dib, 8, static_cast<std::uint32_t>(height * 2), 4);
    putLittle(dib, 12, 1, 2);
    putLittle(dib, 14, 32, 2);
    putLittle(dib, 20, static_cast<std::uint32_t>(pixels), 4);
    dib.resize(40);
    b.insert(b.end(), dib.begin(), dib.end());
    const Bytes colours = pattern(width, height, 4);
    b.insert(b.end(), colours.begin(), colours.end());
    b.resize(b.size() + maskRow * height, 0);
    return b;
}

// An X bitmap of `width` x `height`, its bits in full or cut to `values`.
inline Bytes xbm(int width, int height, long values = -1) {
    std::string text = "#define p_width " + std::to_string(width) + "\n#define p_height " + std::to_string(height) +
                       "\nstatic unsigned char p_bits[] = {\n";
    const long all = static_cast<long>((width + 7) / 8) * height;
    const long n = values < 0 ? all : std::min(values, all);
    for (long i = 0; i < n; ++i) text += i % 3 ? "0x55," : "0xaa,";
    text += "};\n";
    return Bytes(text.begin(), text.end());
}

// What a decode in a child did: whether it gave a picture, how much
// processor time it took, and how far its resident memory grew at most.
struct Measured {
    bool decoded = false;
    bool ended = false;  // the child reported and exited normally
    double cpuSeconds = 0;
    std::size_t grownBytes = 0;
};

inline std::size_t statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name))) * 1024;
    return 0;
}

inline double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `decode` in a forked child within `roomBytes` more data space than it
// had, so that a decoder gone wrong stops there rather than taking the
// machine.
inline Measured measureInChild(const std::function<bool()>& decode, std::size_t roomBytes = std::size_t{3} << 30) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    std::fflush(nullptr);  // the child must not write out the parent's buffered output again
    const pid_t child = fork();
    if (child == 0) {
        try {
            close(channel[0]);
            const std::size_t room = statusField("VmData:") + roomBytes;
            const rlimit limit{room, room};
            setrlimit(RLIMIT_DATA, &limit);
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at what the child holds now
            const std::size_t before = statusField("VmRSS:");
            const double start = processCPUSeconds();
            const bool decoded = decode();
            const double cpu = processCPUSeconds() - start;
            const std::size_t grown = statusField("VmHWM:") - before;
            const double report[3] = {decoded ? 1.0 : 0.0, cpu, static_cast<double>(grown)};
            (void)!write(channel[1], report, sizeof report);
        } catch (...) {
        }
        _exit(0);
    }
    close(channel[1]);
    double report[3] = {};
    const bool read = ::read(channel[0], report, sizeof report) == sizeof report;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {report[0] != 0, read && WIFEXITED(status) && WEXITSTATUS(status) == 0, report[1],
            static_cast<std::size_t>(report[2])};
}

}  // namespace picture_families
