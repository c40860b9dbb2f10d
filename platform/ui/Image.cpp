// libjpeg reports errors by longjmp: the function that calls setjmp keeps only
// trivially destructible locals and writes into buffers its caller owns, so
// leaving it by longjmp skips no destructor. libtiff reads from memory through
// client procedures and reports through handlers that keep its messages out
// of the process's error stream.
#include "platform/ui/Image.h"

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "platform/jpeg/JPEGEncoder.h"

namespace platform {

bool imageSizeIsPlausible(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= static_cast<std::uint64_t>(png::kMaxSide) &&
           height <= static_cast<std::uint64_t>(png::kMaxSide) && width * height <= png::kMaxPixels;
}

bool ImageLimits::allows(std::uint64_t width, std::uint64_t height) const {
    return imageSizeIsPlausible(width, height) && maxSide > 0 && width <= static_cast<std::uint64_t>(maxSide) &&
           height <= static_cast<std::uint64_t>(maxSide) && width * height <= maxPixels;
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

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Deflate codes at most 258 bytes in two bits (a match of the longest length
// at the nearest distance, each with a one-bit code): no zlib stream of n
// bytes inflates to more than 1032 n bytes. The slack covers a stream's
// header and last bits.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 4096;

// The bytes of all IDAT chunks of a PNG, walking its chunks from the header
// on (lengths only, no checksums); the walk stops at IEND or where the bytes
// end.
std::uint64_t pngImageDataBytes(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t total = 0;
    std::size_t at = 8;
    while (length - at >= 12) {
        const std::uint64_t chunk = bigEndian32(bytes + at);
        const std::uint8_t* type = bytes + at + 4;
        const std::uint64_t room = length - at - 12;
        const std::uint64_t inFile = std::min(chunk, room);
        if (std::memcmp(type, "IDAT", 4) == 0) total += inFile;
        if (std::memcmp(type, "IEND", 4) == 0 || chunk > room) break;
        at += 12 + static_cast<std::size_t>(chunk);
    }
    return total;
}

// Why a PNG's chunks run past its bytes (a chunk's header, or its declared
// data and checksum, cut by the end), or empty when each chunk up to the end
// chunk is whole. libpng takes a buffer of a chunk's declared length before
// it finds the bytes missing: up to 2 GiB for a text chunk of a few bytes.
std::string pngCutChunk(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t at = 8; at < length;) {
        if (length - at < 12) return platform::format("its last %zu bytes are a chunk cut short", length - at);
        const std::uint64_t chunk = bigEndian32(bytes + at);
        std::string type(reinterpret_cast<const char*>(bytes + at + 4), 4);
        for (char& c : type)
            if (!std::isalpha(static_cast<unsigned char>(c))) c = '?';
        if (chunk > 0x7FFFFFFFu || chunk > length - at - 12)
            return platform::format("its %s chunk declares %llu bytes, of which %zu are there", type.c_str(),
                                    static_cast<unsigned long long>(chunk), length - at - 12);
        if (type == "IEND") break;
        at += 12 + static_cast<std::size_t>(chunk);
    }
    return {};
}

// The chunks a picture's pixels need: the critical ones and those that
// change their colours (uncompressed, a few bytes each). The rest, text,
// compressed profiles, times and every unknown chunk, are not read.
bool pngChunkNeeded(const std::uint8_t* type) {
    if ((type[0] & 0x20) == 0) return true;  // critical
    static const char* const kColour[] = {"tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD"};
    for (const char* c : kColour)
        if (std::memcmp(type, c, 4) == 0) return true;
    return false;
}

// A copy of a PNG without the chunks its pixels do not need (each chunk
// kept whole, checksum and all), in `out`; how many chunks were left out (0:
// `out` is untouched). Walks lengths only; bytes past the last whole chunk
// are kept as they are, for the reader to judge.
std::size_t pngWithoutTextChunks(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint8_t>& out) {
    std::size_t dropped = 0, at = 8;
    for (std::size_t walk = 8; length - walk >= 12;) {
        const std::uint64_t chunk = bigEndian32(bytes + walk);
        if (chunk > length - walk - 12) break;
        if (!pngChunkNeeded(bytes + walk + 4)) ++dropped;
        if (std::memcmp(bytes + walk + 4, "IEND", 4) == 0) break;
        walk += 12 + static_cast<std::size_t>(chunk);
    }
    if (dropped == 0) return 0;
    out.assign(bytes, bytes + 8);
    while (length - at >= 12) {
        const std::uint64_t chunk = bigEndian32(bytes + at);
        if (chunk > length - at - 12) break;
        const std::size_t whole = 12 + static_cast<std::size_t>(chunk);
        if (pngChunkNeeded(bytes + at + 4)) out.insert(out.end(), bytes + at, bytes + at + whole);
        at += whole;
        if (std::memcmp(bytes + at - whole + 4, "IEND", 4) == 0) return dropped;
    }
    out.insert(out.end(), bytes + at, bytes + length);
    return dropped;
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

// The most bytes of samples one byte of a strip or tile can decode to, by
// its compression: stored as is, run-length (two bytes repeat one up to 128
// times), LZW (a code of at least 9 bits stands for at most 4096 bytes) and
// deflate; any other coding is held to the most these allow.
std::uint64_t tiffExpansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return kMaxDeflateRatio;
        default: return 4096 * 8 / 9 + 1;
    }
}

// What a TIFF's first directory may make the reader do before a pixel is
// decoded: the reader reads every entry of it and keeps the data of each,
// known or not (the reader walks no later directory: a chain of thousands
// costs nothing). A picture needs a few dozen entries, whose data lie side
// by side in the file; entries that point at the same bytes over and over,
// or declare far more than the file holds, would have it allocate and copy
// without bound.
constexpr std::uint64_t kMaxTIFFEntries = 1024;
constexpr std::uint64_t kTIFFEntrySlack = 64 * 1024;

std::uint64_t tiffTypeSize(std::uint32_t type) {
    switch (type) {
        case 3:
        case 8: return 2;  // SHORT, SSHORT
        case 4:
        case 9:
        case 11:
        case 13: return 4;  // LONG, SLONG, FLOAT, IFD
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18: return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
        default: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED, and what the reader does not know
    }
}

// Why the first directory of a TIFF asks the reader for more than its bytes
// hold, or empty when it does not (or when it cannot be walked: the reader
// judges that). Every entry's data counts, at the sizes the entries declare:
// together at most the file's length, with a little slack.
std::string tiffDirectoryExcess(const std::uint8_t* bytes, std::size_t length) {
    const bool little = bytes[0] == 'I';
    auto number = [&](std::uint64_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes[at + (little ? i : n - 1 - i)]} << (8 * i);
        return v;
    };
    const bool big = number(2, 2) == 43;
    // Classic: a 4-byte offset, a 2-byte count and 12-byte entries whose
    // value holds 4 bytes; the large form 8, 8, 20 and 8.
    const int offsetBytes = big ? 8 : 4, countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
    const std::uint64_t headerEnd = big ? 16 : 8;
    if (length < headerEnd) return {};
    const std::uint64_t ifd = number(big ? 8 : 4, offsetBytes);
    if (ifd > length || length - ifd < static_cast<std::uint64_t>(countBytes)) return {};
    const std::uint64_t entries = number(ifd, countBytes);
    if (entries > kMaxTIFFEntries)
        return platform::format("its first directory has %llu entries, more than the %llu a picture needs",
                                static_cast<unsigned long long>(entries),
                                static_cast<unsigned long long>(kMaxTIFFEntries));
    std::uint64_t declared = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t at = ifd + countBytes + i * entryBytes;
        if (at > length || length - at < static_cast<std::uint64_t>(entryBytes)) break;
        const std::uint64_t size = tiffTypeSize(static_cast<std::uint32_t>(number(at + 2, 2)));
        const std::uint64_t count = number(at + 4, offsetBytes);
        // Counts past any file's length are clamped, so that the sum holds.
        const std::uint64_t data = std::min<std::uint64_t>(count, std::uint64_t{1} << 40) * size;
        if (data > static_cast<std::uint64_t>(offsetBytes)) declared += data;  // else held in the entry itself
    }
    if (declared > length + kTIFFEntrySlack)
        return platform::format("its first directory declares %llu bytes of entries in %llu bytes",
                                static_cast<unsigned long long>(declared), static_cast<unsigned long long>(length));
    return {};
}

