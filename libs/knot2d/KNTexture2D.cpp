// Textures from raw pixels, platform images and text; drawing and filtering.
//
// Row 0 of every buffer handed to GL is the top row of the picture, so T = 0
// is the top of the content and maxT its bottom edge.
#include "knot2d/KNTexture2D.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNPointExtension.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "platform/text/Text.h"
#include "platform/ui/Image.h"

namespace {

// Marks the thread as working in an auxiliary GL context. Binding, deleting and the choice of a
// shader program look at it, because a context has its own bindings and the engine's caches
// describe the engine's context. Being per thread, it leaves the other threads' paths alone.
thread_local bool tAuxiliaryContext = false;

// Set on the engine's thread, read by loads on the loader's as well.
std::atomic<KNTexture2DPixelFormat> gDefaultAlphaPixelFormat{kKNTexture2DPixelFormat_Default};

// Relies on knNextPowerOfTwo() giving a power of two back unchanged: 64 stays 64, while 100
// becomes 128 and fails.
bool isPowerOfTwoSide(std::uint64_t v) { return v == knNextPowerOfTwo(v); }

// Bytes one pixel takes in the buffer handed to glTexImage2D.
std::uint64_t uploadBytesPerPixel(KNTexture2DPixelFormat format) {
    // RGB888 is 3 here, as GL reads it, although bitsPerPixelForFormat() counts 32 for the bitmap
    // it is packed from. The default covers the 16-bit formats; it also answers for formats
    // without a raw upload, which initWithData() refuses afterwards.
    switch (format) {
        case kKNTexture2DPixelFormat_RGBA8888: return 4;
        case kKNTexture2DPixelFormat_RGB888: return 3;
        case kKNTexture2DPixelFormat_A8: return 1;
        default: return 2;
    }
}

// How glTexImage2D takes a raw pixel format: its (internal) format and its
// type. None for the formats that have no raw upload.
struct GLUpload {
    // Used as both the internal format and the format of the upload, which OpenGL ES 2 requires to
    // be equal.
    GLenum format;
    GLenum type;
};

std::optional<GLUpload> glUploadFor(KNTexture2DPixelFormat format) {
    switch (format) {
        case kKNTexture2DPixelFormat_RGBA8888: return GLUpload{GL_RGBA, GL_UNSIGNED_BYTE};
        case kKNTexture2DPixelFormat_RGB888: return GLUpload{GL_RGB, GL_UNSIGNED_BYTE};
        case kKNTexture2DPixelFormat_RGB565: return GLUpload{GL_RGB, GL_UNSIGNED_SHORT_5_6_5};
        case kKNTexture2DPixelFormat_A8: return GLUpload{GL_ALPHA, GL_UNSIGNED_BYTE};
        // Two bytes a pixel, luminance and then alpha: the order in which expandToAI88() writes
        // them.
        case kKNTexture2DPixelFormat_AI88: return GLUpload{GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE};
        case kKNTexture2DPixelFormat_RGBA4444: return GLUpload{GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4};
        case kKNTexture2DPixelFormat_RGB5A1: return GLUpload{GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1};
        // I8 and the PVRTC formats end here, and initWithData() throws for them.
        default: return std::nullopt;
    }
}

// The platform's line-break and alignment values, by the engine's.
platform::LineBreakMode lineBreakFor(KNLineBreakMode mode) {
    // Indexed by the engine's enum value, so the entries must stay in the order of that enum.
    static const platform::LineBreakMode table[6] = {
        platform::LineBreakMode::WordWrap,     platform::LineBreakMode::CharacterWrap,
        platform::LineBreakMode::Clip,         platform::LineBreakMode::TruncateHead,
        platform::LineBreakMode::TruncateTail, platform::LineBreakMode::TruncateMiddle,
    };
    // Values outside the table wrap words, the labels' default.
    return mode >= 0 && mode < 6 ? table[mode] : platform::LineBreakMode::WordWrap;
}

platform::TextAlignment alignmentFor(KNTextAlignment alignment) {
    static const platform::TextAlignment table[3] = {platform::TextAlignment::Left, platform::TextAlignment::Center,
                                                     platform::TextAlignment::Right};
    // Values outside the table align left.
    return alignment >= 0 && alignment < 3 ? table[alignment] : platform::TextAlignment::Left;
}

// Passed as the box when measuring text, so that the box's width gives no reason to wrap a line.
constexpr double kUnbounded = std::numeric_limits<double>::max();

// Widens W x H coverage bytes at the start of `buffer` (which holds 2 x W x H
// bytes) to "AI88" pixels in place: luminance 0xFF, alpha the coverage. It
// runs from the last pixel down, so no byte is overwritten before it is read.
void expandToAI88(std::uint8_t* buffer, std::size_t pixels) {
    // For coverage 10, 20 the pass at i = 1 writes bytes 2 and 3, and i = 0 then writes bytes 0
    // and 1, giving FF 10 FF 20. The coverage is copied out first because pixel 0 overwrites its
    // own source. With no pixels the loop does not run.
    for (std::size_t i = pixels; i-- > 0;) {
        const std::uint8_t coverage = buffer[i];
        buffer[2 * i] = 0xFF;
        buffer[2 * i + 1] = coverage;
    }
}

// Whether a W x H buffer can take a text's rendering and become a texture.
// A text too large for one (a long line at a large size) is not drawn, and
// its label keeps what it showed before; one log line says why, where the
// label would otherwise just stay blank.
bool textTextureFits(const std::string& text, std::uint64_t W, std::uint64_t H) {
    // The smaller of GL's limit and the image code's limit applies. A negative GL value is raised
    // to 0 before the cast, which would otherwise turn it into a huge limit.
    const auto side = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<GLint>(KNConfiguration::sharedConfiguration()->maxTextureSize(), 0)),
        static_cast<std::uint64_t>(platform::png::kMaxSide));
    // The sides are compared first, so the product is computed for sides that fit in 31 bits and
    // cannot overflow. The callers' W * H for their buffers relies on this as well.
    if (W > side || H > side || W * H > platform::png::kMaxPixels) {
        // The start of the text names it, cut at a character's first byte.
        std::size_t cut = std::min<std::size_t>(text.size(), 40);
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        platform::log(
            "KNTexture2D: the text \"%s%s\" needs a texture of %llu x %llu pixels, more than one may have "
            "here (%llu a side, %llu in all); it is not drawn",
            text.substr(0, cut).c_str(), cut < text.size() ? "..." : "", static_cast<unsigned long long>(W),
            static_cast<unsigned long long>(H), static_cast<unsigned long long>(side),
            static_cast<unsigned long long>(platform::png::kMaxPixels));
        return false;
    }
    return platform::imageSizeIsPlausible(W, H);  // not when empty
}

}  // namespace

