#include "tagmanager/container/TAGClickReferrer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/URL.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// The referrers kept, by conversion id, within the limits of ids and bytes:
// the least recently written go first to make room.
class ReferrerMap {
public:
    const std::string* find(const std::string& id) const {
        auto found = _byId.find(id);
        return found == _byId.end() ? nullptr : &found->second.referrer;
    }
    // False, changing nothing, for a referrer that alone is past the limit.
    bool set(const std::string& id, std::string referrer) {
        const std::size_t bytes = id.size() + referrer.size();
        if (bytes > TAGLimits::kReferrerBytes.value) return false;
        erase(id);
        _byAge.emplace(++_written, id);
        _byId.emplace(id, Entry{std::move(referrer), _written});
        _bytes += bytes;
        while (_byId.size() > TAGLimits::kReferrerIds.value || _bytes > TAGLimits::kReferrerBytes.value)
            erase(_byAge.begin()->second);
        return true;
    }
    platform::Value snapshot() const {
        platform::Value::Dictionary out;
        for (const auto& [id, entry] : _byId) out[id] = platform::Value(entry.referrer);
        return platform::Value(std::move(out));
    }
    // Whether a write of the file is queued that will see this map as it
    // is when the write runs.
    bool writeQueued = false;

private:
    struct Entry {
        std::string referrer;
        std::uint64_t written;
    };
    void erase(const std::string& id) {
        auto found = _byId.find(id);
        if (found == _byId.end()) return;
        _bytes -= found->first.size() + found->second.referrer.size();
        _byAge.erase(found->second.written);
        _byId.erase(found);
    }

    std::map<std::string, Entry> _byId;
    std::map<std::uint64_t, std::string> _byAge;  // order of writing -> id
    std::uint64_t _written = 0;
    std::size_t _bytes = 0;
};

// The referrers read so far: read and changed on the threads that push (the
// listener), the program's end included, so the cache lives as long as the
// process. A queued write holds the map it writes.
class TAGReferrerCache : public platform::Object {
public:
    std::mutex mutex;
    std::shared_ptr<ReferrerMap> map;  // guarded by mutex; null until first filled
};
platform::SharedInstance<TAGReferrerCache> gReferrerCache;

std::mutex& cacheMutex() { return gReferrerCache.get()->mutex; }
std::shared_ptr<ReferrerMap>& cache() { return gReferrerCache.get()->map; }

// Writes of the file one after another: two writes in flight at once could
// land in the wrong order and leave the older map in the file.
platform::SharedInstance<platform::DispatchQueue> gReferrerWriteQueue;

platform::DispatchQueue* referrerWriteQueue() {
    return gReferrerWriteQueue.getMade([] {
        return platform::Ref<platform::DispatchQueue>(platform::DispatchQueue::serial("tagmanager.clickreferrer"));
    });
}

// A file that the map's limits could not have made is not read (an older
// program kept every referrer); a property list takes a few bytes more than
// its text, hence the slack.
constexpr std::size_t kMaxReferrerFileBytes = 2 * TAGLimits::kReferrerBytes.value + (64u << 10);

ReferrerMap readReferrerFile() {
    ReferrerMap out;
    std::error_code error;
    const auto size =
        std::filesystem::file_size(TAGPropertyListUtil::plistFilePath(TAGClickReferrerUtil::kPropertyListName), error);
    if (!error && size > kMaxReferrerFileBytes) {
        TAGLimits::refuse("Saved click referrers", TAGLimits::kReferrerBytes, static_cast<std::size_t>(size));
        return out;
    }
    auto list = TAGPropertyListUtil::readPropertyList(TAGClickReferrerUtil::kPropertyListName);
    if (!list || !list->isDictionary()) return out;
    for (const auto& [key, value] : list->dictionaryValue())
        if (value.isString()) out.set(key, value.string());
    return out;
}