// Why the strips or tiles of a TIFF's first picture cannot hold its samples,
// or empty when they can: each must lie within the bytes, and together they
// must be enough for the samples at the most their compression expands.
std::string tiffDataShortfall(TIFF* tiff, std::uint64_t length, std::uint32_t width, std::uint32_t height) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const char* what = tiled ? "tile" : "strip";
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tiff, i);
        const std::uint64_t bytes = TIFFGetStrileByteCount(tiff, i);
        if (bytes == 0 || offset > length || bytes > length - offset)
            return platform::format("%s %u of %llu bytes at %llu lies past the data's %llu bytes", what,
                                    static_cast<unsigned>(i), static_cast<unsigned long long>(bytes),
                                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
        total += bytes;
    }
    std::uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t sampleBytes = (std::uint64_t{width} * height * bits * samples + 7) / 8;
    const std::uint64_t expansion = tiffExpansion(compression);
    if (count == 0 || total * expansion + (expansion > 1 ? kDeflateSlack : 0) < sampleBytes)
        return platform::format("%llu bytes of %ss cannot hold %llu bytes of samples",
                                static_cast<unsigned long long>(total), what,
                                static_cast<unsigned long long>(sampleBytes));
    return {};
}

struct JPEGHeader {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    bool gray = false;
};

