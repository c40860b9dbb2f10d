// The parents section's files: its configuration "Config", the pictures of
// its "Assets" bundle (menu, bar and button icons, seam shadows, the share
// picture), the progress HUD's two pictures and the privacy policy page.
// The refusal sound of the parents gate is made with the other sounds.
//
// These pictures are shown at their natural size, so they are drawn at one
// pixel per point and sized for the bars they sit in (45 points high on
// phones, 80 on the tablet).
#include <cmath>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/ParentsIcons.h"
#include "assets/tool/SharedContent.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace knot_assets::shared {

namespace {

const char* const kTitleFontSource = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const Colour kWhite{1, 1, 1};
const Colour kBarGrey{123 / 255.0, 121 / 255.0, 121 / 255.0};

void stroke(cairo_t* cr, Colour c, double width) {
    setColour(cr, c);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void drawInfo(cairo_t* cr, double s, Colour c) {
    cairo_arc(cr, s / 2, s / 2, s * 0.42, 0, 2 * M_PI);
    stroke(cr, c, s * 0.07);
    cairo_arc(cr, s / 2, s * 0.3, s * 0.06, 0, 2 * M_PI);
    setColour(cr, c);
    cairo_fill(cr);
    cairo_move_to(cr, s / 2, s * 0.45);
    cairo_line_to(cr, s / 2, s * 0.72);
    stroke(cr, c, s * 0.1);
}

void drawGrid(cairo_t* cr, double s, Colour c) {
    for (int i = 0; i < 4; ++i) {
        roundedRect(cr, s * (0.14 + 0.4 * (i % 2)), s * (0.14 + 0.4 * (i / 2)), s * 0.32, s * 0.32, s * 0.06);
        setColour(cr, c);
        cairo_fill(cr);
    }
}

void drawCross(cairo_t* cr, double s, Colour c) {
    cairo_move_to(cr, s * 0.25, s * 0.25);
    cairo_line_to(cr, s * 0.75, s * 0.75);
    cairo_move_to(cr, s * 0.75, s * 0.25);
    cairo_line_to(cr, s * 0.25, s * 0.75);
    stroke(cr, c, s * 0.09);
}

void drawBack(cairo_t* cr, double s, Colour c) {
    cairo_move_to(cr, s * 0.6, s * 0.2);
    cairo_line_to(cr, s * 0.3, s * 0.5);
    cairo_line_to(cr, s * 0.6, s * 0.8);
    stroke(cr, c, s * 0.1);
}

void drawShare(cairo_t* cr, double s, Colour c) {
    cairo_move_to(cr, s * 0.3, s * 0.42);
    cairo_line_to(cr, s * 0.2, s * 0.42);
    cairo_line_to(cr, s * 0.2, s * 0.85);
    cairo_line_to(cr, s * 0.8, s * 0.85);
    cairo_line_to(cr, s * 0.8, s * 0.42);
    cairo_line_to(cr, s * 0.7, s * 0.42);
    stroke(cr, c, s * 0.07);
    cairo_move_to(cr, s / 2, s * 0.62);
    cairo_line_to(cr, s / 2, s * 0.12);
    cairo_move_to(cr, s * 0.33, s * 0.28);
    cairo_line_to(cr, s / 2, s * 0.12);
    cairo_line_to(cr, s * 0.67, s * 0.28);
    stroke(cr, c, s * 0.07);
}

void drawStarIcon(cairo_t* cr, double s, Colour c) {
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double r = s * (i % 2 ? 0.18 : 0.42);
        const double x = s / 2 + r * std::cos(a), y = s * 0.53 + r * std::sin(a);
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_close_path(cr);
    setColour(cr, c);
    cairo_fill(cr);
}

void drawBubble(cairo_t* cr, double s, Colour c) {
    roundedRect(cr, s * 0.12, s * 0.18, s * 0.76, s * 0.5, s * 0.12);
    cairo_move_to(cr, s * 0.3, s * 0.66);
    cairo_line_to(cr, s * 0.26, s * 0.86);
    cairo_line_to(cr, s * 0.48, s * 0.67);
    stroke(cr, c, s * 0.07);
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, s * (0.35 + 0.15 * i), s * 0.43, s * 0.04, 0, 2 * M_PI);
        setColour(cr, c);
        cairo_fill(cr);
    }
}

void drawCheck(cairo_t* cr, double s, Colour c) {
    cairo_move_to(cr, s * 0.2, s * 0.52);
    cairo_line_to(cr, s * 0.42, s * 0.74);
    cairo_line_to(cr, s * 0.8, s * 0.28);
    stroke(cr, c, s * 0.1);
}

