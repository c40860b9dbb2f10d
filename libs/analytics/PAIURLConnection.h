// One request to the collector: started on the analytics thread's run loop,
// it gathers the reply and calls its handler once, on the completion queue,
// with the response (null when none came), the body and the error.
//
//   auto c = PAIURLConnection::connection(request, platform::DispatchQueue::main(),
//       [](platform::URLResponse* r, const platform::Data& body, const std::optional<platform::Error>& e) { ... });
//   c->cancel();   // the handler then runs with no response and no error
//
// With the class-wide dry-run flag set nothing is sent: the handler gets an
// HTTP 200 response without URL or headers and an empty body.
//
// A reply longer than kMaximumReplyLength (or that says it will be, in its
// Content-Length) is not read to its end: the transfer stops and the handler
// gets no response, no body and a kURLErrorDataLengthExceedsMaximum error, a
// failed send, after which the dispatcher keeps the hits for a later try.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"

class PAIURLConnection : public platform::Object, public platform::URLConnectionDelegate {
public:
    // The most of a reply's body a connection takes. The collector answers a
    // hit with an empty body or a tiny image, and nothing in the client reads
    // the body: the dispatcher goes by the status alone. An error page from
    // the collector or a proxy in front of it is a few KB, so 16 KiB still
    // hands every real reply over whole while a server that sends without
    // end costs no more than this. It is below the transfer engine's own
    // bound on the body of a 401 that asks for a password, so every overlong
    // reply ends the same way here, as a failed send.
    static constexpr std::size_t kMaximumReplyLength = 16 * 1024;

    using CompletionHandler = std::function<void(platform::URLResponse* response, const platform::Data& data,
                                                 const std::optional<platform::Error>& error)>;

    static PAIURLConnection* connection(platform::URLRequest* request, platform::DispatchQueue* completionQueue,
                                        CompletionHandler completionHandler);
    // Copies the request and asks the analytics thread to start it.
    bool initWithRequest(platform::URLRequest* request, platform::DispatchQueue* completionQueue,
                         CompletionHandler completionHandler);

    // Drops what arrived, stops the transfer and reports a failure without error.
    void cancel();

    static void setDryRun(bool dryRun);
    static bool dryRun();

    platform::URLRequest* request() const { return _request.get(); }

    // Delegate calls, on the analytics thread.
    platform::Ref<platform::CachedURLResponse> connectionWillCacheResponse(platform::URLConnection*,
                                                                           platform::CachedURLResponse*) override {
        return nullptr;  // replies are never cached
    }
    void connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) override;
    void connectionDidReceiveData(platform::URLConnection*, const std::uint8_t* bytes, std::size_t length) override;
    void connectionDidFinishLoading(platform::URLConnection*) override;
    void connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) override;

private:
    void startOnThread();
    // Stops a reply that passed kMaximumReplyLength and fails the send.
    void failAsTooLarge(platform::URLConnection* connection);
    void finish(const std::optional<platform::Error>& error);

    platform::Ref<platform::URLRequest> _request;
    platform::Ref<platform::DispatchQueue> _completionQueue;
    CompletionHandler _completionHandler;  // taken by the one call of finish
    std::mutex _mutex;                     // guards what cancel() touches from other threads
    platform::Ref<platform::URLConnection> _connection;
    platform::Ref<platform::URLResponse> _response;
    platform::Data _data;
    bool _finished = false;
};
