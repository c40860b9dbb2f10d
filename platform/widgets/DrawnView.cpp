/*
 * Paints a view's style and contents off screen with cairo and hands the result to the compositor
 * as a straight-alpha picture. The backing layer's contents() calls render(), which answers the
 * cached picture unless the view is marked, resized or shown at another scale; otherwise it paints
 * shadow, fill, draw() and border in that order and converts the surface. Canvas offers the
 * drawing operations in points, with text and images going through pixel buffers. Cairo's colour
 * surfaces hold premultiplied native-endian words while a Picture holds straight RGBA bytes, so
 * the helpers at the top convert between the two.
 */
#include "platform/widgets/DrawnView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/Screen.h"

namespace platform {

namespace {

void setSource(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Three passes of a box blur approximate a Gaussian of about `radius`
// pixels, on an 8-bit alpha image.
void blurAlpha(unsigned char* data, int width, int height, int stride, int radius) {
    if (radius <= 0) return;
    std::vector<unsigned> line(static_cast<std::size_t>(std::max(width, height)));
    // Half-width of the averaging window: a radius of 6 gives r = 3, a window of 7 pixels, and
    // three passes that spread the shape by up to 9 pixels.
    const int r = std::max(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < height; ++y) {
            unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
            // The row is overwritten in place, so the sums read from this copy; otherwise later
            // pixels would average neighbours that are already blurred.
            for (int x = 0; x < width; ++x) line[x] = row[x];
            for (int x = 0; x < width; ++x) {
                unsigned sum = 0;
                // Positions past the ends repeat the edge pixel: with r = 1, x = 0 sums line[0],
                // line[0] and line[1].
                for (int k = -r; k <= r; ++k) sum += line[std::clamp(x + k, 0, width - 1)];
                row[x] = static_cast<unsigned char>(sum / (2 * r + 1));
            }
        }
        // The same average down the columns of the row result; the two together make a square box
        // blur without summing the whole square per pixel.
        for (int x = 0; x < width; ++x) {
            for (int y = 0; y < height; ++y) line[y] = data[static_cast<std::ptrdiff_t>(y) * stride + x];
            for (int y = 0; y < height; ++y) {
                unsigned sum = 0;
                for (int k = -r; k <= r; ++k) sum += line[std::clamp(y + k, 0, height - 1)];
                data[static_cast<std::ptrdiff_t>(y) * stride + x] = static_cast<unsigned char>(sum / (2 * r + 1));
            }
        }
    }
}

// A straight-alpha picture as a premultiplied cairo surface (owned by the
// caller).
cairo_surface_t* surfaceFromPicture(const Picture& picture) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height);
    // A failed surface is returned as it is, so the caller must check its status before use and
    // destroy it in either case.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or
    // it may work from stale contents.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    // The stride is in bytes and chosen by cairo, so rows are found through it and not through the
    // width.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < picture.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(y) * picture.width + x) * 4];
            // The stored alpha byte is ignored for a picture flagged opaque.
            const unsigned a = picture.opaque ? 255 : p[3];
            // Premultiplies, rounding down: a channel of 200 at alpha 128 becomes 25600 / 255 =
            // 100.
            const unsigned r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// An image surface of premultiplied R, G, B, A bytes, `width` to a row.
cairo_surface_t* surfaceFromPremultipliedRGBA(const std::uint8_t* rgba, int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            // The bytes are premultiplied already, so they are just reordered into an ARGB word.
            // Widening before the shift matters: a plain byte promotes to int, and 128 or more
            // shifted by 24 would not fit its positive range.
            row[x] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

}  // namespace

Picture pictureFromSurface(cairo_surface_t* surface) {
    Picture picture;
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // Checked before the size is stored, so a rejected surface yields a picture that is still
    // empty.
    if (width <= 0 || height <= 0 || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) return picture;
    // Premultiplied native-endian words to straight RGBA bytes.
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint8_t* out = &picture.pixels[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x, out += 4) {
            const std::uint32_t w = row[x];
            const unsigned a = w >> 24;
            // Nothing can be recovered from a fully transparent pixel, and the divisions below
            // would divide by zero.
            if (a == 0) {
                out[0] = out[1] = out[2] = out[3] = 0;
                continue;
            }
            // Undoes the premultiplication, with a / 2 added to round to nearest: 100 at alpha 128
            // gives 25564 / 128 = 199. The result stays within a byte because a premultiplied
            // channel is no larger than its alpha.
            out[0] = static_cast<std::uint8_t>((((w >> 16) & 255) * 255 + a / 2) / a);
            out[1] = static_cast<std::uint8_t>((((w >> 8) & 255) * 255 + a / 2) / a);
            out[2] = static_cast<std::uint8_t>(((w & 255) * 255 + a / 2) / a);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return picture;
}

// Canvas ------------------------------------------------------------------------

void Canvas::roundedRectPath(const Rect& rect, double radius) {
    const Rect r = rect.standardized();
    // At most half the shorter side, so that the corner arcs cannot overlap: a 40 by 20 rect with
    // radius 30 gets radius 10, a pill shape.
    radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    // Forgets the current point; otherwise cairo would join it to the first arc with a line.
    cairo_new_sub_path(_cr);
    if (radius <= 0) {
        cairo_rectangle(_cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    // The arcs run clockwise on screen from the top right corner. Cairo adds the straight edges
    // between them, and closing the path adds the top one.
    cairo_arc(_cr, r.maxX() - radius, r.minY() + radius, radius, -M_PI / 2, 0);
    cairo_arc(_cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
    cairo_arc(_cr, r.minX() + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
    cairo_arc(_cr, r.minX() + radius, r.minY() + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(_cr);
}

void Canvas::fillRect(const Rect& rect, const Color& color) { fillRoundedRect(rect, 0, color); }

void Canvas::fillRoundedRect(const Rect& rect, double radius, const Color& color) {
    // Drops a path left over on the context, which would be filled along with this one.
    cairo_new_path(_cr);
    roundedRectPath(rect, radius);
    setSource(_cr, color);
    cairo_fill(_cr);
}

void Canvas::strokeRoundedRect(const Rect& rect, double radius, double width, const Color& color) {
    if (width <= 0) return;
    // Inside the rect: the path runs half a line in.
    const Rect inner = rect.standardized().insetBy(width / 2, width / 2);
    // Negative when the line is thicker than the rect; nothing is drawn then.
    if (inner.width() < 0 || inner.height() < 0) return;
    cairo_new_path(_cr);
    // The path's radius shrinks by the same half line, so the outer edge keeps the requested one:
    // radius 20 with a line of 2 follows a path of radius 19.
    roundedRectPath(inner, std::max(0.0, radius - width / 2));
    cairo_set_line_width(_cr, width);
    setSource(_cr, color);
    cairo_stroke(_cr);
}

void Canvas::drawText(const std::string& text, const Rect& rect, Font* font, TextAlignment alignment,
                      const Color& color, LineBreakMode mode) {
    if (!font || text.empty()) return;
    // Keyed by the size in pixels: a 12 point font at scale 2 is opened at 24. This is a reference
    // into the map, so the assignment below fills the cache; a font that fails to open leaves a
    // null entry and is tried again next time.
    Ref<Font>& scaled = _scaledFonts[{font->name(), font->pointSize() * _scale}];
    if (!scaled) scaled = Font::fontWithName(font->name(), font->pointSize() * _scale);
    if (!scaled) return;
    const Rect r = rect.standardized();
    double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
    // Text is laid out in device pixels, so the rect is converted and widened to whole ones: edges
    // at 10.4 and 50.2 give left = 10 and width = 41. The min and max keep this right if the
    // context's transform flips an axis.
    cairo_user_to_device(_cr, &x0, &y0);
    cairo_user_to_device(_cr, &x1, &y1);
    const int left = static_cast<int>(std::floor(std::min(x0, x1)));
    const int top = static_cast<int>(std::floor(std::min(y0, y1)));
    const int width = static_cast<int>(std::ceil(std::max(x0, x1))) - left;
    const int height = static_cast<int>(std::ceil(std::max(y0, y1))) - top;
    // Bounds the buffers allocated below; text in a larger or empty box is not drawn.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return;
    const Rect box{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}};
    // Emoji keep their own colours: such text is painted, other text masks
    // the colour.
    const bool painted = drawsInColour(text, scaled);
    cairo_surface_t* ink = nullptr;
    if (painted) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 0);
        Bitmap bitmap{rgba.data(), width, height, width * 4, Bitmap::RGBA8Premultiplied};
        TextStyle style;
        // The requested colour goes into the bitmap here, since this path paints the ink as it is
        // and never sets a colour source.
        style.fill = {color.red, color.green, color.blue, color.alpha};
        drawInRect(bitmap, text, box, scaled, mode, alignment, style);
        ink = surfaceFromPremultipliedRGBA(rgba.data(), width, height);
    } else {
        // One coverage byte per pixel. The text code writes straight into the surface's memory,
        // hence the flush before and mark_dirty after.
        ink = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        if (cairo_surface_status(ink) == CAIRO_STATUS_SUCCESS) {
            cairo_surface_flush(ink);
            Bitmap bitmap{cairo_image_surface_get_data(ink), width, height, cairo_image_surface_get_stride(ink),
                          Bitmap::Gray8};
            drawInRect(bitmap, text, box, scaled, mode, alignment, {});
            cairo_surface_mark_dirty(ink);
        }
    }
    if (cairo_surface_status(ink) == CAIRO_STATUS_SUCCESS) {
        cairo_save(_cr);
        // The ink is already at device resolution and left and top are device pixels; under the
        // canvas's transform it would be scaled a second time. A clip set by the caller still
        // applies.
        cairo_identity_matrix(_cr);
        if (painted) {
            cairo_set_source_surface(_cr, ink, left, top);
            cairo_paint(_cr);
        } else {
            setSource(_cr, color);
            cairo_mask_surface(_cr, ink, left, top);
        }
        cairo_restore(_cr);
    }
    cairo_surface_destroy(ink);
}

void Canvas::drawPicture(const Picture& picture, const Rect& rect, double alpha) {
    // The conversion reads four bytes per pixel, so a picture with fewer than its size calls for
    // is refused.
    if (picture.empty() || picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 4) return;
    const Rect r = rect.standardized();
    if (r.width() <= 0 || r.height() <= 0) return;
    cairo_surface_t* s = surfaceFromPicture(picture);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_save(_cr);
        // The clip is set while the units are still points, before the scaling below. It is needed
        // because the paint call covers the whole clip region, and the padded source would
        // otherwise spill past the rect.
        cairo_rectangle(_cr, r.minX(), r.minY(), r.width(), r.height());
        cairo_clip(_cr);
        cairo_translate(_cr, r.minX(), r.minY());
        // From here one unit is one picture pixel: 64 pixels across a 32 point rect scale by 0.5.
        cairo_scale(_cr, r.width() / picture.width, r.height() / picture.height);
        cairo_set_source_surface(_cr, s, 0, 0);
        // Filter and extend belong to the current source pattern, so they must be set after the
        // source.
        cairo_pattern_set_filter(cairo_get_source(_cr), CAIRO_FILTER_BILINEAR);
        // Repeats the edge pixels outwards, so that bilinear filtering does not fade the border
        // into transparency.
        cairo_pattern_set_extend(cairo_get_source(_cr), CAIRO_EXTEND_PAD);
        cairo_paint_with_alpha(_cr, alpha);
        cairo_restore(_cr);
    }
    cairo_surface_destroy(s);
}

void Canvas::drawImage(const Image* image, const Rect& rect, double alpha, const EdgeInsets& capInsets) {
    if (!image || image->width() <= 0 || image->height() <= 0) return;
    const Rect r = rect.standardized();
    if (r.width() <= 0 || r.height() <= 0) return;
    const int w = image->width(), h = image->height();
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    if (!image->drawIntoBitmap(rgba.data(), w, h, BitmapLayout::RGBAPremultipliedLast)) return;
    cairo_surface_t* s = surfaceFromPremultipliedRGBA(rgba.data(), w, h);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return;
    }

    // Source and target slices: three columns by three rows (one each
    // without cap insets).
    const double scale = image->scale();
    const Size size = image->size();
    // Cut positions in the image's points. An image 50 wide with side caps of 20 is cut at 0, 20,
    // 30 and 50; in a rect 200 wide at x = 0 the target cuts are 0, 20, 180 and 200, so the middle
    // stretches from 10 to 160 and the caps keep their 20.
    const double sx[4] = {0, capInsets.left, size.width - capInsets.right, size.width};
    const double sy[4] = {0, capInsets.top, size.height - capInsets.bottom, size.height};
    // Caps get at most half the target each, so that opposite ones cannot overlap: a cap of 20 in
    // a rect 30 wide is squeezed to 15.
    const double left = std::min(capInsets.left, r.width() / 2), right = std::min(capInsets.right, r.width() / 2);
    const double top = std::min(capInsets.top, r.height() / 2), bottom = std::min(capInsets.bottom, r.height() / 2);
    const double tx[4] = {r.minX(), r.minX() + left, r.maxX() - right, r.maxX()};
    const double ty[4] = {r.minY(), r.minY() + top, r.maxY() - bottom, r.maxY()};
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            const double sw = sx[i + 1] - sx[i], sh = sy[j + 1] - sy[j];
            const double dw = tx[i + 1] - tx[i], dh = ty[j + 1] - ty[j];
            // Skips slices with no area, such as the outer ones when the insets are zero, and
            // avoids dividing by zero in the scale below.
            if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) continue;
            cairo_save(_cr);
            cairo_rectangle(_cr, tx[i], ty[j], dw, dh);
            cairo_clip(_cr);
            cairo_translate(_cr, tx[i], ty[j]);
            // Maps slice pixels to points: a 20 point cap of an image at scale 2 is 40 pixels wide
            // and is drawn at 0.5.
            cairo_scale(_cr, dw / (sw * scale), dh / (sh * scale));
            // A slice of its own, so that filtering never reaches into the
            // neighbouring slice.
            cairo_surface_t* slice =
                cairo_surface_create_for_rectangle(s, sx[i] * scale, sy[j] * scale, sw * scale, sh * scale);
            cairo_set_source_surface(_cr, slice, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(_cr), CAIRO_FILTER_BILINEAR);
            cairo_pattern_set_extend(cairo_get_source(_cr), CAIRO_EXTEND_PAD);
            cairo_paint_with_alpha(_cr, alpha);
            cairo_restore(_cr);
            cairo_surface_destroy(slice);
        }
    }
    cairo_surface_destroy(s);
}

