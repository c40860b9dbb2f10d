/*
 * Holds the rules of one container as a runtime that is replaced whole, and answers lookups and
 * fires tags through whichever runtime is in force. Construction installs a default resource;
 * loadWithCallback then connects the storage, the network scheduler and their callbacks, and may
 * be called once before close. Loading state is guarded by the recursive _lock, while the runtime
 * pointer and the handler tables have small mutexes of their own, so evaluation need not wait for
 * loading. A missing runtime is what marks a container as closed, and close also lets go of the
 * storage and the scheduler.
 */
#include "tagmanager/container/TAGContainer.h"

#include <cmath>
#include <exception>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "tagmanager/TAGExpandedResourceBuilder.h"
#include "tagmanager/TAGPreviewManager.h"
#include "tagmanager/container/TAGClock.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPResource;
using tagmanager::TAGPSupplementedResource;

namespace {

// A platform exception carries its message in reason(); the others have only what().
std::string reasonOf(const std::exception& e) {
    if (const auto* named = dynamic_cast<const platform::Exception*>(&e)) return named->reason();
    return e.what();
}

}  // namespace

TAGContainer::TAGContainer(std::string containerId, TAGManager* tagManager, Ref<TAGResourceStorage> storage)
    : _containerId(std::move(containerId)), _tagManager(tagManager), _resourceStorage(std::move(storage)) {}

TAGContainer* TAGContainer::containerWithId(const std::string& containerId, TAGManager* tagManager) {
    return containerWithId(containerId, tagManager, TAGResourceStorageImpl::storageWithContainerId(containerId));
}

TAGContainer* TAGContainer::containerWithId(const std::string& containerId, TAGManager* tagManager,
                                            Ref<TAGResourceStorage> resourceStorage) {
    auto* container = platform::makeAutoreleased<TAGContainer>(containerId, tagManager, std::move(resourceStorage));
    // The rules are installed on the finished object, not in the constructor, because installing
    // them hands this container to the handler adapters.
    container->createInitialContainer();
    return container;
}

// The reference to the manager is weak, so this is null once the manager is gone, and callers must
// check it.
Ref<TAGManager> TAGContainer::tagManager() const { return _tagManager.lock(); }

Ref<TAGDataLayer> TAGContainer::dataLayer() const {
    auto manager = tagManager();
    return manager ? manager->dataLayer() : nullptr;
}

bool TAGContainer::isDefaultContainerRefreshMode() const {
    auto manager = tagManager();
    // Without a manager the mode counts as not being the default-container one.
    return manager && manager->refreshMode() == kTAGRefreshModeDefaultContainer;
}

double TAGContainer::currentTimeInMilliseconds() { return TAGClock::currentTimeInMilliseconds(); }

void TAGContainer::createInitialContainer() {
    // Each form that fails, to find or to install, hands over to the next:
    // a default container the rule engine refuses must not leave the
    // container without rules.
    if (auto binary = _resourceStorage->loadResourceFromContainerFile(_containerId)) {
        // A binary that is found but refused falls through to the property list.
        if (setupEvaluatorsWithResource(*binary)) return;
    }
    if (auto plist = _resourceStorage->loadExpandedResourceFromPlistFile(_containerId)) {
        setupEvaluatorsWithExpandedResource(plist);
        return;
    }
    if (auto json = _resourceStorage->loadExpandedResourceFromJsonFile(_containerId)) {
        setupEvaluatorsWithExpandedResource(json);
        return;
    }
    TAGLog::error("No default container found; creating an empty container.");
    // Even an empty container needs a runtime, since isClosed takes a missing one to mean closed.
    setupEvaluatorsWithExpandedResource(TAGExpandedResourceBuilder::builder()->build());
}

// ---- the rules in force

Ref<TAGRuntime> TAGContainer::runtime() const {
    std::lock_guard lock(_runtimeMutex);
    return _runtime;
}

