/*
 * Actions that finish in a single update. A runner calls step(), which ignores the elapsed time
 * and calls update(1); the concrete classes do their work in update() on _target. The call-back
 * and block classes send update() on to a virtual execute(), so a variant only changes how the
 * call is made. Factories return autoreleased objects, while copy() returns one whose count the
 * caller must take over or release. Parameters are stored at init and not changed by running, so a
 * copy is built by running the same init again.
 */
#include "knot2d/KNActionInstant.h"

#include <typeinfo>

#include "knot2d/KNNode.h"
#include "knot2d/KNSprite.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

// --- KNActionInstant ---------------------------------------------------------------------

bool KNActionInstant::init() {
    if (!KNFiniteTimeAction::init()) return false;
    // Composites add durations up, so an instant step takes no time: a delay of 2 followed by an
    // instant action lasts 2 + 0 = 2.
    _duration = 0;
    return true;
}

KNActionInstant* KNActionInstant::copy() const {
    // A subclass that inherits this copy() would come back as a plain KNActionInstant whose
    // update() does nothing, so the exact type is checked.
    KNAssert(typeid(*this) == typeid(KNActionInstant), className() + " cannot be copied");
    return platform::make<KNActionInstant>([](KNActionInstant& a) { return a.init(); }).leak();
}

// True even before the first step, so it does not tell whether the work was done. KNSequence
// relies on it to avoid updating its current instant action a second time.
bool KNActionInstant::isDone() const { return true; }

void KNActionInstant::step(double) { update(1); }

void KNActionInstant::update(double) {}

// copy() is virtual, so a subclass without its own reverse() gets its own kind back: a reversed
// KNPlace sets the same position again, not the one the node had before. The autorelease balances
// the count that copy() hands out.
KNFiniteTimeAction* KNActionInstant::reverse() const { return platform::autorelease(copy()); }

// --- Visibility, flips, place ------------------------------------------------------------
// Updated without a target (never started, or stopped) they do nothing, as a
// message to nothing does.

KNShow* KNShow::action() {
    return platform::makeAutoreleased<KNShow>([](KNShow& a) { return a.init(); });
}

KNShow* KNShow::copy() const {
    return platform::make<KNShow>([](KNShow& a) { return a.init(); }).leak();
}

void KNShow::update(double) {
    if (KNNode* node = targetAs<KNNode>(_target)) node->setVisible(true);
}

// The opposite action, not a return to the earlier state: a node that was already visible before
// the show ends up hidden.
KNFiniteTimeAction* KNShow::reverse() const { return KNHide::action(); }

KNHide* KNHide::action() {
    return platform::makeAutoreleased<KNHide>([](KNHide& a) { return a.init(); });
}

KNHide* KNHide::copy() const {
    return platform::make<KNHide>([](KNHide& a) { return a.init(); }).leak();
}

void KNHide::update(double) {
    if (KNNode* node = targetAs<KNNode>(_target)) node->setVisible(false);
}

KNFiniteTimeAction* KNHide::reverse() const { return KNShow::action(); }

KNToggleVisibility* KNToggleVisibility::action() {
    return platform::makeAutoreleased<KNToggleVisibility>([](KNToggleVisibility& a) { return a.init(); });
}

KNToggleVisibility* KNToggleVisibility::copy() const {
    return platform::make<KNToggleVisibility>([](KNToggleVisibility& a) { return a.init(); }).leak();
}

void KNToggleVisibility::update(double) {
    // The state is read when the action runs, so the result depends on the number of runs: three
    // runs on a visible node leave it hidden. t is ignored, so update(0) toggles just as update(1)
    // does.
    if (KNNode* node = targetAs<KNNode>(_target)) node->setVisible(!node->visible());
}

KNFlipX* KNFlipX::actionWithFlipX(bool flipX) {
    return platform::makeAutoreleased<KNFlipX>([&](KNFlipX& a) { return a.initWithFlipX(flipX); });
}

bool KNFlipX::initWithFlipX(bool flipX) {
    if (!init()) return false;
    _flipX = flipX;
    return true;
}

KNFlipX* KNFlipX::copy() const {
    return platform::make<KNFlipX>([&](KNFlipX& a) { return a.initWithFlipX(_flipX); }).leak();
}

void KNFlipX::update(double) {
    if (KNSprite* sprite = targetAs<KNSprite>(_target)) sprite->setFlipX(_flipX);
}

// Built from the stored flag, not from the sprite: after flipX true, the reverse sets false even
// if the sprite was flipped beforehand.
KNFiniteTimeAction* KNFlipX::reverse() const { return actionWithFlipX(!_flipX); }

