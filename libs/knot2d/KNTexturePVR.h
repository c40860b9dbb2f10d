// KNTexturePVR: reads PVR texture files (versions 2 and 3; plain, gzip or
// KNZ), cuts their pixel data into mipmap levels and uploads them to a GL
// texture. KNTexture2D::initWithPVRFile takes the texture over.
//
//   auto* pvr = KNTexturePVR::pvrTextureWithContentsOfFile(path);
//   if (pvr) { pvr->setRetainName(true); GLuint name = pvr->name(); ... }
//
// The header and level parsing (knPVRParse) needs no GL, so it can be checked
// on its own. Every length is checked against the bytes actually read: a file
// shorter than its header claims, or one whose offsets would wrap, is refused.
#pragma once

#include <GLES2/gl2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "knot2d/KNTexture2D.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"

// Levels a reader can hold; a file may carry at most one less.
inline constexpr std::size_t KN_PVRMIPMAP_MAX = 16;

struct KNPVRMipmap {
    const unsigned char* address = nullptr;  // inside the file data
    std::uint32_t len = 0;
};

// How one pixel type of the file goes to GL.
struct knPVRTexturePixelFormatInfo {
    GLenum internalFormat;
    GLenum format;
    GLenum type;
    std::uint32_t bpp;
    bool compressed;
    bool alpha;
    KNTexture2DPixelFormat knPixelFormat;
};

// Which features the running GL offers; they decide what a file may hold.
struct knPVRSupport {
    bool npot = true;
    bool bgra8888 = false;
};

// What a parse of a whole file found.
struct knPVRParseResult {
    const knPVRTexturePixelFormatInfo* pixelFormatInfo = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hasAlpha = false;
    bool hasPremultipliedAlpha = false;
    bool forcePremultipliedAlpha = false;
    std::size_t numberOfMipmaps = 0;
    KNPVRMipmap mipmaps[KN_PVRMIPMAP_MAX];
};

// Parses the header and the levels of a version 2 or 3 file in memory.
// Nothing for data that is not a PVR file the GL described by `support` can
// take; a level count of KN_PVRMIPMAP_MAX or more asserts, as that is beyond
// what any reader here holds.
[[nodiscard]] std::optional<knPVRParseResult> knPVRParse(const unsigned char* data, std::size_t length,
                                                         knPVRSupport support);

class KNTexturePVR : public platform::Object {
public:
    // Autoreleased, or null.
    static KNTexturePVR* pvrTextureWithContentsOfFile(const std::string& path);
    // Null for a URL that is not a file URL.
    static KNTexturePVR* pvrTextureWithContentsOfURL(const platform::URL& url);

    KNTexturePVR() = default;
    // Reads the file (".knz" and ".gz" inflated first), parses it and uploads
    // it. False when the file cannot be read, parsed or uploaded.
    bool initWithContentsOfFile(const std::string& path);
    // False for a URL that is not a file URL.
    bool initWithContentsOfURL(const platform::URL& url);

    bool unpackPVRv2Data(const unsigned char* data, std::size_t length);
    bool unpackPVRv3Data(const unsigned char* data, std::size_t length);
    bool createGLTexture();

    GLuint name() const { return _name; }
    std::uint32_t width() const { return _width; }
    std::uint32_t height() const { return _height; }
    bool hasAlpha() const { return _hasAlpha; }
    bool hasPremultipliedAlpha() const { return _hasPremultipliedAlpha; }
    bool forcePremultipliedAlpha() const { return _forcePremultipliedAlpha; }
    std::uint64_t numberOfMipmaps() const { return _numberOfMipmaps; }
    // When true, destroying the reader leaves the GL texture alive.
    bool retainName() const { return _retainName; }
    void setRetainName(bool retain) { _retainName = retain; }
    KNTexture2DPixelFormat format() const { return _format; }

protected:
    ~KNTexturePVR() override;

private:
    void adopt(const knPVRParseResult& result);

    KNPVRMipmap _mipmaps[KN_PVRMIPMAP_MAX];
    std::uint64_t _numberOfMipmaps = 0;
    std::uint32_t _width = 0;
    std::uint32_t _height = 0;
    GLuint _name = 0;
    bool _hasAlpha = false;
    bool _hasPremultipliedAlpha = false;
    bool _forcePremultipliedAlpha = false;
    bool _retainName = false;
    KNTexture2DPixelFormat _format = kKNTexture2DPixelFormat_Default;
    const knPVRTexturePixelFormatInfo* _pixelFormatInfo = nullptr;
};
