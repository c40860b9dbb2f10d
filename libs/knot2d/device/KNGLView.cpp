/*
 * Turns a view's geometry and options into GL storage and moves each finished frame from that
 * storage to the screen layer. Setup records the options, hands the drawable properties to the
 * layer and then makes the renderer. Storage comes later, in layoutSubviews, which also sets the
 * pixel size that swapBuffers and the coordinate conversions rely on. When swapBuffers finds that
 * the layer's pixel size has moved away from that size, it asks for another layout, which closes
 * the loop.
 */
#include "knot2d/device/KNGLView.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

using platform::Point;
using platform::Rect;
using platform::Ref;

KNGLView* KNGLView::viewWithFrame(const Rect& frame) {
    return viewWithFrame(frame, platform::kGLColorFormatRGB565, 0, false, nullptr, false, 0);
}

KNGLView* KNGLView::viewWithFrame(const Rect& frame, const std::string& format) {
    return viewWithFrame(frame, format, 0, false, nullptr, false, 0);
}

KNGLView* KNGLView::viewWithFrame(const Rect& frame, const std::string& format, GLenum depth) {
    return viewWithFrame(frame, format, depth, false, nullptr, false, 0);
}

KNGLView* KNGLView::viewWithFrame(const Rect& frame, const std::string& format, GLenum depth, bool retained,
                                  platform::GLShareGroup* sharegroup, bool multisampling, unsigned int samples) {
    return platform::makeAutoreleased<KNGLView>([&](KNGLView& view) {
        return view.initWithFrame(frame, format, depth, retained, sharegroup, multisampling, samples);
    });
}

// The surface layer is built from _layer, so _layer must stay declared before _surface in the
// class: members are initialised in declaration order, whatever the order written here.
KNGLView::KNGLView()
    : _layer(platform::make<platform::GLLayer>()), _surface(platform::make<platform::GLSurfaceLayer>(_layer)) {
    addSublayer(_surface);
}

KNGLView::~KNGLView() = default;

bool KNGLView::initWithFrame(const Rect& frame) {
    return initWithFrame(frame, platform::kGLColorFormatRGB565, 0, false, nullptr, false, 0);
}

bool KNGLView::initWithFrame(const Rect& frame, const std::string& format, GLenum depth, bool retained,
                             platform::GLShareGroup* sharegroup, bool multisampling, unsigned int samples) {
    // The call is qualified on purpose. The one-argument initWithFrame is overridden here and
    // forwards to this overload, so an unqualified call would recurse without end.
    if (!platform::View::initWithFrame(frame)) return false;
    _surface->setFrame(bounds());
    // The options are stored before the setup call because setupSurfaceWithSharegroup takes just
    // the share group as an argument and reads the rest from these fields.
    _pixelformat = format;
    _depthFormat = depth;
    _multiSampling = multisampling;
    _requestedSamples = samples;
    _preserveBackbuffer = retained;
    return setupSurfaceWithSharegroup(sharegroup);
}

bool KNGLView::setupSurfaceWithSharegroup(platform::GLShareGroup* sharegroup) {
    setOpaque(true);
    _layer->setOpaque(true);
    platform::Value properties;
    properties.set(platform::kGLDrawablePropertyRetainedBacking, _preserveBackbuffer);
    properties.set(platform::kGLDrawablePropertyColorFormat, _pixelformat);
    _layer->setDrawableProperties(std::move(properties));

    auto renderer = platform::make<KNES2Renderer>([&](KNES2Renderer& r) {
        return r.initWithDepthFormat(_depthFormat, convertPixelFormat(_pixelformat), sharegroup, _multiSampling,
                                     _requestedSamples);
    });
    if (!renderer) {
        // A view without GL is of no use to the engine; the caller gets null.
        platform::log("knot2d: OpenGL ES 2.0 is required");
        return false;
    }
    _renderer = renderer;
    // The renderer may have turned a multisampling request down, so its answer replaces the
    // requested flag.
    _multiSampling = renderer->multiSampling();
    // A plain pointer that lives as long as _renderer holds its context; the two fields have to
    // change together.
    _context = renderer->context();
    _discardFramebufferSupported = KNConfiguration::sharedConfiguration()->supportsDiscardFramebuffer();
    if (_discardFramebufferSupported)
        _discard =
            reinterpret_cast<void (*)(GLenum, GLsizei, const GLenum*)>(eglGetProcAddress("glDiscardFramebufferEXT"));
    return true;
}

void KNGLView::setContentScaleFactor(double factor) {
    platform::View::setContentScaleFactor(factor);
    // Until that layout runs, _size and the storage keep the old scale, and so do the results of
    // the conversion methods.
    setNeedsLayout();
}

void KNGLView::layoutSubviews() {
    const Rect b = bounds();
    _surface->setFrame(b);
    // A layout that comes before setup has made the renderer can still place the surface layer,
    // but there is no storage to size yet.
    if (!_renderer) return;
    // The layer covers the view's bounds at the view's scale.
    _layer->setBounds(b.size.width, b.size.height);
    _layer->setContentsScale(contentScaleFactor());
    // GL calls act on the thread's current context, and another one may be current when layout
    // runs, so this comes before the resize.
    platform::GLContext::setCurrentContext(_context);
    _renderer->resizeFromLayer(_layer);
    // Read back after the resize, since the projection must match the pixels the storage really
    // has, not the size in view units.
    _size = _renderer->backingSize();
    KNDirector::sharedDirector()->reshapeProjection(_size);
}

