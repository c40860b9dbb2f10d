/*
 * Builds an offscreen framebuffer round a texture, redirects drawing into it and reads its pixels
 * back. Initialisation creates the texture, attaches it to the framebuffer and hands it to the
 * sprite that shows it. Clearing, automatic drawing and reading back then go through begin() and
 * end(), which must come in pairs because they push and pop matrices and share the one saved
 * framebuffer binding. Saving to a file and making a scaled image both start from newCGImage().
 */
#include "knot2d/KNRenderTexture.h"

#include <GLES2/gl2ext.h>

#include <cstdlib>
#include <vector>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNSprite.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "knot2d/support/KNPointExtension.h"
#include "mxmath/mat4.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Image.h"

using platform::Size;

// --- Creation ------------------------------------------------------------------------

KNRenderTexture* KNRenderTexture::renderTextureWithWidth(std::int32_t width, std::int32_t height) {
    return renderTextureWithWidth(width, height, kKNTexture2DPixelFormat_RGBA8888, 0);
}

KNRenderTexture* KNRenderTexture::renderTextureWithWidth(std::int32_t width, std::int32_t height,
                                                         KNTexture2DPixelFormat format) {
    return renderTextureWithWidth(width, height, format, 0);
}

KNRenderTexture* KNRenderTexture::renderTextureWithWidth(std::int32_t width, std::int32_t height,
                                                         KNTexture2DPixelFormat format, GLuint depthStencilFormat) {
    return platform::makeAutoreleased<KNRenderTexture>(
        [&](KNRenderTexture& t) { return t.initWithWidth(width, height, format, depthStencilFormat); });
}

bool KNRenderTexture::initWithWidth(std::int32_t width, std::int32_t height) {
    return initWithWidth(width, height, kKNTexture2DPixelFormat_RGBA8888);
}

bool KNRenderTexture::initWithWidth(std::int32_t width, std::int32_t height, KNTexture2DPixelFormat format) {
    return initWithWidth(width, height, format, 0);
}

bool KNRenderTexture::initWithWidth(std::int32_t width, std::int32_t height, KNTexture2DPixelFormat format,
                                    GLuint depthStencilFormat) {
    KNAssert(format != kKNTexture2DPixelFormat_A8, "only RGB and RGBA formats are valid for a render texture");
    // The base node has to be set up first, since the end of this method sets its content size and
    // adds a child.
    if (!KNNode::init()) return false;
    // Points become whole pixels by truncation: 101 points at a factor of 1.5 give 151.5, kept as
    // 151. That is why the assertion tests the pixel sizes and not the arguments.
    const auto w = static_cast<std::int32_t>(static_cast<float>(width) * knContentScaleFactor);
    const auto h = static_cast<std::int32_t>(static_cast<float>(height) * knContentScaleFactor);
    KNAssert(w > 0 && h > 0, "KNRenderTexture: invalid size");

    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_oldFBO);
    std::uint64_t powW = static_cast<std::uint64_t>(w);
    std::uint64_t powH = static_cast<std::uint64_t>(h);
    // Without support for other sizes the storage grows to powers of two, so 300x200 pixels are
    // kept in a 512x256 texture. The content size passed below stays 300x200, and drawing and
    // reading back use only that part.
    if (!KNConfiguration::sharedConfiguration()->supportsNPOT()) {
        powW = knNextPowerOfTwo(powW);
        powH = knNextPowerOfTwo(powH);
    }

    {
        // Four bytes for each pixel are what RGBA8888 needs. The zeros give the new texture a
        // defined content, transparent black in that format, before anything is drawn.
        std::vector<std::uint8_t> zeros(static_cast<std::size_t>(powW * powH * 4), 0);
        auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
            return t.initWithData(zeros.data(), format, powW, powH, Size{double(w), double(h)});
        });
        // Leaving here needs no GL cleanup, because no framebuffer or renderbuffer has been
        // generated yet.
        if (!texture) return false;
        _pixelFormat = format;

        // Creating the depth buffer below changes the renderbuffer binding, so the caller's
        // binding is noted here and put back afterwards.
        GLint oldRBO = 0;
        glGetIntegerv(GL_RENDERBUFFER_BINDING, &oldRBO);
        glGenFramebuffers(1, &_FBO);
        glBindFramebuffer(GL_FRAMEBUFFER, _FBO);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->name(), 0);
        if (depthStencilFormat != 0) {
            glGenRenderbuffers(1, &_depthRenderBufffer);
            glBindRenderbuffer(GL_RENDERBUFFER, _depthRenderBufffer);
            // The depth buffer takes the storage size of the texture, powers of two included, not
            // the content size: OpenGL ES 2 requires the attachments of a complete framebuffer to
            // have equal dimensions.
            glRenderbufferStorage(GL_RENDERBUFFER, depthStencilFormat, static_cast<GLsizei>(powW),
                                  static_cast<GLsizei>(powH));
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depthRenderBufffer);
            // The packed format holds depth and stencil in one renderbuffer, so the same name is
            // attached a second time. Any other format gets a depth attachment only.
            if (depthStencilFormat == GL_DEPTH24_STENCIL8_OES)
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, _depthRenderBufffer);
        }
        // The check looks at the framebuffer bound at this moment, so it has to come before the
        // old binding returns.
        const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        // The bindings go back before any assertion, so a refusal leaves GL as it was.
        glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(oldRBO));
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(_oldFBO));
        KNAssert(complete, "Could not attach texture to framebuffer");

        texture->setAliasTexParameters();
        // The local reference ends with this block. The sprite has to be made inside it, so that
        // the texture still has an owner when the raw pointer is used further down.
        _texture = texture.get();
        setSprite(KNSprite::spriteWithTexture(texture.get()));
    }
    // The texture rows run bottom-up in the framebuffer.
    _sprite->setScaleY(-1);
    // Colours in the texture are already multiplied by alpha, so the blending must not multiply
    // them again. For the same reason the sprite's opacity has to scale red, green and blue along
    // with alpha.
    _sprite->setBlendFunc(kKNBlendFuncPremultiplied);
    _sprite->setOpacityModifyRGB(true);
    _autoDraw = false;
    // The base version is called by name because this class's own override asserts.
    KNNode::setContentSize(_texture->contentSize());
    addChild(_sprite.get());
    return true;
}

