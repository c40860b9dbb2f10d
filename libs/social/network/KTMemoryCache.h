// A thread-safe in-memory cache of values by key, bounded by a count of
// entries and by a total cost. When either bound is passed, the entries used
// least recently go first.
//
//   KTMemoryCache<platform::Data> cache;
//   cache.setTotalCostLimit(1 << 20);
//   cache.setObject(data, url, data.size());
//   std::optional<platform::Data> hit = cache.objectForKey(url);
//
// The eviction handler hears of every entry that leaves the cache, whether it
// was pushed out by a bound or removed by its key, so that an owner can write
// back what it still needs. It is called after the cache's lock is dropped,
// on the thread whose call made the entry leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <class V>
class KTMemoryCache {
public:
    using EvictionHandler = std::function<void(const V& value)>;

    // The handler must be set before the cache is shared between threads.
    void setEvictionHandler(EvictionHandler handler) { _evicted = std::move(handler); }

    std::optional<V> objectForKey(const std::string& key) {
        std::lock_guard lock(_mutex);
        auto it = _entries.find(key);
        if (it == _entries.end()) return std::nullopt;
        _order.splice(_order.end(), _order, it->second);  // now the most recently used
        return it->second->value;
    }

    void setObject(V value, const std::string& key, std::uint64_t cost = 0) {
        changeAndTrim([&] {
            auto it = _entries.find(key);
            if (it != _entries.end()) {
                _totalCost -= it->second->cost;
                it->second->value = std::move(value);
                it->second->cost = cost;
                _order.splice(_order.end(), _order, it->second);
            } else {
                _order.push_back(Entry{key, std::move(value), cost});
                _entries.emplace(key, std::prev(_order.end()));
            }
            _totalCost += cost;
        });
    }

    void removeObjectForKey(const std::string& key) {
        std::vector<V> gone;
        {
            std::lock_guard lock(_mutex);
            auto it = _entries.find(key);
            if (it == _entries.end()) return;
            _totalCost -= it->second->cost;
            gone.push_back(std::move(it->second->value));
            _order.erase(it->second);
            _entries.erase(it);
        }
        notify(gone);
    }

    void removeAllObjects() {
        std::vector<V> gone;
        {
            std::lock_guard lock(_mutex);
            for (auto& entry : _order) gone.push_back(std::move(entry.value));
            _order.clear();
            _entries.clear();
            _totalCost = 0;
        }
        notify(gone);
    }

    // Every value, least recently used first.
    std::vector<V> values() const {
        std::lock_guard lock(_mutex);
        std::vector<V> all;
        for (const auto& entry : _order) all.push_back(entry.value);
        return all;
    }

    std::size_t count() const {
        std::lock_guard lock(_mutex);
        return _entries.size();
    }
    std::uint64_t totalCost() const {
        std::lock_guard lock(_mutex);
        return _totalCost;
    }

    // 0: no bound.
    std::size_t countLimit() const {
        std::lock_guard lock(_mutex);
        return _countLimit;
    }
    void setCountLimit(std::size_t limit) {
        changeAndTrim([&] { _countLimit = limit; });
    }
    std::uint64_t totalCostLimit() const {
        std::lock_guard lock(_mutex);
        return _totalCostLimit;
    }
    void setTotalCostLimit(std::uint64_t limit) {
        changeAndTrim([&] { _totalCostLimit = limit; });
    }

private:
    struct Entry {
        std::string key;
        V value;
        std::uint64_t cost;
    };

    bool overLocked() const {
        return (_countLimit && _entries.size() > _countLimit) || (_totalCostLimit && _totalCost > _totalCostLimit);
    }
    // Runs `change` under the lock, then lets go of what no longer fits.
    template <class Change>
    void changeAndTrim(Change&& change) {
        std::vector<V> gone;
        {
            std::lock_guard lock(_mutex);
            change();
            trimLocked(gone);
        }
        notify(gone);
    }
    void trimLocked(std::vector<V>& gone) {
        while (!_order.empty() && overLocked()) {
            Entry& oldest = _order.front();
            _totalCost -= oldest.cost;
            gone.push_back(std::move(oldest.value));
            _entries.erase(oldest.key);
            _order.pop_front();
        }
    }
    void notify(const std::vector<V>& gone) const {
        if (!_evicted) return;
        for (const V& value : gone) _evicted(value);
    }

    mutable std::mutex _mutex;
    std::list<Entry> _order;  // least recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> _entries;
    std::uint64_t _totalCost = 0;
    std::size_t _countLimit = 0;
    std::uint64_t _totalCostLimit = 0;
    EvictionHandler _evicted;
};