// DrawnView ---------------------------------------------------------------------

// The layer that shows the drawing: it asks its view to draw when the
// compositor asks for contents.
class DrawnView::Backing : public Layer {
public:
    DrawnView* owner = nullptr;  // not retained: the view owns this layer

    const Picture* contents() override {
        // The owner is null once the view is gone, while another reference may still keep the
        // layer alive.
        if (!owner) return nullptr;
        const Picture& p = owner->render();
        return p.empty() ? nullptr : &p;
    }

protected:
    ~Backing() override = default;
};

bool DrawnView::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    Ref<Backing> backing = make<Backing>();
    if (!backing) return false;
    backing->owner = this;
    // A plain pointer: the layer list keeps the layer alive after the local Ref ends. Index 0 puts
    // it below the other sublayers.
    _backing = backing.get();
    insertSublayer(backing.get(), 0);
    return true;
}

DrawnView::~DrawnView() {
    // Cuts the link back, so that a layer outliving the view does not call into a destroyed
    // object.
    if (_backing) _backing->owner = nullptr;
}

void DrawnView::setStyle(const ViewStyle& style) {
    // Setting an equal style again costs no redraw.
    if (style == _style) return;
    _style = style;
    setNeedsDisplay();
}

void DrawnView::draw(Canvas&, const Rect&) {}

