// Interval actions: actions that last a given time. The base turns the frame
// deltas that the action manager passes to step() into a progress t in
// [0, 1] and hands it to update(), which subclasses override to set their
// node's state:
//
//   t = elapsed / max(duration, FLT_EPSILON), clamped to [0, 1]
//
// The first step after a start drops its dt and updates with 0, so an action
// of duration d updates with 0 in its first frame, reaches exactly 1 in the
// frame where elapsed >= d, and reports done after that frame.
//
//   node->runAction(KNSequence::actions(KNMoveBy::actionWithDuration(1, {100, 0}),
//                                       KNFadeOut::actionWithDuration(0.5)));
//
// This header holds the base and the composites built from other actions
// (sequence, repeat, spawn, delay, reverse time, targeted action), then the
// actions that change one property of their node: position, rotation, scale,
// skew, jumps, Bezier curves, visibility, opacity, colour and the displayed
// sprite frame. Composites drive their inner actions only through
// startWithTarget(), update() and stop(); the inner actions are never in the
// action manager themselves. Copies are deep and start with no tag.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "knot2d/KNAction.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Geometry.h"

class KNNode;
class KNRGBAProtocol;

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

    // The level by which an effect scales its amplitude (the amplitude
    // wrappers drive it over time). Actions without an amplitude raise
    // "IntervalAction (Amplitude)"; the effects that have one override both.
    virtual void setAmplitudeRate(float rate);
    virtual float getAmplitudeRate() const;

protected:
    double _elapsed = 0;
    bool _firstTick = true;
};

// --- Composites ------------------------------------------------------------------

// Two actions one after the other. Longer lists fold to the left into
// sequences of two: ((a, b), c), d...
//
//   t < split:  the first action, at t / split
//   t >= split: the first ends (update 1, stop) if it has not, the second
//               starts and runs at (t - split) / (1 - split)
//
// Time that goes back over the split (under a reverse or an overshooting
// ease) resets the second action to 0 and stops it.
class KNSequence : public KNActionInterval {
public:
    // The list stops at the first null. Null when the first is null, the
    // first itself when it is alone, else the left fold.
    template <class... Rest>
    static KNFiniteTimeAction* actions(KNFiniteTimeAction* first, Rest... rest) {
        return actionsFromList({first, static_cast<KNFiniteTimeAction*>(rest)...});
    }
    static KNFiniteTimeAction* actionsFromList(std::initializer_list<KNFiniteTimeAction*> list);
    // The same fold; one element gives that element. Asserts on an empty array.
    static KNFiniteTimeAction* actionWithArray(const std::vector<KNFiniteTimeAction*>& actions);
    // Older name.
    static KNFiniteTimeAction* actionsWithArray(const std::vector<KNFiniteTimeAction*>& actions) {
        return actionWithArray(actions);
    }
    static KNSequence* actionOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two);
    // Asserts on null actions and on re-initialising with an action it holds.
    bool initOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two);

    KNSequence* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;
    // The second's reverse, then the first's.
    KNSequence* reverse() const override;

    KNFiniteTimeAction* first() const { return _actions[0].get(); }
    KNFiniteTimeAction* second() const { return _actions[1].get(); }
    // The first action's share of the whole duration, set at start.
    double split() const { return _split; }

protected:
    ~KNSequence() override = default;

private:
    platform::Ref<KNFiniteTimeAction> _actions[2];
    double _split = 0;
    std::int32_t _last = -1;  // updated last: -1 none yet, 0 the first, 1 the second
};

// An action a fixed number of times. It stops and restarts its inner action
// at every repetition boundary and may complete several repetitions in one
// frame; it is done when all repetitions are, whatever the time says.
// An instant inner action is performed exactly `times` times, all in the
// frame in which the repeat's time runs out.
class KNRepeat : public KNActionInterval {
public:
    static KNRepeat* actionWithAction(KNFiniteTimeAction* action, std::uint64_t times);
    bool initWithAction(KNFiniteTimeAction* action, std::uint64_t times);

    KNRepeat* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;
    bool isDone() const override;
    KNRepeat* reverse() const override;

    KNFiniteTimeAction* innerAction() const { return _innerAction.get(); }
    void setInnerAction(KNFiniteTimeAction* action) { _innerAction = action; }
    std::uint64_t times() const { return _times; }
    // Repetitions completed since the start.
    std::uint64_t total() const { return _total; }

protected:
    ~KNRepeat() override = default;

private:
    std::uint64_t _times = 0;
    std::uint64_t _total = 0;
    double _nextDt = 0;  // the progress at which the current repetition ends
    bool _isActionInstant = false;
    platform::Ref<KNFiniteTimeAction> _innerAction;
};

