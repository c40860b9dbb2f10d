/*
 * Runs one request through the platform connection and reports its outcome once. Starting and the
 * delegate calls happen on the analytics thread, while cancel() may come from another, so the
 * shared state sits behind _mutex. Success, failure, an overlong reply, a dry run and cancel() all
 * end in finish(), where the first caller wins and the handler is queued. _mutex is not recursive
 * and finish() takes it, so callers release it first.
 */
#include "analytics/PAIURLConnection.h"

#include <string>

#include "analytics/PAIThread.h"

namespace {
std::atomic<bool> gDryRun{false};
}

void PAIURLConnection::setDryRun(bool dryRun) { gDryRun.store(dryRun); }
bool PAIURLConnection::dryRun() { return gDryRun.load(); }

PAIURLConnection* PAIURLConnection::connection(platform::URLRequest* request, platform::DispatchQueue* completionQueue,
                                               CompletionHandler completionHandler) {
    return platform::makeAutoreleased<PAIURLConnection>(
        [&](PAIURLConnection& c) { return c.initWithRequest(request, completionQueue, std::move(completionHandler)); });
}

bool PAIURLConnection::initWithRequest(platform::URLRequest* request, platform::DispatchQueue* completionQueue,
                                       CompletionHandler completionHandler) {
    if (!request || !completionQueue) return false;
    _request = platform::Ref<platform::URLRequest>::adopt(static_cast<platform::URLRequest*>(request->copy()));
    _completionQueue = completionQueue;
    _completionHandler = std::move(completionHandler);
    // The block's reference keeps this object alive until the start has run. The fields are set
    // before this, since on the analytics thread the block runs at once.
    platform::Ref<PAIURLConnection> self(this);
    PAIPerformOnAnalyticsThread([self] { self->startOnThread(); }, false);
    return true;
}

void PAIURLConnection::startOnThread() {
    std::unique_lock<std::mutex> lock(_mutex);
    // cancel() may have finished this before the start's turn came; then nothing is sent.
    if (_finished) return;
    // The flag is read at the start, not at creation, so a change in between still counts.
    if (dryRun()) {
        _response =
            platform::make<platform::URLResponse>([](platform::URLResponse& r) { return r.initWithURL("", 200, {}); });
        lock.unlock();
        finish(std::nullopt);
        return;
    }
    _connection = platform::make<platform::URLConnection>(
        [&](platform::URLConnection& c) { return c.initWithRequest(_request, this, false); });
    if (!_connection) {
        lock.unlock();
        finish(platform::urlError(platform::kURLErrorBadURL, "bad URL", _request->url()));
        return;
    }
    // The connection is made without starting, so that its run loop is set before start().
    _connection->scheduleInRunLoop(platform::RunLoop::current());
    // A local reference, since cancel() on another thread can clear _connection once the lock is
    // released.
    platform::Ref<platform::URLConnection> connection = _connection;
    lock.unlock();
    connection->start();
}

void PAIURLConnection::connectionDidReceiveResponse(platform::URLConnection* connection,
                                                    platform::URLResponse* response) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _response = response;
        _data.clear();
        // A reply that says up front it will not fit is not read at all.
        if (!response || response->expectedContentLength() <= static_cast<std::int64_t>(kMaximumReplyLength)) return;
    }
    failAsTooLarge(connection);
}

void PAIURLConnection::connectionDidReceiveData(platform::URLConnection* connection, const std::uint8_t* bytes,
                                                std::size_t length) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_finished) return;
        // _data never grows past the maximum, so the subtraction cannot wrap, while a sum with a
        // huge length could. With 16000 bytes held, 384 more fit and 385 do not.
        if (length <= kMaximumReplyLength - _data.size()) {
            _data.insert(_data.end(), bytes, bytes + length);
            return;
        }
    }
    failAsTooLarge(connection);
}

void PAIURLConnection::failAsTooLarge(platform::URLConnection* connection) {
    platform::Ref<platform::URLConnection> keep(connection);  // finish lets go of it
    const std::string url = connection->currentRequest() ? connection->currentRequest()->url() : _request->url();
    connection->cancel();
    {
        // The response goes with the body: with one, the dispatcher would
        // count the hits as sent, though the reply never came to its end.
        std::lock_guard<std::mutex> lock(_mutex);
        _response = nullptr;
        platform::Data().swap(_data);
    }
    finish(platform::urlError(platform::kURLErrorDataLengthExceedsMaximum,
                              "The collector's reply is longer than the " + std::to_string(kMaximumReplyLength) +
                                  " bytes an analytics connection takes of one.",
                              url));
}

void PAIURLConnection::connectionDidFinishLoading(platform::URLConnection*) { finish(std::nullopt); }

void PAIURLConnection::connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) {
    finish(error);
}

void PAIURLConnection::cancel() {
    platform::Ref<platform::URLConnection> connection;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_finished) return;
        _data.clear();
        _response = nullptr;
        connection = _connection;
    }
    if (connection) connection->cancel();
    finish(std::nullopt);
}

void PAIURLConnection::finish(const std::optional<platform::Error>& error) {
    CompletionHandler handler;
    platform::Ref<platform::URLResponse> response;
    platform::Data data;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A second ending, such as a cancel() after the reply's end, stops here, so the handler
        // cannot be queued twice.
        if (_finished) return;
        _finished = true;
        handler = std::move(_completionHandler);
        response = _response;
        data = std::move(_data);
        _connection = nullptr;  // the platform connection lets go of its delegate
    }
    // Checked after the state is settled: without a handler the connection still counts as
    // finished.
    if (!handler) return;
    // Queued with the results it needs, the handler runs outside _mutex and may call cancel(),
    // which then returns at once.
    _completionQueue->async([handler = std::move(handler), response, data = std::move(data), error] {
        handler(response.get(), data, error);
    });
}
