// Canvas, shapes and the sprite-sheet packer of the shared content.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/SharedContent.h"
#include "platform/foundation/Value.h"

namespace fs = std::filesystem;

namespace knot_assets::shared {

// The initialisers run in the order the class declares its members, so _surface exists before _cr
// is made on it.
Canvas::Canvas(int width, int height)
    : _width(width),
      _height(height),
      _surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      _cr(cairo_create(_surface)) {
    // Cairo answers a failed creation with an object in an error state rather than null, so both
    // statuses can be asked here, after the initialisers have run.
    if (cairo_surface_status(_surface) != CAIRO_STATUS_SUCCESS || cairo_status(_cr) != CAIRO_STATUS_SUCCESS)
        throw BuildError("cannot make a " + std::to_string(width) + "x" + std::to_string(height) + " canvas");
    cairo_set_antialias(_cr, CAIRO_ANTIALIAS_GOOD);
}

Canvas::~Canvas() {
    // The context holds its own reference to the surface, so the pixels go once both references
    // are dropped.
    cairo_destroy(_cr);
    cairo_surface_destroy(_surface);
}

// A cairo context keeps its first error and ignores later drawing calls, so this one check before
// writing catches a failure in any earlier step.
void Canvas::save(const fs::path& path) const {
    if (cairo_status(_cr) != CAIRO_STATUS_SUCCESS)
        throw BuildError("drawing " + path.string() + " failed: " + cairo_status_to_string(cairo_status(_cr)));
    writePng(_surface, path);
}

void setColour(cairo_t* cr, Colour c, double alpha) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// Linear and unclamped: t = 0 gives a, t = 1 gives b. Mixing a red of 0.9 a quarter of the way to
// black gives 0.9 - 0.9 * 0.25 = 0.675.
Colour mix(Colour a, Colour b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

void drawBalloon(cairo_t* cr, double cx, double cy, double rx, double ry, Colour colour, bool withKnot) {
    cairo_save(cr);
    if (withKnot) {
        // The knot: a small triangle under the body.
        setColour(cr, mix(colour, {0, 0, 0}, 0.25));
        // The tip starts inside the body, at 0.92 of ry, and is painted first, so the body covers
        // it and no gap shows between the two.
        cairo_move_to(cr, cx, cy + ry * 0.92);
        cairo_line_to(cr, cx - rx * 0.14, cy + ry * 1.12);
        cairo_line_to(cr, cx + rx * 0.14, cy + ry * 1.12);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
    // The body, a little wider above than below.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    // An arc is joined by a line to any current point, so callers must leave no unfinished path
    // behind when they ask for no knot.
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    // The path survives the restore while the scale does not, so the ellipse keeps its shape and
    // the gradient below is set in the caller's units.
    cairo_restore(cr);
    // The light spot sits up and to the left; the outer circle takes the larger radius so that it
    // encloses the whole ellipse.
    cairo_pattern_t* shade = cairo_pattern_create_radial(cx - rx * 0.35, cy - ry * 0.4, 0, cx, cy, std::max(rx, ry));
    Colour light = mix(colour, {1, 1, 1}, 0.35);
    Colour dark = mix(colour, {0, 0, 0}, 0.2);
    cairo_pattern_add_color_stop_rgb(shade, 0, light.r, light.g, light.b);
    cairo_pattern_add_color_stop_rgb(shade, 0.7, colour.r, colour.g, colour.b);
    cairo_pattern_add_color_stop_rgb(shade, 1, dark.r, dark.g, dark.b);
    cairo_set_source(cr, shade);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);
    // The shine.
    cairo_save(cr);
    cairo_translate(cr, cx - rx * 0.4, cy - ry * 0.45);
    cairo_rotate(cr, -0.6);
    cairo_scale(cr, rx * 0.16, ry * 0.26);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
    cairo_fill(cr);
    cairo_restore(cr);
}

// Only adds a closed outline to the path; the caller fills or strokes it, or adds more shapes
// first. The radius is cut to half the shorter side, so 40 x 10 with r = 8 uses 5 and gets
// half-round ends.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    // Without this, a line would run from the caller's current point to the first corner.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The gradient remains the context's source afterwards, so callers set their own colour before
// drawing on.
void fillSky(cairo_t* cr, double w, double h, Colour top, Colour bottom) {
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(sky, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(sky, 1, bottom.r, bottom.g, bottom.b);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_set_source(cr, sky);
    cairo_fill(cr);
    cairo_pattern_destroy(sky);
}

void drawArrow(cairo_t* cr, double x0, double y0, double x1, double y1, double width, Colour colour) {
    const double length = std::hypot(x1 - x0, y1 - y0);
    // Equal end points give no direction to turn to, so nothing is drawn.
    if (length <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, x0, y0);
    // From here the arrow runs along the x axis from 0 to length, and the y values are distances
    // from its middle line.
    cairo_rotate(cr, std::atan2(y1 - y0, x1 - x0));
    // The head is limited to 45% of the length so that short arrows keep a shaft: with width 10, a
    // length of 100 gives a head of 22, a length of 20 one of 9.
    const double head = std::min(length * 0.45, width * 2.2);
    cairo_move_to(cr, 0, -width / 2);
    cairo_line_to(cr, length - head, -width / 2);
    cairo_line_to(cr, length - head, -width * 1.2);
    cairo_line_to(cr, length, 0);
    cairo_line_to(cr, length - head, width * 1.2);
    cairo_line_to(cr, length - head, width / 2);
    cairo_line_to(cr, 0, width / 2);
    cairo_close_path(cr);
    setColour(cr, colour);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_set_line_width(cr, std::max(1.0, width * 0.15));
    cairo_stroke(cr);
    cairo_restore(cr);
}

void drawCentredText(cairo_t* cr, const std::string& text, double cx, double cy, double size, Colour fill,
                     Colour outline, double outlineWidth) {
    cairo_save(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    // Centres the inked box, not the baseline or advance. With a 50 x 10 box, bearings (1, -10)
    // and centre (100, 40), the origin is (74, 45) and the ink spans 75 to 125 and 35 to 45.
    cairo_move_to(cr, cx - extents.width / 2 - extents.x_bearing, cy - extents.height / 2 - extents.y_bearing);
    cairo_text_path(cr, text.c_str());
    if (outlineWidth > 0) {
        setColour(cr, outline);
        cairo_set_line_width(cr, outlineWidth);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // The outline goes down before the fill, which covers its inner half, so about half of
        // outlineWidth shows outside the letters.
        cairo_stroke_preserve(cr);
    }
    setColour(cr, fill);
    cairo_fill(cr);
    cairo_restore(cr);
}

void drawTurned(Canvas& canvas, const std::function<void(cairo_t*, double, double)>& draw) {
    cairo_t* cr = canvas.cr();
    cairo_save(cr);
    // Upright (x, y) lands at (y, H - x): the upright top edge becomes the
    // canvas's left edge, as a quarter turn counter-clockwise shows it.
    cairo_matrix_t turn;
    cairo_matrix_init(&turn, 0, -1, 1, 0, 0, canvas.height());
    cairo_transform(cr, &turn);
    // Width and height are passed swapped: on a 40 x 120 canvas the callback draws 120 x 40, and
    // its top right corner (120, 0) lands at (0, 0).
    draw(cr, canvas.height(), canvas.width());
    cairo_restore(cr);
}

namespace {

std::string rectString(int x, int y, int w, int h) {
    char text[96];
    std::snprintf(text, sizeof text, "{{%d,%d},{%d,%d}}", x, y, w, h);
    return text;
}

std::string sizeString(int w, int h) {
    char text[64];
    std::snprintf(text, sizeof text, "{%d,%d}", w, h);
    return text;
}

}  // namespace

// Works in two passes, because the sheet's size must be known before its canvas is made: the first
// gives each frame a place in the order given, the second draws it and records its rectangle under
// the same index.
void writeSpriteSheet(const fs::path& folder, const std::string& base, const std::string& suffix,
                      const std::vector<SheetFrame>& frames, SheetTexture texture) {
    // Rows no wider than 2048 pixels, frames two pixels apart so that linear
    // filtering never bleeds a neighbour in.
    constexpr int kPad = 2;
    constexpr int kMaxWidth = 2048;
    struct Place {
        int x, y;
    };
    std::vector<Place> places;
    int x = 0, y = 0, rowHeight = 0, width = 0;
    for (const SheetFrame& frame : frames) {
        if (frame.width > kMaxWidth) throw BuildError("frame wider than a sheet in " + base + suffix);
        if (x > 0 && x + frame.width > kMaxWidth) {
            x = 0;
            y += rowHeight + kPad;
            rowHeight = 0;
        }
        places.push_back({x, y});
        x += frame.width + kPad;
        // The gap after a row's last frame is not counted. Three frames of 1000 x 50 land at (0,
        // 0), (1002, 0) and (0, 52), which makes a sheet of 2002 x 102.
        width = std::max(width, x - kPad);
        rowHeight = std::max(rowHeight, frame.height);
    }
    const int height = y + rowHeight;

    Canvas sheet(width, height);
    platform::Value::Dictionary list;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const SheetFrame& frame = frames[i];
        cairo_t* cr = sheet.cr();
        cairo_save(cr);
        // The clip keeps a painter from spilling into neighbouring frames, and the save and
        // restore around it stop clip and translation from adding up between frames.
        cairo_rectangle(cr, places[i].x, places[i].y, frame.width, frame.height);
        cairo_clip(cr);
        cairo_translate(cr, places[i].x, places[i].y);
        frame.draw(cr);
        cairo_restore(cr);

        platform::Value entry = platform::Value::Dictionary{
            {"frame", rectString(places[i].x, places[i].y, frame.width, frame.height)},
            {"offset", "{0,0}"},
            {"rotated", false},
            {"sourceColorRect", rectString(0, 0, frame.width, frame.height)},
            {"sourceSize", sizeString(frame.width, frame.height)},
        };
        // All names of a frame share one entry, so aliases cost no extra pixels. A name used
        // twice, even within one frame, throws before either file is written.
        for (const std::string& name : frame.names) {
            if (!list.emplace(name, entry).second) throw BuildError("frame " + name + " twice in " + base + suffix);
        }
    }
    const std::string extension = texture == SheetTexture::Png ? ".png" : ".pvr";
    if (texture == SheetTexture::Png)
        sheet.save(folder / (base + suffix + extension));
    else
        writePvr(sheet.surface(), folder / (base + suffix + extension));
    platform::Value plist = platform::Value::Dictionary{
        {"frames", std::move(list)},
        {"metadata",
         platform::Value::Dictionary{
             {"format", 2},
             {"size", sizeString(width, height)},
             {"textureFileName", base + extension},
         }},
    };
    writePropertyList(plist, folder / (base + suffix + ".plist"));
}

}  // namespace knot_assets::shared
