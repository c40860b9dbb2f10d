/*
 * Finds a picture's format and sides by probing a few bytes at chosen offsets. Both public readers
 * wrap their source, a memory block or a file descriptor, in a ReadAt and give it to readHeader,
 * which matches the leading bytes and passes the same reader on to one format's parser. Offsets
 * count from the start of the picture, and the parsers keep nothing between calls. A read that
 * fails ends the parse with an empty result, and sizes that are found leave through sized, which
 * turns zero sides away.
 */
#include "platform/ui/ImageHeader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

namespace platform {

namespace {

// Reads `n` bytes at `offset`; false when fewer are there.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* into, std::size_t n)>;

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
// The halves are unsigned 32-bit values, so shifting a set top bit is well defined. Bytes 00 00 01
// 00 give 256 here and 65536 in le32.
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t(p[1]) << 8) | p[0]; }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }

std::optional<ImageHeader> sized(ImageFormat format, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return ImageHeader{format, width, height};
}

std::optional<ImageHeader> png(const ReadAt& read) {
    // Signature, then the first chunk, which must be a 13-byte IHDR.
    std::uint8_t h[24];
    // The signature was matched by readHeader. The chunk length is at 8, its type at 12, the width
    // at 16 and the height at 20, so 24 bytes are enough.
    if (!read(0, h, sizeof h) || be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
    return sized(ImageFormat::PNG, be32(h + 16), be32(h + 20));
}

bool isStartOfFrame(std::uint8_t marker) {
    // C0..CF except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<ImageHeader> jpeg(const ReadAt& read) {
    std::uint64_t at = 2;  // past SOI
    // At the top of each turn `at` must be on a marker's 0xFF. Fill bytes and markers without a
    // length use up turns too, so a long run of them also ends the walk.
    for (int segment = 0; segment < kImageHeaderMaxSegments; ++segment) {
        std::uint8_t m[2];
        if (!read(at, m, 2) || m[0] != 0xFF) return std::nullopt;
        // Moving one byte makes the second 0xFF the possible start of the marker.
        if (m[1] == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        at += 2;
        // Markers without a length.
        if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD8)) continue;
        if (m[1] == 0xD9 || m[1] == 0xDA) return std::nullopt;  // end, or scan data before any frame
        std::uint8_t l[2];
        // The length counts its own two bytes, so less than 2 is malformed.
        if (!read(at, l, 2) || be16(l) < 2) return std::nullopt;
        if (isStartOfFrame(m[1])) {
            // Length, precision, height, width.
            std::uint8_t f[7];
            if (be16(l) < 7 || !read(at, f, sizeof f)) return std::nullopt;
            // The height is stored before the width, hence the swapped offsets.
            return sized(ImageFormat::JPEG, be16(f + 5), be16(f + 3));
        }
        // `at` is still on the length field, so adding the length lands on the next marker: a
        // segment at 2 with length 16 moves `at` to 4, then to 20.
        at += be16(l);
    }
    return std::nullopt;
}

