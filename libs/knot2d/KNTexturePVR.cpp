// PVR texture files, versions 2 and 3.
//
// Both headers are 52 little-endian bytes. Version 2 stores its pixel data
// right after the header and says how long it is; the levels follow one
// another, each half the size of the one before, until the data ends.
// Version 3 says how many levels there are and keeps optional metadata
// between the header and the data. Every offset and length here is computed
// in 64 bits and checked against the bytes actually read, so a header cannot
// point a level outside the file.
#include "knot2d/KNTexturePVR.h"

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "knot2d/support/ZipUtils.h"
#include "platform/foundation/Log.h"

namespace {

constexpr GLenum kGLBGRA = 0x80E1;
// Fills the format and type columns of the compressed rows, which the compressed upload call does
// not take.
constexpr GLenum kNotUsed = 0xFFFFFFFF;

// The records in lookup order.
enum : int {
    kBGRA8888,
    kRGBA8888,
    kRGBA4444,
    kRGBA5551,
    kRGB565,
    kRGB888,
    kA8,
    kL8,
    kLA88,
    kPVRTC2RGB,
    kPVRTC2RGBA,
    kPVRTC4RGB,
    kPVRTC4RGBA,
};

// Indexed by the enumerators above, so both lists must keep the same order. The BGRA row differs
// from the RGBA one only in the format of its source data: both are stored as GL_RGBA and reported
// to the engine as RGBA8888.
const knPVRTexturePixelFormatInfo kPixelFormats[] = {
    {GL_RGBA, kGLBGRA, GL_UNSIGNED_BYTE, 32, false, true, kKNTexture2DPixelFormat_RGBA8888},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 32, false, true, kKNTexture2DPixelFormat_RGBA8888},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 16, false, true, kKNTexture2DPixelFormat_RGBA4444},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 16, false, true, kKNTexture2DPixelFormat_RGB5A1},
    {GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 16, false, false, kKNTexture2DPixelFormat_RGB565},
    {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 24, false, false, kKNTexture2DPixelFormat_RGB888},
    {GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE, 8, false, false, kKNTexture2DPixelFormat_A8},
    {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8, false, false, kKNTexture2DPixelFormat_I8},
    {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 16, false, true, kKNTexture2DPixelFormat_AI88},
    {GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG, kNotUsed, kNotUsed, 2, true, false, kKNTexture2DPixelFormat_PVRTC2},
    {GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG, kNotUsed, kNotUsed, 2, true, true, kKNTexture2DPixelFormat_PVRTC2},
    {GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG, kNotUsed, kNotUsed, 4, true, false, kKNTexture2DPixelFormat_PVRTC4},
    {GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG, kNotUsed, kNotUsed, 4, true, true, kKNTexture2DPixelFormat_PVRTC4},
};

struct V2Key {
    std::uint32_t pixelType;
    int record;
};
// Both PVRTC entries lead to the RGBA records, since the type byte here has no separate value for
// data without alpha; parseV2 takes the alpha answer from another header word.
const V2Key kV2Table[] = {
    {0x1A, kBGRA8888}, {0x12, kRGBA8888}, {0x10, kRGBA4444}, {0x11, kRGBA5551},   {0x13, kRGB565},     {0x15, kRGB888},
    {0x1B, kA8},       {0x16, kL8},       {0x17, kLA88},     {0x18, kPVRTC2RGBA}, {0x19, kPVRTC4RGBA},
};

struct V3Key {
    std::uint64_t pixelFormat;
    int record;
};
// Matched against the whole 64-bit field, not a masked part of it. Unlike the version 2 table,
// this one tells RGB and RGBA PVRTC apart.
const V3Key kV3Table[] = {
    {0x0808080861726762ULL, kBGRA8888},
    {0x0808080861626772ULL, kRGBA8888},
    {0x0404040461626772ULL, kRGBA4444},
    {0x0105050561626772ULL, kRGBA5551},
    {0x0005060500626772ULL, kRGB565},
    {0x0008080800626772ULL, kRGB888},
    {0x0000000800000061ULL, kA8},
    {0x000000080000006CULL, kL8},
    {0x000008080000616CULL, kLA88},
    {0, kPVRTC2RGB},
    {1, kPVRTC2RGBA},
    {2, kPVRTC4RGB},
    {3, kPVRTC4RGBA},
};

