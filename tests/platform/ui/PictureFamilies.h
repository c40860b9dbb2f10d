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

// `n` bytes of noise, the same for the same seed: what no coding compresses.
inline Bytes noise(std::size_t n, std::uint64_t seed = 1) {
    Bytes b(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        x ^= x << 13;  // xorshift: eight bytes a step
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
    return b;
}

// An RGBA PNG of `rgba` through libpng's full writer: every row filtered by
// its neighbours (the costliest filter to undo), interlaced or not.
inline Bytes pngOf(int width, int height, const Bytes& rgba, bool interlaced) {
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    Bytes out;
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(rgba.data()) + static_cast<std::size_t>(y) * width * 4;
    if (setjmp(png_jmpbuf(writer)) == 0) {
        png_set_write_fn(
            writer, &out,
            [](png_structp w, png_bytep data, png_size_t n) {
                auto* into = static_cast<Bytes*>(png_get_io_ptr(w));
                into->insert(into->end(), data, data + n);
            },
            nullptr);
        png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(writer, 1);
        png_set_filter(writer, 0, PNG_FILTER_PAETH);
        png_write_info(writer, info);
        png_write_image(writer, rows.data());
        png_write_end(writer, nullptr);
    } else {
        out.clear();
    }
    png_destroy_write_struct(&writer, &info);
    return out;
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
// `pixels`, when given, are the picture's (grey or RGB) in place of the
// pattern.
inline Bytes jpeg(int width, int height, bool gray, bool progressive, int scans = 0, bool fullChroma = false,
                  const Bytes* pixels = nullptr) {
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
    const Bytes made = pixels ? Bytes() : pattern(width, height, channels);
    const Bytes& source = pixels ? *pixels : made;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(source.data() + static_cast<std::size_t>(info.next_scanline) * width * channels);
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

// An RGB TIFF of the pattern (or of `rgb`), in strips or tiles, stored as is
// or compressed.
inline Bytes tiffFile(int width, int height, bool tiled, std::uint16_t compression = COMPRESSION_NONE,
                      const Bytes* rgb = nullptr) {
    std::FILE* file = std::tmpfile();
    TIFF* t = TIFFFdOpen(dup(fileno(file)), "memory", "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    const Bytes made = rgb ? Bytes() : pattern(width, height, 3);
    const Bytes& pixels = rgb ? *rgb : made;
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

// GIF codes as an encoder writes them: each at the width the decoder reads
// it at, which grows as the decoder's table does (one entry for every code
// after the first since a clear code), up to 12 bits.
struct GifCodes {
    explicit GifCodes(int minimum) : minimum(minimum), clearCode(1u << minimum) { reset(); }
    void reset() {
        width = minimum + 1;
        next = clearCode + 2;
    }
    void put(unsigned code) {
        bits |= static_cast<std::uint64_t>(code) << count;
        count += width;
        while (count >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    }
    // A code, then the entry it adds to the table (none once it is full:
    // the caller clears it then).
    void emit(unsigned code) {
        put(code);
        if (code == clearCode) return reset();
        if (width < 12 && next > (1u << width) - 1) ++width;
        if (next < 4096) ++next;
    }
    bool full() const { return next >= 4096; }
    // The codes as sub-blocks after the minimum code size, ended by the
    // end code and the empty block.
    Bytes blocks() {
        put(clearCode + 1);
        if (count > 0) bytes.push_back(static_cast<std::uint8_t>(bits));
        Bytes out{static_cast<std::uint8_t>(minimum)};
        for (std::size_t at = 0; at < bytes.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, bytes.size() - at);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
        }
        out.push_back(0);
        return out;
    }

    int minimum;
    unsigned clearCode;
    int width = 0;
    unsigned next = 0;
    Bytes bytes;
    std::uint64_t bits = 0;
    int count = 0;
};

// GIF data of `indices` (each below 2^`minimum`) with every pixel a code of
// its own and a clear code after every `perClear` of them, so that the codes
// stay short: what any decoder reads, one code a pixel.
inline Bytes gifLiterals(const Bytes& indices, int minimum, std::size_t perClear) {
    GifCodes codes(minimum);
    codes.emit(codes.clearCode);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i > 0 && i % perClear == 0) codes.emit(codes.clearCode);
        codes.emit(indices[i]);
    }
    return codes.blocks();
}

// GIF data of `indices` compressed as an ordinary encoder does: the longest
// run its table knows a code, the table cleared when full.
inline Bytes gifCompressed(const Bytes& indices, int minimum) {
    GifCodes codes(minimum);
    // The table: (prefix code, next index) -> code, valid for its generation.
    std::vector<std::uint16_t> table(std::size_t{4096} << 8);
    std::vector<std::uint32_t> generation(table.size(), 0);
    std::uint32_t current = 1;
    codes.emit(codes.clearCode);
    if (indices.empty()) return codes.blocks();
    unsigned prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::size_t key = (std::size_t{prefix} << 8) | indices[i];
        if (generation[key] == current) {
            prefix = table[key];
            continue;
        }
        const unsigned entry = codes.next;
        codes.emit(prefix);
        if (codes.full()) {
            codes.emit(codes.clearCode);
            ++current;
        } else {
            table[key] = static_cast<std::uint16_t>(entry);
            generation[key] = current;
        }
        prefix = indices[i];
    }
    codes.emit(prefix);
    return codes.blocks();
}

// GIF data with every pixel a code of its own (9 bits, a clear code before
// the table would widen them): what any decoder reads.
inline Bytes gifData(std::size_t pixels) {
    Bytes indices(pixels);
    for (std::size_t i = 0; i < pixels; ++i) indices[i] = static_cast<std::uint8_t>(i % 2);
    return gifLiterals(indices, 8, 250);
}

// A GIF of one frame over its whole screen: its data, and a global table of
// 2^`bits` colours of noise.
inline Bytes gifOf(int width, int height, const Bytes& data, int bits) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    putLittle(b, 6, static_cast<std::uint32_t>(width), 2);
    putLittle(b, 8, static_cast<std::uint32_t>(height), 2);
    b.insert(b.end(), {static_cast<std::uint8_t>(0xF0 | (bits - 1)), 0, 0});
    const Bytes table = noise(3 * (std::size_t{1} << bits), 7);
    b.insert(b.end(), table.begin(), table.end());
    Bytes descriptor = {0x2C, 0, 0, 0, 0};
    putLittle(descriptor, 5, static_cast<std::uint32_t>(width), 2);
    putLittle(descriptor, 7, static_cast<std::uint32_t>(height), 2);
    descriptor.push_back(0);
    b.insert(b.end(), descriptor.begin(), descriptor.end());
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(0x3B);
    return b;
}

// A GIF of noise in 256 colours, compressed as an ordinary encoder does (a
// code of 12 bits for little more than a pixel).
inline Bytes gifNoise(int width, int height) {
    return gifOf(width, height, gifCompressed(noise(static_cast<std::size_t>(width) * height), 8), 8);
}

// A GIF of noise in 4 colours written with short codes: 3 bits each, a clear
// code after every other pixel.
inline Bytes gifShortCodes(int width, int height) {
    Bytes indices = noise(static_cast<std::size_t>(width) * height, 3);
    for (std::uint8_t& i : indices) i &= 3;
    return gifOf(width, height, gifLiterals(indices, 2, 2), 2);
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

// A BMP of noise at `depth` bits a pixel (1, 4 and 8 with a palette, 16,
// 24 and 32 without), stored as it is, or run-length coded (8 and 4 bits:
// noise takes runs of single pixels, each pixel a byte or half of one).
inline Bytes bmpNoise(int width, int height, int depth, bool runLength = false) {
    const Bytes values = noise(static_cast<std::size_t>(width) * height * 4, static_cast<std::uint64_t>(depth));
    Bytes pixels;
    if (runLength) {
        // Each pixel its own run of one (count 1, then the value): the
        // most runs a row can hold.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                pixels.push_back(1);
                pixels.push_back(values[static_cast<std::size_t>(y) * width + x]);
            }
            pixels.insert(pixels.end(), {0, 0});
        }
        pixels.insert(pixels.end(), {0, 1});
    } else {
        const std::size_t row = (static_cast<std::size_t>(width) * depth + 31) / 32 * 4;
        pixels.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(row * height));
    }
    const std::uint32_t colours = depth <= 8 ? 1u << depth : 0;
    const std::uint32_t header = 14 + 40 + colours * 4;
    Bytes b = {'B', 'M'};
    putLittle(b, 2, header + static_cast<std::uint32_t>(pixels.size()), 4);
    putLittle(b, 10, header, 4);
    putLittle(b, 14, 40, 4);
    putLittle(b, 18, static_cast<std::uint32_t>(width), 4);
    putLittle(b, 22, static_cast<std::uint32_t>(height), 4);
    putLittle(b, 26, 1, 2);
    putLittle(b, 28, static_cast<std::uint32_t>(depth), 2);
    putLittle(b, 30, runLength ? (depth == 8 ? 1 : 2) : 0, 4);
    putLittle(b, 34, static_cast<std::uint32_t>(pixels.size()), 4);
    putLittle(b, 46, colours, 4);
    putLittle(b, 50, 0, 4);
    const Bytes palette = noise(colours * 4, 11);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// A picture of an icon, and the sides its directory's entry states.
