// Readers that bring resource bytes into memory: a whole file, a gzip file, a
// KNZ file (a 16-byte header in front of a zlib stream) and a zlib or gzip
// block already in memory.
//
// Each hands back a buffer from the standard allocator that the caller
// releases with free(). On failure the out pointer is set to null and the
// result is -1 (file readers) or 0 (memory inflate). The functions keep no
// state, so any thread may call them.
//
//   unsigned char* bytes = nullptr;
//   int length = knInflateKNZFile(path.c_str(), &bytes);
//   if (length >= 0) { use(bytes, length); free(bytes); }
//
// KNZ layout, multi-byte fields big-endian:
//
//   offset  size  field
//        0     4  signature "KNZ!"
//        4     2  compression type, 0 = zlib (the only one)
//        6     2  version, at most 2
//        8     4  reserved
//       12     4  uncompressed length
//       16     -  zlib stream
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kKNInflateDefaultHint = 262144;
inline constexpr std::uint32_t kKNGZipFirstChunk = 524288;
inline constexpr std::uint32_t kKNZHeaderSize = 16;

// The whole file, in a buffer of exactly its size. An empty file gives 0 with
// a (one-byte) buffer the caller still frees.
std::int64_t knLoadFileIntoMemory(const char* path, unsigned char** out);

// The decompressed contents of a gzip file. A file that is not gzip is
// returned as it stands; a gzip stream that breaks off early is an error.
int knInflateGZipFile(const char* path, unsigned char** out);

// The decompressed contents of a KNZ file; the result is the number of bytes
// that were actually inflated.
int knInflateKNZFile(const char* path, unsigned char** out);

// Inflates a zlib or gzip block (told apart by its header), starting with an
// output buffer of `outLengthHint` bytes and doubling it as needed. The
// buffer handed back may be larger than the result.
std::uint32_t knInflateMemoryWithHint(const unsigned char* in, std::uint32_t inLength, unsigned char** out,
                                      std::int32_t outLengthHint);

// Inflates a zlib or gzip block, producing no more than `maxLength` + 1
// bytes: the result is the inflated length, `maxLength` + 1 when the stream
// holds more than `maxLength` bytes, and -1 (no buffer) when it is damaged.
// For readers that know the size they expect: a small block that inflates
// to gigabytes costs no more than that size.
std::int64_t knInflateMemoryAtMost(const unsigned char* in, std::uint32_t inLength, unsigned char** out,
                                   std::uint32_t maxLength);

// knInflateMemoryWithHint with a 256 KiB first buffer.
std::uint32_t knInflateMemory(const unsigned char* in, std::uint32_t inLength, unsigned char** out);
