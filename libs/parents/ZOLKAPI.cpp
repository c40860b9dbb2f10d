#include "parents/ZOLKAPI.h"

#include <limits>
#include <memory>
#include <new>

#include "netkit/NKHTTPRequestOperation.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKBoundedOutputStream.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"

namespace {

platform::SharedInstance<ZOLKAPI> gSharedAPI;

// The platform's "bad URL" error number.
constexpr std::int64_t kBadURLErrorCode = -1000;
// The platform's "cannot parse the reply" error number.
constexpr std::int64_t kCannotParseErrorCode = -1017;

}  // namespace

ZOLKAPI* ZOLKAPI::sharedInstance() {
    return gSharedAPI.get([](ZOLKAPI& api) { return api.init(); });
}

void ZOLKAPI::purgeSharedInstance() { gSharedAPI.purge(); }

bool ZOLKAPI::init() {
    readServerConfig();
    return true;
}

void ZOLKAPI::readServerConfig() {
    const platform::Value server = GlobalFunctions::getConfiguration()["Server"];
    const auto& scheme = server["Scheme"];
    const auto& host = server["Host"];
    _serverURL.reset();
    if (!scheme.isString() || scheme.string().empty() || !host.isString() || host.string().empty()) return;
    std::string hostPart = host.string();
    if (server["PathExtension"].isString()) hostPart += "/" + server["PathExtension"].string();
    _serverURL = scheme.string() + "://" + hostPart + "/" + server["APIPath"].string();
}

std::optional<std::string> ZOLKAPI::requestURLWithAPIString(const std::string& api) const {
    if (!_serverURL) return std::nullopt;
    // Characters that may not stand in a URL are escaped; the reserved ones
    // and escapes already made keep their meaning.
    std::string reserved(platform::kURLReservedCharacters);
    std::string escaped = platform::percentEscape(*_serverURL + api, reserved + "%");
    auto url = platform::URL::parse(escaped);
    if (!url || url->scheme().empty() || !url->hasAuthority() || url->host().empty()) return std::nullopt;
    return escaped;
}

std::string ZOLKAPI::appendingStringWithJSONObject(const platform::Value& object) {
    return platform::jsonWrite(object, platform::JSONWriting::Compact).value_or("");
}

std::string ZOLKAPI::escapedQueryValue(const std::string& text) { return platform::percentEscape(text, "$:,"); }

platform::Value ZOLKAPI::pointer(const std::string& className, const std::string& objectId) {
    return platform::Value::Dictionary{{"__type", "Pointer"}, {"className", className}, {"objectId", objectId}};
}

