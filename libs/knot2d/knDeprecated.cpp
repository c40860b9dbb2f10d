// The older operation names whose forwarding needs more than one call.
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNMenuItem.h"
#include "knot2d/KNRenderTexture.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"

// Asks the director on each call and stores nothing, so the result is whichever scheduler the
// director returns at that moment.
KNScheduler* KNScheduler::sharedScheduler() { return KNDirector::sharedDirector()->scheduler(); }

void KNScheduler::scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval,
                                   bool paused, std::uint32_t repeat, double delay) {
    // Only the argument order differs: paused moves from before repeat to the end. The order also
    // picks the overload, since std::uint32_t, double, bool matches the other signature exactly,
    // while this one would need three conversions. Those types convert to each other implicitly,
    // so arguments put in the wrong order may still compile and call this function again.
    scheduleSelector(selector, target, interval, repeat, delay, paused);
}

void KNScheduler::unscheduleAllSelectorsForTarget(platform::Object* target) { unscheduleAllForTarget(target); }
void KNScheduler::unscheduleAllSelectorsWithMinPriority(std::int64_t minPriority) {
    unscheduleAllWithMinPriority(minPriority);
}
void KNScheduler::unscheduleAllSelectors() { unscheduleAll(); }

KNActionManager* KNActionManager::sharedManager() { return KNDirector::sharedDirector()->actionManager(); }

KNTouchDispatcher* KNTouchDispatcher::sharedDispatcher() { return KNDirector::sharedDirector()->touchDispatcher(); }

std::optional<std::vector<std::uint8_t>> KNRenderTexture::getUIImageAsDataFromBuffer(std::int32_t) {
    // Nothing is read from the buffer; the empty optional is the result if the assertion lets
    // execution continue.
    KNAssert(false, "NOT IMPLEMENTED IN V2.0");
    return std::nullopt;
}

KNSprite* KNSprite::spriteWithBatchNode(KNSpriteBatchNode* batchNode, const platform::Rect& rect) {
    // The batch node supplies the texture, so it must not be null, and rect selects a part of that
    // texture. A null sprite is returned as it is, without being attached.
    KNSprite* sprite = spriteWithTexture(batchNode->texture(), rect);
    if (sprite) sprite->setBatchNode(batchNode);
    return sprite;
}

bool KNSprite::initWithBatchNode(KNSpriteBatchNode* batchNode, const platform::Rect& rect) {
    // On failure the batch node is left unset.
    if (!initWithTexture(batchNode->texture(), rect)) return false;
    setBatchNode(batchNode);
    return true;
}

namespace {

// The animation as the older animate operations used it: a copy with the
// restore flag and, when a duration is given, the delay that spreads it.
KNAnimation* animationCopy(KNAnimation* animation, bool restoreOriginalFrame, const double* duration) {
    // Works on a copy so that the caller's animation keeps its own flag and delay; autorelease
    // balances the reference that copy() hands over.
    KNAnimation* copy = platform::autorelease(animation->copy());
    copy->setRestoreOriginalFrame(restoreOriginalFrame);
    // Shares the duration equally among the frames: 2.0 seconds over 8 frames gives 0.25 per unit.
    // A null duration keeps the delay copied from the animation.
    if (duration) copy->setDelayPerUnit(float(*duration / double(animation->frames().size())));
    return copy;
}

}  // namespace

KNAnimate* KNAnimate::actionWithAnimation(KNAnimation* animation, bool restoreOriginalFrame) {
    return actionWithAnimation(animationCopy(animation, restoreOriginalFrame, nullptr));
}

KNAnimate* KNAnimate::actionWithDuration(double d, KNAnimation* animation, bool restoreOriginalFrame) {
    // The address of the parameter d is enough here, because animationCopy reads it during the
    // call and does not keep it.
    return actionWithAnimation(animationCopy(animation, restoreOriginalFrame, &d));
}

bool KNAnimate::initWithAnimation(KNAnimation* animation, bool restoreOriginalFrame) {
    return initWithAnimation(animationCopy(animation, restoreOriginalFrame, nullptr));
}

bool KNAnimate::initWithDuration(double d, KNAnimation* animation, bool restoreOriginalFrame) {
    return initWithAnimation(animationCopy(animation, restoreOriginalFrame, &d));
}

// Gives no real area: it asserts, and the empty rectangle only satisfies the return type.
platform::Rect KNMenuItem::rect() const {
    KNAssert(false, "Use KNMenuItem # activeArea instead");
    return platform::Rect{};
}

void KNMenuItem::setRect(const platform::Rect&) { KNAssert(false, "Use KNMenuItem # setActiveArea instead"); }

void KNSpriteFrameCache::addSpriteFramesWithFileTextureFile(const std::string& plist, const std::string& textureFile) {
    addSpriteFramesWithFile(plist, textureFile);
}

void KNSpriteFrameCache::addSpriteFramesWithDictionaryTextureFile(const platform::Value&, const std::string&) {
    KNAssert(false, "unimplemented. Use addSpriteFramesWithFile:textureFile: instead");
}

std::string KNFileUtils::Deprecated::fullPathFromRelativePath(const std::string& relPath) {
    // The call must go through the shared instance. An unqualified call would find this nested
    // class's function of the same name and recurse without end.
    return sharedFileUtils()->fullPathFromRelativePath(relPath);
}

std::string KNFileUtils::Deprecated::fullPathFromRelativePath(const std::string& relPath,
                                                              knResolutionType* resolutionType) {
    // The out pointer is handed on unchecked, so the shared instance's method decides what is
    // written through it.
    return sharedFileUtils()->fullPathFromRelativePath(relPath, resolutionType);
}

std::string KNFileUtils::Deprecated::removeSuffixFromFile(const std::string& path) {
    return sharedFileUtils()->removeSuffixFromFile(path);
}

bool KNFileUtils::Deprecated::iPhoneRetinaDisplayFileExistsAtPath(const std::string& filename) {
    return sharedFileUtils()->iPhoneRetinaDisplayFileExistsAtPath(filename);
}

bool KNFileUtils::Deprecated::iPadFileExistsAtPath(const std::string& filename) {
    return sharedFileUtils()->iPadFileExistsAtPath(filename);
}

bool KNFileUtils::Deprecated::iPadRetinaDisplayFileExistsAtPath(const std::string& filename) {
    return sharedFileUtils()->iPadRetinaDisplayFileExistsAtPath(filename);
}
