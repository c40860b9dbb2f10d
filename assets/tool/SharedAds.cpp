// The advertisement scene's content and the cross-promotion samples.
//
//   crabCamera~ipad.mp4 / ~iphone.mp4   a crab walks onto a beach, takes a
//                         picture (the flash is over by frame 77, where the
//                         scene's first part stops), and walks off again in
//                         frames 89 to 134
//   advertisement<n>Polaroid.png        the dropped photo in its white frame,
//                         n = 1 to 3, one balloon animal each, per device
//   advertisement<n>.jpg  the same photo without its frame, for the album
//   AppStore.png          the store button, per device
//
// The cross-promotion player gets its entries from its owner; the bundle
// carries two sample entries' files for it: a short looping clip with its
// title picture ("xpromoBunny") and a still picture ("xpromoSnail", with its
// 4-inch variant "_iPhone5").
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "assets/animals/AnimalArt.h"
#include "assets/tool/BundleUtil.h"
#include "assets/tool/ClipEncoder.h"
#include "assets/tool/SharedContent.h"

namespace knot_assets::shared {

namespace {

constexpr int kAdFrames = 140;
constexpr int kPhotoFrame = 77;
constexpr int kOutStart = 89;
constexpr int kOutEnd = 134;
constexpr int kPromoFrames = 36;
const char* const kPhotoAnimals[] = {"duck", "unicorn", "puppy"};

const Animal& catalogAnimal(const std::string& name) {
    for (const Animal& animal : animalCatalog())
        if (animal.name == name) return animal;
    return animalCatalog().front();
}

void drawCrab(cairo_t* cr, double cx, double cy, double s, double step, bool cameraUp) {
    const Colour shell{0.9, 0.3, 0.2};
    setColour(cr, mix(shell, {0, 0, 0}, 0.25));
    cairo_set_line_width(cr, s * 0.06);
    for (int side = -1; side <= 1; side += 2) {
        for (int leg = 0; leg < 3; ++leg) {
            const double lift = std::sin(step * 2 * M_PI + leg + (side > 0 ? M_PI : 0)) * s * 0.05;
            cairo_move_to(cr, cx + side * s * (0.3 + 0.08 * leg), cy + s * 0.05);
            cairo_line_to(cr, cx + side * s * (0.62 + 0.06 * leg), cy + s * 0.35 + lift);
            cairo_stroke(cr);
        }
    }
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, s * 0.5, s * 0.3);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    setColour(cr, shell);
    cairo_fill(cr);
    for (int side = -1; side <= 1; side += 2) {
        cairo_move_to(cr, cx + side * s * 0.15, cy - s * 0.22);
        cairo_line_to(cr, cx + side * s * 0.18, cy - s * 0.45);
        setColour(cr, shell);
        cairo_stroke(cr);
        cairo_arc(cr, cx + side * s * 0.18, cy - s * 0.48, s * 0.07, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill(cr);
        cairo_arc(cr, cx + side * s * 0.18, cy - s * 0.48, s * 0.035, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_fill(cr);
    }
    // The claws hold the camera, up before the eyes or low in front.
    const double camY = cameraUp ? cy - s * 0.35 : cy - s * 0.05;
    for (int side = -1; side <= 1; side += 2) {
        cairo_arc(cr, cx + side * s * 0.42, camY, s * 0.11, 0, 2 * M_PI);
        setColour(cr, shell);
        cairo_fill(cr);
    }
    roundedRect(cr, cx - s * 0.3, camY - s * 0.14, s * 0.6, s * 0.28, s * 0.05);
    cairo_set_source_rgb(cr, 0.22, 0.24, 0.3);
    cairo_fill(cr);
    cairo_arc(cr, cx, camY, s * 0.09, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.6, 0.85, 1.0);
    cairo_fill(cr);
}

void drawAdFrame(cairo_t* cr, int w, int h, int frame) {
    fillSky(cr, w, h, {0.5, 0.8, 1.0}, {0.9, 0.97, 1.0});
    cairo_rectangle(cr, 0, h * 0.7, w, h * 0.3);
    cairo_set_source_rgb(cr, 0.96, 0.87, 0.62);
    cairo_fill(cr);
    const double s = h * 0.35;
    const double mid = w * 0.5, off = w + s;
    double x = -off;
    bool cameraUp = false;
    if (frame <= kPhotoFrame) {
        const double t = std::min(1.0, frame / 50.0);
        x = -s + (mid + s) * t;
        cameraUp = frame >= 55;
    } else if (frame < kOutStart) {
        x = mid;
        cameraUp = true;
    } else if (frame <= kOutEnd) {
        x = mid + (off - mid) * (frame - kOutStart) / double(kOutEnd - kOutStart);
    }
    if (x > -off && x < off) drawCrab(cr, x, h * 0.68, s, frame / 12.0, cameraUp);
    // The flash is over by the frame where the first part stops.
    constexpr int kFlash = kPhotoFrame - 7;
    if (frame >= kFlash - 5 && frame <= kFlash + 5) {
        const double a = 1 - std::abs(frame - kFlash) / 6.0;
        cairo_set_source_rgba(cr, 1, 1, 1, 0.85 * a);
        cairo_paint(cr);
    }
}

// The photo the crab took: one balloon animal on a lawn under the sky.
void drawPhoto(cairo_t* cr, double w, double h, int index) {
    const Colour skies[] = {{0.55, 0.82, 1.0}, {1.0, 0.85, 0.55}, {0.75, 0.65, 1.0}};
    const Colour top = skies[index % 3];
    fillSky(cr, w, h, top, mix(top, {1, 1, 1}, 0.6));
    cairo_rectangle(cr, 0, h * 0.8, w, h * 0.2);
    cairo_set_source_rgb(cr, 0.55, 0.83, 0.35);
    cairo_fill(cr);
    drawAnimalPose(cr, catalogAnimal(kPhotoAnimals[index % 3]), w * 0.5, h * 0.55, h * 0.3, index % 2);
}

// The photo in its white frame with a wider band below, upright.
void drawPolaroid(cairo_t* cr, double w, double h, int index) {
    roundedRect(cr, 0, 0, w, h, w * 0.02);
    cairo_set_source_rgb(cr, 0.98, 0.98, 0.96);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    const double margin = w * 0.06;
    cairo_save(cr);
    cairo_translate(cr, margin, margin);
    cairo_rectangle(cr, 0, 0, w - 2 * margin, h * 0.78 - margin);
    cairo_clip(cr);
    drawPhoto(cr, w - 2 * margin, h * 0.78 - margin, index);
    cairo_restore(cr);
}

void drawStoreButton(cairo_t* cr, double w, double h) {
    roundedRect(cr, 1, 1, w - 2, h - 2, h * 0.25);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.65);
    cairo_set_line_width(cr, std::max(1.0, h * 0.03));
    cairo_stroke(cr);
    // A shopping bag, then the caption.
    const double b = h * 0.5;
    roundedRect(cr, h * 0.25, (h - b) / 2 + b * 0.15, b * 0.8, b * 0.85, b * 0.1);
    cairo_set_source_rgb(cr, 0.3, 0.65, 1.0);
    cairo_fill(cr);
    cairo_arc(cr, h * 0.25 + b * 0.4, (h - b) / 2 + b * 0.2, b * 0.22, M_PI, 2 * M_PI);
    cairo_set_line_width(cr, b * 0.08);
    cairo_stroke(cr);
    drawCentredText(cr, "Get the app", w * 0.58, h * 0.5, h * 0.32, {1, 1, 1}, {0.1, 0.1, 0.12}, 0);
}

void drawPromoFrame(cairo_t* cr, int w, int h, int frame) {
    fillSky(cr, w, h, {0.98, 0.8, 0.9}, {1.0, 0.95, 0.97});
    const double t = frame / double(kPromoFrames);
    const double hop = std::abs(std::sin(t * 2 * M_PI)) * h * 0.12;
    const double cx = w * 0.5, cy = h * 0.62 - hop, r = std::min(w, h) * 0.18;
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (int side = -1; side <= 1; side += 2) {
        cairo_save(cr);
        cairo_translate(cr, cx + side * r * 0.4, cy - r * 1.3);
        cairo_scale(cr, r * 0.22, r * 0.7);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        cairo_fill(cr);
    }
    drawBalloon(cr, cx, cy, r, r * 0.9, {1, 1, 1}, false);
    for (int side = -1; side <= 1; side += 2) {
        cairo_arc(cr, cx + side * r * 0.35, cy - r * 0.15, r * 0.08, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 0.15, 0.15, 0.2);
        cairo_fill(cr);
    }
}

void drawPromoTitle(cairo_t* cr, double w, double h, const std::string& text, Colour colour) {
    roundedRect(cr, 0, 0, w, h, h * 0.3);
    setColour(cr, colour, 0.9);
    cairo_fill(cr);
    drawCentredText(cr, text, w / 2, h / 2, h * 0.5, {1, 1, 1}, mix(colour, {0, 0, 0}, 0.4), h * 0.04);
}

void drawSnailPicture(cairo_t* cr, double w, double h) {
    fillSky(cr, w, h, {0.7, 0.9, 0.6}, {0.95, 1.0, 0.9});
    drawAnimalPose(cr, catalogAnimal("snails"), w * 0.5, h * 0.5, std::min(w, h) * 0.3, 0);
    cairo_save(cr);
    cairo_translate(cr, w * 0.15, h * 0.06);
    drawPromoTitle(cr, w * 0.7, h * 0.08, "Snail Trails", {0.3, 0.6, 0.25});
    cairo_restore(cr);
}

}  // namespace

void buildAdContent(const BundleContext& context) {
    const std::filesystem::path& out = context.out;
    // The tablet's clip fills its player's 1136 x 768 view at half scale,
    // the phones' the 568 x 320 layer.
    encodeClip(context, out / "crabCamera~ipad.mp4", kPadClipWidth, kPadClipHeight, kAdFrames,
               [](cairo_t* cr, int frame) { drawAdFrame(cr, kPadClipWidth, kPadClipHeight, frame); });
    encodeClip(context, out / "crabCamera~iphone.mp4", 568, 320, kAdFrames,
               [](cairo_t* cr, int frame) { drawAdFrame(cr, 568, 320, frame); });
    for (int index = 1; index <= 3; ++index) {
        const std::string stem = "advertisement" + std::to_string(index);
        // The tablet shows the photo at 0.9 of 440 x 520 points; phones show
        // any variant at half its pixels.
        for (const Variant& variant : perDeviceVariants()) {
            const bool pad = variant.device == DeviceClass::Pad;
            const int w = pad ? int(std::lround(440 * variant.pixelsPerPoint)) : 400;
            const int h = pad ? int(std::lround(520 * variant.pixelsPerPoint)) : 480;
            Canvas polaroid(w, h);
            drawPolaroid(polaroid.cr(), w, h, index - 1);
            polaroid.save(out / (stem + "Polaroid" + variant.suffix + ".png"));
        }
        Canvas photo(1024, 768);
        drawPhoto(photo.cr(), 1024, 768, index - 1);
        writeJpeg(photo.surface(), out / (stem + ".jpg"), 90);
    }
    for (const Variant& variant : perDeviceVariants()) {
        const double points = variant.device == DeviceClass::Pad ? 1.5 : 1;
        const int w = int(std::lround(120 * points * variant.pixelsPerPoint));
        const int h = int(std::lround(40 * points * variant.pixelsPerPoint));
        // Shown unturned in the portrait scene: drawn a quarter turn round.
        Canvas button(h, w);
        drawTurned(button, drawStoreButton);
        button.save(out / (std::string("AppStore") + variant.suffix + ".png"));
    }

    // Cross-promotion samples, at the panels' sizes (tablet, phones).
    for (const auto& [suffix, w, h] : {std::tuple{"~ipad", 498, 768}, std::tuple{"~iphone", 322, 320}})
        encodeClip(context, out / (std::string("xpromoBunny") + suffix + ".mp4"), w, h, kPromoFrames,
                   [w = w, h = h](cairo_t* cr, int frame) { drawPromoFrame(cr, w, h, frame); });
    {
        Canvas title(240, 60);
        drawPromoTitle(title.cr(), 240, 60, "Bunny Hop", {0.85, 0.35, 0.55});
        title.save(out / "xpromoBunnyTitle.png");
    }
    for (const auto& [file, w, h] :
         {std::tuple{"xpromoSnail.png", 498, 768}, std::tuple{"xpromoSnail_iPhone5.png", 322, 320}}) {
        Canvas picture(w, h);
        drawSnailPicture(picture.cr(), w, h);
        picture.save(out / file);
    }
}

}  // namespace knot_assets::shared
