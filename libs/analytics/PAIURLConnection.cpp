#include "analytics/PAIURLConnection.h"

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
    platform::Ref<PAIURLConnection> self(this);
    PAIPerformOnAnalyticsThread([self] { self->startOnThread(); }, false);
    return true;
}

void PAIURLConnection::startOnThread() {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_finished) return;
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
    _connection->scheduleInRunLoop(platform::RunLoop::current());
    platform::Ref<platform::URLConnection> connection = _connection;
    lock.unlock();
    connection->start();
}

void PAIURLConnection::connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) {
    std::lock_guard<std::mutex> lock(_mutex);
    _response = response;
    _data.clear();
}

void PAIURLConnection::connectionDidReceiveData(platform::URLConnection*, const std::uint8_t* bytes,
                                                std::size_t length) {
    std::lock_guard<std::mutex> lock(_mutex);
    _data.insert(_data.end(), bytes, bytes + length);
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
        if (_finished) return;
        _finished = true;
        handler = std::move(_completionHandler);
        response = _response;
        data = std::move(_data);
        _connection = nullptr;  // the platform connection lets go of its delegate
    }
    if (!handler) return;
    _completionQueue->async([handler = std::move(handler), response, data = std::move(data), error] {
        handler(response.get(), data, error);
    });
}