std::optional<ImageHeader> gif(const ReadAt& read) {
    std::uint8_t h[13];
    if (!read(0, h, sizeof h)) return std::nullopt;
    std::uint32_t width = le16(h + 6);
    std::uint32_t height = le16(h + 8);
    std::uint64_t at = 13;
    // The low three bits n stand for 2^(n+1) colours of 3 bytes: 0 skips 6 bytes, 7 skips 768.
    if (h[10] & 0x80) at += 3u << ((h[10] & 7) + 1);  // global colour table
    // The first frame may reach past the logical screen: the size is what
    // both cover.
    for (int block = 0; block < kImageHeaderMaxSegments; ++block) {
        std::uint8_t b[10];
        if (!read(at, b, 1)) return std::nullopt;
        if (b[0] == 0x2C) {
            if (!read(at, b, sizeof b)) return std::nullopt;
            // A frame at left 20 that is 90 wide widens a 100-pixel screen to 110. Two 16-bit
            // values cannot overflow the 32-bit sum.
            width = std::max<std::uint32_t>(width, le16(b + 1) + le16(b + 5));
            height = std::max<std::uint32_t>(height, le16(b + 3) + le16(b + 7));
            return sized(ImageFormat::GIF, width, height);
        }
        if (b[0] != 0x21) return std::nullopt;  // trailer or junk before any frame
        at += 2;                                // introducer and label
        // Sub-blocks up to the empty one.
        for (;;) {
            std::uint8_t n;
            if (!read(at, &n, 1)) return std::nullopt;
            at += 1 + n;
            if (n == 0) break;
            // Sub-blocks share the outer loop's counter, so one endless extension is bounded as
            // well.
            if (++block >= kImageHeaderMaxSegments) return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<ImageHeader> bmp(const ReadAt& read) {
    std::uint8_t h[26];
    // 18 bytes reach the info header's size field. The rest is read once the size tells which
    // layout follows, so a 12-byte header needs only 22 bytes in all.
    if (!read(0, h, 18)) return std::nullopt;
    const std::uint32_t infoSize = le32(h + 14);
    if (infoSize == 12) {  // the oldest header: 16-bit sides
        if (!read(0, h, 22)) return std::nullopt;
        return sized(ImageFormat::BMP, le16(h + 18), le16(h + 20));
    }
    if (infoSize < 40 || !read(0, h, sizeof h)) return std::nullopt;
    // Signed sides; a negative height is a top-down picture.
    const auto width = static_cast<std::int32_t>(le32(h + 18));
    const auto height = static_cast<std::int32_t>(le32(h + 22));
    // INT32_MIN has no positive counterpart, so negating it below would overflow. A height of -480
    // passes and becomes 480; zero is left to sized.
    if (width <= 0 || height == INT32_MIN) return std::nullopt;
    return sized(ImageFormat::BMP, static_cast<std::uint32_t>(width),
                 static_cast<std::uint32_t>(height < 0 ? -height : height));
}

std::optional<ImageHeader> tiff(const ReadAt& read, bool little) {
    auto u16 = [little](const std::uint8_t* p) { return little ? le16(p) : be16(p); };
    auto u32 = [little](const std::uint8_t* p) { return little ? le32(p) : be32(p); };
    std::uint8_t h[8];
    if (!read(0, h, sizeof h)) return std::nullopt;
    // Held in 64 bits so that the entry offsets computed from it cannot wrap.
    const std::uint64_t ifd = u32(h + 4);
    std::uint8_t c[2];
    if (!read(ifd, c, 2)) return std::nullopt;
    const std::uint32_t count = u16(c);
    std::optional<std::uint32_t> width, height;
    for (std::uint32_t i = 0; i < count && !(width && height); ++i) {
        std::uint8_t e[12];
        // Entries are 12 bytes each after the 2-byte count: with the directory at 8, entry 3 is at
        // 8 + 2 + 36 = 46.
        if (!read(ifd + 2 + 12ull * i, e, sizeof e)) return std::nullopt;
        const std::uint32_t tag = u16(e);
        // 256 is the width tag and 257 the height tag.
        if (tag != 256 && tag != 257) continue;
        const std::uint32_t type = u16(e + 2);
        std::uint32_t value;
        // A SHORT fills the first two bytes of the value field in either byte order, so it is read
        // at the same offset as a LONG.
        if (type == 3)  // SHORT
            value = u16(e + 8);
        else if (type == 4)  // LONG
            value = u32(e + 8);
        else
            return std::nullopt;
        (tag == 256 ? width : height) = value;
    }
    if (!width || !height) return std::nullopt;
    return sized(ImageFormat::TIFF, *width, *height);
}

// Reads 2, 4, then 8 bytes, so a short input fails only once the signatures that fit in it have
// been tried.
std::optional<ImageHeader> readHeader(const ReadAt& read) {
    std::uint8_t s[8];
    if (!read(0, s, 2)) return std::nullopt;
    if (s[0] == 0xFF && s[1] == 0xD8) return jpeg(read);
    if (s[0] == 'B' && s[1] == 'M') return bmp(read);
    if (!read(0, s, 4)) return std::nullopt;
    if (std::memcmp(s, "II*\0", 4) == 0) return tiff(read, true);
    if (std::memcmp(s, "MM\0*", 4) == 0) return tiff(read, false);
    if (!read(0, s, 8)) return std::nullopt;
    if (std::memcmp(s, "\x89PNG\r\n\x1a\n", 8) == 0) return png(read);
    if (std::memcmp(s, "GIF87a", 6) == 0 || std::memcmp(s, "GIF89a", 6) == 0) return gif(read);
    return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> readImageHeader(const std::uint8_t* bytes, std::size_t length) {
    if (!bytes) return std::nullopt;
    return readHeader([bytes, length](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        // Subtracting after the first test avoids the overflow that offset + n could have. With
        // length 10, offset 8 and n 4, 4 > 2 fails the read.
        if (offset > length || n > length - offset) return false;
        std::memcpy(into, bytes + offset, n);
        return true;
    });
}

std::optional<ImageHeader> readImageHeaderOfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto header = readHeader([fd](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        // Keeps offset + n within a signed 64-bit file offset.
        if (offset > static_cast<std::uint64_t>(INT64_MAX - n)) return false;
        std::size_t done = 0;
        while (done < n) {
            // pread may return fewer bytes than asked, so the loop continues from `done`; end of
            // file and errors both fail the read. It takes an explicit position, which lets
            // parsers go back to offset 0.
            const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(offset + done));
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    });
    ::close(fd);
    return header;
}

const char* imageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::PNG: return "PNG";
        case ImageFormat::JPEG: return "JPEG";
        case ImageFormat::GIF: return "GIF";
        case ImageFormat::BMP: return "BMP";
        case ImageFormat::TIFF: return "TIFF";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "?";
}

}  // namespace platform
