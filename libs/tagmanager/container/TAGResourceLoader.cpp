/*
 * Loads a container's resource in two layers. The scheduler holds the settings and a one-shot
 * timer; when the timer fires, it copies the settings into a new loader. That loader builds the
 * URL, opens the connection and, as its delegate, gathers the body, then parses it and reports to
 * the load callback. The scheduler guards its fields with a mutex because they may be set from
 * other threads, while the loader has no lock and relies on its calls coming on one run loop. The
 * load callback must be set before the timer fires.
 */
#include "tagmanager/container/TAGResourceLoader.h"

#include <atomic>
#include <exception>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/net/URLRequest.h"
#include "tagmanager/TAGExpandedResource.h"
#include "tagmanager/TAGMacroHandlers.h"
#include "tagmanager/TAGPreviewManager.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPSupplementedResource;

namespace {

// Atomic because one thread may set it while another starts a load. A request takes the value
// once, at its start, so a change leaves requests under way as they are.
std::atomic<double> requestTimeout{60};

// An empty text counts as blank too, since the search finds nothing in it.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// The reply as it may be logged: its resource by its sizes (it may be
// megabytes), its auth codes (secrets) only as present.
std::string loggableDescription(const TAGPSupplementedResource& reply) {
    std::string text;
    if (reply.has_resource()) {
        const auto& resource = reply.resource();
        text = "resource { " + TAGResourceUtil::summary(resource);
        if (resource.has_preview_auth_code()) text += ", preview_auth_code: \"<redacted>\"";
        if (resource.has_malware_scan_auth_code()) text += ", malware_scan_auth_code: \"<redacted>\"";
        text += " } ";
    }
    // Appended whether or not there is a resource, so an empty reply is logged as "0
    // supplementals" and not as an empty text.
    text += platform::format("%d supplementals", reply.supplemental_size());
    if (reply.has_fingerprint())
        text += platform::format(", fingerprint: \"%s\"", TAGLimits::excerpt(reply.fingerprint()).c_str());
    return text;
}

}  // namespace

// ---- the loader

TAGResourceLoader::TAGResourceLoader(std::string containerId)
    : _containerId(std::move(containerId)),
      _ctfeUrlPathAndQuery("/r?id=" + platform::percentEscape(_containerId)),
      _defaultCtfeUrlPathAndQuery(_ctfeUrlPathAndQuery) {}

TAGResourceLoader* TAGResourceLoader::loaderWithContainerId(const std::string& containerId) {
    return platform::makeAutoreleased<TAGResourceLoader>(containerId);
}

std::string TAGResourceLoader::sdkVersion() {
    // The cast makes the argument fit %ld whatever integer type the constant has.
    return platform::format("i%ld", static_cast<long>(TAGMacroHandlers::kRuntimeVersionNumber));
}

void TAGResourceLoader::setTimeoutInterval(double seconds) { requestTimeout.store(seconds); }
double TAGResourceLoader::timeoutInterval() { return requestTimeout.load(); }

void TAGResourceLoader::setCtfeUrlPathAndQuery(const std::optional<std::string>& pathAndQuery) {
    _ctfeUrlPathAndQuery = pathAndQuery ? *pathAndQuery : _defaultCtfeUrlPathAndQuery;
}

std::string TAGResourceLoader::ctfeUrl() const {
    // The "&" relies on the path-and-query having its "?" already, as the default does. For
    // container CTR-1 and previous version "7", the default path gives
    // "/r?id=CTR-1&v=i62749027&pv=7" after the server address.
    std::string url = _ctfeServerAddress + _ctfeUrlPathAndQuery + "&v=" + sdkVersion();
    // An unset, empty or all-whitespace version leaves "pv" out altogether, so the server is not
    // sent an empty one.
    if (_previousVersion && !isBlank(*_previousVersion)) url += "&pv=" + platform::percentEscape(*_previousVersion);
    return url;
}

