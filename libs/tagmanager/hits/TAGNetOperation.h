// One hit request: a concurrent operation of the networking queue that runs
// its URL connection on the tag thread and calls its completion there,
// exactly once, when the reply has arrived, the request failed or the
// operation was cancelled.
//
//   ready --start--> executing --finish--> finished   (completion called)
//
// Redirects are followed; replies are never cached. What a hit needs of the
// reply is its status: the body is not kept, and a reply longer than
// kMaximumReplyLength is not read to its end (the operation then fails with
// kURLErrorDataLengthExceedsMaximum, its response still there). cancel() is
// safe from any thread: the connection stops, the response is dropped, and
// the completion runs with isCancelled() true.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "platform/foundation/Error.h"
#include "platform/foundation/Operation.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"

class TAGNetOperation : public platform::Operation, public platform::URLConnectionDelegate {
public:
    using Completion = std::function<void(TAGNetOperation*)>;

    // The most of a reply's body read: a pixel's image, or a short page.
    static constexpr std::size_t kMaximumReplyLength = 4 * 1024;

    static TAGNetOperation* operationWithRequest(platform::URLRequest* request, Completion completion);

    void start() override;
    void cancel() override;
    bool isConcurrent() const override { return true; }
    bool isExecuting() const override { return _executing.load(); }
    bool isFinished() const override { return _finished.load(); }
    bool isCancelled() const override { return _cancelled.load(); }

    // Read on the tag thread, or once finished.
    platform::URLRequest* request() const { return _request.get(); }
    platform::URLResponse* response() const { return _response.get(); }
    const std::optional<platform::Error>& error() const { return _error; }

    // Connection delegate, on the tag thread.
    platform::Ref<platform::URLRequest> connectionWillSendRequest(platform::URLConnection*,
                                                                  platform::URLRequest* request,
                                                                  platform::URLResponse*) override {
        return platform::Ref<platform::URLRequest>(request);  // redirects are followed
    }
    platform::Ref<platform::CachedURLResponse> connectionWillCacheResponse(platform::URLConnection*,
                                                                           platform::CachedURLResponse*) override {
        return nullptr;
    }
    void connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) override;
    void connectionDidFinishLoading(platform::URLConnection*) override;
    void connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) override;

private:
    // Tag thread.
    void startOnTagThread();
    void finish();
    void setExecuting(bool executing);
    void setFinished();

    platform::Ref<platform::URLRequest> _request;
    platform::Ref<platform::URLResponse> _response;
    std::optional<platform::Error> _error;
    platform::Ref<platform::URLConnection> _connection;  // while running
    Completion _completion;                              // cleared by its one call
    std::atomic<bool> _executing{false};
    std::atomic<bool> _finished{false};
    std::atomic<bool> _cancelled{false};
};
