// The splash screen's pictures. The tablet shows each from its own file at
// the screen's scale; phones take them from the sheet "splashFrames" and
// scale them by half the screen's scale, so the phone art is always drawn
// at two pixels per point. The two stripes that scroll behind the phone
// splash are plain files of the same two-pixel art.
//
// All of them are drawn as they stand on the landscape screen: the game
// turns its splash sprites a quarter turn to stand them upright.
#include <cmath>
#include <functional>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/SharedContent.h"

namespace knot_assets::shared {

namespace {

using Draw = std::function<void(cairo_t*, double w, double h)>;

const Colour kSplashSkyTop{0.45, 0.78, 0.98};
const Colour kSplashSkyBottom{0.85, 0.95, 1.0};
const Colour kGrass{0.55, 0.83, 0.35};
const Colour kBalloonRed{0.93, 0.2, 0.24};

void drawBackground(cairo_t* cr, double w, double h) {
    fillSky(cr, w, h, kSplashSkyTop, kSplashSkyBottom);
    // Clouds: clusters of white circles.
    const double clouds[][3] = {{0.15, 0.18, 1.0}, {0.72, 0.12, 0.8}, {0.45, 0.32, 0.6}, {0.9, 0.4, 0.7}};
    for (const auto& c : clouds) {
        const double cx = c[0] * w, cy = c[1] * h, s = c[2] * h * 0.08;
        cairo_set_source_rgb(cr, 0.97, 0.99, 1);
        cairo_arc(cr, cx - s * 1.2, cy + s * 0.3, s * 0.9, 0, 2 * M_PI);
        cairo_arc(cr, cx, cy, s * 1.2, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_arc(cr, cx + s * 1.3, cy + s * 0.35, s * 0.85, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    // A rolling hill along the bottom.
    cairo_move_to(cr, 0, h * 0.86);
    cairo_curve_to(cr, w * 0.3, h * 0.78, w * 0.6, h * 0.94, w, h * 0.84);
    cairo_line_to(cr, w, h);
    cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
    setColour(cr, kGrass);
    cairo_fill(cr);
}

// Translucent bands across the scroll direction; the pattern repeats every
// 64 points, so two stripes laid end to end meet without a seam.
void drawStripe(cairo_t* cr, double w, double h, int phase) {
    const Colour bands[] = {{1.0, 0.6, 0.7}, {1.0, 0.9, 0.45}, {0.6, 0.85, 1.0}, {0.7, 0.95, 0.6}};
    for (int i = 0; i * 16.0 < w; ++i) {
        setColour(cr, bands[(i + phase) % 4], 0.28);
        cairo_rectangle(cr, i * 16.0, 0, 8, h);
        cairo_fill(cr);
    }
}

void drawSplashBalloon(cairo_t* cr, double w, double h) {
    // The string first, so that the knot covers its top.
    cairo_move_to(cr, w * 0.5, h * 0.8);
    cairo_curve_to(cr, w * 0.4, h * 0.87, w * 0.6, h * 0.93, w * 0.5, h);
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.45);
    cairo_set_line_width(cr, w * 0.015);
    cairo_stroke(cr);
    drawBalloon(cr, w * 0.5, h * 0.4, w * 0.42, h * 0.36, kBalloonRed);
}

// "Tap here": two rings and a short arrow pointing at their middle.
void drawSplashArrow(cairo_t* cr, double w, double h) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_set_line_width(cr, w * 0.05);
    cairo_arc(cr, w * 0.5, h * 0.5, w * 0.16, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.5);
    cairo_arc(cr, w * 0.5, h * 0.5, w * 0.3, 0, 2 * M_PI);
    cairo_stroke(cr);
    drawArrow(cr, w * 0.95, h * 0.05, w * 0.62, h * 0.38, w * 0.09, {1.0, 0.75, 0.1});
}

// The maker's mark: three little balloons tied together on a badge.
void drawLogo(cairo_t* cr, double w, double h) {
    roundedRect(cr, w * 0.02, h * 0.04, w * 0.96, h * 0.92, h * 0.3);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_fill(cr);
    const Colour colours[] = {{0.98, 0.55, 0.1}, {0.3, 0.65, 0.95}, {0.55, 0.3, 0.8}};
    for (int i = 0; i < 3; ++i) {
        const double cx = w * (0.3 + 0.2 * i);
        cairo_move_to(cr, cx, h * 0.6);
        cairo_line_to(cr, w * 0.5, h * 0.88);
        cairo_set_source_rgb(cr, 0.45, 0.45, 0.5);
        cairo_set_line_width(cr, h * 0.03);
        cairo_stroke(cr);
        drawBalloon(cr, cx, h * 0.36, h * 0.2, h * 0.25, colours[i]);
    }
}

// The game's name in the upper part of a screen-sized, otherwise clear
// picture: below the maker's logo in the top left corner and the parents'
// tab at the top, so that the three never cover one another.
void drawTitle(cairo_t* cr, double w, double h) {
    const double size = h * 0.105;
    const double y = h * 0.29;
    drawCentredText(cr, "Knotterbeast", w * 0.5, y, size, {0.98, 0.45, 0.1}, {1, 1, 1}, size * 0.16);
    drawBalloon(cr, w * 0.17, y - h * 0.01, h * 0.04, h * 0.052, {0.3, 0.65, 0.95});
    drawBalloon(cr, w * 0.83, y - h * 0.01, h * 0.04, h * 0.052, {0.95, 0.35, 0.6});
}

struct Picture {
    const char* name;
    double width, height;  // points on a phone (4-inch: wider background)
    double padWidth, padHeight;
    Draw draw;
};

std::vector<Picture> pictures() {
    return {
        {"splashBG", 480, 320, 1024, 768, drawBackground},  {"splashBalloon", 150, 190, 280, 354, drawSplashBalloon},
        {"splashArrow", 64, 64, 110, 110, drawSplashArrow}, {"zolk", 120, 52, 200, 86, drawLogo},
        {"balloon_title", 480, 320, 1024, 768, drawTitle},
    };
}

void drawInto(cairo_t* cr, double scale, double w, double h, const Draw& draw) {
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    draw(cr, w, h);
    cairo_restore(cr);
}

}  // namespace

void buildSplashContent(const BundleContext& context) {
    const std::filesystem::path& out = context.out;
    for (const Picture& picture : pictures()) {
        // The tablet's files; the plain name serves any device that asks
        // for the file where the phone sheet is meant.
        for (const auto& [suffix, scale] : {std::pair{"~ipad", 1.0}, std::pair{"@2x~ipad", 2.0}}) {
            Canvas canvas(int(picture.padWidth * scale), int(picture.padHeight * scale));
            drawInto(canvas.cr(), scale, picture.padWidth, picture.padHeight, picture.draw);
            canvas.save(out / (std::string(picture.name) + suffix + ".png"));
        }
        Canvas canvas(int(picture.width * 2), int(picture.height * 2));
        drawInto(canvas.cr(), 2, picture.width, picture.height, picture.draw);
        canvas.save(out / (std::string(picture.name) + ".png"));
    }

    // The phone sheet; the 4-inch variant's background is 568 points long.
    for (const auto& [suffix, longSide] : {std::pair{"", 480.0}, std::pair{"-568h@2x~iphone", 568.0}}) {
        std::vector<SheetFrame> frames;
        for (const Picture& picture : pictures()) {
            const bool screenSized = picture.width == 480;
            const double w = screenSized ? longSide : picture.width;
            const double h = picture.height;
            Draw draw = picture.draw;
            frames.push_back({{std::string(picture.name) + ".png"}, int(w * 2), int(h * 2), [draw, w, h](cairo_t* cr) {
                                  drawInto(cr, 2, w, h, draw);
                              }});
        }
        writeSpriteSheet(out, "splashFrames", suffix, frames);
    }

    // Stripes long enough to cover a 4-inch screen and a whole number of
    // band periods long, drawn at two pixels per point like the phone art.
    for (int i = 1; i <= 2; ++i) {
        Canvas canvas(576 * 2, 320 * 2);
        drawInto(canvas.cr(), 2, 576, 320, [i](cairo_t* cr, double w, double h) { drawStripe(cr, w, h, i - 1); });
        canvas.save(out / ("splashStripe" + std::to_string(i) + ".png"));
    }
}

}  // namespace knot_assets::shared
