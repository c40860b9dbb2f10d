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