// The previous value is kept and restored, so scopes may be nested: leaving an inner one does not
// end the outer. As the flag is per thread, a scope must end on the thread that began it.
KNAuxiliaryGLContextScope::KNAuxiliaryGLContextScope() : _previous(tAuxiliaryContext) { tAuxiliaryContext = true; }
KNAuxiliaryGLContextScope::~KNAuxiliaryGLContextScope() { tAuxiliaryContext = _previous; }
bool KNAuxiliaryGLContextScope::isActive() { return tAuxiliaryContext; }

// In an auxiliary context this goes straight to GL and selects unit 0 itself. Going through the
// state cache there would record a binding that the engine's context does not have, and a later
// bind could be skipped wrongly.
void knTextureBindUnit0(GLuint name) {
    if (tAuxiliaryContext) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, name);
    } else {
        knGLBindTexture2DUnit0(name);
    }
}

// Follows the same split as binding: the cached delete is for the engine's context.
void knTextureDelete(GLuint name) {
    if (tAuxiliaryContext)
        glDeleteTextures(1, &name);
    else
        knGLDeleteTextureCached(name);
}

// --- Raw pixels ------------------------------------------------------------------

bool KNTexture2D::initWithData(const void* data, KNTexture2DPixelFormat pixelFormat, std::uint64_t pixelsWide,
                               std::uint64_t pixelsHigh, platform::Size contentSize) {
    // Rows are tightly packed; alignment 4 reads them the same only when a
    // row is a whole number of 4-byte words.
    const bool wordRows = (pixelsWide * uploadBytesPerPixel(pixelFormat)) % 4 == 0;
    // A 2-pixel row of RGB888 is 6 bytes; with alignment 4 GL would step 8 bytes to the next row
    // and shear the picture, so alignment 1 is chosen.
    const bool alignFour = (pixelFormat == kKNTexture2DPixelFormat_RGBA8888 ||
                            (isPowerOfTwoSide(pixelsWide) && isPowerOfTwoSide(pixelsHigh))) &&
                           wordRows;
    // The alignment is context state that outlives this call, so it is set before each upload and
    // not assumed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignFour ? 4 : 1);

    glGenTextures(1, &_name);
    knTextureBindUnit0(_name);
    // GL's initial minifying filter expects mipmaps, and without them the texture would be
    // incomplete and sample as black. Clamping is what OpenGL ES 2 requires for sides that are not
    // powers of two.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    const auto w = static_cast<GLsizei>(pixelsWide);
    const auto h = static_cast<GLsizei>(pixelsHigh);
    const std::optional<GLUpload> upload = glUploadFor(pixelFormat);
    if (!upload) throw platform::Exception(platform::kInternalInconsistencyException, "");
    // GL copies the pixels during this call, which is why the callers may free their buffer as
    // soon as initWithData() returns.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(upload->format), w, h, 0, upload->format, upload->type, data);

    _size = contentSize;
    _width = pixelsWide;
    _height = pixelsHigh;
    _format = pixelFormat;
    // The share of the texture that holds content: 100 pixels of content in a 128-pixel texture
    // give 0.78125. Drawing stops there, so the padding is not shown.
    _maxS = static_cast<float>(static_cast<float>(contentSize.width) / static_cast<float>(pixelsWide));
    _maxT = static_cast<float>(static_cast<float>(contentSize.height) / static_cast<float>(pixelsHigh));
    // Reset to the plain case on every upload. Callers with premultiplied pixels or a known
    // resolution must therefore set those fields after this method has returned.
    _hasPremultipliedAlpha = false;
    _hasMipmaps = false;
    _resolutionType = kKNResolutionUnknown;
    // The shader cache belongs to the engine's context; a loader leaves the
    // program for the engine's thread to set.
    if (!tAuxiliaryContext)
        setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
    return true;
}

