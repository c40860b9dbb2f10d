// What the parts of the shared content (everything but the animal clips)
// have in common: the device variants a picture is drawn for, a cairo canvas
// that cleans up after itself, the balloon-ish shapes every picture is made
// of, and a packer that turns drawn frames into a sprite sheet with its
// frame list.
//
// The game looks every picture up through the engine's file lookup, which
// tries a device suffix before the extension and falls back to the plain
// name. The suffixes it sets at start-up:
//
//   iPhone        ~iphone                  retina iPhone  @2x~iphone
//   4-inch retina -568h@2x~iphone          iPad           ~ipad
//   retina iPad   @2x~ipad                 every device   (plain name last)
//
// A sheet is written as a pair "<name><suffix>.plist" + "<name><suffix>.png"
// for the same suffixes, so the frame list and the texture the engine pairs
// with it always come from the same variant.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "assets/animals/AnimalCatalog.h"
#include "assets/tool/BundleContext.h"

namespace knot_assets::shared {

// One device variant of a picture: the file-name suffix and how many pixels
// the art gets per point of the game's layout.
struct Variant {
    const char* suffix;
    double pixelsPerPoint;
    DeviceClass device;
};

// The variants of pictures whose size in points is the same on every
// device of a class and which are shown at the screen's own scale.
inline const std::vector<Variant>& perDeviceVariants() {
    static const auto& variants = *new std::vector<Variant>{
        {"", 1, DeviceClass::Phone},
        {"@2x~iphone", 2, DeviceClass::Phone},
        {"~ipad", 1, DeviceClass::Pad},
        {"@2x~ipad", 2, DeviceClass::Pad},
    };
    return variants;
}

// An ARGB image surface and its drawing context.
class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return _cr; }
    cairo_surface_t* surface() const { return _surface; }
    int width() const { return _width; }
    int height() const { return _height; }
    void save(const std::filesystem::path& path) const;

private:
    int _width;
    int _height;
    cairo_surface_t* _surface;
    cairo_t* _cr;
};

// Drawing helpers; every length is in the canvas's current user units.
void setColour(cairo_t* cr, Colour c, double alpha = 1);
Colour mix(Colour a, Colour b, double t);
// A balloon body: an egg-shaped ellipse with a shine and a small knot below.
void drawBalloon(cairo_t* cr, double cx, double cy, double rx, double ry, Colour colour, bool withKnot = true);
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r);
// Fills (0, 0, w, h) with a vertical gradient from `top` to `bottom`.
void fillSky(cairo_t* cr, double w, double h, Colour top, Colour bottom);
// A filled arrow from (x0, y0) to (x1, y1).
void drawArrow(cairo_t* cr, double x0, double y0, double x1, double y1, double width, Colour colour);
// Text centred on (cx, cy) in the bundled sans-serif face.
void drawCentredText(cairo_t* cr, const std::string& text, double cx, double cy, double size, Colour fill,
                     Colour outline, double outlineWidth);
// Draws as if the picture stood upright on screen, for sprites that the game
// shows without its usual quarter turn: the art is turned a quarter turn
// counter-clockwise inside a canvas of the swapped size.
void drawTurned(Canvas& canvas, const std::function<void(cairo_t*, double width, double height)>& draw);

// Frames of one sprite sheet, drawn at one variant's scale.
struct SheetFrame {
    std::vector<std::string> names;  // every name the frame is found under
    int width;                       // pixels
    int height;
    std::function<void(cairo_t*)> draw;  // draws into (0, 0, width, height)
};

// The texture file of a sheet.
enum class SheetTexture { Png, Pvr };

// Packs the frames in rows into one texture and writes
// "<folder>/<base><suffix>.png" (or ".pvr") and its frame list
// "<base><suffix>.plist" (format 2, nothing rotated or trimmed, rectangles in
// pixels). The list names the texture by its plain name "<base>.png": the
// engine resolves that name with the same device suffix it found the list
// under.
void writeSpriteSheet(const std::filesystem::path& folder, const std::string& base, const std::string& suffix,
                      const std::vector<SheetFrame>& frames, SheetTexture texture = SheetTexture::Png);

// Parts of the shared content.
void buildSplashContent(const BundleContext& context);
void buildIntroContent(const BundleContext& context);
void buildHintSheets(const BundleContext& context);
void buildMovesPopImages(const BundleContext& context);
void buildPictures(const BundleContext& context);
void buildSounds(const BundleContext& context);
void buildParticles(const BundleContext& context);
void buildParentsFiles(const BundleContext& context);
void buildApplicationFiles(const BundleContext& context);
void buildAdContent(const BundleContext& context);

}  // namespace knot_assets::shared
