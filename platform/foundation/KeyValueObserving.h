// Announced changes of named properties, and typed observers of them.
//
// An object that lets others watch its properties derives from
// KeyValueObservable and brackets every change of a watched property:
//
//   willChangeValueForKey("isFinished");
//   _state = State::Finished;
//   didChangeValueForKey("isFinished");
//
// Observers get both announcements on the changing thread, in the order they
// were added; an observer of a key also hears of changes of the keys that
// affect it (keysAffecting), as a derived property is watched through the
// stored one it is computed from:
//
//   platform::ObserverToken t = op->addObserver("isFinished",
//       [](const std::string& key, platform::KeyValueChange change) { ... });
//   op->removeObserver(t);
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"

namespace platform {

enum class KeyValueChange { Prior, After };

class KeyValueObservable {
public:
    using Observer = std::function<void(const std::string& key, KeyValueChange change)>;

    // Calls `observer` for changes of `key` (and of the keys affecting it).
    ObserverToken addObserver(const std::string& key, Observer observer);
    // False when the token is not (or no longer) registered here.
    bool removeObserver(const ObserverToken& token);
    std::size_t keyValueObserverCount() const;

    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);

protected:
    KeyValueObservable() = default;
    ~KeyValueObservable() = default;
    // The stored keys whose changes change the value of `key`.
    virtual std::vector<std::string> keysAffecting(const std::string& key) const;

private:
    struct Entry : Object {
        std::string key;
        Observer observer;
        std::atomic<bool> active{true};
    };
    void announce(const std::string& key, KeyValueChange change);

    mutable std::mutex _observersMutex;
    ObserverList<Entry> _observers;
};

}  // namespace platform
