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

template <class Loaded>
Ref<TAGContainerCallback> TAGContainerLoadCallback<Loaded>::callback() const {
    std::lock_guard lock(_container->lock());
    return _callback;
}

template class TAGContainerLoadCallback<TAGPResourceWithMetadata>;
template class TAGContainerLoadCallback<TAGPSupplementedResource>;

namespace {

// Experiments push to the data layer, which no one holding a container's
// lock may do.
void applySupplementals(TAGContainer& container, const std::vector<tagmanager::TAGPSupplemental>& supplementals) {
    if (!supplementals.empty()) container.setSupplementals(supplementals);
}

}  // namespace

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
    if (auto cb = callback()) cb->containerRefreshBegin(_container.get(), kTAGRefreshTypeSaved);
}

bool TAGDiskLoadCallback::install(const TAGPResourceWithMetadata& record,
                                  std::vector<tagmanager::TAGPSupplemental>& supplementals) {
    TAGContainer& container = *_container;
    if (!container.isDefault() || container.isClosed()) return true;
    TAGPSupplementedResource loaded;
    if (record.has_supplemented_resource()) {
        loaded = record.supplemented_resource();
    } else {
        *loaded.mutable_resource() = record.resource();
        loaded.set_fingerprint(record.resource().version());
    }
    // A saved copy the rule engine refuses is no copy at all: the container
    // keeps what it has and goes to the network.
    if (!container.setupEvaluatorsWithResource(loaded.resource())) return false;
    container.lastLoadedSupplementedResource() = loaded;
    supplementals.assign(loaded.supplemental().begin(), loaded.supplemental().end());
    TAGLog::verbose(
        platform::format("Setting refresh time to saved time: %lld", static_cast<long long>(record.time_stamp())));
    const double saved = static_cast<double>(record.time_stamp());
    container.setLastRefreshTime(saved);
    const double period = TAGContainer::refreshPeriodOnSuccess();
    const double left = saved + period - TAGContainer::currentTimeInMilliseconds();
    container.loadAfterDelay(std::max(0.0, std::min(period, left)));
    return true;
}

void TAGDiskLoadCallback::onSuccess(const TAGPResourceWithMetadata& record) {
    Ref<TAGContainer> container = _container;
    std::vector<tagmanager::TAGPSupplemental> supplementals;
    bool installed;
    {
        std::lock_guard lock(container->lock());
        installed = install(record, supplementals);
    }
    if (!installed) {
        onFailure(kTAGLoadFailureIOError);
        return;
    }
    applySupplementals(*container, supplementals);
    if (auto cb = callback()) cb->containerRefreshSuccess(container.get(), kTAGRefreshTypeSaved);
}

void TAGDiskLoadCallback::onFailure(std::int64_t failure) {
    Ref<TAGContainer> container = _container;
    if (auto cb = callback())
        cb->containerRefreshFailure(container.get(), failureToRefreshFailure(failure), kTAGRefreshTypeSaved);
    std::lock_guard lock(container->lock());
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
    if (auto cb = callback()) cb->containerRefreshBegin(_container.get(), kTAGRefreshTypeNetwork);
}

bool TAGNetworkLoadCallback::install(const TAGPSupplementedResource& reply,
                                     std::vector<tagmanager::TAGPSupplemental>& supplementals) {
    TAGContainer& container = *_container;
    TAGPSupplementedResource& last = container.lastLoadedSupplementedResource();
    if (reply.has_resource()) {
        // A resource the rule engine refuses is the server's fault: the old
        // rules stay in force and nothing of the reply is kept or saved.
        if (!container.setupEvaluatorsWithResource(reply.resource())) return false;
        *last.mutable_resource() = reply.resource();
    } else if (!last.has_resource()) {
        return false;
    }
    if (reply.supplemental_size() > 0) {
        supplementals.assign(reply.supplemental().begin(), reply.supplemental().end());
        *last.mutable_supplemental() = reply.supplemental();
    }
    const double now = TAGContainer::currentTimeInMilliseconds();
    container.setLastRefreshTime(now);
    if (reply.has_fingerprint()) last.set_fingerprint(reply.fingerprint());
    if (!last.has_fingerprint() || last.fingerprint().empty()) last.set_fingerprint(last.resource().version());
    TAGLog::verbose(platform::format("Setting refresh time to current time: %f", now));
    if (!TAGPreviewManager::instance()->isPreviewingContainer(container.containerId()))
        container.saveResourceToDisk(last);
    container.loadAfterDelay(TAGContainer::refreshPeriodOnSuccess());
    return true;
}

void TAGNetworkLoadCallback::onSuccess(const TAGPSupplementedResource& reply) {
    Ref<TAGContainer> container = _container;
    std::vector<tagmanager::TAGPSupplemental> supplementals;
    bool installed;
    {
        std::lock_guard lock(container->lock());
        if (container->isClosed()) return;
        installed = install(reply, supplementals);
    }
    if (!installed) {
        onFailure(kTAGLoadFailureServerError);
        return;
    }
    applySupplementals(*container, supplementals);
    if (auto cb = callback()) cb->containerRefreshSuccess(container.get(), kTAGRefreshTypeNetwork);
}

void TAGNetworkLoadCallback::onFailure(std::int64_t failure) {
    Ref<TAGContainer> container = _container;
    {
        std::lock_guard lock(container->lock());
        container->loadAfterDelay(TAGContainer::refreshPeriodOnFailure());
    }
    if (auto cb = callback())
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
