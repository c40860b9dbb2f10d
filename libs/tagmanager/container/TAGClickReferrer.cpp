#include "tagmanager/container/TAGClickReferrer.h"

#include <mutex>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/URL.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// The referrers read so far, by conversion id: read and changed on the
// threads that push (the listener), the program's end included, so the
// cache lives as long as the process.
class TAGReferrerCache : public platform::Object {
public:
    std::mutex mutex;
    std::optional<std::map<std::string, std::string>> map;  // guarded by mutex
};
platform::SharedInstance<TAGReferrerCache> gReferrerCache;

std::mutex& cacheMutex() { return gReferrerCache.get()->mutex; }
std::optional<std::map<std::string, std::string>>& cache() { return gReferrerCache.get()->map; }

// Writes of the file one after another: two writes in flight at once could
// land in the wrong order and leave the older map in the file.
platform::SharedInstance<platform::DispatchQueue> gReferrerWriteQueue;

platform::DispatchQueue* referrerWriteQueue() {
    return gReferrerWriteQueue.getMade([] {
        return platform::Ref<platform::DispatchQueue>(platform::DispatchQueue::serial("tagmanager.clickreferrer"));
    });
}

std::map<std::string, std::string> readFile() {
    std::map<std::string, std::string> out;
    auto list = TAGPropertyListUtil::readPropertyList(TAGClickReferrerUtil::kPropertyListName);
    if (!list || !list->isDictionary()) return out;
    for (const auto& [key, value] : list->dictionaryValue())
        if (value.isString()) out[key] = value.string();
    return out;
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
    platform::Value::Dictionary snapshot;
    {
        std::lock_guard lock(cacheMutex());
        if (!cache()) cache() = readFile();
        (*cache())[*conversionId] = referrer;
        for (const auto& [key, value] : *cache()) snapshot[key] = platform::Value(value);
    }
    // Queued while the map is still the one just made: the writes keep the
    // order of the changes.
    referrerWriteQueue()->async([snapshot = platform::Value(std::move(snapshot))] {
        TAGPropertyListUtil::writePropertyList(kPropertyListName, snapshot);
    });
}

std::optional<std::string> TAGClickReferrerUtil::clickReferrerForConversionId(
    const std::string& conversionId, const std::optional<std::string>& component) {
    std::string referrer;
    {
        std::lock_guard lock(cacheMutex());
        auto found = cache() ? cache()->find(conversionId) : std::map<std::string, std::string>::iterator();
        if (cache() && found != cache()->end()) {
            referrer = found->second;
        } else {
            auto fromFile = readFile();
            auto entry = fromFile.find(conversionId);
            referrer = entry == fromFile.end() ? "" : entry->second;
            if (cache()) (*cache())[conversionId] = referrer;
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