struct IconEntry {
    Bytes picture;  // a PNG, or a bitmap's info header and pixels
    int width, height;
};

// An icon of these pictures, each entry stating what it is given (256 and
// more as 0).
inline Bytes icoOf(const std::vector<IconEntry>& entries) {
    Bytes b = {0, 0, 1, 0, static_cast<std::uint8_t>(entries.size()), 0};
    std::size_t at = 6 + 16 * entries.size();
    Bytes pictures;
    for (const IconEntry& e : entries) {
        Bytes entry(16, 0);
        entry[0] = static_cast<std::uint8_t>(e.width >= 256 ? 0 : e.width);
        entry[1] = static_cast<std::uint8_t>(e.height >= 256 ? 0 : e.height);
        putLittle(entry, 4, 1, 2);
        putLittle(entry, 6, 32, 2);
        putLittle(entry, 8, static_cast<std::uint32_t>(e.picture.size()), 4);
        putLittle(entry, 12, static_cast<std::uint32_t>(at), 4);
        b.insert(b.end(), entry.begin(), entry.end());
        pictures.insert(pictures.end(), e.picture.begin(), e.picture.end());
        at += e.picture.size();
    }
    b.insert(b.end(), pictures.begin(), pictures.end());
    return b;
}

// An icon of one picture, the PNG `picture`, whose directory says it is
// `width` x `height`.
inline Bytes icoHolding(const Bytes& picture, int width, int height) { return icoOf({{picture, width, height}}); }

// An RGBA PNG of one colour: a few bytes a row, whatever its size.
inline Bytes pngFlat(int width, int height) {
    const Bytes pixels(static_cast<std::size_t>(width) * height * 4, 0x80);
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

// A PNG's header and then a chunk of `type` that declares `length` bytes,
// the file ending `held` bytes into it: a picture whose last chunk is cut.
inline Bytes pngCut(const char* type, std::uint32_t length, std::size_t held) {
    Bytes b = png(16, 16);
    b.resize(8 + 12 + 13);  // the signature and the header chunk
    Bytes chunk(8 + held, 'x');
    putBig(chunk, 0, length);
    std::memcpy(chunk.data() + 4, type, 4);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// The bitmap of ico(width, height): its info header and pixels, for an icon
// of several pictures.
inline Bytes iconBitmap(int width, int height) {
    const Bytes icon = ico(width, height);
    return Bytes(icon.begin() + 22, icon.end());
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
