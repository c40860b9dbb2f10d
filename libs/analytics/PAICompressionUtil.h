// Deflate (zlib format), gzip and raw-deflate compression of request bodies,
// and the matching inflation, over zlib's stream interface. Every operation
// yields a new buffer, or nothing for an empty input or a failure (logged).
//
//   auto body = PAICompressionUtil::pai_dataByGzippingData(payload);
//   auto back = PAICompressionUtil::pai_dataByInflatingData(*body);   // zlib or gzip header detected
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/foundation/Data.h"

class PAICompressionUtil {
public:
    PAICompressionUtil() = delete;

    enum Mode : int { kZlibFormat = 0, kGzipFormat = 1, kRawDeflate = 2 };
    // zlib's default level; other levels are clamped to 1..9.
    static constexpr int kDefaultLevel = -1;

    using Bytes = std::optional<platform::Data>;

    static Bytes pai_dataByCompressingBytes(const void* bytes, std::size_t length, int compressionLevel, Mode mode);
    static Bytes pai_dataByInflatingBytes(const void* bytes, std::size_t length, bool isRawData);

    static Bytes pai_dataByGzippingBytes(const void* bytes, std::size_t length, int level = kDefaultLevel) {
        return pai_dataByCompressingBytes(bytes, length, level, kGzipFormat);
    }
    static Bytes pai_dataByGzippingData(const platform::Data& data, int level = kDefaultLevel) {
        return pai_dataByGzippingBytes(data.data(), data.size(), level);
    }
    static Bytes pai_dataByDeflatingBytes(const void* bytes, std::size_t length, int level = kDefaultLevel) {
        return pai_dataByCompressingBytes(bytes, length, level, kZlibFormat);
    }
    static Bytes pai_dataByDeflatingData(const platform::Data& data, int level = kDefaultLevel) {
        return pai_dataByDeflatingBytes(data.data(), data.size(), level);
    }
    static Bytes pai_dataByRawDeflatingBytes(const void* bytes, std::size_t length, int level = kDefaultLevel) {
        return pai_dataByCompressingBytes(bytes, length, level, kRawDeflate);
    }
    static Bytes pai_dataByRawDeflatingData(const platform::Data& data, int level = kDefaultLevel) {
        return pai_dataByRawDeflatingBytes(data.data(), data.size(), level);
    }
    static Bytes pai_dataByInflatingBytes(const void* bytes, std::size_t length) {
        return pai_dataByInflatingBytes(bytes, length, false);
    }
    static Bytes pai_dataByInflatingData(const platform::Data& data) {
        return pai_dataByInflatingBytes(data.data(), data.size(), false);
    }
    static Bytes pai_dataByRawInflatingBytes(const void* bytes, std::size_t length) {
        return pai_dataByInflatingBytes(bytes, length, true);
    }
    static Bytes pai_dataByRawInflatingData(const platform::Data& data) {
        return pai_dataByInflatingBytes(data.data(), data.size(), true);
    }
};
