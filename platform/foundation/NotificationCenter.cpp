#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"

namespace platform {

// Notifications -------------------------------------------------------------

Notification* Notification::notification(const std::string& name, Object* object, Value userInfo) {
    return platform::makeAutoreleased<Notification>(name, object, std::move(userInfo));
}

Notification::Notification(std::string name, Object* object, Value userInfo)
    : _name(std::move(name)), _object(object), _userInfo(std::move(userInfo)) {}

std::string Notification::description() const {
    return "<Notification " + _name + "; object " + (_object ? _object->description() : std::string("none")) + ">";
}

// The center ----------------------------------------------------------------

// One registration. Entries are shared with the deliveries under way, which
// check `removed` before each call, so a removal takes effect at once.
struct NotificationCenter::Entry {
    Object* observer = nullptr;   // identity, for removal
    WeakRef<Object> observerRef;  // for calling: reads null once it is gone
    ObserverToken token;          // a block registration's token, held by the center
    Selector selector;
    Block block;
    Ref<DispatchQueue> queue;
    std::string name;           // empty: any name
    Object* object = nullptr;   // null: any sender
    WeakRef<Object> objectRef;  // a sender that is gone matches nothing
    std::atomic<bool> removed{false};

    // Whether a selector registration's observer was destroyed without
    // removing itself, or the sender it waits for is gone: it can never be
    // called again.
    // (Liveness is read without retaining: a retain taken here could turn
    // out to be the last reference and run a destructor under the lock.)
    bool isStale() const {
        if (!block && !observerRef.get()) return true;
        return object && !objectRef.get();
    }

    bool matches(const std::string& postedName, Object* postedObject) const {
        if (!name.empty() && name != postedName) return false;
        if (!object) return true;
        // The address alone could belong to a newer object.
        return object == postedObject && objectRef.get() != nullptr;
    }
};

namespace {

// Kept for the life of the process: objects may still remove themselves
// while the process exits, and any thread may post.
SharedInstance<NotificationCenter> gDefaultCenter;

}  // namespace

NotificationCenter* NotificationCenter::defaultCenter() { return gDefaultCenter.get(); }

void NotificationCenter::addObserver(Object* observer, const Selector& selector, const std::string& name,
                                     Object* object) {
    assertion(observer != nullptr, "NotificationCenter::addObserver: observer is null");
    assertion(static_cast<bool>(selector), "NotificationCenter::addObserver: selector is empty");
    auto e = std::make_shared<Entry>();
    e->observer = observer;
    e->observerRef = observer;
    e->selector = selector;
    add(std::move(e), name, object);
}

ObserverToken NotificationCenter::addObserver(const std::string& name, Object* object, DispatchQueue* queue,
                                              Block block) {
    assertion(static_cast<bool>(block), "NotificationCenter::addObserver: block is empty");
    ObserverToken token = ObserverToken::create();
    auto e = std::make_shared<Entry>();
    e->observer = token.identity();
    e->token = token;
    e->block = std::move(block);
    e->queue = queue;
    add(std::move(e), name, object);
    return token;
}

void NotificationCenter::add(std::shared_ptr<Entry> entry, const std::string& name, Object* object) {
    entry->name = name;
    entry->object = object;
    entry->objectRef = object;
    std::lock_guard lock(_mutex);
    _entries.push_back(std::move(entry));
}

void NotificationCenter::removeObserver(Object* observer) { removeObserver(observer, std::string(), nullptr); }

void NotificationCenter::removeObserver(const ObserverToken& token) { removeObserver(token.identity()); }

void NotificationCenter::removeObserver(Object* observer, const std::string& name, Object* object) {
    if (!observer) return;
    std::vector<std::shared_ptr<Entry>> gone;  // released after the lock: they may hold the last references of blocks
    {
        std::lock_guard lock(_mutex);
        auto keep = std::stable_partition(_entries.begin(), _entries.end(), [&](const std::shared_ptr<Entry>& e) {
            bool match =
                e->observer == observer && (name.empty() || e->name == name) && (!object || e->object == object);
            return !match;
        });
        for (auto it = keep; it != _entries.end(); ++it) {
            (*it)->removed.store(true, std::memory_order_release);
            gone.push_back(std::move(*it));
        }
        _entries.erase(keep, _entries.end());
    }
}

std::vector<std::shared_ptr<NotificationCenter::Entry>> NotificationCenter::matching(const std::string& name,
                                                                                     Object* object) const {
    std::lock_guard lock(_mutex);
    std::vector<std::shared_ptr<Entry>> out;
    for (auto& e : _entries)
        if (e->matches(name, object)) out.push_back(e);
    return out;
}

void NotificationCenter::postNotification(Notification* notification) {
    assertion(notification != nullptr, "NotificationCenter::postNotification: notification is null");
    Ref<Notification> keep(notification);  // and with it the object
    {
        // Forget registrations that can never be called again, so that a
        // forgotten removal does not grow the list for ever.
        std::vector<std::shared_ptr<Entry>> stale;
        std::lock_guard lock(_mutex);
        auto live = std::stable_partition(_entries.begin(), _entries.end(),
                                          [](const std::shared_ptr<Entry>& e) { return !e->isStale(); });
        for (auto it = live; it != _entries.end(); ++it) stale.push_back(std::move(*it));
        _entries.erase(live, _entries.end());
    }
    for (auto& e : matching(notification->name(), notification->object())) {
        if (e->removed.load(std::memory_order_acquire)) continue;
        if (e->block) {
            if (e->queue && !e->queue->isCurrent()) {
                e->queue->async([e, keep] {
                    if (!e->removed.load(std::memory_order_acquire)) e->block(keep.get());
                });
            } else {
                e->block(notification);
            }
            continue;
        }
        Ref<Object> observer = e->observerRef.lock();  // kept alive while it is called
        if (!observer) continue;
        if (e->selector.accepts<Notification*>()) {
            e->selector.invoke(observer.get(), notification);
        } else {
            e->selector.invoke(observer.get(), static_cast<Object*>(notification));
        }
    }
}

void NotificationCenter::postNotification(const std::string& name, Object* object, Value userInfo) {
    auto n = make<Notification>(name, object, std::move(userInfo));
    postNotification(n.get());
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

}  // namespace platform
