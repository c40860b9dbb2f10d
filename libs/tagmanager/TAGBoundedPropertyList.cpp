#include "tagmanager/TAGBoundedPropertyList.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/foundation/Value.h"
#include "tagmanager/TAGPropertyListUtil.h"

// The entries by key, and the order they were written in.
class TAGBoundedPropertyList::Entries {
public:
    Entries(TAGLimit entries, TAGLimit bytes) : _maxEntries(entries.value), _maxBytes(bytes.value) {}

    const std::string* find(const std::string& key) const {
        auto found = _byKey.find(key);
        return found == _byKey.end() ? nullptr : &found->second.value;
    }
    bool set(const std::string& key, std::string value) {
        const std::size_t bytes = key.size() + value.size();
        if (bytes > _maxBytes) return false;
        erase(key);
        _byAge.emplace(++_written, key);
        _byKey.emplace(key, Entry{std::move(value), _written});
        _bytes += bytes;
        while (_byKey.size() > _maxEntries || _bytes > _maxBytes) erase(_byAge.begin()->second);
        return true;
    }
    platform::Value snapshot() const {
        platform::Value::Dictionary out;
        for (const auto& [key, entry] : _byKey) out[key] = platform::Value(entry.value);
        return platform::Value(std::move(out));
    }
    // Whether a write is queued that will see this map as it is when the
    // write runs.
    bool writeQueued = false;

private:
    struct Entry {
        std::string value;
        std::uint64_t written;
    };
    void erase(const std::string& key) {
        auto found = _byKey.find(key);
        if (found == _byKey.end()) return;
        _bytes -= found->first.size() + found->second.value.size();
        _byAge.erase(found->second.written);
        _byKey.erase(found);
    }

    const std::size_t _maxEntries;
    const std::size_t _maxBytes;
    std::map<std::string, Entry> _byKey;
    std::map<std::uint64_t, std::string> _byAge;  // order of writing -> key
    std::uint64_t _written = 0;
    std::size_t _bytes = 0;
};

TAGBoundedPropertyList::TAGBoundedPropertyList(std::string fileName, std::string input, TAGLimit entries,
                                               TAGLimit bytes)
    : _fileName(std::move(fileName)),
      _input(std::move(input)),
      _entries(entries),
      _bytes(bytes),
      _writes(platform::DispatchQueue::serial("tagmanager." + _fileName)) {}

TAGBoundedPropertyList::~TAGBoundedPropertyList() = default;

TAGBoundedPropertyList::Entries& TAGBoundedPropertyList::loadedLocked() {
    if (_map) return *_map;
    _map = std::make_shared<Entries>(_entries, _bytes);
    // A file the limits could not have made is not read (an older program
    // kept every entry): a property list takes a few bytes an entry more
    // than its text, hence the slack.
    const std::size_t maxFileBytes = 2 * _bytes.value + 64 * _entries.value + (64u << 10);
    std::error_code error;
    const auto size = std::filesystem::file_size(TAGPropertyListUtil::plistFilePath(_fileName), error);
    if (!error && size > maxFileBytes) {
        TAGLimits::refuse("Saved " + _fileName, _bytes, static_cast<std::size_t>(size));
        return *_map;
    }
    auto list = TAGPropertyListUtil::readPropertyList(_fileName);
    if (!list || !list->isDictionary()) return *_map;
    for (const auto& [key, value] : list->dictionaryValue())
        if (value.isString()) _map->set(key, value.string());
    return *_map;
}

std::optional<std::string> TAGBoundedPropertyList::get(const std::string& key) {
    std::lock_guard lock(_mutex);
    const std::string* found = loadedLocked().find(key);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

bool TAGBoundedPropertyList::set(const std::string& key, std::string value) {
    if (!TAGLimits::within(_input, _bytes, key.size() + value.size())) return false;
    std::lock_guard lock(_mutex);
    loadedLocked().set(key, std::move(value));
    queueWriteLocked();
    return true;
}

void TAGBoundedPropertyList::forget() {
    std::lock_guard lock(_mutex);
    _map.reset();
}

void TAGBoundedPropertyList::waitForWrites() {
    _writes->sync([] {});
}

// The write takes the map as it is when it runs, so however often the map
// changes meanwhile, it is copied and written once.
void TAGBoundedPropertyList::queueWriteLocked() {
    if (std::exchange(_map->writeQueued, true)) return;
    platform::Ref<TAGBoundedPropertyList> self(this);
    _writes->async([self, map = _map] {
        platform::Value snapshot;
        {
            std::lock_guard lock(self->_mutex);
            map->writeQueued = false;
            snapshot = map->snapshot();
        }
        TAGPropertyListUtil::writePropertyList(self->_fileName, snapshot);
    });
}