constexpr std::size_t kHeaderLength = 52;
constexpr std::uint32_t kPVRv2Tag = 0x21525650;      // "PVR!"
constexpr std::uint32_t kPVRv3Version = 0x03525650;  // 'P', 'V', 'R', 3
constexpr std::uint32_t kPVRv3PremultipliedFlag = 2;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// The bytes 50 56 52 21 give 0x21525650. Each is widened before its shift, as a promoted int
// shifted by 24 could run into the sign bit.
std::uint32_t read32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t read64(const unsigned char* p) {
    return static_cast<std::uint64_t>(read32(p)) | static_cast<std::uint64_t>(read32(p + 4)) << 32;
}

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, but 96 & 95 is
// 64. Zero would pass that test too, so it is ruled out first.
bool isPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Bytes of one level of w x h pixels. PVRTC stores blocks of 4 x 4 (4 bits a
// pixel) or 8 x 4 (2 bits) pixels, at least 2 x 2 blocks however small the
// level; uncompressed data is exactly its pixels.
std::uint64_t levelSize(const knPVRTexturePixelFormatInfo& info, std::uint64_t w, std::uint64_t h) {
    if (!info.compressed) return w * h * info.bpp / 8;
    const bool twoBit = info.bpp == 2;
    const std::uint64_t blockPixels = twoBit ? 32 : 16;
    // Both block shapes come to 8 bytes: 32 pixels at 2 bits or 16 at 4. A 256 x 256 level at 4
    // bits is 64 * 64 * 8 = 32768 bytes, and at 2 bits 32 * 64 * 8 = 16384. A 4 x 4 level would be
    // one block, but the minimum of 2 each way makes it 32 bytes.
    const std::uint64_t widthBlocks = std::max<std::uint64_t>(twoBit ? w / 8 : w / 4, 2);
    const std::uint64_t heightBlocks = std::max<std::uint64_t>(h / 4, 2);
    return widthBlocks * heightBlocks * (blockPixels * info.bpp / 8);
}

void checkLevelCount(std::size_t count) {
    // The comparison is strict, so at most KN_PVRMIPMAP_MAX - 1 levels pass. Both parsers call
    // this before they write the entries it covers.
    KNAssert(count < KN_PVRMIPMAP_MAX,
             "TexturePVR: Maximum number of mimpaps reached. Increate the KN_PVRMIPMAP_MAX value");
}

// Fills r as it goes, so after a false return r may be partly set and must be thrown away. The
// level addresses point into data, which has to outlive any use of them.
bool parseV2(const unsigned char* data, std::size_t length, knPVRSupport support, knPVRParseResult& r) {
    if (length < kHeaderLength) return false;
    if (read32(data + 44) != kPVRv2Tag) return false;
    const std::uint32_t height = read32(data + 4);
    const std::uint32_t width = read32(data + 8);
    if (!support.npot && (!isPowerOfTwo(width) || !isPowerOfTwo(height))) return false;

    // Only the low byte names the pixel type; the other bits of this word are ignored.
    const std::uint32_t pixelType = read32(data + 16) & 0xFF;
    const V2Key* key = std::find_if(std::begin(kV2Table), std::end(kV2Table),
                                    [&](const V2Key& k) { return k.pixelType == pixelType; });
    if (key == std::end(kV2Table)) return false;
    const knPVRTexturePixelFormatInfo& info = kPixelFormats[key->record];

    r.pixelFormatInfo = &info;
    r.numberOfMipmaps = 0;
    r.width = width;
    r.height = height;
    r.hasAlpha = read32(data + 40) != 0;

    // The header's data length must be there to be read.
    const std::uint64_t dataLength = read32(data + 20);
    // The length check at the top keeps this subtraction from wrapping below zero.
    if (dataLength > length - kHeaderLength) return false;
    // A header without data is accepted and yields zero levels; createGLTexture then makes no
    // texture and the name stays 0.
    if (dataLength == 0) return true;

    std::uint64_t w = width, h = height, offset = 0;
    while (offset < dataLength) {
        // Tested per level, so a BGRA header without data still parses on a device that lacks the
        // format.
        if (key->record == kBGRA8888 && !support.bgra8888) return false;
        const std::uint64_t size = levelSize(info, w, h);
        // A zero size, as from a zero width, would leave offset where it is and the loop would
        // never end. For a 4 x 4 RGBA8888 file with 84 data bytes the sizes are 64, 16 and 4, so
        // the loop stops after exactly three levels.
        if (size == 0 || size > dataLength - offset) return false;
        checkLevelCount(r.numberOfMipmaps + 1);
        r.mipmaps[r.numberOfMipmaps].address = data + kHeaderLength + offset;
        r.mipmaps[r.numberOfMipmaps].len = static_cast<std::uint32_t>(size);
        r.numberOfMipmaps++;
        offset += size;
        // Each side halves on its own and stops at 1, so 8 x 2 goes on as 4 x 1, 2 x 1 and 1 x 1.
        w = std::max<std::uint64_t>(w >> 1, 1);
        h = std::max<std::uint64_t>(h >> 1, 1);
    }
    return true;
}

// Works like parseV2, but the loop is driven by the header's level count instead of a data length.
// It too may leave r half filled when it returns false.
bool parseV3(const unsigned char* data, std::size_t length, knPVRSupport support, knPVRParseResult& r) {
    if (length < kHeaderLength || read32(data) != kPVRv3Version) return false;
    const std::uint64_t pixelFormat = read64(data + 8);
    const V3Key* key = std::find_if(std::begin(kV3Table), std::end(kV3Table),
                                    [&](const V3Key& k) { return k.pixelFormat == pixelFormat; });
    if (key == std::end(kV3Table)) return false;
    const knPVRTexturePixelFormatInfo& info = kPixelFormats[key->record];

    r.pixelFormatInfo = &info;
    r.hasAlpha = info.alpha;
    // Marks the file's own premultiplied flag as binding; initWithPVRFile then uses it instead of
    // the global setting.
    r.forcePremultipliedAlpha = true;
    r.hasPremultipliedAlpha = (read32(data + 4) & kPVRv3PremultipliedFlag) != 0;
    r.height = read32(data + 24);
    r.width = read32(data + 28);
    const std::uint32_t levels = read32(data + 44);
    checkLevelCount(levels);
    r.numberOfMipmaps = 0;
    if (levels == 0) return true;

    // Skips the metadata, whose length is the last header word: 15 bytes of it put the first level
    // at 52 + 15 = 67. The sum is widened to 64 bits because a length near the 32-bit limit would
    // wrap round to a small offset.
    std::uint64_t offset = kHeaderLength + static_cast<std::uint64_t>(read32(data + 48));
    // Keeps length - offset in the loop from wrapping. An offset equal to length passes here, but
    // then the first level with any bytes fails the size test.
    if (offset > length) return false;
    std::uint64_t w = r.width, h = r.height;
    for (std::uint32_t i = 0; i < levels; ++i) {
        if (key->record == kBGRA8888 && !support.bgra8888) return false;
        const std::uint64_t size = levelSize(info, w, h);
        if (size == 0 || size > length - offset) return false;
        r.mipmaps[i].address = data + offset;
        r.mipmaps[i].len = static_cast<std::uint32_t>(size);
        r.numberOfMipmaps++;
        offset += size;
        w = std::max<std::uint64_t>(w >> 1, 1);
        h = std::max<std::uint64_t>(h >> 1, 1);
    }
    return true;
}

}  // namespace