std::string TAGResourceLoader::loggableUrl() const {
    // The version a server sent back is part of the URL, of the server's
    // choosing.
    return TAGLimits::excerpt(TAGPreviewManager::redacted(ctfeUrl()));
}

void TAGResourceLoader::loadResourceAsync() {
    auto* request = platform::URLRequest::requestWithURL(ctfeUrl());
    // A null request is provided for: it leads to a null connection below, and so to the same
    // failure as a connection that could not be made.
    if (request) request->setTimeoutInterval(timeoutInterval());
    _connection =
        request ? Ref<platform::URLConnection>(platform::URLConnection::connectionWithRequest(request, this)) : nullptr;
    // A load that cannot start reports onFailure without a startLoad before it, so a callback must
    // not count on the two coming in pairs.
    if (_connection) {
        if (_callback) _callback->startLoad();
    } else if (_callback) {
        _callback->onFailure(kTAGLoadFailureNotAvailable);
    }
}

void TAGResourceLoader::connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) {
    // Bytes gathered before this response belong to an earlier one and must not be put in front of
    // its body.
    _responseData.clear();
    // Status 0 stands for a missing response; connectionDidFinishLoading then reports it as an
    // IOError, like any other status besides 200 and 404.
    _statusCode = response ? response->statusCode() : 0;
    // The status test comes first and so guards the pointer: a null response has status 0 and is
    // never asked for its length. The comparison is signed, so a negative length passes here, and
    // the body is measured as it arrives instead.
    if (_statusCode == 200 && response->expectedContentLength() > static_cast<std::int64_t>(kMaxReplyBytes))
        refuseOverlongReply(static_cast<std::size_t>(response->expectedContentLength()));
}

void TAGResourceLoader::connectionDidReceiveData(platform::URLConnection*, const std::uint8_t* bytes,
                                                 std::size_t length) {
    // Only a 200's body is read; a refused reply's rest is not.
    if (_statusCode != 200 || !_connection) return;
    // Written as a subtraction so that a huge length cannot overflow a sum. It cannot wrap, as the
    // data held never exceeds the limit. Were the limit 10 with 7 bytes held, 3 more would fit,
    // while 4 more would be refused and reported as 11.
    if (length > kMaxReplyBytes - _responseData.size()) {
        refuseOverlongReply(_responseData.size() + length);
        return;
    }
    _responseData.append(reinterpret_cast<const char*>(bytes), length);
}

void TAGResourceLoader::refuseOverlongReply(std::size_t bytes) {
    // Letting go of the connection, or the callback's own work, may drop the last other reference
    // to this loader, whose fields are still needed below.
    Ref<TAGResourceLoader> protect(this);
    if (_connection) _connection->cancel();  // no delegate call follows
    // A null connection also marks the load as ended: connectionDidReceiveData ignores bytes from
    // then on.
    _connection = nullptr;
    _responseData.clear();
    TAGLimits::refuse("Reply from " + loggableUrl(), TAGLimits::kReplyBytes, bytes);
    if (_callback) _callback->onFailure(kTAGLoadFailureServerError);
}

void TAGResourceLoader::connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) {
    Ref<TAGResourceLoader> protect(this);
    // A body cut short by the error is dropped and never parsed.
    _responseData.clear();
    _connection = nullptr;
    TAGLog::warning(platform::format("Error when loading resources from url: %s %s", loggableUrl().c_str(),
                                     TAGPreviewManager::redacted(error.description()).c_str()));
    if (_callback) _callback->onFailure(kTAGLoadFailureNotAvailable);
}

