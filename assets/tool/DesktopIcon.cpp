// The tile fills the square but for a small margin, as the desktop themes'
// own icons do; the balloons are drawn in a unit square scaled to the
// icon's pixels, with a string only where there are pixels enough for it.
#include "assets/tool/DesktopIcon.h"

#include <cmath>

#include "assets/tool/SharedContent.h"

namespace fs = std::filesystem;

namespace knot_assets {

namespace {

const Colour kTileTop{0.80, 0.76, 0.95};
const Colour kTileBottom{0.63, 0.57, 0.88};

void drawIcon(cairo_t* cr, int pixels) {
    using namespace shared;
    cairo_scale(cr, pixels, pixels);
    const double margin = pixels >= 32 ? 0.04 : 0.0;
    roundedRect(cr, margin, margin, 1 - 2 * margin, 1 - 2 * margin, 0.2);
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgb(sky, 0, kTileTop.r, kTileTop.g, kTileTop.b);
    cairo_pattern_add_color_stop_rgb(sky, 1, kTileBottom.r, kTileBottom.g, kTileBottom.b);
    cairo_set_source(cr, sky);
    cairo_fill(cr);
    cairo_pattern_destroy(sky);

    struct Balloon {
        double cx, cy, rx, ry;
        Colour colour;
    };
    // Back to front: yellow left, blue right, the big red one in front.
    const Balloon balloons[] = {
        {0.31, 0.36, 0.17, 0.2, {0.98, 0.80, 0.16}},
        {0.70, 0.34, 0.17, 0.2, {0.22, 0.55, 0.95}},
        {0.50, 0.44, 0.24, 0.28, {0.93, 0.20, 0.22}},
    };
    if (pixels >= 24) {
        // The strings meet below the front balloon's knot.
        setColour(cr, {0.25, 0.22, 0.35});
        cairo_set_line_width(cr, std::max(1.0 / pixels, 0.018));
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        for (const Balloon& b : balloons) {
            cairo_move_to(cr, b.cx, b.cy + b.ry * 1.1);
            cairo_curve_to(cr, b.cx + 0.04, b.cy + b.ry + 0.1, 0.46, 0.8, 0.5, 0.9);
        }
        cairo_stroke(cr);
    }
    for (const Balloon& b : balloons) drawBalloon(cr, b.cx, b.cy, b.rx, b.ry, b.colour, pixels >= 24);
}

}  // namespace

const std::vector<int>& desktopIconSizes() {
    static const auto& sizes = *new std::vector<int>{16, 24, 32, 48, 64, 128, 256, 512};
    return sizes;
}

void writeDesktopIcons(const fs::path& theme, const std::string& name) {
    for (int pixels : desktopIconSizes()) {
        const std::string size = std::to_string(pixels) + "x" + std::to_string(pixels);
        const fs::path folder = theme / size / "apps";
        fs::create_directories(folder);
        shared::Canvas canvas(pixels, pixels);
        drawIcon(canvas.cr(), pixels);
        canvas.save(folder / (name + ".png"));
    }
}

}  // namespace knot_assets
