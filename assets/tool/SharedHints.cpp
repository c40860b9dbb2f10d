// The four hint animations (blow, swipe, shake, scribble) and the list
// "AllAnimations" that names their frames.
//
// The game starts each hint sprite from the plain frame name ("blow0.png")
// and, on a retina screen, animates it with the names turned into
// "blow0@2x.png". Every variant of every sheet therefore carries each frame
// under both names.
#include <cmath>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/SharedContent.h"

namespace knot_assets::shared {

namespace {

constexpr int kFrames = 4;
const Colour kHintBlue{0.25, 0.55, 0.95};
const Colour kSkin{1.0, 0.82, 0.65};

// A disc behind every hint so that it reads on any clip.
void backdrop(cairo_t* cr, double s) {
    cairo_arc(cr, s / 2, s / 2, s * 0.48, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_fill_preserve(cr);
    setColour(cr, kHintBlue);
    cairo_set_line_width(cr, s * 0.03);
    cairo_stroke(cr);
}

void fingertip(cairo_t* cr, double x, double y, double s) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    roundedRect(cr, -s * 0.07, -s * 0.02, s * 0.14, s * 0.32, s * 0.07);
    setColour(cr, kSkin);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.6, 0.4, 0.3);
    cairo_set_line_width(cr, s * 0.015);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// A face blowing at a balloon that grows frame by frame.
void drawBlow(cairo_t* cr, double s, int frame) {
    backdrop(cr, s);
    cairo_arc(cr, s * 0.3, s * 0.5, s * 0.17, 0, 2 * M_PI);
    setColour(cr, kSkin);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
    cairo_arc(cr, s * 0.27, s * 0.44, s * 0.02, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, s * 0.43, s * 0.54, s * 0.03, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.85, 0.3, 0.35);
    cairo_fill(cr);
    for (int i = 0; i <= frame % 3; ++i) {
        cairo_move_to(cr, s * (0.5 + 0.04 * i), s * (0.5 + 0.05 * (i - 1)));
        cairo_line_to(cr, s * (0.58 + 0.04 * i), s * (0.5 + 0.05 * (i - 1)));
    }
    setColour(cr, kHintBlue);
    cairo_set_line_width(cr, s * 0.02);
    cairo_stroke(cr);
    const double r = s * (0.08 + 0.03 * frame);
    drawBalloon(cr, s * 0.76, s * 0.5, r * 0.85, r, {0.95, 0.3, 0.35});
}

// A finger sliding along the long side of the screen.
void drawSwipe(cairo_t* cr, double s, int frame) {
    backdrop(cr, s);
    drawArrow(cr, s * 0.15, s * 0.35, s * 0.85, s * 0.35, s * 0.08, kHintBlue);
    fingertip(cr, s * (0.22 + 0.18 * frame), s * 0.45, s);
}

// A phone rocking from side to side with motion marks.
void drawShake(cairo_t* cr, double s, int frame) {
    backdrop(cr, s);
    const double angle = (frame % 2 ? 1 : -1) * (frame < 2 ? 0.25 : 0.15);
    cairo_save(cr);
    cairo_translate(cr, s / 2, s / 2);
    cairo_rotate(cr, angle);
    roundedRect(cr, -s * 0.16, -s * 0.28, s * 0.32, s * 0.56, s * 0.05);
    cairo_set_source_rgb(cr, 0.2, 0.22, 0.3);
    cairo_fill(cr);
    roundedRect(cr, -s * 0.13, -s * 0.22, s * 0.26, s * 0.42, s * 0.02);
    cairo_set_source_rgb(cr, 0.6, 0.85, 1.0);
    cairo_fill(cr);
    cairo_restore(cr);
    setColour(cr, kHintBlue);
    cairo_set_line_width(cr, s * 0.025);
    for (double r : {0.34, 0.42}) {
        cairo_arc(cr, s / 2, s / 2, s * r, -0.35, 0.35);
        cairo_stroke(cr);
        cairo_arc(cr, s / 2, s / 2, s * r, M_PI - 0.35, M_PI + 0.35);
        cairo_stroke(cr);
    }
}

// A zigzag line that grows as the finger draws it.
void drawScribble(cairo_t* cr, double s, int frame) {
    backdrop(cr, s);
    const int points = 2 + frame * 2;
    double x = s * 0.2, y = s * 0.4;
    cairo_move_to(cr, x, y);
    for (int i = 1; i < points; ++i) {
        x = s * (0.2 + 0.6 * i / 8.0);
        y = s * (i % 2 ? 0.6 : 0.4);
        cairo_line_to(cr, x, y);
    }
    setColour(cr, {0.95, 0.45, 0.2});
    cairo_set_line_width(cr, s * 0.05);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    fingertip(cr, x, y, s);
}

struct Hint {
    const char* name;   // the name in "AllAnimations"
    const char* sheet;  // the sheet file's base name
    const char* frame;  // the frame names' stem
    void (*draw)(cairo_t*, double, int);
};

const Hint kHints[] = {
    {"Blow", "Blow", "blow", drawBlow},
    {"Swipe", "Swipe", "swipe", drawSwipe},
    {"Shake", "Shake", "shake", drawShake},
    {"Scribble", "Scribble", "scribble", drawScribble},
};

}  // namespace

void buildHintSheets(const BundleContext& context) {
    platform::Value::Dictionary animations;
    for (const Hint& hint : kHints) {
        platform::Value::Array names;
        for (int i = 0; i < kFrames; ++i) names.push_back(std::string(hint.frame) + std::to_string(i) + ".png");
        animations[hint.name] = platform::Value::Dictionary{{"Frames", std::move(names)}};

        for (const Variant& variant : perDeviceVariants()) {
            // The game places each hint's centre 37 points from the screen's
            // edge on the older phones and 67 on the tablet: the pictures
            // leave some room to the edge there, so that no hint is cut.
            const double points = variant.device == DeviceClass::Pad ? 120 : 64;
            const int pixels = int(points * variant.pixelsPerPoint);
            std::vector<SheetFrame> frames;
            for (int i = 0; i < kFrames; ++i) {
                const std::string stem = hint.frame + std::to_string(i);
                auto draw = hint.draw;
                frames.push_back({{stem + ".png", stem + "@2x.png"}, pixels, pixels, [draw, pixels, i](cairo_t* cr) {
                                      draw(cr, pixels, i);
                                  }});
            }
            writeSpriteSheet(context.out, hint.sheet, variant.suffix, frames);
        }
    }
    writePropertyList(platform::Value::Dictionary{{"HintAnimations", std::move(animations)}},
                      context.out / "AllAnimations.plist");
}

}  // namespace knot_assets::shared