KNRenderTexture::~KNRenderTexture() {
    // The names stay 0 when initialisation stopped early or no depth buffer was asked for.
    // Deleting them needs the GL context to be current.
    if (_FBO) glDeleteFramebuffers(1, &_FBO);
    if (_depthRenderBufffer) glDeleteRenderbuffers(1, &_depthRenderBufffer);
}

void KNRenderTexture::setSprite(KNSprite* sprite) { _sprite = sprite; }

void KNRenderTexture::setContentSize(const Size&) {
    KNAssert(false, "You cannot change the content size of an already created KNRenderTexture. Recreate it");
}

// --- Rendering ---------------------------------------------------------------------------

void KNRenderTexture::begin() {
    // Both matrices are pushed before the director sets its projection, so that end() can pop the
    // caller's own.
    mxGLMatrixMode(MX_GL_PROJECTION);
    mxGLPushMatrix();
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLPushMatrix();

    KNDirector* director = KNDirector::sharedDirector();
    director->setProjection(director->projection());

    // The window's projection, squeezed onto the texture.
    const Size texSize = _texture->contentSizeInPixels();
    const Size win = director->winSizeInPixels();
    // The ratios turn into a scale. With a window 960 pixels wide and a texture of 480 the ratio
    // is 2, the bounds are -0.5 and 0.5, and the matrix scales x by 2 / (0.5 + 0.5) = 2. This
    // makes up for a viewport half as wide as the window's, so things keep their size in pixels.
    const auto widthRatio = static_cast<float>(win.width / texSize.width);
    const auto heightRatio = static_cast<float>(win.height / texSize.height);
    glViewport(0, 0, static_cast<GLsizei>(texSize.width), static_cast<GLsizei>(texSize.height));
    mxMat4 ortho;
    mxMat4OrthographicProjection(&ortho, -1.0f / widthRatio, 1.0f / widthRatio, -1.0f / heightRatio, 1.0f / heightRatio,
                                 -1, 1);
    mxGLMultMatrix(&ortho);

    // The binding is read afresh at each begin(), as it may differ from the one seen at creation.
    // There is one slot only: a second begin() on the same object before end() would overwrite it
    // with this object's own framebuffer.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_oldFBO);
    glBindFramebuffer(GL_FRAMEBUFFER, _FBO);
}