std::optional<knPVRParseResult> knPVRParse(const unsigned char* data, std::size_t length, knPVRSupport support) {
    if (!data) return std::nullopt;
    knPVRParseResult result;
    if (parseV2(data, length, support, result)) return result;
    // The failed version 2 attempt may have left a format, a size or some levels behind, so
    // version 3 starts from a fresh result.
    result = knPVRParseResult{};
    if (parseV3(data, length, support, result)) return result;
    return std::nullopt;
}

// --- Reader ----------------------------------------------------------------------------

KNTexturePVR* KNTexturePVR::pvrTextureWithContentsOfFile(const std::string& path) {
    return platform::makeAutoreleased<KNTexturePVR>(
        [&](KNTexturePVR& pvr) { return pvr.initWithContentsOfFile(path); });
}

KNTexturePVR* KNTexturePVR::pvrTextureWithContentsOfURL(const platform::URL& url) {
    return platform::makeAutoreleased<KNTexturePVR>([&](KNTexturePVR& pvr) { return pvr.initWithContentsOfURL(url); });
}

bool KNTexturePVR::initWithContentsOfURL(const platform::URL& url) {
    // Only file URLs are read. The path is unescaped before use, so "%20" becomes a space, and a
    // path that cannot be unescaped fails the init.
    if (url.scheme() != "file") return false;
    const auto path = platform::percentUnescape(url.path());
    if (!path) return false;
    return initWithContentsOfFile(*path);
}