EdgeInsets DrawnView::contentOutsets(const Rect&) { return {}; }

const Picture& DrawnView::render() {
    const double scale = Screen::mainScreen()->scale();
    const Rect bounds = this->bounds().standardized();
    // A move without a change of size or scale does not count; the cached picture is still right
    // for it.
    const bool redraw = _needsDisplay || !(_drawnSize == bounds.size) || _drawnScale != scale;
    // Asked for just when redrawing and then kept, so that the area computed for a reused picture
    // matches the one it was drawn with.
    if (redraw) _outsets = contentOutsets(bounds);
    double margin = 0;
    if (_style.shadow)
        margin = _style.shadow->blur * 2 +
                 std::max(std::abs(_style.shadow->offset.width), std::abs(_style.shadow->offset.height));
    // Negative insets grow the bounds, on each side by the larger of the shadow margin and the
    // contents' outset. Bounds of 100 by 40 with a margin of 9 give an area of 118 by 58.
    const Rect area = EdgeInsets{-std::max(margin, _outsets.top), -std::max(margin, _outsets.left),
                                 -std::max(margin, _outsets.bottom), -std::max(margin, _outsets.right)}
                          .inset(bounds);
    // Done before the early return, so the layer follows a changed bounds origin even when the
    // picture is reused.
    if (_backing) _backing->setFrame(area);
    if (!redraw) return _picture;
    // Cleared before draw() runs, so a setNeedsDisplay() made during the drawing leads to another
    // one later.
    _needsDisplay = false;
    _drawnSize = bounds.size;
    _drawnScale = scale;
    // Emptied first, so that the early returns below leave no outdated picture behind.
    _picture = {};

    const int width = static_cast<int>(std::ceil(area.width() * scale));
    const int height = static_cast<int>(std::ceil(area.height() * scale));
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return _picture;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return _picture;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    // Puts the area's corner at pixel (0, 0) while coordinates stay those of the bounds: with
    // area.minX() at -9 and scale 2, x = 0 lands on pixel 18.
    cairo_translate(cr, -area.minX(), -area.minY());
    Canvas canvas(cr, scale);

    // The shadow takes the fill's shape, so without a fill none is drawn, though its margin is
    // still part of the area.
    if (_style.shadow && _style.fill) {
        const Shadow& sh = *_style.shadow;
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        cairo_t* mc = cairo_create(mask);
        cairo_scale(mc, scale, scale);
        // The shape is drawn already displaced by the shadow's offset, so the finished mask can be
        // laid at the surface's origin.
        cairo_translate(mc, -area.minX() + sh.offset.width, -area.minY() + sh.offset.height);
        // The mask stores coverage alone, so the fill's alpha is the part of its colour that
        // counts: a half-transparent fill casts a fainter shadow.
        Canvas(mc, scale).fillRoundedRect(bounds, _style.cornerRadius, {0, 0, 0, _style.fill->alpha});
        cairo_destroy(mc);
        cairo_surface_flush(mask);
        // The blur works in pixels: 3 points at scale 2 become a radius of 6.
        blurAlpha(cairo_image_surface_get_data(mask), width, height, cairo_image_surface_get_stride(mask),
                  static_cast<int>(std::lround(sh.blur * scale)));
        cairo_surface_mark_dirty(mask);
        cairo_save(cr);
        // The mask has the surface's own pixel size, so it is applied without the points
        // transform.
        cairo_identity_matrix(cr);
        setSource(cr, sh.color);
        cairo_mask_surface(cr, mask, 0, 0);
        cairo_restore(cr);
        cairo_surface_destroy(mask);
    }
    if (_style.fill) canvas.fillRoundedRect(bounds, _style.cornerRadius, *_style.fill);
    // Whatever clip, transform or source draw() leaves on the context is undone, so the border
    // below is again placed in bounds space.
    cairo_save(cr);
    draw(canvas, bounds);
    cairo_restore(cr);
    // Painted last, so the contents cannot cover the border.
    if (_style.borderWidth > 0)
        canvas.strokeRoundedRect(bounds, _style.cornerRadius, _style.borderWidth, _style.borderColor);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    _picture = pictureFromSurface(surface);
    cairo_surface_destroy(surface);
    return _picture;
}

}  // namespace platform
