// A thread-safe in-memory store of objects by key. It may let entries go on
// its own when a count limit is set (oldest stored first); without a limit it
// keeps everything until removeAllObjects.
//
//   cache->setObject(image, url);
//   platform::Ref<platform::Object> hit = cache->objectForKey(url);
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/foundation/Object.h"

namespace platform {

class Cache : public Object {
public:
    Ref<Object> objectForKey(const std::string& key) const;
    void setObject(Object* object, const std::string& key);
    void removeObjectForKey(const std::string& key);
    void removeAllObjects();
    std::size_t count() const;
    // 0: no limit.
    void setCountLimit(std::size_t limit);

private:
    void evictLocked();
    mutable std::mutex _mutex;
    std::map<std::string, Ref<Object>> _objects;
    std::deque<std::string> _order;  // keys, oldest first
    std::size_t _countLimit = 0;
};

}  // namespace platform