// Frees with std::free, so the buffer must come from malloc or calloc, as those of the image and
// text paths do.
void KNTexture2D::releaseData(void* data) { std::free(data); }

void* KNTexture2D::keepData(void* data, std::uint64_t) { return data; }

KNTexture2D::~KNTexture2D() {
    // A name of 0 means that no GL texture was made. The delete must run in a context that knows
    // the name, on a thread whose auxiliary flag matches that context.
    if (_name) knTextureDelete(_name);
}

std::string KNTexture2D::description() const {
    return platform::format(
        "<%s = %p | Name = %i | Dimensions = %lux%lu | Pixel format = %s | Coordinates = (%.2f, %.2f)>",
        className().c_str(), static_cast<const void*>(this), static_cast<int>(_name),
        static_cast<unsigned long>(_width), static_cast<unsigned long>(_height), stringForFormat().c_str(),
        static_cast<double>(_maxS), static_cast<double>(_maxT));
}

platform::Size KNTexture2D::contentSize() const {
    // _size is in pixels; dividing by the content scale gives points. 200 pixels at a scale of 2
    // are 100 points.
    return {_size.width / knContentScaleFactor, _size.height / knContentScaleFactor};
}

void KNTexture2D::setShaderProgram(KNGLProgram* program) { _shaderProgram = program; }

// --- Platform image ----------------------------------------------------------------

namespace {

// The bounds of the pixels whose alpha is not 0, in a `width` x `height`
// image whose rows are `rowPixels` long, `bytes` per pixel, alpha at byte
// `alpha`: a whole-picture overlay is mostly transparent.
platform::Rect visibleRect(const std::uint8_t* data, std::uint64_t width, std::uint64_t height, std::uint64_t rowPixels,
                           std::size_t bytes, std::size_t alpha) {
    // The bounds start inside out, so the first row with a visible pixel sets them. Right and
    // bottom are exclusive: visible columns 3 to 6 and rows 2 to 4 give the origin (3, 2) and the
    // size 4 x 3.
    std::uint64_t left = width, right = 0, top = height, bottom = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        // Rows are stepped by the padded length, while the scan stops at `width`, so padding to
        // the right of the image is not examined. The pointer starts at the alpha byte of the
        // row's first pixel.
        const std::uint8_t* row = data + y * rowPixels * bytes + alpha;
        std::uint64_t x = 0;
        while (x < width && row[x * bytes] == 0) ++x;
        // A fully transparent row must not move the bounds. Past this point pixel x is visible,
        // which also stops the scan from the right.
        if (x == width) continue;
        top = std::min(top, y);
        bottom = y + 1;
        left = std::min(left, x);
        std::uint64_t end = width;
        while (end > x && row[(end - 1) * bytes] == 0) --end;
        right = std::max(right, end);
    }
    // With no visible pixel, top is still `height` and bottom 0, and the result is an empty
    // rectangle.
    if (top >= bottom) return {};
    return {{static_cast<double>(left), static_cast<double>(top)},
            {static_cast<double>(right - left), static_cast<double>(bottom - top)}};
}

}  // namespace