enum class JPEGStep { Failed, TooLarge, Done };

// Progressive and multi-scan JPEGs are read in passes over the whole
// picture, one a scan, however few bytes the scan holds: the passes are
// bounded, fewer for larger pictures, so that the scans of a picture at the
// pixel cap cost at most 32 passes.
constexpr int kMaxJPEGScans = 100;
constexpr std::uint64_t kMaxJPEGScanPixels = std::uint64_t{32} << 26;

// The decoder's state in one place, so that libjpeg's callbacks find it: the
// error trap first (libjpeg's error manager is its first member).
struct JPEGDecoder {
    JPEGErrorTrap error{};
    jpeg_progress_mgr progress{};
    int maxScans = kMaxJPEGScans;
};

// Warnings of damaged data or data that ends early: libjpeg would go on
// with grey where the data is missing; the picture is refused instead. Other
// warnings are ignored: an unknown version of a marker, say, or stray bytes
// before a marker, which many cameras write and which cost no more than
// their own length to skip.
void onJPEGWarning(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    switch (info->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_HUFF_BAD_CODE: break;
        default: return;
    }
    auto* trap = reinterpret_cast<JPEGErrorTrap*>(info->err);
    (*info->err->format_message)(info, trap->text);
    std::longjmp(trap->jump, 1);
}

// Called as libjpeg reads the data, at each row of blocks: stops a picture
// past its allowance of scans.
void onJPEGProgress(j_common_ptr info) {
    if (info->is_decompressor == 0) return;
    auto* decoder = reinterpret_cast<JPEGDecoder*>(info->err);
    const auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->input_scan_number > decoder->maxScans) {
        std::snprintf(decoder->error.text, sizeof decoder->error.text,
                      "more than %d scans for a picture of %ux%u pixels", decoder->maxScans,
                      static_cast<unsigned>(d->image_width), static_cast<unsigned>(d->image_height));
        std::longjmp(decoder->error.jump, 1);
    }
}

// Reads the header: whether the picture is one to decode.
JPEGStep jpegHeader(jpeg_decompress_struct& info, JPEGDecoder& decoder, const std::uint8_t* bytes, std::size_t length,
                    const ImageLimits& limits, JPEGHeader& header) {
    if (setjmp(decoder.error.jump)) return JPEGStep::Failed;
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    // Four-component files (CMYK, YCCK) are not decoded here.
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        std::snprintf(decoder.error.text, sizeof decoder.error.text, "CMYK JPEG images are not supported");
        return JPEGStep::Failed;
    }
    header.gray = info.jpeg_color_space == JCS_GRAYSCALE;
    info.out_color_space = JCS_EXT_RGBA;
    if (limits.fitWidth > 0 && limits.fitHeight > 0) {
        // The decoder scales by whole eighths as it decodes: the smallest
        // scale that still covers the box costs a fraction of the pixels.
        auto covers = [&](unsigned denominator) {
            return (info.image_width + denominator - 1) / denominator >= static_cast<unsigned>(limits.fitWidth) &&
                   (info.image_height + denominator - 1) / denominator >= static_cast<unsigned>(limits.fitHeight);
        };
        info.scale_num = 1;
        info.scale_denom = 1;
        for (unsigned denominator : {8u, 4u, 2u})
            if (covers(denominator)) {
                info.scale_denom = denominator;
                break;
            }
    }
    jpeg_calc_output_dimensions(&info);
    header.width = info.output_width;
    header.height = info.output_height;
    header.components = info.output_components;
    if (!limits.allows(header.width, header.height) || header.components != 4) return JPEGStep::TooLarge;
    // Every scan is a pass over all the stored blocks, whatever the scale.
    const std::uint64_t pixels = std::uint64_t{info.image_width} * info.image_height;
    decoder.maxScans = static_cast<int>(
        std::clamp<std::uint64_t>(kMaxJPEGScanPixels / std::max<std::uint64_t>(pixels, 1), 1, kMaxJPEGScans));
    // libjpeg's own buffers are bounded by the picture's size: a progressive
    // picture keeps all its coefficients, two bytes a sample (six bytes a
    // pixel at full chroma resolution), and its working rows. There is no
    // backing store, so a picture that needs more fails cleanly.
    info.mem->max_memory_to_use = static_cast<long>(std::max<std::uint64_t>(pixels * 8, 16u << 20));
    return JPEGStep::Done;
}

