/*
 * Flattens a tree of views and their layers into one picture. compose() sizes and clears the
 * working buffer, then walk() sends each visible view's fill and layer contents to a
 * CompositorPainter; here that is Memory, which blends them into _work. Transforms and alphas
 * multiply on the way down the tree. The walk and the drawing methods share _width, _height and
 * _clip, so these have to be set before anything is drawn. For each layer prepare() comes before
 * draw(), as the layer's frame and the fit depend on it. At the end compose() turns the
 * premultiplied result into straight alpha.
 */
#include "platform/ui/Compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/foundation/RunLoop.h"
#include "platform/ui/GLSurfaceLayer.h"
#include "platform/ui/Screen.h"

// The picture is built in premultiplied RGBA8, blending each element over
// what lies below it (source over). Two ways to draw contents:
//
//   exact      the contents map pixel to pixel onto the picture, at most
//              turned by quarter turns or mirrored (the GL view's frame at
//              the screen's scale): each picture pixel copies one source
//              pixel, found by stepping through the source.
//   bilinear   anything else (a movie scaled into its layer, a view turned
//              by another angle): each picture pixel centre is taken back
//              through the inverse transform and sampled between the four
//              nearest source pixel centres.
//
// Both sample the same spot, so the two agree wherever both apply.

namespace platform {

namespace {

// Below this an element adds nothing visible to an 8-bit picture.
constexpr double kInvisible = 1.0 / 512;

// A view's bounds space to its superview's: the anchor point goes to the
// view's center, turned and scaled by the transform on the way.
AffineTransform localToSuperview(const View* view) {
    const AffineTransform& t = view->transform();
    const Rect b = view->bounds();
    const Point bc{b.origin.x + b.width() * view->anchorPoint().x, b.origin.y + b.height() * view->anchorPoint().y};
    const Point c = view->center();
    // The translation is solved so that the anchor lands on the center. With no transform, bounds
    // of 100 x 50 at the origin, anchor (0.5, 0.5) and center (200, 100), it is (200 - 50, 100 -
    // 25) = (150, 75).
    return {t.a, t.b, t.c, t.d, t.tx + c.x - (t.a * bc.x + t.c * bc.y), t.ty + c.y - (t.b * bc.x + t.d * bc.y)};
}

// Rounds to whole pixels: 320.3 points at scale 2 make 641. Zero, negative and non-finite sizes
// become 0, tested before the cast because converting such a value to int is undefined; the cap
// bounds the buffer a huge view can ask for.
int pixelsFor(double points, double scale) {
    const double pixels = std::round(points * scale);
    if (!std::isfinite(pixels) || pixels <= 0) return 0;
    return static_cast<int>(std::min(pixels, 16384.0));
}

// x / 255 rounded, for x in 0 .. 255 * 255.
inline unsigned div255(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// Adding 0.5 before the cut rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
inline std::uint8_t toByte(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); }

// Whether the linear part keeps rectangles axis-aligned (quarter turns,
// mirrors and scales).
bool axisAligned(const AffineTransform& t) { return (t.b == 0 && t.c == 0) || (t.a == 0 && t.d == 0); }

// Compared exactly: contents scaled by even a little drift off the pixel grid over a long row, so
// they must take the bilinear path.
bool isUnit(double v) { return v == 1 || v == -1; }

// The tolerance absorbs rounding left in a translation by a chain of concatenated transforms.
bool nearInteger(double v) { return std::abs(v - std::round(v)) < 1e-9; }

// dst = src + dst * (1 - src alpha), all premultiplied.
inline void blend(std::uint8_t* d, unsigned r, unsigned g, unsigned b, unsigned a) {
    if (a == 0 && r == 0 && g == 0 && b == 0) return;
    if (a == 255) {
        d[0] = static_cast<std::uint8_t>(r), d[1] = static_cast<std::uint8_t>(g);
        d[2] = static_cast<std::uint8_t>(b), d[3] = 255;
        return;
    }
    // For d = 200, r = 100 and a = 128, keep is 127 and the result is 100 + 100 = 200. While r is
    // no larger than a the sum stays within 255; the min stops a colour above its alpha from
    // wrapping round in the byte.
    const unsigned keep = 255 - a;
    d[0] = static_cast<std::uint8_t>(std::min(255u, r + div255(d[0] * keep)));
    d[1] = static_cast<std::uint8_t>(std::min(255u, g + div255(d[1] * keep)));
    d[2] = static_cast<std::uint8_t>(std::min(255u, b + div255(d[2] * keep)));
    d[3] = static_cast<std::uint8_t>(std::min(255u, a + div255(d[3] * keep)));
}

}  // namespace

// The pixels [x0, x1) x [y0, y1) between whole-pixel edges, clipped to the
// current clip box; false when none is left.
bool Compositor::clipEdges(double left, double top, double right, double bottom, int& x0, int& y0, int& x1,
                           int& y1) const {
    // Clipping happens in double, before the conversion to int, so a view far outside the picture
    // cannot overflow an int. When false is returned the four outputs are left unset.
    left = std::max(static_cast<double>(_clip.x0), left);
    top = std::max(static_cast<double>(_clip.y0), top);
    right = std::min(static_cast<double>(_clip.x1), right);
    bottom = std::min(static_cast<double>(_clip.y1), bottom);
    if (!(left < right) || !(top < bottom)) return false;
    x0 = static_cast<int>(left);
    y0 = static_cast<int>(top);
    x1 = static_cast<int>(right);
    y1 = static_cast<int>(bottom);
    return true;
}

// The compositor's own picture as a painter: the layer's contents in
// memory, blended into the working picture.
class Compositor::Memory : public CompositorPainter {
public:
    explicit Memory(Compositor& c) : _c(c) {}
    void fill(const Rect& rect, const AffineTransform& toPicture, const Color& color, double alpha,
              const PixelBox& clip) override {
        // clipEdges reads the box from the compositor's _clip, so it must be set before each
        // drawing call.
        _c._clip = clip;
        _c.fillRect(rect, toPicture, color, alpha);
    }
    // Keeps the pointer to the contents for the draw() that follows. draw() uses it without a
    // test, so it may be called only after this returned a value for the same layer.
    std::optional<Contents> prepare(Layer& layer) override {
        _contents = layer.contents();
        if (!_contents || _contents->empty()) return std::nullopt;
        // The drawing loops index by width and height alone; a buffer shorter than width * height
        // * 4 would be read past its end.
        if (_contents->pixels.size() < static_cast<std::size_t>(_contents->width) * _contents->height * 4)
            return std::nullopt;
        return Contents{{static_cast<double>(_contents->width), static_cast<double>(_contents->height)},
                        _contents->opaque};
    }
    void draw(Layer&, ContentsAlpha mode, const Rect& shown, const Rect& cut, const AffineTransform& toPicture,
              double alpha, const PixelBox& clip) override {
        _c._clip = clip;
        _c.drawContents(*_contents, mode, shown, cut, toPicture, alpha);
    }

private:
    Compositor& _c;
    const Picture* _contents = nullptr;
};

Compositor::Compositor(const Options& options) : _options(options) {}

double Compositor::scale() const {
    // A scale of zero or below, or one that is not finite, means the main screen's scale.
    if (_options.scale > 0 && std::isfinite(_options.scale)) return _options.scale;
    return Screen::mainScreen()->scale();
}

Size Compositor::pictureSize(const View* root) const {
    if (!root) return {};
    const double s = scale();
    const Size upright{static_cast<double>(pixelsFor(root->bounds().width(), s)),
                       static_cast<double>(pixelsFor(root->bounds().height(), s))};
    // A quarter turn swaps the sides: 640 x 960 upright pixels make a picture of 960 x 640.
    const bool sideways = _options.turn == QuarterTurns::Clockwise || _options.turn == QuarterTurns::CounterClockwise;
    return sideways ? Size{upright.height, upright.width} : upright;
}

AffineTransform Compositor::rootToPicture(const View* root) const {
    if (!root) return {};
    const double s = scale();
    const Rect b = root->bounds();
    // The rounded pixel counts, not points times scale: the turns below shift by w and h, and only
    // whole shifts leave contents on the pixel grid for the exact path.
    const auto w = static_cast<double>(pixelsFor(b.width(), s));
    const auto h = static_cast<double>(pixelsFor(b.height(), s));
    // Moves the bounds' origin to pixel (0, 0), so a root with a scrolled origin still fills the
    // picture.
    AffineTransform upright{s, 0, 0, s, -b.origin.x * s, -b.origin.y * s};
    AffineTransform turn;
    switch (_options.turn) {
        case QuarterTurns::None: break;
        // Each turn is about the origin and would leave the picture at negative coordinates; the
        // translation brings it back. Here (x, y) goes to (h - y, x): with h = 960, the corner (0,
        // 0) lands at (960, 0) and (0, 960) at (0, 0).
        case QuarterTurns::Clockwise: turn = {0, 1, -1, 0, h, 0}; break;
        case QuarterTurns::HalfTurn: turn = {-1, 0, 0, -1, w, h}; break;
        case QuarterTurns::CounterClockwise: turn = {0, -1, 1, 0, 0, w}; break;
    }
    return upright.concat(turn);
}

Point Compositor::pointInRoot(const Point& pixel, const View* root) const {
    // Runs rootToPicture backwards: at scale 2, with no turn and bounds at the origin, pixel (100,
    // 60) is the root's point (50, 30). A transform without an inverse gives (0, 0).
    if (auto inverse = rootToPicture(root).inverted()) return inverse->apply(pixel);
    return {};
}

// The returned picture is a member that the next call overwrites; a caller that needs it longer
// must copy it.
const Picture& Compositor::compose(const View* root) {
    const Size size = pictureSize(root);
    _width = static_cast<int>(size.width);
    _height = static_cast<int>(size.height);
    const std::size_t count = static_cast<std::size_t>(_width) * static_cast<std::size_t>(_height);

    const Color& clear = _options.clearColor;
    const double ca = std::clamp(clear.alpha, 0.0, 1.0);
    // Premultiplied like everything in _work: red 1 at alpha 0.5 is stored as 128, 0, 0, 128.
    const std::uint8_t background[4] = {toByte(clear.red * ca), toByte(clear.green * ca), toByte(clear.blue * ca),
                                        toByte(ca)};
    // The buffer may still hold an earlier picture, so the clear below has to write every pixel.
    _work.resize(count * 4);
    // Four equal bytes, as for opaque white or fully transparent, can be set in one go. Opaque
    // black is 0, 0, 0, 255 and takes the loop.
    if (background[0] == background[1] && background[1] == background[2] && background[2] == background[3]) {
        std::memset(_work.data(), background[0], _work.size());
    } else {
        for (std::size_t i = 0; i < count; ++i) std::memcpy(&_work[i * 4], background, 4);
    }

    Memory memory(*this);
    // _work must have its size by now: the painter writes into it by _width and _clip, which
    // walk() sets again from the same root.
    walk(root, memory);

    // Out as straight alpha.
    _picture.width = _width;
    _picture.height = _height;
    // Blending keeps an alpha of 255 at 255, since a + (255 - a) is 255 again; so the background
    // alone decides.
    _picture.opaque = background[3] == 255;
    if (_picture.opaque) {
        // Over an opaque clear colour every pixel stays opaque: premultiplied
        // and straight alpha are the same bytes, so the buffers trade places.
        std::swap(_picture.pixels, _work);
        return _picture;
    }
    _picture.pixels.resize(_work.size());
    const std::uint8_t* in = _work.data();
    std::uint8_t* out = _picture.pixels.data();
    for (std::size_t i = 0; i < count; ++i, in += 4, out += 4) {
        const unsigned a = in[3];
        if (a == 255) {
            std::memcpy(out, in, 4);
        } else if (a == 0) {
            // Must stay apart from the case below, which divides by the alpha.
            out[0] = out[1] = out[2] = out[3] = 0;
        } else {
            // Divides the alpha back out, with a / 2 for rounding: 64 at alpha 128 gives (16320 +
            // 64) / 128 = 128. The min holds a colour above its alpha to 255.
            for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::min(255u, (in[c] * 255u + a / 2) / a));
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return _picture;
}

// Also works with a painter that keeps no picture here, as it sets the size and the clip itself. A
// null, hidden or empty root paints nothing.
void Compositor::walk(const View* root, CompositorPainter& painter) {
    const Size size = pictureSize(root);
    _width = static_cast<int>(size.width);
    _height = static_cast<int>(size.height);
    _clip = {0, 0, _width, _height};
    if (root && !root->isHidden() && _width > 0 && _height > 0)
        drawView(root, rootToPicture(root), std::clamp(root->alpha(), 0.0, 1.0), painter);
}

void Compositor::drawView(const View* view, const AffineTransform& toPicture, double alpha,
                          CompositorPainter& painter) {
    // The whole subtree can be dropped, because factors further down are clamped to 1 and cannot
    // raise the alpha again. At 1/512 a byte would be 0.498, which rounds to 0.
    if (alpha < kInvisible) return;
    const Rect bounds = view->bounds().standardized();
    const PixelClip outer = _clip;
    if (view->clipsToBounds()) {
        // The pixels whose centres the bounds cover, as fills count them.
        int x0, y0, x1, y1;
        // centreBox cuts against the current _clip, so nested clips only ever shrink. With nothing
        // left, the view's layers and subviews are skipped too; _clip is still unchanged at this
        // return.
        if (!centreBox(bounds, toPicture, x0, y0, x1, y1)) return;
        _clip = {x0, y0, x1, y1};
    }
    // Puts the parent's clip back on every way out, so that the next sibling is not cut by this
    // view's bounds.
    struct Restore {
        PixelClip& clip;
        PixelClip saved;
        ~Restore() { clip = saved; }
    } restore{_clip, outer};
    // Painting order is the stacking order: background, then the view's own layers, then its
    // subviews, each list from first to last, later ones on top.
    if (const auto& color = view->backgroundColor()) painter.fill(bounds, toPicture, *color, alpha, _clip);

    for (const Ref<Layer>& layer : view->sublayers()) {
        const double layerAlpha = alpha * std::clamp(layer->opacity(), 0.0, 1.0);
        if (layer->isHidden() || layerAlpha < kInvisible) continue;
        // Contents first: a drawn layer sets its frame when it draws.
        // A layer's contents may be made here (a clip's frame): a long
        // frame names the layer's class.
        std::optional<CompositorPainter::Contents> contents;
        {
            RunLoop::TurnWork work("a layer's contents", layer.get(), nullptr);
            contents = painter.prepare(*layer);
        }
        if (!contents) continue;
        const Rect frame = layer->frame().standardized();
        if (frame.isEmpty()) continue;
        // The fit below divides by these, so a painter must report sizes above zero.
        const double cw = contents->pixels.width, ch = contents->pixels.height;
        Rect shown = frame;
        if (layer->gravity() != Layer::Gravity::Resize) {
            const double sx = frame.width() / cw, sy = frame.height() / ch;
            // For contents of 100 x 100 in a frame of 200 x 100, sx is 2 and sy is 1. ResizeAspect
            // takes 1 and shows 100 x 100 in the middle; otherwise 2 makes 200 x 200, of which the
            // frame keeps the middle half.
            const double s = layer->gravity() == Layer::Gravity::ResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
            const Size fitted{cw * s, ch * s};
            shown = {{frame.midX() - fitted.width / 2, frame.midY() - fitted.height / 2}, fitted};
        }
        const auto clip = shown.intersection(frame);
        if (!clip) continue;
        // Opaque is tested first, so a GL surface that says it is opaque has its alpha bytes
        // ignored altogether.
        Alpha mode = Alpha::Straight;
        if (contents->opaque)
            mode = Alpha::Opaque;
        else if (dynamic_cast<const GLSurfaceLayer*>(layer.get()))
            mode = Alpha::Premultiplied;
        painter.draw(*layer, mode, shown, *clip, toPicture, layerAlpha, _clip);
    }

    for (const Ref<View>& sub : view->subviews()) {
        if (sub->isHidden()) continue;
        const double subAlpha = alpha * std::clamp(sub->alpha(), 0.0, 1.0);
        // The subview's own transform applies first, then everything above it.
        drawView(sub.get(), localToSuperview(sub.get()).concat(toPicture), subAlpha, painter);
    }
}

bool Compositor::pixelBox(const Rect& rect, const AffineTransform& toPicture, int& x0, int& y0, int& x1,
                          int& y1) const {
    // Takes in each pixel the box touches, even partly: 10.2 to 20.3 gives 10 up to, not
    // including, 21. It is for callers that then test every pixel themselves.
    const Rect box = toPicture.apply(rect);
    return clipEdges(std::floor(box.minX()), std::floor(box.minY()), std::ceil(box.maxX()), std::ceil(box.maxY()), x0,
                     y0, x1, y1);
}

bool Compositor::centreBox(const Rect& rect, const AffineTransform& toPicture, int& x0, int& y0, int& x1,
                           int& y1) const {
    // Edges at 10.5 and 20.5 give pixels 10 to 19, and a neighbour starting at 20.5 begins at
    // pixel 20: boxes that share an edge neither overlap nor leave a gap.
    const Rect box = toPicture.apply(rect);
    // Centre x + 0.5 in [min, max): x from ceil(min - 0.5) to below ceil(max - 0.5).
    return clipEdges(std::ceil(box.minX() - 0.5), std::ceil(box.minY() - 0.5), std::ceil(box.maxX() - 0.5),
                     std::ceil(box.maxY() - 0.5), x0, y0, x1, y1);
}

void Compositor::fillRect(const Rect& rect, const AffineTransform& toPicture, const Color& color, double alpha) {
    const double a = std::clamp(color.alpha, 0.0, 1.0) * alpha;
    if (a < kInvisible || rect.isEmpty()) return;
    const auto inverse = toPicture.inverted();
    // Without an inverse the rectangle is flattened to a line or a point and covers no area.
    if (!inverse) return;
    const unsigned sa = toByte(a);
    // Each channel is at most the alpha before rounding, so its byte never exceeds sa, as blend
    // expects.
    const unsigned sr = toByte(std::clamp(color.red, 0.0, 1.0) * a), sg = toByte(std::clamp(color.green, 0.0, 1.0) * a),
                   sb = toByte(std::clamp(color.blue, 0.0, 1.0) * a);
    int x0, y0, x1, y1;
    // An upright rectangle is fully described by its pixel box, so no pixel needs a test of its
    // own.
    if (axisAligned(toPicture)) {
        if (!centreBox(rect, toPicture, x0, y0, x1, y1)) return;
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* d = &_work[(static_cast<std::size_t>(y) * _width + x0) * 4];
            for (int x = x0; x < x1; ++x, d += 4) blend(d, sr, sg, sb, sa);
        }
        return;
    }
    if (!pixelBox(rect, toPicture, x0, y0, x1, y1)) return;
    const Rect r = rect.standardized();
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* d = &_work[(static_cast<std::size_t>(y) * _width + x0) * 4];
        for (int x = x0; x < x1; ++x, d += 4) {
            const Point p = inverse->apply(Point{x + 0.5, y + 0.5});
            // Left and top edges count, right and bottom do not, so a centre on an edge shared by
            // two rectangles belongs to one of them.
            if (p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY()) blend(d, sr, sg, sb, sa);
        }
    }
}