KNFlipY* KNFlipY::actionWithFlipY(bool flipY) {
    return platform::makeAutoreleased<KNFlipY>([&](KNFlipY& a) { return a.initWithFlipY(flipY); });
}

bool KNFlipY::initWithFlipY(bool flipY) {
    if (!init()) return false;
    _flipY = flipY;
    return true;
}

KNFlipY* KNFlipY::copy() const {
    return platform::make<KNFlipY>([&](KNFlipY& a) { return a.initWithFlipY(_flipY); }).leak();
}

void KNFlipY::update(double) {
    if (KNSprite* sprite = targetAs<KNSprite>(_target)) sprite->setFlipY(_flipY);
}

KNFiniteTimeAction* KNFlipY::reverse() const { return actionWithFlipY(!_flipY); }

KNPlace* KNPlace::actionWithPosition(const platform::Point& position) {
    return platform::makeAutoreleased<KNPlace>([&](KNPlace& a) { return a.initWithPosition(position); });
}

bool KNPlace::initWithPosition(const platform::Point& position) {
    if (!init()) return false;
    _position = position;
    return true;
}

KNPlace* KNPlace::copy() const {
    return platform::make<KNPlace>([&](KNPlace& a) { return a.initWithPosition(_position); }).leak();
}

void KNPlace::update(double) {
    if (KNNode* node = targetAs<KNNode>(_target)) node->setPosition(_position);
}

// --- Call-function actions ----------------------------------------------------------------

KNCallFunc* KNCallFunc::actionWithTarget(platform::Object* target, const platform::Selector& selector) {
    return platform::makeAutoreleased<KNCallFunc>([&](KNCallFunc& a) { return a.initWithTarget(target, selector); });
}

bool KNCallFunc::initWithTarget(platform::Object* target, const platform::Selector& selector) {
    if (!init()) return false;
    setTargetCallback(target);
    _selector = selector;
    return true;
}

std::string KNCallFunc::description() const {
    return platform::format("<%s = %p | Tag = %lld | selector = %s>", className().c_str(),
                            static_cast<const void*>(this), static_cast<long long>(_tag), _selector.name().c_str());
}

KNCallFunc* KNCallFunc::copy() const {
    // A subclass must override copy(), or its copy would run the plain no-argument call and lose
    // any added state.
    KNAssert(typeid(*this) == typeid(KNCallFunc), className() + " cannot be copied");
    return platform::make<KNCallFunc>([&](KNCallFunc& a) { return a.initWithTarget(_targetCallback, _selector); })
        .leak();
}

// Subclasses inherit this and override execute(), so the call happens whether the action is
// stepped or driven by a composite.
void KNCallFunc::update(double) { execute(); }

void KNCallFunc::execute() {
    // Held for the call: the callee may drop the last other reference to
    // the action, and with it the action's own retain of the callback object.
    platform::Ref<platform::Object> callee = _targetCallback;
    _selector.invoke(callee.get());
}

KNCallFuncN* KNCallFuncN::actionWithTarget(platform::Object* target, const platform::Selector& selector) {
    return platform::makeAutoreleased<KNCallFuncN>([&](KNCallFuncN& a) { return a.initWithTarget(target, selector); });
}

KNCallFuncN* KNCallFuncN::copy() const {
    KNAssert(typeid(*this) == typeid(KNCallFuncN), className() + " cannot be copied");
    return platform::make<KNCallFuncN>([&](KNCallFuncN& a) { return a.initWithTarget(_targetCallback, _selector); })
        .leak();
}

void KNCallFuncN::execute() {
    platform::Ref<platform::Object> callee = _targetCallback;
    _selector.invoke(callee.get(), _target);
}

// Called from the init template, where the data type is still known; accepts is worked out there
// and dataType only serves the message. A null target skips the first check, but the signature is
// checked regardless.
void KNCallFuncND::checkSelector(platform::Object* target, const platform::Selector& selector, bool accepts,
                                 const std::type_info& dataType) const {
    KNAssert(!target || selector.respondsOn(target),
             "KNCallFuncND: " + target->description() + " does not respond to '" + selector.name() + "'");
    KNAssert(accepts, "KNCallFuncND: '" + selector.name() + "' does not take (KNNode*, " + typeName(dataType) + "*)");
}

