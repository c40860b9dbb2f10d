// The game's particle system: the engine's quad system, except that a new
// system starts to move one frame after it was made, among the timed
// callbacks rather than in the per-frame update list, and that its own
// dictionary reader makes larger, shorter-lived particles on a tablet.
//
//   auto* burst = KNParticleSystemQuad_Knotterbeast::particleWithFile("balloonShreds.plist");
//   burst->setAutoRemoveOnFinish(true);
//   layer->addChild(burst);
//
// particleWithFile reads the list the engine's way; only initWithDictionary
// (one argument) applies the game's reading:
//
//   total particles   maxParticles, times 3 on a tablet
//   gravity mode      radial acceleration 1000 whatever the list says
//   radius mode       minimum-radius variance 0
//   tablet            sizes and their variances times 1.5, life 0.7 s
//   emission rate     total particles / life
//   texture           textureFileName as it stands, else the embedded picture
#pragma once

#include <string>

#include "knot2d/KNParticleSystemQuad.h"

class KNParticleSystemQuad_Knotterbeast : public KNParticleSystemQuad {
public:
    // Autoreleased, or null (logged) for a list that cannot be read.
    static KNParticleSystemQuad_Knotterbeast* particleWithFile(const std::string& plistFile);

    // The game's reader. An emitter type other than 0 and 1, or a list
    // without a usable texture, is a fault of the bundle and asserts.
    bool initWithDictionary(const platform::Value& dictionary);
    using KNParticleSystem::initWithDictionary;

    // Waits one frame (see delayUpdate); the priority is not used.
    void scheduleUpdateWithPriority(std::int64_t priority) override;
    // Replaces itself by the per-frame step.
    void delayUpdate(double dt);
};