bool KNTexture2D::initWithCGImage(platform::Image* image, knResolutionType resolutionType) {
    if (!image) return false;

    KNConfiguration* conf = KNConfiguration::sharedConfiguration();
    // The major version is the top byte of the number: 0x05010000 gives 5.
    const std::uint32_t osMajor = conf->OSVersion() >> 24;

    const platform::ImageAlphaInfo info = image->alphaInfo();
    bool hasAlpha = info == platform::ImageAlphaInfo::PremultipliedLast ||
                    info == platform::ImageAlphaInfo::PremultipliedFirst || info == platform::ImageAlphaInfo::Last ||
                    info == platform::ImageAlphaInfo::First;
    if (osMajor == 4 && info == platform::ImageAlphaInfo::NoneSkipLast) hasAlpha = true;

    // Read once, so that a change made on another thread during a load cannot mix two formats in
    // one texture.
    const KNTexture2DPixelFormat defaultFormat = gDefaultAlphaPixelFormat.load();
    KNTexture2DPixelFormat pixelFormat;
    platform::BitmapLayout layout;
    // An image without a colour space is treated as a mask: one byte of alpha a pixel.
    if (image->hasColorSpace()) {
        if (hasAlpha) {
            pixelFormat = defaultFormat;
            layout = platform::BitmapLayout::RGBAPremultipliedLast;
        } else {
            // Without alpha, a default other than RGBA8888 is replaced by RGB565, which spends no
            // bits on transparency.
            pixelFormat = defaultFormat == kKNTexture2DPixelFormat_RGBA8888 ? kKNTexture2DPixelFormat_RGBA8888
                                                                            : kKNTexture2DPixelFormat_RGB565;
            layout = platform::BitmapLayout::RGBANoneSkipLast;
        }
    } else {
        pixelFormat = kKNTexture2DPixelFormat_A8;
        layout = platform::BitmapLayout::AlphaOnly;
    }

    const auto imageWidth = static_cast<std::uint64_t>(image->width());
    const auto imageHeight = static_cast<std::uint64_t>(image->height());
    std::uint64_t width = imageWidth;
    std::uint64_t height = imageHeight;
    // The sides grow to powers of two while the image keeps its size: 100 x 60 gets a 128 x 64
    // texture. The original size goes to initWithData() as the content size.
    if (!conf->supportsNPOT()) {
        width = knNextPowerOfTwo(width);
        height = knNextPowerOfTwo(height);
    }

    if (osMajor >= 5) {
        // Each row a whole number of 4-byte words.
        const std::uint32_t bpp = bitsPerPixelForFormat(pixelFormat);
        // An RGB565 row of 101 pixels is 202 bytes, 2 over a whole word, so (4 - 2) / 2 = 1 pixel
        // is added. An A8 row of 5 gets 3 more. The test for 8 bits keeps the division by bpp / 8
        // from dividing by 0.
        const std::uint32_t bytes = static_cast<std::uint32_t>(width) * bpp / 8;
        const std::uint32_t m = bytes % 4;
        if (m != 0 && bpp >= 8) width += (4 - m) / (bpp / 8);
    }

    const auto maxSize = static_cast<std::uint64_t>(std::max<GLint>(conf->maxTextureSize(), 0));
    // Tested after the sides were padded, since the padded size is what GL receives, and before
    // memory is taken for it.
    if (height > maxSize || width > maxSize) return false;

    // These formats are drawn as 4-byte RGBA first and packed down afterwards; A8 is drawn
    // directly at one byte a pixel.
    const bool fourBytes =
        pixelFormat == kKNTexture2DPixelFormat_RGBA8888 || pixelFormat == kKNTexture2DPixelFormat_RGB888 ||
        pixelFormat == kKNTexture2DPixelFormat_RGB565 || pixelFormat == kKNTexture2DPixelFormat_RGBA4444 ||
        pixelFormat == kKNTexture2DPixelFormat_RGB5A1;
    // The default alpha format can lead here: AI88, I8 and the PVRTC formats have no path from an
    // image.
    if (!fourBytes && pixelFormat != kKNTexture2DPixelFormat_A8) platform::assertionFailure("Invalid pixel format");

    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    auto* data = static_cast<std::uint8_t*>(std::malloc(pixels * (fourBytes ? 4 : 1)));
    if (!data) return false;
    if (!image->drawIntoBitmap(data, static_cast<int>(width), static_cast<int>(height),
                               fourBytes ? layout : platform::BitmapLayout::AlphaOnly)) {
        std::free(data);
        return false;
    }

    // Measured before the repacking below, which overwrites the alpha bytes. Alpha is byte 3 of an
    // RGBA pixel and byte 0 of a mask. An opaque image gets no rectangle, which is not the same as
    // an empty one.
    const std::optional<platform::Rect> visible =
        hasAlpha || !fourBytes
            ? std::optional(visibleRect(data, imageWidth, imageHeight, width, fourBytes ? 4 : 1, fourBytes ? 3 : 0))
            : std::nullopt;

    // Repack in place: every result is no larger than its source pixel, and
    // pixel i is written only after pixels 0 .. i were read.
    const std::uint8_t* in = data;
    switch (pixelFormat) {
        case kKNTexture2DPixelFormat_RGB888:
            // Pixel i moves from byte 4i to byte 3i, dropping the fourth byte. Running upwards
            // keeps the writes behind the reads.
            for (std::size_t i = 0; i < pixels; ++i) {
                data[i * 3] = in[i * 4];
                data[i * 3 + 1] = in[i * 4 + 1];
                data[i * 3 + 2] = in[i * 4 + 2];
            }
            break;
        case kKNTexture2DPixelFormat_RGB565:
        case kKNTexture2DPixelFormat_RGBA4444:
        case kKNTexture2DPixelFormat_RGB5A1: {
            auto* out = reinterpret_cast<std::uint16_t*>(data);
            for (std::size_t i = 0; i < pixels; ++i) {
                // The four channels are read into locals before the write, because the output of
                // pixel 0 covers its own source bytes.
                const unsigned r = in[i * 4], g = in[i * 4 + 1], b = in[i * 4 + 2], a = in[i * 4 + 3];
                // Each channel keeps its top bits: r 255, g 128, b 0 in RGB565 is 31 << 11 | 32 <<
                // 5 = 0xFC00. RGB5A1 has one alpha bit, set from 128 upwards; below that the whole
                // pixel becomes 0, which is also the right colour for a transparent premultiplied
                // pixel.
                std::uint16_t v;
                if (pixelFormat == kKNTexture2DPixelFormat_RGB565)
                    v = static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                else if (pixelFormat == kKNTexture2DPixelFormat_RGBA4444)
                    v = static_cast<std::uint16_t>((r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | (a >> 4));
                else
                    v = a >= 128 ? static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | 1) : 0;
                // Copied with memcpy because the buffer is still read as bytes through `in`.
                std::memcpy(out + i, &v, sizeof v);
            }
            break;
        }
        // RGBA8888 and A8 are uploaded just as they were drawn.
        default: break;
    }

    const bool made = initWithData(data, pixelFormat, width, height,
                                   platform::Size{static_cast<double>(imageWidth), static_cast<double>(imageHeight)});
    releaseData(data);
    if (!made) return false;
    // Set after the upload, since initWithData() clears the first two of these fields. RGB565 from
    // an opaque image stays unmarked, because its layout has no alpha.
    _hasPremultipliedAlpha = layout == platform::BitmapLayout::RGBAPremultipliedLast && fourBytes;
    _resolutionType = resolutionType;
    _visibleRect = visible;
    return true;
}

