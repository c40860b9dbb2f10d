#include "social/network/KTURLConnection.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTDataDiskCache.h"
#include "social/network/KTErrorUtility.h"

namespace {

// Lives as long as the process: a connection's thread may ask while the
// program exits.
struct DeliveryHostSuffixes {
    std::mutex mutex;
    std::vector<std::string> list;  // empty until first used
};
DeliveryHostSuffixes& deliveryHostSuffixes() {
    static auto* const made = new DeliveryHostSuffixes();  // never destroyed (see above)
    return *made;
}

std::vector<std::string> defaultSuffixes() {
    std::vector<std::string> suffixes;
    for (const platform::Value& suffix :
         platform::Bundle::mainBundle()->objectForInfoDictionaryKey("KithContentDeliveryHostSuffixes").arrayValue())
        if (suffix.isString() && !suffix.stringValue().empty()) suffixes.push_back(suffix.stringValue());
    if (suffixes.empty()) suffixes = {".kithcdn.example", ".kithstatic.example"};
    return suffixes;
}

// Scheme, host and port alike (an absent port is the scheme's own).
bool sameOrigin(const std::string& a, const std::string& b) {
    auto first = platform::URL::parse(a);
    auto second = platform::URL::parse(b);
    if (!first || !second) return false;
    auto port = [](const platform::URL& url) -> int {
        if (url.port()) return *url.port();
        return url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : -1;
    };
    return first->scheme() == second->scheme() && first->host() == second->host() && port(*first) == port(*second);
}

// An address as the log shows it: without its query and fragment, which
// may carry tokens and other parameters a log has no business keeping.
std::string addressForLog(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

std::vector<std::string> KTURLConnection::contentDeliveryHostSuffixes() {
    std::lock_guard lock(deliveryHostSuffixes().mutex);
    if (deliveryHostSuffixes().list.empty()) deliveryHostSuffixes().list = defaultSuffixes();
    return deliveryHostSuffixes().list;
}

void KTURLConnection::setContentDeliveryHostSuffixes(const std::vector<std::string>& suffixes) {
    std::lock_guard lock(deliveryHostSuffixes().mutex);
    deliveryHostSuffixes().list = suffixes;
}

bool KTURLConnection::isCDNURL(const std::string& url) {
    auto parsed = platform::URL::parse(url);
    if (!parsed) return false;
    const std::string& host = parsed->host();
    for (const std::string& suffix : contentDeliveryHostSuffixes())
        if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

bool KTURLConnection::initWithURL(const std::string& url, Handler handler) {
    return initWithRequest(platform::URLRequest::requestWithURL(url), true, std::move(handler));
}

bool KTURLConnection::initWithRequest(platform::URLRequest* request, bool skipRoundTripIfCached, Handler handler) {
    _skipRoundtripIfCached = skipRoundTripIfCached;
    std::optional<platform::Data> cached;
    if (_skipRoundtripIfCached) cached = getCache()->dataForURL(request->url());
    if (cached) {
        log(platform::format("KTUrlConnection: <#%lu>.  Cached response %lu kB\n",
                             static_cast<unsigned long>(_loggerSerialNumber),
                             static_cast<unsigned long>(cached->size() / 1024)));
        handler(this, std::nullopt, nullptr, cached);
        KTSettings::autoPublishInstall(std::nullopt);
        return true;
    }
    _requestStartTime = KTUtility::currentTimeInMilliseconds();
    _originalURL = request->url();
    _loggerSerialNumber = KTLogger::newSerialNumber();
    _handler = std::move(handler);
    log(platform::format("KTURLConnection <#%lu>:\n  URL: '%s'\n\n", static_cast<unsigned long>(_loggerSerialNumber),
                         addressForLog(request->url()).c_str()));
    _connection = platform::URLConnection::connectionWithRequest(request, this);
    if (_connection) _connection->setMaximumReplyLength(kMaximumReplySize);
    // The first transfer of the process starts the automatic install ping
    // (when the settings allow it), for the default application.
    KTSettings::autoPublishInstall(std::nullopt);
    return true;
}

void KTURLConnection::cancel() {
    if (_connection) _connection->cancel();
    if (!_handler) return;
    const platform::Error error(kKTSDKPrefix, 1, platform::Value::Dictionary{});
    log(platform::format("KTURLConnection <#%lu>:\n  Error: '%s'\n%s\n",
                         static_cast<unsigned long>(_loggerSerialNumber), error.localizedDescription().c_str(),
                         platform::Value(error.details()).description().c_str()));
    invokeHandler(error, nullptr, std::nullopt);
}

bool KTURLConnection::shouldShortCircuitRedirectResponse(platform::URLResponse* redirectResponse) const {
    return redirectResponse && _skipRoundtripIfCached;
}

KTDataDiskCache* KTURLConnection::getCache() const { return KTDataDiskCache::sharedCache(); }

void KTURLConnection::invokeHandler(const std::optional<platform::Error>& error, platform::URLResponse* response,
                                    const std::optional<platform::Data>& data) {
    // Cleared first, so that it runs once even when it raises or cancels.
    Handler handler = std::move(_handler);
    _handler = nullptr;
    platform::Ref<KTURLConnection> self(this);
    // The transfer is over for this connection; letting it go breaks the
    // cycle with the platform connection, which holds its delegate.
    platform::Ref<platform::URLConnection> transfer = std::move(_connection);
    if (handler) handler(this, error, response, data);
}

platform::Error KTURLConnection::replyError(int statusCode, const std::string& message) const {
    // The key is appended in place: GCC 12 reads "prefix + literal" inlined
    // into a braced list as a copy past the string's end.
    std::string statusKey = kKTSDKPrefix;
    statusKey += ":HTTPStatusCode";
    platform::Value::Dictionary details;
    details[statusKey] = statusCode;
    details[platform::kLocalizedDescriptionKey] = message;
    return platform::Error(kKTSDKPrefix, KTErrorHTTPError, std::move(details));
}

void KTURLConnection::failWith(const platform::Error& error) {
    // Nothing more is delivered for the stopped transfer.
    if (_connection) _connection->cancel();
    log(platform::format("KTURLConnection <#%lu>:\n  Error: '%s'\n%s\n",
                         static_cast<unsigned long>(_loggerSerialNumber), error.localizedDescription().c_str(),
                         platform::Value(error.details()).description().c_str()));
    invokeHandler(error, nullptr, std::nullopt);
}

void KTURLConnection::connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) {
    // A redirect or a multipart reply starts the body over.
    _response = response;
    _data.clear();
}

void KTURLConnection::connectionDidReceiveData(platform::URLConnection*, const std::uint8_t* bytes,
                                               std::size_t length) {
    // The connection stops a reply past kMaximumReplySize.
    if (_handler) _data.insert(_data.end(), bytes, bytes + length);
}

void KTURLConnection::connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) {
    // A reply too long for the bound is this client's error, with its status.
    if (error.domain() == platform::kURLErrorDomain && error.code() == platform::kURLErrorDataLengthExceedsMaximum)
        return failWith(replyError(_response ? _response->statusCode() : 0, error.localizedDescription()));
    failWith(error);
}

void KTURLConnection::connectionDidFinishLoading(platform::URLConnection*) {
    // An error page is no content: only a successful reply is kept.
    const bool succeeded = _response && (!_response->isHTTPResponse() ||
                                         (_response->statusCode() >= 200 && _response->statusCode() < 300));
    if (succeeded && isCDNURL(_response->url())) getCache()->setData(_data, _response->url());
    logFinish(_response, _data);
    invokeHandler(std::nullopt, _response, _data);
}

platform::Ref<platform::URLRequest> KTURLConnection::connectionWillSendRequest(
    platform::URLConnection* connection, platform::URLRequest* request, platform::URLResponse* redirectResponse) {
    if (redirectResponse && _redirectsConfinedToOrigin && !sameOrigin(_originalURL, request->url())) {
        failWith(replyError(redirectResponse->statusCode(),
                            "The server redirected the request to another server, which the client refuses."));
        return nullptr;
    }
    if (!shouldShortCircuitRedirectResponse(redirectResponse)) return platform::Ref<platform::URLRequest>(request);
    std::optional<platform::Data> cached = getCache()->dataForURL(request->url());
    if (!cached) return platform::Ref<platform::URLRequest>(request);
    auto response = platform::make<platform::URLResponse>([&](platform::URLResponse& r) {
        return r.initWithURL(request->url(), 0,
                             {{"Content-Type", "application/octet-stream; charset=utf8"},
                              {"Content-Length", std::to_string(cached->size())}},
                             false);
    });
    logFinish(response, *cached);
    // Nothing more is delivered for the refused redirect.
    connection->cancel();
    invokeHandler(std::nullopt, response, cached);
    return nullptr;
}

void KTURLConnection::logFinish(platform::URLResponse* response, const platform::Data& data) {
    const std::string mimeType = response ? response->mimeType().value_or("") : "";
    std::string entry =
        platform::format("KTURLConnection <#%lu>:\n  Duration: %lu msec\nResponse Size: %lu kB\n  MIME type: %s\n",
                         static_cast<unsigned long>(_loggerSerialNumber),
                         static_cast<unsigned long>(KTUtility::currentTimeInMilliseconds() - _requestStartTime),
                         static_cast<unsigned long>(data.size() / 1024), mimeType.c_str());
    if (mimeType == "text/javascript") {
        // Only the part a log entry can show is made into text.
        const std::size_t shown = std::min(data.size(), kMaximumLoggedBody);
        entry += "  Response:\n" + std::string(reinterpret_cast<const char*>(data.data()), shown) +
                 (shown < data.size() ? "..." : "") + "\n\n";
    }
    log(entry);
}

void KTURLConnection::log(const std::string& entry) const {
    KTLogger::singleShotLogEntry(KTLoggingBehaviorKTURLConnections, entry);
}

std::string KTURLConnection::description() const {
    return platform::format("<KTURLConnection: %p, serial: %lu>", this,
                            static_cast<unsigned long>(_loggerSerialNumber));
}