KNCallFuncND* KNCallFuncND::copy() const {
    return platform::make<KNCallFuncND>([&](KNCallFuncND& a) {
               // The data's type is no longer known here, so the typed init cannot be used. The
               // two-argument base init sets the callback object and selector, and the resolved
               // call is copied as it is, with the selector and data it captured.
               if (!a.KNCallFunc::initWithTarget(_targetCallback, _selector)) return false;
               a._data = _data;
               a._callbackMethod = _callbackMethod;
               return true;
           })
        .leak();
}

void KNCallFuncND::execute() {
    platform::Ref<platform::Object> callee = _targetCallback;
    // A target that is not a KNNode reaches the method as a null node. Without a callback object
    // or a resolved call nothing happens.
    if (_callbackMethod && callee) _callbackMethod(callee.get(), dynamic_cast<KNNode*>(_target));
}

KNCallFuncO* KNCallFuncO::actionWithTarget(platform::Object* target, const platform::Selector& selector,
                                           platform::Object* object) {
    return platform::makeAutoreleased<KNCallFuncO>(
        [&](KNCallFuncO& a) { return a.initWithTarget(target, selector, object); });
}

bool KNCallFuncO::initWithTarget(platform::Object* target, const platform::Selector& selector,
                                 platform::Object* object) {
    // The class name is needed: the three-argument overload declared in this class hides the
    // inherited one.
    if (!KNCallFunc::initWithTarget(target, selector)) return false;
    setObject(object);
    return true;
}

KNCallFuncO* KNCallFuncO::copy() const {
    return platform::make<KNCallFuncO>(
               [&](KNCallFuncO& a) { return a.initWithTarget(_targetCallback, _selector, _object); })
        .leak();
}

void KNCallFuncO::execute() {
    platform::Ref<platform::Object> callee = _targetCallback;
    // The action may be destroyed during the call and release its argument, so the argument is
    // held as well as the callback object.
    platform::Ref<platform::Object> argument = _object;
    _selector.invoke(callee.get(), argument.get());
}

// --- Block actions ---------------------------------------------------------------------------

KNCallBlock* KNCallBlock::actionWithBlock(Block block) {
    return platform::makeAutoreleased<KNCallBlock>([&](KNCallBlock& a) { return a.initWithBlock(std::move(block)); });
}

bool KNCallBlock::initWithBlock(Block block) {
    if (!init()) return false;
    _block = std::move(block);
    return true;
}

KNCallBlock* KNCallBlock::copy() const {
    // Copying a std::function copies what the block captured by value, so the two actions share
    // only what was captured by reference or pointer.
    return platform::make<KNCallBlock>([&](KNCallBlock& a) { return a.initWithBlock(_block); }).leak();
}

void KNCallBlock::update(double) { execute(); }

// Since a copy runs, changes a mutable block makes to its by-value captures are gone at the next
// run. An empty block is skipped.
void KNCallBlock::execute() {
    // A copy runs, so that the block may drop this action while it runs.
    if (Block block = _block) block();
}

KNCallBlockN* KNCallBlockN::actionWithBlock(Block block) {
    return platform::makeAutoreleased<KNCallBlockN>([&](KNCallBlockN& a) { return a.initWithBlock(std::move(block)); });
}

bool KNCallBlockN::initWithBlock(Block block) {
    if (!init()) return false;
    _block = std::move(block);
    return true;
}

KNCallBlockN* KNCallBlockN::copy() const {
    return platform::make<KNCallBlockN>([&](KNCallBlockN& a) { return a.initWithBlock(_block); }).leak();
}

void KNCallBlockN::update(double) { execute(); }

void KNCallBlockN::execute() {
    // The block is called even when targetAs gives null, so it must be ready for a null node.
    if (Block block = _block) block(targetAs<KNNode>(_target));
}

KNCallBlockO* KNCallBlockO::actionWithBlock(Block block, platform::Object* object) {
    return platform::makeAutoreleased<KNCallBlockO>(
        [&](KNCallBlockO& a) { return a.initWithBlock(std::move(block), object); });
}

bool KNCallBlockO::initWithBlock(Block block, platform::Object* object) {
    if (!init()) return false;
    _block = std::move(block);
    setObject(object);
    return true;
}

KNCallBlockO* KNCallBlockO::copy() const {
    // The argument object is shared with the copy, not duplicated.
    return platform::make<KNCallBlockO>([&](KNCallBlockO& a) { return a.initWithBlock(_block, _object); }).leak();
}

void KNCallBlockO::update(double) { execute(); }

void KNCallBlockO::execute() {
    // The block may drop this action, so the argument is held until the call returns.
    platform::Ref<platform::Object> argument = _object;
    if (Block block = _block) block(argument.get());
}
