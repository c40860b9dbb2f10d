// The base of every action that lasts a given time. It turns the frame deltas
// that the action manager passes to step() into a progress t in [0, 1] and
// hands it to update(), which subclasses override to set their node's state:
//
//   t = elapsed / max(duration, FLT_EPSILON), clamped to [0, 1]
//
// The first step after a start drops its dt and updates with 0, so an action
// of duration d updates with 0 in its first frame, reaches exactly 1 in the
// frame where elapsed >= d, and reports done after that frame.
#pragma once

#include <cstdint>
#include <vector>

#include "knot2d/KNAction.h"

class KNAnimation;
class KNSpriteFrame;

// The smallest duration: a duration of exactly 0 is stored as this, so that
// t stays defined.
inline constexpr double kKNActionIntervalMinDuration = 1.1920928955078125e-07;

class KNActionInterval : public KNFiniteTimeAction {
public:
    KNActionInterval() = default;

    static KNActionInterval* actionWithDuration(double d);

    // Interval actions need a duration: init() asserts.
    bool init() override;
    bool initWithDuration(double d);

    // A new instance made with the same duration. Subclasses with more state
    // override it; the base copies only instances of exactly this class.
    KNActionInterval* copy() const override;

    bool isDone() const override;
    void step(double dt) override;
    // Restarts the timing: elapsed 0, next step is the first tick.
    void startWithTarget(platform::Object* target) override;
    // Not supported in the base: asserts.
    KNActionInterval* reverse() const override;

    double elapsed() const { return _elapsed; }

protected:
    double _elapsed = 0;
    bool _firstTick = true;
};

// Plays a frame animation on a sprite. Frame i is due once the progress
// within one loop reaches (delay units of the frames before it) / (total
// delay units); a late update shows every frame that fell due since, and only
// the last stays visible. Frames with user info post
// "KNAnimationFrameDisplayedNotification" (object: the sprite) as they show.
//
//   sprite->runAction(KNAnimate::actionWithAnimation(walk));
//
// With the animation's restoreOriginalFrame, stop() puts back the frame the
// sprite showed when the action started.
class KNAnimate : public KNActionInterval {
public:
    // Asserts "Animate: argument Animation must be non-nil".
    static KNAnimate* actionWithAnimation(KNAnimation* animation);
    bool initWithAnimation(KNAnimation* animation);

    // Over a copy of the animation.
    KNAnimate* copy() const override;
    // The target must be a KNSprite.
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;
    // Copies of the frames in reverse order, same timing and loops.
    KNAnimate* reverse() const override;

    KNAnimation* animation() const;
    void setAnimation(KNAnimation* animation);

    // Per frame, the progress within one loop at which it is due.
    const std::vector<float>& splitTimes() const { return _splitTimes; }

protected:
    ~KNAnimate() override;

private:
    std::vector<float> _splitTimes;
    std::int64_t _nextFrame = 0;
    KNAnimation* _animation = nullptr;  // retained
    KNSpriteFrame* _origFrame = nullptr;  // retained
    std::uint64_t _executedLoops = 0;
};

// Scales a node to a given scale: from the node's scale at the start to the
// end values, linearly in t.
//
//   item->runAction(KNScaleTo::actionWithDuration(0.1, 1.2f));
class KNScaleTo : public KNActionInterval {
public:
    static KNScaleTo* actionWithDuration(double d, float scale);
    static KNScaleTo* actionWithDuration(double d, float scaleX, float scaleY);
    bool initWithDuration(double d, float scale);
    bool initWithDuration(double d, float scaleX, float scaleY);

    KNScaleTo* copy() const override;
    // The target must be a KNNode.
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

    float endScaleX() const { return _endScaleX; }
    float endScaleY() const { return _endScaleY; }

protected:
    float _startScaleX = 0;
    float _startScaleY = 0;
    float _endScaleX = 0;
    float _endScaleY = 0;
    float _deltaX = 0;
    float _deltaY = 0;
};
