// The two ways an object can receive touches from the touch dispatcher, and
// the dispatcher's record of one registration.
//
//   class Board : public KNNode, public KNTouchOneByOneDelegate {
//       bool knTouchBegan(platform::Touch* t, platform::Event*) override { return hits(t); }
//       void knTouchEnded(platform::Touch* t, platform::Event*) override { drop(t); }
//   };
//   dispatcher->addTargetedDelegate(board, -10, true);   // board claims and swallows
//
// A targeted ("one by one") delegate is offered each touch as it begins and
// then receives only the touches it claimed; a standard ("all at once")
// delegate receives every event as a set of touches. The phases a delegate
// handles form its enabled mask (began 1, moved 2, ended 4, cancelled 8); the
// operations it does not override do nothing, so the default mask is all four.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Touch.h"

// Touch phases as the dispatcher counts them, and their mask bits.
enum KNTouchType : int {
    kKNTouchBegan = 0,
    kKNTouchMoved = 1,
    kKNTouchEnded = 2,
    kKNTouchCancelled = 3,
    kKNTouchMax = 4,
};

enum KNTouchSelectorFlag : int {
    kKNTouchSelectorBeganBit = 1 << 0,
    kKNTouchSelectorMovedBit = 1 << 1,
    kKNTouchSelectorEndedBit = 1 << 2,
    kKNTouchSelectorCancelledBit = 1 << 3,
    kKNTouchSelectorAllBits = 0xF,
};

// Sees touches one at a time. Returning true from knTouchBegan claims the
// touch: the later phases of that touch come to this delegate.
class KNTouchOneByOneDelegate {
public:
    virtual bool knTouchBegan(platform::Touch* touch, platform::Event* event) = 0;
    virtual void knTouchMoved(platform::Touch* touch, platform::Event* event) { (void)touch, (void)event; }
    virtual void knTouchEnded(platform::Touch* touch, platform::Event* event) { (void)touch, (void)event; }
    virtual void knTouchCancelled(platform::Touch* touch, platform::Event* event) { (void)touch, (void)event; }
    // The phase bits of the operations this delegate handles. Began is always
    // asked, whatever the mask says.
    virtual int knTouchImplementedPhases() const { return kKNTouchSelectorAllBits; }

protected:
    ~KNTouchOneByOneDelegate() = default;
};

// Sees every event as the set of its touches.
class KNTouchAllAtOnceDelegate {
public:
    virtual void knTouchesBegan(const platform::TouchSet& touches, platform::Event* event) {
        (void)touches, (void)event;
    }
    virtual void knTouchesMoved(const platform::TouchSet& touches, platform::Event* event) {
        (void)touches, (void)event;
    }
    virtual void knTouchesEnded(const platform::TouchSet& touches, platform::Event* event) {
        (void)touches, (void)event;
    }
    virtual void knTouchesCancelled(const platform::TouchSet& touches, platform::Event* event) {
        (void)touches, (void)event;
    }
    virtual int knTouchesImplementedPhases() const { return kKNTouchSelectorAllBits; }

protected:
    ~KNTouchAllAtOnceDelegate() = default;
};

// What the GL view hands its touch events to (the dispatcher adopts it).
class KNTouchDelegate {
public:
    virtual void touchesBegan(const platform::TouchSet& touches, platform::Event* event) = 0;
    virtual void touchesMoved(const platform::TouchSet& touches, platform::Event* event) = 0;
    virtual void touchesEnded(const platform::TouchSet& touches, platform::Event* event) = 0;
    virtual void touchesCancelled(const platform::TouchSet& touches, platform::Event* event) = 0;

protected:
    ~KNTouchDelegate() = default;
};

// One registration: the delegate (retained, so the dispatcher keeps it alive
// until it is removed), its priority and the phases it handles.
class KNTouchHandler : public platform::Object {
public:
    static KNTouchHandler* handlerWithDelegate(platform::Object* delegate, int priority);
    // Asserts "Touch delegate may not be nil".
    bool initWithDelegate(platform::Object* delegate, int priority);

    platform::Object* delegate() const { return _delegate.get(); }
    void setDelegate(platform::Object* delegate) { _delegate = delegate; }
    int priority() const { return _priority; }
    void setPriority(int priority) { _priority = priority; }
    int enabledSelectors() const { return _enabledSelectors; }
    void setEnabledSelectors(int mask) { _enabledSelectors = mask; }

    std::string description() const override;

protected:
    ~KNTouchHandler() override = default;

    platform::Ref<platform::Object> _delegate;
    int _priority = 0;
    int _enabledSelectors = 0;
};

// A registration of a KNTouchAllAtOnceDelegate.
class KNStandardTouchHandler : public KNTouchHandler {
public:
    static KNStandardTouchHandler* handlerWithDelegate(platform::Object* delegate, int priority);
    // Also asserts that the delegate adopts KNTouchAllAtOnceDelegate.
    bool initWithDelegate(platform::Object* delegate, int priority);

    KNTouchAllAtOnceDelegate* standardDelegate() const { return _standard; }

protected:
    ~KNStandardTouchHandler() override = default;

private:
    KNTouchAllAtOnceDelegate* _standard = nullptr;  // the delegate, seen through its protocol
};

// A registration of a KNTouchOneByOneDelegate, with the touches it claimed
// and has not yet seen end or be cancelled.
class KNTargetedTouchHandler : public KNTouchHandler {
public:
    static KNTargetedTouchHandler* handlerWithDelegate(platform::Object* delegate, int priority, bool swallowsTouches);
    // Also asserts that the delegate adopts KNTouchOneByOneDelegate.
    bool initWithDelegate(platform::Object* delegate, int priority, bool swallowsTouches);

    bool swallowsTouches() const { return _swallowsTouches; }
    void setSwallowsTouches(bool swallows) { _swallowsTouches = swallows; }
    // Retained while claimed.
    const std::vector<platform::Ref<platform::Touch>>& claimedTouches() const { return _claimedTouches; }
    bool hasClaimed(const platform::Touch* touch) const;
    void claim(platform::Touch* touch);
    void unclaim(const platform::Touch* touch);

    KNTouchOneByOneDelegate* targetedDelegate() const { return _targeted; }

protected:
    ~KNTargetedTouchHandler() override = default;

private:
    bool _swallowsTouches = false;
    std::vector<platform::Ref<platform::Touch>> _claimedTouches;
    KNTouchOneByOneDelegate* _targeted = nullptr;  // the delegate, seen through its protocol
};
