/*
 * Runs whole in-memory buffers through zlib in either direction. Both functions refuse unusable
 * input, initialise a stream, then drain it through a small stack buffer into the result until
 * zlib reports the stream's end. No state outlives a call, and an error on the way discards the
 * partial output.
 */
#include "analytics/PAICompressionUtil.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/foundation/Log.h"

namespace {

constexpr std::size_t kChunk = 1024;

// zlib counts input in a 32-bit uInt on these platforms, so a longer length would be cut by the
// casts to avail_in.
bool refused(const void* bytes, std::size_t length) {
    return bytes == nullptr || length == 0 || length > std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

PAICompressionUtil::Bytes PAICompressionUtil::pai_dataByCompressingBytes(const void* bytes, std::size_t length,
                                                                         int compressionLevel, Mode mode) {
    if (refused(bytes, length)) return std::nullopt;
    int level = compressionLevel == -1 ? Z_DEFAULT_COMPRESSION : std::clamp(compressionLevel, 1, 9);
    // The value picks the wrapper: 31 writes gzip, -15 no header or checksum, 15 zlib.
    int windowBits = mode == kGzipFormat ? 15 + 16 : mode == kRawDeflate ? -15 : 15;

    z_stream stream{};
    int status = deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        platform::log("Failed to init for deflate w/ level %d, error %d", level, status);
        return std::nullopt;
    }
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    stream.avail_in = static_cast<uInt>(length);

    platform::Data out;
    out.reserve(length / 4);
    Bytef buffer[kChunk];
    // Z_FINISH is repeated while zlib answers Z_OK, which means the buffer filled up: 2500
    // compressed bytes take rounds of 1024, 1024 and 452.
    do {
        stream.next_out = buffer;
        stream.avail_out = kChunk;
        status = deflate(&stream, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END) {
            platform::log("Error trying to deflate some of the payload, error %d", status);
            deflateEnd(&stream);
            return std::nullopt;
        }
        out.insert(out.end(), buffer, buffer + (kChunk - stream.avail_out));
    } while (status != Z_STREAM_END);

    if (stream.avail_in != 0) platform::log("finished deflate w/o using all input, %u bytes left", stream.avail_in);
    deflateEnd(&stream);
    return out;
}

PAICompressionUtil::Bytes PAICompressionUtil::pai_dataByInflatingBytes(const void* bytes, std::size_t length,
                                                                       bool isRawData) {
    if (refused(bytes, length)) return std::nullopt;
    z_stream stream{};
    // 47 detects a zlib or gzip header; raw data has none, so the caller must say so.
    int status = inflateInit2(&stream, isRawData ? -15 : 15 + 32);
    if (status != Z_OK) {
        platform::log("Failed to init for inflate, error %d", status);
        return std::nullopt;
    }
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    stream.avail_in = static_cast<uInt>(length);

    platform::Data out;
    out.reserve(length * 4);
    Bytef buffer[kChunk];
    do {
        stream.next_out = buffer;
        stream.avail_out = kChunk;
        status = inflate(&stream, Z_NO_FLUSH);
        // Truncated input ends here too: with nothing left to read, inflate makes no progress and
        // returns Z_BUF_ERROR, so the loop cannot spin.
        if (status != Z_OK && status != Z_STREAM_END) {
            platform::log("Error trying to inflate some of the payload, error %d: %s", status,
                          stream.msg ? stream.msg : "");
            inflateEnd(&stream);
            return std::nullopt;
        }
        out.insert(out.end(), buffer, buffer + (kChunk - stream.avail_out));
    } while (status != Z_STREAM_END);

    inflateEnd(&stream);
    // Bytes after the stream's end void the result: two gzip members joined together yield
    // nothing, not the first one's contents.
    if (stream.avail_in != 0) {
        // A log line only: no stored file or peer reads it, so it is spelt right.
        platform::log("finished inflate w/o using all input, %u bytes left", stream.avail_in);
        return std::nullopt;
    }
    return out;
}
