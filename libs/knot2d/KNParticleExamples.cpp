/*
 * Fills in quad particle systems from constant tables, one table for each built-in effect. A macro
 * writes each class's initWithTotalParticles, which runs the base initialiser and then applyPreset
 * to copy the table through the system's setters. Positions are given relative to the window and
 * worked out at that moment. The emission rate is derived from the particle count, so the base
 * initialiser must have set that count first.
 */
#include "knot2d/KNParticleExamples.h"

#include "knot2d/KNDirector.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Log.h"

using platform::Point;

namespace {

// A point of the window: (w * fx + x, h * fy + y).
struct WindowPoint {
    // On a 480 x 320 window {0.5, 0, 0, 60} gives (240, 60): centred across, 60 units above the
    // bottom at any window size.
    double fx, x, fy, y;
    Point at(const platform::Size& win) const { return {win.width * fx + x, win.height * fy + y}; }
};

// Selects how applyPreset gets particles per second: capacity over life keeps the system about
// full, capacity over duration spends it within the emitter's run, and Fixed ignores the capacity.
enum class Rate { CountPerLife, CountPerDuration, Fixed };

// The tables below fill these fields by position, so a field added or moved here shifts the values
// after it, often without a compile error.
struct Preset {
    float duration;
    WindowPoint position, posVar;
    float angle, angleVar, life, lifeVar, startSize, startSizeVar;
    Rate rate;
    float fixedRate;
    bool additive;
    Point gravity;
    float speed, speedVar, radialAccel, radialAccelVar, tangentialAccel, tangentialAccelVar;
    knColor4F startColor, startColorVar, endColor, endColorVar;
};

constexpr WindowPoint kCentre{0.5, 0, 0.5, 0};
constexpr WindowPoint kNone{0, 0, 0, 0};

// clang-format off
const Preset kFireworks{-1, kCentre, kNone, 90, 20, 3.5f, 1, 8, 2, Rate::CountPerLife, 0, false,
    {0, -90}, 180, 50, 0, 0, 0, 0,
    {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 0.1f}, {0.1f, 0.1f, 0.1f, 0.2f}, {0.1f, 0.1f, 0.1f, 0.2f}};
// Born up to 40 units either side of (w/2, 60) and up to 20 above or below it, rising at 60 and
// fading to black, which under additive blending adds nothing.
const Preset kFire{-1, {0.5, 0, 0, 60}, {0, 40, 0, 20}, 90, 10, 3, 0.25f, 54, 10, Rate::CountPerLife, 0, true,
    {0, 0}, 60, 20, 0, 0, 0, 0,
    {0.76f, 0.25f, 0.12f, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}};
// 90 plus or minus 360 degrees covers the full circle. At speed 20 for about one second the
// particles stay near the centre.
const Preset kSun{-1, kCentre, kNone, 90, 360, 1, 0.5f, 30, 10, Rate::CountPerLife, 0, true,
    {0, 0}, 20, 5, 0, 0, 0, 0,
    {0.76f, 0.25f, 0.12f, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}};
// The negative radial acceleration pulls towards the emitter while the tangential one pushes
// sideways, so the paths curl.
const Preset kGalaxy{-1, kCentre, kNone, 90, 360, 4, 1, 37, 10, Rate::CountPerLife, 0, true,
    {0, 0}, 60, 10, -80, 0, 80, 0,
    {0.12f, 0.25f, 0.76f, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}};
const Preset kFlower{-1, kCentre, kNone, 90, 360, 4, 1, 30, 10, Rate::CountPerLife, 0, true,
    {0, 0}, 80, 10, -60, 0, 15, 0,
    {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0, 1}, {0, 0, 0, 0}};
const Preset kMeteor{-1, kCentre, kNone, 90, 360, 2, 1, 60, 10, Rate::CountPerLife, 0, true,
    {-200, 200}, 15, 5, 0, 0, 0, 0,
    {0.2f, 0.4f, 0.7f, 1}, {0, 0, 0.2f, 0.1f}, {0, 0, 0, 1}, {0, 0, 0, 0}};
// With no variance in angle, speed or life, the particles follow the same path one after another.
const Preset kSpiral{-1, kCentre, kNone, 90, 0, 12, 0, 20, 0, Rate::CountPerLife, 0, false,
    {0, 0}, 150, 0, -380, 0, 45, 0,
    {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 0}, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 0}};
// The one preset with a positive duration, which CountPerDuration divides by: 700 particles over
// 0.1 s is a rate of 7000 per second.
const Preset kExplosion{0.1f, kCentre, kNone, 90, 360, 5, 2, 15, 10, Rate::CountPerDuration, 0, false,
    {0, 0}, 70, 40, 0, 0, 0, 0,
    {0.7f, 0.1f, 0.2f, 1}, {0.5f, 0.5f, 0.5f, 0}, {0.5f, 0.5f, 0.5f, 0}, {0.5f, 0.5f, 0.5f, 0}};
