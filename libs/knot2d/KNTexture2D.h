// KNTexture2D: one GL texture with what the engine needs to draw it: its size
// in pixels (possibly padded to powers of two), the size of the content inside
// it, its pixel format, the texture coordinates where the content ends, and
// whether its colours are premultiplied by alpha.
//
//   platform::Ref<KNTexture2D> t = platform::make<KNTexture2D>(
//       [&](KNTexture2D& o) { return o.initWithCGImage(image, kKNResolutionUnknown); });
//   if (!t) ...;
//   t->setAliasTexParameters();
//   sprite->setTexture(t);
//
// Textures come from raw pixels, a decoded platform image, a string rendered
// with a font, or a PVR file. Most code gets them from KNTextureCache, which
// shares one texture per file. Every operation issues GL calls and runs with
// a GL context current: the engine's, or the texture cache loader's.
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "knot2d/KNFontDefinition.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

namespace platform {
class Image;
class Font;
}  // namespace platform

// Pixel formats of a texture.
enum KNTexture2DPixelFormat : std::int32_t {
    kKNTexture2DPixelFormat_RGBA8888 = 0,  // 32-bit RGBA
    kKNTexture2DPixelFormat_RGB888 = 1,    // 24-bit RGB, counted as 32 bits per pixel
    kKNTexture2DPixelFormat_RGB565 = 2,
    kKNTexture2DPixelFormat_A8 = 3,
    kKNTexture2DPixelFormat_I8 = 4,
    kKNTexture2DPixelFormat_AI88 = 5,
    kKNTexture2DPixelFormat_RGBA4444 = 6,
    kKNTexture2DPixelFormat_RGB5A1 = 7,
    kKNTexture2DPixelFormat_PVRTC4 = 8,
    kKNTexture2DPixelFormat_PVRTC2 = 9,
    kKNTexture2DPixelFormat_Default = kKNTexture2DPixelFormat_RGBA8888,
};

// GL texture parameters in the order setTexParameters applies them.
struct knTexParams {
    GLuint minFilter;
    GLuint magFilter;
    GLuint wrapS;
    GLuint wrapT;
};
static_assert(sizeof(knTexParams) == 16, "four 32-bit GL values");

// Marks the calling thread, while alive, as one whose current GL context is
// not the engine's (the texture cache's loader). Texture code on such a thread
// binds and deletes with plain GL calls and leaves the engine's GL state cache
// and shader cache alone: those describe the engine's own context.
class KNAuxiliaryGLContextScope {
public:
    KNAuxiliaryGLContextScope();
    ~KNAuxiliaryGLContextScope();
    KNAuxiliaryGLContextScope(const KNAuxiliaryGLContextScope&) = delete;
    KNAuxiliaryGLContextScope& operator=(const KNAuxiliaryGLContextScope&) = delete;
    static bool isActive();

private:
    bool _previous;
};

// Binds a texture on unit 0 and deletes one: through the GL state cache on
// the engine's context, with plain GL calls inside a KNAuxiliaryGLContextScope.
void knTextureBindUnit0(GLuint name);
void knTextureDelete(GLuint name);

class KNTexture2D : public platform::Object {
public:
    KNTexture2D() = default;

    // --- Raw pixels ----------------------------------------------------------
    // Uploads `data` (rows top to bottom) as level 0 of a new GL texture with
    // linear filtering and clamped edges, and takes the "ShaderPositionTexture"
    // program. Formats I8, PVRTC4, PVRTC2 and unknown values raise an
    // internal-inconsistency exception. The buffer stays the caller's.
    bool initWithData(const void* data, KNTexture2DPixelFormat pixelFormat, std::uint64_t pixelsWide,
                      std::uint64_t pixelsHigh, platform::Size contentSize);
    // Frees a buffer from the texture's own initialisers (malloc'ed).
    void releaseData(void* data);
    // Returns the pointer; keeps nothing.
    void* keepData(void* data, std::uint64_t length);

    std::string description() const override;

    // --- From a platform image -------------------------------------------------
    // Draws the image into a bitmap of the format the default alpha pixel
    // format chooses, repacks it and uploads it. False for a missing image or
    // one larger than the GL limit.
    bool initWithCGImage(platform::Image* image, knResolutionType resolutionType);