void KNRenderTexture::end() {
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(_oldFBO));
    KNDirector::sharedDirector()->setViewport();
    // The pops mirror the pushes in begin() and leave the modelview stack current.
    mxGLMatrixMode(MX_GL_PROJECTION);
    mxGLPopMatrix();
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLPopMatrix();
}

void KNRenderTexture::clearKeepingClearValues(GLbitfield flags, const knColor4F& color, float depth,
                                              std::int32_t stencil) {
    GLfloat oldColor[4] = {0, 0, 0, 0};
    GLfloat oldDepth = 0;
    GLint oldStencil = 0;
    // Only the clear values named in the flags are read, changed and restored; the arguments for
    // the others are ignored. With GL_COLOR_BUFFER_BIT alone, the depth and stencil values in GL
    // are never touched.
    if (flags & GL_COLOR_BUFFER_BIT) {
        glGetFloatv(GL_COLOR_CLEAR_VALUE, oldColor);
        glClearColor(color.r, color.g, color.b, color.a);
    }
    if (flags & GL_DEPTH_BUFFER_BIT) {
        glGetFloatv(GL_DEPTH_CLEAR_VALUE, &oldDepth);
        glClearDepthf(depth);
    }
    if (flags & GL_STENCIL_BUFFER_BIT) {
        glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &oldStencil);
        glClearStencil(stencil);
    }
    glClear(flags);
    if (flags & GL_COLOR_BUFFER_BIT) glClearColor(oldColor[0], oldColor[1], oldColor[2], oldColor[3]);
    if (flags & GL_DEPTH_BUFFER_BIT) glClearDepthf(oldDepth);
    if (flags & GL_STENCIL_BUFFER_BIT) glClearStencil(oldStencil);
}

void KNRenderTexture::beginWithClear(float r, float g, float b, float a) {
    beginWithClear(r, g, b, a, 0, 0, GL_COLOR_BUFFER_BIT);
}