void TAGResourceLoader::connectionDidFinishLoading(platform::URLConnection*) {
    // Declared before the struct below, so it is destroyed after it: the loader still exists when
    // the struct's destructor clears its connection.
    Ref<TAGResourceLoader> protect(this);
    // Clears the connection on every way out, the early return and an exception from the callback
    // included.
    struct EndConnection {
        TAGResourceLoader* loader;
        ~EndConnection() { loader->_connection = nullptr; }
    } end{this};
    if (_statusCode != 200) {
        // Told apart from other statuses because it usually points to a wrong container id, which
        // the message therefore names.
        if (_statusCode == 404) {
            TAGLog::warning(
                platform::format("No data was retrieved from the given url:%s. Make sure container_id:%s is correct.",
                                 loggableUrl().c_str(), _containerId.c_str()));
            if (_callback) _callback->onFailure(kTAGLoadFailureServerError);
        } else {
            TAGLog::warning(platform::format("Error when loading resources from url: %s status code = %d",
                                             loggableUrl().c_str(), _statusCode));
            if (_callback) _callback->onFailure(kTAGLoadFailureIOError);
        }
        return;
    }
    TAGPSupplementedResource reply;
    // The partial parse accepts a message whose required fields are missing. An empty body parses
    // as well, into a reply without a resource or supplementals.
    if (!reply.ParsePartialFromString(_responseData)) {
        TAGLog::warning("Error when parsing downloaded resources from url: " + loggableUrl());
        if (_callback) _callback->onFailure(kTAGLoadFailureServerError);
    } else {
        TAGLog::verbose("Successfully loaded supplemented resource: " + loggableDescription(reply));
        // Only logged: a reply that brings nothing new still goes to onSuccess, so the callback
        // must cope with one that has no resource.
        if (!reply.has_resource() && reply.supplemental_size() == 0)
            TAGLog::verbose("No change for container: " + _containerId);
        if (_callback) _callback->onSuccess(reply);
    }
    TAGLog::verbose("Load resource from network finished");
}

// ---- the scheduler

TAGResourceLoaderScheduler::TAGResourceLoaderScheduler(std::string containerId)
    : _containerId(std::move(containerId)), _runLoop(platform::RunLoop::current()) {}

TAGResourceLoaderScheduler* TAGResourceLoaderScheduler::schedulerWithContainerId(const std::string& containerId) {
    return platform::makeAutoreleased<TAGResourceLoaderScheduler>(containerId);
}

Ref<platform::RunLoop> TAGResourceLoaderScheduler::runLoop() const {
    std::lock_guard lock(_mutex);
    return _runLoop;
}
void TAGResourceLoaderScheduler::setRunLoop(Ref<platform::RunLoop> runLoop) {
    std::lock_guard lock(_mutex);
    // Null is ignored, so it never replaces a loop that loadAfterDelay is going to use. A timer
    // already pending stays on the loop it was added to.
    if (runLoop) _runLoop = std::move(runLoop);
}

Ref<TAGNetworkLoadCallbackBase> TAGResourceLoaderScheduler::loadCallback() const {
    std::lock_guard lock(_mutex);
    return _loadCallback;
}
void TAGResourceLoaderScheduler::setLoadCallback(Ref<TAGNetworkLoadCallbackBase> callback) {
    std::lock_guard lock(_mutex);
    _loadCallback = std::move(callback);
}
// Read when the timer fires, not when the fetch is scheduled, so an address set during the delay
// still counts for that fetch. The same holds for the path-and-query and the load callback.
void TAGResourceLoaderScheduler::setCtfeServerAddress(std::optional<std::string> address) {
    std::lock_guard lock(_mutex);
    _ctfeServerAddress = std::move(address);
}
std::optional<std::string> TAGResourceLoaderScheduler::ctfeServerAddress() const {
    std::lock_guard lock(_mutex);
    return _ctfeServerAddress;
}
void TAGResourceLoaderScheduler::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
    std::lock_guard lock(_mutex);
    _ctfeUrlPathAndQuery = std::move(pathAndQuery);
}
std::optional<std::string> TAGResourceLoaderScheduler::ctfeUrlPathAndQuery() const {
    std::lock_guard lock(_mutex);
    return _ctfeUrlPathAndQuery;
}