void Compositor::drawContents(const Picture& contents, Alpha mode, const Rect& contentRect, const Rect& clip,
                              const AffineTransform& toPicture, double alpha) {
    const int cw = contents.width, ch = contents.height;
    // Source pixel space (0..cw, 0..ch) to picture pixels.
    const AffineTransform sourceToHost{contentRect.width() / cw, 0, 0, contentRect.height() / ch, contentRect.origin.x,
                                       contentRect.origin.y};
    // Contents 100 pixels wide in a rectangle of 50 points at scale 2 get a factor of 50 / 100 * 2
    // = 1, and so may be copied exactly.
    const AffineTransform sourceToPicture = sourceToHost.concat(toPicture);
    const auto pictureToSource = sourceToPicture.inverted();
    if (!pictureToSource) return;
    const std::uint8_t* src = contents.pixels.data();
    const unsigned opacity = toByte(alpha);

    // One source pixel as premultiplied colour, at the layer's opacity.
    auto fetch = [&](int x, int y, unsigned out[4]) {
        // There is no range check here: callers must pass x in [0, cw) and y in [0, ch).
        const std::uint8_t* s = src + (static_cast<std::size_t>(y) * cw + x) * 4;
        unsigned a = s[3];
        unsigned r = s[0], g = s[1], b = s[2];
        switch (mode) {
            case Alpha::Opaque: a = 255; break;
            // Colour above its alpha is no premultiplied colour; keep it in range.
            case Alpha::Premultiplied: r = std::min(r, a), g = std::min(g, a), b = std::min(b, a); break;
            // 200 at alpha 128 becomes 100.
            case Alpha::Straight: r = div255(r * a), g = div255(g * a), b = div255(b * a); break;
        }
        // Alpha is scaled along with the colour, so the result stays premultiplied.
        if (opacity != 255)
            r = div255(r * opacity), g = div255(g * opacity), b = div255(b * opacity), a = div255(a * opacity);
        out[0] = r, out[1] = g, out[2] = b, out[3] = a;
    };

    const AffineTransform& m = sourceToPicture;
    // Unit factors and whole shifts put every source pixel centre on a picture pixel centre, so
    // sampling would give back the source pixel itself.
    const bool exact = ((isUnit(m.a) && isUnit(m.d) && m.b == 0 && m.c == 0) ||
                        (isUnit(m.b) && isUnit(m.c) && m.a == 0 && m.d == 0)) &&
                       nearInteger(m.tx) && nearInteger(m.ty);
    int x0, y0, x1, y1;
    if (exact) {
        if (!centreBox(clip, toPicture, x0, y0, x1, y1)) return;
        const AffineTransform& inv = *pictureToSource;
        // One of the two is 0 and the other 1 or -1. In a clockwise turn du is 0 and dv is -1:
        // going right in the picture climbs a column of the source.
        const int du = static_cast<int>(inv.a), dv = static_cast<int>(inv.b);
        for (int y = y0; y < y1; ++y) {
            // Starting from a pixel centre leaves half a pixel of room on either side, so a tiny
            // error in the translation cannot make floor pick the neighbour.
            const Point first = inv.apply(Point{x0 + 0.5, y + 0.5});
            int u = static_cast<int>(std::floor(first.x)), v = static_cast<int>(std::floor(first.y));
            std::uint8_t* d = &_work[(static_cast<std::size_t>(y) * _width + x0) * 4];
            if (opacity == 255 && mode != Alpha::Straight) {
                // The GL view's frame at full opacity, every display frame:
                // the path that must be quick.
                const bool opaque = mode == Alpha::Opaque;
                for (int x = x0; x < x1; ++x, d += 4, u += du, v += dv) {
                    // Keeps a step past the source's edge from reading outside the buffer; that
                    // picture pixel stays as it was.
                    if (u < 0 || u >= cw || v < 0 || v >= ch) continue;
                    const std::uint8_t* p = src + (static_cast<std::size_t>(v) * cw + u) * 4;
                    const unsigned a = opaque ? 255 : p[3];
                    if (a == 255) {
                        // Writes 255 rather than p[3], which may hold anything when the contents
                        // are opaque.
                        d[0] = p[0], d[1] = p[1], d[2] = p[2], d[3] = 255;
                    } else if (a != 0) {
                        // The same limit as fetch() applies to premultiplied contents; the two
                        // must agree, or a layer would change colour as it starts to fade.
                        blend(d, std::min<unsigned>(p[0], a), std::min<unsigned>(p[1], a), std::min<unsigned>(p[2], a),
                              a);
                    }
                }
                continue;
            }
            for (int x = x0; x < x1; ++x, d += 4, u += du, v += dv) {
                if (u < 0 || u >= cw || v < 0 || v >= ch) continue;
                unsigned s[4];
                fetch(u, v, s);
                blend(d, s[0], s[1], s[2], s[3]);
            }
        }
        return;
    }

    if (!pixelBox(clip, toPicture, x0, y0, x1, y1)) return;
    // Two mappings are needed: the host position decides whether a pixel lies inside the clip, the
    // source position which colours it gets.
    const auto hostFromPicture = toPicture.inverted();
    if (!hostFromPicture) return;
    const AffineTransform& h = *hostFromPicture;
    const AffineTransform& s = *pictureToSource;
    for (int y = y0; y < y1; ++y) {
        // Host and source positions step linearly along the row.
        Point p = h.apply(Point{x0 + 0.5, y + 0.5});
        Point q = s.apply(Point{x0 + 0.5, y + 0.5});
        std::uint8_t* d = &_work[(static_cast<std::size_t>(y) * _width + x0) * 4];
        // One picture pixel to the right adds the inverse's a and b to a position, which saves a
        // full transform per pixel.
        for (int x = x0; x < x1; ++x, d += 4, p.x += h.a, p.y += h.b, q.x += s.a, q.y += s.b) {
            if (!(p.x >= clip.minX() && p.x < clip.maxX() && p.y >= clip.minY() && p.y < clip.maxY())) continue;
            // Source pixel k has its centre at k + 0.5; after the shift whole numbers are centres.
            // For q.x = 3.75, u is 3.25, so pixel 3 weighs 192 and pixel 4 weighs 64 of 256.
            const double u = q.x - 0.5, v = q.y - 0.5;
            const double fu = std::floor(u), fv = std::floor(v);
            // Rounding can reach 256 for a fraction just below 1; the next pixel then gets the
            // whole weight and 256 - wu is 0.
            const auto wu = static_cast<unsigned>((u - fu) * 256 + 0.5),
                       wv = static_cast<unsigned>((v - fv) * 256 + 0.5);
            const int iu = static_cast<int>(fu), iv = static_cast<int>(fv);
            // Past the border the edge pixel is repeated: u = -0.25 gives iu = -1, and both
            // indices become 0.
            const int u0 = std::clamp(iu, 0, cw - 1), u1 = std::clamp(iu + 1, 0, cw - 1);
            const int v0 = std::clamp(iv, 0, ch - 1), v1 = std::clamp(iv + 1, 0, ch - 1);
            unsigned c[4];
            fetch(u0, v0, c);
            // With both weights 0 the spot is a source pixel centre and the one fetch is the
            // answer.
            if (wu != 0 || wv != 0) {
                unsigned c10[4], c01[4], c11[4];
                fetch(u1, v0, c10);
                fetch(u0, v1, c01);
                fetch(u1, v1, c11);
                // The four weights add up to 65536, so the shift by 16 divides them out and 32768
                // rounds; the largest sum, 255 * 65536 + 32768, fits in 32 bits. fetch() has
                // premultiplied the colours already, so transparent neighbours do not tint the
                // edge.
                const unsigned w00 = (256 - wu) * (256 - wv), w10 = wu * (256 - wv), w01 = (256 - wu) * wv,
                               w11 = wu * wv;
                for (int k = 0; k < 4; ++k)
                    c[k] = (c[k] * w00 + c10[k] * w10 + c01[k] * w01 + c11[k] * w11 + 32768) >> 16;
            }
            blend(d, c[0], c[1], c[2], c[3]);
        }
    }
}

}  // namespace platform
