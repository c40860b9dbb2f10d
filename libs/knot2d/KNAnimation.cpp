/*
 * Builds animations as lists of timed entries and keeps the sum of their delay units, from which
 * the duration follows. The sprite-frame initialisers append through addSpriteFrame, one unit at a
 * time, and the filename and texture variants make a sprite frame and end there too.
 * initWithAnimationFrames takes finished entries instead and adds up their units; copying an
 * animation goes through it as well.
 */
#include "knot2d/KNAnimation.h"

#include <cstdio>

#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Log.h"

using platform::Ref;

// --- KNAnimationFrame ------------------------------------------------------------

bool KNAnimationFrame::initWithSpriteFrame(KNSpriteFrame* spriteFrame, float delayUnits,
                                           const platform::Value& userInfo) {
    setSpriteFrame(spriteFrame);
    setDelayUnits(delayUnits);
    setUserInfo(userInfo);
    return true;
}

KNAnimationFrame::~KNAnimationFrame() = default;

void KNAnimationFrame::setSpriteFrame(KNSpriteFrame* spriteFrame) { _spriteFrame = spriteFrame; }

KNAnimationFrame* KNAnimationFrame::copy() const {
    // An entry without a sprite frame copies to another without one. adopt takes over the
    // reference that copy() hands out, so it is not counted a second time.
    Ref<KNSpriteFrame> frameCopy =
        _spriteFrame ? Ref<KNSpriteFrame>::adopt(_spriteFrame->copy()) : Ref<KNSpriteFrame>();
    return platform::make<KNAnimationFrame>(
               [&](KNAnimationFrame& c) { return c.initWithSpriteFrame(frameCopy, _delayUnits, _userInfo); })
        .leak();
}

std::string KNAnimationFrame::description() const {
    return platform::format("<%s = %p | SpriteFrame = %p, delayUnits = %0.2f >", className().c_str(),
                            static_cast<const void*>(this), static_cast<const void*>(_spriteFrame.get()),
                            static_cast<double>(_delayUnits));
}

// --- KNAnimation -------------------------------------------------------------------

KNAnimation* KNAnimation::animation() { return platform::makeAutoreleased<KNAnimation>(&KNAnimation::init); }

KNAnimation* KNAnimation::animationWithSpriteFrames(const SpriteFrames& frames) {
    return platform::makeAutoreleased<KNAnimation>([&](KNAnimation& a) { return a.initWithSpriteFrames(frames); });
}

KNAnimation* KNAnimation::animationWithSpriteFrames(const SpriteFrames& frames, float delay) {
    return platform::makeAutoreleased<KNAnimation>(
        [&](KNAnimation& a) { return a.initWithSpriteFrames(frames, delay); });
}

KNAnimation* KNAnimation::animationWithAnimationFrames(const AnimationFrames& frames, float delayPerUnit,
                                                       std::uint64_t loops) {
    return platform::makeAutoreleased<KNAnimation>(
        [&](KNAnimation& a) { return a.initWithAnimationFrames(frames, delayPerUnit, loops); });
}

bool KNAnimation::init() { return initWithSpriteFrames({}, 0); }

bool KNAnimation::initWithSpriteFrames(const SpriteFrames& frames) { return initWithSpriteFrames(frames, 0); }

bool KNAnimation::initWithSpriteFrames(const SpriteFrames& frames, float delay) {
    _loops = 1;
    _delayPerUnit = delay;
    // The list and the sum are reset together because addSpriteFrame adds to both. Four frames
    // with a delay of 0.25 end at 4 units, a duration of 1 second.
    _frames.clear();
    _frames.reserve(frames.size());
    _totalDelayUnits = 0;
    for (const Ref<KNSpriteFrame>& frame : frames) addSpriteFrame(frame.get());
    return true;
}

bool KNAnimation::initWithAnimationFrames(const AnimationFrames& frames, float delayPerUnit, std::uint64_t loops) {
    _delayPerUnit = delayPerUnit;
    _loops = loops;
    _frames = frames;
    _totalDelayUnits = 0;
    // The entries must not be null, as each is read here. Units of 1, 0.5 and 2 sum to 3.5, which
    // at 0.2 seconds per unit lasts 0.7 seconds.
    for (const Ref<KNAnimationFrame>& frame : _frames) _totalDelayUnits += frame->delayUnits();
    return true;
}

void KNAnimation::addSpriteFrame(KNSpriteFrame* frame) {
    _frames.push_back(platform::make<KNAnimationFrame>(
        [frame](KNAnimationFrame& entry) { return entry.initWithSpriteFrame(frame, 1.0f, platform::Value()); }));
    // Matches the 1.0f given to the entry above. KNAnimate divides by this sum to time the frames,
    // so the two values have to change together.
    _totalDelayUnits += 1.0f;
}

void KNAnimation::addSpriteFrameWithFilename(const std::string& filename) {
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(filename);
    if (!texture) platform::log("knot2d: KNAnimation: image %s not found; its frame shows nothing", filename.c_str());
    // An image that fails to load still gets an entry, with a null texture and an empty rectangle,
    // so the animation keeps its length and later frames keep their timing.
    platform::Rect rect{{0, 0}, texture ? texture->contentSize() : platform::Size{}};
    addSpriteFrame(KNSpriteFrame::frameWithTexture(texture, rect));
}

void KNAnimation::addSpriteFrameWithTexture(KNTexture2D* texture, const platform::Rect& rect) {
    addSpriteFrame(KNSpriteFrame::frameWithTexture(texture, rect));
}

KNAnimation* KNAnimation::copy() const {
    // The units are summed again from the shared entries, so the copy's total includes changes
    // made to an entry after the original was summed, and can differ from the original's.
    Ref<KNAnimation> c = platform::make<KNAnimation>(
        [this](KNAnimation& a) { return a.initWithAnimationFrames(_frames, _delayPerUnit, _loops); });
    // The initialiser takes no restore flag; without this line the copy would keep the default,
    // false.
    c->setRestoreOriginalFrame(_restoreOriginalFrame);
    return c.leak();
}

std::string KNAnimation::description() const {
    return platform::format("<%s = %p | frames=%lu, totalDelayUnits=%f, delayPerUnit=%f, loops=%lu>",
                            className().c_str(), static_cast<const void*>(this),
                            static_cast<unsigned long>(_frames.size()), static_cast<double>(_totalDelayUnits),
                            static_cast<double>(_delayPerUnit), static_cast<unsigned long>(_loops));
}
