// One HTTP transfer of the social client, with its outcome delivered to a
// single handler. Replies from the network's content-delivery hosts are kept
// in the shared data disk cache, and a connection asked to skip the round
// trip answers from that cache instead of the network, also when the server
// redirects to a content URL that is cached.
//
//   auto connection = platform::make<KTURLConnection>([&](KTURLConnection& c) {
//       return c.initWithRequest(request, true, [](KTURLConnection*, const std::optional<platform::Error>& error,
//                                                  platform::URLResponse* response,
//                                                  const std::optional<platform::Data>& data) { ... });
//   });
//   connection->cancel();   // the handler hears code 1, unless it was called already
//
// The handler is called once at most: at once inside initWithRequest on a
// cache hit (no response then), or later on the run loop of the thread that
// started the transfer, after a failure, the end of the transfer, a redirect
// answered from the cache, or a cancel. Entries are logged under
// "kturl_connections", each address without its query and fragment. The connection keeps itself alive while its
// transfer runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"

class KTDataDiskCache;

class KTURLConnection : public platform::Object, public platform::URLConnectionDelegate {
public:
    using Handler = std::function<void(KTURLConnection* connection, const std::optional<platform::Error>& error,
                                       platform::URLResponse* response, const std::optional<platform::Data>& data)>;

    // A GET of `url` that skips the round trip when the data is cached.
    bool initWithURL(const std::string& url, Handler handler);
    bool initWithRequest(platform::URLRequest* request, bool skipRoundTripIfCached, Handler handler);
    // Stops the transfer; a handler not yet called hears an error of the
    // client's domain with code 1.
    void cancel();
    // Refuses, from now on, a redirect to another scheme, host or port than
    // the request's: the request connection's requests carry tokens, which
    // must not travel over plain http or to another server. The handler
    // hears an error of the client's domain with code 5.
    void confineRedirectsToOrigin() { _redirectsConfinedToOrigin = true; }

    bool skipRoundtripIfCached() const { return _skipRoundtripIfCached; }
    std::uint64_t loggerSerialNumber() const { return _loggerSerialNumber; }

    // Whether the URL's host ends with one of the content-delivery suffixes.
    static bool isCDNURL(const std::string& url);
    bool shouldShortCircuitRedirectResponse(platform::URLResponse* redirectResponse) const;
    KTDataDiskCache* getCache() const;

    // The host suffixes of the network's content-delivery hosts: the
    // information list's array "KithContentDeliveryHostSuffixes", else
    // ".kithcdn.example" and ".kithstatic.example". Settable for tests and
    // other networks; an empty list goes back to those.
    static std::vector<std::string> contentDeliveryHostSuffixes();
    static void setContentDeliveryHostSuffixes(const std::vector<std::string>& suffixes);

    // The largest reply body taken in, in bytes; a longer reply stops the
    // transfer and the handler hears an error of the client's domain with
    // code 5. 16 MiB, well above any graph reply or picture.
    static constexpr std::size_t kMaximumReplySize = 16 * 1024 * 1024;
    // The most of a text reply's body that a log entry shows.
    static constexpr std::size_t kMaximumLoggedBody = 10000;

    // The platform connection's delegate.
    void connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) override;
    void connectionDidReceiveData(platform::URLConnection*, const std::uint8_t* bytes, std::size_t length) override;
    void connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) override;
    void connectionDidFinishLoading(platform::URLConnection*) override;
    platform::Ref<platform::URLRequest> connectionWillSendRequest(platform::URLConnection*,
                                                                  platform::URLRequest* request,
                                                                  platform::URLResponse* redirectResponse) override;

    std::string description() const override;

private:
    void invokeHandler(const std::optional<platform::Error>& error, platform::URLResponse* response,
                       const std::optional<platform::Data>& data);
    void logFinish(platform::URLResponse* response, const platform::Data& data);
    void log(const std::string& entry) const;
    void failWith(const platform::Error& error);
    platform::Error replyError(int statusCode, const std::string& message) const;

    bool _skipRoundtripIfCached = false;
    bool _redirectsConfinedToOrigin = false;
    std::string _originalURL;
    platform::Ref<platform::URLConnection> _connection;
    platform::Data _data;
    Handler _handler;
    platform::Ref<platform::URLResponse> _response;
    std::uint64_t _requestStartTime = 0;
    std::uint64_t _loggerSerialNumber = 0;
};
