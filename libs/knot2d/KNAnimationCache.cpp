/*
 * Keeps animations by name and fills the table from property lists. A file is resolved to a path
 * and parsed, and its dictionary goes to addAnimationsWithDictionary, which loads the listed
 * sprite sheets and then chooses a parser by format number. Both parsers find sprite frames by
 * name in the shared sprite-frame cache, so the sheets have to be loaded first or their frames
 * would be dropped as unknown. The finished animations are stored through sharedAnimationCache.
 */
#include "knot2d/KNAnimationCache.h"

#include <cstdio>
#include <optional>

#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

using platform::Ref;
using platform::Value;

namespace {

platform::SharedInstance<KNAnimationCache> gSharedAnimationCache;

}  // namespace

KNAnimationCache* KNAnimationCache::sharedAnimationCache() {
    return gSharedAnimationCache.get(&KNAnimationCache::init);
}

void KNAnimationCache::purgeSharedAnimationCache() { gSharedAnimationCache.purge(); }

KNAnimationCache::KNAnimationCache() {
    KNAssert(!gSharedAnimationCache.peek(), "Attempted to allocate a second instance of a singleton.");
}

KNAnimationCache::~KNAnimationCache() = default;

bool KNAnimationCache::init() {
    _animations.clear();
    return true;
}

std::string KNAnimationCache::description() const {
    return platform::format("<%s = %p | num of animations =  %lu>", className().c_str(), static_cast<const void*>(this),
                            static_cast<unsigned long>(_animations.size()));
}

// A null animation still takes up an entry: animationByName then answers null, as for an unknown
// name, but the count includes it.
void KNAnimationCache::addAnimation(KNAnimation* animation, const std::string& name) { _animations[name] = animation; }

void KNAnimationCache::removeAnimationByName(const std::string& name) {
    if (name.empty()) return;
    _animations.erase(name);
}

// The caller gets a plain pointer without a reference of its own. Removing or replacing the name
// drops the cache's reference, so code that keeps the animation longer must hold one itself.
KNAnimation* KNAnimationCache::animationByName(const std::string& name) const {
    auto found = _animations.find(name);
    return found == _animations.end() ? nullptr : found->second.get();
}

void KNAnimationCache::parseVersion1(const Value& animations) {
    KNSpriteFrameCache* frameCache = KNSpriteFrameCache::sharedSpriteFrameCache();
    for (const auto& [name, description] : animations.dictionaryValue()) {
        const Value& frameNames = description["frames"];
        // A description without frames is passed over, and an animation already stored under that
        // name stays.
        if (frameNames.isNull()) continue;
        KNAnimation::AnimationFrames frames;
        frames.reserve(frameNames.count());
        for (const Value& frameName : frameNames.arrayValue()) {
            KNSpriteFrame* spriteFrame = frameCache->spriteFrameByName(frameName.stringValue());
            if (!spriteFrame) continue;
            frames.push_back(platform::make<KNAnimationFrame>(
                [&](KNAnimationFrame& entry) { return entry.initWithSpriteFrame(spriteFrame, 1.0f, Value()); }));
        }
        if (frames.empty()) continue;
        // Every entry lasts one unit, so the delay is the time per frame. Five names with a delay
        // of 0.2 give 1 second; if one of them is unknown, the four left give 0.8.
        KNAnimation* animation =
            KNAnimation::animationWithAnimationFrames(frames, description["delay"].floatValue(), 1);
        sharedAnimationCache()->addAnimation(animation, name);
    }
}

void KNAnimationCache::parseVersion2(const Value& animations) {
    KNSpriteFrameCache* frameCache = KNSpriteFrameCache::sharedSpriteFrameCache();
    for (const auto& [name, description] : animations.dictionaryValue()) {
        const Value& frameDicts = description["frames"];
        if (frameDicts.isNull()) continue;
        // Testing for the key tells a missing count, which means 1, from a written 0, which is
        // kept and gives KNAnimate a total length of 0.
        const std::uint64_t loops =
            description.contains("loops") ? static_cast<std::uint64_t>(description["loops"].integerValue()) : 1;
        KNAnimation::AnimationFrames frames;
        frames.reserve(frameDicts.count());
        for (const Value& frameDict : frameDicts.arrayValue()) {
            KNSpriteFrame* spriteFrame = frameCache->spriteFrameByName(frameDict["spriteframe"].stringValue());
            if (!spriteFrame) continue;
            // Any value other than a dictionary is turned into null below, and KNAnimate posts
            // nothing for a frame whose user info is null.
            const Value& notification = frameDict["notification"];
            frames.push_back(platform::make<KNAnimationFrame>([&](KNAnimationFrame& entry) {
                return entry.initWithSpriteFrame(spriteFrame, frameDict["delayUnits"].floatValue(),
                                                 notification.isDictionary() ? notification : Value());
            }));
        }
        // Scales the units of all entries: frames of 1 and 2.5 units at 0.2 seconds per unit last
        // 0.2 and 0.5 seconds, 0.7 in total.
        const float delayPerUnit = description["delayPerUnit"].floatValue();
        Ref<KNAnimation> animation = platform::make<KNAnimation>(
            [&](KNAnimation& a) { return a.initWithAnimationFrames(frames, delayPerUnit, loops); });
        animation->setRestoreOriginalFrame(description["restoreOriginalFrame"].boolValue());
        sharedAnimationCache()->addAnimation(animation, name);
    }
}

void KNAnimationCache::addAnimationsWithDictionary(const Value& dictionary) {
    const Value& animations = dictionary["animations"];
    // Returns before the sprite sheets are looked at, so a dictionary without animations loads no
    // sheets either.
    if (animations.isNull()) return;

    std::int64_t version = 1;
    const Value& properties = dictionary["properties"];
    if (properties.isDictionary()) {
        // The default of 1 holds only when there is no properties dictionary; otherwise the number
        // read here decides, and anything but 1 or 2 ends in the assertion below.
        version = properties["format"].integerValue();
        for (const Value& sheet : properties["spritesheets"].arrayValue()) {
            KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(sheet.stringValue());
        }
    }
    switch (version) {
        case 1: parseVersion1(animations); break;
        case 2: parseVersion2(animations); break;
        default: KNAssert(false, "Invalid animation format");
    }
}

void KNAnimationCache::addAnimationsWithFile(const std::string& plist) {
    KNAssert(!plist.empty(), "Invalid texture file name");
    const std::optional<std::string> path = KNFileUtils::sharedFileUtils()->fullPathForFilename(plist);
    // Stays empty when the path is not found, so the one assertion below covers a missing file, an
    // unreadable one and a root that is not a dictionary, all with the same message.
    std::optional<Value> dictionary;
    if (path) dictionary = platform::propertyListFromFile(*path);
    KNAssert(dictionary && dictionary->isDictionary(), "KNAnimationCache: File could not be found: " + plist);
    addAnimationsWithDictionary(*dictionary);
}
