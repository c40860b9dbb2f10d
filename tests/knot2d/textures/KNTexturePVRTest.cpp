// PVR files of versions 2 and 3, plain and compressed, written by the test.
#include "knot2d/KNTexturePVR.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>

#include "knot2d/KNShaderCache.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "support/TestSupport.h"
#include "support/knot2d/TextureTestSupport.h"

namespace kn_texture_pvr_test_cpp {

using platform::Ref;
using texture_test::RGBA;

namespace {

// resize + memcpy: GCC 12 misreads vector::insert at the end as out of bounds.
void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    const std::size_t at = out.size();
    out.resize(at + more.size());
    // The data pointer of an empty vector may be null, and memcpy must not be given null even for
    // a length of 0.
    if (!more.empty()) std::memcpy(out.data() + at, more.data(), more.size());
}

// Stores v with its lowest byte first, whatever the byte order of the host: 52 becomes 34 00 00 00
// in hex. It overwrites and does not grow the vector, so at + 4 must lie within out.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Version 2: 52-byte header, then the data.
std::vector<std::uint8_t> pvr2(std::uint32_t w, std::uint32_t h, std::uint32_t pixelType, std::uint32_t alphaMask,
                               const std::vector<std::uint8_t>& data, std::optional<std::uint32_t> dataLength = {}) {
    // Fields not set below stay 0. Among them is the one at offset 12, so the file does not state
    // how many levels it holds.
    std::vector<std::uint8_t> out(52, 0);
    put32(out, 0, 52);
    // The height comes before the width here, as it does in version 3.
    put32(out, 4, h);
    put32(out, 8, w);
    put32(out, 16, 0x8000 | pixelType);  // other flag bits are ignored
    // A caller can claim a length that differs from the data really appended, which is how the
    // malformed files are made.
    put32(out, 20, dataLength.value_or(static_cast<std::uint32_t>(data.size())));
    put32(out, 40, alphaMask);
    put32(out, 44, 0x21525650);
    append(out, data);
    return out;
}

// Version 3: 52-byte header, metadata, then the data.
std::vector<std::uint8_t> pvr3(std::uint64_t format, std::uint32_t w, std::uint32_t h, std::uint32_t levels,
                               std::uint32_t flags, const std::vector<std::uint8_t>& data, std::uint32_t metadata = 0,
                               std::optional<std::uint32_t> metadataField = {}) {
    // As in pvr2, fields that are not set stay 0.
    std::vector<std::uint8_t> out(52, 0);
    put32(out, 0, 0x03525650);
    put32(out, 4, flags);
    // The 64-bit format is split over two words, low half first: 0x0005060500626772 is stored as
    // 0x00626772 and then 0x00050605.
    put32(out, 8, static_cast<std::uint32_t>(format));
    put32(out, 12, static_cast<std::uint32_t>(format >> 32));
    put32(out, 24, h);
    put32(out, 28, w);
    put32(out, 32, 1);
    put32(out, 36, 1);
    put32(out, 40, 1);
    put32(out, 44, levels);
    // The size in the header can be made to disagree with the bytes that follow, for files whose
    // metadata claims too much.
    put32(out, 48, metadataField.value_or(metadata));
    // Filler of a value that no test pixel has, so a reader that failed to skip the metadata would
    // show wrong colours.
    append(out, std::vector<std::uint8_t>(metadata, 0xEE));
    append(out, data);
    return out;
}

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& in) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of
    // its own.
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so that one deflate call with Z_FINISH completes the stream.
    std::vector<std::uint8_t> out(deflateBound(&z, in.size()) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer down to the bytes really written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Puts a 16-byte header in front of a zlib stream. The header carries the unpacked size, so a
// reader can allocate before it inflates.
std::vector<std::uint8_t> knz(const std::vector<std::uint8_t>& in) {
    uLongf size = compressBound(in.size());
    std::vector<std::uint8_t> body(size);
    // Goes in as the room available and comes out as the number of bytes written, which the resize
    // below needs.
    compress(body.data(), &size, in.data(), in.size());
    body.resize(size);
    // Signature, type 0, version 2, reserved, big-endian length.
    std::vector<std::uint8_t> out(16, 0);
    std::memcpy(out.data(), "KNZ!", 4);
    // The version is big-endian over bytes 6 and 7, so the 2 goes into the second of them.
    out[7] = 2;
    const auto n = static_cast<std::uint32_t>(in.size());
    // Highest byte first, the opposite of put32: a 68-byte file gives 00 00 00 44 in hex.
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    append(out, body);
    return out;
}

constexpr std::uint64_t kV3RGBA8888 = 0x0808080861626772ULL;
constexpr std::uint64_t kV3RGB565 = 0x0005060500626772ULL;
constexpr std::uint64_t kV3A8 = 0x0000000800000061ULL;
constexpr std::uint64_t kV3LA88 = 0x000008080000616CULL;

// 2 x 2 RGBA: red, green / blue, white.
const std::vector<std::uint8_t> kRGBA = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

// Fixed capabilities for the tests that call knPVRParse directly, so that their results do not
// hang on the driver. Under them a PVRTC file parses and a BGRA file is refused.
const knPVRSupport kMesa{true, false};

// Takes PVR bytes through a real file, so a test covers the unpacking by file name, the parsing
// and the upload together.
class KNTexturePVRTest : public texture_test::TextureTest {
protected:
    // Returns null when the load fails, and the half-made texture goes with its reference. The
    // name matters, because its extension tells the reader which container to unpack. A second
    // call with the same name overwrites the file.
    Ref<KNTexture2D> load(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = _dir.file(name);
        EXPECT_TRUE(platform::writeFile(path, bytes));
        auto texture = platform::make<KNTexture2D>();
        if (!texture->initWithPVRFile(path)) return nullptr;
        return texture;
    }
    knot_test::TempDir _dir;
};

TEST_F(KNTexturePVRTest, UncompressedFilesOfBothVersionsInEveryContainer) {
    // RGB565 (little-endian 16-bit): red, green / blue, white.
    const std::vector<std::uint8_t> rgb565 = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF};
    // One file with the format and the texel expected from it.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        KNTexture2DPixelFormat format;
        RGBA bottomLeft;  // texel (0, 1)
    };
    // The same bytes go into the first three cases, plain, gzipped and as KNZ, so a difference
    // between them can come only from the container.
    const auto v2 = pvr2(2, 2, 0x12, 0xFF, kRGBA);
    // The texel checked is the third one stored. For g that is alpha 30 over black, for h the pair
    // 5 and 6, which reads as grey 5 with alpha 6, and for i the third triple, 0, 0, 255. Case e
    // has 7 bytes of metadata, so its pixels start at an odd offset.
    const std::vector<Case> cases = {
        {"a.pvr", v2, kKNTexture2DPixelFormat_RGBA8888, {0, 0, 255, 255}},
        {"b.pvr.gz", gzip(v2), kKNTexture2DPixelFormat_RGBA8888, {0, 0, 255, 255}},
        {"c.PVR.KNZ", knz(v2), kKNTexture2DPixelFormat_RGBA8888, {0, 0, 255, 255}},
        {"d.pvr", pvr3(kV3RGBA8888, 2, 2, 1, 0, kRGBA), kKNTexture2DPixelFormat_RGBA8888, {0, 0, 255, 255}},
        {"e.pvr.knz", knz(pvr3(kV3RGB565, 2, 2, 1, 0, rgb565, 7)), kKNTexture2DPixelFormat_RGB565, {0, 0, 255, 255}},
        {"f.pvr", pvr2(2, 2, 0x13, 0, rgb565), kKNTexture2DPixelFormat_RGB565, {0, 0, 255, 255}},
        {"g.pvr", pvr3(kV3A8, 2, 2, 1, 0, {10, 20, 30, 40}), kKNTexture2DPixelFormat_A8, {0, 0, 0, 30}},
        {"h.pvr.gz",
         gzip(pvr3(kV3LA88, 2, 2, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8})),
         kKNTexture2DPixelFormat_AI88,
         {5, 5, 5, 6}},
        {"i.pvr",
         pvr2(2, 2, 0x15, 0, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}),
         kKNTexture2DPixelFormat_RGB888,
         {0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<KNTexture2D> texture = load(c.name, c.file);
        // Stops the whole test and not just this case, since the lines below would go through a
        // null reference.
        ASSERT_TRUE(texture);
        EXPECT_NE(texture->name(), 0u);
        EXPECT_EQ(texture->pixelsWide(), 2u);
        EXPECT_EQ(texture->pixelsHigh(), 2u);
        EXPECT_EQ(texture->contentSizeInPixels(), (platform::Size{2, 2}));
        EXPECT_EQ(texture->maxS(), 1.0f);
        EXPECT_EQ(texture->pixelFormat(), c.format);
        EXPECT_FALSE(texture->hasMipmaps());
        // Drawn like any texture: it has the texture program.
        EXPECT_EQ(texture->shaderProgram(),
                  KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
        // The texel lies in the second row. Rows read upside down would give red here instead of
        // blue in the colour cases.
        EXPECT_EQ(drawnTexel(texture, 0, 1), c.bottomLeft);
    }
}