void TAGContainer::setRuntime(Ref<TAGRuntime> runtime) {
    Ref<TAGRuntime> old;
    {
        std::lock_guard lock(_runtimeMutex);
        // The old pointer moves into a local that outlives the lock's scope. If this was the last
        // reference, the runtime is destroyed with the mutex free; the mutex is not recursive, so
        // a destructor that came back to runtime() under it would deadlock.
        old = std::exchange(_runtime, std::move(runtime));
    }
    // The old runtime goes here, outside the pointer's lock.
}

// No separate flag is kept: close installs a null runtime, and that alone makes this true.
bool TAGContainer::isClosed() const { return !runtime(); }

std::string TAGContainer::resourceVersion() {
    std::lock_guard lock(_lock);
    return _resourceVersion;
}

bool TAGContainer::setupEvaluatorsWithResource(const TAGPResource& resource) {
    Ref<TAGExpandedResource> expanded;
    try {
        expanded = TAGResourceUtil::expandResource(resource);
    } catch (const platform::Exception& e) {
        // Only the exception for an invalid resource becomes a false result; another platform
        // exception goes on to the caller.
        if (e.name() != kTAGInvalidResourceException) throw;
        // A resource past a limit was refused with the limit's one line.
        if (e.details().count(TAGResourceUtil::kRefusedLimit)) return false;
        // The resource is outside input of any size: the line names it by
        // its version and sizes, the fault's own line said what is wrong.
        TAGLog::error(platform::format("Not loading resource: %s because it is invalid: %s",
                                       TAGResourceUtil::summary(resource).c_str(), reasonOf(e).c_str()));
        return false;
    }
    // Installing starts only after the whole resource has expanded, so a refused one leaves both
    // the runtime and the version as they were.
    setupEvaluatorsWithExpandedResource(expanded);
    return true;
}

void TAGContainer::setupEvaluatorsWithExpandedResource(Ref<TAGExpandedResource> resource) {
    std::lock_guard lock(_lock);
    _resourceVersion = resource->version();
    auto macroAdapter = TAGFunctionCallMacroHandlerAdapter::adapterWithContainer(this);
    auto tagAdapter = TAGFunctionCallTagHandlerAdapter::adapterWithContainer(this);
    // The new runtime is complete before setRuntime publishes it. Until then lookups on other
    // threads go on with the old rules, and one that already took its reference finishes on them.
    // The data layer passed here is null if the manager is gone.
    setRuntime(TAGRuntime::runtimeWithResource(resource, dataLayer(), macroAdapter, tagAdapter));
}

void TAGContainer::setSupplementals(const std::vector<tagmanager::TAGPSupplemental>& supplementals) {
    // The container keeps no copy of the supplementals, so it does not pass them on to a runtime
    // installed later.
    if (auto current = runtime()) current->setSupplementals(supplementals);
}

// ---- typed lookups

namespace {

// The shared body of the typed lookups. The fallback is a function, so the default is made only
// when it is needed, and an exception from evaluation or conversion ends here instead of reaching
// the application.
template <class Result, class Convert, class Default>
Result lookUp(TAGContainer& container, const std::string& key, const char* operation, Convert convert,
              Default fallback) {
    // This reference keeps the runtime alive through the evaluation, even if close or a new
    // resource replaces it on another thread.
    auto runtime = container.runtime();
    if (!runtime) {
        TAGLog::error(platform::format("%s called for closed container", operation));
        return fallback();
    }
    try {
        // The conversion is inside the try as well, so a value that makes it throw also gives the
        // default.
        return convert(runtime->evaluateMacroReference(key)->value());
    } catch (const std::exception& e) {
        TAGLog::error(platform::format("Calling %s threw an exception: %s Returning default value.", operation,
                                       reasonOf(e).c_str()));
    } catch (...) {
        // Catches what does not derive from std::exception and so has no text to log.
        TAGLog::error(platform::format("Calling %s threw an exception. Returning default value.", operation));
    }
    return fallback();
}

}  // namespace

bool TAGContainer::booleanForKey(const std::string& key) {
    return lookUp<bool>(
        *this, key, "booleanForKey", [](const TAGPValuePtr& v) { return TAGTypes::valueToBoolean(v)->boolValue(); },
        [] { return TAGTypes::defaultBoolean()->boolValue(); });
}

