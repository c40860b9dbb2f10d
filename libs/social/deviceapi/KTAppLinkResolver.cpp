/*
 * Turns web addresses into app links by asking the graph for those it has not met before. A call
 * first splits its addresses, under the lock, into cached links and ones to fetch, sends a single
 * request for the latter and completes its task from the reply. Both halves write into one result
 * dictionary, and the reply also fills the cache for later calls. The single-address call runs
 * through the same path and picks its link out of the dictionary.
 */
#include "social/deviceapi/KTAppLinkResolver.h"

#include "platform/ui/Device.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTRequest.h"

using platform::Value;

namespace {

constexpr std::int64_t kPhone = 0;
constexpr std::int64_t kPad = 1;

// Idioms other than 0 and 1 have no field of their own, so both the request and the reading of the
// reply then use "ios" alone.
std::optional<std::string> idiomField(std::int64_t idiom) {
    if (idiom == kPhone) return "iphone";
    if (idiom == kPad) return "ipad";
    return std::nullopt;
}

std::optional<std::string> linkStringAt(const Value& object, const char* key) {
    return object[key].isString() ? std::optional<std::string>(object[key].string()) : std::nullopt;
}

TKAppLink* appLinkFromEntry(const platform::URL& source, const Value& entry, const std::optional<std::string>& field) {
    std::vector<platform::Ref<TKAppLinkTarget>> targets;
    std::vector<std::string> fields;
    if (field) fields.push_back(*field);
    fields.push_back("ios");
    for (const std::string& name : fields) {
        for (const Value& target : entry[name].arrayValue()) {
            auto url = linkStringAt(target, "url");
            auto parsed = url ? platform::URL::parse(*url) : std::nullopt;
            // A target without a string "url" that parses is skipped, so one bad target does not
            // lose the others.
            if (!parsed) continue;
            targets.emplace_back(TKAppLinkTarget::appLinkTargetWithURL(*parsed, linkStringAt(target, "app_store_id"),
                                                                       linkStringAt(target, "app_name")));
        }
    }
    std::optional<platform::URL> webURL = source;
    const Value& web = entry["web"];
    // A web "url" that does not parse clears the web address instead of keeping the source.
    if (auto url = linkStringAt(web, "url")) webURL = platform::URL::parse(*url);
    // An absent should_fallback keeps the web URL; the key must be present and false to remove it.
    if (web.contains("should_fallback") && !web["should_fallback"].boolValue()) webURL.reset();
    return TKAppLink::appLinkWithSourceURL(source, targets, webURL);
}

}  // namespace

KTAppLinkResolver* KTAppLinkResolver::resolver() {
    const auto idiom = static_cast<std::int64_t>(platform::Device::current()->userInterfaceIdiom());
    return platform::makeAutoreleased<KTAppLinkResolver>(
        [idiom](KTAppLinkResolver& resolver) { return resolver.initWithUserInterfaceIdiom(idiom); });
}

bool KTAppLinkResolver::initWithUserInterfaceIdiom(std::int64_t idiom) {
    _userInterfaceIdiom = idiom;
    return true;
}

TKTask* KTAppLinkResolver::appLinksFromURLsInBackground(const std::vector<platform::URL>& urls) {
    if (!KTSettings::clientToken())
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors, "clientToken is missing for KTAppLinkResolver");
    platform::Ref<KTAppLinkDictionary> result = platform::make<KTAppLinkDictionary>();
    std::vector<platform::URL> toFetch;
    std::string ids;
    {
        // The lock covers the lookup and is released before the request starts, so two calls may
        // fetch the same new address at once; the later reply then replaces the cached link.
        std::lock_guard<std::mutex> lock(_cacheMutex);
        for (const platform::URL& url : urls) {
            auto cached = _cachedLinks.find(url.string());
            if (cached != _cachedLinks.end()) {
                result->links[url.string()] = cached->second;
                continue;
            }
            toFetch.push_back(url);
            if (!ids.empty()) ids += ",";
            ids += KTUtility::stringByURLEncodingString(url.string());
        }
    }
    // With no address left to fetch, which includes an empty input, the task is already complete.
    if (toFetch.empty()) return TKTask::taskWithResult(result.get());

    const std::optional<std::string> field = idiomField(_userInterfaceIdiom);
    const std::string fields = field ? "ios," + *field : "ios";
    platform::Ref<TKTaskCompletionSource> source(TKTaskCompletionSource::taskCompletionSource());
    auto request = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(nullptr, "?type=al&fields=" + fields + "&ids=" + ids, {}, std::string("GET"));
    });
    request->overrideVersionPartWith("");
    // The completion keeps the resolver alive until the reply is in.
    platform::Ref<KTAppLinkResolver> self(this);
    request->startWithCompletionHandler(
        [self, source, result, toFetch, field](KTRequestConnection*, const KTGraphValue& reply,
                                               const std::optional<platform::Error>& error) {
            // An error fails the whole task, cached links included, and stores nothing, so a later
            // call asks again.
            if (error) {
                source->setError(*error);
                return;
            }
            const Value json = reply.jsonValue();
            // Each fetched address is cached even when its entry has no usable target, so a later
            // call does not request it again.
            for (const platform::URL& url : toFetch) {
                platform::Ref<TKAppLink> link(appLinkFromEntry(url, json[url.string()], field));
                {
                    std::lock_guard<std::mutex> lock(self->_cacheMutex);
                    self->_cachedLinks[url.string()] = link;
                }
                result->links[url.string()] = link;
            }
            source->setResult(result.get());
        });
    return source->task();
}

TKTask* KTAppLinkResolver::appLinkFromURLInBackground(const platform::URL& url) {
    // Copied because the block may run after the caller's url is gone.
    const std::string key = url.string();
    return appLinksFromURLsInBackground({url})->continueWithSuccessBlock([key](TKTask* task) {
        auto* links = static_cast<KTAppLinkDictionary*>(task->result().get());
        auto it = links->links.find(key);
        return it == links->links.end() ? platform::Ref<platform::Object>()
                                        : platform::Ref<platform::Object>(it->second);
    });
}
