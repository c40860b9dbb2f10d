// KNAnimationCache: the shared table of frame animations by name, filled by
// code or from animation property lists.
//
//   KNAnimationCache::sharedAnimationCache()->addAnimation(walk, "walk");
//   KNAnimationCache::sharedAnimationCache()->addAnimationsWithFile("animations.plist");
//   sprite->runAction(KNAnimate::actionWithAnimation(cache->animationByName("walk")));
//
// An animation file's root holds "animations" (name -> description) and an
// optional "properties" with "format" (1 or 2; 1 without properties) and
// "spritesheets" (sheet files loaded into the sprite-frame cache first).
//
//   format 1   "frames": sprite-frame names; "delay": seconds per frame
//   format 2   "frames": dictionaries of "spriteframe", "delayUnits" and an
//              optional "notification" (the frame's user info);
//              "delayPerUnit", "loops" (default 1), "restoreOriginalFrame"
//
// Frames whose sprite frame is unknown are skipped. A format-1 animation left
// with no frame is not stored; a format-2 one is stored empty.
#pragma once

#include <map>
#include <string>

#include "knot2d/KNAnimation.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KNAnimationCache : public platform::Object {
public:
    // Created on first use.
    static KNAnimationCache* sharedAnimationCache();
    // Releases the shared cache; the next sharedAnimationCache makes a new, empty one.
    static void purgeSharedAnimationCache();

    // Asserts "Attempted to allocate a second instance of a singleton." while
    // the shared instance exists.
    KNAnimationCache();
    bool init();

    // "<KNAnimationCache = 0x... | num of animations =  N>".
    std::string description() const override;

    // Replaces any animation of that name.
    void addAnimation(KNAnimation* animation, const std::string& name);
    // An empty name does nothing.
    void removeAnimationByName(const std::string& name);
    KNAnimation* animationByName(const std::string& name) const;

    // Both store into the shared cache, whichever cache they are called on.
    // A file that cannot be read and an unknown format are assertions.
    void addAnimationsWithFile(const std::string& plist);
    void addAnimationsWithDictionary(const platform::Value& dictionary);

    std::size_t animationCount() const { return _animations.size(); }

protected:
    ~KNAnimationCache() override;

private:
    void parseVersion1(const platform::Value& animations);
    void parseVersion2(const platform::Value& animations);

    std::map<std::string, platform::Ref<KNAnimation>> _animations;
};