double TAGContainer::doubleForKey(const std::string& key) {
    return lookUp<double>(
        *this, key, "doubleForKey", [](const TAGPValuePtr& v) { return TAGTypes::valueToDouble(v)->doubleValue(); },
        [] { return TAGTypes::defaultDouble()->doubleValue(); });
}

std::int64_t TAGContainer::int64ForKey(const std::string& key) {
    return lookUp<std::int64_t>(
        *this, key, "int64ForKey", [](const TAGPValuePtr& v) { return TAGTypes::valueToInt64(v)->int64Value(); },
        [] { return TAGTypes::defaultInt64()->int64Value(); });
}

std::string TAGContainer::stringForKey(const std::string& key) {
    return lookUp<std::string>(
        *this, key, "stringForKey", [](const TAGPValuePtr& v) { return TAGTypes::valueToString(v)->string(); },
        [] { return TAGTypes::defaultString()->string(); });
}

void TAGContainer::evaluateTags(const std::string& eventName) {
    // After close there is no runtime, and the event is dropped without a log line.
    if (auto current = runtime()) current->evaluateTags(eventName);
}

// ---- handlers

void TAGContainer::registerFunctionCallTagHandler(Ref<TAGFunctionCallTagHandler> handler, const std::string& tagName) {
    std::lock_guard lock(_handlersMutex);
    // Registering a name again replaces its handler. Custom tags ask for the handler by name, so
    // the new one serves the lookups that follow.
    _functionCallTagHandlers[tagName] = std::move(handler);
}

void TAGContainer::registerFunctionCallMacroHandler(Ref<TAGFunctionCallMacroHandler> handler,
                                                    const std::string& macroName) {
    std::lock_guard lock(_handlersMutex);
    _functionCallMacroHandlers[macroName] = std::move(handler);
}

Ref<TAGFunctionCallTagHandler> TAGContainer::functionCallTagHandlerForTag(const std::string& tagName) {
    std::lock_guard lock(_handlersMutex);
    auto found = _functionCallTagHandlers.find(tagName);
    // The caller gets a reference of its own, so the handler outlives a replacement made after the
    // mutex is released. An unregistered name gives null.
    return found == _functionCallTagHandlers.end() ? nullptr : found->second;
}

Ref<TAGFunctionCallMacroHandler> TAGContainer::functionCallMacroHandlerForMacro(const std::string& macroName) {
    std::lock_guard lock(_handlersMutex);
    auto found = _functionCallMacroHandlers.find(macroName);
    return found == _functionCallMacroHandlers.end() ? nullptr : found->second;
}

// ---- loading

Ref<TAGResourceStorage> TAGContainer::resourceStorage() {
    std::lock_guard lock(_lock);
    return _resourceStorage;
}

Ref<TAGResourceLoaderScheduler> TAGContainer::networkLoadScheduler() {
    std::lock_guard lock(_lock);
    return _networkLoadScheduler;
}

void TAGContainer::loadWithCallback(Ref<TAGContainerCallback> callback) {
    loadWithCallback(std::move(callback), TAGResourceLoaderScheduler::schedulerWithContainerId(_containerId));
}

