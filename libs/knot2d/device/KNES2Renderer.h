// KNES2Renderer: the OpenGL ES 2.0 context of a GL view and the framebuffer
// the engine draws into. The colour renderbuffer takes its storage from the
// view's layer, so presenting it hands the frame to the layer; an optional
// depth (or depth-stencil) renderbuffer goes with it.
//
//   auto renderer = platform::make<KNES2Renderer>(
//       [](KNES2Renderer& r) { return r.initWithDepthFormat(0, GL_RGBA8_OES, nullptr, false, 0); });
//   renderer->resizeFromLayer(layer);        // storage of the layer's pixel size
//   ... draw ...
//   renderer->context()->presentRenderbuffer(GL_RENDERBUFFER);
//
// Multisampling needs an ES 3 context (Mesa gives one for an ES 2.0 request):
// the scene is then drawn into a multisample framebuffer and resolved into
// the default one once per frame. Without ES 3 a request for it is logged
// and the renderer draws without.
#pragma once

#include <GLES2/gl2.h>

#include <string>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/GLLayer.h"

// What a GL view asks of its renderer.
class KNESRenderer {
public:
    virtual bool resizeFromLayer(platform::GLLayer* layer) = 0;
    virtual platform::GLContext* context() const = 0;
    virtual platform::Size backingSize() const = 0;
    virtual GLuint colorRenderBuffer() const = 0;
    virtual GLuint defaultFrameBuffer() const = 0;
    virtual GLuint msaaFrameBuffer() const = 0;
    virtual GLuint msaaColorBuffer() const = 0;

protected:
    ~KNESRenderer() = default;
};

class KNES2Renderer : public platform::Object, public KNESRenderer {
public:
    KNES2Renderer() = default;
    // Makes an ES 2.0 context (in `sharegroup` when given), current on this
    // thread, and the default framebuffer with its colour renderbuffer.
    // False when no context can be made or made current. Asserts "Can't
    // create default frame buffer" and friends when GL hands out name 0.
    bool initWithDepthFormat(GLenum depthFormat, GLenum pixelFormat, platform::GLShareGroup* sharegroup,
                             bool multiSampling, unsigned int requestedSamples);

    // Gives the colour renderbuffer the layer's storage (and the depth and
    // multisample buffers the same size). True when the framebuffer is
    // complete.
    bool resizeFromLayer(platform::GLLayer* layer) override;

    platform::GLContext* context() const override { return _context.get(); }
    platform::Size backingSize() const override {
        return platform::Size{static_cast<double>(_backingWidth), static_cast<double>(_backingHeight)};
    }
    GLuint colorRenderBuffer() const override { return _colorRenderbuffer; }
    GLuint defaultFrameBuffer() const override { return _defaultFramebuffer; }
    GLuint msaaFrameBuffer() const override { return _msaaFramebuffer; }
    GLuint msaaColorBuffer() const override { return _msaaColorbuffer; }
    GLuint depthBuffer() const { return _depthBuffer; }
    bool multiSampling() const { return _multiSampling; }
    unsigned int samplesToUse() const { return _samplesToUse; }

    std::string description() const override;

protected:
    ~KNES2Renderer() override;

private:
    GLint _backingWidth = 0;
    GLint _backingHeight = 0;
    unsigned int _samplesToUse = 0;
    bool _multiSampling = false;
    GLenum _depthFormat = 0;
    GLenum _pixelFormat = 0;
    GLuint _defaultFramebuffer = 0;
    GLuint _colorRenderbuffer = 0;
    GLuint _depthBuffer = 0;
    GLuint _msaaFramebuffer = 0;
    GLuint _msaaColorbuffer = 0;
    platform::Ref<platform::GLContext> _context;
};