// Queues a write of `map` unless one is queued: the write takes the map as
// it is when it runs, so however often the map changes meanwhile, it is
// copied and written once.
void queueReferrerWrite(const std::shared_ptr<ReferrerMap>& map) {
    if (std::exchange(map->writeQueued, true)) return;
    referrerWriteQueue()->async([map] {
        platform::Value snapshot;
        {
            std::lock_guard lock(cacheMutex());
            map->writeQueued = false;
            snapshot = map->snapshot();
        }
        TAGPropertyListUtil::writePropertyList(TAGClickReferrerUtil::kPropertyListName, snapshot);
    });
}

}  // namespace

std::map<std::string, std::string> TAGClickReferrerUtil::parseComponentsFromQueryParameters(
    const std::optional<std::string>& query) {
    std::map<std::string, std::string> components;
    if (!query) return components;
    std::size_t start = 0;
    while (start <= query->size()) {
        const std::size_t end = std::min(query->find('&', start), query->size());
        const std::string piece = query->substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (equals != std::string::npos && piece.find('=', equals + 1) == std::string::npos) {
            auto key = TAGValueEscapeUtil::urlDecode(piece.substr(0, equals));
            auto value = TAGValueEscapeUtil::urlDecode(piece.substr(equals + 1));
            if (key && value) components[*key] = *value;
        } else {
            TAGLog::warning("Invalid component: " + piece);
        }
        start = end + 1;
    }
    return components;
}

std::optional<std::string> TAGClickReferrerUtil::extractComponent(const std::optional<std::string>& component,
                                                                  const std::optional<std::string>& referrer) {
    if (!referrer) return std::nullopt;
    if (!component) return referrer->empty() ? std::nullopt : referrer;
    auto components = parseComponentsFromQueryParameters(referrer);
    auto found = components.find(*component);
    if (found == components.end()) return std::nullopt;
    return found->second;
}

void TAGClickReferrerUtil::addClickReferrer(const std::string& referrer) {
    auto conversionId = extractComponent(std::string("conv"), referrer);
    if (!conversionId || conversionId->empty()) return;
    if (!TAGLimits::within("Click referrer", TAGLimits::kReferrerBytes, conversionId->size() + referrer.size())) return;
    std::lock_guard lock(cacheMutex());
    if (!cache()) cache() = std::make_shared<ReferrerMap>(readReferrerFile());
    cache()->set(*conversionId, referrer);
    queueReferrerWrite(cache());
}

std::optional<std::string> TAGClickReferrerUtil::clickReferrerForConversionId(
    const std::string& conversionId, const std::optional<std::string>& component) {
    std::string referrer;
    {
        std::lock_guard lock(cacheMutex());
        const std::string* cached = cache() ? cache()->find(conversionId) : nullptr;
        if (cached) {
            referrer = *cached;
        } else {
            ReferrerMap fromFile = readReferrerFile();
            const std::string* entry = fromFile.find(conversionId);
            referrer = entry ? *entry : "";
            if (cache()) cache()->set(conversionId, referrer);
        }
    }
    return extractComponent(component, referrer);
}

void TAGClickReferrerUtil::clearCache() {
    std::lock_guard lock(cacheMutex());
    cache().reset();
}

void TAGClickReferrerUtil::waitForWrites() {
    referrerWriteQueue()->sync([] {});
}

void TAGAdClickReferrerListener::changed(TAGDictionary* update) {
    if (!update) return;
    platform::Object* url = nullptr;
    if (auto* ptm = dynamic_cast<TAGDictionary*>(update->objectForKey("ptm"))) url = ptm->objectForKey("url");
    if (auto* dotted = update->objectForKey("ptm.url")) url = dotted;
    auto* text = dynamic_cast<TAGString*>(url);
    if (!text) return;
    auto parsed = platform::URL::parse(text->string());
    if (!parsed || !parsed->hasQuery()) return;
    auto components = TAGClickReferrerUtil::parseComponentsFromQueryParameters(parsed->query());
    auto referrer = components.find("referrer");
    if (referrer != components.end()) TAGClickReferrerUtil::addClickReferrer(referrer->second);
}