void TAGResourceLoaderScheduler::loadAfterDelay(double delayMilliseconds, std::optional<std::string> previousVersion) {
    std::lock_guard lock(_mutex);
    TAGLog::verbose(platform::format("scheduleTask: containerId=%s delay=%f", _containerId.c_str(), delayMilliseconds));
    // A timer that has not fired yet gives way to the new one: after a call with 5000 and then one
    // with 0, only the second fetch runs.
    if (_timer) _timer->invalidate();
    // Replaced along with the timer; passing nothing clears the version an earlier call gave.
    _previousVersion = std::move(previousVersion);
    // The timer holds the scheduler weakly: a container dropped without
    // close() lets its scheduler go.
    platform::WeakRef<TAGResourceLoaderScheduler> weak(this);
    // The timer takes seconds, so 1500 becomes 1.5; the delay is a double and keeps its fraction.
    // The false makes it fire once.
    _timer = Ref<platform::Timer>(platform::Timer::timer(delayMilliseconds / 1000, false, [weak](platform::Timer*) {
        auto self = weak.lock();
        if (!self) return;
        // Keeps an exception, such as the one for a missing callback, from escaping into the run
        // loop that fired the timer.
        try {
            self->requestResource();
        } catch (const std::exception& e) {
            TAGLog::error(std::string("Caught exception: ") + e.what());
        }
    }));
    // Not the asking thread's loop: a refresh asked on a worker thread would
    // put the fetch, and every later one, on a loop that never turns.
    _runLoop->addTimer(_timer.get());
    _pendingDelay = delayMilliseconds;
}

void TAGResourceLoaderScheduler::requestResource() {
    Ref<TAGNetworkLoadCallbackBase> callback;
    std::optional<std::string> address, pathAndQuery, previousVersion;
    {
        // The settings are copied and the lock is released before the loader is started. The load
        // callback may ask this scheduler for something, such as another loadAfterDelay, and the
        // mutex is not recursive: holding it here would deadlock.
        std::lock_guard lock(_mutex);
        callback = _loadCallback;
        address = _ctfeServerAddress;
        pathAndQuery = _ctfeUrlPathAndQuery;
        previousVersion = _previousVersion;
        _timer = nullptr;
    }
    if (!callback)
        throw platform::Exception("IllegalStateException",
                                  "Callback must be set before scheduleTaskWithDelay is called.");
    auto loader = TAGResourceLoader::loaderWithContainerId(_containerId);
    loader->setCallback(callback);
    // Without an address the loader keeps kDefaultServerAddress, the value it was made with.
    if (address) {
        TAGLog::debug("Setting CTFE server address to " + *address);
        loader->setCtfeServerAddress(*address);
    }
    if (pathAndQuery) TAGLog::debug("Setting CTFE url path to " + TAGPreviewManager::redacted(*pathAndQuery));
    // Passed on even when empty, as the loader takes nothing to mean its default path.
    loader->setCtfeUrlPathAndQuery(pathAndQuery);
    loader->setPreviousVersion(previousVersion);
    // Must come last: it builds the URL at once from what was set above.
    loader->loadResourceAsync();
}

void TAGResourceLoaderScheduler::cancelTimer() {
    std::lock_guard lock(_mutex);
    // Dropping the reference alone would not be enough, since the run loop was given the timer
    // too.
    if (_timer) _timer->invalidate();
    _timer = nullptr;
}

// Leaves no mark on the scheduler, so a later loadAfterDelay schedules a fetch again.
void TAGResourceLoaderScheduler::close() { cancelTimer(); }

Ref<platform::Timer> TAGResourceLoaderScheduler::pendingTimer() const {
    std::lock_guard lock(_mutex);
    // A timer that is still referenced but no longer valid counts as none.
    return _timer && _timer->isValid() ? _timer : nullptr;
}

double TAGResourceLoaderScheduler::pendingDelayMilliseconds() const {
    std::lock_guard lock(_mutex);
    // Keeps the last delay after its timer has fired or been cancelled, and is 0 before the first;
    // pendingTimer tells whether a fetch is waiting.
    return _pendingDelay;
}
