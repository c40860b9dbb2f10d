/*
 * Exercises the readers that load whole files and inflate gzip files, KNZ files and zlib or gzip
 * data in memory. Inputs are built here with zlib from pattern(), and the inflated bytes are
 * compared with the original. On success the caller owns a buffer that must be freed, hence Owned.
 * On failure the file readers return -1 and the memory readers 0, and the out pointer is set to
 * null.
 */
#include "knot2d/support/ZipUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/Exception.h"
#include "support/TestSupport.h"

namespace zip_utils_test_cpp {

namespace {

using Bytes = std::vector<unsigned char>;

// Frees a reader's buffer at scope end.
struct Owned {
    unsigned char* p = nullptr;
    // The readers' buffers are released with free, which also accepts null when nothing was
    // loaded.
    ~Owned() { std::free(p); }
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // Compressible but not trivially so.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    return b;
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A zlib stream (windowBits 15) or a gzip stream (31), with an optional preset dictionary.
Bytes deflateBytes(const Bytes& data, int windowBits, const std::string& dictionary = "") {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!dictionary.empty()) {
        // Has to come before the first deflate call. The stream then records that a dictionary is
        // needed, and inflating cannot go on without it.
        deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
    }
    // deflateBound gives an upper limit for the compressed size, so a single deflate call with
    // Z_FINISH can complete the stream.
    Bytes out(deflateBound(&s, uLong(data.size())) + 64);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Builds a 16-byte header with big-endian fields, followed by a zlib stream. The header holds
// signature, type, version, four zero bytes and the promised length. headerLength is independent
// of data.size(), so a test can make the two disagree; 5000 (0x1388) is stored as 00 00 13 88. sig
// must hold at least four characters.
Bytes knz(const Bytes& data, std::uint32_t headerLength, std::uint16_t version = 2, std::uint16_t type = 0,
          const char* sig = "KNZ!") {
    Bytes out(sig, sig + 4);
    out.push_back(type >> 8);
    out.push_back(type & 0xFF);
    out.push_back(version >> 8);
    out.push_back(version & 0xFF);
    out.insert(out.end(), {0, 0, 0, 0});
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((headerLength >> shift) & 0xFF);
    const Bytes z = deflateBytes(data, 15);
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

Bytes contents(const unsigned char* p, std::size_t n) { return Bytes(p, p + n); }

TEST(ZipUtilsTest, LoadFileIntoMemory) {
    knot_test::TempDir dir;
    const Bytes data = pattern(70000);
    writeFile(dir.file("whole"), data);
    writeFile(dir.file("empty"), {});

    Owned out;
    ASSERT_EQ(knLoadFileIntoMemory(dir.file("whole").c_str(), &out.p), 70000);
    EXPECT_EQ(contents(out.p, 70000), data);

    Owned empty;
    EXPECT_EQ(knLoadFileIntoMemory(dir.file("empty").c_str(), &empty.p), 0);
    EXPECT_NE(empty.p, nullptr);

    // Starts out non-null so that a null afterwards proves the reader cleared it. It is a plain
    // pointer because Owned would pass this made-up address to free if the reader left it alone.
    unsigned char* missing = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(knLoadFileIntoMemory(dir.file("absent").c_str(), &missing), -1);
    EXPECT_EQ(missing, nullptr);
    // On Linux a directory can be opened for reading and only the read fails, so a successful open
    // does not prove there is a file.
    unsigned char* directory = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(knLoadFileIntoMemory(dir.str().c_str(), &directory), -1);
    EXPECT_EQ(directory, nullptr);
}

TEST(ZipUtilsTest, FileReadersAssertOnMissingOut) {
    struct Case {
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        // They must all return int, hence the cast in the first one.
        int (*call)();
        const char* message;
    };
    const Case cases[] = {
        {[] { return int(knLoadFileIntoMemory("x", nullptr)); }, "knLoadFileIntoMemory: invalid 'out' parameter"},
        {[] { return knInflateGZipFile("x", nullptr); }, "knInflateGZipFile: invalid 'out' parameter"},
        {[] { return knInflateKNZFile("x", nullptr); }, "knInflateKNZFile: invalid 'out' parameter"},
    };
    for (const auto& c : cases) EXPECT_EQ(knot_test::assertionReason(c.call), c.message);
}

TEST(ZipUtilsTest, GZipFileSizesAroundTheChunks) {
    knot_test::TempDir dir;
    // Empty, small, exactly the first chunk (full read, then a read of 0),
    // one past it, and enough for several growths.
    for (std::size_t size : {std::size_t(0), std::size_t(1000), std::size_t(524288), std::size_t(524289),
                             std::size_t(3 * 1024 * 1024 + 17)}) {
        const Bytes data = pattern(size);
        const std::string path = dir.file("f" + std::to_string(size) + ".gz");
        gzFile gz = gzopen(path.c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        // An empty vector may hand out a null pointer, so size 0 skips the write and leaves the
        // file to gzopen and gzclose.
        if (size) {
            ASSERT_EQ(gzwrite(gz, data.data(), unsigned(size)), int(size));
        }
        // Closing writes the remaining data and the trailer, so it must precede the read.
        gzclose(gz);

        Owned out;
        ASSERT_EQ(knInflateGZipFile(path.c_str(), &out.p), int(size)) << size;
        ASSERT_NE(out.p, nullptr);
        EXPECT_EQ(contents(out.p, size), data) << size;
    }
}

TEST(ZipUtilsTest, GZipFileFailures) {
    knot_test::TempDir dir;
    const Bytes data = pattern(200000);
    const Bytes gz = deflateBytes(data, 31);

    Bytes truncated(gz.begin(), gz.begin() + std::ptrdiff_t(gz.size() / 2));
    writeFile(dir.file("truncated.gz"), truncated);
    Bytes badCrc = gz;
    // The trailer is a 4-byte CRC and then a 4-byte length, so the sixth byte from the end lies in
    // the CRC. The data inflates in full and only the check at the end fails.
    badCrc[badCrc.size() - 6] ^= 0xFF;  // the CRC sits in the 8-byte trailer
    writeFile(dir.file("crc.gz"), badCrc);

    for (const char* name : {"truncated.gz", "crc.gz", "absent.gz"}) {
        unsigned char* out = reinterpret_cast<unsigned char*>(1);
        EXPECT_EQ(knInflateGZipFile(dir.file(name).c_str(), &out), -1) << name;
        EXPECT_EQ(out, nullptr) << name;
    }

    // A file that is not gzip at all comes back as it stands.
    const Bytes plain = {'p', 'l', 'a', 'i', 'n'};
    writeFile(dir.file("plain"), plain);
    Owned out;
    ASSERT_EQ(knInflateGZipFile(dir.file("plain").c_str(), &out.p), 5);
    EXPECT_EQ(contents(out.p, 5), plain);
}

TEST(ZipUtilsTest, KNZGoodFiles) {
    knot_test::TempDir dir;
    const Bytes data = pattern(100000);
    for (std::uint16_t version : {0, 1, 2}) {
        const std::string path = dir.file("v" + std::to_string(version) + ".knz");
        writeFile(path, knz(data, 100000, version));
        Owned out;
        ASSERT_EQ(knInflateKNZFile(path.c_str(), &out.p), 100000) << version;
        EXPECT_EQ(contents(out.p, data.size()), data);
    }
    // Empty contents.
    writeFile(dir.file("empty.knz"), knz({}, 0));
    Owned out;
    EXPECT_EQ(knInflateKNZFile(dir.file("empty.knz").c_str(), &out.p), 0);
    EXPECT_NE(out.p, nullptr);
}

TEST(ZipUtilsTest, KNZReportsWhatWasInflated) {
    // The header promises more than the stream holds: the result is what was
    // really inflated, not the header's figure.
    knot_test::TempDir dir;
    const Bytes data = pattern(1000);
    // The opposite case, a header that promises less than the stream holds, is an error and is
    // tested with the malformed files.
    writeFile(dir.file("long.knz"), knz(data, 5000));
    Owned out;
    ASSERT_EQ(knInflateKNZFile(dir.file("long.knz").c_str(), &out.p), 1000);
    EXPECT_EQ(contents(out.p, 1000), data);
}

TEST(ZipUtilsTest, KNZMalformedFiles) {
    knot_test::TempDir dir;
    const Bytes data = pattern(4000);
    Bytes corrupt = knz(data, 4000);
    // Both offsets lie past the 16-byte file header and the 2-byte zlib header, so the compressed
    // data itself is damaged.
    corrupt[20] ^= 0x55;
    corrupt[30] ^= 0x55;
    Bytes truncated = knz(data, 4000);
    // Ten bytes take the 4-byte checksum and the last 6 bytes of compressed data.
    truncated.resize(truncated.size() - 10);
    const Bytes good = knz(data, 4000);

    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"version 3", knz(data, 4000, 3)},
        {"compression type 1", knz(data, 4000, 2, 1)},
        {"wrong signature", knz(data, 4000, 2, 0, "KNZ?")},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 15)},
        {"header only", Bytes(good.begin(), good.begin() + 16)},
        {"header smaller than the data", knz(data, 3999)},
        {"corrupt stream", corrupt},
        {"truncated stream", truncated},
        {"length past any deflate ratio", knz(data, 0xFFFFFFF0u)},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("bad.knz");
        writeFile(path, c.file);
        unsigned char* out = reinterpret_cast<unsigned char*>(1);
        EXPECT_EQ(knInflateKNZFile(path.c_str(), &out), -1) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(knInflateKNZFile(dir.file("absent.knz").c_str(), &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(ZipUtilsTest, InflateMemoryDetectsZlibAndGzip) {
    const Bytes data = pattern(700000);  // larger than the default hint: grows twice
    // 31 is 15 plus 16, zlib's way to ask for a gzip wrapper. The reader is not told which of the
    // two it gets.
    for (int windowBits : {15, 31}) {
        const Bytes z = deflateBytes(data, windowBits);
        Owned out;
        ASSERT_EQ(knInflateMemory(z.data(), std::uint32_t(z.size()), &out.p), data.size()) << windowBits;
        EXPECT_EQ(contents(out.p, data.size()), data);
    }
    // A tiny hint doubles many times and still gives the same bytes.
    const Bytes z = deflateBytes(data, 15);
    // Doubling from 1 takes 20 steps to reach 1048576, the first such size that holds 700000
    // bytes; from 1000 it takes 10. Zero and negative hints cannot grow by doubling, yet must work
    // as well.
    for (std::int32_t hint : {1, 16, 1000, 0, -5}) {
        Owned out;
        ASSERT_EQ(knInflateMemoryWithHint(z.data(), std::uint32_t(z.size()), &out.p, hint), data.size()) << hint;
        EXPECT_EQ(contents(out.p, data.size()), data);
    }
    // An empty payload.
    const Bytes empty = deflateBytes({}, 31);
    Owned out;
    EXPECT_EQ(knInflateMemory(empty.data(), std::uint32_t(empty.size()), &out.p), 0u);
    // The memory readers return 0 both for an empty payload and for a failure; only the pointer
    // tells them apart.
    EXPECT_NE(out.p, nullptr);
}

TEST(ZipUtilsTest, InflateMemoryFailures) {
    const Bytes data = pattern(300000);
    const Bytes z = deflateBytes(data, 15);
    Bytes corrupt = z;
    // Starts behind the 2-byte zlib header, which stays valid, so the failure has to come from
    // what follows it.
    for (std::size_t i = 10; i < corrupt.size(); i += 97) corrupt[i] ^= 0xA5;

    // The stream cut by 4 bytes loses exactly its checksum: the compressed data is whole, but the
    // end of the stream is not reached. A windowBits of -15 gives bare deflate data with neither
    // header nor trailer.
    struct Case {
        const char* name;
        Bytes input;
        std::int32_t hint;
    };
    const Case cases[] = {
        {"corrupt", corrupt, 262144},
        // A stream that breaks off can never end: it must fail, not grow on.
        {"truncated", Bytes(z.begin(), z.begin() + std::ptrdiff_t(z.size() / 2)), 262144},
        {"truncated, small hint", Bytes(z.begin(), z.begin() + std::ptrdiff_t(z.size() - 4)), 64},
        {"truncated gzip",
         [&] {
             Bytes g = deflateBytes(data, 31);
             // Leaves the compressed data whole and cuts into the 8-byte trailer.
             g.resize(g.size() - 3);
             return g;
         }(),
         262144},
        {"no header", deflateBytes(data, -15), 262144},
        {"needs a dictionary", deflateBytes(data, 15, "dictionary"), 262144},
        {"empty input", Bytes{}, 262144},
        {"garbage", Bytes{'h', 'e', 'l', 'l', 'o'}, 262144},
    };
    for (const auto& c : cases) {
        unsigned char* out = reinterpret_cast<unsigned char*>(1);
        EXPECT_EQ(knInflateMemoryWithHint(c.input.data(), std::uint32_t(c.input.size()), &out, c.hint), 0u) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
}

}  // namespace

}  // namespace zip_utils_test_cpp