const Preset kSmoke{-1, {0.5, 0, 0, 0}, {0, 20, 0, 0}, 90, 5, 4, 1, 60, 10, Rate::CountPerLife, 0, false,
    {0, 0}, 25, 10, 0, 0, 0, 0,
    {0.8f, 0.8f, 0.8f, 1}, {0.02f, 0.02f, 0.02f, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}};
// The horizontal variance is half the window, so flakes start anywhere along its width, 10 units
// above the top. At 10 per second and a life of 45, about 450 are alive at once.
const Preset kSnow{-1, {0.5, 0, 1, 10}, {0.5, 0, 0, 0}, -90, 5, 45, 15, 10, 5, Rate::Fixed, 10, false,
    {0, -1}, 5, 1, 0, 1, 0, 1,
    {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 0}, {0, 0, 0, 0}};
const Preset kRain{-1, {0.5, 0, 1, 0}, {0.5, 0, 0, 0}, -90, 5, 4.5f, 0, 4, 2, Rate::Fixed, 20, false,
    {10, -10}, 130, 30, 0, 1, 0, 1,
    {0.7f, 0.8f, 1, 1}, {0, 0, 0, 0}, {0.7f, 0.8f, 1, 0.5f}, {0, 0, 0, 0}};
// clang-format on

bool applyPreset(KNParticleSystemQuad& s, const Preset& p) {
    // The emitter mode has to be set before gravity, speed and the accelerations, whose setters
    // assert gravity mode.
    s.setDuration(p.duration);
    s.setEmitterMode(kKNParticleModeGravity);
    s.setGravity(p.gravity);
    s.setSpeed(p.speed);
    s.setSpeedVar(p.speedVar);
    s.setRadialAccel(p.radialAccel);
    s.setRadialAccelVar(p.radialAccelVar);
    s.setTangentialAccel(p.tangentialAccel);
    s.setTangentialAccelVar(p.tangentialAccelVar);

    const platform::Size win = KNDirector::sharedDirector()->winSize();
    s.setPosition(p.position.at(win));
    s.setPosVar(p.posVar.at(win));
    s.setAngle(p.angle);
    s.setAngleVar(p.angleVar);
    s.setLife(p.life);
    s.setLifeVar(p.lifeVar);
    s.setStartSize(p.startSize);
    s.setStartSizeVar(p.startSizeVar);
    // This marker makes a particle keep its start size for life, so the tables carry no end size.
    s.setEndSize(kKNParticleStartSizeEqualToEndSize);
    const auto count = static_cast<float>(s.totalParticles());
    switch (p.rate) {
        // Fire with its own 250 particles and a life of 3 emits about 83 per second.
        case Rate::CountPerLife: s.setEmissionRate(count / p.life); break;
        case Rate::CountPerDuration: s.setEmissionRate(count / p.duration); break;
        case Rate::Fixed: s.setEmissionRate(p.fixedRate); break;
    }
    s.setStartColor(p.startColor);
    s.setStartColorVar(p.startColorVar);
    s.setEndColor(p.endColor);
    s.setEndColorVar(p.endColorVar);

    if (KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage("fire.png"))
        s.setTexture(texture);
    else
        platform::log("knot2d: the particle presets' image fire.png was not found; %s draws nothing",
                      s.className().c_str());
    // Comes after the texture, because the non-additive case chooses between premultiplied and
    // straight alpha by looking at it.
    s.setBlendAdditive(p.additive);
    return true;
}

}  // namespace

// The && keeps applyPreset from running on a system whose base initialiser failed. applyPreset
// itself returns true even without the image, so a missing picture does not make creation fail.
#define KN_PARTICLE_PRESET_INIT(Name, values)                                                                 \
    bool Name::initWithTotalParticles(std::uint64_t numberOfParticles) {                                      \
        return KNParticleSystemQuad::initWithTotalParticles(numberOfParticles) && applyPreset(*this, values); \
    }

KN_PARTICLE_PRESET_INIT(KNParticleFireworks, kFireworks)
KN_PARTICLE_PRESET_INIT(KNParticleFire, kFire)
KN_PARTICLE_PRESET_INIT(KNParticleSun, kSun)
KN_PARTICLE_PRESET_INIT(KNParticleGalaxy, kGalaxy)
KN_PARTICLE_PRESET_INIT(KNParticleFlower, kFlower)
KN_PARTICLE_PRESET_INIT(KNParticleMeteor, kMeteor)
KN_PARTICLE_PRESET_INIT(KNParticleSpiral, kSpiral)
KN_PARTICLE_PRESET_INIT(KNParticleExplosion, kExplosion)
KN_PARTICLE_PRESET_INIT(KNParticleSmoke, kSmoke)
KN_PARTICLE_PRESET_INIT(KNParticleSnow, kSnow)
KN_PARTICLE_PRESET_INIT(KNParticleRain, kRain)

#undef KN_PARTICLE_PRESET_INIT