TEST_F(KNTexturePVRTest, PremultiplicationAndMipmaps) {
    // Three levels of a 4 x 4 image at four bytes a pixel: 64 + 16 + 4 = 84 bytes.
    std::vector<std::uint8_t> levels(4 * 4 * 4 + 2 * 2 * 4 + 4, 0x80);
    Ref<KNTexture2D> v3 = load("m.pvr", pvr3(kV3RGBA8888, 4, 4, 3, 2, levels));
    ASSERT_TRUE(v3);
    EXPECT_TRUE(v3->hasMipmaps());
    EXPECT_TRUE(v3->hasPremultipliedAlpha()) << "the file's flag";

    // A setting of the class, which would leak into other tests. It is reset right after the two
    // loads and before the ASSERT, which could leave the test early.
    KNTexture2D::PVRImagesHavePremultipliedAlpha(true);
    Ref<KNTexture2D> v3Straight = load("n.pvr", pvr3(kV3RGBA8888, 2, 2, 1, 0, kRGBA));
    Ref<KNTexture2D> v2 = load("o.pvr", pvr2(2, 2, 0x12, 0xFF, kRGBA));
    KNTexture2D::PVRImagesHavePremultipliedAlpha(false);
    ASSERT_TRUE(v3Straight && v2);
    EXPECT_FALSE(v3Straight->hasPremultipliedAlpha()) << "version 3 files settle it themselves";
    EXPECT_TRUE(v2->hasPremultipliedAlpha()) << "version 2 files follow the class setting";

    // No data: a texture without a GL name but with the header's size.
    Ref<KNTexture2D> empty = load("p.pvr", pvr2(8, 4, 0x12, 0, {}));
    // A file with a valid header and no pixels counts as loaded, so a caller cannot take success
    // to mean that there is something to draw.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name(), 0u);
    EXPECT_EQ(empty->pixelsWide(), 8u);
    EXPECT_EQ(empty->pixelsHigh(), 4u);
}

