/*
 * Encodes stored hits as form parameters and wraps finished payloads in GET or POST requests. The
 * encoding side is static and depends on its arguments alone; the request side adds the User-Agent
 * held by the builder. parametersForHit produces the text, which is then given to requestGetUrl or
 * requestPostUrl, and both of these start from the same base request. Failures while building a
 * request come back as null.
 */
#include "analytics/PAIRequestBuilder.h"

#include <cmath>

#include "analytics/PAICompressionUtil.h"
#include "analytics/PAIFields.h"
#include "analytics/PAIHitUtil.h"
#include "analytics/PAILogger.h"
#include "analytics/PAIStringUtil.h"
#include "platform/foundation/Log.h"

PAIRequestBuilder* PAIRequestBuilder::requestBuilder() {
    return platform::makeAutoreleased<PAIRequestBuilder>([](PAIRequestBuilder& b) { return b.init(); });
}

bool PAIRequestBuilder::init() {
    // Taken once, so later changes of language or device do not reach this builder unless
    // setUserAgent is called.
    _userAgent = PAIHitUtil::userAgentString();
    return true;
}

std::string PAIRequestBuilder::encodeParameter(const std::string& name, const std::string& value) {
    // The marker is stripped before encoding, while it is still a plain character: "&ec" with
    // "Balloon" gives "ec=Balloon".
    std::string encodedName = PAIStringUtil::percentEncode(PAIStringUtil::stripLeadingAmpersand(name));
    if (value.empty()) return encodedName;
    return encodedName + "=" + PAIStringUtil::percentEncode(value);
}

std::string PAIRequestBuilder::encodeParameters(const PAIParameters& parameters) {
    std::string out;
    for (const auto& [name, value] : parameters) {
        // Names without the "&" marker stay off the wire, as do values that are not strings. The
        // cache buster is skipped because parametersForHit appends it at the end.
        if (name.empty() || name[0] != '&' || name == kPAICacheBuster || !value.isString()) continue;
        if (!out.empty()) out += '&';
        out += encodeParameter(name, value.string());
    }
    return out;
}

std::string PAIRequestBuilder::parametersForHit(const PAIStoredHit& hit, const platform::Date& now) {
    std::string out = encodeParameters(hit.parameters);
    auto append = [&out](const std::string& pair) {
        if (!out.empty()) out += '&';
        out += pair;
    };
    // A hit without a timestamp counts as queued right now, so its wait is 0 and no queue time is
    // sent.
    platform::Date queued = hit.timestamp.value_or(now);
    // Clamped to 0 before the cast, since converting a negative double to an unsigned type is
    // undefined; a time before 1970 is sent as 0.
    auto queuedMs = static_cast<std::uint64_t>(std::max(0.0, std::floor(queued.timeIntervalSince1970() * 1000)));
    append(encodeParameter(kPAIHitTime, PAIStringUtil::uintString(queuedMs)));
    std::int64_t waited = PAIHitUtil::millisecondsElapsedFrom(queued, now);
    // Also leaves the queue time out when the clock was set back and the wait is negative.
    if (waited >= 1) append(encodeParameter(kPAIQueueTime, PAIStringUtil::intString(waited)));
    auto z = hit.parameters.find(kPAICacheBuster);
    if (z != hit.parameters.end() && z->second.isString()) append(encodeParameter(kPAICacheBuster, z->second.string()));
    return out;
}

platform::Ref<platform::URLRequest> PAIRequestBuilder::baseRequest(const std::string& url) const {
    platform::Ref<platform::URLRequest> request =
        platform::make<platform::URLRequest>([&](platform::URLRequest& r) { return r.initWithURL(url); });
    // Null when the URL is not accepted; both callers check for it before they use the request.
    if (!request) return nullptr;
    request->setValue(platform::format("%s; charset=%s", "application/x-www-form-urlencoded", "UTF-8"), "Content-Type");
    request->setValue(_userAgent, "User-Agent");
    // An answer from a cache would mean that the hit never reached the collector.
    request->setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    return request;
}

platform::Ref<platform::URLRequest> PAIRequestBuilder::requestGetUrl(const std::string& endpoint,
                                                                     const std::string& payload) const {
    PAI_LOG_VERBOSE("building URLRequest for %s", endpoint.c_str());
    // The payload must already be encoded, as it goes into the URL unchanged. Its length is not
    // checked here.
    platform::Ref<platform::URLRequest> request = baseRequest(endpoint + "?" + payload);
    if (request) request->setHTTPMethod("GET");
    return request;
}

platform::Ref<platform::URLRequest> PAIRequestBuilder::requestPostUrl(const std::string& endpoint,
                                                                      const std::string& payload,
                                                                      unsigned compression) const {
    PAI_LOG_VERBOSE("building URLRequest for %s", endpoint.c_str());
    platform::Ref<platform::URLRequest> request = baseRequest(endpoint);
    if (!request) return nullptr;
    request->setHTTPMethod("POST");
    platform::Data body = platform::dataFromString(payload);
    // Any other value, not just kPAICompressionNone, sends the body uncompressed and without a
    // Content-Encoding.
    if (compression == kPAICompressionGzip || compression == kPAICompressionDeflate) {
        auto compressed = compression == kPAICompressionGzip ? PAICompressionUtil::pai_dataByGzippingData(body)
                                                             : PAICompressionUtil::pai_dataByDeflatingData(body);
        // A failed compression gives up the request rather than sending the plain body.
        if (!compressed) return nullptr;
        body = std::move(*compressed);
        request->setValue(compression == kPAICompressionGzip ? "gzip" : "deflate", "Content-Encoding");
    }
    // Has to follow compression, so that it counts the bytes really sent, and precede the move of
    // the body below, after which its size can no longer be relied on.
    request->setValue(std::to_string(body.size()), "Content-Length");
    request->setHTTPBody(std::move(body));
    return request;
}