void KNRenderTexture::beginWithClear(float r, float g, float b, float a, float depthValue) {
    beginWithClear(r, g, b, a, depthValue, 0, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void KNRenderTexture::beginWithClear(float r, float g, float b, float a, float depthValue, std::int32_t stencilValue) {
    beginWithClear(r, g, b, a, depthValue, stencilValue,
                   GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

void KNRenderTexture::beginWithClear(float r, float g, float b, float a, float depthValue, std::int32_t stencilValue,
                                     GLbitfield flags) {
    // The shorter overloads end up here with fixed flags. The framebuffer has to be bound before
    // the clear, and it stays bound on return, so the caller draws next and then calls end().
    begin();
    clearKeepingClearValues(flags, knColor4F{r, g, b, a}, depthValue, stencilValue);
}

void KNRenderTexture::clear(float r, float g, float b, float a) {
    beginWithClear(r, g, b, a);
    end();
}

void KNRenderTexture::clearDepth(float depthValue) {
    // This runs a whole begin() and end() pair of its own, so it belongs outside a pair that is
    // already open.
    begin();
    clearKeepingClearValues(GL_DEPTH_BUFFER_BIT, {}, depthValue, 0);
    end();
}

void KNRenderTexture::clearStencil(std::int32_t stencilValue) {
    clearKeepingClearValues(GL_STENCIL_BUFFER_BIT, {}, 0, stencilValue);
}

void KNRenderTexture::visit() {
    // The other children are drawn into the texture only, by draw().
    visitDrawingOnce([this] {
        _sprite->visit();
        draw();
    });
}

void KNRenderTexture::draw() {
    if (!_autoDraw) return;
    begin();
    // With no flags set nothing is cleared, and each frame's drawing adds to what the texture
    // already holds.
    if (_clearFlags) clearKeepingClearValues(_clearFlags, _clearColor, _clearDepth, _clearStencil);
    sortAllChildren();
    if (_children) {
        // The count is read afresh: a child's visit may change the children.
        for (std::uint64_t i = 0; i < _children->count(); ++i) {
            auto* child = static_cast<KNNode*>(_children->objectAtIndex(i));
            // The sprite is a child too, but it samples the very texture being drawn into, which
            // GL leaves undefined, so it is skipped here.
            if (child != static_cast<KNNode*>(_sprite.get())) child->visit();
        }
    }
    end();
}

// --- Reading back ---------------------------------------------------------------------------

platform::Ref<platform::Image> KNRenderTexture::newCGImage() {
    // The code below counts four bytes per pixel and reads alpha from the fourth.
    KNAssert(_pixelFormat == kKNTexture2DPixelFormat_RGBA8888, "only RGBA8888 can be saved as image");
    const Size size = _texture->contentSizeInPixels();
    const auto tx = static_cast<int>(size.width);
    const auto ty = static_cast<int>(size.height);
    const std::size_t rowBytes = static_cast<std::size_t>(tx) * 4;
    std::vector<std::uint8_t> read;
    std::vector<std::uint8_t> upright;
    try {
        // Both buffers are allocated before begin(), so running out of memory returns without
        // leaving the framebuffer bound. An image of 256x128 pixels takes 1024 * 128 = 131072
        // bytes in each.
        read.assign(rowBytes * static_cast<std::size_t>(ty), 0);
        upright.assign(read.size(), 0);
    } catch (const std::bad_alloc&) {
        platform::log("KNRenderTexture: not enough memory to read back %dx%d pixels", tx, ty);
        return nullptr;
    }

    begin();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The pixels come from the bound framebuffer, hence the call between begin() and end().
    glReadPixels(0, 0, tx, ty, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
    end();

    // GL delivers the rows bottom-up and the colours multiplied by alpha; an
    // image keeps them top-down and straight.
    for (int y = 0; y < ty; ++y) {
        // With three rows, output row 0 comes from row 2 and output row 2 from row 0.
        const std::uint8_t* from = read.data() + static_cast<std::size_t>(ty - 1 - y) * rowBytes;
        std::uint8_t* to = upright.data() + static_cast<std::size_t>(y) * rowBytes;
        for (std::size_t x = 0; x < rowBytes; x += 4) {
            const unsigned a = from[x + 3];
            for (std::size_t c = 0; c < 3; ++c) {
                const unsigned v = from[x + c];
                // Divides the colour by alpha, with a / 2 added to round to the nearest: v = 64
                // and a = 128 give (16320 + 64) / 128 = 128. A colour above its alpha would pass
                // 255 and is capped, and alpha 0 gives black instead of a division by zero.
                to[x + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
            }
            to[x + 3] = static_cast<std::uint8_t>(a);
        }
    }
    return platform::make<platform::Image>([&](platform::Image& image) {
        return image.initWithRGBA(tx, ty, std::move(upright), platform::ImageAlphaInfo::Last);
    });
}

platform::Image* KNRenderTexture::getUIImage() {
    platform::Ref<platform::Image> image = newCGImage();
    if (!image) return nullptr;
    return platform::makeAutoreleased<platform::Image>([&](platform::Image& scaled) {
        // Width and height stay in pixels; only the scale factor is added to the same pixel data.
        return scaled.initWithRGBA(image->width(), image->height(), image->pixels(), platform::ImageAlphaInfo::Last,
                                   knContentScaleFactor);
    });
}

bool KNRenderTexture::saveToFile(const std::string& fileName) { return saveToFile(fileName, kKNImageFormatJPEG); }

bool KNRenderTexture::saveToFile(const std::string& fileName, std::int32_t format) {
    // Checked before any reading back, so that past this line a format other than JPEG means PNG.
    KNAssert(format == kKNImageFormatJPEG || format == kKNImageFormatPNG, "Unsupported format");
    const std::string path = platform::Sandbox::documentsDirectory() + "/" + fileName;
    platform::Ref<platform::Image> image = newCGImage();
    // False is returned when reading back, encoding or writing fails; of these, encoding is the
    // one that logs nothing here.
    if (!image) return false;
    std::optional<platform::Data> data = format == kKNImageFormatJPEG ? image->jpegData(0.9) : image->pngData();
    if (!data) return false;
    if (!platform::writeFile(path, *data)) {
        platform::log("KNRenderTexture: cannot write %s", path.c_str());
        return false;
    }
    return true;
}
