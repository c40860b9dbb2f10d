// The moves-and-pop scene's pictures: the white cover, the camera button, the
// pump in its two frames, and the camera's prepared pictures with their
// photo frame and the list "PicturesAndFrames-568h@2x" that names them.
//
// Sizes follow how the scene shows each file:
//   pump0@2x / pump1@2x   one file for every device, shown at half its pixels
//   cameraicon            shown unturned; phones at the screen's scale, the
//                         tablet at half the pixels of its two variants
//   <animal>Picture<n>    turned upright like the other sprites; phones show
//                         half the pixels, the tablet all of them
//   pictureFrame          shown unturned around the turned picture, with a
//                         wide band for the title along its right edge
#include <cmath>
#include <tuple>

#include "assets/animals/AnimalArt.h"
#include "assets/tool/BundleUtil.h"
#include "assets/tool/SharedContent.h"

namespace knot_assets::shared {

namespace {

constexpr int kPicturesPerAnimal = 2;

void drawCamera(cairo_t* cr, double w, double h) {
    const double s = std::min(w, h);
    cairo_arc(cr, w / 2, h / 2, s * 0.47, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_fill(cr);
    roundedRect(cr, s * 0.14, s * 0.32, s * 0.72, s * 0.46, s * 0.08);
    cairo_set_source_rgb(cr, 0.25, 0.28, 0.36);
    cairo_fill(cr);
    roundedRect(cr, s * 0.36, s * 0.24, s * 0.28, s * 0.12, s * 0.03);
    cairo_fill(cr);
    cairo_arc(cr, s * 0.5, s * 0.55, s * 0.16, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.6, 0.85, 1.0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, s * 0.04);
    cairo_stroke(cr);
    cairo_arc(cr, s * 0.75, s * 0.4, s * 0.035, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1.0, 0.8, 0.2);
    cairo_fill(cr);
}

// A hand pump; `pressed` pushes its handle down into the barrel.
void drawPump(cairo_t* cr, double w, double h, bool pressed) {
    const double top = pressed ? h * 0.3 : h * 0.06;
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.4);
    cairo_rectangle(cr, w * 0.47, top + h * 0.08, w * 0.06, h * 0.3);
    cairo_fill(cr);
    roundedRect(cr, w * 0.2, top, w * 0.6, h * 0.1, h * 0.05);
    cairo_set_source_rgb(cr, 0.2, 0.5, 0.9);
    cairo_fill(cr);
    roundedRect(cr, w * 0.32, h * 0.36, w * 0.36, h * 0.52, w * 0.08);
    cairo_set_source_rgb(cr, 0.95, 0.3, 0.3);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.5);
    cairo_rectangle(cr, w * 0.38, h * 0.4, w * 0.06, h * 0.42);
    cairo_fill(cr);
    roundedRect(cr, w * 0.22, h * 0.86, w * 0.56, h * 0.1, h * 0.03);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.4);
    cairo_fill(cr);
}

// The animal in its own shape and colours, in one of two poses.
void drawAnimalPicture(cairo_t* cr, double w, double h, const Animal& animal, int pose) {
    const Colour skies[] = {{0.55, 0.82, 1.0}, {1.0, 0.85, 0.55}};
    const Colour top = skies[pose % 2];
    fillSky(cr, w, h, top, mix(top, {1, 1, 1}, 0.6));
    cairo_rectangle(cr, 0, h * 0.82, w, h * 0.18);
    cairo_set_source_rgb(cr, 0.55, 0.83, 0.35);
    cairo_fill(cr);
    drawAnimalPose(cr, animal, w / 2, h * 0.5, std::min(w * 0.36, h * 0.38), pose);
}

// A photo print, drawn as the scene holds it (a quarter turn from how it
// stands on screen): a white border, a wide band on the right that shows at
// the bottom on screen and carries the title, a clear window for the picture
// underneath, and a strip of tape along the edge that shows at the top.
void drawPictureFrame(cairo_t* cr, double w, double h) {
    const double border = w * 0.05;
    const double band = w * 0.24;
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    roundedRect(cr, 0, 0, w, h, border * 0.4);
    cairo_rectangle(cr, border, border, w - border - band, h - 2 * border);
    cairo_set_source_rgb(cr, 0.99, 0.98, 0.95);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
    cairo_set_line_width(cr, 2);
    cairo_rectangle(cr, border, border, w - border - band, h - 2 * border);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_translate(cr, border * 0.6, h * 0.5);
    cairo_rotate(cr, -0.08);
    cairo_rectangle(cr, -border * 0.5, -h * 0.1, border, h * 0.2);
    cairo_set_source_rgba(cr, 1.0, 0.9, 0.5, 0.8);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace

void buildMovesPopImages(const BundleContext& context) {
    const std::filesystem::path& out = context.out;
    {
        // The scene scales it to the screen; an even white covers any size.
        Canvas white(320, 568);
        cairo_set_source_rgb(white.cr(), 1, 1, 1);
        cairo_paint(white.cr());
        white.save(out / "whiteBackground.png");
    }
    for (const auto& [suffix, pixels] :
         {std::pair{"", 60}, std::pair{"@2x~iphone", 120}, std::pair{"~ipad", 240}, std::pair{"@2x~ipad", 240}}) {
        Canvas camera(pixels, pixels);
        drawTurned(camera, drawCamera);
        camera.save(out / (std::string("cameraicon") + suffix + ".png"));
    }
    for (int pressed = 0; pressed < 2; ++pressed) {
        Canvas pump(80, 100);
        drawPump(pump.cr(), 80, 100, pressed);
        pump.save(out / ("pump" + std::to_string(pressed) + "@2x.png"));
    }
}

void buildPictures(const BundleContext& context) {
    const std::filesystem::path& out = context.out;
    platform::Value::Dictionary list;
    for (const Animal& animal : animalCatalog()) {
        platform::Value::Array records;
        for (int pose = 0; pose < kPicturesPerAnimal; ++pose) {
            const std::string name = animal.name + "Picture" + std::to_string(pose + 1);
            for (const auto& [suffix, w, h] : {std::tuple{"", 880, 560}, std::tuple{"~ipad", 900, 650}}) {
                Canvas picture(w, h);
                drawAnimalPicture(picture.cr(), w, h, animal, pose);
                picture.save(out / (name + suffix + ".png"));
            }
            platform::Value record;
            record.set("PictureName", name + ".png");
            record.set("PictureFrame", "pictureFrame.png");
            record.set("PictureSaved", false);
            records.push_back(std::move(record));
        }
        list[animal.name + "PictureData"] = platform::Value::Dictionary{
            {animal.name, std::move(records)},
            {"previousIndex", 0},
        };
    }
    writePropertyList(std::move(list), out / "PicturesAndFrames-568h@2x.plist");

    for (const auto& [suffix, w, h] :
         {std::tuple{"", 480, 640}, std::tuple{"~ipad", 800, 1000}, std::tuple{"@2x~ipad", 1600, 2000}}) {
        Canvas frame(w, h);
        drawPictureFrame(frame.cr(), w, h);
        frame.save(out / (std::string("pictureFrame") + suffix + ".png"));
    }
}

}  // namespace knot_assets::shared
