// Builds the picture a screen shows from a tree of views: one RGBA Picture of
// the root's size in pixels (points x scale). The window shell shows it, and
// headless runs write it to PNG, so both see exactly the same picture.
//
//   platform::Compositor compositor({.scale = 2, .turn = platform::QuarterTurns::Clockwise});
//   const platform::Picture& picture = compositor.compose(window);
//   picture.writePNG(dir + "/shot.png");
//   platform::Point p = compositor.pointInRoot({10, 20}, window);   // a click, in window points
//
// Drawing order, back to front, walking the tree the way touches walk it in
// reverse:
//
//   root background colour
//   root sublayers            (movie pictures, the GL view's frame, ...)
//   each subview, in order:   its background, its sublayers, its subviews
//
// Every view is placed through its center, bounds and transform, so a view
// turned a quarter turn is drawn turned: each output pixel is sampled through
// the inverse of the view-to-pixel transform. A view's alpha multiplies into
// everything below it in the tree (per element, not as a flattened group).
// Hidden views and layers are skipped with their subtrees. Subviews are
// clipped to their superview only where it clips to its bounds (to the pixel
// box those bounds cover); a layer's contents are clipped to its frame.
//
// Colour: layer contents are straight alpha, except those of GLSurfaceLayer,
// which hold premultiplied colour as a GL surface drawn with premultiplied
// blending reads back; a frame marked opaque has its alpha ignored. The
// picture starts as the clear colour (an opaque black screen by default) and
// comes out straight alpha.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/gles/Picture.h"
#include "platform/ui/View.h"

namespace platform {

// Clockwise quarter turns of the finished picture: how the screen is turned
// for the person looking at it.
enum class QuarterTurns { None = 0, Clockwise = 1, HalfTurn = 2, CounterClockwise = 3 };

// How a layer's contents carry alpha (see the colour notes above).
enum class ContentsAlpha { Straight, Premultiplied, Opaque };

// Pixels [x0, x1) x [y0, y1) of the picture: where drawing may touch.
struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Draws what a walk of the view tree finds, back to front: the compositor's
// own picture in memory, or a GPU compositor's (GLCompositor.h). Rectangles
// are in the bounds space of the view that holds them, `toPicture` takes
// them to picture pixels, and nothing may be drawn outside `clip`.
class CompositorPainter {
public:
    struct Contents {
        Size pixels;  // the contents' size in pixels
        bool opaque = false;
    };
    virtual ~CompositorPainter() = default;
    virtual void fill(const Rect& rect, const AffineTransform& toPicture, const Color& color, double alpha,
                      const PixelBox& clip) = 0;
    // Gets a visible layer's contents ready; nothing when it shows none.
    virtual std::optional<Contents> prepare(Layer& layer) = 0;
    // Draws the contents that prepare just got ready, scaled into `shown`
    // and cut to `cut` (both in the view's bounds space).
    virtual void draw(Layer& layer, ContentsAlpha mode, const Rect& shown, const Rect& cut,
                      const AffineTransform& toPicture, double alpha, const PixelBox& clip) = 0;
};

class Compositor {
public:
    struct Options {
        // Pixels per point; 0 takes the main screen's scale.
        double scale = 0;
        QuarterTurns turn = QuarterTurns::None;
        Color clearColor{0, 0, 0, 1};
    };

    Compositor() : Compositor(Options{}) {}
    explicit Compositor(const Options& options);

    const Options& options() const { return _options; }
    // The scale in use (the screen's when the options say 0).
    double scale() const;

    // The picture of `root` and everything in it. The root is the screen:
    // its own center and transform are ignored, its bounds fill the picture.
    // The result stays valid until the next compose.
    const Picture& compose(const View* root);

    // The size of compose's picture for `root`, in pixels.
    Size pictureSize(const View* root) const;
    // A position in the picture (pixels, from its top left) as a point in
    // `root`'s bounds space: how clicks on the shown picture become touches.
    Point pointInRoot(const Point& pixel, const View* root) const;
    // Root points to picture pixels: the transform compose draws the root with.
    AffineTransform rootToPicture(const View* root) const;

    // Walks `root` as compose does, for a picture of pictureSize(root), and
    // hands every element to `painter` (which compose is for its own picture).
    void walk(const View* root, CompositorPainter& painter);

private:
    using Alpha = ContentsAlpha;
    class Memory;

    void drawView(const View* view, const AffineTransform& toPicture, double alpha, CompositorPainter& painter);
    void fillRect(const Rect& rect, const AffineTransform& toPicture, const Color& color, double alpha);
    void drawContents(const Picture& contents, Alpha mode, const Rect& contentRect, const Rect& clip,
                      const AffineTransform& toPicture, double alpha);
    // The pixel box that `rect` covers through `toPicture`, clipped to the
    // picture; false when it covers none.
    bool pixelBox(const Rect& rect, const AffineTransform& toPicture, int& x0, int& y0, int& x1, int& y1) const;
    // For a transform that keeps rectangles axis-aligned: the pixels whose
    // centres lie in `rect`, clipped to the picture.
    bool centreBox(const Rect& rect, const AffineTransform& toPicture, int& x0, int& y0, int& x1, int& y1) const;

    // The pixel box drawing may touch: the picture, narrowed inside views
    // that clip to their bounds.
    using PixelClip = PixelBox;
    bool clipEdges(double left, double top, double right, double bottom, int& x0, int& y0, int& x1, int& y1) const;

    Options _options;
    int _width = 0;
    int _height = 0;
    PixelClip _clip;
    // The picture being built: premultiplied RGBA8, rows top to bottom.
    std::vector<std::uint8_t> _work;
    Picture _picture;
};

}  // namespace platform