// --- Text ----------------------------------------------------------------------------

bool KNTexture2D::initWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                                 KNVerticalTextAlignment vAlignment, KNLineBreakMode lineBreakMode,
                                 platform::Font* font) {
    KNAssert(font != nullptr, "Invalid font");
    const platform::LineBreakMode mode = lineBreakFor(lineBreakMode);

    // The fraction is dropped before rounding up: a width of 100.7 becomes 100 and then 128. The
    // content size handed on below keeps the exact dimensions.
    const std::uint64_t W = knNextPowerOfTwo(static_cast<std::uint64_t>(dimensions.width));
    const std::uint64_t H = knNextPowerOfTwo(static_cast<std::uint64_t>(dimensions.height));
    if (!textTextureFits(string, W, H)) return false;

    // Emoji keep their own colours in a colour texture; other text is white
    // coverage, tinted by the label's colour.
    const bool colour = platform::drawsInColour(string, font);
    // Zeroed memory is the transparent background. Plain text is drawn at one byte a pixel but
    // gets two, leaving the room that expandToAI88() needs to widen it in place.
    auto* data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(W * H), colour ? 4 : 2));
    if (!data) return false;

    double y = 0;
    double rectHeight = dimensions.height;
    if (vAlignment != kKNVerticalTextAlignmentTop) {
        // Measured with the same box and line breaking as the drawing, or the text would be
        // misplaced. In a box 64 high, text 20 high starts at 44 for the bottom and at 22 for the
        // centre.
        const double textHeight = platform::sizeWithFont(string, font, dimensions, mode).height;
        y = vAlignment == kKNVerticalTextAlignmentBottom ? dimensions.height - textHeight
                                                         : (dimensions.height - textHeight) * 0.5;
        rectHeight = textHeight;
    }

    // The row length is in bytes: four a pixel in colour, one for coverage, even though the
    // coverage buffer is allocated twice that size.
    platform::Bitmap bitmap{data, static_cast<int>(W), static_cast<int>(H), static_cast<int>(colour ? W * 4 : W),
                            colour ? platform::Bitmap::RGBA8Premultiplied : platform::Bitmap::Gray8};
    platform::TextStyle style;  // white fill
    platform::drawInRect(bitmap, string, platform::Rect{{0, y}, {dimensions.width, rectHeight}}, font, mode,
                         alignmentFor(hAlignment), style);

    bool made;
    if (colour) {
        made = initWithData(data, kKNTexture2DPixelFormat_RGBA8888, W, H, dimensions);
        // Must follow the upload, which resets the flag. The bitmap above was declared
        // premultiplied, and the blending has to know that.
        if (made) _hasPremultipliedAlpha = true;
    } else {
        expandToAI88(data, static_cast<std::size_t>(W * H));
        made = initWithData(data, kKNTexture2DPixelFormat_AI88, W, H, dimensions);
    }
    releaseData(data);
    return made;
}

bool KNTexture2D::initWithString(const std::string& string, const std::string& fontName, double fontSize) {
    platform::Font* font = platform::Font::fontWithName(fontName, fontSize);
    // An unknown font makes the method return false here, whereas a null font given directly to
    // the overloads that take one trips an assertion.
    if (!font) return false;
    return initWithString(string, font);
}

