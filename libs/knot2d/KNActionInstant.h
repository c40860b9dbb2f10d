// Instant actions do their whole work at once, the first time they are
// stepped or updated: show or hide a node, flip a sprite, place a node, or
// call back into the game. They are mostly steps of a sequence:
//
//   node->runAction(KNSequence::actions(KNDelayTime::actionWithDuration(1),
//                                       KNCallFunc::actionWithTarget(layer, KN_SEL(GameLayer::next))));
//
// Run directly by the action manager, an instant action is started, stepped
// once (doing its work), stopped and removed in the same update. Instant
// actions keep no state between runs: running one again repeats its work.
//
// The call-back actions keep what they call alive: a KNCallFunc retains its
// callback object, a KNCallFuncO and a KNCallBlockO their argument object,
// from init until the action is destroyed (which happens when the last owner,
// usually the action manager or a sequence, lets go of it).
#pragma once

#include <functional>
#include <string>

#include "knot2d/KNAction.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Selector.h"

class KNNode;
class KNSprite;

class KNActionInstant : public KNFiniteTimeAction {
public:
    KNActionInstant() = default;

    // Duration 0.
    bool init() override;

    // A fresh instance made with init; subclasses with parameters override it.
    KNActionInstant* copy() const override;
    bool isDone() const override;
    // update(1), whatever dt is.
    void step(double dt) override;
    void update(double t) override;
    // A copy of itself.
    KNFiniteTimeAction* reverse() const override;
};

// Makes the node visible.
class KNShow : public KNActionInstant {
public:
    static KNShow* action();
    KNShow* copy() const override;
    void update(double t) override;
    KNFiniteTimeAction* reverse() const override;
};

// Makes the node invisible.
class KNHide : public KNActionInstant {
public:
    static KNHide* action();
    KNHide* copy() const override;
    void update(double t) override;
    KNFiniteTimeAction* reverse() const override;
};

// Turns the node's visibility over.
class KNToggleVisibility : public KNActionInstant {
public:
    static KNToggleVisibility* action();
    KNToggleVisibility* copy() const override;
    void update(double t) override;
};

// Sets a sprite's horizontal flip.
class KNFlipX : public KNActionInstant {
public:
    static KNFlipX* actionWithFlipX(bool flipX);
    bool initWithFlipX(bool flipX);
    KNFlipX* copy() const override;
    void update(double t) override;
    // The opposite flag.
    KNFiniteTimeAction* reverse() const override;

private:
    bool _flipX = false;
};

// Sets a sprite's vertical flip.
class KNFlipY : public KNActionInstant {
public:
    static KNFlipY* actionWithFlipY(bool flipY);
    bool initWithFlipY(bool flipY);
    KNFlipY* copy() const override;
    void update(double t) override;
    KNFiniteTimeAction* reverse() const override;

private:
    bool _flipY = false;
};

// Puts the node at a position.
class KNPlace : public KNActionInstant {
public:
    static KNPlace* actionWithPosition(const platform::Point& position);
    bool initWithPosition(const platform::Point& position);
    KNPlace* copy() const override;
    void update(double t) override;

private:
    platform::Point _position{};
};

// Sends a selector, with no argument, to a callback object.
class KNCallFunc : public KNActionInstant {
public:
    static KNCallFunc* actionWithTarget(platform::Object* target, const platform::Selector& selector);
    // Retains the callback object for the life of the action.
    bool initWithTarget(platform::Object* target, const platform::Selector& selector);

    // "<KNCallFunc = 0x... | Tag = -1 | selector = name>".
    std::string description() const override;
    // The same callback object and selector.
    KNCallFunc* copy() const override;
    // Calls execute(); subclasses change only execute().
    void update(double t) override;
    virtual void execute();

    platform::Object* targetCallback() const { return _targetCallback.get(); }
    void setTargetCallback(platform::Object* target) { _targetCallback = target; }
    const platform::Selector& callbackMethod() const { return _selector; }
    void setCallbackMethod(const platform::Selector& selector) { _selector = selector; }

protected:
    ~KNCallFunc() override = default;

    platform::Ref<platform::Object> _targetCallback;
    platform::Selector _selector;
};

