#include "knot2d/support/ZipUtils.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "knot2d/knMacros.h"
#include "platform/foundation/FileDescriptor.h"

namespace {

constexpr std::uint32_t kMaxResult = std::numeric_limits<std::int32_t>::max();
// Deflate never expands more than this per input byte, so a header that
// promises more than that is lying and must not decide an allocation.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

std::uint16_t readBE16(const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); }

std::uint32_t readBE32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

}  // namespace

std::int64_t knLoadFileIntoMemory(const char* path, unsigned char** out) {
    KNAssert(out != nullptr, "knLoadFileIntoMemory: invalid 'out' parameter");
    *out = nullptr;
    platform::FileStream f(std::fopen(path, "rb"));
    if (!f) return -1;
    // Only a regular file has a size to read by; a directory opens but
    // reports a meaningless one.
    struct stat info;
    if (fstat(fileno(f.get()), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return -1;

    // One byte at least, so an empty file still gives a buffer to free.
    auto* buffer = static_cast<unsigned char*>(std::malloc(size > 0 ? size_t(size) : 1));
    if (!buffer) return -1;
    if (std::fread(buffer, 1, size_t(size), f.get()) != size_t(size)) {
        std::free(buffer);
        return -1;
    }
    *out = buffer;
    return size;
}

int knInflateGZipFile(const char* path, unsigned char** out) {
    KNAssert(out != nullptr, "knInflateGZipFile: invalid 'out' parameter");
    *out = nullptr;
    gzFile file = gzopen(path, "rb");
    if (!file) return -1;

    std::uint32_t chunk = kKNGZipFirstChunk;
    std::uint32_t bufferSize = chunk;
    std::uint32_t total = 0;
    auto* buffer = static_cast<unsigned char*>(std::malloc(bufferSize));
    bool failed = buffer == nullptr;

    // Chunks double, and the buffer grows by each new chunk, so a large file
    // needs few reallocations: 512 KiB, 1.5 MiB, 3.5 MiB, 7.5 MiB...
    while (!failed) {
        const int read = gzread(file, buffer + total, chunk);
        if (read < 0) {
            failed = true;
            break;
        }
        total += std::uint32_t(read);
        if (std::uint32_t(read) < chunk) break;
        if (chunk > (kMaxResult - bufferSize) / 2) {
            failed = true;  // the result would not fit the signed length
            break;
        }
        chunk *= 2;
        auto* grown = static_cast<unsigned char*>(std::realloc(buffer, bufferSize + chunk));
        if (!grown) {
            failed = true;
            break;
        }
        buffer = grown;
        bufferSize += chunk;
    }
    if (!failed) {
        // The reader reports a stream that breaks off before its end only
        // through the error state, not the read count: that is lost data.
        int errnum = Z_OK;
        gzerror(file, &errnum);
        if (errnum != Z_OK) failed = true;
    }
    gzclose(file);
    if (failed) {
        std::free(buffer);
        return -1;
    }
    *out = buffer;
    return int(total);
}

int knInflateKNZFile(const char* path, unsigned char** out) {
    KNAssert(out != nullptr, "knInflateKNZFile: invalid 'out' parameter");
    *out = nullptr;
    unsigned char* file = nullptr;
    const std::int64_t fileLength = knLoadFileIntoMemory(path, &file);
    if (fileLength < 0) return -1;

    const bool headerOk = fileLength >= std::int64_t(kKNZHeaderSize) && std::memcmp(file, "KNZ!", 4) == 0 &&
                          readBE16(file + 6) <= 2 && readBE16(file + 4) == 0;
    if (!headerOk) {
        std::free(file);
        return -1;
    }
    const std::uint32_t len = readBE32(file + 12);
    const std::uint64_t compressedLength = std::uint64_t(fileLength) - kKNZHeaderSize;
    if (len > kMaxResult || len > compressedLength * kMaxDeflateRatio + 64) {
        std::free(file);
        return -1;
    }

    auto* buffer = static_cast<unsigned char*>(std::malloc(len > 0 ? len : 1));
    if (!buffer) {
        std::free(file);
        return -1;
    }
    uLongf destLength = len;
    const int err = uncompress(buffer, &destLength, file + kKNZHeaderSize, uLong(compressedLength));
    std::free(file);
    if (err != Z_OK) {
        std::free(buffer);
        return -1;
    }
    *out = buffer;
    // What was inflated, which a damaged file can make shorter than the header says.
    return int(destLength);
}

std::uint32_t knInflateMemoryWithHint(const unsigned char* in, std::uint32_t inLength, unsigned char** out,
                                      std::int32_t outLengthHint) {
    *out = nullptr;
    std::uint32_t bufferSize = outLengthHint > 0 ? std::uint32_t(outLengthHint) : 1;
    auto* buffer = static_cast<unsigned char*>(std::malloc(bufferSize));
    if (!buffer) return 0;

    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    strm.next_in = const_cast<Bytef*>(in);
    strm.avail_in = inLength;
    strm.next_out = buffer;
    strm.avail_out = bufferSize;

    // 15 window bits plus 32: the stream may carry a zlib or a gzip header.
    if (inflateInit2(&strm, 15 + 32) != Z_OK) {
        std::free(buffer);
        return 0;
    }

    bool ok = false;
    for (;;) {
        const int err = inflate(&strm, Z_NO_FLUSH);
        if (err == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (err != Z_OK && err != Z_BUF_ERROR) break;  // data, memory, dictionary or stream error
        if (strm.avail_out != 0) {
            // Room is left, so only the input can be missing: a stream that
            // broke off can never end, and growing the buffer would go on
            // forever.
            if (strm.avail_in == 0 || err == Z_BUF_ERROR) break;
            continue;
        }
        if (bufferSize > kMaxResult / 2) break;
        auto* grown = static_cast<unsigned char*>(std::realloc(buffer, size_t(bufferSize) * 2));
        if (!grown) break;
        buffer = grown;
        strm.next_out = buffer + bufferSize;
        strm.avail_out = bufferSize;
        bufferSize *= 2;
    }
    const std::uint32_t length = bufferSize - strm.avail_out;
    if (inflateEnd(&strm) != Z_OK) ok = false;
    if (!ok) {
        std::free(buffer);
        return 0;
    }
    *out = buffer;
    return length;
}

std::int64_t knInflateMemoryAtMost(const unsigned char* in, std::uint32_t inLength, unsigned char** out,
                                   std::uint32_t maxLength) {
    *out = nullptr;
    const std::uint64_t room = std::uint64_t(maxLength) + 1;
    if (room > kMaxResult) return -1;
    auto* buffer = static_cast<unsigned char*>(std::malloc(size_t(room)));
    if (!buffer) return -1;

    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    strm.next_in = const_cast<Bytef*>(in);
    strm.avail_in = inLength;
    strm.next_out = buffer;
    strm.avail_out = std::uint32_t(room);
    if (inflateInit2(&strm, 15 + 32) != Z_OK) {
        std::free(buffer);
        return -1;
    }
    // One call inflates until the stream ends, the room is full or the
    // input runs out; full room means the stream holds more than asked for.
    const int err = inflate(&strm, Z_FINISH);
    const std::uint64_t length = room - strm.avail_out;
    inflateEnd(&strm);
    if (err != Z_STREAM_END && !(strm.avail_out == 0 && (err == Z_OK || err == Z_BUF_ERROR))) {
        std::free(buffer);
        return -1;
    }
    *out = buffer;
    return std::int64_t(length);
}

std::uint32_t knInflateMemory(const unsigned char* in, std::uint32_t inLength, unsigned char** out) {
    return knInflateMemoryWithHint(in, inLength, out, std::int32_t(kKNInflateDefaultHint));
}