void icon(const fs::path& path, int size, void (*draw)(cairo_t*, double, Colour), Colour colour) {
    Canvas canvas(size, size);
    draw(canvas.cr(), size, colour);
    canvas.save(path);
}

// A shadow that fades from the edge of the menu into the carousel.
void shadow(const fs::path& path, int width, int height, bool vertical) {
    Canvas canvas(width, height);
    cairo_pattern_t* fade =
        vertical ? cairo_pattern_create_linear(0, 0, width, 0) : cairo_pattern_create_linear(0, 0, 0, height);
    cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 0.3);
    cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 0);
    cairo_set_source(canvas.cr(), fade);
    cairo_paint(canvas.cr());
    cairo_pattern_destroy(fade);
    canvas.save(path);
}

// The picture attached to social posts: the game's balloon on a sky tile.
void shareIcon(const fs::path& path) {
    Canvas canvas(120, 120);
    cairo_t* cr = canvas.cr();
    roundedRect(cr, 0, 0, 120, 120, 24);
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, 120);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.45, 0.78, 0.98);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.85, 0.95, 1.0);
    cairo_set_source(cr, sky);
    cairo_fill(cr);
    cairo_pattern_destroy(sky);
    cairo_move_to(cr, 60, 92);
    cairo_curve_to(cr, 52, 100, 68, 106, 60, 116);
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.45);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    drawBalloon(cr, 60, 52, 32, 36, {0.93, 0.2, 0.24});
    canvas.save(path);
}

// A hand-written property list, read (so a typo fails the build) and
// written again in the bundle's one stable form.
void copyPropertyList(const fs::path& from, const fs::path& to) {
    auto value = platform::propertyListFromFile(from.string());
    if (!value || !value->isDictionary()) throw BuildError("not a property-list dictionary: " + from.string());
    writePropertyList(*value, to);
}

}  // namespace

void buildParentsFiles(const BundleContext& context) {
    const fs::path& out = context.out;
    const fs::path assets = out / "Assets.bundle";
    fs::create_directories(assets);

    copyPropertyList(context.sources / "shared" / "Config.plist", out / "Config.plist");
    writeFile(out / "privacy-policy.html", readFile(context.sources / "shared" / "privacy-policy.html"));

    // Menu rows: white glyphs on the row's coloured square.
    icon(assets / "icon-menu-share.png", 36, drawShare, kWhite);
    icon(assets / "icon-menu-rate.png", 36, drawStarIcon, kWhite);
    icon(assets / "icon-menu-feedback.png", 36, drawBubble, kWhite);
    icon(assets / "icon-menu-info.png", 36, drawInfo, kWhite);
    icon(assets / "icon-menu-moreapps.png", 36, drawGrid, kWhite);
    // Bars: white on the pages' coloured end squares, grey on the light bar.
    icon(assets / "icon-app-information.png", 36, drawInfo, kWhite);
    icon(assets / "icon-app-more.png", 36, drawGrid, kWhite);
    icon(assets / "icon-x.png", 32, drawCross, kBarGrey);
    icon(assets / "icon-back.png", 32, drawBack, kBarGrey);
    shadow(assets / "landscape-shadow-iphone.png", 13, 64, true);
    shadow(assets / "portrait-shadow-iphone.png", 64, 13, false);
    shareIcon(assets / "shareAppIcon.png");

    // The progress HUD shows these white on its dark panel.
    icon(out / "PGProgressHUD.bundle" / "success.png", 36, drawCheck, kWhite);
    icon(out / "PGProgressHUD.bundle" / "error.png", 36, drawCross, kWhite);
    // The menu and close icons at each device's size, found before the plain ones.
    buildParentsIcons(context);
}

void buildApplicationFiles(const BundleContext& context) {
    const fs::path& out = context.out;
    const fs::path sources = context.sources / "shared";
    copyPropertyList(sources / "Info.plist", out / "Info.plist");
    copyPropertyList(sources / "Settings.bundle" / "Root.plist", out / "Settings.bundle" / "Root.plist");
    copyPropertyList(sources / "en.lproj" / "Localizable.strings", out / "en.lproj" / "Localizable.strings");
    // The title on the camera's pictures asks for this face by name; the
    // font registers under its file's stem, so a bold sans from the system
    // stands in under that name.
    writeFile(out / "Arial Rounded MT Bold.ttf", readFile(kTitleFontSource));
}

}  // namespace knot_assets::shared