void KNGLView::discardFramebuffer(GLenum target, GLsizei count, const GLenum* attachments) {
    if (_discard) _discard(target, count, attachments);
}

void KNGLView::swapBuffers() {
    if (!_renderer) return;
    // setMultiSampling can raise the flag on a view whose renderer has no multisample framebuffer,
    // so both are tested.
    const bool multisampling = _multiSampling && _renderer->msaaFrameBuffer() != 0;
    const GLint width = static_cast<GLint>(_size.width), height = static_cast<GLint>(_size.height);
    if (multisampling) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, _renderer->msaaFrameBuffer());
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _renderer->defaultFrameBuffer());
        // Resolves the samples into the default framebuffer. ES 3 demands identical source and
        // destination rectangles when the source is multisampled, hence the same width and height
        // twice.
        glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    // Tells the driver which contents need not be kept once the frame is complete. After a resolve
    // the multisample colour is spent too; without multisampling only depth is named, because the
    // colour is about to be presented.
    if (_discardFramebufferSupported) {
        if (multisampling) {
            if (_depthFormat) {
                const GLenum attachments[] = {GL_COLOR_ATTACHMENT0, GL_DEPTH_ATTACHMENT};
                discardFramebuffer(GL_READ_FRAMEBUFFER, 2, attachments);
            } else {
                const GLenum attachments[] = {GL_COLOR_ATTACHMENT0};
                discardFramebuffer(GL_READ_FRAMEBUFFER, 1, attachments);
            }
        } else if (_depthFormat) {
            const GLenum attachments[] = {GL_DEPTH_ATTACHMENT};
            discardFramebuffer(GL_FRAMEBUFFER, 1, attachments);
        }
    }
    // The layer shows through where the engine cleared to transparent black
    // only when the view is not opaque.
    _layer->setOpaque(isOpaque());
    // presentRenderbuffer is given a target and not a buffer name, so the colour renderbuffer has
    // to be bound to that target first.
    glBindRenderbuffer(GL_RENDERBUFFER, _renderer->colorRenderBuffer());
    if (!_context->presentRenderbuffer(GL_RENDERBUFFER)) platform::log("knot2d: Failed to swap renderbuffer");
    // The resolve left reading and drawing bound to different framebuffers. Binding GL_FRAMEBUFFER
    // sets both, so the next frame is drawn into the multisample buffer again.
    if (multisampling) glBindFramebuffer(GL_FRAMEBUFFER, _renderer->msaaFrameBuffer());
    // The frames are shown at another scale than the storage was made for
    // (a window smaller or larger than the picture): new storage at the
    // next layout, before the next frame is drawn.
    if (_layer->pixelWidth() != width || _layer->pixelHeight() != height) setNeedsLayout();
}

GLenum KNGLView::convertPixelFormat(const std::string& format) {
    return format == platform::kGLColorFormatRGB565 ? kKNPixelFormatRGB565 : kKNPixelFormatRGBA8;
}

// Scales the point's offset from the bounds origin by surface pixels per view unit. With bounds of
// 1024 x 768 at the origin and a 2048 x 1536 surface, (512, 384) becomes (1024, 768). The bounds
// must have a width and height other than zero, and _size is filled in by the first layout.
Point KNGLView::convertPointFromViewToSurface(const Point& point) const {
    const Rect b = bounds();
    return Point{(point.x - b.origin.x) / b.size.width * _size.width,
                 (point.y - b.origin.y) / b.size.height * _size.height};
}

// The origin is converted like a point, while the size is only scaled and takes no offset. With
// the same 1024 x 768 bounds and 2048 x 1536 surface, a 100 x 50 size becomes 200 x 100.
Rect KNGLView::convertRectFromViewToSurface(const Rect& rect) const {
    const Rect b = bounds();
    return Rect{{(rect.origin.x - b.origin.x) / b.size.width * _size.width,
                 (rect.origin.y - b.origin.y) / b.size.height * _size.height},
                {rect.size.width * _size.width / b.size.width, rect.size.height * _size.height / b.size.height}};
}

// The delegate is held by plain pointer, so whoever sets it must clear it before the delegate goes
// away.
void KNGLView::touchesBegan(const platform::TouchSet& touches, platform::Event* event) {
    if (_touchDelegate) _touchDelegate->touchesBegan(touches, event);
}

void KNGLView::touchesMoved(const platform::TouchSet& touches, platform::Event* event) {
    if (_touchDelegate) _touchDelegate->touchesMoved(touches, event);
}

void KNGLView::touchesEnded(const platform::TouchSet& touches, platform::Event* event) {
    if (_touchDelegate) _touchDelegate->touchesEnded(touches, event);
}

void KNGLView::touchesCancelled(const platform::TouchSet& touches, platform::Event* event) {
    if (_touchDelegate) _touchDelegate->touchesCancelled(touches, event);
}