namespace {

knPVRSupport currentSupport() {
    KNConfiguration* conf = KNConfiguration::sharedConfiguration();
    return {conf->supportsNPOT(), conf->supportsBGRA8888()};
}

}  // namespace

// Needs a result from a successful parse, as pixelFormatInfo is dereferenced without a check. The
// copied levels still point into the file buffer.
void KNTexturePVR::adopt(const knPVRParseResult& result) {
    _pixelFormatInfo = result.pixelFormatInfo;
    _format = result.pixelFormatInfo->knPixelFormat;
    _width = result.width;
    _height = result.height;
    _hasAlpha = result.hasAlpha;
    _hasPremultipliedAlpha = result.hasPremultipliedAlpha;
    _forcePremultipliedAlpha = result.forcePremultipliedAlpha;
    _numberOfMipmaps = result.numberOfMipmaps;
    std::copy(std::begin(result.mipmaps), std::end(result.mipmaps), std::begin(_mipmaps));
}

bool KNTexturePVR::unpackPVRv2Data(const unsigned char* data, std::size_t length) {
    // Parsing into a local leaves the object untouched on failure, so initWithContentsOfFile can
    // go on to the version 3 reader.
    knPVRParseResult result;
    if (!parseV2(data, length, currentSupport(), result)) return false;
    adopt(result);
    return true;
}

bool KNTexturePVR::unpackPVRv3Data(const unsigned char* data, std::size_t length) {
    knPVRParseResult result;
    if (!parseV3(data, length, currentSupport(), result)) return false;
    adopt(result);
    return true;
}

bool KNTexturePVR::createGLTexture() {
    if (_numberOfMipmaps > 0) {
        if (_name) knTextureDelete(_name);
        _name = 0;
        // The levels are packed without row padding. A row of 3 RGB888 pixels is 9 bytes, and
        // under GL's default alignment of 4 it would be read as 12, skewing the image and running
        // past the data.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glGenTextures(1, &_name);
        knTextureBindUnit0(_name);
        // A mipmap filter on a texture with a single level would leave it incomplete in GL, and it
        // would sample as black.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                        _numberOfMipmaps == 1 ? GL_LINEAR : GL_LINEAR_MIPMAP_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // OpenGL ES 2 requires edge clamping for sizes that are not powers of two, unless an
        // extension lifts that limit.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }

    // Reports and clears an error left by earlier calls without failing the load, so that the
    // check after each upload is not misled by it.
    const GLenum pending = glGetError();
    if (pending != GL_NO_ERROR) {
        std::printf("OpenGL error 0x%04X in %s %d\n", pending, "-[KNTexturePVR createGLTexture]", 526);
        std::fflush(stdout);
    }

    GLsizei w = static_cast<GLsizei>(_width);
    GLsizei h = static_cast<GLsizei>(_height);
    for (std::uint64_t i = 0; i < _numberOfMipmaps; ++i) {
        const knPVRTexturePixelFormatInfo& info = *_pixelFormatInfo;
        // Returning false here or after a failed upload leaves _name set; the destructor deletes
        // that texture when the reader is released.
        if (info.compressed && !KNConfiguration::sharedConfiguration()->supportsPVRTC()) {
            platform::log("knot2d: WARNING: PVRTC images are not supported");
            return false;
        }
        if (info.compressed)
            glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(i), info.internalFormat, w, h, 0,
                                   static_cast<GLsizei>(_mipmaps[i].len), _mipmaps[i].address);
        else
            glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(i), static_cast<GLint>(info.internalFormat), w, h, 0,
                         info.format, info.type, _mipmaps[i].address);
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR) {
            platform::log("knot2d: TexturePVR: Error uploading compressed texture level: %u . glError: 0x%04X",
                          static_cast<unsigned>(i), error);
            return false;
        }
        // Must halve exactly as the parsers do, because the length of each level was worked out
        // from the same sequence of sizes.
        w = std::max(w >> 1, 1);
        h = std::max(h >> 1, 1);
    }
    return true;
}

