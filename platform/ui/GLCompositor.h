// Builds the picture of a tree of views on the GPU, with OpenGL ES 2: the
// same walk, placement, clipping and blending as Compositor (Compositor.h),
// drawn as textured quads, leaving out what an opaque element hides. The engine's frame is drawn straight from the
// texture that holds it (FrameTexture in GLLayer.h) when the compositor's
// context shares its objects; movie pictures are uploaded once per new
// picture (Picture::serial), other contents at every compose. A clip's frame
// comes as the decoder's planes (FramePlanesSource), uploaded as they are
// and converted to RGB by a fragment shader into the layer's texture, once
// per frame.
//
// The picture is read back for screenshots and videos; a window gets it
// drawn straight into its own back buffer (composeToWindow).
//
//   platform::GLCompositor compositor({.turn = platform::QuarterTurns::Clockwise});
//   const platform::Picture* picture = compositor.compose(window);   // null when GL fails
//
// The context is made on first use, in the share group of the first GL
// view's frame found in the tree (a new share group when there is none), and
// made again when that share group changes. Everything runs on the thread
// that composes (the main thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/Picture.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/View.h"

namespace platform {

class GLCompositor {
public:
    GLCompositor() : GLCompositor(Compositor::Options{}) {}
    explicit GLCompositor(const Compositor::Options& options);
    ~GLCompositor();
    GLCompositor(const GLCompositor&) = delete;
    GLCompositor& operator=(const GLCompositor&) = delete;

    // The geometry (picture size, clicks to points) is the CPU compositor's.
    Compositor& geometry() { return _geometry; }
    const Compositor& geometry() const { return _geometry; }

    // The picture of `root`, as Compositor::compose makes it: straight alpha,
    // top row first. Null (logged once) when GL cannot draw it. Valid until
    // the next compose.
    const Picture* compose(const View* root);

    // Draws the picture of `root` straight into a window's back buffer and
    // shows it: `surface` is the window's EGL surface (EGLSurface) on the
    // compositor's EGL display, made with the display's config, `width` x
    // `height` its size in pixels, and `shown` the picture's place in it
    // (window pixels, top left first); the rest of the window is black. The
    // window's buffer is the only target: nothing is drawn twice, copied or
    // read back. False (logged) when the context cannot draw into the surface.
    [[nodiscard]] bool composeToWindow(const View* root, void* surface, int width, int height, const Rect& shown);
    // The same picture at the size of a window that shows pixels from memory
    // (a software GL's window, whose pictures never were on a GPU): drawn
    // once at `width` x `height` and read into `pixels`, rows of `pitch`
    // bytes, top row first, each pixel blue, green, red, alpha bytes (a
    // 32-bit X window's order). False (logged) when GL cannot.
    [[nodiscard]] bool composeForWindow(const View* root, int width, int height, const Rect& shown,
                                        std::uint8_t* pixels, int pitch);

    // The context compose uses for `root`, made (or made again) as the
    // header says; null when EGL cannot make one.
    GLContext* context(const View* root);

    // Lets go of the context and everything the compositor keeps on the GPU
    // (made again at the next compose): before the EGL display they live
    // on goes, as a window's does with the window.
    void releaseGL();

    // Pictures uploaded so far, for tests of what is kept on the GPU.
    std::uint64_t uploads() const { return _uploads; }
    // Quads the last compose drew, for tests of what is left out: elements
    // under an opaque one that covers the whole picture are not drawn, and
    // opaque fills are cleared into their box instead.
    std::uint64_t quadsDrawn() const { return _quads; }

private:
    class Painter;
    struct Cached {
        WeakRef<Layer> layer;
        unsigned texture = 0;  // GLuint
        // A clip's planes, converted into `texture` through `framebuffer`.
        unsigned planes[3] = {};
        unsigned framebuffer = 0;
        int width = 0, height = 0;
        std::uint64_t serial = 0;
        std::uint64_t usedInPass = 0;
    };

    bool prepareGL();
    // Draws `root` into the offscreen target (made or made again at this
    // size), which stays bound; picture pixels go to target pixels through
    // `toTarget`. False (logged) when there is none.
    bool drawTarget(const View* root, int width, int height, const AffineTransform& toTarget);
    // Paints `root` into the bound framebuffer of `width` x `height`, picture
    // pixels placed by `toFramebuffer` (rows bottom first), black around them.
    void paintPlaced(const View* root, int width, int height, const AffineTransform& toFramebuffer);
    // Logs the first failure; null.
    const Picture* failed();
    // Deletes the GL objects of one cached layer (the context current).
    static void releaseEntry(Cached& entry);
    // Walks the tree into the bound framebuffer; picture pixels map to
    // normalised device coordinates through `toDevice`.
    void paint(const View* root, const AffineTransform& toDevice, const AffineTransform& toScissor);

    Compositor _geometry;
    Ref<GLContext> _context;
    GLShareGroup* _group = nullptr;  // the share group _context was made for (not retained)
    // One program per kind of element (see the fragment shaders).
    struct Program {
        unsigned id = 0;  // GLuint
        int color = -1, opacity = -1;
        int offset = -1, matrix = -1;  // of the colour conversion
    };
    Program _programs[5];
    unsigned _white = 0;  // a 1x1 texture for fills
    // The offscreen picture.
    unsigned _framebuffer = 0, _target = 0;
    int _targetWidth = 0, _targetHeight = 0;
    // The framebuffer being drawn (the offscreen target or a window) and the
    // picture's part of it, in framebuffer pixels, bottom row first.
    int _drawWidth = 0, _drawHeight = 0;
    PixelBox _pictureBox;
    Picture _picture;
    std::map<const Layer*, Cached> _cache;
    std::vector<std::uint8_t> _scratch;
    std::uint64_t _pass = 0;
    std::uint64_t _uploads = 0;
    std::uint64_t _quads = 0;
    bool _failed = false;
};

}  // namespace platform