TEST_F(KNTexturePVRTest, MalformedAndUnsupportedFilesFailCleanly) {
    // A good file of 52 + 16 = 68 bytes, from which several of the bad ones are cut.
    auto v2 = pvr2(2, 2, 0x12, 0xFF, kRGBA);
    auto badTag = v2;
    // Spoils only the first byte of the tag; the rest of the file remains valid.
    badTag[44] = 'X';
    // Several entries aim at 32-bit overflow. A length of 0xFFFFFFF0 added to the 52-byte header
    // wraps round to 36, which would seem to fit. Sides of 0x40000000 need 2^62 bytes, which is 0
    // in 32 bits. Metadata of 17 bytes ends at 69, one past the end of a 68-byte file.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bad = {
        {"empty", {}},
        {"short header", std::vector<std::uint8_t>(v2.begin(), v2.begin() + 30)},
        {"bad tag", badTag},
        {"unknown v2 type", pvr2(2, 2, 0x01, 0, kRGBA)},
        {"unknown v3 format", pvr3(0x1234, 2, 2, 1, 0, kRGBA)},
        {"v2 data shorter than claimed", std::vector<std::uint8_t>(v2.begin(), v2.end() - 4)},
        {"v2 length beyond the file", pvr2(2, 2, 0x12, 0, kRGBA, 0xFFFFFFF0u)},
        {"v3 data shorter than the level", pvr3(kV3RGBA8888, 2, 2, 1, 0, std::vector<std::uint8_t>(12))},
        {"v3 metadata wraps", pvr3(kV3RGBA8888, 2, 2, 1, 0, kRGBA, 0, 0xFFFFFFF0u)},
        {"v3 metadata past the end", pvr3(kV3RGBA8888, 2, 2, 1, 0, kRGBA, 0, 17)},
        {"v3 huge sides", pvr3(kV3RGBA8888, 0x40000000, 0x40000000, 1, 0, kRGBA)},
        {"BGRA without support", pvr2(2, 2, 0x1A, 0xFF, kRGBA)},
    };
    for (const auto& [what, bytes] : bad) {
        // Each file goes first to the parser alone and then through the whole load, so neither can
        // hide behind the other's checks. For the empty entry the pointer itself may be null.
        EXPECT_FALSE(knPVRParse(bytes.data(), bytes.size(), kMesa)) << what;
        platform::LogCapture quiet;
        EXPECT_FALSE(load("bad.pvr", bytes)) << what;
    }

    // PVRTC cannot be uploaded without the extension; the load says why.
    platform::LogCapture log;
    // 32 bytes are exactly what 8 x 8 pixels at 4 bits need, so the size gives no reason to refuse
    // the file.
    EXPECT_FALSE(load("c.pvr", pvr3(3, 8, 8, 1, 0, std::vector<std::uint8_t>(32, 1))));
    EXPECT_TRUE(log.contains("PVRTC images are not supported"));
    // The helper does create this file, with no bytes in it, so what fails is unpacking an empty
    // gzip file.
    EXPECT_FALSE(load("missing.pvr.gz", {}));
}

