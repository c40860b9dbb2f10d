/*
 * Keeps objects in a map and their keys in a queue, both changed together under one mutex so that
 * each stored key stands in the queue once. Eviction takes keys from the queue's front.
 */
#include "platform/foundation/Cache.h"

#include <algorithm>

namespace platform {

Ref<Object> Cache::objectForKey(const std::string& key) const {
    std::lock_guard lock(_mutex);
    auto it = _objects.find(key);
    return it == _objects.end() ? Ref<Object>() : it->second;
}

void Cache::setObject(Object* object, const std::string& key) {
    // Handled before locking, because removeObjectForKey takes the same mutex.
    if (!object) return removeObjectForKey(key);
    // Outlives the lock, so the replaced object is released after unlocking.
    Ref<Object> old;
    std::lock_guard lock(_mutex);
    auto it = _objects.find(key);
    if (it != _objects.end()) {
        old = std::move(it->second);
        it->second = object;
        // A replaced object keeps its key's old place in the queue.
        return;
    }
    _objects.emplace(key, object);
    _order.push_back(key);
    evictLocked();
}

void Cache::removeObjectForKey(const std::string& key) {
    Ref<Object> old;
    std::lock_guard lock(_mutex);
    auto it = _objects.find(key);
    if (it == _objects.end()) return;
    old = std::move(it->second);
    _objects.erase(it);
    _order.erase(std::find(_order.begin(), _order.end(), key));
}

void Cache::removeAllObjects() {
    std::map<std::string, Ref<Object>> old;
    std::lock_guard lock(_mutex);
    old.swap(_objects);
    _order.clear();
}

std::size_t Cache::count() const {
    std::lock_guard lock(_mutex);
    return _objects.size();
}

void Cache::setCountLimit(std::size_t limit) {
    std::lock_guard lock(_mutex);
    _countLimit = limit;
    evictLocked();
}

void Cache::evictLocked() {
    // With a limit of 2, storing a, b, c drops a.
    while (_countLimit && _objects.size() > _countLimit) {
        _objects.erase(_order.front());
        _order.pop_front();
    }
}

}  // namespace platform
