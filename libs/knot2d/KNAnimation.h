// KNAnimation: a frame animation as plain data, an ordered list of sprite
// frames, each shown for a number of delay units (fractions allowed), with
// one length in seconds per unit, a loop count and whether the sprite gets its
// original frame back when the animation stops. KNAnimate plays one on a
// sprite; KNAnimationCache keeps them by name.
//
//   auto* walk = KNAnimation::animationWithSpriteFrames({f1, f2, f3}, 0.1f);
//   sprite->runAction(KNAnimate::actionWithAnimation(walk));   // 0.3 s
//
// totalDelayUnits follows the initialisers and addSpriteFrame only: changing
// frames() or a frame's delayUnits afterwards leaves it as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KNSpriteFrame;
class KNTexture2D;

// One entry of an animation.
class KNAnimationFrame : public platform::Object {
public:
    KNAnimationFrame() = default;
    // `userInfo` is a dictionary or null (no notification).
    bool initWithSpriteFrame(KNSpriteFrame* spriteFrame, float delayUnits, const platform::Value& userInfo);

    // A copy of the sprite frame, the same units and user info.
    KNAnimationFrame* copy() const override;
    // "<KNAnimationFrame = 0x... | SpriteFrame = 0x..., delayUnits = 1.00 >".
    std::string description() const override;

    KNSpriteFrame* spriteFrame() const { return _spriteFrame.get(); }
    void setSpriteFrame(KNSpriteFrame* spriteFrame);
    float delayUnits() const { return _delayUnits; }
    void setDelayUnits(float delayUnits) { _delayUnits = delayUnits; }
    // When not null, KNAnimate posts "KNAnimationFrameDisplayedNotification"
    // with it as the frame is shown.
    const platform::Value& userInfo() const { return _userInfo; }
    void setUserInfo(const platform::Value& userInfo) { _userInfo = userInfo; }

protected:
    ~KNAnimationFrame() override;

private:
    platform::Ref<KNSpriteFrame> _spriteFrame;
    float _delayUnits = 0;
    platform::Value _userInfo;
};

class KNAnimation : public platform::Object {
public:
    using SpriteFrames = std::vector<platform::Ref<KNSpriteFrame>>;
    using AnimationFrames = std::vector<platform::Ref<KNAnimationFrame>>;

    // Autoreleased animations of the matching initialisers.
    static KNAnimation* animation();
    static KNAnimation* animationWithSpriteFrames(const SpriteFrames& frames);
    static KNAnimation* animationWithSpriteFrames(const SpriteFrames& frames, float delay);
    // Older names.
    static KNAnimation* animationWithFrames(const SpriteFrames& frames) { return animationWithSpriteFrames(frames); }
    static KNAnimation* animationWithFrames(const SpriteFrames& frames, float delay) {
        return animationWithSpriteFrames(frames, delay);
    }
    bool initWithFrames(const SpriteFrames& frames) { return initWithSpriteFrames(frames); }
    bool initWithFrames(const SpriteFrames& frames, float delay) { return initWithSpriteFrames(frames, delay); }
    void addFrame(KNSpriteFrame* frame) { addSpriteFrame(frame); }
    void addFrameWithFilename(const std::string& filename) { addSpriteFrameWithFilename(filename); }
    void addFrameWithTexture(KNTexture2D* texture, const platform::Rect& rect) {
        addSpriteFrameWithTexture(texture, rect);
    }
    static KNAnimation* animationWithAnimationFrames(const AnimationFrames& frames, float delayPerUnit,
                                                     std::uint64_t loops);

    KNAnimation() = default;
    // No frames, delay 0.
    bool init();
    bool initWithSpriteFrames(const SpriteFrames& frames);
    // Each sprite frame becomes an entry of one unit; loops 1.
    bool initWithSpriteFrames(const SpriteFrames& frames, float delay);
    // Holds the same entry objects; totalDelayUnits is their sum.
    bool initWithAnimationFrames(const AnimationFrames& frames, float delayPerUnit, std::uint64_t loops);

    // Appends an entry of one unit.
    void addSpriteFrame(KNSpriteFrame* frame);
    // The whole image of the file, from the texture cache.
    void addSpriteFrameWithFilename(const std::string& filename);
    // A rectangle (points) of the texture.
    void addSpriteFrameWithTexture(KNTexture2D* texture, const platform::Rect& rect);

    // Shares the entry objects in a list of its own.
    KNAnimation* copy() const override;
    std::string description() const override;

    const AnimationFrames& frames() const { return _frames; }
    void setFrames(const AnimationFrames& frames) { _frames = frames; }
    float totalDelayUnits() const { return _totalDelayUnits; }
    float delayPerUnit() const { return _delayPerUnit; }
    void setDelayPerUnit(float delayPerUnit) { _delayPerUnit = delayPerUnit; }
    bool restoreOriginalFrame() const { return _restoreOriginalFrame; }
    void setRestoreOriginalFrame(bool restore) { _restoreOriginalFrame = restore; }
    std::uint64_t loops() const { return _loops; }
    void setLoops(std::uint64_t loops) { _loops = loops; }
    // totalDelayUnits x delayPerUnit, in single precision.
    float duration() const { return _totalDelayUnits * _delayPerUnit; }

protected:
    ~KNAnimation() override = default;

private:
    AnimationFrames _frames;
    float _totalDelayUnits = 0;
    float _delayPerUnit = 0;
    bool _restoreOriginalFrame = false;
    std::uint64_t _loops = 1;
};
