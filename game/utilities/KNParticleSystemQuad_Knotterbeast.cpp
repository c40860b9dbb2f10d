/*
 * Changes two things in the engine's quad particle system: when a new system starts to move, and
 * how a dictionary becomes particle settings. The start is put off by scheduling a callback that
 * swaps itself for the regular update. The reader adjusts the parsed list first and overrides a
 * few fields after applying it.
 */
#include "game/utilities/KNParticleSystemQuad_Knotterbeast.h"

#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knMacros.h"
#include "platform/ui/Device.h"

namespace {

constexpr float kGravityRadialAcceleration = 1000;
constexpr float kTabletSizeFactor = 1.5f;
constexpr float kTabletLife = 0.7f;

}  // namespace

KNParticleSystemQuad_Knotterbeast* KNParticleSystemQuad_Knotterbeast::particleWithFile(const std::string& plistFile) {
    return platform::makeAutoreleased<KNParticleSystemQuad_Knotterbeast>(
        [&](KNParticleSystemQuad_Knotterbeast& s) { return s.initWithFile(plistFile); });
}

void KNParticleSystemQuad_Knotterbeast::scheduleUpdateWithPriority(std::int64_t) {
    schedule(PF_SEL(KNParticleSystemQuad_Knotterbeast::delayUpdate), 0);
}

// Unscheduling itself first makes this a one-time step; after it, update runs as a timed callback
// on each frame.
void KNParticleSystemQuad_Knotterbeast::delayUpdate(double) {
    unschedule(PF_SEL(KNParticleSystemQuad_Knotterbeast::delayUpdate));
    schedule(PF_SEL(KNParticleSystemQuad_Knotterbeast::update));
}

bool KNParticleSystemQuad_Knotterbeast::initWithDictionary(const platform::Value& dictionary) {
    // The default of -1 makes a missing emitterType fail the assertion below, just like an unknown
    // one.
    const std::int64_t emitterType = dictionary["emitterType"].integerValue(-1);
    KNAssert(emitterType == kKNParticleModeGravity || emitterType == kKNParticleModeRadius,
             "Invalid emitterType in config file");
    std::optional<KNParticleList> list = KNParticleList::read(dictionary);
    if (!list) return false;

    const bool pad = DeviceHardware::isPad();
    if (pad) {
        list->maxParticles *= 3;
        list->startSize *= kTabletSizeFactor;
        list->startSizeVar *= kTabletSizeFactor;
        // The end size "as the start" (-1) stays a marker, not a size.
        if (list->endSize != kKNParticleStartSizeEqualToEndSize) list->endSize *= kTabletSizeFactor;
        list->endSizeVar *= kTabletSizeFactor;
        list->life = kTabletLife;
    }
    if (list->emitterMode == kKNParticleModeGravity) list->radialAccel = kGravityRadialAcceleration;

    platform::Ref<KNTexture2D> texture = textureForList(*list, "");
    KNAssert(texture != nullptr, "KNParticleSystem: error loading the texture");
    if (!initWithTotalParticles(static_cast<std::uint64_t>(list->maxParticles))) return false;
    applyList(*list);
    // These overrides must follow applyList, or the list's values would replace them. The rate
    // also needs the final count and life: a list of 100 particles becomes 300 on a tablet, and
    // 300 / 0.7 is about 429 per second.
    _modeB.endRadiusVar = 0;
    _emissionRate = static_cast<float>(_totalParticles) / _life;
    _opacityModifyRGB = false;
    setTexture(texture);
    return true;
}
