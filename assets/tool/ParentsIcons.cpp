// The icons are white glyphs that sit on the menu rows' coloured squares
// (and the close cross, grey on the pages' light bars). Each is drawn in a
// unit square scaled to the variant's pixels, so every device gets sharp
// edges at its own size: the menu glyph is 24 points on phones (45-point
// icon column) and 36 on the tablet, the cross 22 and 32.
#include "assets/tool/ParentsIcons.h"

#include <cmath>

#include "assets/tool/SharedContent.h"

namespace fs = std::filesystem;

namespace knot_assets::shared {

namespace {

const Colour kGlyph{1, 1, 1};
const Colour kCrossGrey{0.33, 0.33, 0.35};

struct DeviceVariant {
    const char* suffix;
    double scale;
    bool pad;
};

constexpr DeviceVariant kVariants[] = {
    {"~iphone", 1, false}, {"@2x~iphone", 2, false}, {"~ipad", 1, true}, {"@2x~ipad", 2, true}};

// Strokes the current path in the unit square with round ends.
void strokeUnit(cairo_t* cr, Colour c, double width) {
    setColour(cr, c);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void fillUnit(cairo_t* cr, Colour c) {
    setColour(cr, c);
    cairo_fill(cr);
}

// Three linked dots: the sharing glyph.
void drawShareIcon(cairo_t* cr, Colour c) {
    const double dots[3][2] = {{0.74, 0.2}, {0.26, 0.5}, {0.74, 0.8}};
    cairo_move_to(cr, dots[0][0], dots[0][1]);
    cairo_line_to(cr, dots[1][0], dots[1][1]);
    cairo_line_to(cr, dots[2][0], dots[2][1]);
    strokeUnit(cr, c, 0.07);
    for (const auto& d : dots) {
        cairo_arc(cr, d[0], d[1], 0.13, 0, 2 * M_PI);
        fillUnit(cr, c);
    }
}

// A five-pointed star with softened points.
void drawRate(cairo_t* cr, Colour c) {
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double r = i % 2 ? 0.2 : 0.46;
        const double x = 0.5 + r * std::cos(a), y = 0.54 + r * std::sin(a);
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_close_path(cr);
    setColour(cr, c);
    cairo_fill_preserve(cr);
    strokeUnit(cr, c, 0.05);
}

// A speech bubble holding three dots.
void drawFeedback(cairo_t* cr, Colour c) {
    roundedRect(cr, 0.06, 0.12, 0.88, 0.6, 0.16);
    cairo_move_to(cr, 0.24, 0.68);
    cairo_line_to(cr, 0.2, 0.92);
    cairo_line_to(cr, 0.46, 0.7);
    cairo_close_path(cr);
    fillUnit(cr, c);
    // The dots are cut out, so the row's colour shows through them.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, 0.3 + 0.2 * i, 0.42, 0.065, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

// A ring with a lower-case i.
void drawInfoIcon(cairo_t* cr, Colour c) {
    cairo_arc(cr, 0.5, 0.5, 0.44, 0, 2 * M_PI);
    strokeUnit(cr, c, 0.08);
    cairo_arc(cr, 0.5, 0.3, 0.065, 0, 2 * M_PI);
    fillUnit(cr, c);
    cairo_move_to(cr, 0.5, 0.46);
    cairo_line_to(cr, 0.5, 0.74);
    strokeUnit(cr, c, 0.11);
}

// Four rounded tiles, the top right one a plus: more applications.
void drawMoreApps(cairo_t* cr, Colour c) {
    for (int i = 0; i < 3; ++i) {
        const int cell = i == 0 ? 0 : i + 1;  // top left, bottom left, bottom right
        roundedRect(cr, 0.06 + 0.5 * (cell % 2), 0.06 + 0.5 * (cell / 2), 0.38, 0.38, 0.09);
        fillUnit(cr, c);
    }
    cairo_move_to(cr, 0.75, 0.08);
    cairo_line_to(cr, 0.75, 0.42);
    cairo_move_to(cr, 0.58, 0.25);
    cairo_line_to(cr, 0.92, 0.25);
    strokeUnit(cr, c, 0.09);
}

// The close button: a cross.
void drawClose(cairo_t* cr, Colour c) {
    cairo_move_to(cr, 0.24, 0.24);
    cairo_line_to(cr, 0.76, 0.76);
    cairo_move_to(cr, 0.76, 0.24);
    cairo_line_to(cr, 0.24, 0.76);
    strokeUnit(cr, c, 0.1);
}

void drawParentsIcon(const fs::path& path, int pixels, void (*draw)(cairo_t*, Colour), Colour colour) {
    Canvas canvas(pixels, pixels);
    cairo_scale(canvas.cr(), pixels, pixels);
    draw(canvas.cr(), colour);
    canvas.save(path);
}

}  // namespace

void buildParentsIcons(const BundleContext& context) {
    const fs::path assets = context.out / "Assets.bundle";
    fs::create_directories(assets);
    struct Icon {
        const char* name;
        void (*draw)(cairo_t*, Colour);
        double phonePoints, padPoints;
        Colour colour;
    };
    const Icon icons[] = {
        {"icon-menu-share", drawShareIcon, 24, 36, kGlyph},   {"icon-menu-rate", drawRate, 24, 36, kGlyph},
        {"icon-menu-feedback", drawFeedback, 24, 36, kGlyph}, {"icon-menu-info", drawInfoIcon, 24, 36, kGlyph},
        {"icon-menu-moreapps", drawMoreApps, 24, 36, kGlyph}, {"icon-x", drawClose, 22, 32, kCrossGrey},
    };
    for (const Icon& icon : icons)
        for (const DeviceVariant& v : kVariants) {
            const int pixels = static_cast<int>(std::lround((v.pad ? icon.padPoints : icon.phonePoints) * v.scale));
            drawParentsIcon(assets / (std::string(icon.name) + v.suffix + ".png"), pixels, icon.draw, icon.colour);
        }
}

}  // namespace knot_assets::shared
