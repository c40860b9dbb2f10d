#include "tagmanager/container/TAGLoadCallbacks.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "tagmanager/TAGPreviewManager.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPResourceWithMetadata;
using tagmanager::TAGPSupplementedResource;

// ---- what both hold

template <class Loaded>
void TAGContainerLoadCallback<Loaded>::close() {
    std::lock_guard lock(_container->lock());
    _callback = nullptr;
}

template class TAGContainerLoadCallback<TAGPResourceWithMetadata>;
template class TAGContainerLoadCallback<TAGPSupplementedResource>;

// ---- disk

TAGDiskLoadCallback* TAGDiskLoadCallback::callbackWithCallback(Ref<TAGContainerCallback> callback,
                                                               Ref<TAGContainer> container) {
    auto* made = platform::makeAutoreleased<TAGDiskLoadCallback>();
    made->_callback = std::move(callback);
    made->_container = std::move(container);
    return made;
}

std::int32_t TAGDiskLoadCallback::failureToRefreshFailure(std::int64_t failure) {
    switch (failure) {
        case kTAGLoadFailureNotAvailable: return kTAGRefreshFailureNoSavedContainer;
        case kTAGLoadFailureIOError: return kTAGRefreshFailureIOError;
        case kTAGLoadFailureServerError: return kTAGRefreshFailureServerError;
        default: return kTAGRefreshFailureUnknownError;
    }
}

void TAGDiskLoadCallback::startLoad() {
    std::lock_guard lock(_container->lock());
    if (auto cb = _callback) cb->containerRefreshBegin(_container.get(), kTAGRefreshTypeSaved);
}

void TAGDiskLoadCallback::onSuccess(const TAGPResourceWithMetadata& record) {
    Ref<TAGContainer> container = _container;
    std::lock_guard lock(container->lock());
    if (container->isDefault() && !container->isClosed()) {
        TAGPSupplementedResource loaded;
        if (record.has_supplemented_resource()) {
            loaded = record.supplemented_resource();
        } else {
            *loaded.mutable_resource() = record.resource();
            loaded.set_fingerprint(record.resource().version());
        }
        // A saved copy the rule engine refuses is no copy at all: the
        // container keeps what it has and goes to the network.
        if (!container->setupEvaluatorsWithResource(loaded.resource())) {
            onFailure(kTAGLoadFailureIOError);
            return;
        }
        container->lastLoadedSupplementedResource() = loaded;
        if (loaded.supplemental_size() > 0)
            container->setSupplementals({loaded.supplemental().begin(), loaded.supplemental().end()});
        TAGLog::verbose(
            platform::format("Setting refresh time to saved time: %lld", static_cast<long long>(record.time_stamp())));
        const double saved = static_cast<double>(record.time_stamp());
        container->setLastRefreshTime(saved);
        const double period = TAGContainer::refreshPeriodOnSuccess();
        const double left = saved + period - TAGContainer::currentTimeInMilliseconds();
        container->loadAfterDelay(std::max(0.0, std::min(period, left)));
    }
    if (auto cb = _callback) cb->containerRefreshSuccess(container.get(), kTAGRefreshTypeSaved);
}

void TAGDiskLoadCallback::onFailure(std::int64_t failure) {
    Ref<TAGContainer> container = _container;
    std::lock_guard lock(container->lock());
    if (auto cb = _callback)
        cb->containerRefreshFailure(container.get(), failureToRefreshFailure(failure), kTAGRefreshTypeSaved);
    if (container->isDefault()) container->loadAfterDelay(0);
}

// ---- network

TAGNetworkLoadCallback* TAGNetworkLoadCallback::callbackWithCallback(Ref<TAGContainerCallback> callback,
                                                                     Ref<TAGContainer> container) {
    auto* made = platform::makeAutoreleased<TAGNetworkLoadCallback>();
    made->_callback = std::move(callback);
    made->_container = std::move(container);
    return made;
}