bool KNTexturePVR::initWithContentsOfFile(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    unsigned char* data = nullptr;
    std::int64_t length;
    if (lower.ends_with(".knz"))
        length = knInflateKNZFile(path.c_str(), &data);
    else if (lower.ends_with(".gz"))
        length = knInflateGZipFile(path.c_str(), &data);
    else
        length = knLoadFileIntoMemory(path.c_str(), &data);
    // The loaders signal failure with a negative length, so this test has to come before the cast
    // to an unsigned size.
    if (length < 0) return false;

    _name = 0;
    _width = _height = 0;
    _pixelFormatInfo = nullptr;
    _hasAlpha = _hasPremultipliedAlpha = _forcePremultipliedAlpha = false;
    _numberOfMipmaps = 0;
    _retainName = false;

    const auto size = static_cast<std::size_t>(length);
    bool ok = false;
    try {
        // The version 3 reader runs only if version 2 refuses the data, and GL is touched only
        // after one of them succeeds.
        ok = (unpackPVRv2Data(data, size) || unpackPVRv3Data(data, size)) && createGLTexture();
    } catch (...) {
        // The buffer is a plain allocation that nothing else owns, so an exception from parsing or
        // uploading must free it here before going on.
        std::free(data);
        throw;
    }
    std::free(data);
    // The levels pointed into the file data.
    for (auto& level : _mipmaps) level = KNPVRMipmap{};
    return ok;
}

KNTexturePVR::~KNTexturePVR() {
    // The reader owns its GL texture unless setRetainName(true) has passed the name to someone
    // else.
    if (_name && !_retainName) knTextureDelete(_name);
}

// --- KNTexture2D ------------------------------------------------------------------------

namespace {
// Atomic because background loads read it on the loader's thread while another thread may set it.
// It matters only for version 2 files, whose parser leaves forcePremultipliedAlpha off.
std::atomic<bool> gPVRHaveAlphaPremultiplied{false};
}

void KNTexture2D::PVRImagesHavePremultipliedAlpha(bool haveAlphaPremultiplied) {
    gPVRHaveAlphaPremultiplied = haveAlphaPremultiplied;
}

bool KNTexture2D::PVRImagesHavePremultipliedAlpha() { return gPVRHaveAlphaPremultiplied; }

bool KNTexture2D::initWithPVRFile(const std::string& file) {
    knResolutionType resolution = kKNResolutionUnknown;
    const std::string fullPath = KNFileUtils::sharedFileUtils()->fullPathFromRelativePath(file, &resolution);

    auto pvr =
        platform::make<KNTexturePVR>([&](KNTexturePVR& reader) { return reader.initWithContentsOfFile(fullPath); });
    if (!pvr) return false;
    // Takes over the GL name. This must come before the reader is released further down, or its
    // destructor would delete the texture that this object has just adopted.
    pvr->setRetainName(true);
    _name = pvr->name();
    // The image fills the whole texture with no padding, so the texture coordinates run up to 1 on
    // both axes.
    _maxS = 1.0f;
    _maxT = 1.0f;
    _width = pvr->width();
    _height = pvr->height();
    _size = platform::Size{static_cast<double>(_width), static_cast<double>(_height)};
    _hasPremultipliedAlpha =
        pvr->forcePremultipliedAlpha() ? pvr->hasPremultipliedAlpha() : gPVRHaveAlphaPremultiplied.load();
    _format = pvr->format();
    // Counts the base level too, so a file with one level has no mipmaps.
    _hasMipmaps = pvr->numberOfMipmaps() > 1;
    pvr = nullptr;
    _resolutionType = resolution;
    // Drawn like any other texture; a loader thread leaves this to the
    // engine's thread, which owns the shader cache.
    if (!KNAuxiliaryGLContextScope::isActive())
        setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
    return true;
}