void TAGContainer::loadWithCallback(Ref<TAGContainerCallback> callback, Ref<TAGResourceLoaderScheduler> scheduler) {
    std::lock_guard lock(_lock);
    // The disk callback doubles as the mark that loading was started. It is set before the refresh
    // mode is looked at, so a second call throws in default-container mode too; close clears it.
    if (_diskLoadCallback)
        throw platform::Exception("ContainerAlreadyLoadedException",
                                  "Container already loaded: container Id:" + _containerId);
    _diskLoadCallback = TAGDiskLoadCallback::callbackWithCallback(callback, Ref<TAGContainer>(this));
    if (isDefaultContainerRefreshMode()) {
        TAGLog::info("Container is in DEFAULT_CONTAINER mode. Use default container.");
        // No scheduler has been stored at this point, so nothing is loaded from disk or network.
        return;
    }
    if (!_resourceStorage) return;  // closed
    _resourceStorage->setLoadCallback(_diskLoadCallback);
    _networkLoadCallback = TAGNetworkLoadCallback::callbackWithCallback(callback, Ref<TAGContainer>(this));
    scheduler->setLoadCallback(_networkLoadCallback);
    // The loop of the thread that opens the container runs its loads.
    scheduler->setRunLoop(platform::RunLoop::current());
    _networkLoadScheduler = std::move(scheduler);
    auto* preview = TAGPreviewManager::instance();
    // A preview's path replaces one that was set before. The setter takes _lock again, which works
    // because the mutex is recursive.
    if (preview->isPreviewingContainer(_containerId)) setCtfeUrlPathAndQuery(preview->ctfeUrlPath());
    // An address or path set before loading was only remembered, as there was no scheduler to
    // tell; it is passed on here.
    if (_ctfeServerAddress) _networkLoadScheduler->setCtfeServerAddress(_ctfeServerAddress);
    if (_ctfeUrlPathAndQuery) _networkLoadScheduler->setCtfeUrlPathAndQuery(_ctfeUrlPathAndQuery);
    // The disk load starts last. It runs in the background and may report back at once, so the
    // callbacks and the scheduler must already be in place.
    _resourceStorage->loadResourceFromDiskInBackground();
}

void TAGContainer::loadAfterDelay(double delayMilliseconds) {
    std::lock_guard lock(_lock);
    // There is no scheduler before loading starts or after close, and the request is then dropped.
    if (isDefaultContainerRefreshMode() || !_networkLoadScheduler) return;
    std::optional<std::string> previous;
    // Without a fingerprint the scheduler is told of no previous version, which is different from
    // an empty one.
    if (_lastLoadedSupplementedResource.has_fingerprint()) previous = _lastLoadedSupplementedResource.fingerprint();
    _networkLoadScheduler->loadAfterDelay(delayMilliseconds, previous);
}

void TAGContainer::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
    std::lock_guard lock(_lock);
    // The path is kept as well as forwarded, so it can be set before loadWithCallback has stored a
    // scheduler.
    _ctfeUrlPathAndQuery = pathAndQuery;
    if (_networkLoadScheduler) _networkLoadScheduler->setCtfeUrlPathAndQuery(std::move(pathAndQuery));
}

std::optional<std::string> TAGContainer::ctfeUrlPathAndQuery() {
    std::lock_guard lock(_lock);
    return _ctfeUrlPathAndQuery;
}

void TAGContainer::setCtfeServerAddress(std::optional<std::string> address) {
    std::lock_guard lock(_lock);
    _ctfeServerAddress = address;
    if (_networkLoadScheduler) _networkLoadScheduler->setCtfeServerAddress(std::move(address));
}

std::optional<std::string> TAGContainer::ctfeServerAddress() {
    std::lock_guard lock(_lock);
    return _ctfeServerAddress;
}

void TAGContainer::saveResourceToDisk(const TAGPSupplementedResource& reply) {
    std::lock_guard lock(_lock);
    // The record takes the refresh time as it stands now, so a caller must set it before saving a
    // new reply.
    const double time = lastRefreshTime();
    TAGLog::verbose(platform::format("Saving resource to disk with timestamp of %f", time));
    // After close the storage is gone, and nothing is written.
    if (!_resourceStorage) return;
    tagmanager::TAGPResourceWithMetadata record;
    // The stamp is a whole number of milliseconds: 1234.9 is saved as 1234.
    record.set_time_stamp(static_cast<std::int64_t>(std::trunc(time)));
    // Calling the mutable accessor is enough to mark the resource field as present, though empty;
    // the content goes into the supplemented resource below.
    record.mutable_resource();
    *record.mutable_supplemented_resource() = reply;
    _resourceStorage->saveResourceToDiskInBackground(record);
}

// ---- refresh and close

