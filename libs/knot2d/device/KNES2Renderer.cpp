/*
 * Owns the GL context and the framebuffers that the scene is drawn into. initWithDepthFormat makes
 * the context current, creates the object names and settles whether and how finely to multisample;
 * resizeFromLayer then gives the buffers storage of the layer's size and reports whether the
 * result is complete. It needs a successful initialisation and that context current. With
 * multisampling, a second framebuffer with its own colour buffer takes the drawing.
 */
#include "knot2d/device/KNES2Renderer.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdio>

#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

namespace {

// The major version of the context's "OpenGL ES x.y ..." string.
int majorVersion(const platform::GLContext* context) {
    int major = 0, minor = 0;
    // Both numbers must parse, so "OpenGL ES 3.0" gives 3, while a string of another shape gives
    // 0, which the caller treats as too old for multisampling.
    if (std::sscanf(context->version().c_str(), "OpenGL ES %d.%d", &major, &minor) != 2) return 0;
    return major;
}

void printGLError(const char* where, int line) {
    // glGetError also clears the flag it returns, so an error is reported at one check and not
    // again at the next. `line` is simply the number the caller passes, 140 or 166, and tells the
    // two checks apart.
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) platform::log("OpenGL error 0x%04X in %s %d\n", error, where, line);
}

}  // namespace

bool KNES2Renderer::initWithDepthFormat(GLenum depthFormat, GLenum pixelFormat, platform::GLShareGroup* sharegroup,
                                        bool multiSampling, unsigned int requestedSamples) {
    _context = platform::GLContext::create(platform::GLAPI::GLES2, sharegroup);
    // Every GL call below needs a current context, so a failure here returns before any object is
    // created.
    if (!_context || !platform::GLContext::setCurrentContext(_context)) {
        _context = nullptr;
        return false;
    }

    _depthFormat = depthFormat;
    _pixelFormat = pixelFormat;
    _multiSampling = multiSampling;
    if (_multiSampling && majorVersion(_context) < 3) {
        platform::log("knot2d: multisampling needs OpenGL ES 3; drawing without it");
        _multiSampling = false;
    }

    glGenFramebuffers(1, &_defaultFramebuffer);
    KNAssert(_defaultFramebuffer != 0, "Can't create default frame buffer");
    glGenRenderbuffers(1, &_colorRenderbuffer);
    KNAssert(_colorRenderbuffer != 0, "Can't create default render buffer");
    glBindFramebuffer(GL_FRAMEBUFFER, _defaultFramebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, _colorRenderbuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _colorRenderbuffer);

    if (_multiSampling) {
        GLint maxSamplesAllowed = 0;
        glGetIntegerv(GL_MAX_SAMPLES, &maxSamplesAllowed);
        // A negative limit is raised to 0 before the cast, as it would otherwise turn into a huge
        // unsigned number. A limit of 4 with 8 requested gives 4.
        _samplesToUse = std::min(static_cast<unsigned int>(std::max(maxSamplesAllowed, 0)), requestedSamples);
        glGenFramebuffers(1, &_msaaFramebuffer);
        KNAssert(_msaaFramebuffer != 0, "Can't create default MSAA frame buffer");
        glBindFramebuffer(GL_FRAMEBUFFER, _msaaFramebuffer);
    }
    return true;
}

bool KNES2Renderer::resizeFromLayer(platform::GLLayer* layer) {
    glBindRenderbuffer(GL_RENDERBUFFER, _colorRenderbuffer);
    if (!_context->renderbufferStorage(GL_RENDERBUFFER, layer))
        platform::log("knot2d: failed to give the colour renderbuffer the layer's storage");
    // The layer determines the size, so it is read back from GL; the multisample and depth storage
    // below must use these same dimensions.
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &_backingWidth);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &_backingHeight);

    if (_multiSampling) {
        // The multisampled colour buffer is made anew on each resize, whereas the depth buffer
        // further down keeps its name and only gets new storage.
        if (_msaaColorbuffer) {
            glDeleteRenderbuffers(1, &_msaaColorbuffer);
            _msaaColorbuffer = 0;
        }
        // Attachments go to the bound framebuffer. Without multisampling nothing in this method
        // binds one, so it relies on `_defaultFramebuffer` still being bound, as initialisation
        // leaves it.
        glBindFramebuffer(GL_FRAMEBUFFER, _msaaFramebuffer);
        glGenRenderbuffers(1, &_msaaColorbuffer);
        KNAssert(_msaaColorbuffer != 0, "Can't create MSAA color buffer");
        glBindRenderbuffer(GL_RENDERBUFFER, _msaaColorbuffer);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, static_cast<GLsizei>(_samplesToUse), _pixelFormat,
                                         _backingWidth, _backingHeight);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _msaaColorbuffer);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            platform::log("Failed to make complete framebuffer object 0x%X", status);
            return false;
        }
    }

    printGLError("-[KNES2Renderer resizeFromLayer:]", 140);

    // A depth format of 0 means that no depth buffer is wanted.
    if (_depthFormat) {
        if (!_depthBuffer) {
            glGenRenderbuffers(1, &_depthBuffer);
            KNAssert(_depthBuffer != 0, "Can't create depth buffer");
        }
        glBindRenderbuffer(GL_RENDERBUFFER, _depthBuffer);
        // The sample count has to match that of the colour buffer, or the framebuffer would be
        // incomplete.
        if (_multiSampling)
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, static_cast<GLsizei>(_samplesToUse), _depthFormat,
                                             _backingWidth, _backingHeight);
        else
            glRenderbufferStorage(GL_RENDERBUFFER, _depthFormat, _backingWidth, _backingHeight);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depthBuffer);
        // This packed format holds depth and stencil together, so one renderbuffer serves both
        // attachment points.
        if (_depthFormat == GL_DEPTH24_STENCIL8)
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, _depthBuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, _colorRenderbuffer);
    }

    printGLError("-[KNES2Renderer resizeFromLayer:]", 166);

    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        platform::log("Failed to make complete framebuffer object 0x%X", status);
        return false;
    }
    return true;
}

std::string KNES2Renderer::description() const {
    return platform::format("<%s = %p | size = %ix%i>", className().c_str(), static_cast<const void*>(this),
                            _backingWidth, _backingHeight);
}

KNES2Renderer::~KNES2Renderer() {
    // GL names belong to the context: delete them with it current.
    if (_context) {
        // Names still 0 are skipped, such as the multisample ones when that mode was off, and each
        // is zeroed once deleted.
        if (platform::GLContextScope current(_context); current) {
            auto deleteFramebuffer = [](GLuint& name) {
                if (name) glDeleteFramebuffers(1, &name);
                name = 0;
            };
            auto deleteRenderbuffer = [](GLuint& name) {
                if (name) glDeleteRenderbuffers(1, &name);
                name = 0;
            };
            deleteFramebuffer(_defaultFramebuffer);
            deleteFramebuffer(_msaaFramebuffer);
            deleteRenderbuffer(_colorRenderbuffer);
            deleteRenderbuffer(_depthBuffer);
            deleteRenderbuffer(_msaaColorbuffer);
        }
        // The context goes with the renderer: a thread that had it current
        // is left with none.
        if (platform::GLContext::currentContext() == _context.get()) platform::GLContext::setCurrentContext(nullptr);
    }
    _context = nullptr;
}
