// KNPhysicsSprite: a sprite meant to follow a physics body. No physics engine
// is part of this system, so the class keeps only what does not depend on
// one: the flag that lets the sprite's own rotation stand instead of the
// body's, and a dirty query that is always true, so that a batch rewrites its
// quad on every update.
//
//   KNPhysicsSprite* crate = KNPhysicsSprite::spriteWithFile("crate.png");
//   crate->setIgnoreBodyRotation(true);
#pragma once

#include <string>

#include "knot2d/KNSprite.h"

class KNPhysicsSprite : public KNSprite {
public:
    // Autoreleased, or null.
    static KNPhysicsSprite* spriteWithFile(const std::string& filename);
    static KNPhysicsSprite* spriteWithTexture(KNTexture2D* texture);

    // Always true.
    bool dirty() const override { return true; }
    bool ignoreBodyRotation() const { return _ignoreBodyRotation; }
    void setIgnoreBodyRotation(bool ignore) { _ignoreBodyRotation = ignore; }

protected:
    ~KNPhysicsSprite() override = default;

private:
    bool _ignoreBodyRotation = false;
};