bool TAGContainer::useAvailableTokenWithCurrentTime(double t) {
    // Refresh calls this under _lock, which makes the separate loads and stores of the two atomics
    // one step. The atomics themselves only let the getters read without that lock.
    const double last = _lastRefreshMethodCalledTime.load();
    // Zero means that no refresh has been granted yet. The first one skips the interval check and
    // takes the count from 30 to 29.
    if (last == 0) {
        _numTokens.fetch_sub(1);
        return true;
    }
    const double elapsed = t - last;
    // Less than five seconds after the last granted refresh the answer is no, however many tokens
    // are left, and no token is spent.
    if (elapsed < kMinimumRefreshPeriodInBurstMode) return false;
    std::uint64_t tokens = _numTokens.load();
    if (tokens < kMaximumTokenCount) {
        // Only whole periods count. With 10 tokens and 31 minutes gone, 1,860,000 / 900,000 rounds
        // down to 2, so there are 12, and 11 are stored after this call takes one. The sum is
        // capped at 30.
        const auto refill = static_cast<std::int32_t>(std::floor(elapsed / kMinimumRefreshPeriod));
        tokens = std::min<std::uint64_t>(kMaximumTokenCount, tokens + static_cast<std::uint64_t>(std::max(0, refill)));
    }
    // An empty bucket refuses, and the caller then leaves the last granted time alone. Waiting
    // time therefore adds up over refused calls until a full period has passed.
    if (tokens == 0) {
        _numTokens.store(tokens);
        return false;
    }
    _numTokens.store(tokens - 1);
    return true;
}

void TAGContainer::refresh() {
    // Held for the whole method, so close cannot drop the scheduler between the checks and the
    // load. loadAfterDelay locks it again.
    std::lock_guard lock(_lock);
    try {
        if (isClosed()) {
            TAGLog::warning("refresh called for closed container");
            return;
        }
        if (isDefaultContainerRefreshMode()) {
            TAGLog::warning("Container is in DEFAULT_CONTAINER mode. Refresh request is ignored.");
            return;
        }
        const double t = currentTimeInMilliseconds();
        if (useAvailableTokenWithCurrentTime(t)) {
            TAGLog::verbose("Container refresh requested.");
            loadAfterDelay(0);
            // Stored after the token check, which needs the previous time, and only for a granted
            // refresh. If refused calls moved it too, an application asking every few seconds
            // would never reach the five-second gap.
            _lastRefreshMethodCalledTime.store(t);
        } else {
            TAGLog::verbose("Container refresh was called too often. Ignored.");
        }
    } catch (const std::exception& e) {
        TAGLog::error("Calling refresh threw an exception: " + reasonOf(e));
    }
}

void TAGContainer::close() {
    // Keeps the object alive to the end of the method, since dropping the callbacks or leaving the
    // manager may release the last other reference.
    Ref<TAGContainer> protect(this);
    {
        std::lock_guard lock(_lock);
        try {
            // The scheduler is closed before the callbacks, so the source of network loads stops
            // before its receiver goes. The null checks let close run a second time.
            if (_networkLoadScheduler) _networkLoadScheduler->close();
            _networkLoadScheduler = nullptr;
            // The storage is detached from its callback before it is let go, as a background load
            // may still hold the storage.
            if (_resourceStorage) _resourceStorage->setLoadCallback(nullptr);
            _resourceStorage = nullptr;
            if (_diskLoadCallback) _diskLoadCallback->close();
            _diskLoadCallback = nullptr;
            if (_networkLoadCallback) _networkLoadCallback->close();
            _networkLoadCallback = nullptr;
            // From here lookups return their defaults and isClosed is true; an evaluation already
            // under way finishes on its own reference.
            setRuntime(nullptr);
        } catch (const std::exception& e) {
            TAGLog::error("Calling close threw an exception: " + reasonOf(e));
        }
    }
    // Outside the container's lock: the manager takes its own lock first and
    // a container's second when it opens one.
    if (auto manager = tagManager()) manager->removeContainerById(_containerId, this);
}