// Sends the selector with the node that runs the action as its one argument.
// The method may take any node class; the node's class is checked per call.
class KNCallFuncN : public KNCallFunc {
public:
    static KNCallFuncN* actionWithTarget(platform::Object* target, const platform::Selector& selector);
    KNCallFuncN* copy() const override;
    void execute() override;

protected:
    ~KNCallFuncN() override = default;
};

// Calls a method with two arguments, the node that runs the action and a
// data pointer that the action neither owns nor frees:
//
//   struct Path { ... };
//   void Hero::walked(KNNode* node, Path* path);
//   KNCallFuncND::actionWithTarget(hero, KN_SEL(Hero::walked), &path);
//
// The call is resolved once, at init, for the data's own type: a method that
// does not take (KNNode*, D*) is refused there with an assertion, so the
// data never travels as an untyped pointer.
class KNCallFuncND : public KNCallFuncN {
public:
    // The resolved call: callback object, node.
    using CallbackMethod = std::function<void(platform::Object* targetCallback, KNNode* node)>;

    template <class D>
    static KNCallFuncND* actionWithTarget(platform::Object* target, const platform::Selector& selector, D* data) {
        return platform::makeAutoreleased<KNCallFuncND>(
            [&](KNCallFuncND& a) { return a.initWithTarget(target, selector, data); });
    }

    template <class D>
    bool initWithTarget(platform::Object* target, const platform::Selector& selector, D* data) {
        checkSelector(target, selector, selector.accepts<KNNode*, D*>(), typeid(D));
        if (!KNCallFunc::initWithTarget(target, selector)) return false;
        _data = data;
        _callbackMethod = [selector, data](platform::Object* callbackObject, KNNode* node) {
            selector.invoke(callbackObject, node, data);
        };
        return true;
    }

    // The same callback object, selector and data.
    KNCallFuncND* copy() const override;
    // Calls the resolved method with the callback object, the node and the data.
    void execute() override;

    const CallbackMethod& callbackMethodImplementation() const { return _callbackMethod; }
    // The data pointer as given (not owned).
    const void* data() const { return _data; }

protected:
    ~KNCallFuncND() override = default;

private:
    void checkSelector(platform::Object* target, const platform::Selector& selector, bool accepts,
                       const std::type_info& dataType) const;

    const void* _data = nullptr;
    CallbackMethod _callbackMethod;
};

// Sends the selector with a stored object (retained) as its one argument.
class KNCallFuncO : public KNCallFunc {
public:
    static KNCallFuncO* actionWithTarget(platform::Object* target, const platform::Selector& selector,
                                         platform::Object* object);
    bool initWithTarget(platform::Object* target, const platform::Selector& selector, platform::Object* object);
    // The same callback object, selector and argument object.
    KNCallFuncO* copy() const override;
    void execute() override;

    platform::Object* object() const { return _object.get(); }
    void setObject(platform::Object* object) { _object = object; }

protected:
    ~KNCallFuncO() override = default;

private:
    platform::Ref<platform::Object> _object;
};

// Calls a block.
class KNCallBlock : public KNActionInstant {
public:
    using Block = std::function<void()>;
    static KNCallBlock* actionWithBlock(Block block);
    bool initWithBlock(Block block);
    KNCallBlock* copy() const override;
    void update(double t) override;
    virtual void execute();

private:
    Block _block;
};

// Calls a block with the node that runs the action.
class KNCallBlockN : public KNActionInstant {
public:
    using Block = std::function<void(KNNode* node)>;
    static KNCallBlockN* actionWithBlock(Block block);
    bool initWithBlock(Block block);
    KNCallBlockN* copy() const override;
    void update(double t) override;
    virtual void execute();

private:
    Block _block;
};

// Calls a block with a stored object (retained).
class KNCallBlockO : public KNActionInstant {
public:
    using Block = std::function<void(platform::Object* object)>;
    static KNCallBlockO* actionWithBlock(Block block, platform::Object* object);
    bool initWithBlock(Block block, platform::Object* object);
    KNCallBlockO* copy() const override;
    void update(double t) override;
    virtual void execute();

    platform::Object* object() const { return _object.get(); }
    void setObject(platform::Object* object) { _object = object; }

private:
    Block _block;
    platform::Ref<platform::Object> _object;
};
