// The particle bursts of the splash balloon and of every popping animal:
// the list "ParticleSystem" (for "splash" and for each animal name, its
// "ParticleType" files) and the particle property lists it names; each
// animal's shreds ("<name>Shreds.plist") take its balloon colour.
//
// Some systems name a texture file that the bundle holds; the others name a
// file that is not there and carry the picture inside the list instead, as
// base64 text of the gzip-compressed PNG, which the engine falls back to.
// Beside them lies "fire.png", the soft round spot the engine's built-in
// particle effects draw with.
#include <cmath>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/SharedContent.h"

namespace fs = std::filesystem;

namespace knot_assets::shared {

namespace {

std::string base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The picture as the engine expects it inside a particle list. gzip -n
// leaves the file's name and time out of the header.
std::string embeddedTexture(const BundleContext& context, const Canvas& canvas, const std::string& name) {
    const fs::path png = context.work / "particles" / name;
    canvas.save(png);
    runProgram({"gzip", "-n", "-9", "-f", png.string()});
    return base64(readFile(png.string() + ".gz"));
}

// A rubbery shred of balloon, white so that the particle colour tints it,
// with a grey rim that the tint darkens: a shred of a white balloon still
// shows on the white screen.
void drawShred(cairo_t* cr, double s) {
    cairo_move_to(cr, s * 0.15, s * 0.35);
    cairo_curve_to(cr, s * 0.4, s * 0.05, s * 0.7, s * 0.3, s * 0.88, s * 0.2);
    cairo_curve_to(cr, s * 0.8, s * 0.55, s * 0.6, s * 0.9, s * 0.3, s * 0.8);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0.55, 0.55, 0.55, 1);
    cairo_set_line_width(cr, s * 0.06);
    cairo_stroke(cr);
}

void drawStar(cairo_t* cr, double s) {
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double r = s * (i % 2 ? 0.2 : 0.48);
        if (i == 0)
            cairo_move_to(cr, s / 2 + r * std::cos(a), s / 2 + r * std::sin(a));
        else
            cairo_line_to(cr, s / 2 + r * std::cos(a), s / 2 + r * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
}

// The soft dot's opacity at a share r of its radius.
double softDotAlpha(double r) { return r < 0.4 ? 1 - 0.75 * r : std::max(0.0, 0.7 * (1 - r) / 0.6); }

void drawSoftDot(cairo_t* cr, double s) {
    cairo_pattern_t* dot = cairo_pattern_create_radial(s / 2, s / 2, 0, s / 2, s / 2, s / 2);
    cairo_pattern_add_color_stop_rgba(dot, 0, 1, 1, 1, softDotAlpha(0));
    cairo_pattern_add_color_stop_rgba(dot, 0.4, 1, 1, 1, softDotAlpha(0.4));
    cairo_pattern_add_color_stop_rgba(dot, 1, 1, 1, 1, softDotAlpha(1));
    cairo_set_source(cr, dot);
    cairo_paint(cr);
    cairo_pattern_destroy(dot);
}

// The pop's bloom: one spot as opaque as `layers` soft dots lying on one
// another, so that a few of them look like the many they stand for. It is
// filled nearly to its rim, so that its quad holds few pixels that show
// nothing: every pixel of a glow's quad is blended, seen or not, and on a
// software renderer those pixels are what the pop costs.
void drawBloom(cairo_t* cr, double s, int layers) {
    cairo_pattern_t* bloom = cairo_pattern_create_radial(s / 2, s / 2, 0, s / 2, s / 2, s / 2);
    constexpr int kStops = 24;
    for (int i = 0; i <= kStops; ++i) {
        const double r = static_cast<double>(i) / kStops;
        cairo_pattern_add_color_stop_rgba(bloom, r, 1, 1, 1, 1 - std::pow(1 - softDotAlpha(r), layers));
    }
    cairo_set_source(cr, bloom);
    cairo_paint(cr);
    cairo_pattern_destroy(bloom);
}

struct Colour4 {
    double r, g, b, a;
};

// One burst; only what differs between the bursts is a field here.
struct Burst {
    std::string file;
    int maxParticles;
    double duration, life, lifeVariance;
    double speed, speedVariance, gravityY;
    double startSize, startSizeVariance, finishSize;
    Colour4 start, startVariance, finish;
    int emitterType;  // 0 gravity, 1 radius
    std::string texture;
    std::string textureData;  // empty: the texture is a bundle file
};

platform::Value particleList(const Burst& b) {
    platform::Value::Dictionary d{
        {"maxParticles", b.maxParticles},
        {"angle", 90.0},
        {"angleVariance", 180.0},
        {"duration", b.duration},
        {"blendFuncSource", 770},
        {"blendFuncDestination", 771},
        {"startColorRed", b.start.r},
        {"startColorGreen", b.start.g},
        {"startColorBlue", b.start.b},
        {"startColorAlpha", b.start.a},
        {"startColorVarianceRed", b.startVariance.r},
        {"startColorVarianceGreen", b.startVariance.g},
        {"startColorVarianceBlue", b.startVariance.b},
        {"startColorVarianceAlpha", b.startVariance.a},
        {"finishColorRed", b.finish.r},
        {"finishColorGreen", b.finish.g},
        {"finishColorBlue", b.finish.b},
        {"finishColorAlpha", b.finish.a},
        {"finishColorVarianceRed", 0.0},
        {"finishColorVarianceGreen", 0.0},
        {"finishColorVarianceBlue", 0.0},
        {"finishColorVarianceAlpha", 0.0},
        {"startParticleSize", b.startSize},
        {"startParticleSizeVariance", b.startSizeVariance},
        {"finishParticleSize", b.finishSize},
        {"finishParticleSizeVariance", 0.0},
        {"sourcePositionx", 0.0},
        {"sourcePositiony", 0.0},
        {"sourcePositionVariancex", 12.0},
        {"sourcePositionVariancey", 12.0},
        {"rotationStart", 0.0},
        {"rotationStartVariance", 180.0},
        {"rotationEnd", 0.0},
        {"rotationEndVariance", 360.0},
        {"emitterType", b.emitterType},
        {"particleLifespan", b.life},
        {"particleLifespanVariance", b.lifeVariance},
        {"textureFileName", b.texture},
    };
    if (b.emitterType == 0) {
        d["gravityx"] = 0.0;
        d["gravityy"] = b.gravityY;
        d["speed"] = b.speed;
        d["speedVariance"] = b.speedVariance;
        d["radialAcceleration"] = 0.0;
        d["radialAccelVariance"] = 0.0;
        d["tangentialAcceleration"] = 0.0;
        d["tangentialAccelVariance"] = 0.0;
    } else {
        d["maxRadius"] = b.speed;
        d["maxRadiusVariance"] = b.speedVariance;
        d["minRadius"] = 0.0;
        d["rotatePerSecond"] = 180.0;
        d["rotatePerSecondVariance"] = 90.0;
    }
    if (!b.textureData.empty()) d["textureImageData"] = b.textureData;
    return d;
}

}  // namespace

void buildParticles(const BundleContext& context) {
    const fs::path& out = context.out;
    {
        Canvas shred(32, 32);
        drawShred(shred.cr(), 32);
        shred.save(out / "balloonShred.png");
    }
    Canvas star(32, 32);
    drawStar(star.cr(), 32);
    Canvas dot(32, 32);
    drawSoftDot(dot.cr(), 32);
    dot.save(out / "fire.png");
    Canvas bloom(64, 64);
    drawBloom(bloom.cr(), 64, 3);
    // No name is a bundle file: these live only inside their lists.
    const std::string starData = embeddedTexture(context, star, "confettiStar.png");
    const std::string dotData = embeddedTexture(context, dot, "sparkleDot.png");
    const std::string bloomData = embeddedTexture(context, bloom, "popBloom.png");

    const std::vector<Burst> bursts = {
        {"splashPop.plist",
         60,
         0.1,
         0.8,
         0.3,
         420,
         140,
         -600,
         26,
         10,
         10,
         {0.93, 0.2, 0.24, 1},
         {0.05, 0.05, 0.05, 0},
         {0.93, 0.2, 0.24, 0},
         0,
         "balloonShred.png",
         ""},
        {"splashConfetti.plist",
         80,
         0.15,
         1.0,
         0.4,
         320,
         160,
         -300,
         18,
         6,
         12,
         {0.8, 0.6, 0.4, 1},
         {0.2, 0.4, 0.6, 0},
         {1, 1, 1, 0},
         0,
         "confettiStar.png",
         starData},
        {"balloonShreds.plist",
         50,
         0.1,
         0.9,
         0.3,
         460,
         160,
         -700,
         30,
         12,
         12,
         {0.9, 0.9, 0.9, 1},
         {0.1, 0.1, 0.1, 0},
         {0.9, 0.9, 0.9, 0},
         0,
         "balloonShred.png",
         ""},
        {"confettiBurst.plist",
         90,
         0.2,
         1.1,
         0.4,
         360,
         180,
         -250,
         20,
         8,
         14,
         {0.7, 0.6, 0.5, 1},
         {0.3, 0.4, 0.5, 0},
         {1, 1, 1, 0},
         0,
         "confettiStar.png",
         starData},
        {"sparkleRing.plist",
         60,
         0.3,
         0.9,
         0.2,
         160,
         40,
         0,
         24,
         8,
         4,
         {1, 0.95, 0.6, 1},
         {0, 0.05, 0.4, 0},
         {1, 1, 1, 0},
         1,
         "sparkleDot.png",
         dotData},
    };
    for (const Burst& burst : bursts) writePropertyList(particleList(burst), out / burst.file);

    // The pop itself, the child's reward: a large, bright bloom turning from
    // gold to pink and a spray of big stars in yellows, oranges and pinks,
    // over which each animal's shreds fly in its own balloon colour. The
    // bloom is four glows, each as opaque as three of the soft dots lying on
    // one another, all born in the burst's first frames (0.05 s of the
    // emission rate) and drifting apart slowly, so that they read as one
    // bloom that grows; a dozen soft dots flying apart filled several
    // screens' worth of pixels a frame for the same picture.
    const std::vector<Burst> pop = {
        {"popGlow.plist",
         48,
         0.04,
         0.6,
         0.2,
         100,
         50,
         0,
         300,
         60,
         600,
         {1, 0.8, 0.08, 1},
         {0, 0.12, 0.05, 0},
         {1, 0.55, 0.45, 0},
         0,
         "popBloom.png",
         bloomData},
        {"popStars.plist",
         110,
         0.12,
         1.0,
         0.3,
         620,
         220,
         -350,
         70,
         30,
         24,
         {1, 0.62, 0.2, 1},
         {0, 0.38, 0.3, 0},
         {1, 0.9, 0.3, 0},
         0,
         "confettiStar.png",
         starData},
    };
    for (const Burst& burst : pop) writePropertyList(particleList(burst), out / burst.file);
    for (const Animal& animal : animalCatalog()) {
        const Colour c = animal.body;
        const Burst shreds = {animal.name + "Shreds.plist",
                              90,
                              0.1,
                              1.1,
                              0.3,
                              560,
                              200,
                              -700,
                              44,
                              16,
                              20,
                              {c.r, c.g, c.b, 1},
                              {0.04, 0.04, 0.04, 0},
                              {c.r, c.g, c.b, 0},
                              0,
                              "balloonShred.png",
                              ""};
        writePropertyList(particleList(shreds), out / shreds.file);
    }

    platform::Value::Dictionary systems;
    auto list = [](std::initializer_list<const char*> files) {
        platform::Value::Array names;
        for (const char* file : files) names.push_back(file);
        return platform::Value::Dictionary{{"ParticleType", std::move(names)}};
    };
    systems["splash"] = list({"splashPop.plist", "splashConfetti.plist"});
    // Every animal bursts in a bright bloom of glows and stars, into shreds
    // of its own colour and confetti; every other one also throws a ring of
    // sparkles.
    int index = 0;
    for (const Animal& animal : animalCatalog()) {
        platform::Value::Array names{"popGlow.plist", "popStars.plist", animal.name + "Shreds.plist",
                                     "confettiBurst.plist"};
        if (index++ % 2) names.push_back("sparkleRing.plist");
        systems[animal.name] = platform::Value::Dictionary{{"ParticleType", std::move(names)}};
    }
    writePropertyList(std::move(systems), out / "ParticleSystem.plist");
}

}  // namespace knot_assets::shared