bool KNTexture2D::initWithString(const std::string& string, platform::Font* font) {
    KNAssert(font != nullptr, "Invalid font");
    platform::Size size =
        platform::sizeWithFont(string, font, {kUnbounded, kUnbounded}, platform::LineBreakMode::WordWrap);
    // Empty text may measure 0; a side of 1 still gives a texture with pixels instead of one
    // refused as empty.
    if (size.width == 0) size.width = 1.0;
    if (size.height == 0) size.height = 1.0;
    // The box is the measured size of the text, so top alignment leaves nothing to shift and
    // spares a second measurement.
    return initWithString(string, size, kKNTextAlignmentCenter, kKNVerticalTextAlignmentTop, kKNLineBreakModeWordWrap,
                          font);
}

bool KNTexture2D::initWithString(const std::string& string, const std::string& fontName, double fontSize,
                                 platform::Size dimensions, KNTextAlignment hAlignment,
                                 KNVerticalTextAlignment vAlignment) {
    return initWithString(string, fontName, fontSize, dimensions, hAlignment, vAlignment, kKNLineBreakModeWordWrap);
}

bool KNTexture2D::initWithString(const std::string& string, const std::string& fontName, double fontSize,
                                 platform::Size dimensions, KNTextAlignment hAlignment,
                                 KNVerticalTextAlignment vAlignment, KNLineBreakMode lineBreakMode) {
    platform::Font* font = platform::Font::fontWithName(fontName, fontSize);
    if (!font) return false;
    return initWithString(string, dimensions, hAlignment, vAlignment, lineBreakMode, font);
}

bool KNTexture2D::initWithString(const std::string& string, KNFontDefinition* fontDef) {
    KNAssert(fontDef != nullptr, "Invalid font definition");
    const platform::LineBreakMode mode = lineBreakFor(fontDef->lineBreakMode());
    platform::Font* font = platform::Font::fontWithName(fontDef->fontName(), fontDef->fontSize());
    if (!font) return false;

    platform::Size box = fontDef->dimensions();
    std::uint64_t baseWidth = 0;
    std::uint64_t baseHeight = 0;
    // The given box is used when both sides are set. If either is 0, the other is dropped as well
    // and both come from the measured text; those sides are not rounded up to powers of two.
    if (box.width != 0 && box.height != 0) {
        baseWidth = knNextPowerOfTwo(static_cast<std::uint64_t>(box.width));
        baseHeight = knNextPowerOfTwo(static_cast<std::uint64_t>(box.height));
    } else {
        box = platform::sizeWithFont(string, font, {kUnbounded, kUnbounded}, platform::LineBreakMode::WordWrap);
        if (box.width == 0) box.width = 1.0;
        if (box.height == 0) box.height = 1.0;
        baseWidth = static_cast<std::uint64_t>(box.width);
        baseHeight = static_cast<std::uint64_t>(box.height);
    }

    // Stroke and shadow paint in the definition's colours; emoji alone keep
    // the white fill that the plain texture has, so the label's colour tints
    // them alike.
    const bool styled = fontDef->shadowEnabled() || fontDef->strokeEnabled();
    // Decides the whole path below: four bytes a pixel and an RGBA8888 texture, or coverage
    // widened to AI88.
    const bool colour = styled || platform::drawsInColour(string, font);
    // Rounded up to whole pixels, so a stroke of 1.5 reserves 2.
    const float strokeMargin = fontDef->strokeEnabled() ? std::ceil(static_cast<float>(fontDef->strokeSize())) : 0.0f;
    float hMargin = strokeMargin;
    float vMargin = strokeMargin;
    const platform::Size offset = fontDef->shadowOffset();
    if (fontDef->shadowEnabled()) {
        // The margin is the larger of stroke and shadow, not their sum: a stroke of 2 with a
        // shadow offset of (3, -4) gives 3 across and 4 down.
        hMargin = std::max(strokeMargin, static_cast<float>(std::abs(static_cast<int>(offset.width))));
        vMargin = std::max(strokeMargin, static_cast<float>(std::abs(static_cast<int>(offset.height))));
    }
    // Added after the rounding to a power of two, so a styled texture may have sides such as 128 +
    // 3 = 131.
    const auto W = static_cast<std::uint64_t>(static_cast<float>(baseWidth) + hMargin);
    const auto H = static_cast<std::uint64_t>(static_cast<float>(baseHeight) + vMargin);
    if (!textTextureFits(string, W, H)) return false;

    const std::size_t pixels = static_cast<std::size_t>(W * H);
    auto* data = static_cast<std::uint8_t*>(std::calloc(pixels, colour ? 4 : 2));
    if (!data) return false;

    platform::TextStyle style;
    // Without stroke or shadow the fill stays white, and the definition's fill colour is not used
    // here.
    if (styled) {
        const knColor3B fill = fontDef->fontFillColor();
        style.fill = {fill.r / 255.0, fill.g / 255.0, fill.b / 255.0, 1.0};
    }
    if (fontDef->strokeEnabled()) {
        const knColor3B stroke = fontDef->strokeColor();
        style.stroke = platform::TextStyle::Stroke{{stroke.r / 255.0, stroke.g / 255.0, stroke.b / 255.0, 1.0},
                                                   fontDef->strokeSize()};
    }
    if (fontDef->shadowEnabled()) {
        platform::TextStyle::Shadow shadow;
        shadow.offset = offset;
        shadow.blur = fontDef->shadowBlur();
        // Black, as dark as the definition's opacity says.
        shadow.color = {0, 0, 0, std::clamp(fontDef->shadowOpacity(), 0.0, 1.0)};
        style.shadow = shadow;
    }

    // The text starts on the side away from the shadow, so that the shadow
    // falls inside the margin. Rows run down from the top of the buffer.
    const double x0 = offset.width < 0 ? hMargin : 0.0;
    // vMargin is added again when drawing. With a margin of 4, a negative shadow height puts the
    // text at -4 + 4 = 0 with the free rows below it, and otherwise it starts at 4 with the free
    // rows above.
    const double y0 = offset.height < 0 ? -static_cast<double>(vMargin) : 0.0;
    double y = y0;
    double rectHeight = box.height;
    // The text is aligned within the box and not within the buffer, so the margin stays free for
    // the shadow whatever the alignment.
    if (fontDef->vertAlignment() != kKNVerticalTextAlignmentTop) {
        const double textHeight = platform::sizeWithFont(string, font, box, mode).height;
        y = fontDef->vertAlignment() == kKNVerticalTextAlignmentBottom ? y0 + box.height - textHeight
                                                                       : y0 + (box.height - textHeight) * 0.5;
        rectHeight = textHeight;
    }

    platform::Bitmap bitmap{data, static_cast<int>(W), static_cast<int>(H), static_cast<int>(colour ? W * 4 : W),
                            colour ? platform::Bitmap::RGBA8Premultiplied : platform::Bitmap::Gray8};
    platform::drawInRect(bitmap, string, platform::Rect{{x0, y + vMargin}, {box.width, rectHeight}}, font, mode,
                         alignmentFor(fontDef->alignment()), style);

    bool made;
    if (colour) {
        // The content is the whole buffer, margins included, or the stroke and shadow would be cut
        // off when drawn.
        made = initWithData(data, kKNTexture2DPixelFormat_RGBA8888, W, H,
                            platform::Size{static_cast<double>(W), static_cast<double>(H)});
        // The renderer premultiplies its colour output; say so, or the
        // texture would be blended as straight alpha and draw too dark at
        // soft edges.
        if (made) _hasPremultipliedAlpha = true;
    } else {
        expandToAI88(data, pixels);
        // Reached without stroke or shadow, so the margins are 0 and the box alone is the content.
        made = initWithData(data, kKNTexture2DPixelFormat_AI88, W, H, box);
    }
    releaseData(data);
    return made;
}