    // --- From text ---------------------------------------------------------------
    // The definition's font, box, alignments, fill colour, stroke and shadow.
    // Plain text becomes a white "AI88" texture that a label tints; text with
    // a stroke or a shadow keeps its colours in premultiplied "RGBA8888".
    // The shadow is black at the definition's shadow opacity.
    bool initWithString(const std::string& string, KNFontDefinition* fontDef);
    // White "AI88" text in a box of `dimensions` pixels; asserts a font.
    bool initWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                        KNVerticalTextAlignment vAlignment, KNLineBreakMode lineBreakMode, platform::Font* font);
    // The string's own size, centred, top-aligned, word-wrapped.
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize);
    // The same with a font already opened; asserts a font.
    bool initWithString(const std::string& string, platform::Font* font);
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize,
                        platform::Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment);
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize,
                        platform::Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment,
                        KNLineBreakMode lineBreakMode);
    // Older names: the box first, the font last, top-aligned.
    bool initWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                        KNLineBreakMode lineBreakMode, const std::string& fontName, double fontSize) {
        return initWithString(string, fontName, fontSize, dimensions, hAlignment, 0, lineBreakMode);
    }
    bool initWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                        const std::string& fontName, double fontSize) {
        return initWithString(string, fontName, fontSize, dimensions, hAlignment, 0);
    }

    // --- From a PVR file -----------------------------------------------------------
    // The file found through KNFileUtils, plain, ".gz" or ".knz"; see
    // KNTexturePVR.
    bool initWithPVRFile(const std::string& file);
    // Whether PVR files that do not say so themselves hold premultiplied
    // colours (version 2 files). Initially false.
    static void PVRImagesHavePremultipliedAlpha(bool haveAlphaPremultiplied);
    static bool PVRImagesHavePremultipliedAlpha();

    // --- Drawing ---------------------------------------------------------------------
    // Draws the content with its lower left corner at `point` (pixels).
    void drawAtPoint(platform::Point point);
    // Draws the content stretched over `rect`.
    void drawInRect(platform::Rect rect);

    // --- Filtering -------------------------------------------------------------------
    // Asserts "Mimpap texture only works in POT textures".
    void generateMipmap();
    // Asserts "GL_CLAMP_TO_EDGE should be used in NPOT dimensions" when a side
    // is not a power of two and a wrap mode is not GL_CLAMP_TO_EDGE.
    void setTexParameters(const knTexParams* texParams);
    void setAliasTexParameters();
    void setAntiAliasTexParameters();

    // --- Pixel formats -----------------------------------------------------------------
    // The format images with alpha are stored in; initially RGBA8888.
    static void setDefaultAlphaPixelFormat(KNTexture2DPixelFormat format);
    static KNTexture2DPixelFormat defaultAlphaPixelFormat();
    // Asserts "bitsPerPixelForFormat: %ld, unrecognised pixel format".
    static std::uint32_t bitsPerPixelForFormat(KNTexture2DPixelFormat format);
    std::uint32_t bitsPerPixelForFormat() const;
    // The format's name ("RGBA8888", ...); asserts
    // "stringForFormat: %ld, unrecognised pixel format".
    std::string stringForFormat() const;

    // --- Properties ----------------------------------------------------------------------
    KNTexture2DPixelFormat pixelFormat() const { return _format; }
    std::uint64_t pixelsWide() const { return _width; }
    std::uint64_t pixelsHigh() const { return _height; }
    GLuint name() const { return _name; }
    platform::Size contentSizeInPixels() const { return _size; }
    // In points: pixels / knContentScaleFactor.
    platform::Size contentSize() const;
    float maxS() const { return _maxS; }
    void setMaxS(float maxS) { _maxS = maxS; }
    float maxT() const { return _maxT; }
    void setMaxT(float maxT) { _maxT = maxT; }
    bool hasPremultipliedAlpha() const { return _hasPremultipliedAlpha; }
    // The smallest rectangle of the image, in pixels from its top left, that
    // holds every pixel that is not wholly transparent (empty when none is);
    // the whole content for textures not made from an image with alpha.
    // Drawing only this part leaves the same picture wherever a transparent
    // pixel leaves what lies below unchanged (blending over or adding).
    platform::Rect visibleRectInPixels() const { return _visibleRect ? *_visibleRect : platform::Rect{{0, 0}, _size}; }
    bool hasMipmaps() const { return _hasMipmaps; }
    knResolutionType resolutionType() const { return _resolutionType; }
    void setResolutionType(knResolutionType type) { _resolutionType = type; }
    KNGLProgram* shaderProgram() const { return _shaderProgram.get(); }
    void setShaderProgram(KNGLProgram* program);

protected:
    ~KNTexture2D() override;

private:
    bool initWithTextBitmap(const std::string& string, KNFontDefinition* fontDef, platform::Font* font);

    GLuint _name = 0;
    platform::Size _size{};
    std::uint64_t _width = 0;
    std::uint64_t _height = 0;
    KNTexture2DPixelFormat _format = kKNTexture2DPixelFormat_Default;
    float _maxS = 0;
    float _maxT = 0;
    bool _hasPremultipliedAlpha = false;
    std::optional<platform::Rect> _visibleRect;
    bool _hasMipmaps = false;
    knResolutionType _resolutionType = kKNResolutionUnknown;
    platform::Ref<KNGLProgram> _shaderProgram;
};
