#include "tagmanager/tags/TAGArbitraryPixel.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/DispatchQueue.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// The ids of every image-pixel tag of the process. Read by tags firing and
// by hits' late completions on any thread, the program's end included: the
// ids live as long as the process.
class UnrepeatableIds : public platform::Object {
public:
    std::mutex mutex;
    std::map<std::string, std::string> sent;  // id -> "true", as the file keeps them
    std::set<std::string> storing;            // ids whose hit is being stored
};
platform::SharedInstance<UnrepeatableIds> gUnrepeatableIds;

UnrepeatableIds& ids() { return *gUnrepeatableIds.get(); }

// Writes in the order asked: a later snapshot never loses to an earlier one.
platform::SharedInstance<platform::DispatchQueue> gWriteQueue;

platform::DispatchQueue* writeQueue() {
    return gWriteQueue.getMade([] {
        return platform::Ref<platform::DispatchQueue>(
            platform::DispatchQueue::serial("TAGArbitraryPixel.unrepeatable"));
    });
}

bool idProcessedLocked(UnrepeatableIds& state, const std::string& id) {
    if (state.sent.count(id) || state.storing.count(id)) return true;
    auto onDisk = TAGPropertyListUtil::readPropertyList(TAGArbitraryPixel::kUnrepeatableFileName);
    if (onDisk && onDisk->isDictionary() && onDisk->dictionaryValue().count(id)) {
        state.sent[id] = "true";
        return true;
    }
    return false;
}

void recordStored(const std::string& id, bool stored) {
    UnrepeatableIds& state = ids();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.storing.erase(id);
    if (!stored) return;
    state.sent[id] = "true";
    platform::Value::Dictionary snapshot;
    for (const auto& [key, value] : state.sent) snapshot[key] = platform::Value(value);
    writeQueue()->async([snapshot = std::move(snapshot)] {
        TAGPropertyListUtil::writePropertyList(TAGArbitraryPixel::kUnrepeatableFileName, platform::Value(snapshot));
    });
}

}  // namespace

TAGArbitraryPixel* TAGArbitraryPixel::arbitraryPixel() { return platform::makeAutoreleased<TAGArbitraryPixel>(); }

TAGHitSender* TAGArbitraryPixel::getHitSender() { return TAGDispatcher::instance(); }

bool TAGArbitraryPixel::idProcessed(const std::string& id) {
    UnrepeatableIds& state = ids();
    std::lock_guard<std::mutex> lock(state.mutex);
    return idProcessedLocked(state, id);
}

void TAGArbitraryPixel::clearCache() {
    UnrepeatableIds& state = ids();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.sent.clear();
}

void TAGArbitraryPixel::waitForPendingWrites() {
    writeQueue()->sync([] {});
}

void TAGArbitraryPixel::evaluateTrackingTag(const TAGFunctionParameters& parameters) {
    std::optional<std::string> id;
    if (TAGPValuePtr unrepeatable = parameter(parameters, unrepeatableKey())) {
        id = TAGTypes::valueToString(unrepeatable)->string();
        UnrepeatableIds& state = ids();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (idProcessedLocked(state, *id)) return;
        state.storing.insert(*id);
    }
    std::string url = TAGTypes::valueToString(parameter(parameters, urlKey()))->string();

    if (TAGPValuePtr additional = parameter(parameters, additionalParamsKey())) {
        platform::Ref<platform::Object> object = TAGTypes::valueToObject(additional);
        auto* list = dynamic_cast<TAGArray*>(object.get());
        std::string pairs;
        std::string problem;
        if (!list) {
            problem = "ArbitraryPixel: additional params not a list: not sending partial hit: " + url;
        } else {
            for (std::size_t i = 0; i < list->count() && problem.empty(); ++i) {
                auto* map = dynamic_cast<TAGDictionary*>(list->objectAtIndex(i));
                if (!map) {
                    problem = "ArbitraryPixel: additional params contains non-map: not sending partial hit: " + url;
                    break;
                }
                for (const auto& [key, value] : map->entries()) {
                    if (!pairs.empty()) pairs += "&";
                    pairs += TAGValueEscapeUtil::urlEncode(TAGTypes::objectToString(key.get())->string()) + "=" +
                             TAGValueEscapeUtil::urlEncode(TAGTypes::objectToString(value.get())->string());
                }
            }
        }
        if (!problem.empty()) {
            TAGLog::warning(problem);
            if (id) recordStored(*id, false);
            return;
        }
        url += (url.find('?') != std::string::npos ? "&" : "?") + pairs;
    }

    // The URL is the container's to make, and it is kept until it is sent.
    if (!TAGLimits::within("Image-pixel hit", TAGLimits::kHitUrlBytes, url.size())) {
        if (id) recordStored(*id, false);
        return;
    }
    TAGHitSender* sender = getHitSender();
    if (!id) {
        sender->sendHitToUrl(url);
        return;
    }
    sender->sendHitToUrl(url, [id = *id](bool stored) { recordStored(id, stored); });
}
