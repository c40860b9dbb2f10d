#include "tagmanager/tags/TAGArbitraryPixel.h"

#include <mutex>
#include <set>
#include <string>

#include "tagmanager/TAGBoundedPropertyList.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// The ids whose hit is being stored. Read by tags firing and by hits' late
// completions on any thread, the program's end included: they live as long
// as the process, as do the ids sent.
class UnrepeatableIds : public platform::Object {
public:
    // Looking an id up and taking it are one step under this lock.
    std::mutex mutex;
    std::set<std::string> storing;
};
platform::SharedInstance<UnrepeatableIds> gUnrepeatableIds;

UnrepeatableIds& unrepeatableIds() { return *gUnrepeatableIds.get(); }

// The ids sent, each to "true" as the file keeps them.
constexpr const char* kSentMark = "true";
platform::SharedInstance<TAGBoundedPropertyList> gSentIds;

TAGBoundedPropertyList& sentIds() {
    return *gSentIds.getMade([] {
        return platform::make<TAGBoundedPropertyList>(TAGArbitraryPixel::kUnrepeatableFileName,
                                                      "Image-pixel unrepeatable id", TAGLimits::kPixelIds,
                                                      TAGLimits::kPixelIdBytes);
    });
}

bool idProcessedLocked(UnrepeatableIds& state, const std::string& id) {
    return state.storing.count(id) || sentIds().get(id).has_value();
}

void recordStored(const std::string& id, bool stored) {
    UnrepeatableIds& state = unrepeatableIds();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.storing.erase(id);
    if (stored) sentIds().set(id, kSentMark);
}

}  // namespace

TAGArbitraryPixel* TAGArbitraryPixel::arbitraryPixel() { return platform::makeAutoreleased<TAGArbitraryPixel>(); }

TAGHitSender* TAGArbitraryPixel::getHitSender() { return TAGDispatcher::instance(); }

bool TAGArbitraryPixel::idProcessed(const std::string& id) {
    UnrepeatableIds& state = unrepeatableIds();
    std::lock_guard<std::mutex> lock(state.mutex);
    return idProcessedLocked(state, id);
}

void TAGArbitraryPixel::clearCache() { sentIds().forget(); }

void TAGArbitraryPixel::waitForPendingWrites() { sentIds().waitForWrites(); }

void TAGArbitraryPixel::evaluateTrackingTag(const TAGFunctionParameters& parameters) {
    std::optional<std::string> id;
    if (TAGPValuePtr unrepeatable = parameter(parameters, unrepeatableKey())) {
        id = TAGTypes::valueToString(unrepeatable)->string();
        // An id that could not be kept could not keep its hit from repeating.
        if (!TAGLimits::within("Image-pixel hit", TAGLimits::kPixelIdBytes,
                               id->size() + std::char_traits<char>::length(kSentMark)))
            return;
        UnrepeatableIds& state = unrepeatableIds();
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
            problem =
                "ArbitraryPixel: additional params not a list: not sending partial hit: " + TAGLimits::excerpt(url);
        } else {
            for (std::size_t i = 0; i < list->count() && problem.empty(); ++i) {
                auto* map = dynamic_cast<TAGDictionary*>(list->objectAtIndex(i));
                if (!map) {
                    problem = "ArbitraryPixel: additional params contains non-map: not sending partial hit: " +
                              TAGLimits::excerpt(url);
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
