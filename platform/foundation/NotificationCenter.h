// Broadcasts within the process: a poster names an event, every observer that
// asked for that name (and that sender) is called.
//
//   auto* center = platform::NotificationCenter::defaultCenter();
//   center->addObserver(self, PF_SEL(Game::onResign), "UIApplicationWillResignActiveNotification", nullptr);
//   center->postNotification("UIApplicationWillResignActiveNotification", app);
//   center->removeObserver(self);          // typically in the observer's destructor
//
// Filters: an empty name matches every name, a null object every sender.
// Delivery is synchronous on the posting thread, in the order the observers
// were added. During a delivery observers may remove themselves or others (a
// removed observer is not called any more, not even for the post under way)
// and may add observers (called from the next post on). Observers are not
// retained: an observer removes itself before it goes, and one that is
// destroyed without doing so is skipped rather than called. While an observer
// is called it is retained, and so is the notification's object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Selector.h"
#include "platform/foundation/Value.h"

namespace platform {

class DispatchQueue;

class Notification : public Object {
public:
    // Autoreleased.
    static Notification* notification(const std::string& name, Object* object, Value userInfo = {});

    Notification(std::string name, Object* object, Value userInfo);

    const std::string& name() const { return _name; }
    Object* object() const { return _object.get(); }
    // A dictionary, or null when the poster gave none.
    const Value& userInfo() const { return _userInfo; }

    std::string description() const override;

private:
    std::string _name;
    Ref<Object> _object;  // held while the notification exists
    Value _userInfo;
};

class NotificationCenter : public Object {
public:
    using Block = std::function<void(Notification*)>;

    static NotificationCenter* defaultCenter();
    NotificationCenter() = default;

    // Calls `selector` on `observer` (with the notification, when the method
    // takes an argument) for matching posts.
    void addObserver(Object* observer, const Selector& selector, const std::string& name, Object* object);
    // Calls `block` for matching posts, on the posting thread when `queue` is
    // null, else queued on `queue` (the poster does not wait). Returns the
    // token to remove the observer with; the center keeps the block until then.
    ObserverToken addObserver(const std::string& name, Object* object, DispatchQueue* queue, Block block);
    void removeObserver(const ObserverToken& token);

    // Removes every registration of `observer`...
    void removeObserver(Object* observer);
    // ...or those that match: an empty name or a null object matches any.
    void removeObserver(Object* observer, const std::string& name, Object* object);

    void postNotification(Notification* notification);
    void postNotification(const std::string& name, Object* object, Value userInfo = {});

    // Registrations, for tests and diagnostics.
    std::size_t observerCount() const;

private:
    struct Entry;
    // Registers `entry` for posts of `name` from `object`.
    void add(std::shared_ptr<Entry> entry, const std::string& name, Object* object);
    std::vector<std::shared_ptr<Entry>> matching(const std::string& name, Object* object) const;

    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<Entry>> _entries;  // in order of registration
};

}  // namespace platform
