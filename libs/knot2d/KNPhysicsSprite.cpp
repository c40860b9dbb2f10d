/*
 * Creates autoreleased sprites by passing makeAutoreleased a lambda that runs the inherited
 * initializer, whose bool result reports whether setup succeeded.
 */
#include "knot2d/KNPhysicsSprite.h"

KNPhysicsSprite* KNPhysicsSprite::spriteWithFile(const std::string& filename) {
    return platform::makeAutoreleased<KNPhysicsSprite>([&](KNPhysicsSprite& s) { return s.initWithFile(filename); });
}

KNPhysicsSprite* KNPhysicsSprite::spriteWithTexture(KNTexture2D* texture) {
    return platform::makeAutoreleased<KNPhysicsSprite>([&](KNPhysicsSprite& s) { return s.initWithTexture(texture); });
}
