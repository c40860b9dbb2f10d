/*
 * Keeps observers in a list guarded by a mutex and sends both kinds of announcement through
 * announce, which matches an entry by its own key or by the keys affecting it.
 */
#include "platform/foundation/KeyValueObserving.h"

#include <algorithm>

namespace platform {

ObserverToken KeyValueObservable::addObserver(const std::string& key, Observer observer) {
    Ref<Entry> entry = make<Entry>();
    entry->key = key;
    entry->observer = std::move(observer);
    std::lock_guard lock(_observersMutex);
    return _observers.add(entry);
}

bool KeyValueObservable::removeObserver(const ObserverToken& token) {
    std::lock_guard lock(_observersMutex);
    return _observers.remove(token);
}

std::size_t KeyValueObservable::keyValueObserverCount() const {
    std::lock_guard lock(_observersMutex);
    return _observers.size();
}

std::vector<std::string> KeyValueObservable::keysAffecting(const std::string&) const { return {}; }

void KeyValueObservable::willChangeValueForKey(const std::string& key) { announce(key, KeyValueChange::Prior); }

void KeyValueObservable::didChangeValueForKey(const std::string& key) { announce(key, KeyValueChange::After); }

void KeyValueObservable::announce(const std::string& key, KeyValueChange change) {
    // Observers run on this copy with the lock released, because std::mutex is not recursive and
    // an observer that adds or removes one would deadlock. One added meanwhile hears only later
    // announcements.
    std::vector<Ref<Entry>> entries;
    {
        std::lock_guard lock(_observersMutex);
        entries = _observers.snapshot();
    }
    for (auto& e : entries) {
        if (!e->active) continue;
        if (e->key == key) {
            e->observer(e->key, change);
            continue;
        }
        // The observer is told the key it registered for, not the stored key that changed.
        auto affecting = keysAffecting(e->key);
        if (std::find(affecting.begin(), affecting.end(), key) != affecting.end()) e->observer(e->key, change);
    }
}

}  // namespace platform
