// KNRenderTexture: a node that owns an offscreen framebuffer whose colour
// buffer is a texture (with an optional depth or depth-and-stencil buffer).
// What is drawn between begin() and end() lands in the texture; a sprite
// child shows the texture in the scene; the content can be read back as an
// image or saved as a PNG or JPEG file in the sandbox's Documents folder.
//
//   KNRenderTexture* canvas = KNRenderTexture::renderTextureWithWidth(256, 256);
//   canvas->beginWithClear(0, 0, 0, 0);
//   brush->visit();                        // drawn into the texture
//   canvas->end();
//   canvas->saveToFile("drawing.png", kKNImageFormatPNG);
//
// begin() saves the projection and modelview matrices and the bound
// framebuffer and sets the viewport to the texture; end() puts all three back
// and restores the window's viewport. With autoDraw, every frame draws the
// node's other children into the texture (after the sprite has shown what the
// previous frame left there).
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knot2d/KNNode.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knTypes.h"

class KNSprite;
namespace platform {
class Image;
}

// File formats of saveToFile.
enum KNImageFormat : std::int32_t {
    kKNImageFormatJPEG = 0,
    kKNImageFormatPNG = 1,
};

class KNRenderTexture : public KNNode {
public:
    // Autoreleased, or null. Sizes are in points; pixel format RGBA8888 and no
    // depth buffer unless given.
    static KNRenderTexture* renderTextureWithWidth(std::int32_t width, std::int32_t height);
    static KNRenderTexture* renderTextureWithWidth(std::int32_t width, std::int32_t height,
                                                   KNTexture2DPixelFormat format);
    static KNRenderTexture* renderTextureWithWidth(std::int32_t width, std::int32_t height,
                                                   KNTexture2DPixelFormat format, GLuint depthStencilFormat);

    KNRenderTexture() = default;
    bool initWithWidth(std::int32_t width, std::int32_t height);
    bool initWithWidth(std::int32_t width, std::int32_t height, KNTexture2DPixelFormat format);
    // Asserts a size above 0, a format other than A8 ("only RGB and RGBA
    // formats are valid for a render texture") and a complete framebuffer
    // ("Could not attach texture to framebuffer"). `depthStencilFormat` is a
    // GL renderbuffer format (kKNDepthFormat24Stencil8 gives a stencil too)
    // or 0.
    bool initWithWidth(std::int32_t width, std::int32_t height, KNTexture2DPixelFormat format,
                       GLuint depthStencilFormat);

    // --- Rendering ---------------------------------------------------------------
    void begin();
    void end();
    // begin(), then clears what `flags` names (GL_COLOR_BUFFER_BIT,
    // GL_DEPTH_BUFFER_BIT, GL_STENCIL_BUFFER_BIT) to the given values; GL's
    // clear values are the same afterwards.
    void beginWithClear(float r, float g, float b, float a);
    void beginWithClear(float r, float g, float b, float a, float depthValue);
    void beginWithClear(float r, float g, float b, float a, float depthValue, std::int32_t stencilValue);
    void beginWithClear(float r, float g, float b, float a, float depthValue, std::int32_t stencilValue,
                        GLbitfield flags);
    // The texture cleared to the colour (begin, clear, end).
    void clear(float r, float g, float b, float a);
    void clearDepth(float depthValue);
    // Clears the stencil of whatever framebuffer is bound: call it between
    // begin() and end() for the texture's own.
    void clearStencil(std::int32_t stencilValue);

    // Shows the texture through the sprite, then draws (autoDraw).
    void visit() override;
    // With autoDraw: the other children into the texture, cleared first as
    // clearFlags says.
    void draw() override;
    // Asserts: the size is the texture's.
    void setContentSize(const platform::Size& size) override;

    // --- Reading back -----------------------------------------------------------
    // The content, upright, with straight alpha; null when memory runs out.
    // Asserts "only RGBA8888 can be saved as image" for other formats.
    [[nodiscard]] platform::Ref<platform::Image> newCGImage();
    // The same, autoreleased, at the content scale factor.
    platform::Image* getUIImage();
    // A JPEG file (quality 0.9) in the Documents folder.
    bool saveToFile(const std::string& fileName);
    // The file is written aside and renamed into place. Asserts
    // "Unsupported format" for a format other than JPEG and PNG.
    bool saveToFile(const std::string& fileName, std::int32_t format);

    // --- Older names (forward to the current operations) ---
    bool saveBuffer(const std::string& fileName) { return saveToFile(fileName); }
    bool saveBuffer(const std::string& fileName, std::int32_t format) { return saveToFile(fileName, format); }
    // Asserts "NOT IMPLEMENTED IN V2.0".
    std::optional<std::vector<std::uint8_t>> getUIImageAsDataFromBuffer(std::int32_t format);
    platform::Image* getUIImageFromBuffer() { return getUIImage(); }

    // --- Properties -------------------------------------------------------------
    KNSprite* sprite() const { return _sprite.get(); }
    void setSprite(KNSprite* sprite);
    KNTexture2D* texture() const { return _texture; }
    GLuint framebuffer() const { return _FBO; }
    GLuint depthRenderbuffer() const { return _depthRenderBufffer; }
    GLbitfield clearFlags() const { return _clearFlags; }
    void setClearFlags(GLbitfield flags) { _clearFlags = flags; }
    knColor4F clearColor() const { return _clearColor; }
    void setClearColor(const knColor4F& color) { _clearColor = color; }
    float clearDepthValue() const { return _clearDepth; }
    void setClearDepthValue(float depth) { _clearDepth = depth; }
    std::int32_t clearStencilValue() const { return _clearStencil; }
    void setClearStencilValue(std::int32_t stencil) { _clearStencil = stencil; }
    bool autoDraw() const { return _autoDraw; }
    void setAutoDraw(bool autoDraw) { _autoDraw = autoDraw; }

protected:
    ~KNRenderTexture() override;

private:
    // Clears what `flags` names to the values, leaving GL's clear values as
    // they were.
    static void clearKeepingClearValues(GLbitfield flags, const knColor4F& color, float depth, std::int32_t stencil);

    GLuint _FBO = 0;
    GLuint _depthRenderBufffer = 0;
    GLint _oldFBO = 0;
    KNTexture2D* _texture = nullptr;  // not retained: the sprite holds it
    platform::Ref<KNSprite> _sprite;
    KNTexture2DPixelFormat _pixelFormat = kKNTexture2DPixelFormat_RGBA8888;
    GLbitfield _clearFlags = 0;
    knColor4F _clearColor{0, 0, 0, 0};
    float _clearDepth = 0;
    std::int32_t _clearStencil = 0;
    bool _autoDraw = false;
};
