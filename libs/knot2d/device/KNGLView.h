// KNGLView: the view the engine draws into. It owns a GL layer (the drawable)
// and a renderer (the GL context and framebuffers whose colour storage is the
// layer), resizes them whenever its geometry changes, presents each finished
// frame to the layer, and hands its touches to a touch delegate (the
// director's touch dispatcher). Its first sublayer shows the layer's last
// presented frame, so that the compositor stacks the engine's picture with
// the views and movie layers around it like any other layer.
//
//   KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {1024, 768}}, platform::kGLColorFormatRGBA8, 0);
//   director->setView(view);
//   view->layoutIfNeeded();             // storage, window size, projection
//   ... director draws ...
//   view->layer()->lastFrame();         // the presented frame
#pragma once

#include <GLES2/gl2.h>

#include <string>

#include "knot2d/device/KNES2Renderer.h"
#include "knot2d/device/KNTouchHandler.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/GLLayer.h"
#include "platform/ui/GLSurfaceLayer.h"
#include "platform/ui/View.h"

// Depth formats a view can be made with (0: no depth buffer).
inline constexpr GLenum kKNDepthFormat16 = 0x81A5;          // GL_DEPTH_COMPONENT16
inline constexpr GLenum kKNDepthFormat24 = 0x81A6;          // GL_DEPTH_COMPONENT24_OES
inline constexpr GLenum kKNDepthFormat24Stencil8 = 0x88F0;  // GL_DEPTH24_STENCIL8_OES
// Colour formats of the multisample buffer (convertPixelFormat).
inline constexpr GLenum kKNPixelFormatRGB565 = 0x8D62;  // GL_RGB565
inline constexpr GLenum kKNPixelFormatRGBA8 = 0x8058;   // GL_RGBA8_OES

class KNGLView : public platform::View {
public:
    // Autoreleased views, or null when no GL ES 2.0 context can be made. The
    // colour format defaults to RGB565, the rest to none.
    static KNGLView* viewWithFrame(const platform::Rect& frame);
    static KNGLView* viewWithFrame(const platform::Rect& frame, const std::string& format);
    static KNGLView* viewWithFrame(const platform::Rect& frame, const std::string& format, GLenum depth);
    static KNGLView* viewWithFrame(const platform::Rect& frame, const std::string& format, GLenum depth, bool retained,
                                   platform::GLShareGroup* sharegroup, bool multisampling, unsigned int samples);

    KNGLView();
    bool initWithFrame(const platform::Rect& frame) override;
    bool initWithFrame(const platform::Rect& frame, const std::string& format, GLenum depth, bool retained,
                       platform::GLShareGroup* sharegroup, bool multisampling, unsigned int samples);

    // Storage from the layer, the window size and the projection.
    void layoutSubviews() override;
    // Presents the frame drawn since the last call.
    void swapBuffers();
    void lockOpenGLContext() {}
    void unlockOpenGLContext() {}

    // The layer follows the view's scale, at the next layout.
    void setContentScaleFactor(double factor) override;

    // kGLColorFormatRGB565 gives GL_RGB565, anything else GL_RGBA8_OES.
    static GLenum convertPixelFormat(const std::string& format);
    // A point or rectangle of the view's space in surface pixels.
    platform::Point convertPointFromViewToSurface(const platform::Point& point) const;
    platform::Rect convertRectFromViewToSurface(const platform::Rect& rect) const;

    const std::string& pixelFormat() const { return _pixelformat; }
    GLenum depthFormat() const { return _depthFormat; }
    // Pixels of the colour storage.
    platform::Size surfaceSize() const { return _size; }
    platform::GLContext* context() const { return _context; }
    KNES2Renderer* renderer() const { return _renderer.get(); }
    platform::GLLayer* layer() const { return _layer.get(); }
    // The sublayer that shows the layer's frames; it covers the bounds.
    platform::GLSurfaceLayer* surfaceLayer() const { return _surface.get(); }
    bool multiSampling() const { return _multiSampling; }
    void setMultiSampling(bool multiSampling) { _multiSampling = multiSampling; }
    KNTouchDelegate* touchDelegate() const { return _touchDelegate; }
    void setTouchDelegate(KNTouchDelegate* delegate) { _touchDelegate = delegate; }

    // Passed to the touch delegate; dropped without one.
    void touchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesMoved(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesEnded(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesCancelled(const platform::TouchSet& touches, platform::Event* event) override;

protected:
    ~KNGLView() override;

private:
    bool setupSurfaceWithSharegroup(platform::GLShareGroup* sharegroup);
    void discardFramebuffer(GLenum target, GLsizei count, const GLenum* attachments);

    platform::Ref<KNES2Renderer> _renderer;
    platform::GLContext* _context = nullptr;  // the renderer's
    std::string _pixelformat;
    GLenum _depthFormat = 0;
    bool _preserveBackbuffer = false;
    platform::Size _size{};
    bool _discardFramebufferSupported = false;
    KNTouchDelegate* _touchDelegate = nullptr;  // not retained
    unsigned int _requestedSamples = 0;
    bool _multiSampling = false;
    platform::Ref<platform::GLLayer> _layer;
    platform::Ref<platform::GLSurfaceLayer> _surface;
    // glDiscardFramebufferEXT, looked up once when the extension is there.
    void (*_discard)(GLenum, GLsizei, const GLenum*) = nullptr;
};
