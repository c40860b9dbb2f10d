// Actions change a node over time: move it, fade it, run other actions.
// A node hands an action to the action manager (KNActionManager), which
// starts it on the node and steps it once per frame until it is done:
//
//   auto* spin = KNRepeatForever::actionWithAction(KNRotateBy::actionWithDuration(1, 360));
//   node->runAction(spin);
//
// This file holds the root of the action classes (KNAction,
// KNFiniteTimeAction) and the three actions that wrap or follow others:
// KNRepeatForever, KNSpeed and KNFollow. Copies are deep (inner actions are
// copied) and start with no tag, except copies made by the root itself.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

class KNActionInterval;

// The "no tag" value of every new action.
inline constexpr std::int64_t kKNActionTagInvalid = -1;

class KNAction : public platform::Object {
public:
    KNAction() = default;

    // An autoreleased new action.
    static KNAction* action();

    // Target and original target none, tag -1.
    virtual bool init();

    std::string description() const override;
    // A new instance with the tag copied. Classes with state of their own
    // override it (and their copies start with no tag).
    KNAction* copy() const override;

    // Sets the target and the original target. Every override calls it.
    virtual void startWithTarget(platform::Object* target);
    // Clears the target; the original target stays.
    virtual void stop();
    virtual bool isDone() const;
    // Called once per frame by the manager with the frame's time step.
    virtual void step(double dt);
    // t is the progress: 0 at the start, 1 at the end.
    virtual void update(double t);

    std::int64_t tag() const { return _tag; }
    void setTag(std::int64_t tag) { _tag = tag; }
    // The node the action acts on: none before the start and after stop().
    platform::Object* target() const { return _target; }
    // The node the action was last started on; kept after stop().
    platform::Object* originalTarget() const { return _originalTarget; }

protected:
    ~KNAction() override = default;

    // The target seen as the class an action changes; asserts, naming both,
    // when the target is of another class. Actions call it once per start,
    // so that their updates need no casts.
    template <class T>
    T* targetAs(platform::Object* target) const {
        T* typed = dynamic_cast<T*>(target);
        if (target && !typed) targetMismatch(target, typeid(T));
        return typed;
    }
    [[noreturn]] void targetMismatch(platform::Object* target, const std::type_info& wanted) const;
    // The demangled name of a type, for messages.
    static std::string typeName(const std::type_info& type);

    // Neither is retained: the manager's entry keeps the node alive.
    platform::Object* _originalTarget = nullptr;
    platform::Object* _target = nullptr;
    std::int64_t _tag = kKNActionTagInvalid;
};

// An action with a duration, the base of interval and instant actions.
class KNFiniteTimeAction : public KNAction {
public:
    KNFiniteTimeAction* copy() const override;

    // A new autoreleased action that plays the opposite change, not started;
    // null when the action has no reverse.
    virtual KNFiniteTimeAction* reverse() const;

    double duration() const { return _duration; }
    void setDuration(double d) { _duration = d; }

protected:
    double _duration = 0;
};

// Repeats an interval action until it is removed; the time by which the
// inner action overshoots its end is carried into the next round.
class KNRepeatForever : public KNAction {
public:
    static KNRepeatForever* actionWithAction(KNActionInterval* action);
    bool initWithAction(KNActionInterval* action);

    KNRepeatForever* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void step(double dt) override;
    // Never done.
    bool isDone() const override;
    KNRepeatForever* reverse() const;

    KNActionInterval* innerAction() const;
    void setInnerAction(KNActionInterval* action);

protected:
    ~KNRepeatForever() override;

private:
    platform::Ref<KNActionInterval> _innerAction;
};

// Plays an interval action faster or slower; the speed may change while it
// runs.
class KNSpeed : public KNAction {
public:
    static KNSpeed* actionWithAction(KNActionInterval* action, double speed);
    bool initWithAction(KNActionInterval* action, double speed);

    KNSpeed* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void step(double dt) override;
    bool isDone() const override;
    KNSpeed* reverse() const;

    double speed() const { return _speed; }
    void setSpeed(double speed) { _speed = speed; }
    KNActionInterval* innerAction() const;
    void setInnerAction(KNActionInterval* action);

protected:
    ~KNSpeed() override;

private:
    platform::Ref<KNActionInterval> _innerAction;
    double _speed = 0;
};

// What a follow action reads of the node it follows and writes of the node it
// runs on. The node class implements it.
class KNFollowNode {
public:
    virtual platform::Point position() const = 0;
    virtual void setPosition(const platform::Point& position) = 0;
    virtual bool isRunning() const = 0;

protected:
    ~KNFollowNode() = default;
};

// Moves the node it runs on (a layer or a scene) so that the followed node
// stays in the middle of the screen, optionally kept inside a world rectangle.
class KNFollow : public KNAction {
public:
    static KNFollow* actionWithTarget(platform::Object* followedNode);
    static KNFollow* actionWithTarget(platform::Object* followedNode, const platform::Rect& worldBoundary);
    // The followed node must be a node (implement KNFollowNode). Both read the
    // window size at init.
    bool initWithTarget(platform::Object* followedNode);
    bool initWithTarget(platform::Object* followedNode, const platform::Rect& worldBoundary);

    // Carries the followed node, the boundary and the screen sizes.
    KNFollow* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void step(double dt) override;
    // Done as soon as the followed node is not running.
    bool isDone() const override;
    void stop() override;

    bool boundarySet() const { return _boundarySet; }
    void setBoundarySet(bool value) { _boundarySet = value; }
    platform::Object* followedNode() const { return _followedNode.get(); }

    // Where new follows read the window size in points. The director installs
    // its getter; without one the size is zero.
    using WindowSizeSource = platform::Size (*)();
    static void setWindowSizeSource(WindowSizeSource source);

protected:
    ~KNFollow() override;

private:
    platform::Ref<platform::Object> _followedNode;
    KNFollowNode* _followed = nullptr;    // the same object, seen as a node
    KNFollowNode* _targetNode = nullptr;  // the target, seen as a node
    bool _boundarySet = false;
    bool _boundaryFullyCovered = false;
    platform::Point _halfScreenSize{};
    platform::Point _fullScreenSize{};
    float _leftBoundary = 0;
    float _rightBoundary = 0;
    float _topBoundary = 0;
    float _bottomBoundary = 0;
};
