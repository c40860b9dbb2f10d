// The intro movie the inflation scene can open with (the game as shipped
// does not ask for it), its cover picture and the chunk list "Ads" that the
// intro player reads when the advertisement mode is on.
//
// The movie is two seconds of a balloon rising over the sky into the middle
// of the screen: "IntroMovie~iphone.mp4" at the phone's landscape size and
// "HDIntroMovie~ipad.mov" at the tablet's. "Default.png" (phones) and
// "Default~ipad.png" (tablet) are the portrait launch pictures that cover
// the screen until the movie shows.
#include <cmath>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/ClipEncoder.h"
#include "assets/tool/SharedContent.h"

namespace knot_assets::shared {

namespace {

constexpr int kIntroFrames = 48;
const Colour kSkyTop{0.45, 0.78, 0.98};
const Colour kSkyBottom{0.85, 0.95, 1.0};

void drawIntroFrame(cairo_t* cr, double w, double h, int frame) {
    fillSky(cr, w, h, kSkyTop, kSkyBottom);
    const double t = double(frame) / (kIntroFrames - 1);
    const double rise = 1 - (1 - t) * (1 - t);
    const double r = h * (0.08 + 0.1 * rise);
    drawBalloon(cr, w / 2, h * (1.1 - 0.6 * rise), r * 0.85, r, {0.93, 0.2, 0.24});
}

void drawCover(cairo_t* cr, double w, double h) {
    fillSky(cr, w, h, kSkyTop, kSkyBottom);
    drawBalloon(cr, w / 2, h / 2, w * 0.12, w * 0.15, {0.93, 0.2, 0.24});
}

}  // namespace

void buildIntroContent(const BundleContext& context) {
    const std::filesystem::path& out = context.out;
    encodeClip(context, out / "IntroMovie~iphone.mp4", 480, 320, kIntroFrames,
               [](cairo_t* cr, int frame) { drawIntroFrame(cr, 480, 320, frame); });
    encodeClip(context, out / "HDIntroMovie~ipad.mov", 1024, 768, kIntroFrames,
               [](cairo_t* cr, int frame) { drawIntroFrame(cr, 1024, 768, frame); });
    for (const auto& [file, w, h] : {std::tuple{"Default.png", 320, 480}, std::tuple{"Default~ipad.png", 768, 1024}}) {
        Canvas canvas(w, h);
        drawCover(canvas.cr(), w, h);
        canvas.save(out / file);
    }
    const int half = kIntroFrames / 2;
    writePropertyList(platform::Value::Dictionary{{"idle", platform::Value::Array{0, half - 1}},
                                                  {"walkIn", platform::Value::Array{half, kIntroFrames - 1}}},
                      out / "Ads.plist");
}

}  // namespace knot_assets::shared