// --- Drawing -------------------------------------------------------------------------

// The content at its size in pixels.
void KNTexture2D::drawAtPoint(platform::Point point) {
    // Turns the texture's size back into the content's: 128 * 0.78125 = 100.
    const float w = static_cast<float>(_width) * _maxS;
    const float h = static_cast<float>(_height) * _maxT;
    drawInRect(platform::Rect{point, platform::Size{w, h}});
}

void KNTexture2D::drawInRect(platform::Rect rect) {
    const auto x = static_cast<float>(rect.origin.x);
    const auto y = static_cast<float>(rect.origin.y);
    const auto w = static_cast<float>(rect.size.width);
    const auto h = static_cast<float>(rect.size.height);
    // A triangle strip in the order lower left, lower right, upper left, upper right. The lower
    // edge gets maxT and the upper one 0, because row 0 of the texture is the top of the picture.
    const GLfloat coordinates[] = {0.0f, _maxT, _maxS, _maxT, 0.0f, 0.0f, _maxS, 0.0f};
    const GLfloat vertices[] = {x, y, x + w, y, x, y + h, x + w, y + h};

    // A texture made in an auxiliary context has no program yet; one must be set on the engine's
    // thread before it is drawn.
    KNAssert(_shaderProgram, "No shader program set for texture");
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    knGLEnableVertexAttributes(kKNVertexAttribFlag_Position | kKNVertexAttribFlag_TexCoords);
    knGLBindTexture2DUnit0(_name);
    // With a buffer still bound, GL would take the two pointers below as offsets into that buffer
    // instead of addresses in memory.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(kKNVertexAttrib_Position, 2, GL_FLOAT, GL_FALSE, 0, vertices);
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
    // The arrays live on the stack. That is enough, because GL reads client-side arrays before
    // this call returns.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ++knDrawCallCount;
}

// --- Filtering -------------------------------------------------------------------------