// Decodes into `out`, which grows a row at a time as the rows are decoded
// (the rows a baseline picture's data really holds), doubling so that the
// copies stay linear; the last step takes exactly what the picture needs.
JPEGStep jpegPixels(jpeg_decompress_struct& info, JPEGDecoder& decoder, const JPEGHeader& header,
                    std::vector<std::uint8_t>& out) {
    if (setjmp(decoder.error.jump)) return JPEGStep::Failed;
    jpeg_start_decompress(&info);
    const std::size_t rowBytes = static_cast<std::size_t>(header.width) * 4;
    const std::size_t total = rowBytes * header.height;
    while (info.output_scanline < info.output_height) {
        const std::size_t end = (static_cast<std::size_t>(info.output_scanline) + 1) * rowBytes;
        if (end > out.capacity()) out.reserve(std::min(total, std::max(end, out.capacity() * 2)));
        out.resize(end);
        JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * rowBytes;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            std::snprintf(decoder.error.text, sizeof decoder.error.text, "no row %u of %u",
                          static_cast<unsigned>(info.output_scanline), static_cast<unsigned>(info.output_height));
            return JPEGStep::Failed;
        }
    }
    jpeg_finish_decompress(&info);
    return JPEGStep::Done;
}

}  // namespace

Image* Image::imageWithContentsOfFile(const std::string& path, const ImageLimits& limits) {
    return makeAutoreleased<Image>([&](Image& image) { return image.initWithContentsOfFile(path, limits); });
}

Image* Image::imageWithData(const std::uint8_t* bytes, std::size_t length, double scale, const ImageLimits& limits) {
    return makeAutoreleased<Image>([&](Image& image) { return image.initWithData(bytes, length, scale, limits); });
}

bool Image::initWithContentsOfFile(const std::string& path, const ImageLimits& limits) {
    const std::string stem = std::filesystem::path(path).stem().string();
    const double scale = stem.size() > 3 && stem.ends_with("@2x") ? 2.0 : 1.0;
    bool decoded = false;
    try {
        auto data = readFile(path);
        if (!data) {
            log("Image: cannot read %s", path.c_str());
            return false;
        }
        decoded = initWithData(data->data(), data->size(), scale, limits);
    } catch (const std::bad_alloc&) {
        log("Image: out of memory reading %s", path.c_str());
    }
    if (!decoded) log("Image: cannot decode %s", path.c_str());
    return decoded;
}

bool Image::initWithData(const std::uint8_t* bytes, std::size_t length, double scale, const ImageLimits& limits) {
    if (!bytes || !(scale > 0)) return false;
    _scale = scale;
    // A decode that runs out of memory fails alone: what it took is given
    // back as the exception leaves it.
    try {
        if (decode(bytes, length, limits)) return true;
    } catch (const std::bad_alloc&) {
        log("Image: out of memory decoding %zu bytes", length);
    }
    _width = _height = 0;
    _pixels = {};
    return false;
}

bool Image::decode(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits) {
    if (isPNG(bytes, length)) return decodePNG(bytes, length, limits);
    if (isJPEG(bytes, length)) return decodeJPEG(bytes, length, limits);
    if (isTIFF(bytes, length)) return decodeTIFF(bytes, length, limits);
    log("Image: data is neither PNG, JPEG nor TIFF");
    return false;
}

