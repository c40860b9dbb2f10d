// The eleven built-in particle effects: quad systems that only preset the
// emitter's template (gravity mode, the texture "fire.png" from the texture
// cache, positions from the window size when they are made).
//
//   auto* smoke = KNParticleSmoke::node();        // its own particle count
//   auto* few = KNParticleFire::particleWithTotalParticles(40);
//   layer->addChild(smoke);
//
// The emission rate follows the count actually given (count / life, or
// count / duration for the explosion), except for snow and rain, which emit
// at a fixed rate. Without "fire.png" a preset has no texture and draws
// nothing.
#pragma once

#include <cstdint>

#include "knot2d/KNParticleSystemQuad.h"

// What the presets share: their constructors and their own particle count.
template <class Preset, std::uint64_t kCount>
class KNParticlePreset : public KNParticleSystemQuad {
public:
    static constexpr std::uint64_t kDefaultCount = kCount;

    // Autoreleased, or null (logged).
    static Preset* node() {
        return platform::makeAutoreleased<Preset>([](Preset& p) { return p.init(); });
    }
    static Preset* particleWithTotalParticles(std::uint64_t numberOfParticles) {
        return platform::makeAutoreleased<Preset>(
            [&](Preset& p) { return p.initWithTotalParticles(numberOfParticles); });
    }

    bool init() override { return this->initWithTotalParticles(kCount); }

protected:
    ~KNParticlePreset() override = default;
};

#define KN_PARTICLE_PRESET(Name, count)                                        \
    class Name : public KNParticlePreset<Name, count> {                        \
    public:                                                                    \
        bool initWithTotalParticles(std::uint64_t numberOfParticles) override; \
                                                                               \
    protected:                                                                 \
        ~Name() override = default;                                            \
    }

KN_PARTICLE_PRESET(KNParticleFireworks, 1500);
KN_PARTICLE_PRESET(KNParticleFire, 250);
KN_PARTICLE_PRESET(KNParticleSun, 350);
KN_PARTICLE_PRESET(KNParticleGalaxy, 200);
KN_PARTICLE_PRESET(KNParticleFlower, 250);
KN_PARTICLE_PRESET(KNParticleMeteor, 150);
KN_PARTICLE_PRESET(KNParticleSpiral, 500);
KN_PARTICLE_PRESET(KNParticleExplosion, 700);
KN_PARTICLE_PRESET(KNParticleSmoke, 200);
KN_PARTICLE_PRESET(KNParticleSnow, 700);
KN_PARTICLE_PRESET(KNParticleRain, 1000);

#undef KN_PARTICLE_PRESET