void KNTexture2D::generateMipmap() {
    // OpenGL ES 2 does not generate mipmaps for sides that are not powers of two.
    KNAssert(isPowerOfTwoSide(_width) && isPowerOfTwoSide(_height), "Mimpap texture only works in POT textures");
    knTextureBindUnit0(_name);
    glGenerateMipmap(GL_TEXTURE_2D);
    // The two filter presets below consult this flag but are not reapplied here, so call one of
    // them after this method to make use of the mipmaps.
    _hasMipmaps = true;
}

void KNTexture2D::setTexParameters(const knTexParams* texParams) {
    KNAssert(texParams != nullptr, "Invalid texture parameters");
    // In OpenGL ES 2 a texture with other sides and a repeating wrap mode is incomplete and
    // samples as black.
    KNAssert((isPowerOfTwoSide(_width) && isPowerOfTwoSide(_height)) ||
                 (texParams->wrapS == GL_CLAMP_TO_EDGE && texParams->wrapT == GL_CLAMP_TO_EDGE),
             "GL_CLAMP_TO_EDGE should be used in NPOT dimensions");
    knTextureBindUnit0(_name);
    // Taken as given: a minifying filter that uses mipmaps needs generateMipmap() to have run, or
    // the texture is incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(texParams->minFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(texParams->magFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(texParams->wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(texParams->wrapT));
}

void KNTexture2D::setAliasTexParameters() {
    knTextureBindUnit0(_name);
    // A mipmap filter is chosen only if the levels exist. Magnifying has no mipmap variants in GL,
    // so the next line needs no such choice.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, _hasMipmaps ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

void KNTexture2D::setAntiAliasTexParameters() {
    knTextureBindUnit0(_name);
    // Blends neighbouring texels within the nearest mipmap level, but not between two levels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, _hasMipmaps ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

// --- Pixel formats -------------------------------------------------------------------------

void KNTexture2D::setDefaultAlphaPixelFormat(KNTexture2DPixelFormat format) { gDefaultAlphaPixelFormat = format; }

// The setting is read when an image is loaded, so changing it leaves textures that already exist
// as they are.
KNTexture2DPixelFormat KNTexture2D::defaultAlphaPixelFormat() { return gDefaultAlphaPixelFormat; }

// Counts memory per pixel as the image path lays it out, which initWithCGImage() uses to pad its
// rows. For the size of an upload use uploadBytesPerPixel(), which differs for RGB888.
std::uint32_t KNTexture2D::bitsPerPixelForFormat(KNTexture2DPixelFormat format) {
    switch (format) {
        case kKNTexture2DPixelFormat_RGBA8888: return 32;
        case kKNTexture2DPixelFormat_RGB888: return 32;  // stored in four bytes by the image path's bitmap
        case kKNTexture2DPixelFormat_RGB565: return 16;
        case kKNTexture2DPixelFormat_A8: return 8;
        case kKNTexture2DPixelFormat_I8: return 8;
        case kKNTexture2DPixelFormat_AI88: return 16;
        case kKNTexture2DPixelFormat_RGBA4444: return 16;
        case kKNTexture2DPixelFormat_RGB5A1: return 16;
        // The compressed formats take less than a byte a pixel, so dividing this result by 8 gives
        // 0 for them.
        case kKNTexture2DPixelFormat_PVRTC4: return 4;
        case kKNTexture2DPixelFormat_PVRTC2: return 2;
    }
    // Reached by a value outside the formats listed above, such as an integer cast to the enum.
    platform::assertionFailure(
        platform::format("bitsPerPixelForFormat: %ld, unrecognised pixel format", static_cast<long>(format)),
        "+[KNTexture2D bitsPerPixelForFormat:]");
}

std::uint32_t KNTexture2D::bitsPerPixelForFormat() const { return bitsPerPixelForFormat(_format); }

// Supplies the format name that description() prints. A new format needs a case here and in
// bitsPerPixelForFormat(), or both end in the assertion.
std::string KNTexture2D::stringForFormat() const {
    switch (_format) {
        case kKNTexture2DPixelFormat_RGBA8888: return "RGBA8888";
        case kKNTexture2DPixelFormat_RGB888: return "RGB888";
        case kKNTexture2DPixelFormat_RGB565: return "RGB565";
        case kKNTexture2DPixelFormat_A8: return "A8";
        case kKNTexture2DPixelFormat_I8: return "I8";
        case kKNTexture2DPixelFormat_AI88: return "AI88";
        case kKNTexture2DPixelFormat_RGBA4444: return "RGBA4444";
        case kKNTexture2DPixelFormat_RGB5A1: return "RGB5A1";
        case kKNTexture2DPixelFormat_PVRTC4: return "PVRTC4";
        case kKNTexture2DPixelFormat_PVRTC2: return "PVRTC2";
    }
    platform::assertionFailure(
        platform::format("stringForFormat: %ld, unrecognised pixel format", static_cast<long>(_format)),
        "-[KNTexture2D stringForFormat]");
}