// Two actions at the same time. The shorter one is padded with a delay to the
// longer one's duration, so both see the same t.
class KNSpawn : public KNActionInterval {
public:
    template <class... Rest>
    static KNFiniteTimeAction* actions(KNFiniteTimeAction* first, Rest... rest) {
        return actionsFromList({first, static_cast<KNFiniteTimeAction*>(rest)...});
    }
    static KNFiniteTimeAction* actionsFromList(std::initializer_list<KNFiniteTimeAction*> list);
    static KNFiniteTimeAction* actionWithArray(const std::vector<KNFiniteTimeAction*>& actions);
    // Older name.
    static KNFiniteTimeAction* actionsWithArray(const std::vector<KNFiniteTimeAction*>& actions) {
        return actionWithArray(actions);
    }
    static KNSpawn* actionOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two);
    bool initOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two);

    KNSpawn* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;
    // The reverses of the stored (padded) actions: a padding delay comes first.
    KNSpawn* reverse() const override;

    KNFiniteTimeAction* one() const { return _one.get(); }
    KNFiniteTimeAction* two() const { return _two.get(); }

protected:
    ~KNSpawn() override = default;

private:
    platform::Ref<KNFiniteTimeAction> _one;
    platform::Ref<KNFiniteTimeAction> _two;
};

// Nothing, for a while.
class KNDelayTime : public KNActionInterval {
public:
    static KNDelayTime* actionWithDuration(double d);

    KNDelayTime* copy() const override;
    void update(double t) override;
    KNDelayTime* reverse() const override;

protected:
    ~KNDelayTime() override = default;
};

// An action played backwards: its inner action is updated with 1 - t.
class KNReverseTime : public KNActionInterval {
public:
    static KNReverseTime* actionWithAction(KNFiniteTimeAction* action);
    bool initWithAction(KNFiniteTimeAction* action);

    KNReverseTime* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;
    // A copy of the inner action (an instant one, which does the same work
    // either way, stays wrapped).
    KNActionInterval* reverse() const override;

protected:
    ~KNReverseTime() override = default;

private:
    platform::Ref<KNFiniteTimeAction> _other;
};

// Runs an action on a fixed node, whichever node it is run on.
class KNTargetedAction : public KNActionInterval {
public:
    static KNTargetedAction* actionWithTarget(platform::Object* target, KNFiniteTimeAction* action);
    bool initWithTarget(platform::Object* target, KNFiniteTimeAction* action);

    KNTargetedAction* copy() const override;
    void startWithTarget(platform::Object* target) override;
    // Stops the inner action only.
    void stop() override;
    void update(double t) override;

    platform::Object* forcedTarget() const { return _forcedTarget.get(); }
    void setForcedTarget(platform::Object* target) { _forcedTarget = target; }

protected:
    ~KNTargetedAction() override = default;

private:
    platform::Ref<platform::Object> _forcedTarget;
    platform::Ref<KNFiniteTimeAction> _action;
};

// --- Rotation ----------------------------------------------------------------------
// Angles are in degrees. The absolute actions (the "To" classes) turn their
// destination into a change at every start, from the node's state then; the
// relative ones (the "By" classes) add to other changes of the same node.

// Turns the short way (at most 180 degrees) to an angle.
class KNRotateTo : public KNActionInterval {
public:
    static KNRotateTo* actionWithDuration(double d, float angle);
    static KNRotateTo* actionWithDuration(double d, float angleX, float angleY);
    bool initWithDuration(double d, float angle);
    bool initWithDuration(double d, float angleX, float angleY);

    KNRotateTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

protected:
    ~KNRotateTo() override = default;

private:
    KNNode* _node = nullptr;
    float _dstAngleX = 0, _startAngleX = 0, _diffAngleX = 0;
    float _dstAngleY = 0, _startAngleY = 0, _diffAngleY = 0;
};

class KNRotateBy : public KNActionInterval {
public:
    static KNRotateBy* actionWithDuration(double d, float angle);
    static KNRotateBy* actionWithDuration(double d, float angleX, float angleY);
    bool initWithDuration(double d, float angle);
    bool initWithDuration(double d, float angleX, float angleY);

    KNRotateBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNRotateBy* reverse() const override;

protected:
    ~KNRotateBy() override = default;

private:
    KNNode* _node = nullptr;
    float _angleX = 0, _startAngleX = 0;
    float _angleY = 0, _startAngleY = 0;
};

// --- Movement --------------------------------------------------------------------------
// Moves stack: every update first carries along what anything else moved the
// node by since the previous update, so two moves on one node add up.

class KNMoveBy : public KNActionInterval {
public:
    static KNMoveBy* actionWithDuration(double d, const platform::Point& deltaPosition);
    bool initWithDuration(double d, const platform::Point& deltaPosition);

    KNMoveBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNMoveBy* reverse() const override;

protected:
    ~KNMoveBy() override = default;

    KNNode* _node = nullptr;
    platform::Point _positionDelta{};
    platform::Point _startPos{};
    platform::Point _previousPos{};
};

// Moves by the difference between the end position and where the node is at
// the start.
class KNMoveTo : public KNMoveBy {
public:
    static KNMoveTo* actionWithDuration(double d, const platform::Point& position);
    bool initWithDuration(double d, const platform::Point& position);

    KNMoveTo* copy() const override;
    void startWithTarget(platform::Object* target) override;

protected:
    ~KNMoveTo() override = default;

private:
    platform::Point _endPosition{};
};

// --- Skew ----------------------------------------------------------------------------------
// A skew angle and the same angle plus 180 degrees shear alike: skew-to takes
// the short way modulo 180 (at most 90 degrees) and ends on the destination,
// starting from the angle that shears as the node does. Skew-by goes by its
// amounts from the node's skew reduced modulo 180.

class KNSkewTo : public KNActionInterval {
public:
    static KNSkewTo* actionWithDuration(double d, float skewX, float skewY);
    bool initWithDuration(double d, float skewX, float skewY);

    KNSkewTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

protected:
    ~KNSkewTo() override = default;

    KNNode* _node = nullptr;
    float _skewX = 0, _skewY = 0;  // the amounts of a relative skew
    float _startSkewX = 0, _startSkewY = 0;
    float _endSkewX = 0, _endSkewY = 0;
    float _deltaX = 0, _deltaY = 0;
};

class KNSkewBy : public KNSkewTo {
public:
    static KNSkewBy* actionWithDuration(double d, float deltaSkewX, float deltaSkewY);
    bool initWithDuration(double d, float deltaSkewX, float deltaSkewY);

    // Over the same amounts (not the end angles of the last run).
    KNSkewBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    KNSkewBy* reverse() const override;

protected:
    ~KNSkewBy() override = default;
};

// --- Jumps ----------------------------------------------------------------------------------
// A parabola of the given height per jump on top of a straight move.

class KNJumpBy : public KNActionInterval {
public:
    static KNJumpBy* actionWithDuration(double d, const platform::Point& position, double height, std::uint64_t jumps);
    bool initWithDuration(double d, const platform::Point& position, double height, std::uint64_t jumps);

    KNJumpBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNJumpBy* reverse() const override;

protected:
    ~KNJumpBy() override = default;

    KNNode* _node = nullptr;
    platform::Point _startPosition{};
    platform::Point _delta{};
    double _height = 0;
    std::uint64_t _jumps = 0;
    platform::Point _previousPos{};
};

// Jumps to a destination from wherever the node is at each start.
class KNJumpTo : public KNJumpBy {
public:
    static KNJumpTo* actionWithDuration(double d, const platform::Point& position, double height, std::uint64_t jumps);
    bool initWithDuration(double d, const platform::Point& position, double height, std::uint64_t jumps);

    KNJumpTo* copy() const override;
    void startWithTarget(platform::Object* target) override;

protected:
    ~KNJumpTo() override = default;

private:
    platform::Point _destination{};
};

// --- Bezier curves -------------------------------------------------------------------

// A cubic Bezier curve: from the start through two control points to the end.
struct knBezierConfig {
    platform::Point endPosition;
    platform::Point controlPoint_1;
    platform::Point controlPoint_2;
};

// The points are relative to the node's position at the start.
class KNBezierBy : public KNActionInterval {
public:
    static KNBezierBy* actionWithDuration(double d, const knBezierConfig& config);
    bool initWithDuration(double d, const knBezierConfig& config);

    KNBezierBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNBezierBy* reverse() const override;

protected:
    ~KNBezierBy() override = default;

    KNNode* _node = nullptr;
    knBezierConfig _config{};
    platform::Point _startPosition{};
    platform::Point _previousPosition{};
};

// The points are positions in the node's parent.
class KNBezierTo : public KNBezierBy {
public:
    static KNBezierTo* actionWithDuration(double d, const knBezierConfig& config);
    bool initWithDuration(double d, const knBezierConfig& config);

    KNBezierTo* copy() const override;
    void startWithTarget(platform::Object* target) override;

protected:
    ~KNBezierTo() override = default;

private:
    knBezierConfig _toConfig{};
};

// --- Scale ---------------------------------------------------------------------------------

class KNScaleTo : public KNActionInterval {
public:
    static KNScaleTo* actionWithDuration(double d, float scale);
    static KNScaleTo* actionWithDuration(double d, float scaleX, float scaleY);
    bool initWithDuration(double d, float scale);
    bool initWithDuration(double d, float scaleX, float scaleY);

    KNScaleTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

protected:
    ~KNScaleTo() override = default;

    KNNode* _node = nullptr;
    float _startScaleX = 0, _startScaleY = 0;
    float _endScaleX = 0, _endScaleY = 0;  // a relative scale keeps its factors here
    float _deltaX = 0, _deltaY = 0;
};

// Multiplies the scale the node has at the start by the factors.
class KNScaleBy : public KNScaleTo {
public:
    static KNScaleBy* actionWithDuration(double d, float scale);
    static KNScaleBy* actionWithDuration(double d, float scaleX, float scaleY);

    KNScaleBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    // Factors 1 / factor.
    KNScaleBy* reverse() const override;

protected:
    ~KNScaleBy() override = default;
};

// --- Visibility, opacity, colour ----------------------------------------------------------------
// Opacity and colour actions run on nodes with colour and opacity
// (KNRGBAProtocol); their byte values are truncated toward zero.

// Hides the node in the first half of each blink's time slice and shows it in
// the second; stop() gives the node back the visibility it had at the start.
class KNBlink : public KNActionInterval {
public:
    static KNBlink* actionWithDuration(double d, std::uint64_t blinks);
    bool initWithDuration(double d, std::uint64_t blinks);

    KNBlink* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    void stop() override;
    KNBlink* reverse() const override;

protected:
    ~KNBlink() override = default;

private:
    KNNode* _node = nullptr;
    std::uint64_t _times = 0;
    bool _originalState = false;
};

// Opacity from 0 to 255.
class KNFadeIn : public KNActionInterval {
public:
    static KNFadeIn* actionWithDuration(double d);

    KNFadeIn* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNActionInterval* reverse() const override;

protected:
    ~KNFadeIn() override = default;

private:
    KNRGBAProtocol* _rgba = nullptr;
};

// Opacity from 255 to 0.
class KNFadeOut : public KNActionInterval {
public:
    static KNFadeOut* actionWithDuration(double d);

    KNFadeOut* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNActionInterval* reverse() const override;

protected:
    ~KNFadeOut() override = default;

private:
    KNRGBAProtocol* _rgba = nullptr;
};

// Opacity from the node's to a given one.
class KNFadeTo : public KNActionInterval {
public:
    static KNFadeTo* actionWithDuration(double d, std::uint8_t opacity);
    bool initWithDuration(double d, std::uint8_t opacity);

    KNFadeTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

protected:
    ~KNFadeTo() override = default;

private:
    KNRGBAProtocol* _rgba = nullptr;
    std::uint8_t _toOpacity = 0;
    std::uint8_t _fromOpacity = 0;
};

// Colour from the node's to a given one.
class KNTintTo : public KNActionInterval {
public:
    static KNTintTo* actionWithDuration(double d, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    bool initWithDuration(double d, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

    KNTintTo* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

protected:
    ~KNTintTo() override = default;

private:
    KNRGBAProtocol* _rgba = nullptr;
    knColor3B _to{};
    knColor3B _from{};
};

// Colour changed by signed amounts per channel. A channel pushed past 0 or
// 255 stays there.
class KNTintBy : public KNActionInterval {
public:
    static KNTintBy* actionWithDuration(double d, std::int16_t deltaRed, std::int16_t deltaGreen,
                                        std::int16_t deltaBlue);
    bool initWithDuration(double d, std::int16_t deltaRed, std::int16_t deltaGreen, std::int16_t deltaBlue);

    KNTintBy* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    KNTintBy* reverse() const override;

protected:
    ~KNTintBy() override = default;

private:
    KNRGBAProtocol* _rgba = nullptr;
    std::int16_t _deltaR = 0, _deltaG = 0, _deltaB = 0;
    std::int16_t _fromR = 0, _fromG = 0, _fromB = 0;
};

// --- Frame animation ------------------------------------------------------------------------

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
    // Older names: a copy of the animation with the flag (and a delay per
    // unit of duration / frame count) is animated.
    static KNAnimate* actionWithAnimation(KNAnimation* animation, bool restoreOriginalFrame);
    static KNAnimate* actionWithDuration(double d, KNAnimation* animation, bool restoreOriginalFrame);
    bool initWithAnimation(KNAnimation* animation, bool restoreOriginalFrame);
    bool initWithDuration(double d, KNAnimation* animation, bool restoreOriginalFrame);
    using KNActionInterval::initWithDuration;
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
    platform::Ref<KNAnimation> _animation;
    platform::Ref<KNSpriteFrame> _origFrame;
    std::uint64_t _executedLoops = 0;
};