TEST_F(KNTexturePVRTest, ReadersByFileURL) {
    // The space in the name has to be escaped for the URL and turned back before the file is
    // opened.
    const std::string path = _dir.file("u v.pvr");
    ASSERT_TRUE(platform::writeFile(path, pvr2(2, 2, 0x12, 0xFF, kRGBA)));
    auto url = platform::URL::parse("file://" + platform::percentEscape(path, "/"));
    ASSERT_TRUE(url);
    KNTexturePVR* pvr = KNTexturePVR::pvrTextureWithContentsOfURL(*url);
    ASSERT_NE(pvr, nullptr);
    EXPECT_EQ(pvr->width(), 2u);
    EXPECT_NE(pvr->name(), 0u);
    EXPECT_TRUE(pvr->hasAlpha());
    EXPECT_FALSE(pvr->forcePremultipliedAlpha());
    // A URL that does not name a file gives null.
    EXPECT_EQ(KNTexturePVR::pvrTextureWithContentsOfURL(*platform::URL::parse("http://example.invalid/a.pvr")),
              nullptr);
}

TEST_F(KNTexturePVRTest, LevelSizes) {
    // A 4 x 1 uncompressed level is 4 x 1 pixels; the 2 x 1 and 1 x 1 levels
    // follow it.
    auto file = pvr2(4, 1, 0x12, 0, std::vector<std::uint8_t>(16 + 8 + 4, 1));
    // The levels found point into the caller's buffer and are not copies, so file has to outlive
    // parsed.
    auto parsed = knPVRParse(file.data(), file.size(), kMesa);
    ASSERT_TRUE(parsed);
    // The header names no level count, so the three come from the data: levels are taken, with the
    // width halved from 4 to 2 to 1 and the height held at 1, until the 28 bytes are used up.
    ASSERT_EQ(parsed->numberOfMipmaps, 3u);
    EXPECT_EQ(parsed->mipmaps[0].len, 16u);
    EXPECT_EQ(parsed->mipmaps[1].len, 8u);
    EXPECT_EQ(parsed->mipmaps[2].len, 4u);
    // The second level starts right behind the header and the 16 bytes of the first.
    EXPECT_EQ(parsed->mipmaps[1].address, file.data() + 52 + 16);

    // PVRTC keeps its minimum of 2 x 2 blocks: 8 x 8 pixels at 4 bits.
    auto pvrtc = pvr2(4, 4, 0x19, 1, std::vector<std::uint8_t>(32, 1));
    parsed = knPVRParse(pvrtc.data(), pvrtc.size(), kMesa);
    ASSERT_TRUE(parsed);
    // Taken literally, 4 x 4 pixels at 4 bits are 8 bytes, and the 32 bytes here would be split
    // into more levels. With the minimum size the first level uses all of them.
    ASSERT_EQ(parsed->numberOfMipmaps, 1u);
    EXPECT_EQ(parsed->mipmaps[0].len, 32u);
    // It comes from the alpha mask of 1 passed to pvr2.
    EXPECT_TRUE(parsed->hasAlpha);
    EXPECT_EQ(parsed->pixelFormatInfo->knPixelFormat, kKNTexture2DPixelFormat_PVRTC4);

    // Fifteen levels are the most a file may carry.
    std::vector<std::uint8_t> fifteen(15 * 4, 1);
    // A side never drops below 1, so each further level is again one pixel of four bytes, 60 bytes
    // in all.
    auto ok = pvr3(kV3RGBA8888, 1, 1, 15, 0, fifteen);
    parsed = knPVRParse(ok.data(), ok.size(), kMesa);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->numberOfMipmaps, 15u);
    EXPECT_FALSE(parsed->hasAlpha == false) << "RGBA 8888 has alpha";
    auto tooMany = pvr3(kV3RGBA8888, 1, 1, 16, 0, std::vector<std::uint8_t>(16 * 4, 1));
    // One level too many asserts and does not come back as a failed parse, unlike the malformed
    // files above.
    EXPECT_EQ(knot_test::assertionReason([&] { (void)knPVRParse(tooMany.data(), tooMany.size(), kMesa); }),
              "TexturePVR: Maximum number of mimpaps reached. Increate the KN_PVRMIPMAP_MAX value");
    // The assertion passes out through the loading of a texture as well; it is not turned into a
    // null result.
    EXPECT_EQ(knot_test::assertionReason([&] { load("many.pvr", tooMany); }),
              "TexturePVR: Maximum number of mimpaps reached. Increate the KN_PVRMIPMAP_MAX value");

    // An A 8 version 3 file has no alpha by its record.
    auto a8 = pvr3(kV3A8, 1, 1, 1, 0, {1});
    parsed = knPVRParse(a8.data(), a8.size(), kMesa);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->hasAlpha);
    // True although the file's flags are 0. It says that the file settles the question, not that
    // the answer is yes: the version 3 file without the flag above loads as not premultiplied even
    // with the class setting on.
    EXPECT_TRUE(parsed->forcePremultipliedAlpha);
}

}  // namespace

}  // namespace kn_texture_pvr_test_cpp