void ZOLKAPI::requestURL(const std::optional<std::string>& url, Success success, Failure failure,
                         std::optional<ResultsBound> bound) {
    if (!url) {
        // No request can be made: say so, on the main queue like any reply,
        // rather than leave the caller waiting.
        platform::DispatchQueue::main()->async([failure] {
            if (failure) failure(platform::Error(kNKNetworkingErrorDomain, kBadURLErrorCode, "No back-end address"));
        });
        return;
    }
    platform::Ref<platform::URLRequest> request(platform::URLRequest::requestWithURL(*url));
    // The platform connection turns this into the request's deadline.
    request->setTimeoutInterval(_timeoutInterval);
    auto op = platform::make<NKHTTPRequestOperation>([&](auto& o) { return o.initWithRequest(request); });
    op->setOutputStream(
        ZOLKBoundedOutputStream::make(platform::OutputStream::outputStreamToMemory(), kMaxReplyBytes, *url));
    // The reply is parsed off the main thread, which gets only the result.
    // One queue of its own: replies are parsed one at a time, on one thread,
    // whose allocator then reuses what the last parse freed.
    static platform::DispatchQueue* parsing = platform::retain(platform::DispatchQueue::serial("ZOLK replies"));
    op->setSuccessCallbackQueue(parsing);
    op->setCompletionBlockWithSuccess(
        [success, failure, url = *url, bound](NKHTTPRequestOperation*, const platform::Data& body) {
            std::shared_ptr<platform::Value> reply;
            try {
                // A bounded list keeps its first records as it is read:
                // those past the bound never make a tree of their own.
                platform::JSONArrayBound arrays{bound ? bound->keep : std::numeric_limits<std::size_t>::max()};
                reply =
                    std::make_shared<platform::Value>(platform::jsonParse(body, arrays).value_or(platform::Value()));
                if (bound && reply->isDictionary() && (*reply)["results"].isArray() && arrays.longest > bound->keep)
                    platform::log("ZOLKParentsSectionLib: the back end listed %zu %s; the first %zu are kept",
                                  arrays.longest, bound->what, bound->keep);
            } catch (const std::bad_alloc&) {
                // A reply within its bytes can still make a tree too large
                // for what memory is left: that list fails, the game goes on.
                platform::log("ZOLKAPI: no memory to read the reply from %s", url.c_str());
                platform::DispatchQueue::main()->async([failure, url] {
                    if (failure)
                        failure(platform::Error(kNKNetworkingErrorDomain, kCannotParseErrorCode,
                                                "No memory to read the reply from " + url));
                });
                return;
            }
            platform::DispatchQueue::main()->async([success, reply] {
                if (success) success(*reply);
            });
        },
        [failure](NKHTTPRequestOperation*, const platform::Error& error) {
            if (failure) failure(error);
        });
    ZOLKBoardRecord::operationQueue()->addOperation(op);
}

void ZOLKAPI::query(const std::string& apiHead, const platform::Value& where, Success success, Failure failure,
                    std::optional<ResultsBound> bound) {
    std::string api = apiHead + escapedQueryValue(appendingStringWithJSONObject(where));
    requestURL(requestURLWithAPIString(api), std::move(success), std::move(failure), bound);
}

void ZOLKAPI::getCompanyListOnSuccess(Success success, Failure failure) {
    query("/Company?where=", platform::Value::Dictionary{{"active", true}}, std::move(success), std::move(failure),
          ResultsBound{ZOLKParentsSectionLib::kMaxCompanies, "companies"});
}

void ZOLKAPI::getAppListWithCompanyID(const std::string& companyID, Success success, Failure failure) {
    // "active" beside "company", as the company query has it.
    platform::Value where = platform::Value::Dictionary{{"company", pointer("Company", companyID)}, {"active", true}};
    query("/Application?where=", where, std::move(success), std::move(failure),
          ResultsBound{ZOLKParentsSectionLib::kMaxCompanyApps, "applications"});
}

platform::Value ZOLKAPI::boardWhere(const std::string& appID, const char* member, const char* className) {
    platform::Value inner = platform::Value::Dictionary{{"active", true}};
    if (!GlobalFunctions::getConfiguration()["DebugMode"].boolValue(false)) inner.set("isOnline", true);
    platform::Value inQuery = platform::Value::Dictionary{
        {"$inQuery", platform::Value::Dictionary{{"where", inner}, {"className", className}}}};
    return platform::Value::Dictionary{{"application", pointer("Application", appID)}, {member, inQuery}};
}

void ZOLKAPI::getAdListWithAppID(const std::string& appID, Success success, Failure failure) {
    query("/PromotionBoard?include=promotion&where=", boardWhere(appID, "promotion", "Promotion"), std::move(success),
          std::move(failure), ResultsBound{ZOLKParentsSectionLib::kMaxAds, "promotions"});
}

void ZOLKAPI::getMoreFunAppListWithAppID(const std::string& appID, Success success, Failure failure) {
    query("/MoreFunAppBoard?include=morefunapp&where=", boardWhere(appID, "morefunapp", "MorefunApp"),
          std::move(success), std::move(failure), ResultsBound{ZOLKParentsSectionLib::kMaxMoreApps, "applications"});
}
