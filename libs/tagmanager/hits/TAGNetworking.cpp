/*
 * Queues GET requests as operations, one running at a time, and mirrors the watcher's status into
 * an atomic flag and an observer. One of the init methods has to run first: it sets the limit of
 * one and starts the watcher.
 */
#include "tagmanager/hits/TAGNetworking.h"

#include "tagmanager/hits/TAGDispatchUtil.h"

// Null keeps the watcher's default operations.
bool TAGNetworking::init() { return initWithReachabilityApi(nullptr); }

bool TAGNetworking::initWithReachabilityApi(const PAIReachabilityApi* api) {
    setMaxConcurrentOperationCount(1);
    setName("TAGNetworking");
    _reachability = TAGNetReachability::reachabilityWithHostName(kReachabilityHost);
    if (!_reachability) return false;
    if (api) _reachability->setReachabilityApi(*api);
    // The watcher must not keep the queue alive.
    platform::WeakRef<TAGNetworking> weak(this);
    _reachability->setStatusChange([weak](std::int32_t status) {
        // Only "not reachable" turns the flag off; status 0, not yet known, counts as reachable.
        if (platform::Ref<TAGNetworking> self = weak.lock()) self->setReachable(status != kPAINotReachable);
    });
    _reachability->start();  // when it cannot start, isReachable stays true
    return true;
}

TAGNetworking::~TAGNetworking() {
    if (_reachability) _reachability->stop();
}

void TAGNetworking::setReachableObserver(std::function<void(bool)> observer) {
    std::lock_guard<std::mutex> lock(_observerMutex);
    _reachableObserver = std::move(observer);
}

void TAGNetworking::setReachable(bool reachable) {
    // Stored before the observer runs, so an observer that asks isReachable() gets the new value.
    _isReachable.store(reachable);
    std::function<void(bool)> observer;
    {
        std::lock_guard<std::mutex> lock(_observerMutex);
        // Copied so that the call happens outside the lock; the observer may then replace itself.
        observer = _reachableObserver;
    }
    if (observer) observer(reachable);
}

platform::Ref<platform::URLRequest> TAGNetworking::requestWithURL(const std::string& url) const {
    platform::Ref<platform::URLRequest> request(platform::URLRequest::requestWithURL(url));
    request->setHTTPMethod("GET");
    request->setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    request->setValue(TAGDispatchUtil::userAgentString(), "User-Agent");
    return request;
}

platform::Ref<TAGNetOperation> TAGNetworking::sendURL(const std::string& url, TAGNetOperation::Completion completion) {
    auto* operation = TAGNetOperation::operationWithRequest(requestWithURL(url).get(), std::move(completion));
    addOperation(operation);
    return operation;
}