bool Image::decodePNG(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits) {
    if (const std::string cut = pngCutChunk(bytes, length); !cut.empty()) {
        log("Image: PNG: %s", cut.c_str());
        return false;
    }
    // The reader inflates every compressed text chunk before the image data
    // to keep it: those chunks, which no picture needs, are left out unread.
    std::vector<std::uint8_t> kept;
    if (const std::size_t dropped = pngWithoutTextChunks(bytes, length, kept); dropped > 0) {
        bytes = kept.data();
        length = kept.size();
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes, length)) {
        log("Image: PNG: %s", png.message);
        png_image_free(&png);
        return false;
    }
    if (!limits.allows(png.width, png.height)) {
        log("Image: PNG of %ux%u pixels is too large", static_cast<unsigned>(png.width),
            static_cast<unsigned>(png.height));
        png_image_free(&png);
        return false;
    }
    // The samples as stored: every pixel once at the file's depth, and a
    // filter byte a row when the picture is not interlaced. Data too short
    // to inflate to them is refused before the pixels are sized.
    // The header chunk comes first (libpng has read it): its depth and
    // colour type give the bits a pixel.
    static const std::uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint64_t depth = bytes[24];
    const std::uint64_t channels = bytes[25] < 7 ? kChannels[bytes[25]] : 0;
    const std::uint64_t sampleBytes = (std::uint64_t{png.width} * png.height * channels * depth + 7) / 8;
    const std::uint64_t dataBytes = pngImageDataBytes(bytes, length);
    if (dataBytes * kMaxDeflateRatio + kDeflateSlack < sampleBytes) {
        log("Image: PNG of %ux%u pixels: %llu bytes of image data cannot hold its pixels",
            static_cast<unsigned>(png.width), static_cast<unsigned>(png.height),
            static_cast<unsigned long long>(dataBytes));
        png_image_free(&png);
        return false;
    }
    const bool color = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels;
    try {
        pixels.resize(PNG_IMAGE_SIZE(png));
    } catch (...) {
        png_image_free(&png);
        throw;
    }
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

bool Image::decodeJPEG(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits) {
    jpeg_decompress_struct info{};
    JPEGDecoder decoder;
    decoder.error.install(reinterpret_cast<jpeg_common_struct*>(&info), false);
    decoder.error.manager.emit_message = onJPEGWarning;
    jpeg_create_decompress(&info);
    decoder.progress.progress_monitor = onJPEGProgress;
    info.progress = &decoder.progress;
    JPEGHeader header;
    std::vector<std::uint8_t> pixels;
    JPEGStep step = JPEGStep::Failed;
    try {
        step = jpegHeader(info, decoder, bytes, length, limits, header);
        if (step == JPEGStep::Done) step = jpegPixels(info, decoder, header, pixels);
    } catch (...) {
        jpeg_destroy_decompress(&info);
        throw;
    }
    jpeg_destroy_decompress(&info);
    if (step == JPEGStep::TooLarge) {
        log("Image: JPEG of %ux%u pixels is too large", static_cast<unsigned>(header.width),
            static_cast<unsigned>(header.height));
        return false;
    }
    if (step == JPEGStep::Failed) {
        log("Image: JPEG: %s", decoder.error.text);
        return false;
    }
    _width = static_cast<int>(header.width);
    _height = static_cast<int>(header.height);
    _pixels = std::move(pixels);
    _colorSpace = header.gray ? ImageColorSpace::Gray : ImageColorSpace::RGB;
    _alphaInfo = ImageAlphaInfo::None;
    return true;
}

bool Image::decodeTIFF(const std::uint8_t* bytes, std::size_t length, const ImageLimits& limits) {
    if (const std::string excess = tiffDirectoryExcess(bytes, length); !excess.empty()) {
        log("Image: TIFF: %s", excess.c_str());
        return false;
    }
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
    // The file is closed however the decode ends (an exception included).
    struct Closer {
        TIFF* tiff;
        ~Closer() {
            if (tiff) TIFFClose(tiff);
        }
    } closer{tiff};
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (!limits.allows(width, height)) {
        log("Image: TIFF of %ux%u pixels is too large", static_cast<unsigned>(width), static_cast<unsigned>(height));
        return false;
    }
    if (const std::string shortfall = tiffDataShortfall(tiff, length, width, height); !shortfall.empty()) {
        log("Image: TIFF of %ux%u pixels: %s", static_cast<unsigned>(width), static_cast<unsigned>(height),
            shortfall.c_str());
        return false;
    }
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    bool alpha = false;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraTypes) {
        for (std::uint16_t i = 0; i < extraCount; ++i)
            alpha = alpha || extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA;
    }
    // libtiff writes a 32-bit word a pixel; the words are turned into the
    // image's RGBA bytes where they lie, so the pixels are held only once.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> pixels(count * 4);
    static_assert(alignof(std::max_align_t) >= alignof(std::uint32_t));
    auto* raster = reinterpret_cast<std::uint32_t*>(pixels.data());
    const int ok = TIFFReadRGBAImageOriented(tiff, width, height, raster, ORIENTATION_TOPLEFT, 0);
    TIFFClose(std::exchange(closer.tiff, nullptr));
    if (!ok) {
        log("Image: TIFF: %s", error.empty() ? "cannot decode the pixels" : error.c_str());
        return false;
    }
    // libtiff hands out colours multiplied by alpha; images keep them straight.
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t p;
        std::memcpy(&p, pixels.data() + i * 4, 4);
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
