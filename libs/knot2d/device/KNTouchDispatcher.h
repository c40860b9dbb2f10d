// KNTouchDispatcher: hands the GL view's touch events to the objects that
// registered for them, lowest priority number first. The director owns the
// one dispatcher and makes it the view's touch delegate.
//
//   dispatcher->addTargetedDelegate(menu, -128, true);   // asked first, swallows
//   dispatcher->addStandardDelegate(layer, 0);           // gets what is left
//   dispatcher->removeDelegate(menu);
//
// One delivery:
//
//   targeted handlers   each touch of the event, handler by handler in array
//                       order: began asks knTouchBegan (true claims the
//                       touch); later phases go only to handlers that claimed
//                       the touch, and ended/cancelled release the claim. A
//                       claimed touch of a swallowing handler is seen by no
//                       later targeted handler and leaves the standard set.
//   standard handlers   the remaining set, when not empty, to every standard
//                       handler in array order.
//
// Among equal priorities the most recently added handler comes first. While a
// delivery runs the dispatcher is locked: registrations and removals made from
// a callback are queued and applied when it ends (additions, then removals,
// then a removal of all).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "knot2d/device/KNTouchHandler.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Touch.h"

class KNTouchDispatcher : public platform::Object, public KNTouchDelegate {
public:
    // Older name: the shared director's touch dispatcher.
    static KNTouchDispatcher* sharedDispatcher();
    KNTouchDispatcher() = default;
    bool init();
    std::string description() const override;

    // The delegate must adopt KNTouchAllAtOnceDelegate. Asserts "Delegate
    // already added to touch dispatcher." when it is registered already.
    void addStandardDelegate(platform::Object* delegate, int priority);
    // The delegate must adopt KNTouchOneByOneDelegate.
    void addTargetedDelegate(platform::Object* delegate, int priority, bool swallowsTouches);
    // Null, and a delegate that is not registered, do nothing.
    void removeDelegate(platform::Object* delegate);
    void removeAllDelegates();

    // The handler of `delegate` (targeted first, then standard, then a queued
    // addition), or null.
    KNTouchHandler* findHandler(platform::Object* delegate) const;
    // Asserts "Got nil touch delegate!" and "Delegate not found!".
    void setPriority(int priority, platform::Object* delegate);

    // While false, events are dropped. True initially.
    bool dispatchEvents() const { return _dispatchEvents; }
    void setDispatchEvents(bool dispatch) { _dispatchEvents = dispatch; }

    // One delivery of phase `type` (kKNTouchBegan .. kKNTouchCancelled);
    // asserts "Invalid idx value" for anything else.
    void touches(const platform::TouchSet& touches, platform::Event* event, int type);

    // KNTouchDelegate: what the GL view calls.
    void touchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesMoved(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesEnded(const platform::TouchSet& touches, platform::Event* event) override;
    void touchesCancelled(const platform::TouchSet& touches, platform::Event* event) override;

    // The registered handlers in delivery order, for inspection.
    const std::vector<platform::Ref<KNTargetedTouchHandler>>& targetedHandlers() const { return _targetedHandlers; }
    const std::vector<platform::Ref<KNStandardTouchHandler>>& standardHandlers() const { return _standardHandlers; }
    bool isLocked() const { return _locked; }

protected:
    ~KNTouchDispatcher() override = default;

private:
    template <class H>
    void forceAddHandler(H* handler, std::vector<platform::Ref<H>>& array);
    void addHandler(KNTouchHandler* handler);
    void forceRemoveDelegate(platform::Object* delegate);
    void forceRemoveAllDelegates();
    bool removeDelegateFromAddQueue(platform::Object* delegate);
    bool removeDelegateFromRemoveQueue(platform::Object* delegate);
    void applyQueuedChanges();

    std::vector<platform::Ref<KNTargetedTouchHandler>> _targetedHandlers;  // ascending priority
    std::vector<platform::Ref<KNStandardTouchHandler>> _standardHandlers;  // ascending priority
    bool _locked = false;
    bool _toAdd = false;
    bool _toRemove = false;
    std::vector<platform::Ref<KNTouchHandler>> _handlersToAdd;
    std::vector<platform::Ref<platform::Object>> _handlersToRemove;
    bool _toQuit = false;
    bool _dispatchEvents = true;
};
