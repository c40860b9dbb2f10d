// Turns stored hits into measurement-protocol payloads and HTTP requests.
//
// The wire form of one hit: its "&" parameters (except "&z") that hold
// strings, each as name=value form-encoded without the "&" (a name alone for
// an empty value), then "ht" (the time the hit was queued, in milliseconds
// since 1970), "qt" (milliseconds it has waited since, when at least 1) and
// "z" (the cache buster) last, joined by "&":
//
//   t=event&ec=Balloon&ea=pop&ht=1386892800000&qt=1500&z=42
//
// A batch joins its hits with line feeds. One hit below 2000 bytes goes as a
// GET query; anything else as a POST body, compressed when asked.
#pragma once

#include <optional>
#include <string>

#include "analytics/PAIDataStore.h"
#include "platform/foundation/Object.h"
#include "platform/net/URLRequest.h"

enum PAICompressionStrategy : unsigned { kPAICompressionNone = 0, kPAICompressionDeflate = 1, kPAICompressionGzip = 2 };

class PAIRequestBuilder : public platform::Object {
public:
    static PAIRequestBuilder* requestBuilder();
    // The User-Agent from the device profile.
    bool init();

    const std::string& userAgent() const { return _userAgent; }
    void setUserAgent(const std::string& userAgent) { _userAgent = userAgent; }

    platform::Ref<platform::URLRequest> requestGetUrl(const std::string& endpoint, const std::string& payload) const;
    // Null when the body cannot be compressed.
    platform::Ref<platform::URLRequest> requestPostUrl(const std::string& endpoint, const std::string& payload,
                                                       unsigned compression) const;

    // The wire form of one stored hit, with the queue time measured at `now`.
    static std::string parametersForHit(const PAIStoredHit& hit, const platform::Date& now);
    // The "&" parameters holding strings, except "&z", each encoded, joined by "&".
    static std::string encodeParameters(const PAIParameters& parameters);
    static std::string encodeParameter(const std::string& name, const std::string& value);

private:
    platform::Ref<platform::URLRequest> baseRequest(const std::string& url) const;
    std::string _userAgent;
};