std::int32_t TAGNetworkLoadCallback::failureToRefreshFailure(std::int64_t failure) {
    switch (failure) {
        case kTAGLoadFailureNotAvailable: return kTAGRefreshFailureNoNetwork;
        case kTAGLoadFailureIOError: return kTAGRefreshFailureNetworkError;
        case kTAGLoadFailureServerError: return kTAGRefreshFailureServerError;
        default: return kTAGRefreshFailureUnknownError;
    }
}

void TAGNetworkLoadCallback::startLoad() {
    std::lock_guard lock(_container->lock());
    if (auto cb = _callback) cb->containerRefreshBegin(_container.get(), kTAGRefreshTypeNetwork);
}

void TAGNetworkLoadCallback::onSuccess(const TAGPSupplementedResource& reply) {
    Ref<TAGContainer> container = _container;
    std::lock_guard lock(container->lock());
    if (container->isClosed()) return;
    TAGPSupplementedResource& last = container->lastLoadedSupplementedResource();
    if (reply.has_resource()) {
        // A resource the rule engine refuses is the server's fault: the old
        // rules stay in force and nothing of the reply is kept or saved.
        if (!container->setupEvaluatorsWithResource(reply.resource())) {
            onFailure(kTAGLoadFailureServerError);
            return;
        }
        *last.mutable_resource() = reply.resource();
    } else if (!last.has_resource()) {
        onFailure(kTAGLoadFailureServerError);
        return;
    }
    if (reply.supplemental_size() > 0) {
        container->setSupplementals({reply.supplemental().begin(), reply.supplemental().end()});
        *last.mutable_supplemental() = reply.supplemental();
    }
    const double now = TAGContainer::currentTimeInMilliseconds();
    container->setLastRefreshTime(now);
    if (reply.has_fingerprint()) last.set_fingerprint(reply.fingerprint());
    if (!last.has_fingerprint() || last.fingerprint().empty()) last.set_fingerprint(last.resource().version());
    TAGLog::verbose(platform::format("Setting refresh time to current time: %f", now));
    if (!TAGPreviewManager::instance()->isPreviewingContainer(container->containerId()))
        container->saveResourceToDisk(last);
    container->loadAfterDelay(TAGContainer::refreshPeriodOnSuccess());
    if (auto cb = _callback) cb->containerRefreshSuccess(container.get(), kTAGRefreshTypeNetwork);
}

void TAGNetworkLoadCallback::onFailure(std::int64_t failure) {
    Ref<TAGContainer> container = _container;
    std::lock_guard lock(container->lock());
    container->loadAfterDelay(TAGContainer::refreshPeriodOnFailure());
    if (auto cb = _callback)
        cb->containerRefreshFailure(container.get(), failureToRefreshFailure(failure), kTAGRefreshTypeNetwork);
}

// ---- handler adapters

TAGFunctionCallTagHandlerAdapter* TAGFunctionCallTagHandlerAdapter::adapterWithContainer(TAGContainer* container) {
    auto* adapter = platform::makeAutoreleased<TAGFunctionCallTagHandlerAdapter>();
    adapter->_container = platform::WeakRef<TAGContainer>(container);
    return adapter;
}

Ref<platform::Object> TAGFunctionCallTagHandlerAdapter::evaluate(const std::string& name, TAGDictionary* parameters) {
    auto container = _container.lock();
    if (auto handler = container ? container->functionCallTagHandlerForTag(name) : nullptr)
        handler->execute(name, parameters);
    return Ref<platform::Object>(TAGTypes::defaultString());
}

TAGFunctionCallMacroHandlerAdapter* TAGFunctionCallMacroHandlerAdapter::adapterWithContainer(TAGContainer* container) {
    auto* adapter = platform::makeAutoreleased<TAGFunctionCallMacroHandlerAdapter>();
    adapter->_container = platform::WeakRef<TAGContainer>(container);
    return adapter;
}

Ref<platform::Object> TAGFunctionCallMacroHandlerAdapter::evaluate(const std::string& name, TAGDictionary* parameters) {
    auto container = _container.lock();
    auto handler = container ? container->functionCallMacroHandlerForMacro(name) : nullptr;
    return handler ? handler->valueForMacro(name, parameters) : nullptr;
}
